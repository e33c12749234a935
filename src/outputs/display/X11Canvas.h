#pragma once

#include <atomic>
#include <cstdint>
#include <string>

typedef struct _XDisplay Display;
typedef struct _XGC* GC;
struct _XImage;

// One preview window on an X11 display with the picture drawn into it: a
// client-side 32-bit image (bytes blue, green, red, 0 per pixel) that
// Present puts into the window. Each channel pixel is a scale × scale block.
//
// Open and Close run on the main thread; drawing and Present on the owning
// output's send thread, which must be stopped before Close. A lost X server
// only ends the drawing: the process keeps running, and the thread that
// finds the loss out closes the canvas.
class X11Canvas {
public:
    X11Canvas() = default;
    ~X11Canvas();
    X11Canvas(const X11Canvas&) = delete;
    X11Canvas& operator=(const X11Canvas&) = delete;

    // Xlib's thread support; must come before any other Xlib call of the
    // process.
    static void InitThreads();

    // Connects to the display named by DISPLAY (":0" when unset) and maps a
    // black window of (width × scale) × (height × scale) at (100, 100) named
    // title. false, with the reason logged, when it cannot.
    bool Open(int width, int height, int scale, const std::string& title);
    // Releases the window, pixmap, graphics context, image and display.
    void Close() noexcept;

    // Paints the block of the channel pixel (x, y); the caller keeps (x, y)
    // inside width × height.
    void FillBlock(int x, int y, uint8_t red, uint8_t green, uint8_t blue) noexcept;
    // One image row of pixels, scaledWidth() × 4 bytes.
    uint8_t* Row(int y) noexcept { return m_pixels + static_cast<size_t>(y) * m_scaledWidth * 4; }
    // Puts the whole image into the window and waits until the server has
    // it; closes the canvas when the server is gone.
    void Present() noexcept;
    bool IsOpen() const noexcept { return m_pixels != nullptr; }

    int Scale() const noexcept { return m_scale; }
    int ScaledWidth() const noexcept { return m_scaledWidth; }
    int ScaledHeight() const noexcept { return m_scaledHeight; }
    // Largest window side accepted, in screen pixels.
    static constexpr int kMaxScaledSide = 16384;

private:
    static void ConnectionLost(Display* display, void* canvas);

    int m_scale = 1;
    int m_scaledWidth = 0;
    int m_scaledHeight = 0;
    uint8_t* m_pixels = nullptr; // owned by m_image once that exists
    Display* m_display = nullptr;
    int m_screen = 0;
    unsigned long m_window = 0;
    unsigned long m_pixmap = 0;
    GC m_gc = nullptr;
    _XImage* m_image = nullptr;
    std::atomic<bool> m_lost{ false };
};
