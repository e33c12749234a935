/*
 * Wraps libdrm's mode-setting records in unique_ptr types whose deleters call the matching
 * drmModeFree function, so a record is freed on every way out of the scope that fetched it. A null
 * from a failed query makes an empty owner, which can be tested like a plain pointer.
 */
#pragma once

#include <memory>

#include <xf86drm.h>
#include <xf86drmMode.h>

// Owners of the libdrm mode-setting records.
struct DrmResourcesFree {
    void operator()(drmModeRes* p) const noexcept { drmModeFreeResources(p); }
};
struct DrmPlaneResourcesFree {
    void operator()(drmModePlaneRes* p) const noexcept { drmModeFreePlaneResources(p); }
};
struct DrmPlaneFree {
    void operator()(drmModePlane* p) const noexcept { drmModeFreePlane(p); }
};
struct DrmConnectorFree {
    void operator()(drmModeConnector* p) const noexcept { drmModeFreeConnector(p); }
};
struct DrmEncoderFree {
    void operator()(drmModeEncoder* p) const noexcept { drmModeFreeEncoder(p); }
};

using DrmResources = std::unique_ptr<drmModeRes, DrmResourcesFree>;
using DrmPlaneResources = std::unique_ptr<drmModePlaneRes, DrmPlaneResourcesFree>;
using DrmPlane = std::unique_ptr<drmModePlane, DrmPlaneFree>;
using DrmConnector = std::unique_ptr<drmModeConnector, DrmConnectorFree>;
using DrmEncoder = std::unique_ptr<drmModeEncoder, DrmEncoderFree>;
