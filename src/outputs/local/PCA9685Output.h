#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "ChannelOutput.h"

class I2CUtils;

// The 16 PWM outputs of a PCA9685 (servos, dimmers), one or two channels
// each. Writes on the channel-output thread, only the ports whose value
// changed.
class PCA9685Output : public ChannelOutput {
public:
    PCA9685Output(unsigned int startChannel, unsigned int channelCount);
    ~PCA9685Output() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    struct Port {
        int min = 1000;
        int max = 2000;
        int center = 1500;
        int dataType = 0;
        int zeroBehavior = 0;
        uint16_t lastValue = 0xFFFF;
    };
    static constexpr int PORTS = 16;

    // The prescale register for a PWM frequency, kept to what the 8-bit
    // register and the chip take (3..255); 0 or less means 50 Hz.
    static int Prescale(int frequency) noexcept;
    // The highest count of the chip's 4096-step period.
    static constexpr int MaxCount = 4095;
    // Microseconds of a pulse as counts of the 4096-step period; values far
    // beyond the period come back as INT64_MAX (or INT64_MIN), never wrapped.
    static int64_t MicrosecondsToCounts(int frequency, int microseconds) noexcept;
    // The count a port outputs for its channels (data at its first one), or
    // -1 when the port keeps its last value. Sets used to the channels read.
    static int PortCount(const Port& port, const unsigned char* data, int available, int& used) noexcept;

private:
    void setUpChip();

    std::unique_ptr<I2CUtils> m_i2c;
    int m_deviceID = 0x40;
    std::string m_device = "i2c-1";
    int m_frequency = 50;
    std::array<Port, PORTS> m_ports;
};
