/*
 * Blends RGB and HSV colours by an amount from 0 to 255, one at a time or over arrays. The
 * in-place forms on one colour do the arithmetic; the by-value forms blend into a copy, and the
 * array forms loop over the single ones.
 */
#include "ColourBlend.h"

#include "FixedPoint.h"

namespace {

// The weights add up to 255: amount 64 scales existing by 191 and overlay by 64.
uint8_t mix(uint8_t existing, uint8_t overlay, uint8_t amount) noexcept {
    return static_cast<uint8_t>(scale8(existing, 255 - amount) + scale8(overlay, amount));
}

} // namespace

CRGB& nblend(CRGB& existing, const CRGB& overlay, uint8_t amount) noexcept {
    if (amount == 0) {
        return existing;
    }
    // Copying keeps the full amount exact, whatever rounding scale8 does.
    if (amount == 255) {
        existing = overlay;
        return existing;
    }
    existing = CRGB(mix(existing.r, overlay.r, amount), mix(existing.g, overlay.g, amount),
                    mix(existing.b, overlay.b, amount));
    return existing;
}

void nblend(CRGB* existing, const CRGB* overlay, int count, uint8_t amount) noexcept {
    for (int i = 0; i < count; ++i) {
        nblend(existing[i], overlay[i], amount);
    }
}

CRGB blend(const CRGB& a, const CRGB& b, uint8_t amount) noexcept {
    CRGB result = a;
    return nblend(result, b, amount);
}

CRGB* blend(const CRGB* a, const CRGB* b, CRGB* out, int count, uint8_t amount) noexcept {
    for (int i = 0; i < count; ++i) {
        // Each blend is finished before its element is written, so out may be the same array as a
        // or b.
        out[i] = blend(a[i], b[i], amount);
    }
    return out;
}

CHSV& nblend(CHSV& existing, const CHSV& overlay, uint8_t amount, TGradientDirectionCode direction) noexcept {
    if (amount == 0) {
        return existing;
    }
    if (amount == 255) {
        existing = overlay;
        return existing;
    }
    // Hues subtract modulo 256: from 250 to 10 is 16 steps forward or 240 backward, so
    // SHORTEST_HUES goes forward here. A gap of exactly 128 goes backward for shortest and forward
    // for longest.
    const uint8_t forwardDistance = static_cast<uint8_t>(overlay.hue - existing.hue);
    bool backward = false;
    switch (direction) {
    case FORWARD_HUES:
        break;
    case BACKWARD_HUES:
        backward = true;
        break;
    case SHORTEST_HUES:
        backward = forwardDistance >= 128;
        break;
    case LONGEST_HUES:
        backward = forwardDistance < 128;
        break;
    }
    if (backward) {
        // Equal hues give distance 0 here too, so LONGEST_HUES leaves the hue in place rather than
        // making a full turn.
        existing.hue -= scale8(static_cast<uint8_t>(existing.hue - overlay.hue), amount);
    } else {
        existing.hue += scale8(forwardDistance, amount);
    }
    existing.sat = mix(existing.sat, overlay.sat, amount);
    existing.val = mix(existing.val, overlay.val, amount);
    return existing;
}

void nblend(CHSV* existing, const CHSV* overlay, int count, uint8_t amount, TGradientDirectionCode direction) noexcept {
    for (int i = 0; i < count; ++i) {
        nblend(existing[i], overlay[i], amount, direction);
    }
}

CHSV blend(const CHSV& a, const CHSV& b, uint8_t amount, TGradientDirectionCode direction) noexcept {
    CHSV result = a;
    return nblend(result, b, amount, direction);
}

CHSV* blend(const CHSV* a, const CHSV* b, CHSV* out, int count, uint8_t amount,
            TGradientDirectionCode direction) noexcept {
    for (int i = 0; i < count; ++i) {
        out[i] = blend(a[i], b[i], amount, direction);
    }
    return out;
}
