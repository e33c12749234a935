// Modes after things in nature: fire, embers and candles, meteors,
// fireworks, lightning and rain, noise and plasma, water, leaves and light.
// The fire ones sit at the ids whose default palette is fire, the leafy
// ones at the earthy palette's ids and so on (see the palette table).

#include <cmath>

#include "ModeSupport.h"

using namespace modes;

namespace {

// Heat rising through a grid of cells: columns × rows, row 0 the base.
// A strip is one column.
uint16_t mode_hearth() {
    Segment& seg = SEG();
    Canvas cv;
    const int cols = cv.matrix ? std::min(cv.w, 64) : 1;
    const int rows = cv.matrix ? std::min(cv.h, 64) : cellsFor(LEN(), 1024);
    uint8_t* heat = state<uint8_t>(size_t(cols) * rows);
    if (!heat) {
        return fallbackFlow();
    }
    const uint8_t cooling = uint8_t(20 + (255 - seg.intensity) / 4);
    for (int c = 0; c < cols; ++c) {
        uint8_t* col = heat + c * rows;
        for (int r = 0; r < rows; ++r) {
            col[r] = qsub8(col[r], random8(uint8_t(cooling * 10 / rows + 2)));
        }
        for (int r = rows - 1; r >= 2; --r) {
            col[r] = uint8_t((col[r - 1] + col[r - 2] * 2) / 3);
        }
        if (rows >= 2) {
            col[1] = uint8_t((col[0] * 2 + col[1]) / 3);
        }
        if (random8() < 80 + seg.intensity / 2) {
            const int at = random8(uint8_t(std::min(rows, 3)));
            col[at] = qadd8(col[at], random8(160, 255));
        }
    }
    if (cv.matrix) {
        for (int y = 0; y < cv.h; ++y) {
            for (int x = 0; x < cv.w; ++x) {
                const uint8_t h = heat[(x * cols / cv.w) * rows + (cv.h - 1 - y) * rows / cv.h];
                cv.set(x, y, pal(scale8(h, 240)));
            }
        }
    } else {
        const uint16_t len = LEN();
        for (uint16_t i = 0; i < len; ++i) {
            seg.setPixelColor(i, pal(scale8(heat[uint32_t(i) * rows / len], 240)));
        }
    }
    return uint16_t(FRAMETIME() + (255 - seg.speed) / 8);
}

// A candle: the whole flame wavers, each pixel a little on its own.
uint16_t mode_candle() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t t = NOW() * (8 + seg.speed / 4) / 16;
    const uint8_t base = inoise8(uint16_t(t), 1234);
    const uint8_t depth = uint8_t(64 + seg.intensity / 2);
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t own = inoise8(uint16_t(i * 40), uint16_t(t * 2));
        const uint8_t level = uint8_t(255 - scale8(uint8_t(255 - (base / 2 + own / 2)), depth));
        seg.setPixelColor(i, pal(uint8_t(80 + level / 2), level));
    }
    return FRAMETIME();
}

// Sparks that rise from the start, cooling as they go.
uint16_t mode_ember_rise() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    struct Spark {
        float pos;
        float speed;
        uint8_t heat;
    };
    constexpr int SPARKS = 24;
    Spark* sparks = state<Spark>(SPARKS);
    if (!sparks) {
        return fallbackFlow();
    }
    seg.fadeToBlackBy(64);
    for (uint16_t i = 0; i < std::min<uint16_t>(len, 4); ++i) {
        seg.setPixelColor(i, pal(uint8_t(60 + random8(40)), 160));
    }
    for (int k = 0; k < SPARKS; ++k) {
        Spark& s = sparks[k];
        if (s.heat == 0) {
            if (random8() < seg.intensity / 4 + 4) {
                s.pos = 0;
                s.speed = (0.2f + random8() / 255.0f) * (0.2f + seg.speed / 255.0f) * std::max(1.0f, len / 60.0f);
                s.heat = random8(180, 255);
            }
            continue;
        }
        s.pos += s.speed;
        s.heat = qsub8(s.heat, uint8_t(1 + 400 / std::max<int>(len, 40)));
        if (s.pos >= len) {
            s.heat = 0;
        } else {
            seg.setPixelColor(uint16_t(s.pos), pal(scale8(s.heat, 240)));
        }
    }
    if (len == 1) {
        seg.setPixelColor(0, pal(uint8_t(inoise8(uint16_t(NOW() / 4)) / 2 + 100)));
    }
    return FRAMETIME();
}

