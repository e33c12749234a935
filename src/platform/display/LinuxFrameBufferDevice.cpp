/*
 * Opens a kernel frame buffer, sets its mode, maps its pages into memory and describes them to the
 * caller in a DisplaySurface. Pictures are written straight into the mapped pages; ShowPage then
 * pans the visible window to one of them, using the height Open stored. Once the device is open, a
 * failing step in Open ends in Release, which the destructor also uses, so map, console mode and
 * descriptors are undone in one place.
 */
#include "LinuxFrameBufferDevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include "log.h"
#include "settings.h"

LinuxFrameBufferDevice::~LinuxFrameBufferDevice() {
    Release();
}

// Undoes whatever part of Open was reached: the map and the console are each checked first, so it
// can follow a partial Open and run again from the destructor. The memory is blanked while it is
// still mapped, so no picture stays behind.
void LinuxFrameBufferDevice::Release() {
    if (m_map) {
        memset(m_map, 0, m_mapSize);
        munmap(m_map, m_mapSize);
        m_map = nullptr;
    }
    if (m_console.valid()) {
        ioctl(m_console.get(), KDSETMODE, KD_TEXT);
        m_console.reset();
    }
    m_fd.reset();
}

bool LinuxFrameBufferDevice::Open(const DisplayRequest& request, DisplaySurface& surface) {
    const std::string path = getSetting("framebufferControlSocketPath", "/dev") + "/" + request.device;
    m_fd.reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!m_fd.valid()) {
        LogErr(VB_CHANNELOUT, "Error opening FrameBuffer device: %s\n", path.c_str());
        return false;
    }
    fb_var_screeninfo var{};
    if (ioctl(m_fd.get(), FBIOGET_VSCREENINFO, &var) != 0) {
        LogErr(VB_CHANNELOUT, "Error getting FrameBuffer info for device: %s\n", path.c_str());
        Release();
        return false;
    }
    int bpp = request.bitsPerPixel;
    // A request of -1 takes the device's current depth, with 32 lowered to 24; a device at 8 bits
    // keeps 8 and is refused below.
    if (bpp == -1) {
        bpp = var.bits_per_pixel == 32 ? 24 : (int)var.bits_per_pixel;
    }
    if (bpp != 16 && bpp != 24) {
        LogErr(VB_CHANNELOUT, "Do not know how to handle %d BPP\n", bpp);
        Release();
        return false;
    }
    var.bits_per_pixel = bpp;
    if (bpp == 16) {
        LogExcess(VB_CHANNELOUT, "Current Bitfield offset info:\n");
        LogExcess(VB_CHANNELOUT, " R: %d (%d bits)\n", var.red.offset, var.red.length);
        LogExcess(VB_CHANNELOUT, " G: %d (%d bits)\n", var.green.offset, var.green.length);
        LogExcess(VB_CHANNELOUT, " B: %d (%d bits)\n", var.blue.offset, var.blue.length);
        // Asks for 5-6-5 pixels: red in bits 11 to 15, green in 5 to 10, blue in 0 to 4, so pure
        // red is 0xF800.
        var.red.offset = 11;
        var.red.length = 5;
        var.green.offset = 5;
        var.green.length = 6;
        var.blue.offset = 0;
        var.blue.length = 5;
        var.transp.offset = 0;
        var.transp.length = 0;
        LogExcess(VB_CHANNELOUT, "New Bitfield offset info should be:\n");
        LogExcess(VB_CHANNELOUT, " R: %d (%d bits)\n", var.red.offset, var.red.length);
        LogExcess(VB_CHANNELOUT, " G: %d (%d bits)\n", var.green.offset, var.green.length);
        LogExcess(VB_CHANNELOUT, " B: %d (%d bits)\n", var.blue.offset, var.blue.length);
    }
    if (request.width && request.height) {
        var.xres = var.xres_virtual = request.width;
        var.yres = request.height;
    }
    int pages = request.pages;
    var.yres_virtual = var.yres * pages;
    var.yoffset = 0;
    if (ioctl(m_fd.get(), FBIOPUT_VSCREENINFO, &var) != 0) {
        // The driver may refuse the taller virtual screen, so the same mode is tried once more
        // with a single page.
        pages = 1;
        var.yres_virtual = var.yres;
        surface.singlePageFallback = true;
        if (ioctl(m_fd.get(), FBIOPUT_VSCREENINFO, &var) != 0) {
            LogErr(VB_CHANNELOUT, "Error setting FrameBuffer info\n");
            Release();
            return false;
        }
        LogWarn(VB_CHANNELOUT,
                "Unable to allocate enough memory for double buffering, using single buffered framebuffer\n");
    }
    fb_fix_screeninfo fix{};
    // Both are read after the mode is set: the line length depends on it, and the driver may have
    // adjusted the values it was given.
    if (ioctl(m_fd.get(), FBIOGET_FSCREENINFO, &fix) != 0 || ioctl(m_fd.get(), FBIOGET_VSCREENINFO, &var) != 0) {
        LogErr(VB_CHANNELOUT, "Error getting fixed FrameBuffer info\n");
        Release();
        return false;
    }
    if (path == "/dev/fb0") {
        m_console.reset(open("/dev/console", O_RDWR | O_CLOEXEC));
        if (!m_console.valid()) {
            LogErr(VB_CHANNELOUT, "Error, unable to open /dev/console\n");
            Release();
            return false;
        }
        ioctl(m_console.get(), KDSETMODE, KD_GRAPHICS);
    }
    m_height = (int)var.yres;
    surface.width = (int)var.xres;
    surface.height = (int)var.yres;
    surface.bitsPerPixel = (int)var.bits_per_pixel;
    surface.lineLength = (int)fix.line_length;
    surface.pageSize = (size_t)fix.line_length * var.yres;
    surface.pages = pages;
    // The map must lie inside the memory the device has.
    m_mapSize = surface.pageSize * pages;
    // A device that reports a memory size of 0 skips this check and leaves the decision to mmap.
    if (fix.smem_len && m_mapSize > fix.smem_len) {
        LogErr(VB_CHANNELOUT, "Error, unable to map framebuffer device %s\n", path.c_str());
        Release();
        return false;
    }
    void* map = mmap(nullptr, m_mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd.get(), 0);
    if (map == MAP_FAILED) {
        LogErr(VB_CHANNELOUT, "Error, unable to map framebuffer device %s\n", path.c_str());
        m_mapSize = 0;
        Release();
        return false;
    }
    m_map = (uint8_t*)map;
    memset(m_map, 0, m_mapSize);
    surface.pageAddress[0] = m_map;
    surface.pageAddress[1] = pages > 1 ? m_map + surface.pageSize : nullptr;
    surface.red = { (int)var.red.offset, (int)var.red.length };
    surface.green = { (int)var.green.offset, (int)var.green.length };
    surface.blue = { (int)var.blue.offset, (int)var.blue.length };
    return true;
}

void LinuxFrameBufferDevice::ShowPage(int page, bool) {
    fb_var_screeninfo var{};
    if (ioctl(m_fd.get(), FBIOGET_VSCREENINFO, &var) != 0) {
        return;
    }
    var.yoffset = page * m_height;
    if (ioctl(m_fd.get(), FBIOPAN_DISPLAY, &var) != 0) {
        LogDebug(VB_CHANNELOUT, "FrameBuffer pan failed: %s\n", strerror(errno));
    }
}

void LinuxFrameBufferDevice::WaitForVSync() {
    int zero = 0;
    // The result is ignored: with a driver that lacks this request the call fails and drawing goes
    // on without the wait.
    ioctl(m_fd.get(), FBIO_WAITFORVSYNC, &zero);
}
