#pragma once

#include <functional>
#include <string>

#include <json/value.h>

// Base of every channel output. Outputs live in plug-in libraries, so the
// order of the virtual operations below is part of the plug-in interface.
class ChannelOutput {
public:
    ChannelOutput(unsigned int startChannel = 0, unsigned int channelCount = 0);
    virtual ~ChannelOutput();

    virtual std::string GetOutputType() const;

    virtual int Init(Json::Value config);
    virtual int Close();

    // Receives the whole channel-data buffer.
    virtual void PrepData(unsigned char* channelData) {}
    // Receives the buffer from the output's own first channel.
    virtual int SendData(unsigned char* channelData) = 0;

    // addRange takes (first, last), 0-based and inclusive.
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) = 0;

    virtual void StartingOutput() {}
    virtual void StoppingOutput() {}

    virtual void OverlayTestData(unsigned char* channelData, int cycleCount, float percentOfCycle, int testType) {}
    virtual bool SupportsTesting() const { return false; }

    virtual void DumpConfig();

    // One-line text form of an output's configuration.
    virtual void ConvertToCSV(Json::Value config, std::string& out);

    unsigned int GetStartChannel() const noexcept { return m_firstChannel; }
    unsigned int GetChannelCount() const noexcept { return m_numChannels; }

protected:
    std::string m_typeName;
    unsigned int m_firstChannel;
    unsigned int m_numChannels;
};
