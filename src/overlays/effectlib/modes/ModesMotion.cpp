// Modes that move along the strip: scanners, chases, theatre lights,
// running lights, comets and bouncing things.

#include <cmath>

#include "ModeSupport.h"

using namespace modes;

namespace {

// Position 0..len-1 of something going back and forth over the strip.
uint16_t bouncePos(uint32_t periodMs, uint16_t len, uint16_t phase = 0) {
    const uint16_t tri = triangle16(uint16_t(cyclePos16(periodMs) + phase));
    return uint16_t(uint32_t(tri) * (len - 1u) / 65535u);
}

// Paints a soft dot of the given radius at a fractional position.
void softDot(Segment& seg, uint16_t len, float pos, float radius, uint32_t c) {
    const int lo = std::max(0, int(std::floor(pos - radius)));
    const int hi = std::min(int(len) - 1, int(std::ceil(pos + radius)));
    for (int i = lo; i <= hi; ++i) {
        const float d = std::fabs(float(i) - pos) / (radius + 0.5f);
        if (d < 1.0f) {
            seg.setPixelColor(i, color_add(seg.getPixelColor(i), dim(c, uint8_t(255 * (1.0f - d)))));
        }
    }
}

// An eye going back and forth, leaving a fading tail; intensity sets the tail.
uint16_t mode_scanner() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    seg.fadeToBlackBy(uint8_t(255 - std::min(seg.intensity, uint8_t(250))));
    const uint16_t pos = bouncePos(cycleMs(seg.speed, 500, 8000), len);
    seg.setPixelColor(pos, palOrSlot(uint8_t(pos * 256u / len), 0));
    if (len == 1 && seg.call % 2) {
        seg.setPixelColor(0, SLOT(1));
    }
    return FRAMETIME();
}

// Two eyes starting at the two ends, crossing in the middle.
uint16_t mode_twin_scanner() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    seg.fadeToBlackBy(uint8_t(255 - std::min(seg.intensity, uint8_t(250))));
    const uint32_t period = cycleMs(seg.speed, 500, 8000);
    seg.setPixelColor(bouncePos(period, len), palOrSlot(0, 0));
    seg.setPixelColor(bouncePos(period, len, 32768), palOrSlot(128, 1));
    return FRAMETIME();
}

// A wide soft band of palette colour sweeping over colour 2.
uint16_t mode_soft_scanner() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    seg.fill(SLOT(1));
    const float pos = float(triangle16(cyclePos16(cycleMs(seg.speed, 800, 10000)))) * (len - 1) / 65535.0f;
    const float radius = 1.0f + len * (seg.intensity + 16) / 1024.0f;
    softDot(seg, len, pos, radius, pal(uint8_t(NOW() / 40)));
    return FRAMETIME();
}

// Blocks of colour 1 separated by colour 2, running along; intensity
// widens the gaps.
uint16_t mode_block_chase() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint16_t block = uint16_t(std::max(1, len / 20 + 1));
    const uint16_t gap = uint16_t(1 + seg.intensity * block / 64);
    const uint16_t unit = uint16_t(block + gap);
    const uint32_t shift = NOW() / std::max<uint32_t>(1, cycleMs(seg.speed, 8, 300));
    for (uint16_t i = 0; i < len; ++i) {
        const uint32_t k = (i + shift) % unit;
        seg.setPixelColor(i, k < block ? palOrSlot(uint8_t(((i + shift) / unit) * 40), 0) : SLOT(1));
    }
    return FRAMETIME();
}

// The palette laid along the strip in bands that run forward.
uint16_t mode_palette_chase() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t band = 2 + seg.intensity / 8;
    const uint32_t shift = NOW() / std::max<uint32_t>(1, cycleMs(seg.speed, 8, 250));
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, pal(uint8_t(((i + shift) / band) * 23 + (i + shift) % band)));
    }
    return FRAMETIME();
}

// The three colours in equal bands, chasing each other.
uint16_t mode_tricolour_chase() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t band = 1 + seg.intensity / 16;
    const uint32_t shift = NOW() / std::max<uint32_t>(1, cycleMs(seg.speed, 10, 400));
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, SLOT(((i + shift) / band) % 3));
    }
    return FRAMETIME();
}

// Every few pixels one lit, the lit ones stepping on like theatre bulbs.
uint16_t mode_theatre() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t spacing = 2 + seg.intensity / 64;
    const uint32_t step = NOW() / cycleMs(seg.speed, 40, 600);
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, (i + step) % spacing == 0 ? palOrSlot(uint8_t(i * 256u / len), 0) : SLOT(1));
    }
    return FRAMETIME();
}

// Theatre bulbs in rainbow colours that also drift round the colour wheel.
uint16_t mode_theatre_rainbow() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t spacing = 2 + seg.intensity / 64;
    const uint32_t step = NOW() / cycleMs(seg.speed, 40, 600);
    const uint8_t hue = uint8_t(NOW() / 20);
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, (i + step) % spacing == 0 ? seg.color_wheel(uint8_t(hue + i * 3)) : SLOT(1));
    }
    return FRAMETIME();
}

