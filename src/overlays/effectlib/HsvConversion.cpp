/*
 * Converts HSV colours to 8-bit RGB through two different hue maps, and estimates the HSV of an
 * RGB colour. The rainbow path builds a full-strength colour from the hue, mixes in white, then
 * darkens; darkening comes last so that it dims the added white too. The spectrum path only
 * rescales the hue before using the raw one, and the array forms loop over the single-colour
 * forms. The inverse takes off the white first, then rescales what is left and reads the hue from
 * the largest channel.
 */
#include "HsvConversion.h"

#include <algorithm>

#include "FixedPoint.h"

void hsv2rgb_rainbow(const CHSV& hsv, CRGB& rgb) noexcept {
    // The top three bits of the hue pick one of eight sections, the low five the place in it. Hue
    // 16 gives offset8 128 and third 42, so red 213 and green 42.
    const unsigned offset8 = (hsv.hue & 31u) * 8u;
    const uint8_t third = static_cast<uint8_t>((offset8 * 85u) >> 8);
    const uint8_t twothirds = static_cast<uint8_t>((offset8 * 170u) >> 8);

    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    switch (hsv.hue >> 5) {
    case 0: // red to orange
        r = 255 - third;
        g = third;
        break;
    case 1: // orange to yellow
        r = 171;
        g = 85 + third;
        break;
    case 2: // yellow to green
        r = 171 - twothirds;
        g = 170 + third;
        break;
    case 3: // green to aqua
        g = 255 - third;
        b = third;
        break;
    case 4: // aqua to blue
        g = 171 - twothirds;
        b = 85 + twothirds;
        break;
    case 5: // blue to purple
        r = third;
        b = 255 - third;
        break;
    case 6: // purple to pink
        r = 85 + third;
        b = 171 - third;
        break;
    default: // pink to red
        r = 170 + third;
        b = 85 - third;
        break;
    }

    if (hsv.sat != 255) {
        if (hsv.sat == 0) {
            r = g = b = 255;
        } else {
            const uint8_t inverse = 255 - hsv.sat;
            // Scaling the inverse by itself keeps the whitening weak until the saturation is low:
            // saturation 127 has inverse 128 but adds only about a quarter of full white.
            const uint8_t desat = scale8(inverse, inverse) + 1;
            const uint8_t satscale = 255 - desat;
            auto saturate = [&](uint8_t c) -> uint8_t {
                return static_cast<uint8_t>((c == 0 ? 0 : scale8(c, satscale) + 1) + desat);
            };
            r = saturate(r);
            g = saturate(g);
            b = saturate(b);
        }
    }

    if (hsv.val != 255) {
        const uint8_t v = scale8_video(hsv.val, hsv.val);
        if (v == 0) {
            r = g = b = 0;
        } else {
            // Zero channels stay zero so that dimming adds no tint; the + 1 keeps a lit channel
            // from rounding down to nothing.
            auto dim = [v](uint8_t c) -> uint8_t { return c == 0 ? 0 : static_cast<uint8_t>(scale8(c, v) + 1); };
            r = dim(r);
            g = dim(g);
            b = dim(b);
        }
    }
    rgb = CRGB(r, g, b);
}

void hsv2rgb_raw_C(const CHSV& hsv, CRGB& rgb) noexcept {
    const uint8_t floor = static_cast<uint8_t>((static_cast<unsigned>(hsv.val) * (255u - hsv.sat)) >> 8);
    const unsigned amplitude = hsv.val - floor;
    // The offset restarts every 64 hues, so hues from 192 up replay the third section. At hue 32
    // with full saturation and value, up is 127 and down 123.
    const unsigned offset = hsv.hue & 63u;
    const uint8_t up = static_cast<uint8_t>(floor + ((offset * amplitude) >> 6));
    const uint8_t down = static_cast<uint8_t>(floor + (((63u - offset) * amplitude) >> 6));
    if (hsv.hue < 64) {
        rgb = CRGB(down, up, floor);
    } else if (hsv.hue < 128) {
        rgb = CRGB(floor, down, up);
    } else {
        rgb = CRGB(up, floor, down);
    }
}

