#pragma once

#include <string>

#include <json/value.h>

// Starts playlists and commands at the times of the schedule file and stops
// scheduled playlists through the player. Nothing is scheduled yet: the
// schedule entries and their processing arrive with the scheduler itself.
class Scheduler {
public:
    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void ScheduleProc();
    void CheckIfShouldBePlayingNow(int force = 0, int skipIndex = -1);
    void ReloadScheduleFile();
    // Name of the playlist whose window contains now (empty for none); its
    // repeat flag goes to repeat.
    std::string GetPlaylistThatShouldBePlaying(int& repeat);
    std::string GetNextPlaylistName();
    std::string GetNextPlaylistStartStr();
    // The scheduler's status document.
    Json::Value GetInfo();
};

extern Scheduler* scheduler;
