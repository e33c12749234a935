/*
 * Reads colours out of palettes, converts palettes to larger sizes, fades one palette into another
 * and maps a temperature to a fire colour. A lookup in a 16- or 32-entry palette finds the
 * position, mixes the two neighbouring entries and applies brightness last; a 256-entry palette is
 * indexed directly. Upscaling to 256 entries runs these same lookups at full brightness, so a
 * change to the blending also changes the upscaled tables. Nothing here keeps state between calls.
 */
#include "Palettes.h"

#include "FixedPoint.h"

namespace {

// Where an index falls in a palette of N (16 or 32) entries: the entry
// below, the one above and the weight of the one above in 1/256.
struct PalettePosition {
    uint8_t entry = 0;
    uint8_t next = 0;
    uint8_t weight = 0; // 0: the entry alone
};

// The high bits of the index choose the entry and the low bits the weight. Index 90 in 16 entries
// is entry 5 with fraction 10 and weight 160; in 32 entries it is entry 11 with fraction 2 and
// weight 64.
template <std::size_t N>
PalettePosition locate(uint8_t index, TBlendType blendType) noexcept {
    static_assert(N == 16 || N == 32);
    constexpr unsigned FRACTION_BITS = N == 16 ? 4 : 3;
    constexpr unsigned FRACTION_MASK = (1u << FRACTION_BITS) - 1;
    constexpr unsigned WEIGHT_SHIFT = N == 16 ? 4 : 5;
    // Without the wrap the index is squeezed so that the last entry is
    // reached without blending into the first.
    constexpr unsigned NOWRAP_SCALE = N == 16 ? 239 : 247;

    PalettePosition pos;
    if (blendType == LINEARBLEND_NOWRAP) {
        // Index 255 in 16 entries becomes 255 * 239 / 256 = 238, which is entry 14 with weight 224
        // towards entry 15. The entry thus stays below the last one, and the next needs no wrap.
        const unsigned squeezed = (index * NOWRAP_SCALE) >> 8;
        pos.entry = static_cast<uint8_t>(squeezed >> FRACTION_BITS);
        pos.next = pos.entry + 1;
        pos.weight = static_cast<uint8_t>((squeezed & FRACTION_MASK) << WEIGHT_SHIFT);
    } else {
        pos.entry = static_cast<uint8_t>(index >> FRACTION_BITS);
        // The last entry blends back into the first: index 255 in 16 entries is entry 15 with
        // weight 240 towards entry 0.
        pos.next = pos.entry == N - 1 ? 0 : pos.entry + 1;
        // For NOBLEND the weight stays 0, which makes lookup return the entry unmixed.
        if (blendType != NOBLEND) {
            pos.weight = static_cast<uint8_t>((index & FRACTION_MASK) << WEIGHT_SHIFT);
        }
    }
    return pos;
}

CRGB mixEntries(const CRGB& first, const CRGB& second, uint8_t weight) noexcept {
    // The weights add up to 255, so the two scaled parts cannot overflow a byte. Each part is
    // rounded down separately, so the sum may fall slightly short of the exact mix.
    const uint8_t keep = 255 - weight;
    return CRGB(static_cast<uint8_t>(scale8(first.r, keep) + scale8(second.r, weight)),
                static_cast<uint8_t>(scale8(first.g, keep) + scale8(second.g, weight)),
                static_cast<uint8_t>(scale8(first.b, keep) + scale8(second.b, weight)));
}

CHSV mixEntries(const CHSV& first, const CHSV& second, uint8_t weight) noexcept {
    const uint8_t keep = 255 - weight;
    // A grey or black entry has no hue of its own: it takes the other's.
    uint8_t hue1 = first.hue;
    uint8_t hue2 = second.hue;
    if (first.sat == 0 || first.val == 0) {
        hue1 = hue2;
    }
    // If both entries are colourless, hue1 already equals hue2 here and the second entry's hue is
    // kept.
    if (second.sat == 0 || second.val == 0) {
        hue2 = hue1;
    }
    // The difference wraps, so it counts steps forward round the circle. From 240 to 16 it is 32,
    // and at weight 128 the hue moves 16 on to 0. From 16 to 240 it is 224, so the hue goes back
    // by part of 32 instead. A distance of exactly 128 goes backwards.
    const uint8_t forward = static_cast<uint8_t>(hue2 - hue1);
    const uint8_t hue = forward < 128 ? static_cast<uint8_t>(hue1 + scale8(forward, weight))
                                      : static_cast<uint8_t>(hue1 - scale8(static_cast<uint8_t>(hue1 - hue2), weight));
    return CHSV(hue, static_cast<uint8_t>(scale8(first.sat, keep) + scale8(second.sat, weight)),
                static_cast<uint8_t>(scale8(first.val, keep) + scale8(second.val, weight)));
}

// Brightness of the 16- and 32-entry lookups: lit components stay lit.
CRGB applyBrightness(const CRGB& c, uint8_t brightness) noexcept {
    if (brightness == 255) {
        return c;
    }
    // At brightness 64 a component of 200 becomes 200 * 65 / 256 + 1 = 51; the added 1 is what
    // keeps very small components above zero.
    return CRGB(DimPaletteComponent(c.r, brightness), DimPaletteComponent(c.g, brightness),
                DimPaletteComponent(c.b, brightness));
}

template <typename Colour, std::size_t N>
Colour lookup(const ColourPalette<Colour, N>& palette, uint8_t index, TBlendType blendType) noexcept {
    const PalettePosition pos = locate<N>(index, blendType);
    const Colour& first = palette[pos.entry];
    // Returning early is more than a shortcut for HSV: mixing would give a grey or black entry its
    // neighbour's hue even at weight 0.
    if (pos.weight == 0) {
        return first;
    }
    return mixEntries(first, palette[pos.next], pos.weight);
}

CHSV scaleValue(CHSV c, uint8_t brightness) noexcept {
    // Only the value is dimmed; hue and saturation stay as the palette gave them.
    if (brightness != 255) {
        c.val = scale8_video(c.val, brightness);
    }
    return c;
}

} // namespace

