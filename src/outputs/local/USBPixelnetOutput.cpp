/*
 * Turns a block of channels into fixed-size Pixelnet packets and writes them to a serial port.
 * Init settles the dongle kind, opens the port and lays the header down once in m_raw; RawSendData
 * then fills in the channel bytes behind that header and sends the whole packet. Init has to get
 * through before RawSendData runs, because m_packet is null and m_packetSize is 0 until then.
 */
#include "USBPixelnetOutput.h"

#include <cstring>

#include "ChannelOutputPluginOf.h"
#include "JsonFieldReader.h"
#include "SerialOutputConfig.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "log.h"

USBPixelnetOutput::USBPixelnetOutput(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount) {
    m_doubleBuffered = 1;
}

USBPixelnetOutput::~USBPixelnetOutput() {
    // The send thread writes to the port: it stops before the port closes.
    if (m_sendThread.joinable()) {
        StopOutputThread();
    }
}

// Each return of 0 here happens before the port is opened, so a rejected configuration leaves no
// descriptor behind.
int USBPixelnetOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "USBPixelnetOutput::Init()\n");
    JsonFieldReader r(config);
    const std::string device = r.getString("device");
    const std::string type = r.getString("type");
    if (!r.ok()) {
        SerialConfigWarning("USBPixelnet: invalid configuration: " + r.error() + ". Output disabled.");
        return 0;
    }
    if (type == "Pixelnet-Lynx") {
        LogInfo(VB_CHANNELOUT, "Treating device as Pixelnet-Lynx compatible\n");
        m_kind = Lynx;
    } else if (type == "Pixelnet-Open") {
        LogInfo(VB_CHANNELOUT, "Treating device as Pixelnet-Open compatible\n");
        m_kind = Open;
    }
    if (device.empty() || m_kind == None) {
        LogErr(VB_CHANNELOUT, "Invalid Config.  Unknown device or type.\n");
        WarningHolder::AddWarning("USBPixelnet: Invalid Config.  Unknown device or type.");
        return 0;
    }
    if (!SerialDeviceNameUsable("USBPixelnet", device)) {
        return 0;
    }
    // One packet carries 4096 channels; more would run past it.
    if (m_numChannels > MaxChannels) {
        SerialConfigWarning("USBPixelnet: " + std::to_string(m_numChannels) +
                            " channels are more than a Pixelnet frame carries; sending the first 4096.");
        m_numChannels = MaxChannels;
    }

    const std::string path = SerialDevicePath(device);
    LogInfo(VB_CHANNELOUT, "Opening %s for Pixelnet output\n", path.c_str());
    const int baud = m_kind == Lynx ? 115200 : 1000000;
    const char* mode = m_kind == Lynx ? "8N1" : "8N2";
    // When the port does not open the output stays set up; its writes fail
    // until it is set up again.
    m_port.open("USBPixelnet", path, baud, mode, "USBPixelNet: Error opening device: " + path);

    if (m_kind == Lynx) {
        // The Lynx header is a single byte, so the packet starts at index 5 to put that byte
        // directly before m_channels at index 6. It is 1 + 4096 = 4097 bytes long and ends with
        // the array.
        m_packet = m_raw.data() + 5;
        m_packet[0] = 0xAA;
        m_packetSize = 1 + MaxChannels;
    } else {
        // Here the header fills all six bytes before m_channels, for 6 + 4096 = 4102 bytes.
        m_packet = m_raw.data();
        const uint8_t header[6] = { 0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D };
        memcpy(m_packet, header, sizeof(header));
        m_packetSize = 6 + MaxChannels;
    }
    return ThreadedChannelOutput::Init(config);
}

int USBPixelnetOutput::Close() {
    LogDebug(VB_CHANNELOUT, "USBPixelnetOutput::Close()\n");
    // The port outlives the base class's close, since RawSendData uses m_port for as long as
    // frames are still being sent.
    const int result = ThreadedChannelOutput::Close();
    m_port.close();
    return result;
}

void USBPixelnetOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void USBPixelnetOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "USBPixelnetOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Device Filename   : %s\n", m_port.path().c_str());
    LogDebug(VB_CHANNELOUT, "    fd                : %d\n", m_port.fd());
    LogDebug(VB_CHANNELOUT, "    Output Packet Size: %d\n", (int)m_packetSize);
    ThreadedChannelOutput::DumpConfig();
}

// The packet keeps its full length whatever the channel count: with 100 channels the other 3996
// bytes stay at the zero m_raw was initialised with.
int USBPixelnetOutput::RawSendData(unsigned char* channelData) {
    // AA starts a packet, so the data never carries it.
    for (unsigned int i = 0; i < m_numChannels; ++i) {
        m_channels[i] = channelData[i] == 0xAA ? 0xAB : channelData[i];
    }
    m_port.send(m_packet, m_packetSize, OutputPump::FrameIntervalUs());
    return m_numChannels;
}

ZUV_CHANNEL_OUTPUT_PLUGIN(USBPixelnetPlugin, "USBPixelnet", USBPixelnetOutput)
