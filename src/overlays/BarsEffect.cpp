/*
 * Checks the text arguments of a bands-of-colour overlay, turns them into one flat colour list and
 * moves that list across a model over time. apply() bounds the values, builds the running effect,
 * draws its first picture, then sets the model's state if asked and hands the effect over. From
 * then on update() works out from the clock how far the current pass has got and gives draw() that
 * fraction, so a late call skips ahead instead of slowing the bands.
 */
#include "BarsEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "common.h"
#include "log.h"

namespace {

constexpr int32_t BARS_STEP_MS = 25;
// A day is 86,400,000 ms, which fits an int32_t, so apply() can narrow the clamped cycle without
// loss.
constexpr int64_t MAX_CYCLE_MS = 24 * 3600 * 1000;
constexpr int64_t MAX_ITERATIONS = 1000000;
// More bands than this cannot show on any model; a repetition count that
// would build a longer list is cut.
constexpr size_t MAX_COLOURS = 4096;

void addArg(std::vector<Command::CommandArg>& args, const char* name, const char* type, const char* description,
            int min, int max, const char* def) {
    args.emplace_back(name, type, description);
    args.back().min = min;
    args.back().max = max;
    if (def) {
        args.back().defaultValue = def;
    }
}

} // namespace

// The order here is the order apply() reads: values[0] to values[4], then the colours from
// values[5] on. The ranges are narrower than what apply() accepts, which takes negative
// iterations, for instance.
BarsEffect::BarsEffect() : PixelOverlayEffect("Bars") {
    args.emplace_back("Direction", "string", "Direction");
    args.back().contents = { "Up", "Down", "Left", "Right" };
    addArg(args, "time", "int", "Time (ms)", 1, 60000, "2000");
    addArg(args, "iterations", "int", "Iterations", 1, 30, "1");
    addArg(args, "colorRep", "int", "Color Rep.", 1, 5, "1");
    addArg(args, "colors", "int", "Num Colors", 1, 5, "3");
    addArg(args, "Color1", "color", "Color 1", -1, -1, "#FF0000");
    addArg(args, "Color2", "color", "Color 2", -1, -1, "#00FF00");
    addArg(args, "Color3", "color", "Color 3", -1, -1, "#0000FF");
    addArg(args, "Color4", "color", "Color 4", -1, -1, "#FFFFFF");
    addArg(args, "Color5", "color", "Color 5", -1, -1, "#000000");
}

bool BarsEffect::apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>& values) {
    if (values.size() < 5) {
        LogInfo(VB_CHANNELOUT, "Bars Effect: not enough args\n");
        return false;
    }
    const std::string& dir = values[0];
    // Text that matches none of the names falls to 2, left.
    const uint32_t direction = dir == "Up" ? 0 : dir == "Down" ? 1 : dir == "Right" ? 3 : 2;
    int64_t cycle = 0;
    int64_t iterations = 0;
    int64_t repetitions = 0;
    int64_t count = 0;
    if (!overlayargs::parseInt(values[1], INT32_MIN, INT32_MAX, cycle) ||
        !overlayargs::parseInt(values[2], -MAX_ITERATIONS, MAX_ITERATIONS, iterations) ||
        !overlayargs::parseInt(values[3], INT32_MIN, INT32_MAX, repetitions) ||
        !overlayargs::parseInt(values[4], INT32_MIN, INT32_MAX, count)) {
        LogWarn(VB_CHANNELOUT, "Bars Effect: time, iterations, repetitions or colour count not a number\n");
        return false;
    }
    // Only the colours given can be used; without one there is nothing to
    // draw.
    const int64_t given = (int64_t)values.size() - 5;
    if (count > given) {
        LogWarn(VB_CHANNELOUT, "Bars Effect: %lld colours asked for, %lld given\n", (long long)count, (long long)given);
        count = given;
    }
    // Zero and negative counts end here, before count is used as a divisor below.
    if (count < 1) {
        LogWarn(VB_CHANNELOUT, "Bars Effect: no colours\n");
        return false;
    }
    // A cycle of no time would divide by zero.
    cycle = std::clamp<int64_t>(cycle, 1, MAX_CYCLE_MS);
    // Three colours allow 4096 / 3 = 1365 repetitions, a list of 4095. The inner max matters for a
    // count above 4096, where the quotient is 0 and clamp would get its bounds in the wrong order.
    repetitions = std::clamp<int64_t>(repetitions, 1, std::max<int64_t>(1, (int64_t)MAX_COLOURS / count));

    std::vector<uint32_t> pattern;
    for (int64_t i = 0; i < count; ++i) {
        uint32_t c = 0;
        if (!PixelOverlayManager::mapColor(values[5 + i], c)) {
            LogWarn(VB_CHANNELOUT, "Bars Effect: '%s' is not a colour\n", LogExcerpt(values[5 + i]).c_str());
            return false;
        }
        pattern.push_back(c);
    }
    std::vector<uint32_t> colours;
    colours.reserve(pattern.size() * repetitions);
    for (int64_t r = 0; r < repetitions; ++r) {
        colours.insert(colours.end(), pattern.begin(), pattern.end());
    }

    const bool autoDisable = overlayargs::enables(autoState);
    auto effect = std::make_unique<BarsRunningEffect>(model, direction, (int32_t)cycle, (int32_t)iterations,
                                                      std::move(colours), autoDisable);
    // The first picture is drawn before the model shows: a frame sent in
    // between would flash the model's old picture.
    effect->draw(0.0f);
    if (autoDisable) {
        model->setState(PixelOverlayStateFromText(autoState));
    }
    model->setRunningEffect(std::move(effect), 1);
    return true;
}

