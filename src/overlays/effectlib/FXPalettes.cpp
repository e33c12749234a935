// A segment's palette: what each palette index means, the palette shown
// during a transition, and colour lookups along the palette or the wheel.

#include <algorithm>
#include <cstdlib>

#include "AudioFeed.h"
#include "Colour32.h"
#include "EngineEnvironment.h"
#include "FX.h"
#include "GradientPalettes.h"
#include "HsvConversion.h"
#include "Palettes.h"
#include "PixelFills.h"

// Seconds between random palettes. advanceRandomPalette() turns it into milliseconds, so 0 asks
// for a new palette as soon as the clock has moved on.
uint8_t randomPaletteChangeTime = 0;

template <typename T>
void fill_gradient(T* leds, uint16_t startpos, CHSV startcolor, uint16_t endpos, CHSV endcolor,
                   TGradientDirectionCode directionCode) {
    if (endpos < startpos) {
        std::swap(startpos, endpos);
        std::swap(startcolor, endcolor);
    }
    // A grey or black end has no hue of its own.
    if (endcolor.val == 0 || endcolor.sat == 0) {
        endcolor.hue = startcolor.hue;
    }
    if (startcolor.val == 0 || startcolor.sat == 0) {
        startcolor.hue = endcolor.hue;
    }
    const int satDistance = int(endcolor.sat) - startcolor.sat;
    const int valDistance = int(endcolor.val) - startcolor.val;
    // Byte subtraction wraps round the hue circle: from 240 to 16 is 32 forward, or 224 backward.
    const uint8_t forward = uint8_t(endcolor.hue - startcolor.hue);
    bool backward = directionCode == BACKWARD_HUES;
    if (directionCode == SHORTEST_HUES) {
        backward = forward > 127;
    } else if (directionCode == LONGEST_HUES) {
        backward = forward < 128;
    }
    const int hueDistance = backward ? -int(uint8_t(startcolor.hue - endcolor.hue)) : int(forward);
    // At least 1, so a gradient over one position doesn't divide by zero.
    const int span = std::max(int(endpos) - int(startpos), 1);
    // 8.8 fixed-point steps
    const int hueStep = (hueDistance * 128 / span) * 2;
    const int satStep = (satDistance * 128 / span) * 2;
    const int valStep = (valDistance * 128 / span) * 2;
    int hue88 = startcolor.hue << 8, sat88 = startcolor.sat << 8, val88 = startcolor.val << 8;
    // The int counter lets the loop end when endpos is 65535, where a uint16_t would wrap round
    // and go on for ever.
    for (int i = startpos; i <= endpos; ++i) {
        const CHSV c(uint8_t((hue88 >> 8) & 0xFF), uint8_t(std::clamp(sat88 >> 8, 0, 255)),
                     uint8_t(std::clamp(val88 >> 8, 0, 255)));
        if constexpr (std::is_same_v<T, CRGB>) {
            hsv2rgb_rainbow(c, leds[i]);
        } else {
            leds[i] = c;
        }
        hue88 += hueStep;
        sat88 += satStep;
        val88 += valStep;
    }
}

// The template's body lives in this source file, so others can link to these two versions.
template void fill_gradient<CRGB>(CRGB*, uint16_t, CHSV, uint16_t, CHSV, TGradientDirectionCode);
template void fill_gradient<CHSV>(CHSV*, uint16_t, CHSV, uint16_t, CHSV, TGradientDirectionCode);

