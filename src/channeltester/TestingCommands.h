#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Commands.h"

// "Test Start": builds a test configuration from the argument lists the
// user interface shows and hands it to the channel tester.
class StartTestingCommand : public Command {
public:
    StartTestingCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// "Test Stop": ends the running test.
class StopTestingCommand : public Command {
public:
    StopTestingCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// The test configuration "Test Start" builds from its arguments; false with
// a reason when a number or colour argument cannot be read.
bool BuildTestConfig(const std::vector<std::string>& args, Json::Value& config, std::string& error);
