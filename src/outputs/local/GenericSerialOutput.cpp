/*
 * Wraps the channel bytes of each frame in a fixed header and footer and writes them to a serial
 * port. Init checks the settings, lays out one reusable packet, opens the port and only then
 * starts the base class. RawSendData overwrites just the middle of that packet and sends all of
 * it. Since the send thread uses both packet and port, it has to end before either goes away.
 */
#include "GenericSerialOutput.h"

#include <cstring>

#include "ChannelLimits.h"
#include "ChannelOutputPluginOf.h"
#include "JsonFieldReader.h"
#include "SerialOutputConfig.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"

namespace {

// Header and footer are sent byte for byte, so each character must be one
// byte: text beyond ASCII arrives here as several UTF-8 bytes, which is not
// what the user typed.
bool singleByteText(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

GenericSerialOutput::GenericSerialOutput(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount) {
    m_doubleBuffered = 1;
}

// Covers destruction while the thread is still joinable, as when Close was not called. It has to
// happen in this body, because m_port and m_packet are destroyed right after it.
GenericSerialOutput::~GenericSerialOutput() {
    // The send thread writes to the port: it stops before the port closes.
    if (m_sendThread.joinable()) {
        StopOutputThread();
    }
}

int GenericSerialOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "GenericSerialOutput::Init()\n");
    JsonFieldReader r(config);
    m_deviceName = r.getString("device", "UNKNOWN");
    LogDebug(VB_CHANNELOUT, "Using %s for Generic Serial output\n", m_deviceName.c_str());
    m_speed = r.getInt("speed", 9600, 1, INT_MAX);
    m_footer = r.getString("footer");
    m_header = r.getString("header");
    // One check after all the reads covers every field, so nothing is opened on a partly valid
    // configuration.
    if (!r.ok()) {
        SerialConfigWarning("GenericSerial: invalid configuration: " + r.error() + ". Output disabled.");
        return 0;
    }
    if (!singleByteText(m_header) || !singleByteText(m_footer)) {
        SerialConfigWarning("GenericSerial: header and footer may only hold ASCII characters. Output disabled.");
        return 0;
    }
    if (!SerialDeviceNameUsable("GenericSerial", m_deviceName)) {
        return 0;
    }

    // Header and footer are written once here and stay in place. With a 2-byte header, 100
    // channels and a 1-byte footer the packet is 103 bytes: channels at offsets 2 to 101, footer
    // at 102.
    m_packet.assign(m_header.size() + m_numChannels + m_footer.size(), 0);
    std::copy(m_header.begin(), m_header.end(), m_packet.begin());
    std::copy(m_footer.begin(), m_footer.end(), m_packet.begin() + m_header.size() + m_numChannels);

    // Opened after the checks that can refuse the configuration and before the base class Init, so
    // sending finds an open port.
    if (!m_port.open("GenericSerial", SerialDevicePath(m_deviceName), m_speed, "8N1",
                     "GenericSerial: Error opening device: " + m_deviceName)) {
        return 0;
    }
    return ThreadedChannelOutput::Init(config);
}

int GenericSerialOutput::Close() {
    LogDebug(VB_CHANNELOUT, "GenericSerialOutput::Close()\n");
    // The send thread writes to the port: stop it before closing.
    const int result = ThreadedChannelOutput::Close();
    m_port.close();
    return result;
}

void GenericSerialOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void GenericSerialOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "GenericSerialOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Device Name: %s\n", m_deviceName.c_str());
    LogDebug(VB_CHANNELOUT, "    fd         : %d\n", m_port.fd());
    LogDebug(VB_CHANNELOUT, "    Port Speed : %d\n", m_speed);
    LogDebug(VB_CHANNELOUT, "    Header Size: %d\n", (int)m_header.size());
    LogDebug(VB_CHANNELOUT, "    Header     : '%s'\n", m_header.c_str());
    LogDebug(VB_CHANNELOUT, "    Footer Size: %d\n", (int)m_footer.size());
    LogDebug(VB_CHANNELOUT, "    Footer     : '%s'\n", m_footer.c_str());
    LogDebug(VB_CHANNELOUT, "    Packet Size: %d\n", (int)m_packet.size());
    ThreadedChannelOutput::DumpConfig();
}

int GenericSerialOutput::RawSendData(unsigned char* channelData) {
    // Copies exactly m_numChannels bytes, the gap Init left between header and footer; channelData
    // must hold at least that many.
    memcpy(m_packet.data() + m_header.size(), channelData, m_numChannels);
    if (WillLog(LOG_EXCESS, VB_CHANNELDATA)) {
        // Shows the header and up to 16 bytes after it. The minimum stops the dump at the packet's
        // end: a 2-byte header, 5 channels and no footer give 7 bytes, not 18.
        HexDump("Generic Serial", m_packet.data(),
                static_cast<int>(std::min<size_t>(m_header.size() + 16, m_packet.size())), VB_CHANNELDATA);
    }
    m_port.send(m_packet.data(), m_packet.size(), OutputPump::FrameIntervalUs());
    // The full count is returned whatever became of the send.
    return m_numChannels;
}

ZUV_CHANNEL_OUTPUT_PLUGIN(GenericSerialPlugin, "GenericSerial", GenericSerialOutput)