BarsEffect::BarsRunningEffect::BarsRunningEffect(PixelOverlayModel* m, uint32_t direction, int32_t cycleMS,
                                                 int32_t iterations, std::vector<uint32_t> colours, bool autoDisable) :
    RunningEffect(m),
    m_direction(direction),
    m_start(PixelOverlayManager::INSTANCE.effectNow()),
    m_iterations(iterations),
    m_cycleMS(std::max(cycleMS, 1)),
    m_colours(std::move(colours)),
    m_autoDisable(autoDisable) {
}

const std::string& BarsEffect::BarsRunningEffect::name() const {
    static const std::string NAME = "Bars";
    return NAME;
}

void BarsEffect::BarsRunningEffect::draw(float offset) {
    const int w = model->getWidth();
    const int h = model->getHeight();
    const bool rows = m_direction < 2;
    const int lines = rows ? h : w;
    const int length = rows ? w : h;
    const size_t n = m_colours.size();
    if (n == 0 || lines < 1) {
        return;
    }
    for (int i = 0; i < lines; ++i) {
        float p = offset + (float)i / (float)lines;
        if (p > 1.0f) {
            p -= 1.0f;
        }
        // p stays within [0, 1] for offsets within [0, 1]; the clamp keeps
        // rounding from reaching past the list.
        const size_t k = (size_t)std::clamp((float)n * p, 0.0f, (float)n);
        const uint32_t c = k < n ? m_colours[k] : m_colours[0];
        const int r = (c >> 16) & 0xFF;
        const int g = (c >> 8) & 0xFF;
        const int b = c & 0xFF;
        // A line at a time: each of its pixels set as setPixelValue sets it.
        switch (m_direction) {
        // As the offset grows, a colour moves to lower values of i. Here that is towards row 0;
        // the mirrored cases count from the far edge, so their bands run the other way.
        case 0:
            model->fillRect(0, i, length, 1, r, g, b);
            break;
        case 1:
            model->fillRect(0, h - 1 - i, length, 1, r, g, b);
            break;
        case 3:
            model->fillRect(w - 1 - i, 0, 1, length, r, g, b);
            break;
        default:
            model->fillRect(i, 0, 1, length, r, g, b);
            break;
        }
    }
}

int32_t BarsEffect::BarsRunningEffect::update() {
    if (m_disablePending) {
        model->setState(PixelOverlayState::Disabled);
        return 0;
    }
    const int64_t t = PixelOverlayManager::INSTANCE.effectNow() - m_start;
    if (t <= m_cycleMS) {
        // The bands pass `iterations` times in one cycle; only the part of
        // the current pass matters, in (0, 1] (a negative count runs them
        // backwards).
        float d = (float)m_iterations * ((float)t / (float)m_cycleMS);
        // A d of 2.5 loses ceil(1.5) = 2 and becomes 0.5; a d of exactly 2 becomes 1, the end of a
        // pass. Below zero, -0.25 loses floor(-0.25) = -1 and becomes 0.75.
        if (d > 1.0f) {
            d -= std::ceil(d - 1.0f);
        } else if (d < 0.0f) {
            d -= std::floor(d);
        }
        draw(d);
        return BARS_STEP_MS;
    }
    draw(0.0f);
    if (m_autoDisable) {
        // The closing picture is drawn in this call and the model is disabled only in the next
        // one, by the branch at the top. Without auto-disable the state is left alone and the
        // bands stay where they stopped.
        m_disablePending = true;
        return -1;
    }
    return 0;
}
