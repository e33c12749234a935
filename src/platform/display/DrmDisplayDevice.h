#pragma once

#include <cstdint>

#include <xf86drmMode.h>

#include "DisplayDevice.h"
#include "SystemHandles.h"

// A DRM/KMS connector ("HDMI-A-1": the kernel's connector type name and its
// index) of the first card of /dev/dri/card0 to card9 that has it: two dumb
// buffers at 32 bits per pixel in the largest mode that holds the request,
// shown by setting the CRTC once and page flips afterwards.
class DrmDisplayDevice : public DisplayDevice {
public:
    DrmDisplayDevice() = default;
    ~DrmDisplayDevice() override;

    bool Open(const DisplayRequest& request, DisplaySurface& surface) override;
    void ShowPage(int page, bool syncLoop) override;

private:
    struct Page {
        uint32_t handle = 0;
        uint32_t framebuffer = 0;
        uint8_t* map = nullptr;
        uint64_t size = 0;
        uint32_t pitch = 0;
    };

    bool OpenCard(int number, const DisplayRequest& request, DisplaySurface& surface);
    bool CreatePage(Page& page, bool second);
    void DestroyPage(Page& page);
    void Release();

    FileDescriptor m_fd;
    uint32_t m_connector = 0;
    uint32_t m_crtc = 0;
    drmModeModeInfo m_mode{};
    Page m_pages[2];
    int m_pageCount = 0;
};
