/*
 * Declares the entry that plays a nested playlist, given by name or inline in the config.
 */
#pragma once

#include <memory>
#include <string>

#include "PlaylistEntryBase.h"

// Runs another playlist as a separate playlist object without parent.
class PlaylistEntryPlaylist : public PlaylistEntryBase {
public:
    PlaylistEntryPlaylist(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryPlaylist() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    // Empty when the playlist is given inline.
    std::string m_playlistName;
    // Null until Init has run.
    std::unique_ptr<Playlist> m_subPlaylist;
};