// A meteor whose trail crumbles: each trail pixel fades at its own rate.
uint16_t mode_meteor() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint8_t decay = uint8_t(std::max(16, 255 - seg.intensity) / 2);
    for (uint16_t i = 0; i < len; ++i) {
        if (random8() < 160) {
            seg.fadePixelColor(i, uint8_t(255 - random8(decay)));
        }
    }
    const uint32_t period = cycleMs(seg.speed, 400, 8000);
    const uint32_t head = uint32_t(cyclePos16(period)) * len / 65536u;
    const uint16_t size = uint16_t(1 + len / 60);
    for (uint16_t k = 0; k < size && head + k < len; ++k) {
        seg.setPixelColor(uint16_t(head + k), palOrSlot(uint8_t((head + k) * 256u / len), 0));
    }
    if (len == 1) {
        seg.setPixelColor(0, dim(palOrSlot(0, 0), uint8_t(cyclePos16(period) >> 8)));
    }
    return FRAMETIME();
}

// Several meteors of different speeds at once.
uint16_t mode_meteor_shower() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    for (uint16_t i = 0; i < len; ++i) {
        if (random8() < 180) {
            seg.fadePixelColor(i, uint8_t(200 + random8(40)));
        }
    }
    const int count = 2 + seg.intensity / 48;
    const uint32_t base = cycleMs(seg.speed, 600, 9000);
    for (int k = 0; k < count; ++k) {
        const uint32_t period = base + (hash32(uint32_t(k)) % base);
        const uint32_t offset = hash32(uint32_t(k), 7) % period;
        const uint32_t head = uint32_t(((NOW() + offset) % period) * uint64_t(len) / period);
        seg.setPixelColor(uint16_t(len - 1 - head), pal(uint8_t(k * 53)));
    }
    return FRAMETIME();
}

// Bursts that flare up at random places and spread out as they fade.
uint16_t mode_fireworks() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    seg.fadeToBlackBy(48);
    const int bursts = 1 + seg.intensity / 64;
    const uint32_t life = cycleMs(seg.speed, 500, 3000);
    for (int k = 0; k < bursts; ++k) {
        const uint32_t t = NOW() + hash32(uint32_t(k)) % life;
        const uint32_t n = t / life;
        const uint32_t age = t % life;
        const uint32_t h = hash32(uint32_t(k), n);
        const uint16_t centre = uint16_t(h % len);
        const uint8_t level = uint8_t(255 - age * 255 / life);
        const uint32_t radius = age * (2 + len / 16) / life;
        const uint32_t c = dim(pal(uint8_t(h >> 16)), level);
        seg.setPixelColor(uint16_t(std::min<uint32_t>(len - 1, centre + radius)), c);
        if (centre >= radius) {
            seg.setPixelColor(uint16_t(centre - radius), c);
        }
        if (len == 1) {
            seg.setPixelColor(0, c);
        }
    }
    return FRAMETIME();
}

// Flickering strikes over part of the strip, then darkness until the next.
uint16_t mode_lightning() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t period = cycleMs(seg.speed, 800, 8000);
    const uint32_t n = cycleCount(period);
    const uint32_t t = NOW() % period;
    const uint32_t h = hash32(n, 99);
    const uint32_t flashes = 2 + (h % (2 + seg.intensity / 64));
    const uint32_t flashMs = 40 + (h >> 8) % 40;
    const bool lit = t < flashes * flashMs * 2 && (t / flashMs) % 2 == 0;
    const uint16_t a = uint16_t(h % len);
    const uint16_t b = uint16_t(std::min<uint32_t>(len, a + 1 + (h >> 12) % (len / 2 + 1)));
    const uint8_t level = uint8_t(255 - (t / flashMs) * 20);
    // Between strikes the clouds glow faintly and drift.
    const uint32_t drift = NOW() / 8;
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t glow = uint8_t(8 + inoise8(uint16_t(i * 24 + drift), uint16_t(drift / 2)) / 6);
        seg.setPixelColor(i, lit && i >= a && i < b ? dim(palOrSlot(0, 0) | 0x404040, level) : dim(SLOT(1), glow));
    }
    return FRAMETIME();
}