void hsv2rgb_raw(const CHSV& hsv, CRGB& rgb) noexcept {
    hsv2rgb_raw_C(hsv, rgb);
}

void hsv2rgb_spectrum(const CHSV& hsv, CRGB& rgb) noexcept {
    hsv2rgb_raw(CHSV(scale8(hsv.hue, 191), hsv.sat, hsv.val), rgb);
}

void hsv2rgb_rainbow(const CHSV* hsv, CRGB* rgb, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        hsv2rgb_rainbow(hsv[i], rgb[i]);
    }
}

void hsv2rgb_raw(const CHSV* hsv, CRGB* rgb, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        hsv2rgb_raw(hsv[i], rgb[i]);
    }
}

void hsv2rgb_spectrum(const CHSV* hsv, CRGB* rgb, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        hsv2rgb_spectrum(hsv[i], rgb[i]);
    }
}

namespace {

// c × (65535 / divisor) / 256, kept to 8 bits: stretches the components so
// that the largest reaches about full scale.
uint8_t stretch(uint8_t c, unsigned divisor) noexcept {
    // Raising the divisor to at least 1 avoids division by zero. With c 100 and divisor 200 the
    // factor is 327 and the result 127.
    const unsigned factor = 65535u / std::max(divisor, 1u);
    return static_cast<uint8_t>((c * factor) / 256u);
}

} // namespace

CHSV rgb2hsv_approximate(const CRGB& rgb) noexcept {
    uint8_t r = rgb.r;
    uint8_t g = rgb.g;
    uint8_t b = rgb.b;

    // The white part sets the saturation.
    const uint8_t desat = std::min({ r, g, b });
    r -= desat;
    g -= desat;
    b -= desat;
    uint8_t s = 255 - desat;
    if (s != 255) {
        // The square root undoes the squared whitening of the rainbow conversion: desat 64 gives
        // root 128 and saturation 127.
        s = 255 - isqrt16(static_cast<uint16_t>(desat * 256));
    }

    if (r + g + b == 0) {
        // For greys, 255 - s is the root taken above, so grey 64 gets value 128; black gets 0.
        return CHSV(0, 0, static_cast<uint8_t>(255 - s));
    }

    if (s < 255) {
        r = stretch(r, s);
        g = stretch(g, s);
        b = stretch(b, s);
    }
    // Kept from before the stretch below, because the value is worked out from this dimmer sum.
    const unsigned total = static_cast<unsigned>(r) + g + b;
    if (total < 255) {
        r = stretch(r, total);
        g = stretch(g, total);
        b = stretch(b, total);
    }

    uint8_t v = 255;
    if (total <= 255) {
        v = qadd8(desat, static_cast<uint8_t>(total));
        if (v != 255) {
            v = isqrt16(static_cast<uint16_t>(v * 256));
        }
    }

    uint8_t h = 0;
    if (r >= g && r >= b) {
        if (g == 0) {
            h = 208 + scale8(qsub8(r, 128), 96);
        } else if (r - g > g) {
            h = scale8(g, 96);
        } else {
            // Equal red and green of 127 give 86, less 4, scaled to about 31: a hue near 64,
            // yellow.
            h = 32 + scale8(qsub8(static_cast<uint8_t>(g - r + 86), 4), 96);
        }
    } else if (g >= b) {
        if (b == 0) {
            // Averages two estimates, from falling red and rising green. Pure green gives 31, so
            // 95 and finally 96, where the green section starts.
            h = 64 + ((scale8(qsub8(171, r), 47) + scale8(qsub8(g, 171), 96)) >> 1);
        } else if (b < g - b) {
            h = 96 + scale8(b, 96);
        } else {
            h = 128 + scale8(qsub8(b, 85), 48);
        }
    } else {
        if (r == 0) {
            h = 136 + scale8(qsub8(b, 128), 48);
        } else if (r < b - r) {
            h = 160 + scale8(r, 96);
        } else {
            h = 192 + scale8(qsub8(r, 85), 96);
        }
    }
    // The cast wraps 256 to 0, closing the hue circle.
    return CHSV(static_cast<uint8_t>(h + 1), s, v);
}
