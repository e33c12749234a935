#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Commands.h"

// "Run Script": starts a user script of the media directory's scripts
// directory with its argument text and extra environment variables, and
// answers without waiting for it.
class RunScriptEvent : public Command {
public:
    RunScriptEvent();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// "A=1,B,'C=x,y'" as (name, value) pairs: pieces split at commas outside
// quotes, each at its first "="; a piece without one names itself.
std::vector<std::pair<std::string, std::string>> ParseScriptEnvironment(const std::string& text);
