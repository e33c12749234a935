#include "X11Canvas.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "log.h"

namespace {

// Protocol errors arrive asynchronously through one process-wide handler;
// Xlib's own handler would end the process. Counted per display, so that
// Open can tell whether its own requests failed.
std::mutex s_errorLock;
std::map<Display*, int> s_errorCounts;

int CountXError(Display* display, XErrorEvent* event) {
    char text[256] = "";
    XGetErrorText(display, event->error_code, text, sizeof(text));
    LogErr(VB_CHANNELOUT, "X11 error: %s (request %d.%d)\n", text, static_cast<int>(event->request_code),
           static_cast<int>(event->minor_code));
    std::lock_guard<std::mutex> lock(s_errorLock);
    ++s_errorCounts[display];
    return 0;
}

int ErrorCount(Display* display) {
    std::lock_guard<std::mutex> lock(s_errorLock);
    auto it = s_errorCounts.find(display);
    return it == s_errorCounts.end() ? 0 : it->second;
}

void ForgetErrors(Display* display) {
    std::lock_guard<std::mutex> lock(s_errorLock);
    s_errorCounts.erase(display);
}

int LogIOError(Display* display) {
    LogErr(VB_CHANNELOUT, "Lost the connection to X Server %s\n", DisplayString(display));
    return 0;
}

void InstallErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(CountXError);
        XSetIOErrorHandler(LogIOError);
    });
}

} // namespace

X11Canvas::~X11Canvas() {
    Close();
}

void X11Canvas::InitThreads() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

void X11Canvas::ConnectionLost(Display*, void* canvas) {
    // Returning instead of exiting leaves the connection dead: later calls
    // on it fail quietly, and Present stops drawing.
    static_cast<X11Canvas*>(canvas)->m_lost = true;
}

bool X11Canvas::Open(int width, int height, int scale, const std::string& title) {
    Close();
    InitThreads();
    InstallErrorHandlers();
    const long long scaledWidth = static_cast<long long>(width) * scale;
    const long long scaledHeight = static_cast<long long>(height) * scale;
    if (width <= 0 || height <= 0 || scale <= 0 || scaledWidth > kMaxScaledSide || scaledHeight > kMaxScaledSide) {
        LogErr(VB_CHANNELOUT, "Invalid preview window size %dx%d at scale %d, sides of 1 to %d screen pixels\n", width,
               height, scale, kMaxScaledSide);
        return false;
    }
    m_scale = scale;
    m_scaledWidth = static_cast<int>(scaledWidth);
    m_scaledHeight = static_cast<int>(scaledHeight);
    // XDestroyImage releases the image's pixels with free().
    m_pixels = static_cast<uint8_t*>(calloc(static_cast<size_t>(m_scaledWidth) * m_scaledHeight, 4));
    if (!m_pixels) {
        LogErr(VB_CHANNELOUT, "Unable to allocate a %dx%d preview image\n", m_scaledWidth, m_scaledHeight);
        return false;
    }

    const char* env = getenv("DISPLAY");
    const std::string name = (env && *env) ? env : ":0";
    m_display = XOpenDisplay(name.c_str());
    if (!m_display) {
        LogErr(VB_CHANNELOUT, "Unable to connect to X Server: %s\n", name.c_str());
        Close();
        return false;
    }
    XSetIOErrorExitHandler(m_display, ConnectionLost, this);
    m_screen = DefaultScreen(m_display);
    if (DefaultDepth(m_display, m_screen) != 24) {
        LogErr(VB_CHANNELOUT, "X Server %s has a screen of depth %d, the preview needs depth 24\n", name.c_str(),
               DefaultDepth(m_display, m_screen));
        Close();
        return false;
    }
    Visual* visual = DefaultVisual(m_display, m_screen);
    m_image = XCreateImage(m_display, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(m_pixels), m_scaledWidth,
                           m_scaledHeight, 32, m_scaledWidth * 4);
    if (!m_image || m_image->bits_per_pixel != 32) {
        LogErr(VB_CHANNELOUT, "Unable to create a 32-bit image on X Server %s\n", name.c_str());
        Close();
        return false;
    }
    // The pixel bytes are written blue, green, red, 0 whatever the server's
    // byte order; Xlib swaps when putting the image if it must.
    m_image->byte_order = LSBFirst;

    const Window root = RootWindow(m_display, m_screen);
    m_pixmap = XCreatePixmap(m_display, root, m_scaledWidth, m_scaledHeight, 24);
    m_gc = XCreateGC(m_display, m_pixmap, 0, nullptr);
    if (!m_gc) {
        LogErr(VB_CHANNELOUT, "Unable to create GC\n");
        Close();
        return false;
    }

    XSetWindowAttributes attributes;
    memset(&attributes, 0, sizeof(attributes));
    attributes.background_pixel = BlackPixel(m_display, m_screen);
    m_window = XCreateWindow(m_display, root, 100, 100, m_scaledWidth, m_scaledHeight, 5, 24, InputOutput, visual,
                             CWBackPixel, &attributes);
    XMapWindow(m_display, m_window);
    XStoreName(m_display, m_window, title.c_str());
    XSetIconName(m_display, m_window, title.c_str());
    // Errors of the requests above come back by now; a window that the
    // server refused would only fail every frame.
    XSync(m_display, False);
    if (ErrorCount(m_display) || m_lost) {
        LogErr(VB_CHANNELOUT, "X Server %s refused the %dx%d preview window\n", name.c_str(), m_scaledWidth,
               m_scaledHeight);
        Close();
        return false;
    }
    return true;
}

