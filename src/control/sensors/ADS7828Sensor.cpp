#include "ADS7828Sensor.h"

#include "I2CUtils.h"
#include "MonotonicTime.h"
#include "SensorJson.h"
#include "SensorReadBudget.h"

ADS7828Sensor::ADS7828Sensor(const Json::Value& config, int bus, int address) :
    SensorSource(config),
    m_i2c(I2CUtils::Open(bus, address)),
    m_bits(sensorjson::text(config, "type") == "ads7830" ? 8 : 12),
    m_internalReference(sensorjson::flag(config, "internalRefVoltage", false)) {
}

ADS7828Sensor::~ADS7828Sensor() = default;

bool ADS7828Sensor::isOk() const noexcept {
    return m_i2c && m_i2c->isOk();
}

uint8_t ADS7828Sensor::CommandByte(int channel, bool internalReference) noexcept {
    // Single-ended inputs; the channel's lowest bit selects the odd inputs
    // through the highest select bit.
    return (uint8_t)((internalReference ? 0x8C : 0x84) | ((channel & 1) << 6) | (((channel >> 1) & 3) << 4));
}

bool ADS7828Sensor::takeSample(Sample& sample) {
    sample.timeMS = MonotonicMS();
    for (int i = 0; i < 8; ++i) {
        // A converter that answers slowly costs one transfer past the
        // budget, and a stop waits for no more than the one under way.
        if (!SensorReadBudget::MayContinue()) {
            return false;
        }
        const uint8_t command = CommandByte(i, m_internalReference);
        if (m_bits == 8) {
            const int b = m_i2c->readByteData(command);
            if (b < 0) {
                return false;
            }
            sample.values[i] = b;
        } else {
            const int w = m_i2c->readWordData(command);
            if (w < 0) {
                return false;
            }
            // The part sends the high byte first; SMBus words arrive low byte first.
            sample.values[i] = ((w & 0xFF) << 8) | ((w >> 8) & 0xFF);
        }
    }
    return true;
}

void ADS7828Sensor::update(bool force) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!isOk()) {
        return;
    }
    const int64_t now = MonotonicMS();
    if (force) {
        m_samples.clear();
    } else {
        while (!m_samples.empty() && m_samples.front().timeMS < now - 10) {
            m_samples.pop_front();
        }
    }
    do {
        Sample sample;
        // A device that stops answering (or runs out of time) keeps the last
        // values rather than averaging in failed reads.
        if (!takeSample(sample)) {
            return;
        }
        m_samples.push_back(sample);
    } while (m_samples.size() < 3);
    for (int i = 0; i < 8; ++i) {
        long sum = 0;
        for (const Sample& s : m_samples) {
            sum += s.values[i];
        }
        m_values[i] = (int)(sum / (long)m_samples.size());
    }
}

int ADS7828Sensor::getValue(int channel) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (channel < 0 || channel >= 8) {
        return 0;
    }
    return m_values[channel];
}
