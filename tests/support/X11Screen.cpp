/*
 * Looks at an X display from outside the program under test: finds a visible window by its title
 * and reads its pixels back as 0xRRGGBB values. One connection is opened by the constructor and
 * used until the destructor closes it. If it could not be opened, lookups find nothing and pixel
 * reads are empty. The waiting methods repeat the single-shot ones until they succeed or waitFor's
 * default time-out passes.
 */
#include "support/X11Screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/TestSupport.h"

namespace zuvtest {

X11Screen::X11Screen(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
}

X11Screen::~X11Screen() {
    if (m_display) {
        XCloseDisplay(m_display);
    }
}

std::optional<X11Screen::Window> X11Screen::waitForWindow(const std::string& name) {
    std::optional<Window> found;
    waitFor([&] {
        found = findWindow(name);
        return found.has_value();
    });
    return found;
}

std::optional<X11Screen::Window> X11Screen::findWindow(const std::string& name) {
    std::optional<Window> found;
    if (!m_display) {
        return found;
    }
    {
        ::Window root = DefaultRootWindow(m_display);
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        // Lists only the direct children of the root, so a window that a window manager has put
        // inside a frame is not found by its own title.
        if (!XQueryTree(m_display, root, &root, &parent, &children, &count)) {
            return found;
        }
        for (unsigned int i = 0; i < count && !found; ++i) {
            char* title = nullptr;
            XWindowAttributes attributes;
            // The title must match exactly, and IsViewable demands that the window is really
            // mapped, so one created but not yet shown is passed over and waitForWindow keeps
            // asking.
            if (XFetchName(m_display, children[i], &title) && title && name == title &&
                XGetWindowAttributes(m_display, children[i], &attributes) && attributes.map_state == IsViewable) {
                Window w;
                w.id = children[i];
                w.x = attributes.x;
                w.y = attributes.y;
                w.width = attributes.width;
                w.height = attributes.height;
                w.border = attributes.border_width;
                char* icon = nullptr;
                if (XGetIconName(m_display, children[i], &icon) && icon) {
                    w.iconName = icon;
                    XFree(icon);
                }
                found = w;
            }
            // XFetchName allocates a title for non-matching windows too, so it is freed on every
            // pass.
            if (title) {
                XFree(title);
            }
        }
        if (children) {
            XFree(children);
        }
    }
    return found;
}

std::vector<uint32_t> X11Screen::pixels(const Window& window) {
    std::vector<uint32_t> result;
    if (!m_display) {
        return result;
    }
    // The origin lies inside the border, which is left out. The server refuses the request with
    // BadMatch unless the window is viewable and lies wholly on the screen.
    XImage* image = XGetImage(m_display, window.id, 0, 0, window.width, window.height, AllPlanes, ZPixmap);
    if (!image) {
        return result;
    }
    for (int y = 0; y < window.height; ++y) {
        for (int x = 0; x < window.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // Each mask's trailing zeros give its shift, so the result does not depend on the
            // visual's channel order: with red mask 0xFF0000, pixel 0x123456 gives red 0x12.
            // Channels narrower than 8 bits are not scaled up.
            const uint32_t r = (p & image->red_mask) >> __builtin_ctzl(image->red_mask);
            const uint32_t g = (p & image->green_mask) >> __builtin_ctzl(image->green_mask);
            const uint32_t b = (p & image->blue_mask) >> __builtin_ctzl(image->blue_mask);
            result.push_back(r << 16 | g << 8 | b);
        }
    }
    XDestroyImage(image);
    return result;
}

bool X11Screen::waitForPixels(const Window& window, const std::vector<uint32_t>& expected,
                              std::vector<uint32_t>& seen) {
    return waitFor([&] {
        // On a time-out `seen` keeps the last picture read, which the caller can compare with the
        // expected one.
        seen = pixels(window);
        return seen == expected;
    });
}

} // namespace zuvtest
