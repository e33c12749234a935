#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "PlayerStatus.h"
#include "http_resource.h"

class Playlist;

// The one entry point to playlist playback: every control path starts,
// stops, steps and queries the current playlist through Player::INSTANCE,
// which forwards to the global `playlist` (the top playlist or an inserted
// child) and keeps what belongs to a start request.
//
// Concurrency. The player is called from the main loop (Process, the
// scheduler), HTTP server threads (commands, status), the MQTT thread and
// command threads. Every public operation takes the player's one recursive
// lock, `m_lock`, for its whole run, and only under it is the global
// `playlist` read, replaced or deleted; so a playlist that hands over to an
// inserted one, or a finished child, is never deleted under another thread.
// Lock order: player, then playlist (`m_playlistMutex`), then the locks of
// what the entries drive (an entry's own lock, the sequence player, media
// outputs, the scheduler's lock when a command entry asks the scheduler).
// The scheduler never calls the player while it holds its own lock. Presets triggered under these locks only queue
// their commands (they run on the presets thread), so a preset that controls the player waits for the lock instead of
// deadlocking. GetStatus and IsPlaying never wait: the sequence player asks them on the output thread while it holds
// its own lock, which the player's path takes after the player lock. Other threads read the status as it was when the
// lock was last released; the thread holding the lock reads the playlist's own.
class Player : public httpserver::http_resource {
public:
    static Player INSTANCE;

    Player();
    ~Player() override;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& req) override;

    void Init();
    // At shutdown, before what the entries use goes (media, effects,
    // outputs, the sequence): deletes every playlist, with their entries
    // and threads, without stopping what plays (no presets, callbacks,
    // status, sync or blanking come of it). Later requests find no playlist
    // and are refused.
    void Close();

    // 1 when the playlist started; otherwise 0, and refusal (when given)
    // tells why.
    int StartPlaylist(const std::string& name, int repeat = -1, int startPosition = -1, int endPosition = -1,
                      int priority = 0, PlaylistStartRefusal* refusal = nullptr);
    int StartScheduledPlaylist(const std::string& name, int startPosition, int repeat, int scheduleEntry, int priority,
                               time_t scheduledStart, time_t scheduledStop, int stopMethod);
    void Process();
    int StopNow(int force = 0);
    int StopGracefully(int force = 0, int afterCurrentLoop = 0);
    bool AdjustPlaylistStopTime(int seconds);

    Json::Value GetStatusJSON();
    int GetStopMethod();
    std::string GetPlaylistName();
    int GetStatus();
    bool IsPlaying();
    int GetRepeat();
    int GetScheduleEntry();
    bool WasScheduled();
    time_t GetFileTime();

    int GetPosition();
    Json::Value GetInfo();
    Json::Value GetConfig();
    Json::Value GetMqttStatusJSON();
    void GetCurrentStatus(Json::Value& result);
    int FindPosForMS(uint64_t& ms);
    void GetFilenamesForPos(int position, std::string& sequence, std::string& media);

    int Load(const std::string& name);
    int Start();
    void RestartItem();
    void NextItem();
    void PrevItem();
    void Pause();
    void Resume();
    void Cleanup();
    void ProcessMedia();
    void InsertPlaylistAsNext(const std::string& name, int startPosition = -1, int endPosition = -1);
    void InsertPlaylistImmediate(const std::string& name, int startPosition = -1, int endPosition = -1);

    // What a start request left behind; the scheduler and the playlist
    // commands read these and clear the forced-stop record.
    std::string GetRequestedName();
    time_t GetOrigStartTime();
    time_t GetOrigStopTime();
    time_t GetStartTime();
    time_t GetStopTime();
    int GetPriority();
    bool WasForceStopped();
    std::string GetForceStoppedPlaylist();
    void ClearForceStopped();

    // Told by the driven playlist whenever its status changes, and when
    // another playlist takes over: the sequence player learns what it
    // blanks by from here.
    void StatusChanged(int status);

    // The topics "/set/playlist/#" and the deprecated "/playlist/.../set".
    void HandlePlaylistTopic(const std::string& topic, const std::string& payload);
    void HandleDeprecatedTopic(const std::string& topic, const std::string& payload);

private:
    // Holds the player lock and records its owner; publishes the status
    // for lock-free readers when the outermost hold ends.
    class Lock {
    public:
        explicit Lock(Player& player);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Player& m_player;
    };

    // What a start request sets, put back when the start changed nothing:
    // the playlist that plays on keeps its name, times and stop.
    struct StartRequest {
        std::string playlistName;
        time_t origStartTime;
        time_t origStopTime;
        time_t startTime;
        time_t stopTime;
        int stopMethod;
        int priority;
        bool forceStopped;
        std::string forceStoppedPlaylist;
    };
    StartRequest SavedStartRequest() const;
    void RestoreStartRequest(const StartRequest& request);

    void SetForceStopped(int force);
    // Deletes the chain from the playlist being driven up to the top one.
    static void DeletePlaylists();
    int CurrentStatus();

    std::string m_playlistName;
    time_t m_lastProcessTime;
    time_t m_origStartTime = 0;
    time_t m_origStopTime = 0;
    time_t m_startTime = 0;
    time_t m_stopTime = 0;
    int m_stopMethod = 0;
    int m_priority = 0;
    bool m_forceStopped = false;
    std::string m_forceStoppedPlaylist;
    std::recursive_mutex m_lock;
    std::atomic<std::thread::id> m_lockOwner{};
    int m_lockDepth = 0;
    std::atomic<int> m_publishedStatus{ PLAYER_IDLE };
};
