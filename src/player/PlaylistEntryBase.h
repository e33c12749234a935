#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <json/value.h>

class Playlist;

// Base of every playlist entry type. The playlist that created an entry owns
// it and deletes it through the virtual destructor. The order of the virtual
// operations is fixed: entry types built apart rely on it, so new ones go at
// the end and none moves.
//
// Threads. Every operation runs under the owning playlist's lock, so never
// two at once on one entry, on whichever thread drives the player: the main
// loop's step (Process, and the starts and stops the scheduler makes), HTTP
// server threads and command threads (start, stop, pause, skip), the MQTT
// thread (playlist topics) and the threads that build status documents
// (GetConfig, GetMqttStatus, the lengths). Nothing here may block for long:
// the main loop waits on the same lock. Results of type int are truth values
// (non-zero is true) unless said otherwise. None may throw: the main loop's
// step does not catch.
class PlaylistEntryBase {
public:
    PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    virtual ~PlaylistEntryBase();
    PlaylistEntryBase(const PlaylistEntryBase&) = delete;
    PlaylistEntryBase& operator=(const PlaylistEntryBase&) = delete;

    // Once, after construction: reads the entry's JSON object
    // (derived entries read their own keys, then call this). False refuses
    // the entry: the loader skips it.
    virtual bool Init(Json::Value& config);
    // Starts playing. 1 when started; 0 when the entry would not or could
    // not start (disabled, its file missing), and it is then finished, so
    // the playlist moves past it on its next step.
    virtual int StartPlaying();
    // Started at least once (stays true after it finished).
    virtual int IsStarted();
    // Started and not yet finished.
    virtual int IsPlaying();
    // Done: the playlist's step moves to the next entry.
    virtual int IsFinished();
    // Ahead of StartPlaying, for entries that must look something up first;
    // 0 when that failed.
    virtual int Prep();
    // The main loop's step, about every 10 ms while the entry plays and is
    // not paused: checks progress and calls FinishPlay when the work is
    // done. The result is not used.
    virtual int Process();
    // Stops at once and finishes the entry. The result is not used.
    virtual int Stop();
    // Pause and Resume keep the entry's place; entries that cannot pause do
    // nothing, IsPaused then stays false and the playlist waits for the end.
    virtual void Pause();
    virtual int IsPaused();
    virtual void Resume();
    // A child process of the daemon ended: 1 when it was this entry's (which
    // then finishes), 0 otherwise.
    virtual int HandleSigChild(int pid);
    // Logs the entry at debug level.
    virtual void Dump();
    // The configuration document: the entry's JSON with its state added.
    virtual Json::Value GetConfig();
    // The entry's part of the playlist status published over MQTT.
    virtual Json::Value GetMqttStatus();
    // The text with "%t" replaced by the entry's type.
    virtual std::string ReplaceMatches(const std::string& in);
    // Milliseconds the entry plays in all, and of that already played; 0
    // when unknown.
    virtual uint64_t GetLengthInMS();
    virtual uint64_t GetElapsedMS();
    // Where a branch entry sends the playlist once it finished: 0 the next
    // entry (every other entry type), 1 the section GetNextSection names
    // (empty: the current one) at item GetNextItem (-1: the next item), 2
    // GetNextItem entries on within the current section. Other values count
    // as 0. GetNextData is the branch's playlist name.
    virtual int GetNextBranchType();
    virtual std::string GetNextSection();
    virtual int GetNextItem();
    virtual std::string GetNextData();

    bool CanPlay();
    void FinishPlay();
    // "Playlist evening, main entry 2": the entry as a user finds it in the
    // playlist files (a half of a "both" entry as that entry), for warnings.
    std::string Describe() const;
    // Where the loader found the entry (PlaylistEntryPlace::Describe).
    void SetPlace(std::string place) { m_place = std::move(place); }

    const std::string& GetType() const noexcept { return m_type; }
    const std::string& GetNote() const noexcept { return m_note; }
    int GetPosition() const noexcept { return m_position; }
    void SetPosition(int position) noexcept { m_position = position; }
    int GetPlayCount() const noexcept { return m_playCount; }

protected:
    std::string m_type = "base";
    std::string m_note;
    int m_enabled = 1;
    int m_isStarted = 0;
    int m_isPlaying = 0;
    int m_isFinished = 0;
    int m_playOnce = 0;
    int m_playCount = 0;
    int m_isPrepped = 0;
    int m_deprecated = 0;
    int m_position = -1;
    Json::Value m_config;
    PlaylistEntryBase* m_parentEntry;
    Playlist* m_playlist;
    std::string m_place;
};
