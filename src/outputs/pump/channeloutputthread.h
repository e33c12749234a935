#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// The output pump: the pacing thread "ZUV-ChannelOut" and the switches
// around it. Its state (rates, intervals, skips, the master's frame, the
// thread's flags) is shared with the thread without locks and is the pump's
// own; the functions below are how the rest of the daemon drives it.
class OutputPump {
public:
    // The frame interval the thread keeps now, in microseconds (the
    // sequence's, or the idle and bridge one, as a master's corrections
    // stretch or shorten it): outputs that pace their writes by the frame.
    static int FrameIntervalUs();

    // What tests read and set of the pump's state (ChannelOutputThreadHooks.h).
    struct ForTests;

    OutputPump() = delete;
};

void StartChannelOutputThread();
int StopChannelOutputThread();
// Stops the thread for good at shutdown and joins it; later starts do nothing.
void CloseChannelOutputThread();
int ChannelOutputThreadIsRunning();
// Whether the caller is the output thread itself.
bool OnChannelOutputThread();
int ChannelOutputThreadIsEnabled();
void EnableChannelOutput();
void DisableChannelOutput();
void ForceChannelOutputNow();
// A sequence has just started: its first frame goes out at once instead of
// at the thread's next tick, unless a pass sent it already (a forced frame
// would then send the second one early).
void SendFirstSequenceFrameNow();
void StartForcingChannelOutput();
void StopForcingChannelOutput();

void SetChannelOutputRefreshRate(float rate);
float GetChannelOutputRefreshRate();

void ResetMasterPosition();
void UpdateMasterPosition(int frameNumber);
// A remote's way to follow: the master's frame, its exact position in the
// sequence and when its packet arrived (steady clock). The output thread
// lines its next tick up with the master's (see MasterClock.h).
void FollowMasterPosition(int frameNumber, int64_t positionUs, std::chrono::steady_clock::time_point receivedAt);
void CalculateNewChannelOutputDelay(float mediaPosition);
void CalculateNewChannelOutputDelayForFrame(int expectedFramesSent);
// The same for the running sequence's own timing: nothing once it has
// ended, and always around the sequence's interval.
void CalculateNewChannelOutputDelayForSequenceFrame(int expectedFramesSent);
