/*
 * Writes the channel data to the log instead of to any hardware, and logs the calls it receives
 * along the way. Set-up, closing and configuration output are otherwise left to ChannelOutput.
 */
#include "DebugOutput.h"

#include "ChannelOutputPluginOf.h"
#include "common.h"
#include "log.h"

DebugOutput::DebugOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "DebugOutput::DebugOutput(%u, %u)\n", startChannel, channelCount);
}

DebugOutput::~DebugOutput() {
    LogDebug(VB_CHANNELOUT, "DebugOutput::~DebugOutput()\n");
}

int DebugOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "DebugOutput::Init()\n");
    return ChannelOutput::Init(config);
}

int DebugOutput::Close() {
    LogDebug(VB_CHANNELOUT, "DebugOutput::Close()\n");
    return ChannelOutput::Close();
}

int DebugOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "DebugOutput::RawSendData(%p)\n", channelData);
    // Dumps m_numChannels bytes from the pointer as given, 16 to a row, so the caller's buffer
    // must hold at least that many.
    HexDump("DebugOutput::RawSendData", channelData, m_numChannels, VB_CHANNELOUT, 16);
    return m_numChannels;
}

void DebugOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void DebugOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "DebugOutput::DumpConfig()\n");
    ChannelOutput::DumpConfig();
}

ZUV_CHANNEL_OUTPUT_PLUGIN(DebugPlugin, "Debug", DebugOutput)
