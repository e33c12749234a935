// The mode-setting cards of the machine, read through libdrm.
#include "DisplayDevices.h"

#include <fcntl.h>
#include <memory>

#include "DrmHandles.h"
#include "SystemHandles.h"
#include "common.h"

// Copies what it needs out of the libdrm records into plain structs, because the records are freed
// as soon as their owners go out of scope.
std::optional<DisplayCard> DrmCardReader::ReadCard(int number) {
    const std::string path = "/dev/dri/card" + std::to_string(number);
    if (!FileExists(path)) {
        return std::nullopt;
    }
    FileDescriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    DrmResources resources(drmModeGetResources(fd.get()));
    if (!resources) {
        return std::nullopt;
    }
    DisplayCard card;
    DrmPlaneResources planes(drmModeGetPlaneResources(fd.get()));
    // A failed plane query does not fail the card: planes is null, the loop does not run and
    // formats stays empty. A format that several planes offer is stored once for each of them.
    for (uint32_t i = 0; planes && i < planes->count_planes; ++i) {
        DrmPlane plane(drmModeGetPlane(fd.get(), planes->planes[i]));
        for (uint32_t f = 0; plane && f < plane->count_formats; ++f) {
            card.formats.push_back(plane->formats[f]);
        }
    }
    for (int i = 0; i < resources->count_connectors; ++i) {
        DrmConnector connector(drmModeGetConnectorCurrent(fd.get(), resources->connectors[i]));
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
