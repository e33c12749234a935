#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "PlaylistEntryBase.h"

class PlaylistEntryMedia;
class PlaylistEntrySequence;

// A sequence and its media played together; the media leads the timing.
class PlaylistEntryBoth : public PlaylistEntryBase {
public:
    PlaylistEntryBoth(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryBoth() override;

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

    const std::string& GetSequenceName() const noexcept { return m_sequenceName; }
    const std::string& GetMediaName() const noexcept { return m_mediaName; }

private:
    // The media half will not play: it is dropped, the status stops naming
    // it and a warning says so, now and at every later start.
    void DropMedia(const std::string& why);
    void WarnNoMedia();

    std::string m_sequenceName;
    std::string m_mediaName;
    // Why the configured media does not play; empty while it does.
    std::string m_mediaProblem;
    std::unique_ptr<PlaylistEntryMedia> m_mediaEntry;
    std::unique_ptr<PlaylistEntrySequence> m_sequenceEntry;
    std::recursive_mutex m_entryLock;
};
