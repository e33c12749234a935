/*
 * Declares the playlist entry that keeps a command's JSON and polls the command's result at each
 * step.
 */
#pragma once

#include <memory>

#include "Commands.h"
#include "PlaylistEntryBase.h"

// Runs one command and lasts until the command's result is complete.
class PlaylistEntryCommand : public PlaylistEntryBase {
public:
    PlaylistEntryCommand(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryCommand() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    Json::Value m_command;
    // Null before the first run and after a run that threw.
    std::unique_ptr<Command::Result> m_result;
};