// Drops falling from the far end with short tails.
uint16_t mode_rain() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    seg.fill(dim(SLOT(1), 32));
    // Bounded, so that the longest strips cost no more than a fill.
    const uint32_t drops = 1 + std::min<uint32_t>(255, uint32_t(len) * seg.intensity / 4096);
    const uint32_t base = cycleMs(seg.speed, 300, 5000);
    const uint32_t tail = 2 + std::min(len / 50, 30);
    for (uint32_t k = 0; k < drops; ++k) {
        const uint32_t period = base + hash32(k) % base;
        const uint32_t t = (NOW() + hash32(k, 3)) % period;
        const int32_t head = int32_t(len + tail) - 1 - int32_t(uint64_t(t) * (len + tail) / period);
        for (uint32_t j = 0; j < tail; ++j) {
            const int32_t p = head + int32_t(j);
            if (p >= 0 && p < len) {
                seg.setPixelColor(uint16_t(p), dim(palOrSlot(uint8_t(k * 17), 0), uint8_t(255 - j * 255 / tail)));
            }
        }
    }
    return FRAMETIME();
}

// Smooth noise along the strip, read through the palette.
uint16_t mode_noise_flow() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t scale = 16 + seg.intensity * 4u;
    const uint32_t t = NOW() * (1 + seg.speed / 8);
    for (uint16_t i = 0; i < len; ++i) {
        const uint16_t v = inoise16(uint32_t(i) * scale * 64, t * 8);
        seg.setPixelColor(i, pal(uint8_t(v >> 8)));
    }
    return FRAMETIME();
}

// Sums of sines of different lengths and speeds, as a line of plasma.
uint16_t mode_plasma_line() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t t = NOW() * (1 + seg.speed / 16) / 16;
    const uint32_t k = 1 + seg.intensity / 16;
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t a = sin8(uint8_t(i * k * 3 + t));
        const uint8_t b = sin8(uint8_t(i * k * 5 - t * 2));
        const uint8_t c = sin8(uint8_t(i * k + t / 3 + 64));
        seg.setPixelColor(i, pal(uint8_t((a + b + c) / 3 + t / 4)));
    }
    return FRAMETIME();
}

// Curtains of light: slow colour bands with slowly moving brightness.
uint16_t mode_aurora() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t t = NOW() * (1 + seg.speed / 16);
    const uint32_t bands = 1 + seg.intensity / 32;
    const uint32_t bed = dim(SLOT(1), 20);
    uint32_t lights[128];
    for (int h = 0; h < 128; ++h) {
        lights[h] = hsv(uint8_t(80 + h), 220, 255);
    }
    Noise16Row hues(t * 2), levels(t * 6 + 50000);
    for (uint16_t i = 0; i < len; ++i) {
        const uint32_t x = uint32_t(i) * bands * 65536u / len;
        const uint8_t hue = uint8_t(hues(x / 4) >> 8);
        const uint8_t level = uint8_t(qsub8(uint8_t(levels(x) >> 8), 60) * 255 / 195);
        seg.setPixelColor(i, color_blend(bed, lights[hue / 2], level));
    }
    return FRAMETIME();
}

// Leaves drifting along with a sway, over a dim bed of palette colour.
uint16_t mode_drifting_leaves() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, pal(uint8_t(i * 64u / len + NOW() / 200), 48));
    }
    const int count = 2 + seg.intensity / 24;
    const uint32_t period = cycleMs(seg.speed, 2000, 30000);
    for (int k = 0; k < count; ++k) {
        const uint32_t own = period + hash32(uint32_t(k)) % period;
        const uint32_t t = (NOW() + hash32(uint32_t(k), 1)) % own;
        const float sway = std::sin((NOW() + k * 700) / 400.0f) * (1.0f + len / 100.0f);
        const float pos = float(t) / own * len + sway;
        const int p = int(pos);
        if (p >= 0 && p < len) {
            seg.setPixelColor(uint16_t(p), pal(uint8_t(k * 41 + 100)));
        }
    }
    return FRAMETIME();
}

