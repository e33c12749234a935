#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// For tests of the channel-output thread's start and idle hand-over.

// Run by StartChannelOutputThread after it asked the thread to wake and
// before it looks whether the thread runs for it; an empty function removes it.
void SetChannelOutputStartHook(std::function<void()> hook);
// Run by a remote's output thread that found nothing to wait for at its
// start, before it decides to end; an empty function removes it.
void SetChannelOutputStopHook(std::function<void()> hook);
// How many output threads were started, and how many times one went idle
// waiting for a start.
uint64_t ChannelOutputThreadsStarted();
uint64_t ChannelOutputThreadIdleWaits();
// Sets how long before each tick the thread stops sleeping and watches the
// clock instead, at any scheduling (the thread otherwise does so only when
// real-time, by a margin learnt from its own wake-ups); a negative margin
// puts that back.
void SetChannelOutputWakeMargin(std::chrono::microseconds margin);
