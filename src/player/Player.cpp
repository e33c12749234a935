/*
 * Guards the playlist being driven and keeps the record of what was asked for: name, start and
 * stop times, stop method, priority and forced stop. HTTP, MQTT, the scheduler and the main loop
 * come in through methods that take a Lock, which may nest within one thread, and mostly forward
 * to the playlist. When the outermost Lock ends it publishes the playlist's status, so other
 * threads can read it without waiting. Init creates the playlist; before that and after Close the
 * forwarding methods return neutral defaults. Process carries out the planned stop and steps the
 * playlist.
 */
#include "Player.h"

#include <cstdlib>
#include <exception>

#include "Events.h"
#include "ExceptionBoundary.h"
#include "LenientInt.h"
#include "MainLoopWake.h"
#include "Playlist.h"
#include "PlaylistClock.h"
#include "Sequence.h"
#include "common.h"
#include "http_response.h"
#include "log.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

Player Player::INSTANCE;

namespace {

// The numbers are those of m_stopMethod; Process acts on 0 and 2 as graceful stops and on the rest
// as a hard stop.
const char* stopTypeText(int method) {
    switch (method) {
    case 0:
        return "Graceful Stop";
    case 1:
        return "Hard Stop";
    case 2:
        return "Graceful Stop After Loop";
    default:
        return "";
    }
}

const char* stopActionText(int method) {
    switch (method) {
    case 0:
        return "Stopping Gracefully";
    case 1:
        return "Hard Stop";
    case 2:
        return "Stopping Gracefully After Loop";
    default:
        return "";
    }
}

// Thins out the countdown log as the stop gets nearer: every 300 seconds above 300, every 60 above
// 60, every 10 above 10, then each second. So 600, 240 and 40 are logged, 400, 90 and 45 are not.
bool countdownDue(long remaining) {
    if (remaining > 300) {
        return remaining % 300 == 0;
    }
    if (remaining > 60) {
        return remaining % 60 == 0;
    }
    if (remaining > 10) {
        return remaining % 10 == 0;
    }
    return true;
}

std::shared_ptr<http_response> notFound() {
    return std::make_shared<string_response>("Not Found", 404, "text/plain");
}

} // namespace

// Only the outermost Lock of a thread records the owner; CurrentStatus uses it to tell the holder
// from other threads.
Player::Lock::Lock(Player& player) : m_player(player) {
    m_player.m_lock.lock();
    if (m_player.m_lockDepth++ == 0) {
        m_player.m_lockOwner = std::this_thread::get_id();
    }
}

Player::Lock::~Lock() {
    // Inner Locks publish nothing, so a method that calls other locking methods shows the outside
    // one change, not its intermediate states.
    if (--m_player.m_lockDepth == 0) {
        const int status = playlist ? playlist->getPlaylistStatus() : PLAYER_IDLE;
        // The main loop steps a playing playlist and tidies up after one
        // that ended: a change from another thread (HTTP, a command) must
        // not wait for its next planned pass.
        if (m_player.m_publishedStatus.exchange(status) != status) {
            MainLoopWake::Wake();
        }
        // The output thread blanks frames without a sequence by the status
        // as published, never by one half-way through a change.
        if (sequence) {
            sequence->SetIdleBlanking(!PlayerStatusIsPlaying(status));
            sequence->SetBlankOnClose(status != PLAYER_PLAYING);
        }
        // Cleared before the mutex is released; done later, it could wipe out the owner the next
        // holder has just recorded.
        m_player.m_lockOwner = std::thread::id();
    }
    m_player.m_lock.unlock();
}

void Player::StatusChanged(int status) {
    // A sequence closed by the change itself (an entry stopped under the
    // lock) blanks by the status as it is now.
    if (sequence) {
        sequence->SetBlankOnClose(status != PLAYER_PLAYING);
    }
}

Player::Player() : m_lastProcessTime(time(nullptr)) {
}

// The thread holding the lock sees the live status, including changes it has just made. Any other
// thread gets the last published one at once, even while a long change is under way.
int Player::CurrentStatus() {
    if (m_lockOwner.load() == std::this_thread::get_id()) {
        return playlist ? playlist->getPlaylistStatus() : PLAYER_IDLE;
    }
    return m_publishedStatus.load();
}

