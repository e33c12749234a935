/*
 * Declares the commands for effects and for sequences played as effects: each constructor sets up
 * the command's description, and run() takes the arguments as strings and returns a result the
 * caller owns.
 */
#pragma once

#include "commands/Commands.h"

class StartEffectCommand : public Command {
public:
    StartEffectCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StartVSEQAsEffectCommand : public Command {
public:
    StartVSEQAsEffectCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

/* Differs from StopEffectCommand only in its name, the choices offered and its texts. */
class StopVSEQAsEffectCommand : public Command {
public:
    StopVSEQAsEffectCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StopEffectCommand : public Command {
public:
    StopEffectCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StopAllEffectsCommand : public Command {
public:
    StopAllEffectsCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
