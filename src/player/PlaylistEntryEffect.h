#pragma once

#include <string>

#include "PlaylistEntryBase.h"

// Starts an effect sequence, which runs on by itself; the entry finishes at
// its first step.
class PlaylistEntryEffect : public PlaylistEntryBase {
public:
    PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryEffect() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    std::string m_effectName;
    int m_startChannel = 0;
    int m_repeat = 0;
    int m_blocking = 0;
    int m_effectID = -1;
};