Player::~Player() {
    DeletePlaylists();
}

// The pointer is cleared first, so code reached while the playlists are deleted finds none to
// drive. The walk goes from the driven playlist up through its parents, and each parent is read
// before its child is deleted.
void Player::DeletePlaylists() {
    Playlist* p = playlist;
    playlist = nullptr;
    while (p) {
        Playlist* parent = p->GetParent();
        delete p;
        p = parent;
    }
}

void Player::Close() {
    Lock lock(*this);
    // Deleted, not stopped: a stop would run the playlist's stop presets and
    // plug-in callbacks, say "idle", tell the remotes and blank the outputs,
    // and a restart must leave the lights as they are. Deleting an entry
    // ends its media all the same.
    // Inserted playlists that ended and entries retired earlier, while the
    // one driven is still known (it is never among them).
    Playlist::DeleteFinishedPlaylists();
    DeletePlaylists();
}

void Player::Init() {
    Lock lock(*this);
    Events::AddCallback("/set/playlist/#", [this](const std::string& topic, const std::string& payload) {
        HandlePlaylistTopic(topic, payload);
    });
    // The hook takes the lock when it is called, so the status it reports is never taken in the
    // middle of another thread's change.
    Events::SetPlaylistStatusHook([this]() { return GetMqttStatusJSON(); });
    if (Events::HasEventHandlers()) {
        // Routed to the playlist driven when they arrive.
        auto deprecated = [this](const std::string& topic, const std::string& payload) {
            LogDebug(VB_CONTROL, "Received deprecated MQTT Topic: '%s' \n", LogExcerpt(topic).c_str());
            // Cuts off the ten characters of "/playlist/", so "/playlist/name/set" reaches the
            // playlist as "name/set".
            HandleDeprecatedTopic(topic.size() > 10 ? topic.substr(10) : "", payload);
        };
        Events::AddCallback("/playlist/name/set", deprecated);
        Events::AddCallback("/playlist/repeat/set", deprecated);
        Events::AddCallback("/playlist/sectionPosition/set", deprecated);
    } else {
        LogDebug(VB_CONTROL, "Not registered MQTT Callbacks for Playlist. MQTT Not configured. \n");
    }
    // A playlist that already exists is kept, with whatever it is playing.
    if (!playlist) {
        playlist = new Playlist(nullptr);
    }
}

// The fields are listed in the order StartRequest declares them. A field added to the request must
// be added here and in RestoreStartRequest, or a refused start would leave it changed.
Player::StartRequest Player::SavedStartRequest() const {
    return { m_playlistName, m_origStartTime, m_origStopTime, m_startTime,           m_stopTime,
             m_stopMethod,   m_priority,      m_forceStopped, m_forceStoppedPlaylist };
}

void Player::RestoreStartRequest(const StartRequest& request) {
    m_playlistName = request.playlistName;
    m_origStartTime = request.origStartTime;
    m_origStopTime = request.origStopTime;
    m_startTime = request.startTime;
    m_stopTime = request.stopTime;
    m_stopMethod = request.stopMethod;
    m_priority = request.priority;
    m_forceStopped = request.forceStopped;
    m_forceStoppedPlaylist = request.forceStoppedPlaylist;
}

