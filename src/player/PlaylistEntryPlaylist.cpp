/*
 * Plays a playlist inside another by owning an inner playlist object and passing start, process
 * and stop on to it. An inline playlist is loaded once in Init, a named one at each start. Process
 * ties the two together: the entry ends as soon as the inner playlist no longer plays.
 */
#include "PlaylistEntryPlaylist.h"

#include "Playlist.h"
#include "common.h"
#include "log.h"

PlaylistEntryPlaylist::PlaylistEntryPlaylist(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryPlaylist::PlaylistEntryPlaylist()\n");
    m_type = "playlist";
}

PlaylistEntryPlaylist::~PlaylistEntryPlaylist() {
}

bool PlaylistEntryPlaylist::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryPlaylist::Init()\n");
    m_subPlaylist = std::make_unique<Playlist>(nullptr);
    if (config.isObject() && config.isMember("name")) {
        const Json::Value& name = config["name"];
        m_playlistName = name.isString() ? name.asString() : "";
        if (m_playlistName.empty()) {
            LogErr(VB_PLAYLIST, "Empty sub playlist name\n");
            return false;
        }
    } else if (config.isObject() && config["playlist"].isObject()) {
        // Load works on a copy, so the config handed to the base Init below stays as it was.
        Json::Value inner = config["playlist"];
        m_subPlaylist->Load(inner);
        m_subPlaylist->RandomizeMainPlaylist();
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryPlaylist::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryPlaylist::StartPlaying()\n");
    if (!m_subPlaylist) {
        return 0;
    }
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    if (!m_playlistName.empty()) {
        // Loaded anew at every start, so a bad name shows only here; the entry then finishes and
        // does not hold up the outer playlist.
        if (!m_subPlaylist->Load(m_playlistName)) {
            FinishPlay();
            return 0;
        }
        m_subPlaylist->RandomizeMainPlaylist();
    }
    if (!m_subPlaylist->Start()) {
        // Nothing to play: count as finished so the outer playlist moves on.
        FinishPlay();
        return 0;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryPlaylist::Process() {
    if (m_subPlaylist && m_isPlaying) {
        // Asked before and after the step: the inner playlist may already have ended, or may end
        // within this very step, and the second test finishes the entry now and not one round
        // later.
        if (!m_subPlaylist->IsPlaying() || !m_subPlaylist->Process() || !m_subPlaylist->IsPlaying()) {
            FinishPlay();
        }
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryPlaylist::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryPlaylist::Stop()\n");
    if (m_subPlaylist) {
        m_subPlaylist->StopNow(0);
    }
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryPlaylist::Dump() {
    LogDebug(VB_PLAYLIST, "Playlist Name: %s\n", m_playlistName.c_str());
}

Json::Value PlaylistEntryPlaylist::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    if (m_subPlaylist) {
        Json::Value sub = m_subPlaylist->GetConfig();
        MergeJsonValues(result, sub);
    }
    return result;
}
