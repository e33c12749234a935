// Colour modes: rainbows and colour loops, twinkles, sparkles and glitter.
// The random ones are stateless where they can be: a pixel's twinkle is a
// hash of its index and its current cycle, so any length costs no memory.

#include "ModeSupport.h"

using namespace modes;

namespace {

// The whole segment in one colour going round the wheel.
uint16_t mode_hue_cycle() {
    Segment& seg = SEG();
    seg.fill(seg.color_wheel(cyclePos8(cycleMs(seg.speed, 1000, 30000))));
    return FRAMETIME();
}

// A rainbow laid along the strip, flowing; intensity packs more turns in.
uint16_t mode_rainbow_flow() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t turns = 1 + seg.intensity / 32;
    const uint8_t shift = cyclePos8(cycleMs(seg.speed, 500, 20000));
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, seg.color_wheel(uint8_t(i * 256u * turns / len + shift)));
    }
    return FRAMETIME();
}

// The palette laid along the strip, flowing.
uint16_t mode_palette_flow() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t turns = 1 + seg.intensity / 48;
    const uint8_t shift = cyclePos8(cycleMs(seg.speed, 500, 20000));
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, pal(uint8_t(i * 256u * turns / len - shift)));
    }
    return FRAMETIME();
}

// The palette in hard steps that shift one step at a time.
uint16_t mode_colour_steps() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t steps = 2 + seg.intensity / 32;
    const uint32_t step = NOW() / cycleMs(seg.speed, 100, 3000);
    for (uint16_t i = 0; i < len; ++i) {
        const uint32_t band = (uint32_t(i) * steps / len + step) % steps;
        seg.setPixelColor(i, pal(uint8_t(band * 256 / steps)));
    }
    return FRAMETIME();
}

// Brightness 0..255..0 of a pixel's twinkle: each pixel has its own
// cycle length and phase, and lights up in a share of its cycles.
uint8_t twinkleLevel(uint16_t i, uint32_t periodMs, uint8_t density, uint8_t& hue) {
    const uint32_t h = hash32(i, 0x5151);
    const uint32_t period = periodMs + (h & 0x3FF) * periodMs / 1024;
    const uint32_t t = NOW() + (h >> 8) % period;
    const uint32_t n = t / period;
    const uint32_t hn = hash32(i, n);
    hue = uint8_t(hn >> 8);
    if (uint8_t(hn) > density) {
        return 0;
    }
    // One division for the cycle and its remainder; under 65536 ms the
    // scaled remainder fits 32 bits (a 64-bit division costs far more).
    const uint32_t into = t - n * period;
    const uint32_t phase = period < 65536 ? (into << 16) / period : uint32_t(uint64_t(into) * 65536 / period);
    return uint8_t(triangle16(uint16_t(phase)) >> 8);
}

// Pixels that light up softly and fade again, colour 1 over colour 2.
uint16_t mode_twinkle() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t period = cycleMs(seg.speed, 300, 6000);
    for (uint16_t i = 0; i < len; ++i) {
        uint8_t hue;
        const uint8_t level = twinkleLevel(i, period, uint8_t(seg.intensity / 2 + 16), hue);
        seg.setPixelColor(i, color_blend(SLOT(1), palOrSlot(hue, 0), level));
    }
    return FRAMETIME();
}

// Twinkles in palette colours on black.
uint16_t mode_twinkle_palette() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t period = cycleMs(seg.speed, 300, 6000);
    for (uint16_t i = 0; i < len; ++i) {
        uint8_t hue;
        const uint8_t level = twinkleLevel(i, period, uint8_t(seg.intensity / 2 + 16), hue);
        seg.setPixelColor(i, pal(hue, level));
    }
    return FRAMETIME();
}

// Single-frame sparks of colour 1 on colour 2; intensity makes more of them.
uint16_t mode_sparkle() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    seg.fill(SLOT(1));
    const uint32_t sparks = 1 + uint32_t(len) * seg.intensity / 2048;
    // The colour is drawn before the place, in statements of their own: as
    // arguments their order would be the compiler's choice, and so would the
    // picture.
    for (uint32_t k = 0; k < sparks; ++k) {
        const uint32_t colour = palOrSlot(random8(), 0);
        seg.setPixelColor(random16(len), colour);
    }
    return uint16_t(FRAMETIME() + (255 - seg.speed) / 4);
}

// A flowing rainbow with white glitter thrown on.
uint16_t mode_glitter_rainbow() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint8_t shift = cyclePos8(cycleMs(seg.speed, 800, 20000));
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, seg.color_wheel(uint8_t(i * 256u / len + shift)));
    }
    const uint32_t sparks = 1 + uint32_t(len) * seg.intensity / 4096;
    for (uint32_t k = 0; k < sparks; ++k) {
        if (random8() < 128 || len == 1) {
            seg.setPixelColor(random16(len), 0xFFFFFF);
        }
    }
    return FRAMETIME();
}

// Pixels turn to colour 1 one by one in random order, then back to colour 2.
uint16_t mode_dissolve() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t period = cycleMs(seg.speed, 1000, 20000);
    const uint16_t pos = cyclePos16(period);
    const bool filling = pos < 32768;
    const uint32_t threshold = (pos & 0x7FFF) * 2u;
    const uint32_t n = cycleCount(period);
    for (uint16_t i = 0; i < len; ++i) {
        const bool turned = (hash32(i, n) & 0xFFFF) < threshold;
        const bool lit = filling ? turned : !turned;
        seg.setPixelColor(i, lit ? palOrSlot(uint8_t(hash32(i) >> 24), 0) : SLOT(1));
    }
    return FRAMETIME();
}

