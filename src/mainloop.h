#pragma once

#include <functional>
#include <map>

// The daemon's map from watched file descriptor to its callback. A callback
// returns true when it has just stored channel data that must go out at once.
typedef std::map<int, std::function<bool(int)>> FDCallbackMap;