// Swells of sea colour rolling in, with foam where they crest.
uint16_t mode_tide() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t t = NOW() * (1 + seg.speed / 16) / 8;
    const uint32_t wave = 8 + (255 - seg.intensity) / 2;
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t a = sin8(uint8_t(i * 256u / wave - t));
        const uint8_t b = sin8(uint8_t(i * 256u / (wave * 3) + t / 3));
        const uint8_t level = uint8_t((a * 2 + b) / 3);
        uint32_t c =
            pal(uint8_t(level / 2 + inoise8(uint16_t(i * 20), uint16_t(t)) / 4), uint8_t(96 + level * 159 / 255));
        if (level > 235) {
            c = color_blend(c, 0xFFFFFF, uint16_t((level - 235) * 10));
        }
        seg.setPixelColor(i, c);
    }
    return FRAMETIME();
}

// Soft pastel swirls: two gradients of different lengths passing each other.
uint16_t mode_sherbet_swirl() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint8_t t = cyclePos8(cycleMs(seg.speed, 2000, 40000));
    const uint32_t spread = 32 + seg.intensity;
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t x = uint8_t(i * spread / len);
        seg.setPixelColor(
            i, color_blend(pal(uint8_t(x + t)), pal(uint8_t(x * 2 - t * 2 + 128)), sin8(uint8_t(x + t * 3))));
    }
    return FRAMETIME();
}

// Beams of sunlight through moving cloud: bright streaks on a calm gradient.
uint16_t mode_sunbeam() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t t = NOW() * (1 + seg.speed / 16);
    const uint32_t scale = 8 + seg.intensity * 2u;
    const PaletteTable gradient(90);
    // A beam's colour depends on its strength alone (see PaletteTable for
    // the segment without RGB).
    const bool rgb = seg.hasRGB();
    uint32_t beams[256];
    if (rgb) {
        for (int b = 0; b < 256; ++b) {
            beams[b] = pal(uint8_t(200 + b / 8), uint8_t(b));
        }
    }
    Noise16Row clouds(t * 4);
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t cloud = uint8_t(clouds(uint32_t(i) * scale * 32) >> 8);
        const uint8_t beam = qadd8(qsub8(cloud, 110), qsub8(cloud, 110));
        seg.setPixelColor(
            i, color_add(gradient[uint8_t(i * 128u / len)], rgb ? beams[beam] : pal(uint8_t(200 + beam / 8), beam)));
    }
    return FRAMETIME();
}

// Light through a canopy: dappled spots that shift as the leaves move.
uint16_t mode_canopy() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t t = NOW() * (1 + seg.speed / 16);
    const uint32_t scale = 16 + seg.intensity * 3u;
    Noise16Row leaves(t * 3), lights(t * 9);
    const PaletteShades shades;
    for (uint16_t i = 0; i < len; ++i) {
        const uint32_t x = uint32_t(i) * scale * 24;
        const uint8_t leaf = uint8_t(leaves(x) >> 8);
        const uint8_t light = uint8_t(lights(x * 3 + 9999) >> 8);
        seg.setPixelColor(i, shades(leaf, uint8_t(64 + scale8(light, 191))));
    }
    return FRAMETIME();
}

// Waves between colour 1 and colour 2 (the two-colour palette), rolling.
uint16_t mode_duotone_waves() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t wave = 6 + (255 - seg.intensity) / 3;
    const uint8_t t = cyclePos8(cycleMs(seg.speed, 500, 12000));
    for (uint16_t i = 0; i < len; ++i) {
        seg.setPixelColor(i, pal(uint8_t(sin8(uint8_t(i * 256u / wave + t)) * 15 / 16)));
    }
    return FRAMETIME();
}

// A gradient turned by the clock alone: its place depends on the time, not
// on how many frames were drawn.
uint16_t mode_clockwork() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t period = cycleMs(seg.speed, 1000, 60000);
    const uint16_t turn = cyclePos16(period);
    const uint32_t tick = (NOW() / 1000) % 2;
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t pos = uint8_t((uint32_t(i) * 65536u / len + turn) >> 8);
        seg.setPixelColor(i, pal(pos, uint8_t(tick ? 255 : 224)));
    }
    return FRAMETIME();
}

