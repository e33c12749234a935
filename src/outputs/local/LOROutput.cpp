/*
 * Turns changed channel values into six-byte LOR intensity commands and writes them to a serial
 * port as one frame. Init checks the settings, opens the port and fills the intensity table.
 * SendData then compares each channel with its remembered value, encodes the differences and adds
 * the heartbeat when one is due.
 */
#include "LOROutput.h"

#include <climits>
#include <cstring>

#include "ChannelOutputPluginOf.h"
#include "JsonFieldReader.h"
#include "LORHeartbeat.h"
#include "SerialOutputConfig.h"
#include "Warnings.h"
#include "log.h"

LOROutput::LOROutput(unsigned int startChannel, unsigned int channelCount) : ChannelOutput(startChannel, channelCount) {
}

// Rounds the value to a percentage and maps it to a falling scale: 128 is 50%, sent as (114 - 50)
// * 2 = 128, and 2 is 1%, sent as 226. 0% and 100% have codes of their own. No result is 0x00, the
// byte that opens and closes each command.
uint8_t LOROutput::Intensity(uint8_t value) {
    const int p = static_cast<int>(value * 100.0 / 255.0 + 0.5);
    if (p == 0) {
        return 0xF0;
    }
    if (p == 100) {
        return 0x01;
    }
    return static_cast<uint8_t>((114 - p) * 2);
}

int LOROutput::Init(Json::Value config) {
    JsonFieldReader r(config);
    const std::string device = r.getString("device", "UNKNOWN");
    LogDebug(VB_CHANNELOUT, "Using %s for LOR output\n", device.c_str());
    m_speed = r.getInt("speed", 19200, 1, INT_MAX);
    const int firstId = r.getInt("firstControllerId", 1);
    if (!r.ok()) {
        SerialConfigWarning("LOR: invalid configuration: " + r.error() + ". Output disabled.");
        return 0;
    }
    // Kept as a zero-based offset; an id of 0 or less counts as the first controller.
    m_controllerOffset = firstId > 0 ? firstId - 1 : 0;
    if (device == "UNKNOWN") {
        LogErr(VB_CHANNELOUT, "Missing Device Name\n");
        WarningHolder::AddWarning("LOR: Missing Device Name");
        return 0;
    }
    if (!SerialDeviceNameUsable("LOR", device)) {
        return 0;
    }
    // Every frame would be refused: say so once and leave the output off.
    if (m_numChannels > MaxChannels) {
        LogErr(VB_CHANNELOUT, "LOR_SendData() tried to send %d bytes when max is %d at %d baud\n", m_numChannels,
               MaxChannels, m_speed);
        WarningHolder::AddWarning("LOR: " + std::to_string(m_numChannels) + " channels are more than the " +
                                  std::to_string(MaxChannels) + " LOR can address. Output disabled.");
        return 0;
    }

    if (!m_port.open("LOR", SerialDevicePath(device), m_speed, "8N1", "LOR: Error opening device: " + device)) {
        return 0;
    }
    // Precomputed so that SendData needs a lookup, not floating-point work, for a changed channel.
    for (int v = 0; v < 256; ++v) {
        m_intensity[v] = Intensity(static_cast<uint8_t>(v));
    }
    // Room for the worst case, all channels changed plus a heartbeat, so SendData need not
    // reallocate.
    m_frame.reserve(m_numChannels * 6 + sizeof(LORHeartbeat::Bytes));
    return ChannelOutput::Init(config);
}

int LOROutput::Close() {
    m_port.close();
    return ChannelOutput::Close();
}

int LOROutput::SendData(unsigned char* channelData) {
    if (m_numChannels > MaxChannels) {
        LogErr(VB_CHANNELOUT, "LOR_SendData() tried to send %d bytes when max is %d at %d baud\n", m_numChannels,
               MaxChannels, m_speed);
        return 0;
    }
    m_frame.clear();
    for (unsigned int i = 0; i < m_numChannels; ++i) {
        const uint8_t value = channelData[i];
        // The remembered values start at 0, so a channel that has been 0 from the start sends
        // nothing.
        if (value == m_lastValue[i]) {
            continue;
        }
        // Sixteen channels per unit, numbered from 1: with offset 2, channel index 20 gives 2 + 1
        // = 3, sent as unit 4, and its output byte is 0x80 | 4 = 0x84.
        uint8_t unit = static_cast<uint8_t>(m_controllerOffset + i / 16);
        if (unit <= 239) {
            ++unit;
        }
        const uint8_t command[6] = {
            0x00, unit, 0x03, m_intensity[value], static_cast<uint8_t>(0x80 | (i % 16)), 0x00
        };
        m_frame.insert(m_frame.end(), command, command + sizeof(command));
    }
    // Appended after the commands so both leave in one write. The time is stored only once the
    // port took the frame, so a dropped heartbeat is due again on the next call.
    const int64_t heartbeat = m_port.fd() > 0 ? LORHeartbeat::AppendWhenDue(m_frame, m_lastHeartbeat) : 0;
    if (m_frame.empty()) {
        return m_numChannels;
    }
    // A dropped frame leaves the remembered values alone, so its changes go
    // out with the next frame the port takes.
    if (m_port.send(m_frame.data(), m_frame.size()) != SerialFrameWriter::Result::Dropped) {
        memcpy(m_lastValue.data(), channelData, m_numChannels);
        if (heartbeat) {
            m_lastHeartbeat = heartbeat;
        }
    }
    return m_numChannels;
}

void LOROutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void LOROutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "LOROutput::DumpConfig()\n");
    ChannelOutput::DumpConfig();
    LogDebug(VB_CHANNELOUT, "    Device Filename   : %s\n", m_port.path().c_str());
    LogDebug(VB_CHANNELOUT, "    fd                : %d\n", m_port.fd());
    LogDebug(VB_CHANNELOUT, "    Port Speed        : %d\n", m_speed);
    LogDebug(VB_CHANNELOUT, "    Maximum Intensity : %d\n", m_maxIntensity);
    LogDebug(VB_CHANNELOUT, "    Last Heartbeat    : %lld\n", (long long)m_lastHeartbeat);
    LogDebug(VB_CHANNELOUT, "    Controller Offset : %d\n", m_controllerOffset);
    if (m_port.hasWriter()) {
        LogDebug(VB_CHANNELOUT, "    Frames Dropped    : %llu\n", (unsigned long long)m_port.writer().droppedFrames());
    }
}

ZUV_CHANNEL_OUTPUT_PLUGIN(LORPlugin, "LOR", LOROutput)
