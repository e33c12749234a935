// The table of effect modes. Only the static mode is here so far: every
// other id is reserved until its mode is written.

#include <new>

#include "overlays/effectlib/FX.h"

namespace {

// One colour over the whole segment; redrawn when something changes.
uint16_t mode_static() {
    WS2812FX& s = strip();
    s.getCurrentSegment().fill(s._colors_t[0]);
    return 350;
}

const char _data_FX_MODE_STATIC[] = "Solid";
const char _data_RESERVED[] = "RSVD";

} // namespace

void WS2812FX::setupEffectData() {
    try {
        _mode.assign(MODE_COUNT, nullptr);
        _modeData.assign(MODE_COUNT, _data_RESERVED);
        _modeCount = MODE_COUNT;
    } catch (const std::bad_alloc&) {
        _mode.assign(1, nullptr);
        _modeData.assign(1, _data_RESERVED);
        _modeCount = 1;
    }
    _mode[0] = &mode_static;
    _modeData[0] = _data_FX_MODE_STATIC;
}
