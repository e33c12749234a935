#pragma once

#include <string>

#include "Reactor.h"

// The daemon's reactor; returns once a stop was requested.
void MainLoop();

// Asks the local web interface to publish usage statistics, at most every
// 10 days and only when the setting statsPublish is "Enabled".
void PublishStatsBackground(const std::string& reason);
void PublishStatsForce(const std::string& reason);

// Runs the callback of each ready descriptor; a descriptor no longer in the
// map is skipped and an exception is logged. True when one asked for an
// immediate output frame.
bool RunFDCallbacks(FDCallbackMap& callbacks, const int* fds, int count);