// Returns what Play returned, 0 when nothing started. The request is recorded before Play and put
// back if Play refuses, so a failed start does not alter what is known of the playlist still
// running. refusal may be null, and is filled in only on failure.
int Player::StartPlaylist(const std::string& name, int repeat, int startPosition, int endPosition, int priority,
                          PlaylistStartRefusal* refusal) {
    Lock lock(*this);
    if (!playlist) {
        if (refusal) {
            *refusal = { 500, "No player to start playlist " + LogExcerpt(name) };
        }
        return 0;
    }
    const StartRequest before = SavedStartRequest();
    // Starting the playlist that is already running under this name keeps its priority, start time
    // and planned stop. Otherwise the planned stop is cleared; a stop time of 0 means none to
    // Process.
    if (playlist->getPlaylistStatus() == PLAYER_IDLE || m_playlistName != name) {
        m_playlistName = name;
        m_priority = priority;
        m_startTime = PlaylistClock::NowSeconds();
        m_stopTime = 0;
        m_origStopTime = 0;
        m_stopMethod = 0;
    }
    m_forceStopped = false;
    m_forceStoppedPlaylist.clear();
    // Serves only the log line: -1 stands for the playlist's current repeat setting there, while
    // Play is given the -1 itself.
    int effectiveRepeat = repeat == -1 ? playlist->GetRepeat() : repeat;
    LogDebug(VB_PLAYLIST, "Manually starting %srepeating playlist '%s'\n", effectiveRepeat ? "" : "non-",
             LogExcerpt(name).c_str());
    const int started = playlist->Play(m_playlistName, startPosition, repeat, -1, endPosition);
    if (!started) {
        RestoreStartRequest(before);
        if (refusal) {
            *refusal = playlist->GetStartRefusal();
            // A status of 0 means the playlist gave no reason, so the caller gets a general one.
            if (refusal->status == 0) {
                *refusal = { 500, "Playlist " + LogExcerpt(name) + " did not start" };
            }
        }
    }
    return started;
}

// Unlike a manual start, this replaces the whole request even when the same playlist is running.
// The planned stop is kept twice: m_stopTime may be moved later, m_origStopTime stays as scheduled
// so the two can be compared.
int Player::StartScheduledPlaylist(const std::string& name, int startPosition, int repeat, int scheduleEntry,
                                   int priority, time_t scheduledStart, time_t scheduledStop, int stopMethod) {
    Lock lock(*this);
    if (!playlist) {
        return 0;
    }
    const StartRequest before = SavedStartRequest();
    m_playlistName = name;
    m_origStartTime = scheduledStart;
    m_origStopTime = scheduledStop;
    m_startTime = PlaylistClock::NowSeconds();
    m_stopTime = scheduledStop;
    m_stopMethod = stopMethod;
    m_priority = priority;
    m_forceStopped = false;
    m_forceStoppedPlaylist.clear();
    LogDebug(VB_PLAYLIST, "Starting %srepeating playlist '%s' with scheduled '%s' in %d seconds\n",
             repeat ? "" : "non-", LogExcerpt(name).c_str(), stopTypeText(stopMethod), (int)(m_stopTime - m_startTime));
    const int started = playlist->Play(name, startPosition, repeat, scheduleEntry, -1);
    if (!started) {
        RestoreStartRequest(before);
    }
    return started;
}

// One pass of the main loop. The planned stop is looked at first, then finished playlists are
// deleted, and only then is the playlist stepped.
void Player::Process() {
    Lock lock(*this);
    if (!playlist) {
        return;
    }
    time_t now = PlaylistClock::NowSeconds();
    // The clock counts whole seconds, so several passes within one second do this part once;
    // otherwise the same countdown line would be logged on each of them.
    if (playlist->getPlaylistStatus() == PLAYER_PLAYING && m_stopTime != 0 && now != m_lastProcessTime) {
        m_lastProcessTime = now;
        if (m_stopTime > now) {
            long remaining = (long)(m_stopTime - now);
            if (countdownDue(remaining)) {
                LogDebug(VB_PLAYLIST, "Playlist '%s' will switch to '%s' in %ld second%s\n",
                         LogExcerpt(m_playlistName).c_str(), stopActionText(m_stopMethod), remaining,
                         remaining == 1 ? "" : "s");
            }
        } else {
            // A stop earlier than scheduled counts as forced. With a scheduled stop of 1000
            // shortened by 60 to 940, force is 1; unchanged at 1000 or extended to 1060 it is 0.
            int force = m_origStopTime > m_stopTime ? 1 : 0;
            if (m_stopMethod == 0) {
                StopGracefully(force, 0);
            } else if (m_stopMethod == 2) {
                StopGracefully(force, 1);
            } else if (playlist->getPlaylistStatus() != PLAYER_IDLE) {
                StopNow(force);
            }
        }
    }
    // Finished children are deleted here even when nothing plays any more.
    Playlist::DeleteFinishedPlaylists();
    // Asked again because the stop above may have left the playlist idle.
    if (playlist->getPlaylistStatus() != PLAYER_IDLE) {
        playlist->Process();
    }
}

