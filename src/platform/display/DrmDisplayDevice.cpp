/*
 * Finds the card whose connector has the requested name, gives it one or two buffers mapped into
 * memory and puts them on screen. Open tries the cards in turn through OpenCard, which picks the
 * mode, builds the pages with CreatePage and hands out their addresses in the DisplaySurface;
 * ShowPage later switches between them. The card's master is held just during OpenCard and
 * ShowPage, so another program can take it in between. The pages belong to m_fd, so Release
 * destroys them before it closes the descriptor.
 */
#include "DrmDisplayDevice.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

#include <xf86drm.h>

#include "DisplayDevices.h"
#include "DrmHandles.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"

namespace {

// The first show of the process sets the CRTC; later ones flip pages. The
// automatic sync loop and the drawings keep a marker each.
std::atomic<bool> g_crtcSetBySync{ false };
// Shared by the whole process, not kept per device: once one device has shown a page, a later one
// starts with flips, which works on the CRTC that its OpenCard has set.
std::atomic<bool> g_crtcSetByDraw{ false };

} // namespace

DrmDisplayDevice::~DrmDisplayDevice() {
    Release();
}

void DrmDisplayDevice::Release() {
    for (int i = 0; i < m_pageCount; ++i) {
        DestroyPage(m_pages[i]);
    }
    // With the count at zero a second Release finds no pages, so a failed OpenCard and the
    // destructor can both call it.
    m_pageCount = 0;
    m_fd.reset();
}

bool DrmDisplayDevice::Open(const DisplayRequest& request, DisplaySurface& surface) {
    for (int n = 0; n < 10; ++n) {
        if (OpenCard(n, request, surface)) {
            return true;
        }
    }
    return false;
}

// Creates the buffer, registers it as a framebuffer and maps it, filling in page as it goes so
// that DestroyPage can undo a failure halfway. With second set, a failed creation or mmap is a
// mere warning, since the device can run on one page.
bool DrmDisplayDevice::CreatePage(Page& page, bool second) {
    drm_mode_create_dumb create{};
    create.width = m_mode.hdisplay;
    create.height = m_mode.vdisplay;
    create.bpp = 32;
    int err = drmIoctl(m_fd.get(), DRM_IOCTL_MODE_CREATE_DUMB, &create);
    if (err == 0) {
        page.handle = create.handle;
        // The driver chooses size and pitch; a line can be longer than width * 4 bytes, so callers
        // step by the pitch.
        page.size = create.size;
        page.pitch = create.pitch;
        err = drmModeAddFB(m_fd.get(), create.width, create.height, 24, 32, create.pitch, create.handle,
                           &page.framebuffer);
    }
    if (err != 0) {
        if (second) {
            LogWarn(VB_CHANNELOUT, "DRM Create framebuffer failed (err=%d). Using single page.\n", err);
        } else {
            LogErr(VB_CHANNELOUT, "DRM Create framebuffer failed (err=%d)\n", err);
        }
        DestroyPage(page);
        return false;
    }
    drm_mode_map_dumb map{};
    map.handle = page.handle;
    err = drmIoctl(m_fd.get(), DRM_IOCTL_MODE_MAP_DUMB, &map);
    if (err != 0) {
        LogErr(VB_CHANNELOUT, "DRM map framebuffer failed (err=%d)\n", err);
        DestroyPage(page);
        return false;
    }
    void* addr = mmap(nullptr, page.size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd.get(), (off_t)map.offset);
    if (addr == MAP_FAILED) {
        if (second) {
            LogWarn(VB_CHANNELOUT, "DRM mmap framebuffer failed (err=%d). Using single page.\n", errno);
        } else {
            LogErr(VB_CHANNELOUT, "DRM mmap framebuffer failed (err=%d)\n", errno);
        }
        DestroyPage(page);
        return false;
    }
    page.map = (uint8_t*)addr;
    return true;
}

