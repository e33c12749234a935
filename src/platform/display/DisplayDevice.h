#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The boundary between FrameBuffer and a display: a device maps one or two
// pages of pixel memory and brings a page onto the screen. Linux frame-buffer
// devices, DRM/KMS connectors and plain memory (for machines without a
// display, and tests) sit behind it.

// Where a colour component sits in a 16-bit device pixel.
struct DisplayColorField {
    int offset = 0;
    int length = 0;
};

// What FrameBuffer asks for.
struct DisplayRequest {
    std::string device; // "fb0", "HDMI-A-1", "memory"...
    int width = 0;      // 0 (with height 0): the device's own size
    int height = 0;
    int bitsPerPixel = -1; // -1: the device's own depth
    int pages = 2;         // 1 or 2
};

// What a device hands back once open: pages of pageSize bytes each, lines of
// lineLength bytes (padding included) of which width pixels and height lines
// are on screen.
struct DisplaySurface {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int lineLength = 0;
    size_t pageSize = 0;
    int pages = 0;
    uint8_t* pageAddress[2] = { nullptr, nullptr };
    // The 16-bit layout; unused at other depths.
    DisplayColorField red, green, blue;
    // The device took one page less than asked for (no memory for two).
    bool singlePageFallback = false;
};

// Each device is opened once, owned by one FrameBuffer and driven by its
// draw thread (and the caller of FBInit for Open).
class DisplayDevice {
public:
    virtual ~DisplayDevice() = default;
    // Opens the device and maps its pages; false, with the reason logged,
    // when it is absent, busy or cannot show the request. A device that
    // failed releases everything it took.
    virtual bool Open(const DisplayRequest& request, DisplaySurface& surface) = 0;
    // Brings the page onto the screen. syncLoop tells the automatic sync
    // loop's shows from a drawing's.
    virtual void ShowPage(int page, bool syncLoop) = 0;
    // Waits for the next vertical blank where the device knows one.
    virtual void WaitForVSync() {}
};
