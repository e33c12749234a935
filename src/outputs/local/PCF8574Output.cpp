/*
 * Drives the eight pins of a PCF8574 over I2C, one channel per pin. Init reads how each pin
 * decides between on and off, then opens the bus; SendData applies those rules, packs the results
 * into one byte and writes it only when it differs from the last. Pins with hysteresis also carry
 * their state from frame to frame, so their result depends on earlier data.
 */
#include "PCF8574Output.h"

#include <algorithm>

#include "BoardOutputConfig.h"
#include "ChannelOutputPluginOf.h"
#include "I2CUtils.h"
#include "log.h"

PCF8574Output::PCF8574Output(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "PCF8574Output::PCF8574Output(%u, %u)\n", startChannel, channelCount);
}

PCF8574Output::~PCF8574Output() {
    LogDebug(VB_CHANNELOUT, "PCF8574Output::~PCF8574Output()\n");
}

int PCF8574Output::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "PCF8574Output::Init(JSON)\n");
    if (!ReadIntOrText(config, "deviceID", 0, m_deviceID) || m_deviceID < 0x20 || m_deviceID > 0x27) {
        LogErr(VB_CHANNELOUT, "Invalid PCF8574 Address: %X\n", m_deviceID);
        BoardOutputWarning("PCF8574", "invalid address in 'deviceID' (0x20-0x27)");
        return 0;
    }
    const Json::Value& ports = config["ports"];
    for (int i = 0; i < 8 && ports.isArray() && i < static_cast<int>(ports.size()); ++i) {
        LogDebug(VB_CHANNELOUT, "PCF8574Output configure port %d\n", i);
        Port& port = m_ports[i];
        const Json::Value& p = ports[i];
        // Each entry refers straight into the port, so the loop below checks and stores all five
        // settings alike, with the port's present value as the fallback.
        struct Field {
            const char* key;
            uint8_t& value;
        } fields[] = { { "invert", port.invert },
                       { "pinMode", port.pinMode },
                       { "threshold", port.threshold },
                       { "hysteresisUpper", port.hysteresisUpper },
                       { "hysteresisLower", port.hysteresisLower } };
        for (auto& f : fields) {
            int v = f.value;
            // Read into an int and checked first, because narrowing would wrap: 256 would be
            // stored as 0.
            if (!ReadIntOrText(p, f.key, f.value, v) || v < 0 || v > 255) {
                BoardOutputWarning("PCF8574", "port " + std::to_string(i + 1) + ": '" + f.key + "' is not 0-255");
                return 0;
            }
            f.value = static_cast<uint8_t>(v);
        }
        // Only mode 2 uses this pair. Equal limits are accepted and act like a plain threshold.
        if (port.pinMode == 2 && port.hysteresisLower > port.hysteresisUpper) {
            BoardOutputWarning("PCF8574",
                               "port " + std::to_string(i + 1) + ": hysteresisLower is above hysteresisUpper");
            return 0;
        }
    }
    LogDebug(VB_CHANNELOUT, "PCF8574Output config ports ok\n");
    int invert = 0;
    ReadIntOrText(config, "pinOrderingInvert", 0, invert);
    m_pinOrderingInvert = invert ? 1 : 0;

    m_i2c = I2CUtils::Open(1, m_deviceID);
    if (!m_i2c->isOk()) {
        // A null pointer is what tells SendData that the output is off.
        m_i2c.reset();
        LogErr(VB_CHANNELOUT, "Error opening I2C device for PCF8574 output\n");
        BoardOutputWarning("PCF8574", "Error opening I2C device");
        return 0;
    }
    LogDebug(VB_CHANNELOUT, "PCF8574Output opened I2C device ok\n");
    // The chip powers up with its pins high, which matches 255, so a first frame that works out to
    // 255 is not written.
    m_lastByte = 255;
    return ChannelOutput::Init(config);
}

int PCF8574Output::Close() {
    LogDebug(VB_CHANNELOUT, "PCF8574Output::Close()\n");
    return ChannelOutput::Close();
}

int PCF8574Output::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "PCF8574Output::SendData(%p)\n", static_cast<void*>(channelData));
    if (!m_i2c) {
        return 0;
    }
    uint8_t byte = 0;
    // With fewer than eight channels the remaining pins get 0, whatever their invert setting.
    const int count = std::min<int>(static_cast<int>(m_numChannels), 8);
    for (int i = 0; i < count; ++i) {
        Port& port = m_ports[i];
        const uint8_t v = channelData[i];
        bool on;
        if (port.pinMode == 1) {
            on = v > port.threshold;
        } else if (port.pinMode == 2) {
            // With upper 200 and lower 100, a value of 150 leaves the pin as it was: it turns on
            // above 200 and off again at 100 or less. This stops flicker around a single
            // threshold.
            on = port.state ? v > port.hysteresisLower : v > port.hysteresisUpper;
            // Holds the state before inversion, so invert does not affect which limit applies
            // next.
            port.state = on ? 1 : 0;
        } else {
            on = v != 0;
        }
        // True when exactly one of on and invert is set, so an inverted pin is high while its
        // channel is off.
        if (on != (port.invert != 0)) {
            // By default the first channel drives bit 7 (0x80); with m_pinOrderingInvert set it
            // drives bit 0 (0x01).
            byte |= static_cast<uint8_t>(1u << (m_pinOrderingInvert ? i : 7 - i));
        }
    }
    LogExcess(VB_CHANNELOUT, "Byte: 0b%d%d%d%d%d%d%d%d\n", (byte >> 7) & 1, (byte >> 6) & 1, (byte >> 5) & 1,
              (byte >> 4) & 1, (byte >> 3) & 1, (byte >> 2) & 1, (byte >> 1) & 1, byte & 1);
    if (byte != m_lastByte) {
        m_i2c->writeByte(byte);
        m_lastByte = byte;
    }
    return count;
}

void PCF8574Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void PCF8574Output::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "PCF8574Output::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    deviceID: %X\n", m_deviceID);
    ChannelOutput::DumpConfig();
}

ZUV_CHANNEL_OUTPUT_PLUGIN(PCF8574Plugin, "PCF8574", PCF8574Output)
