/*
 * Implements UsbAccess on libusb, passing devices and handles out as void pointers. init must
 * succeed first; devices then returns referenced entries, which open turns into handles for
 * controlTransfer. The caller gives both back, with unref and close.
 */
#include "UsbAccess.h"

#include <libusb.h>

namespace {

class LibUsbAccess : public UsbAccess {
public:
    // Handles and device references must be given back before this runs, since they belong to the
    // context.
    ~LibUsbAccess() override {
        if (m_context) {
            libusb_exit(m_context);
        }
    }

    bool init() override { return libusb_init(&m_context) == 0; }

    std::vector<DeviceInfo> devices() override {
        std::vector<DeviceInfo> result;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(m_context, &list);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) < 0) {
                continue;
            }
            DeviceInfo info;
            // Takes a reference that outlives the list freed below; each one must be matched by a
            // call to unref.
            info.device = libusb_ref_device(list[i]);
            info.vendor = descriptor.idVendor;
            info.product = descriptor.idProduct;
            info.bus = libusb_get_bus_number(list[i]);
            info.address = libusb_get_device_address(list[i]);
            result.push_back(info);
        }
        if (count >= 0) {
            // The 1 also drops the list's own reference on each device. After a failed listing
            // there is nothing to free.
            libusb_free_device_list(list, 1);
        }
        return result;
    }

    void unref(void* device) override { libusb_unref_device(static_cast<libusb_device*>(device)); }

    void* open(void* device) override {
        libusb_device_handle* handle = nullptr;
        if (libusb_open(static_cast<libusb_device*>(device), &handle) < 0) {
            return nullptr;
        }
        return handle;
    }

    int controlTransfer(void* handle, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t* data, uint16_t length, unsigned int timeoutMs) override {
        return libusb_control_transfer(static_cast<libusb_device_handle*>(handle), requestType, request, value, index,
                                       data, length, timeoutMs);
    }

    void close(void* handle) override { libusb_close(static_cast<libusb_device_handle*>(handle)); }

private:
    libusb_context* m_context = nullptr;
};

} // namespace

std::unique_ptr<UsbAccess> MakeLibUsbAccess() {
    return std::make_unique<LibUsbAccess>();
}
