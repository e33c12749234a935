/*
 * Waits for a configured number of seconds without blocking: StartPlaying computes an end time and
 * Process finishes the entry once the clock has reached it. A pause stores the milliseconds still
 * to wait in m_pauseRemaining, which doubles as the paused flag, and Resume shifts start and end
 * time so that exactly that much is left. Times are kept in PlaylistClock milliseconds and turned
 * into wall time only for the log and the status.
 */
#include "PlaylistEntryPause.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "PlaylistClock.h"
#include "Sequence.h"
#include "log.h"

PlaylistEntryPause::PlaylistEntryPause(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryPause::PlaylistEntryPause()\n");
    m_type = "pause";
}

PlaylistEntryPause::~PlaylistEntryPause() {
}

bool PlaylistEntryPause::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryPause::Init()\n");
    // The duration may be a number or text such as "2.5". Text that does not start with a number
    // gives 0 from strtof, and so does a missing value, which means no wait.
    const Json::Value& d = config.isObject() ? config["duration"] : Json::Value::nullSingleton();
    m_duration = 0.0f;
    if (d.isNumeric()) {
        m_duration = d.asFloat();
    } else if (d.isString()) {
        m_duration = strtof(d.asCString(), nullptr);
    }
    // A negative or absurd duration would make the end time meaningless.
    if (!std::isfinite(m_duration) || m_duration < 0.0f) {
        m_duration = 0.0f;
    }
    m_pauseRemaining = 0;
    m_endTime = 0;
    m_finishTime = 0;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryPause::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryPause::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    m_pauseRemaining = 0;
    m_startTime = PlaylistClock::NowMS();
    // The duration is in seconds, so 2.5 puts the end 2500 ms after the start.
    m_endTime = m_startTime + (int64_t)(m_duration * 1000.0);
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryPause::Process() {
    if (m_isStarted && m_isPlaying && !m_isFinished) {
        int64_t now = PlaylistClock::NowMS();
        // With a duration of 0 the end equals the start, and the first call here finishes the
        // entry.
        if (now >= m_endTime) {
            m_finishTime = now;
            FinishPlay();
        }
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryPause::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryPause::Stop()\n");
    m_finishTime = PlaylistClock::NowMS();
    FinishPlay();
    m_pauseRemaining = 0;
    return PlaylistEntryBase::Stop();
}

// A paused wait is a paused show: its clock stops (the status reports the
// time it had), and the lights go dark as they do when a sequence pauses.
void PlaylistEntryPause::Pause() {
    // A second pause must not compute the remainder again: the end time stands still while the
    // clock runs on, so the result would be too small.
    if (m_pauseRemaining) {
        return;
    }
    // At least 1 ms, so that a pause taken at its very end still reads as paused.
    m_pauseRemaining = std::max<int64_t>(m_endTime - PlaylistClock::NowMS(), 1);
    // The blanking data is sent only when no sequence is running, so a running one keeps control
    // of the lights.
    if (sequence && !sequence->IsSequenceRunning()) {
        sequence->SendBlankingData();
    }
}

int PlaylistEntryPause::IsPaused() {
    return m_pauseRemaining != 0;
}

void PlaylistEntryPause::Resume() {
    if (!m_pauseRemaining) {
        return;
    }
    // Paused after 4 of 10 seconds, 6000 ms remain. Resumed at clock time 100000, the end becomes
    // 106000 and the start 96000, so the elapsed time continues from 4000.
    m_endTime = PlaylistClock::NowMS() + m_pauseRemaining;
    // The time spent paused is no time played.
    m_startTime = m_endTime - durationMS();
    m_pauseRemaining = 0;
}

int64_t PlaylistEntryPause::durationMS() const {
    return (int64_t)(m_duration * 1000.0);
}

void PlaylistEntryPause::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Duration:    %f\n", m_duration);
    LogDebug(VB_PLAYLIST, "Cur Time:    %lld\n", (long long)PlaylistClock::ToWallMS(PlaylistClock::NowMS()));
    LogDebug(VB_PLAYLIST, "Start Time:  %lld\n", (long long)PlaylistClock::ToWallMS(m_startTime));
    LogDebug(VB_PLAYLIST, "End Time:    %lld\n", (long long)PlaylistClock::ToWallMS(m_endTime));
    LogDebug(VB_PLAYLIST, "Finish Time: %lld\n", (long long)PlaylistClock::ToWallMS(m_finishTime));
}

Json::Value PlaylistEntryPause::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    int64_t now = PlaylistClock::NowMS();
    if (IsPaused()) {
        // While paused, both times move along with the clock, so each status shows the same
        // remaining time. Resume computes them again from m_pauseRemaining, so this does not
        // change the wait.
        m_endTime = now + m_pauseRemaining;
        m_startTime = m_endTime - durationMS();
    }
    result["duration"] = m_duration;
    result["startTime"] = (Json::Int64)PlaylistClock::ToWallMS(m_startTime);
    result["endTime"] = (Json::Int64)PlaylistClock::ToWallMS(m_endTime);
    result["finishTime"] = (Json::Int64)PlaylistClock::ToWallMS(m_finishTime);
    int64_t remaining = 0;
    if (m_isPlaying && m_endTime > now) {
        // Whole seconds, rounded down: 1999 ms are reported as 1.
        remaining = (m_endTime - now) / 1000;
    }
    result["remaining"] = (Json::Int64)remaining;
    return result;
}

uint64_t PlaylistEntryPause::GetLengthInMS() {
    return (uint64_t)(m_duration * 1000.0);
}

uint64_t PlaylistEntryPause::GetElapsedMS() {
    if (m_isStarted && m_isPlaying) {
        // Paused, the time played stands where the pause began.
        int64_t elapsed = m_pauseRemaining ? durationMS() - m_pauseRemaining : PlaylistClock::NowMS() - m_startTime;
        // A negative difference would become a huge number in the unsigned result, so it is
        // reported as 0.
        return elapsed > 0 ? (uint64_t)elapsed : 0;
    }
    return 0;
}
