// The mode-setting cards of the machine, read through libdrm.
#include "DisplayDevices.h"

#include <fcntl.h>
#include <memory>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "SystemHandles.h"
#include "common.h"

namespace {

// Opens one numbered card node and copies its plane formats and connector modes into a
// DisplayCard, which keeps no pointer into libdrm's memory. The deleters pair each libdrm object
// with its own free function, so early returns and skipped connectors release what was fetched.
struct ResourcesFree {
    void operator()(drmModeRes* p) const noexcept { drmModeFreeResources(p); }
};
struct PlaneResourcesFree {
    void operator()(drmModePlaneRes* p) const noexcept { drmModeFreePlaneResources(p); }
};
struct PlaneFree {
    void operator()(drmModePlane* p) const noexcept { drmModeFreePlane(p); }
};
struct ConnectorFree {
    void operator()(drmModeConnector* p) const noexcept { drmModeFreeConnector(p); }
};

} // namespace

std::optional<DisplayCard> DrmCardReader::ReadCard(int number) {
    const std::string path = "/dev/dri/card" + std::to_string(number);
    if (!FileExists(path)) {
        return std::nullopt;
    }
    FileDescriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    // A node that opens but offers no mode-setting resources is reported like a missing card.
    std::unique_ptr<drmModeRes, ResourcesFree> resources(drmModeGetResources(fd.get()));
    if (!resources) {
        return std::nullopt;
    }
    DisplayCard card;
    std::unique_ptr<drmModePlaneRes, PlaneResourcesFree> planes(drmModeGetPlaneResources(fd.get()));
    // Without a plane list the loop is skipped, and the card is still returned, with no formats.
    for (uint32_t i = 0; planes && i < planes->count_planes; ++i) {
        std::unique_ptr<drmModePlane, PlaneFree> plane(drmModeGetPlane(fd.get(), planes->planes[i]));
        for (uint32_t f = 0; plane && f < plane->count_formats; ++f) {
            // Formats are not merged: one that two planes support is listed twice.
            card.formats.push_back(plane->formats[f]);
        }
    }
    for (int i = 0; i < resources->count_connectors; ++i) {
        // Returns the state the kernel already holds, without forcing a slow probe of the
        // connector.
        std::unique_ptr<drmModeConnector, ConnectorFree> connector(
            drmModeGetConnectorCurrent(fd.get(), resources->connectors[i]));
        if (!connector) {
            continue;
        }
        DisplayConnector c;
        c.type = connector->connector_type;
        c.typeIndex = connector->connector_type_id;
        for (int m = 0; m < connector->count_modes; ++m) {
            const drmModeModeInfo& mode = connector->modes[m];
            c.modes.push_back(
                { mode.hdisplay, mode.vdisplay, mode.vrefresh, (mode.type & DRM_MODE_TYPE_PREFERRED) != 0 });
        }
        // A connector without modes is kept too, with an empty list.
        card.connectors.push_back(std::move(c));
    }
    return card;
}
