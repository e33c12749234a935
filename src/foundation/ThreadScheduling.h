#pragma once

#include <thread>
#include <utility>

// Threads for work that is not the frame's (presets, event publishing,
// overlay effects, warnings, commands) run at the daemon's own scheduling,
// the one its main thread was started with (normal, or a `chrt` given to
// the whole daemon), whichever thread starts them. Started from the
// channel-output thread, a thread would otherwise inherit the real-time
// priority that thread raised itself to, and compete with the frames.

// Takes the main thread's policy and priority for the calling thread when
// they differ from its own; called first thing by such a thread.
void TakeProcessScheduling() noexcept;

// A std::thread whose body first takes the daemon's own scheduling.
template <typename Body>
std::thread StartOrdinaryThread(Body&& body) {
    return std::thread([body = std::forward<Body>(body)]() mutable {
        TakeProcessScheduling();
        body();
    });
}