namespace {

// The random palettes all segments share, and when they last changed.
CRGBPalette16 randomPalette;
CRGBPalette16 prevRandomPalette;
uint32_t randomPaletteChangedAt = 0;
bool randomPaletteMade = false;

// Four random colours sit at entries 0, 5, 10 and 15, and neighbouring gradients share an end
// colour so there is no jump between them. Saturation falls in 160 to 254 and value in 128 to 254.
CRGBPalette16 generateRandomPalette() {
    CHSV colours[4];
    for (CHSV& c : colours) {
        const uint8_t hue = random8();
        const uint8_t sat = uint8_t(160 + (random8() * 95) / 256);
        const uint8_t val = uint8_t(128 + (random8() * 127) / 256);
        c = CHSV(hue, sat, val);
    }
    CRGBPalette16 p;
    fill_gradient(p.data(), 0, colours[0], 5, colours[1], SHORTEST_HUES);
    fill_gradient(p.data(), 5, colours[1], 10, colours[2], SHORTEST_HUES);
    fill_gradient(p.data(), 10, colours[2], 15, colours[3], SHORTEST_HUES);
    return p;
}

// Elapsed ms since the last change, after taking a new random palette when
// the change interval has passed.
uint32_t advanceRandomPalette(uint32_t now) {
    const uint32_t interval = uint32_t(randomPaletteChangeTime) * 1000;
    // Unsigned subtraction keeps the elapsed time right when the millisecond clock wraps. The old
    // palette must be saved before it is replaced, since loadPalette() fades from it.
    if (!randomPaletteMade || now - randomPaletteChangedAt > interval) {
        prevRandomPalette = randomPalette;
        randomPalette = generateRandomPalette();
        randomPaletteChangedAt = now;
        randomPaletteMade = true;
        return 0;
    }
    return now - randomPaletteChangedAt;
}

// Gives a real palette for number 0 and doesn't return 0 itself. For mode 66 the result 35 leads
// loadPalette() to gGradientPalettes[22].
uint8_t defaultPaletteForMode(uint8_t mode) {
    switch (mode) {
    case 66:
    case 72:
    case 104:
        return 35; // Fire
    case 67:
    case 73:
        return 26; // Beech
    case 69:
        return 9; // Ocean
    case 70:
        return 20; // Pastel
    case 71:
        return 43; // Yelblu
    case 78:
        return 3; // Colors 1&2
    case 87:
        return 11; // Rainbow
    default:
        return 6; // Party
    }
}

} // namespace

// points holds four bytes per stop: position, red, green and blue. Position / 16 gives the palette
// entry, so stops at 0, 128 and 255 fill entry 0, then 1 to 8, then 9 to 15.
CRGBPalette16 paletteFromGradient(const uint8_t* points, size_t size) {
    CRGBPalette16 p;
    const size_t count = size / 4;
    if (count == 0) {
        return p;
    }
    auto colourAt = [points](size_t k) { return CRGB(points[4 * k + 1], points[4 * k + 2], points[4 * k + 3]); };
    if (points[0] == 255 || count == 1) {
        for (auto& e : p.entries) {
            e = colourAt(0);
        }
        return p;
    }
    p[0] = colourAt(0);
    int lastFilled = 0;
    for (size_t k = 1; k < count; ++k) {
        int s = points[4 * (k - 1)] / 16;
        int e = points[4 * k] / 16;
        // With fewer than 16 stops, a stretch starts after the last filled entry so it doesn't
        // overwrite the colour the one before ended on.
        if (count < 16 && s <= lastFilled && lastFilled < 15) {
            s = lastFilled + 1;
        }
        // Stops at 128 and 136 share entry 8; once s has moved to 9, e is raised to 9 too so the
        // range isn't reversed.
        if (e < s) {
            e = s;
        }
        fill_gradient_RGB(p.data(), uint16_t(s), colourAt(k - 1), uint16_t(e), colourAt(k));
        lastFilled = e;
    }
    return p;
}

CRGBPalette16 Segment::getAudioPalette(int pal) {
    const UM_Exchange_Data* um = simulateSound(soundSim());
    const uint8_t* fft = static_cast<const uint8_t*>(um->u_data[2]);
    uint8_t points[16];
    // The copy leaves the shared template unchanged. Stops 1 to 3 are coloured from the sound,
    // with their position passed as the band, while stop 0 keeps the template's colour.
    std::copy(audio_template_gp, audio_template_gp + 16, points);
    for (int k = 1; k < 4; ++k) {
        const CRGB c = getCRGBForBand(points[4 * k], fft, pal);
        points[4 * k + 1] = c.r;
        points[4 * k + 2] = c.g;
        points[4 * k + 3] = c.b;
    }
    return paletteFromGradient(points, sizeof(points));
}