// Remembers the requested name along with the flag, as a later start overwrites m_playlistName. A
// stop without force wipes an earlier mark.
void Player::SetForceStopped(int force) {
    m_forceStopped = force != 0;
    if (force) {
        m_forceStoppedPlaylist = m_playlistName;
    } else {
        m_forceStoppedPlaylist.clear();
    }
}

// Answers 1 when there is no playlist: nothing is left to stop.
int Player::StopNow(int force) {
    Lock lock(*this);
    SetForceStopped(force);
    return playlist ? playlist->StopNow(force) : 1;
}

int Player::StopGracefully(int force, int afterCurrentLoop) {
    Lock lock(*this);
    SetForceStopped(force);
    return playlist ? playlist->StopGracefully(force, afterCurrentLoop) : 1;
}

// Moves the planned stop of a scheduled playlist and returns false when nothing runs, it was
// started by hand, or the change is out of range. The lock is held throughout, so the playlist
// cannot end between the checks and the change.
bool Player::AdjustPlaylistStopTime(int seconds) {
    Lock lock(*this);
    if (!PlayerStatusIsRunning(GetStatus())) {
        LogInfo(VB_SCHEDULE, "Tried to extend a running playlist, but there is no playlist running.\n");
        return false;
    }
    if (!WasScheduled()) {
        LogInfo(VB_SCHEDULE, "Tried to extend running playlist, but it was manually started.\n");
        return false;
    }
    // One call may shorten by up to 3 hours (10800 s) or extend by up to 12 (43200 s). The limit
    // is for each call; repeated calls add up.
    if (seconds < -10800 || seconds > 43200) {
        return false;
    }
    if (seconds >= 0) {
        LogInfo(VB_SCHEDULE, "Extending scheduled playlist '%s' by %d seconds\n", LogExcerpt(m_playlistName).c_str(),
                seconds);
    } else {
        LogInfo(VB_SCHEDULE, "Shortening scheduled playlist '%s' by %d seconds\n", LogExcerpt(m_playlistName).c_str(),
                seconds);
    }
    // m_origStopTime is left alone so that Process can tell a shortened run. A new time already
    // past stops the playlist the next time Process checks it.
    m_stopTime += seconds;
    char buf[64] = { 0 };
    time_t stop = m_stopTime;
    ctime_r(&stop, buf);
    // No newline in the format, because the text from ctime_r ends with one.
    LogInfo(VB_SCHEDULE, "New end time is now: %s", buf);
    return true;
}

// The array holds one entry, or none without a playlist. Everything is gathered under one Lock, so
// the playlist's state and the request's times belong together.
Json::Value Player::GetStatusJSON() {
    Lock lock(*this);
    Json::Value result(Json::objectValue);
    Json::Value list(Json::arrayValue);
    if (playlist) {
        Json::Value p = playlist->GetInfo();
        p["details"] = playlist->GetConfig();
        p["status"] = playlist->getPlaylistStatus();
        // A schedule entry of -1 marks a playlist started by hand.
        p["scheduled"] = playlist->GetScheduleEntry() != -1;
        p["position"] = playlist->GetPosition();
        p["lastModified"] = (Json::Int64)playlist->GetFileTime();
        p["origStartTime"] = (Json::Int64)m_origStartTime;
        p["origStopTime"] = (Json::Int64)m_origStopTime;
        p["startTime"] = (Json::Int64)m_startTime;
        p["stopTime"] = (Json::Int64)m_stopTime;
        p["stopMethod"] = m_stopMethod;
        p["priority"] = m_priority;
        list.append(p);
    }
    result["playlists"] = list;
    return result;
}

int Player::GetStopMethod() {
    Lock lock(*this);
    return m_stopMethod;
}

// The name the driven playlist gives itself; GetRequestedName returns the one recorded by the last
// start, which may differ from it.
std::string Player::GetPlaylistName() {
    Lock lock(*this);
    return playlist ? playlist->GetName() : std::string();
}

