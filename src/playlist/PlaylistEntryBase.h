#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

class Playlist;

// Base of every playlist entry type. The playlist that created an entry owns
// it and deletes it through the virtual destructor. The order of the virtual
// operations is fixed: entry types built apart rely on it.
class PlaylistEntryBase {
public:
    PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    virtual ~PlaylistEntryBase();
    PlaylistEntryBase(const PlaylistEntryBase&) = delete;
    PlaylistEntryBase& operator=(const PlaylistEntryBase&) = delete;

    virtual bool Init(Json::Value& config);
    virtual int StartPlaying();
    virtual int IsStarted();
    virtual int IsPlaying();
    virtual int IsFinished();
    virtual int Prep();
    virtual int Process();
    virtual int Stop();
    virtual void Pause();
    virtual int IsPaused();
    virtual void Resume();
    virtual int HandleSigChild(int pid);
    virtual void Dump();
    virtual Json::Value GetConfig();
    virtual Json::Value GetMqttStatus();
    virtual std::string ReplaceMatches(const std::string& in);
    virtual uint64_t GetLengthInMS();
    virtual uint64_t GetElapsedMS();
    virtual int GetNextBranchType();
    virtual std::string GetNextSection();
    virtual int GetNextItem();
    virtual std::string GetNextData();

    bool CanPlay();
    void FinishPlay();

    const std::string& GetType() const noexcept { return m_type; }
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
};
