// Steps of the overlay effects on a 512 x 256 model (131,072 pixels): a
// text moving one pixel a step, a colour fade filling the model, and the
// rendering a text does once when it starts. Steps per second are in the
// "steps/s" counter.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "ColorFadeEffect.h"
#include "GraphicsLibrary.h"
#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "TextEffect.h"
#include "channeloutputthread.h"
#include "overlays/ChannelModel.h"

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 256;

// The effect thread never finds anything due: the benchmarks step the
// effects themselves.
int64_t frozenClock() {
    return 1000;
}

PixelOverlayModel* addModel(bool overlayBuffer) {
    PixelOverlayManager::INSTANCE.setEffectClock(&frozenClock);
    PixelOverlayModel* m = PixelOverlayManager::INSTANCE.addModel(
        overlaytest::channelModel("effect-bench-" + std::to_string(getpid()), 1, kWidth * kHeight * 3, kHeight));
    if (overlayBuffer) {
        m->getOverlayBuffer();
    }
    return m;
}

void cleanUp() {
    PixelOverlayManager::INSTANCE.Cleanup();
    PixelOverlayManager::INSTANCE.setEffectClock(nullptr);
    StopChannelOutputThread();
}

void stepsPerSecond(benchmark::State& state) {
    state.counters["steps/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// A scrolling picture the size a 48-point message of some 25 characters
// renders to: a stripe pattern, so every row copies lit and dark bytes.
std::vector<uint8_t> picture(int w, int h) {
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = (uint8_t)((i / 3) % 7 < 3 ? 255 : 0);
    }
    return rgb;
}

void BM_TextStep(benchmark::State& state) {
    PixelOverlayModel* m = addModel(true);
    const int w = 900;
    const int h = 60;
    const std::vector<uint8_t> rgb = picture(w, h);
    // A new pass whenever the picture has left the model.
    auto fresh = [&] {
        auto e = std::make_unique<TextEffect::TextMovementEffect>(m, kWidth, (kHeight - h) / 2);
        e->setImage(rgb, w, h);
        e->setMotion(1000, "R2L", false);
        return e;
    };
    auto effect = fresh();
    for (auto _ : state) {
        if (effect->update() == 0) {
            effect = fresh();
        }
    }
    stepsPerSecond(state);
    cleanUp();
}
BENCHMARK(BM_TextStep)->Unit(benchmark::kMicrosecond);

// Argument: whether the model has a shared overlay buffer (the fill then
// goes through it) or not (straight into its channels).
void BM_ColorFadeStep(benchmark::State& state) {
    PixelOverlayModel* m = addModel(state.range(0) != 0);
    // Always fading in: every step fills the whole model.
    ColorFadeEffect::CFRunningEffect fade(m, 0xFF8040, 1000000000, 0, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fade.update());
    }
    stepsPerSecond(state);
    cleanUp();
}
BENCHMARK(BM_ColorFadeStep)->ArgNames({ "overlayBuffer" })->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Rendering, once per started text: a centred one straight into the model,
// a scrolling one into its own picture.
void BM_TextStart(benchmark::State& state) {
    InitGraphicsLibrary("zuvd");
    PixelOverlayManager::INSTANCE.loadFonts();
    PixelOverlayModel* m = addModel(true);
    const std::string font = PixelOverlayManager::INSTANCE.mapFont("DejaVuSans");
    const std::string position = state.range(0) ? "R2L" : "Center";
    for (auto _ : state) {
        if (!TextEffect::doText(m, "Merry Christmas 2026!", 255, 0, 0, font, 48, true, position, 40, "false", 0)) {
            state.SkipWithError("the text did not render");
            break;
        }
    }
    stepsPerSecond(state);
    cleanUp();
}
BENCHMARK(BM_TextStart)->ArgNames({ "scrolling" })->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
