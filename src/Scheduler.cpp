/*
 * Answers scheduler queries for an empty schedule. GetInfo builds its status from the two
 * next-playlist methods plus the player's live state, so its result can change between calls
 * although the scheduler holds no state of its own.
 */
#include "Scheduler.h"

#include "Player.h"

Scheduler* scheduler = nullptr;

Scheduler::Scheduler() {
}

Scheduler::~Scheduler() {
}

void Scheduler::ScheduleProc() {
}

void Scheduler::CheckIfShouldBePlayingNow(int force, int skipIndex) {
    (void)force;
    (void)skipIndex;
}

void Scheduler::ReloadScheduleFile() {
}

std::string Scheduler::GetPlaylistThatShouldBePlaying(int& repeat) {
    // Written although no name is returned, so the caller does not read an unset flag.
    repeat = 0;
    return "";
}

std::string Scheduler::GetNextPlaylistName() {
    return "No playlist scheduled.";
}

std::string Scheduler::GetNextPlaylistStartStr() {
    return "";
}

Json::Value Scheduler::GetSchedule() {
    // Nothing is scheduled yet.
    Json::Value result(Json::objectValue);
    result["entries"] = Json::Value(Json::arrayValue);
    return result;
}

Json::Value Scheduler::GetInfo() {
    Json::Value result(Json::objectValue);
    result["enabled"] = 1;
    Json::Value next(Json::objectValue);
    next["playlistName"] = GetNextPlaylistName();
    next["scheduledStartTime"] = 0;
    next["scheduledStartTimeStr"] = GetNextPlaylistStartStr();
    result["nextPlaylist"] = next;
    // The player alone decides between idle and manual; currentPlaylist exists only in the manual
    // case, so readers must test for the key.
    if (!PlayerStatusIsRunning(Player::INSTANCE.GetStatus())) {
        result["status"] = "idle";
    } else {
        // Nothing is scheduled, so whatever plays was started by hand.
        result["status"] = "manual";
        Json::Value current(Json::objectValue);
        current["playlistName"] = Player::INSTANCE.GetPlaylistName();
        result["currentPlaylist"] = current;
    }
    return result;
}
