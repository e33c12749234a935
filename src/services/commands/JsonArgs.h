#pragma once

#include <string>
#include <vector>

#include <json/value.h>

// The texts of a JSON argument array (numbers and booleans as their text; a
// null value gives no arguments). False when the value is not an array or an
// element is an array or object, which have no text form.
bool jsonArgumentsToText(const Json::Value& argsArray, std::vector<std::string>& args);
