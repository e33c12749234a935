/*
 * Checks a radio output's speed and RF channel, keeps them in m_radio and cuts each frame into
 * packets of up to 30 bytes for the debug log. m_radio doubles as the sign that the settings
 * passed: Init creates it only after both checks, and SendData and DumpConfig test it before use.
 * A refused setting makes Init return 0 before ChannelOutput::Init is reached.
 */
#include "SPInRF24L01Output.h"

#include <algorithm>

#include "BoardOutputConfig.h"
#include "ChannelOutputPluginOf.h"
#include "JsonFieldReader.h"
#include "log.h"

SPInRF24L01Output::SPInRF24L01Output(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
}

SPInRF24L01Output::~SPInRF24L01Output() {
}

int SPInRF24L01Output::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "SPInRF24L01Output::Init(JSON)\n");
    int speed = 0;
    if (!ReadIntOrText(config, "speed", 0, speed) || speed < 0 || speed > 2) {
        const std::string text = config.isMember("speed") ? JsonValueText(config["speed"]) : "";
        LogErr(VB_CHANNELOUT, "Invalid speed '%s' (0, 1 or 2)\n", text.c_str());
        BoardOutputWarning("SPInRF24L01", "Invalid speed '" + text + "' (0 = 250 kbit/s, 1 = 1 Mbit/s, 2 = 2 Mbit/s)");
        return 0;
    }
    // Indexed by speed, which the check above has confined to 0..2. Speed 2 is stored as 7, the
    // value DumpConfig prints as 2MBPS.
    static constexpr int DATA_RATES[] = { 0, 1, 7 };
    int channel = -1;
    if (!config.isMember("channel") || !ReadIntOrText(config, "channel", -1, channel) || channel < 0 || channel > 125) {
        if (!config.isMember("channel")) {
            channel = -1;
        }
        LogErr(VB_CHANNELOUT, "Invalid channel '%d'\n", channel);
        BoardOutputWarning("SPInRF24L01", "Invalid channel '" + std::to_string(channel) + "' (0-125)");
        return 0;
    }
    // Only a notice: channels 84 to 100, which are 2484 to 2500 MHz, are still accepted and set-up
    // goes on.
    if (channel >= 84 && channel <= 100) {
        LogWarn(VB_CHANNELOUT, "FCC RESTRICTED FREQUENCY RANGE OF %dMHz\n", 2400 + channel);
        BoardOutputNotice("SPInRF24L01", "FCC RESTRICTED FREQUENCY RANGE OF " + std::to_string(2400 + channel) + "MHz");
    }
    m_radio = std::make_unique<Radio>();
    m_radio->dataRate = DATA_RATES[speed];
    m_radio->channel = channel;
    return ChannelOutput::Init(config);
}

int SPInRF24L01Output::Close() {
    LogDebug(VB_CHANNELOUT, "SPInRF24L01Output::Close\n");
    // The Radio object itself stays, so DumpConfig can still print the settings after closing.
    if (m_radio) {
        m_radio->handle = nullptr;
    }
    return ChannelOutput::Close();
}

int SPInRF24L01Output::SendData(unsigned char* channelData) {
    if (!m_radio) {
        return 0;
    }
    const int count = static_cast<int>(m_numChannels);
    // 70 channels give packets of 30, 30 and 10 bytes at offsets 0, 30 and 60. With no channels
    // the loop does not run and the result is 0.
    for (int n = 0, offset = 0; offset < count; ++n, offset += PACKET_SIZE) {
        const int size = std::min(PACKET_SIZE, count - offset);
        LogDebug(VB_CHANNELOUT, "Shipping off packet %d (offset: %d/%d, size: %d)\n", n, offset, count, size);
        // A full packet would go to the radio here; with no driver, and with
        // a short last one, the log line is all.
    }
    return count;
}

void SPInRF24L01Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void SPInRF24L01Output::DumpConfig() {
    ChannelOutput::DumpConfig();
    if (m_radio) {
        const char* speed = m_radio->dataRate == 7 ? "2MBPS" : m_radio->dataRate == 1 ? "1MBPS" : "250KBPS";
        LogDebug(VB_CHANNELOUT, "    speed   : %s\n", speed);
        LogDebug(VB_CHANNELOUT, "    channel : %d\n", m_radio->channel);
    }
}

ZUV_CHANNEL_OUTPUT_PLUGIN(SPInRF24L01Plugin, "SPInRF24L01", SPInRF24L01Output)
