/*
 * Declares the commands that change the volume and control background media. Each constructor
 * describes the arguments, and run takes them as text in that same order and returns the answer.
 */
#pragma once

#include <string>

#include "Commands.h"
#include "mediaoutput.h"

class SetVolumeCommand : public Command {
public:
    SetVolumeCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class IncreaseVolumeCommand : public Command {
public:
    IncreaseVolumeCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class DecreaseVolumeCommand : public Command {
public:
    DecreaseVolumeCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// Takes a signed amount: from a volume of 70, "-10" asks for 60.
class AdjustVolumeCommand : public Command {
public:
    AdjustVolumeCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// Arguments are the media name, then optionally the total number of plays and a volume adjustment.
class PlayMediaCommand : public Command {
public:
    PlayMediaCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// "Stop Media" and "Stop All Media" stop the listed background players.
class StopMediaCommand : public Command {
public:
    StopMediaCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StopAllMediaCommand : public Command {
public:
    StopAllMediaCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
