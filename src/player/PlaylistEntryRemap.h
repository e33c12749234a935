#pragma once

#include <string>

#include "PlaylistEntryBase.h"

class OutputProcessor;

// Adds a channel remap to the running output processors, or takes out the
// first one with the same five values. An added remap stays after the entry
// and its playlist are gone, until a "remove" entry takes it out.
class PlaylistEntryRemap : public PlaylistEntryBase {
public:
    PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryRemap() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    // A remap with this entry's five values.
    bool IsOurs(OutputProcessor* p) const;

    std::string m_action;
    // 0-based channels.
    int m_srcChannel = 0;
    int m_dstChannel = 0;
    int m_channelCount = 0;
    int m_loops = 0;
    int m_reverse = 0;
};
