/*
 * Fades a model filled with one colour up from black and back down, with either part left out when
 * its time is 0. apply() checks the arguments, fills the first picture, sets the model's state if
 * asked and hands over the running effect. update() then derives the brightness from the time
 * since that effect was built, so late calls do not stretch the fade.
 */
#include "ColorFadeEffect.h"

#include <algorithm>
#include <memory>

#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "common.h"
#include "log.h"

namespace {

// Between steps while the colour changes: 40 pictures a second.
constexpr int32_t FADE_STEP_MS = 25;
// Fade times beyond a day are refused as mistakes.
constexpr int64_t MAX_FADE_MS = 24 * 3600 * 1000;

} // namespace

ColorFadeEffect::ColorFadeEffect() : PixelOverlayEffect("Color Fade") {
    args.emplace_back("Color", "color", "Color");
    args.back().defaultValue = "#FF0000";
    args.emplace_back("fadeIn", "int", "Fade In MS");
    args.back().min = 0;
    args.back().max = 10000;
    args.emplace_back("fadeOut", "int", "Fade Out MS");
    args.back().min = 0;
    args.back().max = 10000;
}

bool ColorFadeEffect::apply(PixelOverlayModel* model, const std::string& autoState,
                            const std::vector<std::string>& values) {
    if (values.size() != 3) {
        LogInfo(VB_CHANNELOUT, "ColorFadeEffect: not enough args\n");
        return false;
    }
    uint32_t colour = 0;
    int64_t fadeIn = 0;
    int64_t fadeOut = 0;
    // The upper limit also keeps both times within an int32_t for the casts below.
    if (!PixelOverlayManager::mapColor(values[0], colour) ||
        !overlayargs::parseInt(values[1], 0, MAX_FADE_MS, fadeIn) ||
        !overlayargs::parseInt(values[2], 0, MAX_FADE_MS, fadeOut)) {
        LogWarn(VB_CHANNELOUT, "ColorFadeEffect: colour '%s' or fade times '%s', '%s' not usable\n",
                LogExcerpt(values[0]).c_str(), LogExcerpt(values[1]).c_str(), LogExcerpt(values[2]).c_str());
        return false;
    }
    const bool autoDisable = overlayargs::enables(autoState);
    auto effect = std::make_unique<CFRunningEffect>(model, colour, (int32_t)fadeIn, (int32_t)fadeOut, autoDisable);
    // The first picture is drawn before the model shows: a frame sent in
    // between would flash the model's old picture before the fade.
    if (fadeIn != 0) {
        model->fill(0, 0, 0);
    } else {
        model->fill((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF);
    }
    if (autoDisable) {
        model->setState(PixelOverlayStateFromText(autoState));
    }
    model->setRunningEffect(std::move(effect), 1);
    return true;
}

// The clock starts here, before apply() fills the first picture.
ColorFadeEffect::CFRunningEffect::CFRunningEffect(PixelOverlayModel* m, uint32_t colour, int32_t fadeIn,
                                                  int32_t fadeOut, bool autoDisable) :
    RunningEffect(m),
    m_colour(colour),
    m_start(PixelOverlayManager::INSTANCE.effectNow()),
    m_fadeIn(fadeIn),
    m_fadeOut(fadeOut),
    m_autoDisable(autoDisable) {
}

const std::string& ColorFadeEffect::CFRunningEffect::name() const {
    static const std::string NAME = "Color Fade";
    return NAME;
}

// Fractions are cut, not rounded: a channel of 255 at factor 0.5 becomes 127. The mask inside
// part() drops the higher channels left by the shifts.
void ColorFadeEffect::CFRunningEffect::fillScaled(float factor) {
    factor = std::clamp(factor, 0.0f, 1.0f);
    const auto part = [factor](uint32_t c) { return (int)(factor * (float)(c & 0xFF)); };
    model->fill(part(m_colour >> 16), part(m_colour >> 8), part(m_colour));
}

// With a fade-in of 1000 and a fade-out of 2000, t = 500 gives factor 0.5, t = 1000 gives 1, t =
// 2000 gives 0.5 again and t = 3000 gives 0. There is no hold between the two parts.
int32_t ColorFadeEffect::CFRunningEffect::update() {
    if (m_disablePending) {
        model->setState(PixelOverlayState::Disabled);
        return 0;
    }
    const int64_t t = PixelOverlayManager::INSTANCE.effectNow() - m_start;
    if (t < m_fadeIn) {
        fillScaled((float)t / (float)m_fadeIn);
        return FADE_STEP_MS;
    }
    // The test for a fade-out above 0 also keeps the division below from dividing by zero.
    if (m_fadeOut > 0 && t <= (int64_t)m_fadeIn + m_fadeOut) {
        fillScaled(1.0f - (float)(t - m_fadeIn) / (float)m_fadeOut);
        return FADE_STEP_MS;
    }
    // Steps are 25 ms apart and can miss the exact end, so the final level is set outright: black
    // after a fade-out, the full colour without one.
    fillScaled(m_fadeOut != 0 ? 0.0f : 1.0f);
    if (m_autoDisable) {
        // The final fill comes first; the state changes only on the next call.
        m_disablePending = true;
        return -1;
    }
    return 0;
}
