#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ChannelOutput.h"
#include "SerialFrameWriter.h"

// The relays of a serial relay board, one channel each (on when not 0),
// packed eight to a byte. ICStation modules are asked for their relay
// count when the output starts. Sends on the channel-output thread.
class USBRelayOutput : public ChannelOutput {
public:
    USBRelayOutput(unsigned int startChannel, unsigned int channelCount);
    ~USBRelayOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

private:
    enum BoardKind { None = 0, Bit = 1, ICStation = 2 };

    void detectICStation();

    std::string m_path;
    int m_fd = -1;
    BoardKind m_kind = None;
    int m_relayCount = 0;
    std::vector<uint8_t> m_bytes;
    std::unique_ptr<SerialFrameWriter> m_writer;
};