// The rainbow split into mirrored prisms that breathe as they flow.
uint16_t mode_prism_flow() {
    Segment& seg = SEG();
    const uint16_t len = LEN();
    const uint32_t prisms = 1 + seg.intensity / 32;
    const uint8_t t = cyclePos8(cycleMs(seg.speed, 1000, 20000));
    const uint8_t breath = uint8_t(160 + sin8(uint8_t(t * 2)) * 95 / 255);
    for (uint16_t i = 0; i < len; ++i) {
        const uint32_t x = uint32_t(i) * prisms * 512u / len;
        const uint8_t mirrored = uint8_t((x / 256) % 2 ? 255 - (x & 0xFF) : (x & 0xFF));
        seg.setPixelColor(i, pal(uint8_t(mirrored + t), breath));
    }
    return FRAMETIME();
}

const char _data_HEARTH[] = "Hearth@!,Sparking;;!;12;pal=35";
const char _data_CANDLE[] = "Candle@!,Flicker;;!;01;pal=35";
const char _data_EMBER_RISE[] = "Ember Rise@!,Sparks;;!;1;pal=35";
const char _data_METEOR[] = "Meteor@!,Trail;!;!;1";
const char _data_METEOR_SHOWER[] = "Meteor Shower@!,Meteors;;!;1";
const char _data_FIREWORKS[] = "Fireworks@!,Bursts;;!;1";
const char _data_LIGHTNING[] = "Lightning@!,Flashes;!,!;!;1";
const char _data_RAIN[] = "Rain@!,Drops;!,!;!;1";
const char _data_NOISE_FLOW[] = "Noise Flow@!,Scale;;!;1";
const char _data_PLASMA_LINE[] = "Plasma Line@!,Scale;;!;1";
const char _data_AURORA[] = "Aurora@!,Bands;,!;;1";
const char _data_DRIFTING_LEAVES[] = "Drifting Leaves@!,Leaves;;!;1;pal=26";
const char _data_TIDE[] = "Tide@!,Wave;;!;1;pal=9";
const char _data_SHERBET_SWIRL[] = "Sherbet Swirl@!,Spread;;!;1;pal=20";
const char _data_SUNBEAM[] = "Sunbeam@!,Scale;;!;1;pal=43";
const char _data_CANOPY[] = "Canopy@!,Scale;;!;1;pal=26";
const char _data_DUOTONE_WAVES[] = "Duotone Waves@!,Wave;!,!;!;1;pal=3";
const char _data_CLOCKWORK[] = "Clockwork Gradient@!;;!;1";
const char _data_PRISM_FLOW[] = "Prism Flow@!,Prisms;;!;1;pal=11";

} // namespace

void addNatureModes(WS2812FX& s) {
    s.addEffect(50, &mode_meteor, _data_METEOR);
    s.addEffect(51, &mode_meteor_shower, _data_METEOR_SHOWER);
    s.addEffect(52, &mode_fireworks, _data_FIREWORKS);
    s.addEffect(53, &mode_lightning, _data_LIGHTNING);
    s.addEffect(54, &mode_rain, _data_RAIN);
    s.addEffect(55, &mode_noise_flow, _data_NOISE_FLOW);
    s.addEffect(56, &mode_plasma_line, _data_PLASMA_LINE);
    s.addEffect(57, &mode_aurora, _data_AURORA);
    // Ids with a default palette of their own.
    s.addEffect(66, &mode_hearth, _data_HEARTH);
    s.addEffect(67, &mode_drifting_leaves, _data_DRIFTING_LEAVES);
    s.addEffect(69, &mode_tide, _data_TIDE);
    s.addEffect(70, &mode_sherbet_swirl, _data_SHERBET_SWIRL);
    s.addEffect(71, &mode_sunbeam, _data_SUNBEAM);
    s.addEffect(72, &mode_candle, _data_CANDLE);
    s.addEffect(73, &mode_canopy, _data_CANOPY);
    s.addEffect(78, &mode_duotone_waves, _data_DUOTONE_WAVES);
    // Frames of this id are not counted, so it must not depend on the count.
    s.addEffect(82, &mode_clockwork, _data_CLOCKWORK);
    s.addEffect(87, &mode_prism_flow, _data_PRISM_FLOW);
    s.addEffect(104, &mode_ember_rise, _data_EMBER_RISE);
}
