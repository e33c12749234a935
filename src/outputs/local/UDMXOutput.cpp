/*
 * Finds a uDMX device on the USB bus, opens it and sends it the channel values in control
 * transfers. The constructor picks the device and keeps one reference to it, Init opens the
 * handle, and from then on new frames and timed repeats both go out through transfer, which sends
 * m_buffer as it stands. The handle is closed before the device reference is given back, and both
 * happen while m_usb still exists.
 */
#include "UDMXOutput.h"

#include <cstring>

#include "SerialOutputConfig.h"
#include "Warnings.h"
#include "log.h"

namespace {
// Vendor and product are tested separately, so each of the four pairings qualifies, 0x03EB with
// 0x05DC included.
bool isUDMX(const UsbAccess::DeviceInfo& d) {
    return (d.vendor == 0x16C0 || d.vendor == 0x03EB) && (d.product == 0x05DC || d.product == 0x8888);
}
} // namespace

UDMXOutput::UDMXOutput(unsigned int startChannel, unsigned int channelCount) :
    UDMXOutput(startChannel, channelCount, MakeLibUsbAccess()) {
}

UDMXOutput::UDMXOutput(unsigned int startChannel, unsigned int channelCount, std::unique_ptr<UsbAccess> usb) :
    ThreadedChannelOutput(startChannel, channelCount),
    m_usb(std::move(usb)) {
    m_waitLimit = 250;
    m_doubleBuffered = 1;
    if (!m_usb || !m_usb->init()) {
        // A null m_usb marks the failed start: the later methods test it, and Init ends with its
        // error because no handle can be opened.
        m_usb.reset();
        LogErr(VB_CHANNELOUT, "Error Starting LibUSB\n");
        WarningHolder::AddWarning("USBDMX: Error Starting LibUSB");
        return;
    }
    // The last qualifying device wins. Each device comes with its own
    // reference, so the one kept stays valid after the list is gone.
    for (const auto& d : m_usb->devices()) {
        if (isUDMX(d)) {
            // The earlier match gives its reference back before it is overwritten; otherwise that
            // reference would be lost.
            if (m_device.device) {
                m_usb->unref(m_device.device);
            }
            m_device = d;
        } else {
            m_usb->unref(d.device);
        }
    }
}

UDMXOutput::~UDMXOutput() {
    // The send thread uses the handle: it stops before the handle closes.
    if (m_sendThread.joinable()) {
        StopOutputThread();
    }
    if (m_usb) {
        if (m_handle) {
            m_usb->close(m_handle);
        }
        if (m_device.device) {
            m_usb->unref(m_device.device);
        }
    }
}

int UDMXOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "UDMXOutput::Init()\n");
    if (m_numChannels > MaxChannels) {
        SerialConfigWarning("UDMX: " + std::to_string(m_numChannels) +
                            " channels are more than a DMX universe carries; sending the first 512.");
        m_numChannels = MaxChannels;
    }
    // One more than the channel count, for the leading byte of m_buffer that stays zero: 512
    // channels give 513, which is also the size of the buffer.
    m_length = static_cast<uint16_t>(m_numChannels + 1);
    // A handle that is already open is kept, so a repeated Init does not open the device twice.
    if (m_usb && m_device.device && !m_handle) {
        m_handle = m_usb->open(m_device.device);
        if (!m_handle) {
            LogErr(VB_CHANNELOUT, "Error Opening USB Device (bus %d, device %d)", m_device.bus, m_device.address);
            WarningHolder::AddWarning("USBDMX: Error Opening USB Device");
            return 0;
        }
    }
    if (!m_handle) {
        LogErr(VB_CHANNELOUT, "USBDMX: Error Opening uDMX Device\n");
        WarningHolder::AddWarning("USBDMX: Error Opening uDMX Device");
        return 0;
    }
    return ThreadedChannelOutput::Init(config);
}

int UDMXOutput::Close() {
    LogDebug(VB_CHANNELOUT, "UDMXOutput::Close()\n");
    // The base class closes first, because the send thread reaches m_handle through transfer.
    const int result = ThreadedChannelOutput::Close();
    if (m_usb && m_handle) {
        m_usb->close(m_handle);
    }
    // Cleared so that the destructor does not close the handle again and a later Init opens a new
    // one.
    m_handle = nullptr;
    return result;
}

void UDMXOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void UDMXOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "UDMXOutput::DumpConfig()\n");
    ThreadedChannelOutput::DumpConfig();
}

void UDMXOutput::transfer() {
    if (!m_usb || !m_handle) {
        return;
    }
    // Vendor request to the interface, host to device; 2 sets the channels.
    m_usb->controlTransfer(m_handle, 0x41, 2, m_length, 0, m_buffer.data(), m_length, 500);
}

int UDMXOutput::RawSendData(unsigned char* channelData) {
    // Channel data starts at byte 1. The cap in Init matters here: with more than 512 channels the
    // copy would run past the buffer.
    memcpy(m_buffer.data() + 1, channelData, m_numChannels);
    transfer();
    return m_numChannels;
}

// Repeats whatever the last RawSendData left in m_buffer; before the first frame that is all
// zeros.
void UDMXOutput::WaitTimedOut() {
    transfer();
}
