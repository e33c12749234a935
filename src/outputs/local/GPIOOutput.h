#pragma once

#include "ChannelOutput.h"

class PinCapabilities;

// One channel on one GPIO pin: on/off (on when not 0), or PWM duty. Sends on
// the channel-output thread.
class GPIOOutput : public ChannelOutput {
public:
    GPIOOutput(unsigned int startChannel, unsigned int channelCount);
    ~GPIOOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    // The PWM period; a channel value v is a duty of v x 100.
    static constexpr int PWM_PERIOD = 25500;

private:
    const PinCapabilities* m_pin = nullptr;
    int m_invert = 0;
    int m_pwm = 0;
};
