#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "DisplayDevice.h"

// A display of our own in process memory: the pages of a screen of the
// requested size, exactly as large as their lines and pages say, so that
// nothing can be written past them unnoticed. Machines without a display and
// tests draw on it. Each device name is held by one owner at a time, like a
// DRM connector: a second Open of a name in use is refused as busy.
class MemoryDisplayDevice : public DisplayDevice {
public:
    struct Options {
        int linePadding = 0;         // bytes after each line's pixels
        int maxPages = 2;            // pages the device can give
        int nativeBitsPerPixel = 32; // the depth taken for a request of -1
        bool redLow = false;         // 16 bits: red at bit 0, blue at 11
    };

    MemoryDisplayDevice();
    explicit MemoryDisplayDevice(const Options& options);
    ~MemoryDisplayDevice() override;

    bool Open(const DisplayRequest& request, DisplaySurface& surface) override;
    void ShowPage(int page, bool syncLoop) override;

    // For whoever looks at the screen: the page last shown and how often a
    // page was shown.
    int ShownPage() const noexcept { return m_shown.load(); }
    int Shows() const noexcept { return m_shows.load(); }

private:
    Options m_options;
    std::string m_name;
    std::unique_ptr<uint8_t[]> m_memory;
    std::atomic<int> m_shown{ 0 };
    std::atomic<int> m_shows{ 0 };
};
