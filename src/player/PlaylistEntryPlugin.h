#pragma once

#include <string>

#include "PlaylistEntryBase.h"

// An entry with no behaviour of its own: once started it stays playing until
// the playlist stops it or moves on.
class PlaylistEntryPlugin : public PlaylistEntryBase {
public:
    PlaylistEntryPlugin(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryPlugin() override;

private:
    std::string m_pluginName; // unused
};
