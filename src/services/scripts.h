#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// Starts the user script <media>/scripts/<script> through the installation's
// wrapper scripts/eventScript, in the scripts directory, and returns without
// waiting: the child's process id, or -1 when it could not be started (the
// reason is logged). The argument text is split at single spaces, quoted runs
// kept together. ZUV_SCRIPT, ZUV_SCRIPTARGS and the given pairs are added to
// the environment without replacing a variable the daemon already has.
pid_t RunScript(const std::string& script, const std::string& args,
                const std::vector<std::pair<std::string, std::string>>& env);
pid_t RunScript(const std::string& script, const std::string& args);

// The wrapper's arguments after the script path: the pieces of the text
// between single spaces, where a piece opening with a double (or else a
// single) quote starts a run that ends with the piece that ends in the same
// quote; the quotes are dropped and a run never closed is lost.
std::vector<std::string> SplitScriptArguments(const std::string& args);
