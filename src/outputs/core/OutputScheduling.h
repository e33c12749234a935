#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

// The threads that feed the channel-output thread (the frame reader, the
// send workers and threaded outputs' send threads) run at its scheduling
// when it runs real-time: a frame the output thread waits for is only as
// early as the slowest of them, and a normal-priority feeder loses its core
// to any busy process on a loaded machine.
//
// The output thread publishes the policy and priority it was given, asking
// the kernel as it starts and then once a second, after a frame went out
// rather than between a tick and its send (a `chrt -p` on it
// alone counts from then on: two system calls a frame are worth more than
// a change noticed within the frame); each feeder calls `follow` at each of
// its own passes, which costs an atomic load while nothing changed.
//
// Given a real-time priority, the output thread itself runs one above it
// (where the policy has one): the feeders and every other thread of the
// daemon run at the priority it was started with, and a thread of equal
// priority is never preempted. A tick whose core is busy with one (the
// frame reader's run of reads, an effect step) would then wait for it to
// end on a single core, and elsewhere be handed to another core, late.

// The output thread's side, one for each output thread it runs in: a
// restarted output thread starts from the scheduling it inherits.
class OutputThreadScheduling {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration ASK_INTERVAL = std::chrono::seconds(1);

    // At each pass: asks the kernel at the first one and once ASK_INTERVAL
    // has gone by since it last did.
    void pass(Clock::time_point now);
    // Asks the kernel now: publishes the scheduling given to this thread
    // and runs one above it when that is real-time.
    void ask();
    // Whether the thread runs real-time, as the kernel said when last asked.
    bool runsRealTime() const { return m_ownPriority >= 0; }

private:
    // The real-time priority as given, and the one this thread set itself
    // to (-1 while it runs at no real-time priority it set).
    int m_givenPriority = 0;
    int m_ownPriority = -1;
    bool m_asked = false;
    Clock::time_point m_lastAsked;
};

class OutputSchedulingFollower {
public:
    // Takes the output thread's policy and priority when it runs
    // real-time, and goes back to the thread's own when it no longer does.
    void follow();

private:
    uint32_t m_seen = UINT32_MAX;
    bool m_raised = false;
    int m_ownPolicy = SCHED_OTHER;
    sched_param m_ownParam{};
};

// For tests: what the output thread published last (the scheduling it was
// given), as (policy << 8) | priority, or UINT32_MAX before its first pass.
uint32_t PublishedOutputThreadScheduling();
