/*
 * Switches the relays of a serial board by packing on/off channel values into bits. Init opens the
 * port, lets an ICStation module correct the configured relay count, and only then derives
 * m_numChannels and creates the writer. SendData packs and sends through that writer, so it needs
 * a completed Init. The descriptor m_fd belongs to this object and is given up in Close or,
 * failing that, in the destructor.
 */
#include "USBRelayOutput.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "ChannelOutputPluginOf.h"
#include "JsonFieldReader.h"
#include "SerialOutputConfig.h"
#include "SerialPortIO.h"
#include "Warnings.h"
#include "log.h"
#include "serialutil.h"

USBRelayOutput::USBRelayOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
}

USBRelayOutput::~USBRelayOutput() {
    if (m_fd >= 0) {
        SerialClose(m_fd);
    }
}

int USBRelayOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "USBRelayOutput::Init(JSON)\n");
    JsonFieldReader r(config);
    const std::string subType = r.getString("subType");
    const std::string device = r.getString("device");
    // The lower bound lets -1 through; like 0 it ends up as no relays, and SendData then sends
    // nothing.
    m_relayCount = r.getInt("channelCount", 0, -1, 1 << 20);
    if (!r.ok()) {
        SerialConfigWarning("USBRelay: invalid configuration: " + r.error() + ". Output disabled.");
        return 0;
    }
    if (subType == "Bit") {
        m_kind = Bit;
    } else if (subType == "ICStation") {
        m_kind = ICStation;
    }
    if (device.empty() || m_kind == None) {
        LogErr(VB_CHANNELOUT, "Invalid Config, missing device or invalid type\n");
        WarningHolder::AddWarning("USBRelay: Invalid Config, missing device or invalid type");
        return 0;
    }
    if (!SerialDeviceNameUsable("USBRelay", device)) {
        return 0;
    }

    m_path = SerialDevicePath(device);
    LogInfo(VB_CHANNELOUT, "Opening %s for USB Relay output\n", m_path.c_str());
    m_fd = SerialOpen(m_path, 9600, "8N1", true);
    if (m_fd < 0) {
        // The output stays set up; its writes fail until it is set up again.
        const int err = errno;
        LogErr(VB_CHANNELOUT, "Error %d opening %s: %s\n", err, m_path.c_str(), strerror(err));
    }
    // Detection runs before m_numChannels is set, so that a detected count replaces the configured
    // one there too.
    if (m_kind == ICStation) {
        detectICStation();
    }
    // A negative count cast straight to unsigned would become a huge channel count.
    m_numChannels = m_relayCount > 0 ? static_cast<unsigned int>(m_relayCount) : 0;
    m_writer = std::make_unique<SerialFrameWriter>("USBRelay " + m_path, 9600, "8N1");
    return ChannelOutput::Init(config);
}

// Asks the module what it is and takes the relay count from its one-byte answer, blocking the
// caller for 1.5 seconds. With no answer or an unknown one, m_relayCount keeps the configured
// value and the start byte is not sent.
void USBRelayOutput::detectICStation() {
    // The module needs a moment after the port opens before it listens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint8_t query = 0x50;
    serialPortIO().write(m_fd, &query, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint8_t answer = 0;
    // SerialOpen sets the port up non-blocking, so this read does not wait: the answer has to
    // arrive within the 500 ms slept above.
    if (m_fd < 0 || read(m_fd, &answer, 1) != 1) {
        LogWarn(VB_CHANNELOUT, "Did not receive a response byte from ICstation relay, unable to confirm number of "
                               "relays.  Using configuration value from UI\n");
        return;
    }
    int relays = 0;
    switch (answer) {
    case 0xAB:
        relays = 4;
        break;
    case 0xAC:
        relays = 8;
        break;
    case 0xAD:
        relays = 2;
        break;
    default:
        LogWarn(VB_CHANNELOUT,
                "Warning: ICStation USB Relay response of 0x%02x doesn't match known values.  Unable to detect number "
                "of relays.\n",
                answer);
        return;
    }
    LogInfo(VB_CHANNELOUT, "Found a %d-channel ICStation relay module\n", relays);
    m_relayCount = relays;
    const uint8_t start = 0x51;
    serialPortIO().write(m_fd, &start, 1);
}

int USBRelayOutput::Close() {
    SerialClose(m_fd);
    // The -1 keeps the destructor from closing the same descriptor number again.
    m_fd = -1;
    if (m_writer) {
        // This is the writer's own reset(), not the unique_ptr's: the object stays.
        m_writer->reset();
    }
    return ChannelOutput::Close();
}

int USBRelayOutput::SendData(unsigned char* channelData) {
    if (m_relayCount < 1) {
        return 0;
    }
    // Rounds up to whole bytes, so 10 relays need (10 + 7) / 8 = 2. Refilling with 0 also drops
    // the last frame's bits, as the loop only ever sets them.
    m_bytes.assign((m_relayCount + 7) / 8, 0);
    for (int k = 0; k < m_relayCount; ++k) {
        if (channelData[k]) {
            // Lowest bit first: relay index 9 is bit 1 of byte 1, value 0x02.
            m_bytes[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        }
    }
    m_writer->send(m_fd, m_bytes.data(), m_bytes.size());
    return m_relayCount;
}

void USBRelayOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (m_relayCount > 0) {
        addRange(m_firstChannel, m_firstChannel + m_relayCount - 1);
    }
}

void USBRelayOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "USBRelayOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Device Filename   : %s\n", m_path.c_str());
    LogDebug(VB_CHANNELOUT, "    fd                : %d\n", m_fd);
    ChannelOutput::DumpConfig();
}

ZUV_CHANNEL_OUTPUT_PLUGIN(USBRelayPlugin, "USBRelay", USBRelayOutput)
