#pragma once

#include "httpserver/http_resource.h"

// The one entry point to playlist playback.
class Player : public httpserver::http_resource {
public:
    static Player INSTANCE;

    // Status of the current playlist (0 idle, 1 playing, ...).
    int GetStatus();
    bool IsPlaying();

private:
    Player() = default;
};
