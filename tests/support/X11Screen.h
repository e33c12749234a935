#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace zuvtest {

// What a user of an X display sees: a test's own client connection that
// finds top-level windows by name and reads their pixels back.
class X11Screen {
public:
    struct Window {
        unsigned long id = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        int border = 0;
        std::string iconName;
    };

    explicit X11Screen(const std::string& display);
    ~X11Screen();
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    bool connected() const noexcept { return m_display != nullptr; }
    // The mapped top-level window of that name, now or waited for a few
    // seconds.
    std::optional<Window> findWindow(const std::string& name);
    std::optional<Window> waitForWindow(const std::string& name);
    // Its pixels, row by row, each 0xRRGGBB; empty when it cannot be read.
    std::vector<uint32_t> pixels(const Window& window);
    // Waits until the window shows exactly these pixels; the last picture
    // read is left in seen.
    bool waitForPixels(const Window& window, const std::vector<uint32_t>& expected, std::vector<uint32_t>& seen);

private:
    Display* m_display = nullptr;
};

} // namespace zuvtest
