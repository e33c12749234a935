#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "OutputProcessor.h"

class ChannelOutput;

// The callback table of an old-style output (the built-in daughterboard).
typedef struct zuvChannelOutput {
    int (*maxChannels)(void* data);
    int (*open)(const char* device, void** privDataPtr);
    int (*close)(void* data);
    int (*isConfigured)(void);
    int (*isActive)(void* data);
    int (*send)(void* data, const char* channelData, int channelCount);
    int (*startThread)(void* data);
    int (*stopThread)(void* data);
} ZUVChannelOutput;

// One configured output: a plug-in output or a table output.
typedef struct zuvChannelOutputInstance {
    int startChannel; // 0-based
    int channelCount;
    ZUVChannelOutput* tableOutput;
    ChannelOutput* output; // owned here
    void* privData;        // from the table's open; released with free
} ZUVChannelOutputInstance;

// 0-based start channel and channel count.
typedef std::pair<uint32_t, uint32_t> ChannelRange;

extern std::vector<ZUVChannelOutputInstance> channelOutputs;
extern OutputProcessors outputProcessors;
extern std::atomic<int> channelOutputFrame;
extern std::atomic<float> mediaElapsedSeconds;

// The built-in daughterboard output, set up ahead of the configured outputs
// when its table says it is configured. The program installs it on the main
// thread before InitializeChannelOutputs (it lives in a higher folder); null,
// the default: there is none.
void SetDaughterboardOutput(ZUVChannelOutput* output);

int InitializeChannelOutputs();
void CloseChannelOutputs();

int PrepareChannelData(char* channelData);
int SendChannelData(const char* channelData);
// Whether PrepareChannelData and SendChannelData leave the frame as it is
// and read it only while called: there are outputs, none of them a table
// output, each reads its channels only while called
// (ChannelOutput::ReadsChannelsOnlyWhileCalled), and no output processor
// is active. Channel-output thread.
bool OutputsTakeFramesAsTheyAre();

void StartingOutput();
void StoppingOutput();

void OverlayOutputTestData(const std::set<std::string>& types, unsigned char* channelData, int cycleCount,
                           float percentOfCycle, int testType);
std::set<std::string> GetOutputTypes();

const std::vector<ChannelRange>& GetOutputRanges(bool precise);
std::string GetOutputRangesAsString(bool precise, bool oneBased);

void SetChannelOutputFrameNumber(int frameNumber);
void ResetChannelOutputFrameNumber();

void ChannelOutputJSON2CSV(const Json::Value& output, std::string& out);
