/*
 * Provides a screen that exists only as a zeroed block of process memory. Open checks the request,
 * claims the device name in a process-wide set, then lays out one or two pages; ShowPage just
 * records which page was shown and counts the calls. The destructor gives the name back, so a name
 * stays busy as long as its device object lives.
 */
#include "MemoryDisplayDevice.h"

#include <mutex>
#include <set>

#include "log.h"

namespace {

std::mutex g_namesLock;
std::set<std::string> g_namesInUse;

} // namespace

MemoryDisplayDevice::MemoryDisplayDevice() : MemoryDisplayDevice(Options{}) {
}

MemoryDisplayDevice::MemoryDisplayDevice(const Options& options) : m_options(options) {
}

MemoryDisplayDevice::~MemoryDisplayDevice() {
    if (!m_name.empty()) {
        std::lock_guard<std::mutex> lk(g_namesLock);
        g_namesInUse.erase(m_name);
    }
}

bool MemoryDisplayDevice::Open(const DisplayRequest& request, DisplaySurface& surface) {
    const int bpp = request.bitsPerPixel == -1 ? m_options.nativeBitsPerPixel : request.bitsPerPixel;
    if (bpp != 16 && bpp != 24 && bpp != 32) {
        LogErr(VB_CHANNELOUT, "Do not know how to handle %d BPP\n", bpp);
        return false;
    }
    // No screen of its own: the size must be asked for, and be sane.
    if (request.width <= 0 || request.height <= 0 || request.width > 16384 || request.height > 16384 ||
        m_options.linePadding < 0) {
        LogErr(VB_CHANNELOUT, "Memory display %s needs a size of 1 to 16384 pixels each way, not %dx%d\n",
               request.device.c_str(), request.width, request.height);
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(g_namesLock);
        // Lookup and claim are one insert under the lock, so two devices opening the same name at
        // once cannot both succeed.
        if (!g_namesInUse.insert(request.device).second) {
            LogErr(VB_CHANNELOUT, "Error opening FrameBuffer device: %s is busy\n", request.device.c_str());
            return false;
        }
    }
    // Stored only after the claim succeeded; otherwise the destructor of a refused device would
    // free the name for its real holder.
    m_name = request.device;
    int pages = request.pages < 1 ? 1 : (request.pages > 2 ? 2 : request.pages);
    if (pages > m_options.maxPages) {
        pages = 1;
        surface.singlePageFallback = true;
        LogWarn(VB_CHANNELOUT,
                "Unable to allocate enough memory for double buffering, using single buffered framebuffer\n");
    }
    surface.width = request.width;
    surface.height = request.height;
    surface.bitsPerPixel = bpp;
    // For example, 100 pixels at 16 bits with 4 bytes of padding give 204 bytes a line; 50 lines
    // make a page of 10200 bytes.
    surface.lineLength = request.width * (bpp / 8) + m_options.linePadding;
    surface.pageSize = (size_t)surface.lineLength * request.height;
    surface.pages = pages;
    m_memory = std::make_unique<uint8_t[]>(surface.pageSize * pages);
    surface.pageAddress[0] = m_memory.get();
    // With a single page both addresses name the same memory, so page 1 is never null here.
    surface.pageAddress[1] = pages > 1 ? m_memory.get() + surface.pageSize : m_memory.get();
    if (m_options.redLow) {
        surface.red = { 0, 5 };
        surface.blue = { 11, 5 };
    } else {
        surface.red = { 11, 5 };
        surface.blue = { 0, 5 };
    }
    surface.green = { 5, 6 };
    return true;
}

void MemoryDisplayDevice::ShowPage(int page, bool) {
    m_shown = page;
    ++m_shows;
}
