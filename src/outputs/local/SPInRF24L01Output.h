#pragma once

#include <memory>

#include "ChannelOutput.h"

// The settings of an nRF24L01 radio (data rate, RF channel) and the split
// of each frame into 30-byte radio packets, which are only logged: there is
// no radio driver, so nothing leaves the board. Runs on the channel-output
// thread.
class SPInRF24L01Output : public ChannelOutput {
public:
    SPInRF24L01Output(unsigned int startChannel, unsigned int channelCount);
    ~SPInRF24L01Output() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    static constexpr int PACKET_SIZE = 30;

private:
    struct Radio {
        void* handle = nullptr; // a radio driver's handle, when there is one
        int dataRate = 0;       // 0 = 250 kbit/s, 1 = 1 Mbit/s, 7 = 2 Mbit/s
        int channel = 0;        // 2400 + channel MHz
    };
    std::unique_ptr<Radio> m_radio;
};
