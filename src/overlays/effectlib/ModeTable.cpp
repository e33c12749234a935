// The table of effect modes: every id starts reserved, then each family of
// modes puts its own in (see modes/).

#include <new>

#include "FX.h"
#include "ModeSupport.h"

namespace {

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
        return;
    }
    addBasicModes(*this);
    addMotionModes(*this);
    addColourModes(*this);
    addNatureModes(*this);
    addMatrixModes(*this);
    addAudioModes(*this);
}
