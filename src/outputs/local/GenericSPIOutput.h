#pragma once

#include <memory>
#include <vector>

#include "ThreadedChannelOutput.h"

class SPIUtils;

// The output's channel bytes clocked unchanged out of one SPI port every
// frame (pixel chips and other devices that take a raw byte stream). Sends
// on its own thread.
class GenericSPIOutput : public ThreadedChannelOutput {
public:
    GenericSPIOutput(unsigned int startChannel, unsigned int channelCount);
    ~GenericSPIOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

    static constexpr int MIN_SPEED = 1500;
    static constexpr int MAX_SPEED = 48000000;

private:
    std::unique_ptr<SPIUtils> m_spi;
    int m_port = -1;
    int m_speed = 0;
    // What the device answers goes here, never into the channel data that
    // other outputs and the next frame read.
    std::vector<uint8_t> m_received;
};
