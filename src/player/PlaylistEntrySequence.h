#pragma once

#include <string>

#include "PlaylistEntryBase.h"

// Plays a sequence file through the daemon's sequence player.
class PlaylistEntrySequence : public PlaylistEntryBase {
public:
    PlaylistEntrySequence(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntrySequence() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    int IsPaused() override;
    void Resume() override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

    bool PreparePlay(int frame = 0);
    const std::string& GetSequenceName() const noexcept { return m_sequenceName; }

    // Set by the sequence-with-media entry, whose media leads the timing.
    bool m_adjustTiming = true;

private:
    bool IsOurSequenceOpen();
    void PublishStopped();
    // Warnings that name this entry: a file that is not there or is no
    // sequence, and (once a play) damage the sequence player met.
    void WarnWhyNotOpened();
    void WarnIfDamaged();

    // Monotonic milliseconds (PlaylistClock).
    int64_t m_startTime = 0;
    bool m_prepared = false;
    int m_duration = 0;
    int m_frameTime = 0;
    std::string m_sequenceName;
    int m_pausedFrame = -1;
    bool m_damageWarned = false;
};