// Dots of random palette colour that appear and fade out.
uint16_t mode_confetti() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    seg.fadeToBlackBy(uint8_t(8 + seg.speed / 8));
    const uint32_t dots = 1 + uint32_t(len) * seg.intensity / 8192;
    for (uint32_t k = 0; k < dots; ++k) {
        const uint32_t colour = pal(uint8_t(random8() + NOW() / 64)); // before the place, as in sparkle
        seg.setPixelColor(random16(len), colour);
    }
    return FRAMETIME();
}

// Few, slow, white-ish stars over a dark sky in colour 2.
uint16_t mode_starlight() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t period = cycleMs(seg.speed, 1500, 12000);
    for (uint16_t i = 0; i < len; ++i) {
        uint8_t hue;
        const uint8_t level = twinkleLevel(i, period, uint8_t(8 + seg.intensity / 6), hue);
        const uint32_t star = color_blend(0xFFFFFF, palOrSlot(hue, 0), 64);
        seg.setPixelColor(i, color_blend(dim(SLOT(1), 40), star, level));
    }
    return FRAMETIME();
}

// Stripes of colour 1 and colour 2, diagonal on a matrix, drifting along.
uint16_t mode_candy_stripes() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t width = 2 + seg.intensity / 16;
    const uint32_t shift = NOW() / std::max<uint32_t>(1, cycleMs(seg.speed, 10, 300));
    for (uint16_t i = 0; i < len; ++i) {
        const uint32_t k = (i + shift) % (2 * width);
        const uint8_t edge = k < width ? uint8_t(std::min<uint32_t>(255, k * 512 / width))
                                       : uint8_t(std::min<uint32_t>(255, (2 * width - k) * 512 / width));
        seg.setPixelColor(i, color_blend(SLOT(1), palOrSlot(0, 0), edge));
    }
    return FRAMETIME();
}

// The whole segment blends over to a new random colour every so often.
uint16_t mode_random_colours() {
    Segment& seg = SEG();
    const uint32_t period = cycleMs(seg.speed, 500, 10000);
    const uint32_t n = cycleCount(period);
    const uint32_t from = seg.color_wheel(uint8_t(hash32(n - 1) >> 8));
    const uint32_t to = seg.color_wheel(uint8_t(hash32(n) >> 8));
    const uint16_t into = cyclePos16(period);
    const uint32_t blendTime = 1 + (255 - seg.intensity) * 256u;
    seg.fill(color_blend(from, to, uint16_t(std::min<uint32_t>(255, into * 255u / blendTime))));
    return FRAMETIME();
}

// Hues rolling along in slow waves of saturation.
uint16_t mode_hue_waves() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint8_t t = cyclePos8(cycleMs(seg.speed, 1000, 30000));
    const uint32_t spread = 16 + seg.intensity;
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t x = uint8_t(i * spread / len);
        const uint8_t hue = uint8_t(sin8(uint8_t(x + t)) / 2 + x + t);
        seg.setPixelColor(i, hsv(hue, uint8_t(160 + sin8(uint8_t(x * 3 - t * 2)) / 3), 255));
    }
    return FRAMETIME();
}

const char _data_HUE_CYCLE[] = "Hue Cycle@!;;!;01";
const char _data_RAINBOW_FLOW[] = "Rainbow Flow@!,Turns;;!;1";
const char _data_PALETTE_FLOW[] = "Palette Flow@!,Turns;;!;1";
const char _data_COLOUR_STEPS[] = "Colour Steps@!,Steps;;!;1";
const char _data_TWINKLE[] = "Twinkle@!,Density;!,!;!;1";
const char _data_TWINKLE_PALETTE[] = "Twinkle Palette@!,Density;;!;1";
const char _data_SPARKLE[] = "Sparkle@!,Density;!,!;!;1";
const char _data_GLITTER_RAINBOW[] = "Glitter Rainbow@!,Glitter;;!;1";
const char _data_DISSOLVE[] = "Dissolve@!;!,!;!;1";
const char _data_CONFETTI[] = "Confetti@!,Density;;!;1";
const char _data_STARLIGHT[] = "Starlight@!,Stars;!,!;!;1";
const char _data_CANDY_STRIPES[] = "Candy Stripes@!,Width;!,!;!;1";
const char _data_RANDOM_COLOURS[] = "Random Colours@!,Blend;;!;01";
const char _data_HUE_WAVES[] = "Hue Waves@!,Spread;;;1";

} // namespace

void addColourModes(WS2812FX& s) {
    s.addEffect(31, &mode_hue_cycle, _data_HUE_CYCLE);
    s.addEffect(32, &mode_rainbow_flow, _data_RAINBOW_FLOW);
    s.addEffect(33, &mode_palette_flow, _data_PALETTE_FLOW);
    s.addEffect(34, &mode_colour_steps, _data_COLOUR_STEPS);
    s.addEffect(35, &mode_twinkle, _data_TWINKLE);
    s.addEffect(36, &mode_twinkle_palette, _data_TWINKLE_PALETTE);
    s.addEffect(37, &mode_sparkle, _data_SPARKLE);
    s.addEffect(38, &mode_glitter_rainbow, _data_GLITTER_RAINBOW);
    s.addEffect(39, &mode_dissolve, _data_DISSOLVE);
    s.addEffect(40, &mode_confetti, _data_CONFETTI);
    s.addEffect(41, &mode_starlight, _data_STARLIGHT);
    s.addEffect(42, &mode_candy_stripes, _data_CANDY_STRIPES);
    s.addEffect(43, &mode_random_colours, _data_RANDOM_COLOURS);
    s.addEffect(44, &mode_hue_waves, _data_HUE_WAVES);
}
