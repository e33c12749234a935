#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "SensorSource.h"

class I2CUtils;

// An ADS7828 (12-bit) or ADS7830 (8-bit) eight-channel converter on I2C.
// Samples of all eight channels are kept for 10 ms and averaged (at least
// three), so several reads in a row cost one new sample each.
class ADS7828Sensor : public SensorSource {
public:
    // "i2cBus", "i2cAddress" (checked by the registry), "type" "ads7830"
    // for the 8-bit part, "internalRefVoltage". The device is opened through
    // I2CUtils::Open.
    ADS7828Sensor(const Json::Value& config, int bus, int address);
    ~ADS7828Sensor() override;

    void update(bool force) override;
    int getValue(int channel) override;

    // The command byte that reads one single-ended channel.
    static uint8_t CommandByte(int channel, bool internalReference) noexcept;

    bool isOk() const noexcept;

private:
    struct Sample {
        int64_t timeMS;
        std::array<int, 8> values;
    };
    bool takeSample(Sample& sample);

    std::unique_ptr<I2CUtils> m_i2c;
    int m_bits = 12;
    bool m_internalReference = false;
    std::mutex m_lock;
    std::array<int, 8> m_values{};
    std::deque<Sample> m_samples;
};
