// Builds an overlay model from an arbitrary model description (as a model
// file entry would give it) and draws through every writer and the frame
// step, so that any node-map entry or region that reaches past the model's
// data or the frame is caught.
#include <cstdint>
#include <string>
#include <vector>

#include "ChannelLimits.h"
#include "PixelOverlayModel.h"
#include "common.h"
#include "log.h"

namespace {

// States and regions set directly: through the manager they would start the
// channel-output thread, which the frame step here does without.
class FuzzModel : public PixelOverlayModel {
public:
    using PixelOverlayModel::PixelOverlayModel;
    void force(PixelOverlayState s) { state = s; }
    void addRegion(int x, int y, int w, int h) {
        children.push_back(ChildRegion{ "a", PixelOverlayState::Enabled, x, y, w, h });
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZUVLogger::INSTANCE.SetAllLevel(LOG_ERR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> frame(ZUV_MAX_CHANNELS);
    Json::Value config;
    if (!LoadJsonFromString(std::string(reinterpret_cast<const char*>(data), size), config)) {
        return 0;
    }
    FuzzModel model(config);
    if (!model.configError().empty()) {
        return 0;
    }
    const int w = model.getWidth();
    const int h = model.getHeight();
    std::vector<uint8_t> picture((size_t)w * h * 3, 0x5A);
    model.setData(picture.data());
    model.fillData(1, 2, 3);
    model.setPixelValue(w - 1, h - 1, 9, 9, 9);
    std::vector<uint8_t> larger((size_t)(w * 2 + 1) * (h + 3) * 3, 0x33);
    model.setScaledData(larger.data(), w * 2 + 1, h + 3);
    model.setData(picture.data(), 0, 0, w, h, PixelOverlayState::TransparentRGB);
    model.setValue(7, -1, ZUV_MAX_CHANNELS);
    Json::Value out(Json::arrayValue);
    model.getDataJson(out, true);
    model.addRegion(w / 2, h / 2, w, h);
    for (PixelOverlayState s : { PixelOverlayState::Disabled, PixelOverlayState::Enabled,
                                 PixelOverlayState::Transparent, PixelOverlayState::TransparentRGB }) {
        model.force(s);
        model.doOverlay(frame.data());
    }
    model.fillOverlayBuffer(4, 5, 6);
    model.setOverlayBufferScaledData(larger.data(), w * 2 + 1, h + 3);
    model.flushOverlayBuffer();
    return 0;
}
