// Whole-segment modes: solid, blinks and strobes, breathing and fades,
// wipes and sweeps.

#include "ModeSupport.h"

using namespace modes;

namespace modes {

uint16_t fallbackFlow() {
    const uint16_t len = LEN();
    const uint8_t shift = cyclePos8(cycleMs(SEG().speed, 1000, 20000));
    for (uint16_t i = 0; i < len; ++i) {
        SEG().setPixelColor(i, pal(uint8_t(i * 256u / len + shift)));
    }
    return FRAMETIME();
}

} // namespace modes

namespace {

uint16_t mode_static() {
    SEG().fill(SLOT(0));
    return 350;
}

// Colour 1 and colour 2 in turn; intensity is the share of colour 1.
uint16_t mode_on_off() {
    Segment& seg = SEG();
    const uint32_t period = cycleMs(seg.speed, 100, 3000);
    const bool on = cyclePos8(period) < std::max<uint8_t>(seg.intensity, 8);
    seg.fill(on ? palOrSlot(0, 0) : SLOT(1));
    return FRAMETIME();
}

// The palette's colours one after the other, each shown for one blink.
uint16_t mode_palette_blink() {
    Segment& seg = SEG();
    const uint32_t period = cycleMs(seg.speed, 150, 3000);
    const uint32_t n = cycleCount(period);
    const bool on = cyclePos8(period) < std::max<uint8_t>(seg.intensity, 8);
    seg.fill(on ? pal(uint8_t(n * 37)) : SLOT(1));
    return FRAMETIME();
}

// A short bright flash, then a dark gap that intensity lengthens.
uint16_t mode_strobe_flash() {
    Segment& seg = SEG();
    const uint32_t period = cycleMs(seg.speed, 60, 1500) + seg.intensity * 4u;
    const bool flash = (NOW() % period) < std::max<uint32_t>(FRAMETIME() + 5, period / 8);
    seg.fill(flash ? palOrSlot(0, 0) : SLOT(1));
    return FRAMETIME();
}

// Bursts of quick flashes separated by a pause; intensity sets the count.
uint16_t mode_strobe_burst() {
    Segment& seg = SEG();
    const uint32_t flashes = 2 + seg.intensity / 32;
    const uint32_t flashMs = 2u * FRAMETIME() + 10;
    const uint32_t period = flashes * flashMs * 2 + cycleMs(seg.speed, 200, 2500);
    const uint32_t t = NOW() % period;
    const bool lit = t < flashes * flashMs * 2 && (t / flashMs) % 2 == 0;
    seg.fill(lit ? palOrSlot(uint8_t(NOW() / period * 29), 0) : SLOT(1));
    return FRAMETIME();
}

// Colour 1 swells and sinks over colour 2 like slow breath; intensity sets
// how deep it sinks.
uint16_t mode_breathe() {
    Segment& seg = SEG();
    const uint8_t wave = sin8(cyclePos8(cycleMs(seg.speed, 800, 8000)) - 64);
    const uint8_t floor = uint8_t(255 - seg.intensity);
    const uint8_t level = uint8_t(floor + (255 - floor) * wave / 255);
    const uint16_t len = LEN();
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, color_blend(SLOT(1), palOrSlot(uint8_t(i * 256u / len), 0), level));
    }
    return FRAMETIME();
}

// Back and forth between colour 1 and colour 2 in straight lines.
uint16_t mode_fade_between() {
    Segment& seg = SEG();
    const uint16_t tri = triangle16(cyclePos16(cycleMs(seg.speed, 500, 10000)));
    seg.fill(color_blend(SLOT(0), SLOT(1), uint16_t(tri >> 8)));
    return FRAMETIME();
}

// The whole segment glides through the palette, one colour at a time.
uint16_t mode_palette_fade() {
    Segment& seg = SEG();
    seg.fill(pal(cyclePos8(cycleMs(seg.speed, 2000, 60000))));
    return FRAMETIME();
}

// Colour 1 fills the segment from the start, then colour 2 does; intensity
// softens the front.
uint16_t mode_wipe() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint16_t pos = cyclePos16(cycleMs(seg.speed, 600, 12000));
    const bool second = pos >= 32768;
    const uint32_t front = uint32_t(pos & 0x7FFF) * (len + 1u) / 32768u;
    const uint32_t fg = second ? SLOT(1) : palOrSlot(0, 0);
    const uint32_t bg = second ? palOrSlot(0, 0) : SLOT(1);
    const uint16_t soft = uint16_t(1 + seg.intensity * len / 1024u);
    for (uint16_t i = 0; i < len; ++i) {
        if (i < front) {
            seg.setPixelColor(i, fg);
        } else if (i < front + soft) {
            seg.setPixelColor(i, color_blend(fg, bg, uint16_t((i - front + 1) * 255u / (soft + 1))));
        } else {
            seg.setPixelColor(i, bg);
        }
    }
    return FRAMETIME();
}

// Colour 1 wipes in and is drawn back out the way it came.
uint16_t mode_wipe_return() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t front = uint32_t(triangle16(cyclePos16(cycleMs(seg.speed, 800, 12000)))) * (len + 1u) / 65536u;
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, i < front ? palOrSlot(uint8_t(i * 256u / len), 0) : SLOT(1));
    }
    return FRAMETIME();
}