CRGB ColorFromPalette(const CRGBPalette16& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept {
    return applyBrightness(lookup(palette, index, blendType), brightness);
}

CRGB ColorFromPalette(const CRGBPalette32& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept {
    return applyBrightness(lookup(palette, index, blendType), brightness);
}

CRGB ColorFromPalette(const CRGBPalette256& palette, uint8_t index, uint8_t brightness, TBlendType) noexcept {
    CRGB c = palette[index];
    // Full brightness has to be left out, because brightness + 1 would wrap to 0. Brightness 0
    // becomes a scale of 1, so lit components go down to 1 and not to black.
    if (brightness != 255) {
        const uint8_t scale = brightness + 1;
        c = CRGB(scale8_video(c.r, scale), scale8_video(c.g, scale), scale8_video(c.b, scale));
    }
    return c;
}

CHSV ColorFromPalette(const CHSVPalette16& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept {
    return scaleValue(lookup(palette, index, blendType), brightness);
}

CHSV ColorFromPalette(const CHSVPalette32& palette, uint8_t index, uint8_t brightness, TBlendType blendType) noexcept {
    return scaleValue(lookup(palette, index, blendType), brightness);
}

CHSV ColorFromPalette(const CHSVPalette256& palette, uint8_t index, uint8_t brightness, TBlendType) noexcept {
    // Brightness is used as it is, without the added 1 of the RGB version, so 0 does give a value
    // of 0 here.
    return scaleValue(palette[index], brightness);
}

namespace {

// LINEARBLEND wraps, so the end of the table fades back towards the first entry: from 241 on with
// 16 source entries, from 249 on with 32.
template <typename Source, typename Target>
void upscaleTo256(const Source& source, Target& target) noexcept {
    for (unsigned i = 0; i < 256; ++i) {
        target[i] = ColorFromPalette(source, static_cast<uint8_t>(i), 255, LINEARBLEND);
    }
}

// The target must have twice the entries of the source. An unblended lookup then finds the same
// colour in both: index 90 is entry 11 of the 32, a copy of entry 5 of the 16.
template <typename Source, typename Target>
void doubleEntries(const Source& source, Target& target) noexcept {
    for (std::size_t i = 0; i < Source::size(); ++i) {
        target[2 * i] = source[i];
        target[2 * i + 1] = source[i];
    }
}

} // namespace

void UpscalePalette(const CRGBPalette16& source, CRGBPalette256& target) noexcept {
    upscaleTo256(source, target);
}

void UpscalePalette(const CHSVPalette16& source, CHSVPalette256& target) noexcept {
    upscaleTo256(source, target);
}

void UpscalePalette(const CRGBPalette32& source, CRGBPalette256& target) noexcept {
    upscaleTo256(source, target);
}

void UpscalePalette(const CHSVPalette32& source, CHSVPalette256& target) noexcept {
    upscaleTo256(source, target);
}

void UpscalePalette(const CRGBPalette16& source, CRGBPalette32& target) noexcept {
    doubleEntries(source, target);
}

void UpscalePalette(const CHSVPalette16& source, CHSVPalette32& target) noexcept {
    doubleEntries(source, target);
}

// Meant to be called repeatedly. Each call starts again at entry 0, so with a small maxChanges the
// first entries reach the target before later ones begin to move. A palette has 48 bytes, so
// larger limits have no further effect, and a result of 0 with a nonzero limit means that the
// palettes match.
uint8_t nblendPaletteTowardPalette(CRGBPalette16& current, const CRGBPalette16& target, uint8_t maxChanges) noexcept {
    uint8_t changes = 0;
    for (std::size_t i = 0; i < CRGBPalette16::size(); ++i) {
        uint8_t* from[3] = { &current[i].r, &current[i].g, &current[i].b };
        const uint8_t to[3] = { target[i].r, target[i].g, target[i].b };
        for (int k = 0; k < 3; ++k) {
            if (changes >= maxChanges) {
                return changes;
            }
            uint8_t& byte = *from[k];
            if (byte < to[k]) {
                ++byte;
                ++changes;
            } else if (byte > to[k]) {
                // A falling byte moves up to two steps but counts one.
                --byte;
                ++changes;
                // The second step is taken only if the byte is still above its target, so it
                // cannot overshoot and then swing back. Falling from 12 to 9 takes two calls,
                // rising from 9 to 12 takes three.
                if (byte > to[k]) {
                    --byte;
                }
            }
        }
    }
    return changes;
}

CRGB HeatColor(uint8_t temperature) noexcept {
    // Squeezes the range to 0 to 191, three bands of 64 in which red, green and blue rise in turn.
    // Temperature 128 becomes 96, in the middle band, and gives (255, 128, 0).
    const uint8_t t = scale8_video(temperature, 191);
    // The position within the band is stretched to 0 to 252, so the hottest colour is (255, 255,
    // 252).
    const uint8_t ramp = static_cast<uint8_t>((t & 63) << 2);
    if (t >= 128) {
        return CRGB(255, 255, ramp);
    }
    if (t >= 64) {
        return CRGB(255, ramp, 0);
    }
    return CRGB(ramp, 0, 0);
}
