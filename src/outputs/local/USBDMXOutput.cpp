/*
 * Sends a DMX universe through a serial dongle, either as the raw line signal (Open) or wrapped in
 * a message (Pro). Init picks the kind, opens the port and lays out the fixed bytes of m_packet,
 * so that RawSendData has only the channel values to copy in. WaitTimedOut does the sending for
 * new frames and repeats alike. It relies on the port's writer to finish a started packet before
 * the next one begins.
 */
#include "USBDMXOutput.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ChannelOutputPluginOf.h"
#include "JsonFieldReader.h"
#include "SerialOutputConfig.h"
#include "SerialPortIO.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "log.h"
#include "serialutil.h"

USBDMXOutput::USBDMXOutput(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount) {
    m_waitLimit = 250;
    m_doubleBuffered = 1;
}

// The port needs no call here: m_port is a member, so its own destructor closes it after this body
// has run.
USBDMXOutput::~USBDMXOutput() {
    // The send thread writes to the port: it stops before the port closes.
    if (m_sendThread.joinable()) {
        StopOutputThread();
    }
}

int USBDMXOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "USBDMXOutput::Init()\n");
    JsonFieldReader r(config);
    const std::string device = r.getString("device", "UNKNOWN");
    const std::string type = r.getString("type");
    if (type == "DMX-Open") {
        LogInfo(VB_CHANNELOUT, "Treating device as DMX-Open compatible\n");
        m_kind = Open;
    } else if (type == "DMX-Pro") {
        LogInfo(VB_CHANNELOUT, "Treating device as DMX-Pro compatible\n");
        m_kind = Pro;
    }
    // Users write "DMX-Pro" or "DMX-Open", which the set-up hands to this
    // plug-in: warnings name what they wrote.
    const std::string name = m_kind == None ? std::string("USBDMX") : type;
    // Tested after name is settled, so the warning can carry the type the user wrote.
    if (!r.ok()) {
        SerialConfigWarning(name + ": invalid configuration: " + r.error() + ". Output disabled.");
        return 0;
    }
    if (device == "UNKNOWN" || device.empty() || m_kind == None) {
        LogErr(VB_CHANNELOUT, "Invalid Config.  Unknown device or type.\n");
        WarningHolder::AddWarning(name + ": Invalid Config.  Unknown device or type.");
        return 0;
    }
    if (!SerialDeviceNameUsable(name, device)) {
        return 0;
    }
    // One universe: more channels would run past the packet.
    if (m_numChannels > MaxChannels) {
        SerialConfigWarning(name + ": " + std::to_string(m_numChannels) +
                            " channels are more than a DMX universe carries; sending the first 512.");
        m_numChannels = MaxChannels;
    }

    const std::string path = SerialDevicePath(device);
    // An Open dongle passes bytes straight to the line, so the port itself runs at DMX's 250000
    // baud with two stop bits. A Pro dongle receives messages instead.
    const int baud = m_kind == Open ? 250000 : 115200;
    const char* mode = m_kind == Open ? "8N2" : "8N1";
    if (!m_port.open(name, path, baud, mode, name + ": Error opening device: " + path)) {
        return 0;
    }

    if (m_kind == Open) {
        if (SerialResetRTS(m_port.fd()) < 0) {
            const int err = errno;
            LogErr(VB_CHANNELOUT, "Error %d resetting RTS on %s: %s\n", err, path.c_str(), strerror(err));
            WarningHolder::AddWarning(name + ": Error resetting RTS on " + path);
            // Set-up stops before the base class is initialised, so the port is closed here and
            // not left open on an output that failed.
            m_port.close();
            return 0;
        }
        // Byte 0 is not written here and keeps its initial zero, the DMX start code. 512 channels
        // make a packet of 513 bytes.
        m_firstChannelOffset = 1;
        m_packetLength = m_numChannels + 1;
    } else {
        // The length field counts the zero byte at index 4 plus the channels, low byte first. For
        // 512 channels it is 513 = 0x0201, stored as 0x01, 0x02; the end byte lands at index 517
        // and the packet is 518 bytes long, which fits the 519 of m_packet.
        const unsigned int length = m_numChannels + 1;
        m_packet[0] = 0x7E;
        m_packet[1] = 0x06;
        m_packet[2] = static_cast<uint8_t>(length & 0xFF);
        m_packet[3] = static_cast<uint8_t>(length >> 8);
        m_packet[4] = 0x00;
        m_packet[5 + m_numChannels] = 0xE7;
        m_firstChannelOffset = 5;
        m_packetLength = m_numChannels + 6;
    }
    return ThreadedChannelOutput::Init(config);
}

int USBDMXOutput::Close() {
    LogDebug(VB_CHANNELOUT, "USBDMXOutput::Close()\n");
    const int result = ThreadedChannelOutput::Close();
    // Closed after the base class, since WaitTimedOut uses the port from the send thread. Closing
    // also drops a tail that was never finished.
    m_port.close();
    return result;
}

void USBDMXOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void USBDMXOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "USBDMXOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Dongle Type: %s\n", m_kind == Pro ? "Pro" : m_kind == Open ? "Open" : "UNKNOWN");
    LogDebug(VB_CHANNELOUT, "    Device Name: %s\n", m_port.path().c_str());
    LogDebug(VB_CHANNELOUT, "    fd         : %d\n", m_port.fd());
    ThreadedChannelOutput::DumpConfig();
}

// Only the channel bytes change, and the fixed bytes around them stay as Init wrote them. The
// return value is the channel count, whatever became of the packet.
int USBDMXOutput::RawSendData(unsigned char* channelData) {
    memcpy(m_packet.data() + m_firstChannelOffset, channelData, m_numChannels);
    WaitTimedOut();
    return m_numChannels;
}

void USBDMXOutput::WaitTimedOut() {
    if (!m_port.hasWriter() || m_port.fd() < 0) {
        return;
    }
    // Waiting up to a frame interval is acceptable because this runs on the output's own thread,
    // not on the channel-output thread.
    const int64_t wait = OutputPump::FrameIntervalUs();
    if (m_kind == Open) {
        // The break marks the start of a packet, so the previous packet must
        // have left the port entirely: finish it, let the line drain, and
        // only then break.
        if (!m_port.writer().finish(m_port.fd(), wait)) {
            // send is not reached on this path, so the skipped packet has to be counted here.
            m_port.writer().countDrop();
            return;
        }
        // finish only means that the kernel has taken the bytes; they may still be queued, and a
        // break now would cut into them.
        serialPortIO().drain(m_port.fd());
        SerialSendBreak(m_port.fd(), BreakMicros);
        // Leaves the line idle between the break and the first byte. sleep_for may take longer
        // than MarkMicros but not less.
        std::this_thread::sleep_for(std::chrono::microseconds(MarkMicros));
    }
    // For Open no tail is left at this point, so the packet follows its break directly. For Pro,
    // send finishes an older tail first. A part that does not fit within the wait goes out on a
    // later call.
    m_port.send(m_packet.data(), m_packetLength, wait);
}

ZUV_CHANNEL_OUTPUT_PLUGIN(USBDMXPlugin, "USBDMX", USBDMXOutput)
