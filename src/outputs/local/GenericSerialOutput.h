#pragma once

#include <string>
#include <vector>

#include "SerialOutputPort.h"
#include "ThreadedChannelOutput.h"

// A fixed header, the channel bytes and a fixed footer, written to a serial
// port each frame from the output's own thread.
class GenericSerialOutput : public ThreadedChannelOutput {
public:
    GenericSerialOutput(unsigned int startChannel, unsigned int channelCount);
    ~GenericSerialOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

private:
    std::string m_deviceName;
    int m_speed = 9600;
    std::string m_header;
    std::string m_footer;
    std::vector<unsigned char> m_packet;
    SerialOutputPort m_port;
};