// Every wipe brings a new random colour over the last one.
uint16_t mode_random_wipe() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t period = cycleMs(seg.speed, 500, 8000);
    const uint32_t n = cycleCount(period);
    const uint32_t now = hsv(uint8_t(hash32(n)), 255, 255);
    const uint32_t before = hsv(uint8_t(hash32(n - 1)), 255, 255);
    const uint32_t front = uint32_t(cyclePos16(period)) * (len + 1u) / 65536u;
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, i < front ? now : before);
    }
    return FRAMETIME();
}

// A wipe from the middle out to both ends, then back in with colour 2.
uint16_t mode_centre_wipe() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint16_t pos = cyclePos16(cycleMs(seg.speed, 600, 10000));
    const uint32_t reach = uint32_t(triangle16(pos)) * (len / 2 + 1u) / 65536u;
    const int mid = len / 2;
    for (int i = 0; i < len; ++i) {
        const int d = i < mid ? mid - 1 - i : i - mid;
        seg.setPixelColor(i, uint32_t(d) < reach ? palOrSlot(uint8_t(d * 512u / len), 0) : SLOT(1));
    }
    return FRAMETIME();
}

// A palette gradient that slides back and forth; intensity spreads it.
uint16_t mode_gradient_sweep() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint8_t swing = uint8_t(triangle16(cyclePos16(cycleMs(seg.speed, 1000, 16000))) >> 8);
    const uint32_t spread = 64 + seg.intensity;
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, pal(uint8_t(i * spread / len + swing)));
    }
    return FRAMETIME();
}

// Two wipes from both ends that meet in the middle and part again.
uint16_t mode_split_sweep() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t reach = uint32_t(triangle16(cyclePos16(cycleMs(seg.speed, 600, 10000)))) * (len / 2 + 1u) / 65536u;
    for (uint16_t i = 0; i < len; ++i) {
        const uint16_t fromEnd = std::min<uint16_t>(i, uint16_t(len - 1 - i));
        seg.setPixelColor(i, fromEnd < reach ? palOrSlot(0, 0) : palOrSlot(128, 1));
    }
    return FRAMETIME();
}

// Two quick beats and a rest; intensity sharpens the beats.
uint16_t mode_heartbeat() {
    Segment& seg = SEG();
    const uint32_t period = cycleMs(seg.speed, 400, 2400);
    const uint32_t t = NOW() % period;
    const uint32_t beat = period / 6;
    auto pulse = [&](uint32_t start) -> uint8_t {
        if (t < start || t >= start + beat) {
            return 0;
        }
        const uint32_t into = t - start;
        const uint32_t rise = std::max<uint32_t>(1, beat * (256 - seg.intensity) / 512);
        return into < rise ? uint8_t(255 * into / rise) : uint8_t(255 - 255 * (into - rise) / (beat - rise + 1));
    };
    const uint8_t level = std::max(pulse(0), uint8_t(pulse(beat + beat / 2) * 3 / 4));
    seg.fill(color_blend(SLOT(1), palOrSlot(0, 0), level));
    return FRAMETIME();
}

const char _data_STATIC[] = "Solid";
const char _data_ON_OFF[] = "On Off@!,Duty;!,!;!;01";
const char _data_PALETTE_BLINK[] = "Palette Blink@!,Duty;,!;!;1";
const char _data_STROBE_FLASH[] = "Strobe Flash@!,Gap;!,!;!;01";
const char _data_STROBE_BURST[] = "Strobe Burst@!,Flashes;!,!;!;01";
const char _data_BREATHE[] = "Breathe@!,Depth;!,!;!;01;sx=64";
const char _data_FADE_BETWEEN[] = "Fade Between@!;!,!;;01";
const char _data_PALETTE_FADE[] = "Palette Fade@!;;!;01";
const char _data_WIPE[] = "Wipe@!,Softness;!,!;!;1";
const char _data_WIPE_RETURN[] = "Wipe Return@!;!,!;!;1";
const char _data_RANDOM_WIPE[] = "Random Wipe@!;;;1";
const char _data_CENTRE_WIPE[] = "Centre Wipe@!;!,!;!;1";
const char _data_GRADIENT_SWEEP[] = "Gradient Sweep@!,Spread;;!;1";
const char _data_SPLIT_SWEEP[] = "Split Sweep@!;!,!;!;1";
const char _data_HEARTBEAT[] = "Heartbeat@!,Sharpness;!,!;!;01;sx=96";

} // namespace

void addBasicModes(WS2812FX& s) {
    s.addEffect(0, &mode_static, _data_STATIC);
    s.addEffect(1, &mode_on_off, _data_ON_OFF);
    s.addEffect(2, &mode_palette_blink, _data_PALETTE_BLINK);
    s.addEffect(3, &mode_strobe_flash, _data_STROBE_FLASH);
    s.addEffect(4, &mode_strobe_burst, _data_STROBE_BURST);
    s.addEffect(5, &mode_breathe, _data_BREATHE);
    s.addEffect(6, &mode_fade_between, _data_FADE_BETWEEN);
    s.addEffect(7, &mode_palette_fade, _data_PALETTE_FADE);
    s.addEffect(8, &mode_wipe, _data_WIPE);
    s.addEffect(9, &mode_wipe_return, _data_WIPE_RETURN);
    s.addEffect(10, &mode_random_wipe, _data_RANDOM_WIPE);
    s.addEffect(11, &mode_centre_wipe, _data_CENTRE_WIPE);
    s.addEffect(12, &mode_gradient_sweep, _data_GRADIENT_SWEEP);
    s.addEffect(13, &mode_split_sweep, _data_SPLIT_SWEEP);
    s.addEffect(14, &mode_heartbeat, _data_HEARTBEAT);
}