CRGBPalette16& Segment::loadPalette(CRGBPalette16& target, uint8_t pal) {
    WS2812FX& s = strip();
    // Custom palettes count down from 255: 255 is the first and 246 the tenth. A missing one falls
    // back to 0.
    if (pal >= 246) {
        const size_t custom = size_t(255 - pal);
        if (custom >= s.customPalettes.size()) {
            pal = 0;
        }
    } else if (pal > 73) {
        pal = 0;
    }
    // Must follow the range checks, because they set rejected numbers to 0 and leave the real
    // choice to this step.
    if (pal == 0) {
        pal = defaultPaletteForMode(mode);
    }
    switch (pal) {
    case 1: {
        // The cap holds the fade on randomPalette after five seconds and keeps 5000 - elapsed from
        // going below 0. At 1250 ms, 200 fading to 100 gives 150 + 25 = 175.
        const uint32_t elapsed = std::min<uint32_t>(advanceRandomPalette(get_millisecond_timer()), 5000);
        for (size_t i = 0; i < 16; ++i) {
            auto mix = [elapsed](uint8_t a, uint8_t b) {
                return uint8_t(a * (5000 - elapsed) / 5000 + b * elapsed / 5000);
            };
            target[i] =
                CRGB(mix(prevRandomPalette[i].r, randomPalette[i].r), mix(prevRandomPalette[i].g, randomPalette[i].g),
                     mix(prevRandomPalette[i].b, randomPalette[i].b));
        }
        break;
    }
    case 2: {
        const CRGB c(gamma32(colors[0]));
        for (auto& e : target.entries) {
            e = c;
        }
        break;
    }
    case 3: {
        const CRGB a(gamma32(colors[0])), b(gamma32(colors[1]));
        fill_gradient_RGB(target.data(), 16, a, a, b, b);
        break;
    }
    case 4:
        fill_gradient_RGB(target.data(), 16, CRGB(gamma32(colors[2])), CRGB(gamma32(colors[1])),
                          CRGB(gamma32(colors[0])));
        break;
    case 5: {
        const CRGB a(gamma32(colors[0])), b(gamma32(colors[1])), c(gamma32(colors[2]));
        // A black third colour gives two bands of eight. Otherwise three bands of five fill
        // entries 0 to 14, and entry 15 repeats the first so the palette joins up when it wraps.
        if ((colors[2] & 0xFFFFFF) != 0) {
            for (int i = 0; i < 5; ++i) {
                target[size_t(i)] = a;
                target[size_t(5 + i)] = b;
                target[size_t(10 + i)] = c;
            }
            target[15] = a;
        } else {
            for (int i = 0; i < 8; ++i) {
                target[size_t(i)] = a;
                target[size_t(8 + i)] = b;
            }
        }
        break;
    }
    case 6:
        target = PartyColors_p;
        break;
    case 7:
        target = CloudColors_p;
        break;
    case 8:
        target = LavaColors_p;
        break;
    case 9:
        target = OceanColors_p;
        break;
    case 10:
        target = ForestColors_p;
        break;
    case 11:
        target = RainbowColors_p;
        break;
    case 12:
        target = RainbowStripeColors_p;
        break;
    case 71:
    case 72:
        target = getAudioPalette(pal);
        break;
    case 73: {
        const uint32_t elapsed = advanceRandomPalette(get_millisecond_timer());
        // Each call starts again from the old palette and runs the passes due by now, 64 at 125
        // ms, so the result doesn't depend on the frame rate.
        target = prevRandomPalette;
        if (elapsed < 250) {
            const uint32_t steps = elapsed * 128 / 250;
            for (uint32_t k = 0; k < steps; ++k) {
                nblendPaletteTowardPalette(target, randomPalette, 48);
            }
        } else {
            target = randomPalette;
        }
        break;
    }
    default:
        if (pal >= 246) {
            target = s.customPalettes[size_t(255 - pal)];
        } else {
            // Numbers 13 to 70 arrive here and give table entries 0 to 57.
            const GradientDefinition& g = gGradientPalettes[pal - 13];
            target = paletteFromGradient(g.points, g.size);
        }
        break;
    }
    return target;
}

void Segment::setPalette(uint8_t pal) {
    WS2812FX& s = strip();
    if ((pal > 74 && pal < 245) || (pal > 245 && size_t(255 - pal) >= s.customPalettes.size())) {
        pal = 0;
    }
    if (pal == palette) {
        return;
    }
    if (s.paletteFade) {
        startTransition(s.getTransition());
    }
    palette = pal;
    stateChanged = 1;
}

