/*
 * Runs a script as a playlist entry and, if the entry blocks, waits for its child process.
 * StartPlaying launches the script; a non-blocking entry finishes in that call, while a blocking
 * one hands the pid to a child watch that Process asks at each step. m_waiting marks this wait,
 * and whichever of Process and Stop ends it clears the flag, so the wait is finished only once.
 */
#include "PlaylistEntryScript.h"

#include <csignal>

#include "PlaylistClock.h"
#include "PlaylistEntryConfig.h"
#include "log.h"
#include "scripts.h"

PlaylistEntryScript::PlaylistEntryScript(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryScript::PlaylistEntryScript()\n");
    m_type = "script";
}

PlaylistEntryScript::~PlaylistEntryScript() {
}

bool PlaylistEntryScript::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryScript::Init()\n");
    auto name = EntryConfig::text(config, "scriptName");
    if (!name) {
        LogErr(VB_PLAYLIST, "Missing scriptName entry\n");
        return false;
    }
    m_scriptFilename = *name;
    // Only the script name is required; absent arguments become an empty text and blocking
    // defaults to false.
    m_scriptArgs = EntryConfig::text(config, "scriptArgs").value_or("");
    m_blocking = EntryConfig::boolean(config, "blocking").value_or(false);
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryScript::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryScript::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // Taken before the launch, so the elapsed time includes starting the script.
    m_startTime = PlaylistClock::NowMS();
    PlaylistEntryBase::StartPlaying();
    pid_t pid = RunScript(m_scriptFilename, m_scriptArgs);
    if (m_blocking) {
        // A script that could not start counts as ended at the next step.
        m_child = ChildWatch(pid);
        m_waiting = true;
        return 1;
    }
    FinishPlay();
    return 0;
}

int PlaylistEntryScript::Process() {
    if (m_waiting && !m_child.Running()) {
        m_child.Reset();
        m_waiting = false;
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryScript::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryScript::Stop()\n");
    // The pid of a non-blocking script is not kept, so there is nothing to signal for it here.
    if (m_waiting) {
        // Only a child that still runs is signalled: never a process that
        // was given the id of one that has ended.
        m_child.Signal(SIGTERM);
        m_child.Reset();
        m_waiting = false;
        FinishPlay();
    }
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryScript::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Script Filename: %s\n", m_scriptFilename.c_str());
    LogDebug(VB_PLAYLIST, "Blocking       : %d\n", m_blocking ? 1 : 0);
}

// Shared by GetConfig and GetMqttStatus so that both report the same fields; time is cut to whole
// seconds, 2900 ms giving 2.
void PlaylistEntryScript::AddStatus(Json::Value& result) {
    result["scriptFilename"] = m_scriptFilename;
    result["blocking"] = m_blocking;
    result["secondsElapsed"] = (Json::UInt64)(GetElapsedMS() / 1000);
}

Json::Value PlaylistEntryScript::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    AddStatus(result);
    return result;
}

Json::Value PlaylistEntryScript::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    AddStatus(result);
    return result;
}

uint64_t PlaylistEntryScript::GetElapsedMS() {
    // Zero stands for an entry that has not been started.
    if (!m_startTime) {
        return 0;
    }
    int64_t elapsed = PlaylistClock::NowMS() - m_startTime;
    return elapsed > 0 ? (uint64_t)elapsed : 0;
}
