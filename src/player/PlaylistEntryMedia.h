#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PlaylistEntryBase.h"

class MediaOutputBase;

// The media status record at the moment of pausing (plain copies of the
// atomic fields of the live record).
struct PausedMediaStatus {
    int status = 0;
    int secondsElapsed = 0;
    int subSecondsElapsed = 0;
    int secondsRemaining = 0;
    int subSecondsRemaining = 0;
    int minutesTotal = 0;
    int secondsTotal = 0;
    float mediaSeconds = 0.0f;
};

// Plays an audio or video file: one named file, or a random file of the
// music or videos directory.
class PlaylistEntryMedia : public PlaylistEntryBase {
public:
    PlaylistEntryMedia(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryMedia() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    int IsPaused() override;
    void Resume() override;
    int HandleSigChild(int pid) override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;
    virtual bool PreparePlay();

    bool OpenMediaOutput();
    bool CloseMediaOutput();
    int GetFileList();
    std::string GetNextRandomFile();

    const std::string& GetMediaName() const noexcept { return m_mediaFile; }
    // Why the media did not open or start the last time it was asked to,
    // naming the file; empty when it did.
    const std::string& GetFailure() const noexcept { return m_failure; }

    // Milliseconds between opening and starting media while sync is sent;
    // read from the setting "openStartDelay" by the first media entry.
    static int m_openStartDelay;

private:
    void PublishStopped();
    void ClearMediaTimes();
    // Notes why the media is not playing; an entry of its own (not the
    // half of a "both" entry, which says it itself) warns that it is skipped.
    void NotPlaying(const std::string& why);
    static bool SyncSending();

    // Monotonic milliseconds (PlaylistClock).
    int64_t m_openTime = 0;
    unsigned int m_randomSeed;
    std::string m_mediaFile;
    std::string m_mediaPrefix;
    std::string m_videoOut = "--Default--";
    std::unique_ptr<MediaOutputBase> m_mediaOutput;
    std::mutex m_mediaOutputLock;
    uint64_t m_duration = 0;
    std::string m_fileMode = "single";
    std::vector<std::string> m_files;
    int m_pausedPosition = -1;
    PausedMediaStatus m_pausedStatus;
    std::string m_failure;
};