CRGBPalette16& Segment::currentPalette(CRGBPalette16& target, uint8_t pal) {
    loadPalette(target, pal);
    if (isInTransition() && progress() < 0xFFFF && _t->transitionDur > 0) {
        const uint32_t elapsed = get_millisecond_timer() - _t->transitionStart;
        // Passes due by now, 127 halfway through. prevPaletteBlends counts those already done, so
        // a frame adds just the difference to palTOld.
        const uint32_t blends = std::min<uint32_t>(elapsed * 255 / _t->transitionDur, 255);
        while (_t->prevPaletteBlends < blends) {
            nblendPaletteTowardPalette(_t->palTOld, target, 48);
            _t->prevPaletteBlends++;
        }
        target = _t->palTOld;
    }
    return target;
}

uint32_t Segment::color_from_palette(uint16_t i, bool mapping, bool wrap, uint8_t mcol, uint8_t pbri) {
    // An mcol below 3 names one of the segment's own colours, used with palette 0. A higher one
    // asks for the palette even then, or for colour 0 on a segment without RGB.
    if ((palette == 0 && mcol < 3) || !hasRGB()) {
        const uint32_t c = gamma32(currentColor(mcol > 2 ? 0 : mcol, colors[mcol > 2 ? 0 : mcol]));
        if (pbri == 255) {
            return c;
        }
        uint32_t out = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            const uint32_t ch = (c >> shift) & 0xFF;
            // Adding 1 keeps a lit channel from going out: 1 at pbri 10 gives 1, and 200 at pbri
            // 128 gives 101.
            out |= ((ch * pbri / 256) + (ch && pbri ? 1 : 0)) << shift;
        }
        return out;
    }
    uint8_t k = uint8_t(i);
    // A segment whose frame is being drawn knows its strip.
    WS2812FX& s = _frame.strip ? *_frame.strip : strip();
    const bool drawn = _frame.strip || (s.isServicing() && &s.getCurrentSegment() == this);
    const uint16_t vLen = drawn ? s._virtualSegmentLength : virtualLength();
    if (mapping && vLen > 1) {
        // Stretches the palette over the segment: on 101 pixels, pixel 50 gives 127 and the last
        // gives 255. A length of 1 would divide by zero.
        k = uint8_t((uint32_t(i) * 255) / (vLen - 1));
    }
    // While this segment is drawn the frame palette is ready; a lookup from
    // elsewhere loads it (the transition's palette while one runs).
    CRGBPalette16 loaded;
    const CRGBPalette16* pal;
    if (drawn) {
        pal = &s._currentPalette;
    } else if (isInTransition()) {
        pal = &_t->palTOld;
    } else {
        pal = &loadPalette(loaded, palette);
    }
    // Without wrap the index is squeezed into 0 to 239, short of the stretch from 240 up, where
    // linear blending mixes the last entry back into the first.
    const CRGB c = ColorFromPalette(*pal, wrap ? k : uint8_t(uint32_t(k) * 240 / 256), pbri,
                                    s.paletteBlend == 3 ? NOBLEND : LINEARBLEND);
    return toColour(c);
}

uint32_t Segment::color_wheel(uint8_t pos) {
    if (palette) {
        return color_from_palette(pos, false, true, 0, 255);
    }
    // With palette 0, three ramps lead from red at 0 to green at 85, blue at 170 and back to red
    // at 255.
    const uint8_t q = uint8_t(255 - pos);
    if (q < 85) {
        return (uint32_t(255 - q * 3) << 16) | (q * 3);
    }
    if (q < 170) {
        const uint8_t r = uint8_t(q - 85);
        return (uint32_t(r * 3) << 8) | uint8_t(255 - r * 3);
    }
    const uint8_t r = uint8_t(q - 170);
    return (uint32_t(r * 3) << 16) | (uint32_t(255 - r * 3) << 8);
}

uint8_t Segment::get_random_wheel_index(uint8_t pos) {
    for (;;) {
        const uint8_t r = random8();
        const int d = std::abs(int(pos) - int(r));
        // Distance is taken round the wheel: for pos 10, a draw of 250 is 15 away and is tried
        // again, while 100 is 90 away and is accepted.
        if (std::min(d, 255 - d) > 41) {
            return r;
        }
    }
}
