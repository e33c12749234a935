#pragma once

#include <functional>
#include <map>

// Descriptor watched by the main loop → callback run when it is readable.
// The callback returns true when it has just stored channel data that must
// be output at once. Owners add their entry before the loop starts and keep
// the descriptor open until they close it at shutdown.
typedef std::map<int, std::function<bool(int)>> FDCallbackMap;