// Takes no lock, so it can be polled while another thread is busy with the playlist.
int Player::GetStatus() {
    return CurrentStatus();
}

bool Player::IsPlaying() {
    return PlayerStatusIsPlaying(CurrentStatus());
}

int Player::GetRepeat() {
    Lock lock(*this);
    return playlist ? playlist->GetRepeat() : 0;
}

int Player::GetScheduleEntry() {
    Lock lock(*this);
    return playlist ? playlist->GetScheduleEntry() : -1;
}

// False without a playlist too, since GetScheduleEntry then gives -1.
bool Player::WasScheduled() {
    return GetScheduleEntry() != -1;
}

time_t Player::GetFileTime() {
    Lock lock(*this);
    return playlist ? playlist->GetFileTime() : 0;
}

int Player::GetPosition() {
    Lock lock(*this);
    return playlist ? playlist->GetPosition() : 0;
}

Json::Value Player::GetInfo() {
    Lock lock(*this);
    return playlist ? playlist->GetInfo() : Json::Value(Json::objectValue);
}

Json::Value Player::GetConfig() {
    Lock lock(*this);
    return playlist ? playlist->GetConfig() : Json::Value(Json::objectValue);
}

Json::Value Player::GetMqttStatusJSON() {
    Lock lock(*this);
    return playlist ? playlist->GetMqttStatusJSON() : Json::Value(Json::objectValue);
}

void Player::GetCurrentStatus(Json::Value& result) {
    Lock lock(*this);
    if (playlist) {
        playlist->GetCurrentStatus(result);
    }
}

// Returns -1 and leaves ms as it was when there is no playlist.
int Player::FindPosForMS(uint64_t& ms) {
    Lock lock(*this);
    return playlist ? playlist->FindPosForMS(ms) : -1;
}

void Player::GetFilenamesForPos(int position, std::string& sequence, std::string& media) {
    Lock lock(*this);
    if (playlist) {
        playlist->GetFilenamesForPos(position, sequence, media);
    }
}

int Player::Load(const std::string& name) {
    Lock lock(*this);
    return playlist ? playlist->Load(name) : 0;
}

int Player::Start() {
    Lock lock(*this);
    return playlist ? playlist->Start() : 0;
}

void Player::RestartItem() {
    Lock lock(*this);
    if (playlist) {
        playlist->RestartItem();
    }
}

void Player::NextItem() {
    Lock lock(*this);
    if (playlist) {
        playlist->NextItem();
    }
}

void Player::PrevItem() {
    Lock lock(*this);
    if (playlist) {
        playlist->PrevItem();
    }
}

void Player::Pause() {
    Lock lock(*this);
    if (playlist) {
        playlist->Pause();
    }
}

void Player::Resume() {
    Lock lock(*this);
    if (playlist) {
        playlist->Resume();
    }
}

void Player::Cleanup() {
    Lock lock(*this);
    // The main loop asks after it saw the player idle; another thread may
    // have started a playlist since, which must not lose its entries.
    if (playlist && playlist->getPlaylistStatus() == PLAYER_IDLE) {
        playlist->Cleanup();
        // Entries are let go now, not when a playlist next plays: some hold
        // models switched on or threads.
        Playlist::DeleteFinishedPlaylists();
    }
}

void Player::ProcessMedia() {
    Lock lock(*this);
    if (playlist) {
        playlist->ProcessMedia();
    }
}

void Player::InsertPlaylistAsNext(const std::string& name, int startPosition, int endPosition) {
    Lock lock(*this);
    if (playlist) {
        playlist->InsertPlaylistAsNext(name, startPosition, endPosition);
    }
}

void Player::InsertPlaylistImmediate(const std::string& name, int startPosition, int endPosition) {
    Lock lock(*this);
    if (playlist) {
        playlist->InsertPlaylistImmediate(name, startPosition, endPosition);
    }
}

// Still set after the playlist has ended, until another start replaces it.
std::string Player::GetRequestedName() {
    Lock lock(*this);
    return m_playlistName;
}