// Sine-shaped swells of colour 1 over colour 2 that travel along.
uint16_t mode_running_lights() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t wave = 4 + (255 - seg.intensity) / 4;
    const uint8_t shift = cyclePos8(cycleMs(seg.speed, 300, 6000));
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t level = sin8(uint8_t(i * 256u / wave - shift));
        seg.setPixelColor(i, color_blend(SLOT(1), palOrSlot(uint8_t(i * 256u / len), 0), level));
    }
    return FRAMETIME();
}

// Two trains of swells in opposite directions, colour 1 and colour 3.
uint16_t mode_running_dual() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t wave = 4 + (255 - seg.intensity) / 4;
    const uint8_t shift = cyclePos8(cycleMs(seg.speed, 300, 6000));
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t a = scale8(sin8(uint8_t(i * 256u / wave - shift)), 200);
        const uint8_t b = scale8(sin8(uint8_t(i * 256u / wave + shift + 64)), 200);
        seg.setPixelColor(i,
                          color_add(color_blend(SLOT(1), SLOT(0), a), dim(SLOT(2) ? SLOT(2) : hsv(160, 255, 255), b)));
    }
    return FRAMETIME();
}

// One comet round and round, its tail fading behind it.
uint16_t mode_comet() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    seg.fadeToBlackBy(uint8_t(std::max(8, 255 - seg.intensity)));
    const uint32_t period = cycleMs(seg.speed, 300, 8000);
    const uint16_t pos = uint16_t(uint32_t(cyclePos16(period)) * len / 65536u);
    seg.setPixelColor(pos, palOrSlot(uint8_t(cycleCount(period) * 50), 0));
    if (len == 1) {
        seg.setPixelColor(0, dim(palOrSlot(0, 0), sin8(cyclePos8(period))));
    }
    return FRAMETIME();
}

// Balls dropped under gravity that bounce and lose height; intensity sets
// how many.
uint16_t mode_bouncing_balls() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    constexpr int MAX_BALLS = 8;
    struct Ball {
        uint32_t thrownAt;
        float speed;
    };
    Ball* balls = state<Ball>(MAX_BALLS);
    if (!balls) {
        return fallbackFlow();
    }
    const int count = 1 + seg.intensity * (MAX_BALLS - 1) / 255;
    const float gravity = -0.5f - seg.speed / 128.0f; // in strip lengths per s²
    seg.fill(SLOT(1));
    for (int b = 0; b < count; ++b) {
        if (balls[b].speed <= 0.05f) {
            balls[b].thrownAt = NOW();
            balls[b].speed = std::sqrt(-2.0f * gravity) * (1.0f - b * 0.07f);
        }
        const float t = (NOW() - balls[b].thrownAt) / 1000.0f;
        float h = balls[b].speed * t + 0.5f * gravity * t * t;
        if (h < 0.0f) {
            h = 0.0f;
            balls[b].speed *= 0.85f;
            balls[b].thrownAt = NOW();
        }
        const uint16_t pos = uint16_t(std::min(1.0f, h) * (len - 1));
        seg.setPixelColor(pos, len == 1 ? dim(palOrSlot(0, 0), uint8_t(55 + 200 * std::min(1.0f, h)))
                                        : pal(uint8_t(b * 32)));
    }
    return FRAMETIME();
}

// Dots on strings of different lengths, swinging out of step.
uint16_t mode_pendulums() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const int count = 2 + seg.intensity / 40;
    seg.fadeToBlackBy(96);
    const float base = cycleMs(seg.speed, 1500, 12000) / 1000.0f;
    for (int k = 0; k < count; ++k) {
        const float period = base * (1.0f + k * 0.06f);
        const float phase = std::fmod(NOW() / 1000.0f, period) / period;
        const float pos = (0.5f + 0.5f * std::sin(phase * 6.2831853f)) * (len - 1);
        softDot(seg, len, pos, 0.6f + len / 200.0f, pal(uint8_t(k * 256 / count)));
    }
    return FRAMETIME();
}

// A chase that jumps a whole block at a time, like a sign's bulbs.
uint16_t mode_marquee() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t block = 2 + seg.intensity / 16;
    const uint32_t step = NOW() / cycleMs(seg.speed, 60, 1000);
    for (uint16_t i = 0; i < len; ++i) {
        const bool lit = ((i / block) + step) % 2 == 0;
        seg.setPixelColor(i, lit ? palOrSlot(uint8_t(step * 16), 0) : SLOT(1));
    }
    return FRAMETIME();
}

