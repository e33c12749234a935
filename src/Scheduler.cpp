#include "Scheduler.h"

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
    repeat = 0;
    return "";
}

std::string Scheduler::GetNextPlaylistName() {
    return "No playlist scheduled.";
}

std::string Scheduler::GetNextPlaylistStartStr() {
    return "";
}
