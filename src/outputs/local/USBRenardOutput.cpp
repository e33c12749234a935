/*
 * Sends channels as Renard frames over a serial port. Init checks the speed and channel count
 * against RenardChannelLimit, opens the port and sizes m_frame; SendData encodes into that buffer
 * with EncodeRenardFrame and hands the used part to the port. Init must have succeeded before
 * SendData is called, because the encoder writes to m_frame without a size check of its own.
 */
#include "USBRenardOutput.h"

#include <array>
#include <climits>
#include <cstring>

#include "JsonFieldReader.h"
#include "SerialOutputConfig.h"
#include "Warnings.h"
#include "log.h"

// At 10 bits a byte each limit fills about 50 ms of line time. For 19200 baud, 94 channels make a
// frame of 2 + 94 + 1 = 97 bytes, or 970 bits, which take 50.5 ms.
unsigned int RenardChannelLimit(int speed) {
    switch (speed) {
    case 19200:
        return 94;
    case 38400:
        return 190;
    case 57600:
        return 286;
    case 115200:
        return 574;
    case 230400:
        return 1146;
    case 460800:
        return 2292;
    case 921600:
        return 4584;
    default:
        return 0;
    }
}

size_t EncodeRenardFrame(const uint8_t* channels, unsigned int count, uint8_t* out) {
    // 7E starts a frame, 7D is padding and 7F is reserved: data never
    // carries them.
    static const auto table = [] {
        // Built once, on the first call. A replaced value moves by at most 2: 7D and 7E become 7C,
        // 7F becomes 80.
        std::array<uint8_t, 256> t{};
        for (int v = 0; v < 256; ++v) {
            t[v] = static_cast<uint8_t>(v == 0x7D || v == 0x7E ? 0x7C : v == 0x7F ? 0x80 : v);
        }
        return t;
    }();
    size_t n = 0;
    out[n++] = 0x7E;
    out[n++] = 0x80;
    for (unsigned int i = 0; i < count; ++i) {
        // Pads go before channels 0, 100, 200 and so on, the count RenardFrameSize allows for. 150
        // channels give 2 + 150 + 2 = 154 bytes.
        if (i % 100 == 0) {
            out[n++] = 0x7D;
        }
        out[n++] = table[channels[i]];
    }
    return n;
}

USBRenardOutput::USBRenardOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
}

int USBRenardOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "USBRenard_Open()\n");
    JsonFieldReader r(config);
    const std::string device = r.getString("device", "UNKNOWN");
    LogDebug(VB_CHANNELOUT, "Using %s for Renard output\n", device.c_str());
    m_speed = r.getInt("renardspeed", 0);
    LogDebug(VB_CHANNELOUT, "Sending Renard at %d speed\n", m_speed);
    const std::string parm = r.getString("renardparm", "8N1");
    if (!r.ok()) {
        SerialConfigWarning("USBRenard: invalid configuration: " + r.error() + ". Output disabled.");
        return 0;
    }
    // A wrong length is not fatal: m_parm keeps the value it had, 8N1 at first.
    if (parm.size() == 3) {
        m_parm = parm;
    } else {
        LogWarn(VB_CHANNELOUT, "Invalid length on serial parameters: %s\n", parm.c_str());
    }
    // UNKNOWN is the default given to getString above, so this catches a missing device field.
    if (device == "UNKNOWN") {
        LogErr(VB_CHANNELOUT, "Invalid Config: %s\n", JsonValueText(config).c_str());
        WarningHolder::AddWarning("USBRenard: Missing Device Name");
        return 0;
    }
    if (!SerialDeviceNameUsable("USBRenard", device)) {
        return 0;
    }
    // Every frame would be refused: say so once and leave the output off.
    m_maxChannels = RenardChannelLimit(m_speed);
    if (m_maxChannels == 0) {
        SerialConfigWarning("USBRenard: " + std::to_string(m_speed) + " is not a Renard speed. Output disabled.");
        return 0;
    }
    if (m_numChannels > m_maxChannels) {
        SerialConfigWarning("USBRenard: " + std::to_string(m_numChannels) + " channels are more than " +
                            std::to_string(m_maxChannels) + " at " + std::to_string(m_speed) +
                            " baud. Output disabled.");
        return 0;
    }

    const std::string path = SerialDevicePath(device);
    LogInfo(VB_CHANNELOUT, "Opening %s for Renard output\n", path.c_str());
    // A port that does not open ends the set-up here, before the frame buffer is allocated.
    if (!m_port.open("USBRenard", path, m_speed, m_parm, "USBRenard: Error opening device: " + device)) {
        return 0;
    }
    // Sized for the speed's limit rather than for m_numChannels, so the check at the top of
    // SendData also keeps the encoder inside the buffer.
    m_frame.assign(RenardFrameSize(m_maxChannels), 0);
    return ChannelOutput::Init(config);
}

int USBRenardOutput::Close() {
    m_port.close();
    return ChannelOutput::Close();
}

int USBRenardOutput::SendData(unsigned char* channelData) {
    if (m_numChannels > m_maxChannels) {
        LogErr(VB_CHANNELOUT, "USBRenard_SendData() tried to send %d bytes when max is %d\n", m_numChannels,
               m_maxChannels);
        return 0;
    }
    const size_t length = EncodeRenardFrame(channelData, m_numChannels, m_frame.data());
    // Only the encoded length goes out; the buffer is usually longer.
    m_port.send(m_frame.data(), length);
    return m_numChannels;
}

void USBRenardOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void USBRenardOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "USBRenardOutput::DumpConfig()\n");
    ChannelOutput::DumpConfig();
    LogDebug(VB_CHANNELOUT, "    Device Filename   : %s\n", m_port.path().c_str());
    LogDebug(VB_CHANNELOUT, "    fd                : %d\n", m_port.fd());
    LogDebug(VB_CHANNELOUT, "    maxChannels: %i\n", m_maxChannels);
    LogDebug(VB_CHANNELOUT, "    Port Speed        : %d\n", m_speed);
    LogDebug(VB_CHANNELOUT, "    serial Parm: %s\n", m_parm.c_str());
}
