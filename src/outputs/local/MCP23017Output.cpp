/*
 * Drives the two 8-bit ports of an MCP23017 over I2C from up to 16 channels. Init checks the
 * address, opens the bus and makes the pins outputs; SendData packs the channels into one byte per
 * port and writes both. The bus object doubles as the ready flag: while it is null, SendData does
 * nothing.
 */
#include "MCP23017Output.h"

#include <algorithm>
#include <cstdint>

#include "BoardOutputConfig.h"
#include "ChannelOutputPluginOf.h"
#include "I2CUtils.h"
#include "log.h"

namespace {
// Register addresses in the chip's interleaved layout, where the A and B registers alternate; they
// hold only while the BANK bit of IOCON is 0.
constexpr int IODIRA = 0;
constexpr int IODIRB = 1;
constexpr int IOCON = 10;
constexpr int GPIOA = 18;
constexpr int GPIOB = 19;

// Packs up to eight channels from first on, the lowest into bit 0. Values 255, 0, 7 with a count
// of 3 give 0x05. Bits at or past count stay 0, so with five channels port B gets 0 and nothing is
// read beyond the data.
uint8_t portByte(const unsigned char* data, int first, int count) {
    uint8_t byte = 0;
    for (int i = 0; i < 8 && first + i < count; ++i) {
        if (data[first + i]) {
            byte |= static_cast<uint8_t>(1u << i);
        }
    }
    return byte;
}

int bit(uint8_t b, int n) {
    return (b >> n) & 1;
}
} // namespace

MCP23017Output::MCP23017Output(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
}

MCP23017Output::~MCP23017Output() {
    LogDebug(VB_CHANNELOUT, "MCP23017Output::~MCP23017Output()\n");
}

int MCP23017Output::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "MCP23017Output::Init(JSON)\n");
    // Checked before the bus is touched: another address may be a chip
    // that must not get these writes.
    if (!ReadIntOrText(config, "deviceID", 0, m_deviceID) || m_deviceID < 0x20 || m_deviceID > 0x27) {
        LogErr(VB_CHANNELOUT, "Invalid MSCP23017 Address: %X\n", m_deviceID);
        BoardOutputWarning("MCP23017", "invalid address in 'deviceID' (0x20-0x27)");
        return 0;
    }
    m_i2c = I2CUtils::Open(1, m_deviceID);
    if (!m_i2c->isOk()) {
        // Dropped so that SendData sees a null pointer and never writes to a bus that failed to
        // open.
        m_i2c.reset();
        LogErr(VB_CHANNELOUT, "Error opening I2C device for MCP23017 output\n");
        BoardOutputWarning("MCP23017", "Error opening I2C device");
        return 0;
    }
    // Bit 7 (BANK) is 0 in this value too, which keeps the register addresses above valid.
    m_i2c->writeByteData(IOCON, 0x20); // no address auto-increment
    m_i2c->writeByteData(IODIRA, 0);   // all pins outputs
    m_i2c->writeByteData(IODIRB, 0);
    return ChannelOutput::Init(config);
}

int MCP23017Output::Close() {
    LogDebug(VB_CHANNELOUT, "MCP23017Output::Close()\n");
    return ChannelOutput::Close();
}

int MCP23017Output::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "MCP23017Output::SendData(%p)\n", static_cast<void*>(channelData));
    if (!m_i2c) {
        return 0;
    }
    // Channels beyond the 16 pins are ignored, and the return value counts only those used.
    const int count = std::min<int>(static_cast<int>(m_numChannels), 16);
    const uint8_t a = portByte(channelData, 0, count);
    const uint8_t b = portByte(channelData, 8, count);
    LogExcess(VB_CHANNELOUT, "Byte1: 0b%d%d%d%d%d%d%d%d, Byte2: 0b%d%d%d%d%d%d%d%d\n", bit(a, 7), bit(a, 6), bit(a, 5),
              bit(a, 4), bit(a, 3), bit(a, 2), bit(a, 1), bit(a, 0), bit(b, 7), bit(b, 6), bit(b, 5), bit(b, 4),
              bit(b, 3), bit(b, 2), bit(b, 1), bit(b, 0));
    m_i2c->writeByteData(GPIOA, a);
    m_i2c->writeByteData(GPIOB, b);
    return count;
}

void MCP23017Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void MCP23017Output::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "MCP23017Output::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    deviceID: %X\n", m_deviceID);
    ChannelOutput::DumpConfig();
}

ZUV_CHANNEL_OUTPUT_PLUGIN(MCP23017Plugin, "MCP23017", MCP23017Output)
