#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The libusb calls the uDMX output makes, behind one interface so that a
// test can stand in for the bus. Devices and handles are opaque tokens of
// the implementation; a device token stays valid until unref'd.
class UsbAccess {
public:
    struct DeviceInfo {
        void* device = nullptr; // a reference the caller owns (unref when done)
        uint16_t vendor = 0;
        uint16_t product = 0;
        uint8_t bus = 0;
        uint8_t address = 0;
    };

    virtual ~UsbAccess() = default;

    // false when the library cannot start.
    virtual bool init() = 0;
    // Every device on the bus with its descriptor's ids, each with a
    // reference of its own; the device list itself is already freed.
    virtual std::vector<DeviceInfo> devices() = 0;
    virtual void unref(void* device) = 0;
    // A handle, or null.
    virtual void* open(void* device) = 0;
    virtual int controlTransfer(void* handle, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                uint8_t* data, uint16_t length, unsigned int timeoutMs) = 0;
    virtual void close(void* handle) = 0;
};

// libusb-1.0 with a context of its own, released with the object.
std::unique_ptr<UsbAccess> MakeLibUsbAccess();
