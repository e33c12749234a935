#pragma once

#include "PlaylistEntryBase.h"

// Waits a number of seconds; the wait itself can be paused and resumed.
class PlaylistEntryPause : public PlaylistEntryBase {
public:
    PlaylistEntryPause(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryPause() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    int IsPaused() override;
    void Resume() override;
    void Dump() override;
    Json::Value GetConfig() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

private:
    int64_t durationMS() const;

    float m_duration = 0.0f;
    // Monotonic milliseconds (PlaylistClock).
    int64_t m_startTime = 0;
    int64_t m_endTime = 0;
    int64_t m_finishTime = 0;
    int64_t m_pauseRemaining = 0;
};
