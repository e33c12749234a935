#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// The output pacing thread "ZUV-ChannelOut" and the switches around it.
// The globals are shared with the thread without locks, so each is atomic.

extern std::atomic<float> RefreshRate;          // frames per second of the playing sequence
extern std::atomic<int> LightDelay;             // current frame interval in microseconds
extern std::atomic<int> SequenceLightDelay;     // nominal interval of the sequence
extern std::atomic<int> BridgeLightDelay;       // idle and bridge interval
extern std::atomic<int> MasterFramesPlayed;     // last frame reported by the master, -1 unknown
extern std::atomic<int> FrameSkip;              // frames to skip (>0) or repeat (-1) at the next read
extern std::atomic<int> OutputFrames;           // output enabled
extern std::atomic<int> alwaysTransmit;
extern std::atomic<int> outputForced;
extern std::atomic<float> mediaOffset;          // seconds
extern std::atomic<int> RunThread;
extern std::atomic<int> ThreadIsRunning;
extern std::atomic<int> ThreadIsExiting;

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