void X11Canvas::Close() noexcept {
    if (m_display) {
        XLockDisplay(m_display);
        if (m_window) {
            XDestroyWindow(m_display, m_window);
        }
        if (m_pixmap) {
            XFreePixmap(m_display, m_pixmap);
        }
        if (m_gc) {
            XFreeGC(m_display, m_gc);
        }
        if (m_image) {
            XDestroyImage(m_image); // frees m_pixels too
            m_pixels = nullptr;
        }
        XUnlockDisplay(m_display);
        XCloseDisplay(m_display);
        ForgetErrors(m_display);
    }
    free(m_pixels);
    m_pixels = nullptr;
    m_image = nullptr;
    m_gc = nullptr;
    m_pixmap = 0;
    m_window = 0;
    m_display = nullptr;
    m_lost = false;
}

void X11Canvas::FillBlock(int x, int y, uint8_t red, uint8_t green, uint8_t blue) noexcept {
    const int left = x * m_scale;
    const int top = y * m_scale;
    if (!m_pixels || x < 0 || y < 0 || left + m_scale > m_scaledWidth || top + m_scale > m_scaledHeight) {
        return;
    }
    uint8_t* first = Row(top) + static_cast<size_t>(left) * 4;
    for (int i = 0; i < m_scale; ++i) {
        first[4 * i] = blue;
        first[4 * i + 1] = green;
        first[4 * i + 2] = red;
        first[4 * i + 3] = 0;
    }
    for (int j = 1; j < m_scale; ++j) {
        memcpy(Row(top + j) + static_cast<size_t>(left) * 4, first, static_cast<size_t>(m_scale) * 4);
    }
}

void X11Canvas::Present() noexcept {
    if (!m_display || !m_image || m_lost) {
        return;
    }
    XLockDisplay(m_display);
    XPutImage(m_display, m_window, m_gc, m_image, 0, 0, 0, 0, m_scaledWidth, m_scaledHeight);
    // Nothing reads the window's events; dropping them keeps the queue empty.
    XSync(m_display, True);
    XFlush(m_display);
    XUnlockDisplay(m_display);
    if (m_lost) {
        // Xlib keeps a display whose connection broke locked for the thread
        // that found it out, so this thread must release it: Close on
        // another thread would wait for the lock for ever.
        LogWarn(VB_CHANNELOUT, "Closing the %dx%d preview window: its X Server is gone\n", m_scaledWidth,
                m_scaledHeight);
        Close();
    }
}