time_t Player::GetOrigStartTime() {
    Lock lock(*this);
    return m_origStartTime;
}

time_t Player::GetOrigStopTime() {
    Lock lock(*this);
    return m_origStopTime;
}

time_t Player::GetStartTime() {
    Lock lock(*this);
    return m_startTime;
}

time_t Player::GetStopTime() {
    Lock lock(*this);
    return m_stopTime;
}

int Player::GetPriority() {
    Lock lock(*this);
    return m_priority;
}

// The mark outlives the stopped playlist. A successful start, a stop without force or
// ClearForceStopped removes it; a refused start puts it back.
bool Player::WasForceStopped() {
    Lock lock(*this);
    return m_forceStopped;
}

std::string Player::GetForceStoppedPlaylist() {
    Lock lock(*this);
    return m_forceStoppedPlaylist;
}

void Player::ClearForceStopped() {
    Lock lock(*this);
    m_forceStopped = false;
    m_forceStoppedPlaylist.clear();
}

// Handles topics of the form "/set/playlist/<name>/<action>". Exceptions are caught and logged
// here, so a bad message does not reach the event code that called.
void Player::HandlePlaylistTopic(const std::string& fullTopic, const std::string& payload) {
    CatchAndLog(
        VB_CONTROL, [&] { return "Error handling playlist topic " + fullTopic; },
        [&] {
            // Drops the 14 characters of "/set/playlist/": "/set/playlist/Show/start" becomes
            // "Show/start", which splits into the name "Show" and the action "/start".
            std::string topic = fullTopic.size() > 14 ? fullTopic.substr(14) : "";
            size_t slash = topic.find('/');
            if (slash == std::string::npos) {
                LogWarn(VB_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", LogExcerpt(topic).c_str());
                return;
            }
            std::string name = topic.substr(0, slash);
            if (topic.substr(slash) == "/start") {
                int position = LenientInt(payload);
                LogDebug(VB_CONTROL, "Starting Playlist '%s' with message '%s'\n", LogExcerpt(name).c_str(),
                         LogExcerpt(payload).c_str());
                // The payload is the start position. Repeat and end position are passed as -1, and
                // the priority is 1.
                StartPlaylist(name, -1, position, -1, 1);
                LogDebug(VB_CONTROL, "Call to Player::INSTANCE.StartPlaylist complete\n");
            } else {
                Lock lock(*this);
                if (playlist) {
                    // Other actions get the topic with the name still in front, unlike the older
                    // topics, which carry no name.
                    playlist->MQTTHandler(topic, payload);
                }
            }
            LogDebug(VB_CONTROL, "exit playlist_callback (MQTT)\n");
        });
}

void Player::HandleDeprecatedTopic(const std::string& topic, const std::string& payload) {
    CatchAndLog(
        VB_CONTROL, [&] { return "Error handling playlist topic " + topic; },
        [&] {
            Lock lock(*this);
            if (playlist) {
                playlist->MQTTHandler(topic, payload);
            }
        });
}

// Answers the bare path and the one ending in "/status" with the same JSON; longer or other paths
// get a 404.
std::shared_ptr<http_response> Player::render_GET(const http_request& req) {
    const auto& pieces = req.get_path_pieces();
    if (pieces.size() != 1 && !(pieces.size() == 2 && pieces[1] == "status")) {
        return notFound();
    }
    std::string status;
    // The text is built inside the guard, so a failure while gathering or writing the JSON becomes
    // a 500 instead of leaving the handler as an exception.
    if (!CatchAndLog(VB_HTTP, "Error answering the player status",
                     [&] { status = SaveJsonToString(GetStatusJSON(), "  "); })) {
        return std::make_shared<string_response>("Internal Server Error", 500, "text/plain");
    }
    return std::make_shared<string_response>(status, 200, "application/json");
}

// Nothing can be changed through this resource: POST gets a 404, and PUT shares that answer.
std::shared_ptr<http_response> Player::render_POST(const http_request& req) {
    (void)req;
    return notFound();
}

std::shared_ptr<http_response> Player::render_PUT(const http_request& req) {
    return render_POST(req);
}
