#pragma once

#include "Commands.h"

// The 1-based channel an effect starts at inside an overlay model: the
// given channel counted from the model's first one (0-based start), so
// channel 1, and anything below it, is the model's first channel.
int EffectStartChannelInModel(int modelStartChannel, int startChannel);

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

class AllLightsOffCommand : public Command {
public:
    AllLightsOffCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