void DrmDisplayDevice::DestroyPage(Page& page) {
    // Undoes CreatePage in reverse order. A zero or null field means that step was not reached,
    // and the reset at the end makes a second call harmless.
    if (page.map) {
        memset(page.map, 0, page.size);
        munmap(page.map, page.size);
    }
    if (page.framebuffer) {
        drmModeRmFB(m_fd.get(), page.framebuffer);
    }
    if (page.handle) {
        drm_mode_destroy_dumb destroy{};
        destroy.handle = page.handle;
        drmIoctl(m_fd.get(), DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    }
    page = Page{};
}

bool DrmDisplayDevice::OpenCard(int number, const DisplayRequest& request, DisplaySurface& surface) {
    const std::string path = "/dev/dri/card" + std::to_string(number);
    if (!FileExists(path)) {
        return false;
    }
    m_fd.reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!m_fd.valid()) {
        return false;
    }
    // Another program driving the card holds its master: busy.
    if (drmSetMaster(m_fd.get()) != 0) {
        LogWarn(VB_CHANNELOUT, "DRM card %s is busy: %s\n", path.c_str(), strerror(errno));
        m_fd.reset();
        return false;
    }
    bool found = false;
    DrmResources resources(drmModeGetResources(m_fd.get()));
    for (int i = 0; resources && i < resources->count_connectors && !found; ++i) {
        DrmConnector connector(drmModeGetConnector(m_fd.get(), resources->connectors[i]));
        if (!connector) {
            continue;
        }
        const std::string name =
            ConnectorTypeName(connector->connector_type) + "-" + std::to_string(connector->connector_type_id);
        if (name != request.device) {
            continue;
        }
        LogDebug(VB_CHANNELOUT, "Using FrameBuffer for %s\n", name.c_str());
        LogDebug(VB_CHANNELOUT, "  Modes:\n");
        // A connector with no encoder attached has encoder_id 0 and counts as a failure on this
        // card; Open then goes on to the next one.
        DrmEncoder encoder(connector->encoder_id ? drmModeGetEncoder(m_fd.get(), connector->encoder_id) : nullptr);
        if (!encoder || connector->count_modes <= 0) {
            LogWarn(VB_CHANNELOUT, "DRM Could not get encoder.\n");
            WarningHolder::AddWarning("Could not initialize framebuffer for " + request.device);
            break;
        }
        m_crtc = encoder->crtc_id;
        m_connector = connector->connector_id;
        // The last mode at least as large as the request wins, and mode 0 if none is. With
        // 1920x1080, 1280x720 and 720x480 listed, a request of 800x600 ends at 1280x720.
        int modeIndex = 0;
        for (int m = 0; m < connector->count_modes; ++m) {
            const drmModeModeInfo& mode = connector->modes[m];
            LogDebug(VB_CHANNELOUT, "    %d x %d   %d   %s\n", mode.hdisplay, mode.vdisplay, mode.vrefresh,
                     (mode.type & DRM_MODE_TYPE_PREFERRED) ? "(preferred)" : "");
            if (mode.hdisplay >= request.width && mode.vdisplay >= request.height) {
                modeIndex = m;
            }
        }
        m_mode = connector->modes[modeIndex];
        if (!CreatePage(m_pages[0], false)) {
            WarningHolder::AddWarning("Could not initialize framebuffer for " + request.device);
            break;
        }
        m_pageCount = 1;
        // Two pages whatever was asked for.
        if (CreatePage(m_pages[1], true)) {
            m_pageCount = 2;
        } else {
            surface.singlePageFallback = true;
        }
        surface.width = m_mode.hdisplay;
        surface.height = m_mode.vdisplay;
        surface.bitsPerPixel = 32;
        surface.lineLength = (int)m_pages[0].pitch;
        surface.pageSize = (size_t)m_pages[0].size;
        surface.pages = m_pageCount;
        surface.pageAddress[0] = m_pages[0].map;
        surface.pageAddress[1] = m_pageCount > 1 ? m_pages[1].map : nullptr;
        // The surface has one size for both pages, so the smaller one is given and clearing a page
        // stays within its mapping.
        if (m_pageCount > 1 && m_pages[1].size < m_pages[0].size) {
            surface.pageSize = (size_t)m_pages[1].size;
        }
        // Puts page 0 on screen, which is where FrameBuffer starts counting its pages.
        drmModeSetCrtc(m_fd.get(), m_crtc, m_pages[0].framebuffer, 0, 0, &m_connector, 1, &m_mode);
        found = true;
    }
    drmDropMaster(m_fd.get());
    if (!found) {
        Release();
    }
    return found;
}

void DrmDisplayDevice::ShowPage(int page, bool syncLoop) {
    if (page < 0 || page >= m_pageCount) {
        return;
    }
    std::atomic<bool>& marker = syncLoop ? g_crtcSetBySync : g_crtcSetByDraw;
    drmSetMaster(m_fd.get());
    // exchange returns the old value, so of several callers with the same marker just the first
    // sets the CRTC.
    if (!marker.exchange(true)) {
        drmModeSetCrtc(m_fd.get(), m_crtc, m_pages[page].framebuffer, 0, 0, &m_connector, 1, &m_mode);
    } else {
        drmModePageFlip(m_fd.get(), m_crtc, m_pages[page].framebuffer, 0, nullptr);
    }
    drmDropMaster(m_fd.get());
}