// Pixels fall to the end and stack up until the strip is full, then it
// empties and starts again.
uint16_t mode_stacker() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    // A stack height and the falling pixel's place, in 1/len steps.
    const uint32_t stepMs = std::max<uint32_t>(1, cycleMs(seg.speed, 2, 60));
    const uint32_t cells = std::min<uint32_t>(len, 48);
    const uint32_t fallSum = cells * (cells + 1) / 2; // steps to fill every cell
    const uint32_t t = (NOW() / stepMs) % (fallSum + cells);
    uint32_t stacked = 0, used = 0;
    while (stacked < cells && used + (cells - stacked) <= t) {
        used += cells - stacked;
        ++stacked;
    }
    const uint32_t falling = stacked < cells ? t - used : 0;
    for (uint16_t i = 0; i < len; ++i) {
        const uint32_t cell = uint32_t(i) * cells / len;
        uint32_t c = SLOT(1);
        if (cell >= cells - stacked) {
            c = palOrSlot(uint8_t(cell * 256 / cells), 0);
        } else if (stacked < cells && cell == falling) {
            c = palOrSlot(0, 2);
        }
        seg.setPixelColor(i, c);
    }
    return FRAMETIME();
}

// A beam turning round: brightest where it points, dark behind it.
uint16_t mode_lighthouse() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint16_t head = cyclePos16(cycleMs(seg.speed, 800, 10000));
    const uint32_t beam = 4096 + seg.intensity * 96u;
    for (uint16_t i = 0; i < len; ++i) {
        const uint16_t at = uint16_t(uint32_t(i) * 65536u / len);
        const uint16_t behind = uint16_t(head - at);
        const uint8_t level = behind < beam ? uint8_t(255 - behind * 255u / beam) : 0;
        seg.setPixelColor(i, color_blend(SLOT(1), palOrSlot(0, 0), level));
    }
    if (len == 1) {
        seg.setPixelColor(0, color_blend(SLOT(1), palOrSlot(0, 0), sin8(uint8_t(head >> 8))));
    }
    return FRAMETIME();
}

const char _data_SCANNER[] = "Scanner@!,Tail;!,!;!;1";
const char _data_TWIN_SCANNER[] = "Twin Scanner@!,Tail;!,!;!;1";
const char _data_SOFT_SCANNER[] = "Soft Scanner@!,Width;,!;!;1";
const char _data_BLOCK_CHASE[] = "Block Chase@!,Gap;!,!;!;1";
const char _data_PALETTE_CHASE[] = "Palette Chase@!,Band;;!;1";
const char _data_TRICOLOUR_CHASE[] = "Tricolour Chase@!,Band;!,!,!;;1";
const char _data_THEATRE[] = "Theatre Bulbs@!,Spacing;!,!;!;1";
const char _data_THEATRE_RAINBOW[] = "Theatre Rainbow@!,Spacing;,!;!;1";
const char _data_RUNNING_LIGHTS[] = "Running Lights@!,Wave;!,!;!;1";
const char _data_RUNNING_DUAL[] = "Running Dual@!,Wave;!,!,!;;1";
const char _data_COMET[] = "Comet@!,Tail;!;!;1";
const char _data_BOUNCING_BALLS[] = "Bouncing Balls@Gravity,Balls;,!;!;1;ix=64";
const char _data_PENDULUMS[] = "Pendulums@!,Count;;!;1";
const char _data_MARQUEE[] = "Marquee@!,Block;!,!;!;1";
const char _data_STACKER[] = "Stacker@!;!,!,!;!;1";
const char _data_LIGHTHOUSE[] = "Lighthouse@!,Beam;!,!;!;1";

} // namespace

void addMotionModes(WS2812FX& s) {
    s.addEffect(15, &mode_scanner, _data_SCANNER);
    s.addEffect(16, &mode_twin_scanner, _data_TWIN_SCANNER);
    s.addEffect(17, &mode_soft_scanner, _data_SOFT_SCANNER);
    s.addEffect(18, &mode_block_chase, _data_BLOCK_CHASE);
    s.addEffect(19, &mode_palette_chase, _data_PALETTE_CHASE);
    s.addEffect(20, &mode_tricolour_chase, _data_TRICOLOUR_CHASE);
    s.addEffect(21, &mode_theatre, _data_THEATRE);
    s.addEffect(22, &mode_theatre_rainbow, _data_THEATRE_RAINBOW);
    s.addEffect(23, &mode_running_lights, _data_RUNNING_LIGHTS);
    s.addEffect(24, &mode_running_dual, _data_RUNNING_DUAL);
    s.addEffect(25, &mode_comet, _data_COMET);
    s.addEffect(26, &mode_bouncing_balls, _data_BOUNCING_BALLS);
    s.addEffect(27, &mode_pendulums, _data_PENDULUMS);
    s.addEffect(28, &mode_marquee, _data_MARQUEE);
    s.addEffect(29, &mode_stacker, _data_STACKER);
    s.addEffect(30, &mode_lighthouse, _data_LIGHTHOUSE);
}
