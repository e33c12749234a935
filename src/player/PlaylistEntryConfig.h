#pragma once

#include <optional>
#include <string>

#include <json/value.h>

// Readers for the keys of a playlist entry. Entries come from files people
// edit and, for dynamic entries, from remote sources, so a key of the wrong
// type reads as if it were absent and nothing here throws.
namespace EntryConfig {

// The member, or null when the value is no object or lacks the key.
const Json::Value* member(const Json::Value& config, const char* key);

bool has(const Json::Value& config, const char* key);

// A text member (a number in its usual form); nothing for other types.
std::optional<std::string> text(const Json::Value& config, const char* key);

// A number (fractions cut), a boolean, or a text read leniently (leading
// digits, clamped to int); nothing for other types and for numbers beyond
// an int.
std::optional<int> integer(const Json::Value& config, const char* key);

// A boolean, or a number that is not 0; nothing for other types.
std::optional<bool> boolean(const Json::Value& config, const char* key);

} // namespace EntryConfig
