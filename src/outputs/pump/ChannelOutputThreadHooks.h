#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "channeloutputthread.h"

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

// The pump's state as tests set it up and look at it.
struct OutputPump::ForTests {
    // The current frame interval, the running sequence's and the idle and
    // bridge interval, in microseconds.
    static int LightDelay();
    static void SetLightDelay(int us);
    static int SequenceLightDelay();
    static void SetSequenceLightDelay(int us);
    static int BridgeLightDelay();
    static void SetBridgeLightDelay(int us);
    // Frames to skip (> 0) or repeat (-1) at the next read.
    static int FrameSkip();
    static void SetFrameSkip(int frames);
    // The last frame the master reported, -1 while unknown.
    static int MasterFramesPlayed();
    // Seconds the media runs ahead of the sequence.
    static void SetMediaOffset(float seconds);
    // Whether the thread is winding down or idle, waiting for a start.
    static bool ThreadIsExiting();
};
