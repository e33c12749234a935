#pragma once

#include <string>

#include "ChildSpawn.h"
#include "PlaylistEntryBase.h"

// Starts a user script. A blocking entry lasts until the script has ended
// and stops it with SIGTERM when the playlist stops first; otherwise the
// script runs on by itself and the entry finishes at once.
class PlaylistEntryScript : public PlaylistEntryBase {
public:
    PlaylistEntryScript(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryScript() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetElapsedMS() override;

    const std::string& GetScriptName() const noexcept { return m_scriptFilename; }

private:
    void AddStatus(Json::Value& result);

    std::string m_scriptFilename;
    std::string m_scriptArgs;
    bool m_blocking = false;
    // The child of a blocking entry (none when it could not start), and
    // whether the entry waits for it.
    ChildWatch m_child;
    bool m_waiting = false;
    // Monotonic milliseconds (PlaylistClock).
    int64_t m_startTime = 0;
};
