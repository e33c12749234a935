#pragma once

#include <string>

// What the playlist commands ask of the schedule, which sits above the
// player: whether a playlist is scheduled now, and to start it the way the
// schedule would (with its window and stop time). The scheduler implements
// it; the daemon installs the one it runs.
//
// Threads: asked from HTTP, command and MQTT threads.
class PlaylistSchedule {
public:
    virtual ~PlaylistSchedule() = default;

    // Lets due playlist starts that already ran run again (all with force,
    // else the interrupted and the repeating ones; never skipIndex's), then
    // starts what is due.
    virtual void CheckIfShouldBePlayingNow(int force = 0, int skipIndex = -1) = 0;
    // Name of the playlist whose window contains now (empty for none); its
    // repeat flag goes to repeat.
    virtual std::string GetPlaylistThatShouldBePlaying(int& repeat) = 0;

protected:
    PlaylistSchedule() = default;
    PlaylistSchedule(const PlaylistSchedule&) = default;
    PlaylistSchedule& operator=(const PlaylistSchedule&) = default;
};

// The installed schedule; null when none runs. Any thread.
PlaylistSchedule* ThePlaylistSchedule() noexcept;
// Installs the schedule; nullptr removes it.
void SetPlaylistSchedule(PlaylistSchedule* schedule) noexcept;
