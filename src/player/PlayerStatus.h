#pragma once

#include <string>

// Status codes of the player and of the playlist it runs. The HTTP API, the
// command socket and the status documents report them as these integers,
// so the values are fixed.
enum PlayerStatus : int {
    PLAYER_IDLE = 0,
    PLAYER_PLAYING = 1,
    PLAYER_STOPPING_GRACEFULLY = 2,
    PLAYER_STOPPING_AFTER_LOOP = 3,
    PLAYER_STOPPING_NOW = 4,
    PLAYER_PAUSED = 5,
};

// A playlist is under way: playing, paused, or winding down gracefully.
constexpr bool PlayerStatusIsPlaying(int status) noexcept {
    return status == PLAYER_PLAYING || status == PLAYER_STOPPING_GRACEFULLY || status == PLAYER_STOPPING_AFTER_LOOP ||
           status == PLAYER_PAUSED;
}

// Playing or winding down gracefully: neither paused nor already stopping
// at once, so a stop or a restart may be asked of it.
constexpr bool PlayerStatusIsRunning(int status) noexcept {
    return status == PLAYER_PLAYING || status == PLAYER_STOPPING_GRACEFULLY || status == PLAYER_STOPPING_AFTER_LOOP;
}

// Why a playlist did not start, for whoever asked for it: a status as the
// HTTP API gives it (400 a playlist that cannot be read or has nothing to
// play, 404 one that does not exist; 0 when it started) and the reason.
struct PlaylistStartRefusal {
    int status = 0;
    std::string reason;
};
