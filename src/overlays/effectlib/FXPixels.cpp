// Virtual pixels of a segment: their size after grouping, spacing and
// mirroring, the way they reach strip pixels (or, for a one-dimensional
// effect on a two-dimensional segment, matrix pixels) and the drawing
// primitives on them.

#include <algorithm>
#include <cmath>

#include "Blur.h"
#include "Colour32.h"
#include "FX.h"
#include "FixedPoint.h"

namespace {

// The cast keeps just the low byte after the shift, so shift 16 on 0x00FF8040 gives 0xFF.
uint8_t channel(uint32_t c, int shift) noexcept {
    return uint8_t(c >> shift);
}

uint32_t rgb(uint8_t r, uint8_t g, uint8_t b) noexcept {
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

// The number of virtual pixels of a side of w physical pixels.
uint16_t virtualSide(uint32_t w, uint16_t groupLen, bool mirrored) noexcept {
    // Rounds up, so a last, incomplete group still counts as a virtual pixel: 10 pixels in groups
    // of 3 give 4. The division relies on groupLength() returning at least 1.
    uint32_t v = (w + groupLen - 1) / groupLen;
    if (mirrored) {
        // The middle pixel of an odd count belongs to both halves, hence rounding up: 5 virtual
        // pixels become 3.
        v = (v + 1) / 2;
    }
    return uint16_t(v);
}

} // namespace

// The point of the square ring of side 2s around the centre that index i of
// the segment being drawn reaches, walking clockwise from the top left.
void xyFromBlock(uint16_t& x, uint16_t& y, uint16_t i, uint16_t vW, uint16_t vH, uint16_t s) {
    // The length comes from the strip, not from a parameter, and each quarter of it covers one
    // side of the ring. With L = 64, a 16 x 16 area and s = 4, left and top are 3 and right and
    // bottom are 12, so i = 0 gives (3, 3) and i = 17 gives (12, 3).
    const double L = strip()._virtualSegmentLength;
    const float quarter = float(L / 4.0);
    // With a zero length x and y stay as the caller set them, which is why callers start them at
    // 0. The same holds for an index beyond L.
    if (quarter <= 0.0f) {
        return;
    }
    const float side = 2.0f * s;
    const float left = float(vW / 2) - s - 1;
    const float top = float(vH / 2) - s - 1;
    float fx, fy;
    if (i <= L / 4) {
        fx = left + side * i / quarter;
        fy = top;
    } else if (i <= L / 2) {
        fx = float(s + vW / 2);
        fy = top + side * (float(i) - quarter) / quarter;
    } else if (i <= 3 * L / 4) {
        fx = float(s + vW / 2) - side * (float(i) - 2 * quarter) / quarter;
        fy = float(s + vH / 2);
    } else if (i <= L) {
        fx = left;
        fy = float(s + vH / 2) - side * (float(i) - 3 * quarter) / quarter;
    } else {
        return;
    }
    // Going through int32_t gives a negative coordinate a defined wrap to a large unsigned value;
    // a direct conversion from a negative float would be undefined.
    x = uint16_t(int32_t(fx));
    y = uint16_t(int32_t(fy));
}

// Scales all four bytes of the colour, the top one included, unlike the fades below that rebuild
// only three.
uint32_t Segment::scaledColour(uint32_t c, uint8_t b) noexcept {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        out |= uint32_t(scale8(channel(c, shift), b)) << shift;
    }
    return out;
}

// Transposing swaps the physical sides, yet mirror() stays with the virtual x axis and mirror_y()
// with the virtual y axis.
uint16_t Segment::computeVirtualWidth() const {
    return virtualSide(transpose() ? height() : width(), groupLength(), mirror());
}

uint16_t Segment::computeVirtualHeight() const {
    return virtualSide(transpose() ? width() : height(), groupLength(), mirror_y());
}

// Says how many strips an effect may address separately through the upper half of a pixel number.
// A 16 x 16 pinwheel has 32 / 6 = 5. Small areas can give 0, as 2 x 2 does for the pinwheel, so
// code that divides by this count raises it to 1 first.
uint16_t Segment::nrOfVStrips() const {
    if (!is2D()) {
        return 1;
    }
    const uint32_t vW = virtualWidth(), vH = virtualHeight();
    switch (map1D2D()) {
    case M12_pBar:
        return uint16_t(vW);
    case M12_sPinwheel:
        return uint16_t((vW + vH) / 6);
    case M12_sBlock:
        return uint16_t((vW + vH) / 8);
    default:
        return 1;
    }
}

// The length depends on how the one-dimensional index is laid over the area: bars use the height,
// arcs and corners the longer side, and plain pixels the whole area. The 32-bit sides keep the
// products from wrapping before the final clamp.
uint16_t Segment::computeVirtualLength() const {
    if (is2D()) {
        const uint32_t vW = virtualWidth(), vH = virtualHeight();
        const uint32_t larger = std::max(vW, vH);
        uint32_t len;
        switch (map1D2D()) {
        case M12_pBar:
            len = vH;
            break;
        case M12_pArc:
        case M12_pCorner:
        case M12_sPinwheel:
            len = larger;
            break;
        case M12_jMap:
            // With a joint map in place the length is 0, so setPixelColorGeneral turns away every
            // index.
            len = jMap ? 0 : vW * vH;
            break;
        case M12_sBlock:
            // With fewer than two strips an index picks a whole ring around the centre, so half
            // the longer side is enough. Otherwise it walks around a ring, and 16 x 16 gives 4 *
            // 16 = 64 steps.
            len = nrOfVStrips() < 2 ? larger / 2 : 4 * larger;
            break;
        default:
            len = vW * vH;
            break;
        }
        // Clamping matters for large areas: 256 x 256 is 65536, which would become 0 in 16 bits.
        return uint16_t(std::min<uint32_t>(len, UINT16_MAX));
    }
    return virtualSide(length(), groupLength(), mirror());
}

// Expects q to be at or after start. With start 10, length 5 and offset 2, q = 14 becomes (4 + 2)
// % 5 = 1 and so pixel 11.
uint16_t Segment::wrapPhysical(int32_t q) const noexcept {
    const uint32_t len = length();
    // Avoids a remainder by zero for an empty segment.
    if (len == 0) {
        return uint16_t(q);
    }
    // the offset rotates the pixels inside the segment
    const uint32_t rel = (uint32_t(q - start) + offset) % len;
    return uint16_t(start + rel);
}

// The lower 16 bits of n are the pixel and the upper 16 a virtual strip counted from 1, where 0
// means no particular strip: 0x00020005 is pixel 5 of strip 2. After the bounds check the pixel
// goes to a shape on a two-dimensional segment, to matrix coordinates for a line inside the
// matrix, or to the strip.
void Segment::setPixelColorGeneral(int n, uint32_t col) {
    const uint16_t i = uint16_t(uint32_t(n) & 0xFFFF);
    const uint16_t vStrip = uint16_t(uint32_t(n) >> 16);
    if (i >= virtualLength()) {
        return;
    }
    if (is2D()) {
        setPixelColorMapped(i, vStrip, col);
        return;
    }
    WS2812FX& s = strip();
    // A segment that starts at or after width times height lies behind the matrix and is addressed
    // as plain strip.
    const bool onMatrix = s.isMatrix && s.matrixHeight() > 1 && start < uint32_t(s.matrixWidth()) * s.matrixHeight();
    if (onMatrix && (width() == 1 || height() == 1)) {
        // The index runs along whichever axis has at least two virtual pixels; the other
        // coordinate stays 0.
        const int x = virtualWidth() >= 2 ? i : 0;
        const int y = virtualHeight() >= 2 ? i : 0;
        setPixelColorXY(x, y, col);
        return;
    }
    setPixelColorStrip(i, col);
}

void Segment::setPixelColorStrip(uint16_t i, uint32_t col) {
    if (leds) {
        // Stored before the brightness is applied, so getPixelColorGeneral can return the colour
        // as it was set and repeated fades do not dim it a second time.
        leds[i] = CRGB(col);
    }
    const uint8_t b = currentBri(on() ? opacity : 0);
    // During a transition a brightness of 0 is still written, otherwise pixels lit earlier in the
    // fade would keep their last colour.
    if (b == 0 && !isInTransition()) {
        return;
    }
    if (b < 255) {
        col = scaledColour(col, b);
    }
    WS2812FX& s = strip();
    const int32_t len = int32_t(length());
    int32_t p = int32_t(i) * groupLength();
    if (reverse()) {
        // A reversed segment counts down from its last pixel, or from the middle when mirrored.
        // With 10 mirrored pixels, index 0 starts at 4 and its mirror image is 5.
        p = (mirror() ? (len - 1) / 2 : len - 1) - p;
    }
    p += start;
    // Only the grouped pixels are written and the spacing after them is left alone: with grouping
    // 2 and spacing 1, index 1 writes offsets 3 and 4 but not 5.
    for (int32_t j = 0; j < grouping; ++j) {
        const int32_t q = reverse() ? p - j : p + j;
        // Cuts off an incomplete last group: for 10 pixels in groups of 3, index 3 covers offsets
        // 9 to 11 and only 9 is written.
        if (q < start || q >= stop) {
            continue;
        }
        if (mirror()) {
            // Reflects q about the middle of the segment before the offset rotates it, so both
            // halves rotate together.
            s.setPixelColor(wrapPhysical(stop - q + start - 1), col);
        }
        s.setPixelColor(wrapPhysical(q), col);
    }
}

// Expects i to be below virtualLength(), as setPixelColorGeneral has checked. Each shape here has
// a counterpart in getPixelColorGeneral that must use the same geometry.
void Segment::setPixelColorMapped(uint16_t i, uint16_t vStrip, uint32_t col) {
    const int vW = virtualWidth();
    const int vH = virtualHeight();
    switch (map1D2D()) {
    case M12_Pixels:
        setPixelColorXY(i % vW, i / vW, col);
        break;
    case M12_pBar:
        if (vStrip > 0) {
            // Strip numbers start at 1, hence the column vStrip - 1. Rows are flipped so that
            // index 0 is the bottom row.
            setPixelColorXY(vStrip - 1, vH - i - 1, col);
        } else {
            for (int x = 0; x < vW; ++x) {
                setPixelColorXY(x, vH - i - 1, col);
            }
        }
        break;
    case M12_pArc:
        // Radius 0 is a single point and would make the step below a division by zero.
        if (i == 0) {
            setPixelColorXY(0, 0, col);
        } else {
            // The angle step shrinks as the radius grows, so neighbouring points stay about 0.55
            // pixel apart (1.570795 / 2.85) and the arc has no gaps.
            const float step = 1.570795f / (2.85f * i);
            // The extra half step lets the loop reach the end of the quarter circle despite
            // accumulated rounding errors.
            for (float rad = 0.0f; rad <= 1.570795f + step / 2; rad += step) {
                setPixelColorXY(int(roundf(sinf(rad) * i)), int(roundf(cosf(rad) * i)), col);
            }
        }
        break;
    case M12_pCorner:
        for (int x = 0; x <= i; ++x) {
            setPixelColorXY(x, i, col);
        }
        // Stops before y = i because the row above has already drawn the corner.
        for (int y = 0; y < i; ++y) {
            setPixelColorXY(i, y, col);
        }
        break;
    case M12_sPinwheel: {
        const int cx = vW / 2, cy = vH / 2;
        if (vStrip == 0) {
            drawArc(uint16_t(cx), uint16_t(cy), uint16_t(i / 2), col);
            break;
        }
        uint32_t L = strip()._virtualSegmentLength;
        // Falls back to the segment's own length when the strip holds none; if that is 0 too,
        // nothing is drawn, which avoids dividing by zero.
        if (L == 0) {
            L = virtualLength();
        }
        if (L == 0) {
            break;
        }
        // Turns the index into whole degrees: with L = 16, index 4 is 90 degrees. The strip number
        // sets the distance, so on 16 x 16 strip 1 lies 16 * 2 / 5 = 6.4 from the centre and this
        // index lands on (14, 8).
        const float angle = float(uint32_t(i) * 360 / L) * float(M_PI) / 180.0f;
        const float r = float(vStrip + 1);
        const float n = float(std::max<uint16_t>(nrOfVStrips(), 1));
        setPixelColorXY(cx + int(roundf(vW * sinf(angle) * r / n)), cy + int(roundf(vW * cosf(angle) * r / n)), col);
        break;
    }
    case M12_sBlock: {
        if (vStrip > 0) {
            uint16_t x = 0, y = 0;
            // The ring's half side grows by 2 per strip, starting at 4 for strip 1.
            xyFromBlock(x, y, i, uint16_t(vW), uint16_t(vH), uint16_t(2 * vStrip + 2));
            setPixelColorXY(x, y, col);
            break;
        }
        const int cx = vW / 2, cy = vH / 2;
        // Draws the outline of a square around the centre: i = 0 is a 2 x 2 block, and each
        // further index moves the outline out by one pixel. The loop for the sides leaves out the
        // corner rows drawn here.
        for (int x = cx - i - 1; x <= cx + i; ++x) {
            setPixelColorXY(x, cy - i - 1, col);
            setPixelColorXY(x, cy + i, col);
        }
        for (int y = cy - i; y <= cy + i - 1; ++y) {
            setPixelColorXY(cx - i - 1, y, col);
            setPixelColorXY(cx + i, y, col);
        }
        break;
    }
    default: // joint map and none: nothing to draw
        break;
    }
}

// The fraction of pos is the place along the strip and pos / 10 the strip number, so 20.25 means a
// quarter of the way along strip 2. The units digit has no effect.
void Segment::setPixelColor(float pos, uint32_t col, bool aa) {
    const int vStrip = int(pos / 10.0f);
    const float f = pos - truncf(pos);
    // A negative fraction is refused, and the upper limit on vStrip keeps the shift by 16 within a
    // signed int.
    if (!(f >= 0.0f && f <= 1.0f) || vStrip < 0 || vStrip > 0x7FFF) {
        return;
    }
    const uint16_t len = virtualLength();
    if (len == 0) {
        return;
    }
    const float x = f * float(len - 1);
    const int base = vStrip << 16;
    if (!aa) {
        setPixelColor(base | int(roundf(x)), col);
        return;
    }
    // Finds the two neighbours of x: 3.3 gives 3 and 4, while 3.005 gives 3 twice and is then
    // written without blending.
    const int l = int(roundf(x - 0.49f));
    const int r = int(roundf(x + 0.49f));
    if (l == r) {
        setPixelColor(base | l, col);
        return;
    }
    // Both old colours are read before either write, so the first write cannot alter what the
    // second one blends with.
    const uint32_t oldL = getPixelColor(base | l);
    const uint32_t oldR = getPixelColor(base | r);
    // The squared distance is the share of the old colour that stays. For x = 3.3 these are 0.09
    // and 0.49, so the blend amounts are 22 and 124 and the nearer pixel takes more of the new
    // colour.
    const float dL = (x - float(l)) * (x - float(l));
    const float dR = (float(r) - x) * (float(r) - x);
    setPixelColor(base | l, color_blend(col, oldL, uint8_t(int(dL * 255.0f))));
    setPixelColor(base | r, color_blend(col, oldR, uint8_t(int(dR * 255.0f))));
}

// Undoes the mapping of the setter. Where one index covers many pixels, a single one of them
// stands for the rest, such as column 0 for a bar without a strip number.
uint32_t Segment::getPixelColorGeneral(int n) {
    uint16_t i = uint16_t(uint32_t(n) & 0xFFFF);
    const uint16_t vStrip = uint16_t(uint32_t(n) >> 16);
    if (is2D()) {
        const int vW = virtualWidth();
        const int vH = virtualHeight();
        switch (map1D2D()) {
        case M12_Pixels:
            return getPixelColorXY(i % vW, i / vW);
        case M12_pBar:
            return getPixelColorXY(vStrip > 0 ? vStrip - 1 : 0, vH - i - 1);
        case M12_sPinwheel:
            if (vStrip > 0) {
                uint32_t L = strip()._virtualSegmentLength;
                if (L == 0) {
                    L = virtualLength();
                }
                if (L == 0) {
                    return 0;
                }
                const float angle = float(uint32_t(i) * 360 / L) * float(M_PI) / 180.0f;
                const float r = float(vStrip + 1);
                const float nStrips = float(std::max<uint16_t>(nrOfVStrips(), 1));
                return getPixelColorXY(vW / 2 + int(roundf(vW * sinf(angle) * r / nStrips)),
                                       vH / 2 + int(roundf(vW * cosf(angle) * r / nStrips)));
            }
            [[fallthrough]];
        case M12_pArc:
        case M12_pCorner:
            // Reads along the longer edge, because the virtual length of these shapes is the
            // longer side and the shorter edge would run out first.
            return vH < vW ? getPixelColorXY(i, 0) : getPixelColorXY(0, i);
        case M12_sBlock:
            if (vStrip == 0) {
                // This is the top edge of ring i at the centre column, a pixel that the setter
                // writes for the same index.
                return getPixelColorXY(vW / 2, vH / 2 - i - 1);
            }
            {
                uint16_t x = 0, y = 0;
                xyFromBlock(x, y, i, uint16_t(vW), uint16_t(vH), uint16_t(2 * vStrip + 2));
                return getPixelColorXY(x, y);
            }
        default:
            return 0;
        }
    }
    if (leds) {
        // The bound is length() because that is the size setUpLeds gives a buffer of its own.
        return i < length() ? Segment::toColour(leds[i]) : 0;
    }
    const uint16_t vLen = virtualLength();
    if (i >= vLen) {
        return 0;
    }
    if (reverse()) {
        // Turning the index around first means the read lands on the lowest pixel of the group,
        // which the reversed write also covers: with 9 pixels in groups of 3, index 0 reads offset
        // 6 and was written to 8, 7 and 6.
        i = uint16_t(vLen - i - 1);
    }
    return strip().getPixelColor(wrapPhysical(int32_t(start) + int32_t(i) * groupLength()));
}

// On a two-dimensional segment this goes through x and y directly, so the shape chosen for
// one-dimensional effects plays no part and the whole area is covered.
void Segment::fill(uint32_t c) {
    if (is2D()) {
        const int vW = virtualWidth(), vH = virtualHeight();
        for (int y = 0; y < vH; ++y) {
            for (int x = 0; x < vW; ++x) {
                setPixelColorXY(x, y, c);
            }
        }
        return;
    }
    const int len = virtualLength();
    for (int i = 0; i < len; ++i) {
        setPixelColor(i, c);
    }
}

namespace {

// Visits every pixel of the segment: its current colour in, the new one out.
template <typename F>
void forEachPixel(Segment& seg, F f) {
    if (seg.is2D()) {
        const int vW = seg.virtualWidth(), vH = seg.virtualHeight();
        for (int y = 0; y < vH; ++y) {
            for (int x = 0; x < vW; ++x) {
                seg.setPixelColorXY(x, y, f(seg.getPixelColorXY(x, y)));
            }
        }
        return;
    }
    const int len = seg.virtualLength();
    for (int i = 0; i < len; ++i) {
        seg.setPixelColor(i, f(seg.getPixelColor(i)));
    }
}

} // namespace

void Segment::fade_out(uint8_t rate) {
    const uint32_t target = colors[1];
    // A higher rate gives a smaller divisor and a faster fade: rate 255 divides by 1.1, rate 0 by
    // 128.1.
    const float divisor = float((255 - rate) / 2) + 1.1f;
    forEachPixel(*this, [&](uint32_t c) {
        uint32_t out = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            const int cur = channel(c, shift);
            const int tgt = channel(target, shift);
            int delta = int(float(tgt - cur) / divisor);
            if (cur < tgt) {
                // The extra step of 1 makes small differences converge: 10 towards 12 at rate 0
                // divides to 0 but still moves to 11. It cannot overshoot, since the divisor is
                // above 1.
                delta++;
            } else if (cur > tgt) {
                delta--;
            }
            out |= uint32_t(uint8_t(cur + delta)) << shift;
        }
        return out;
    });
}

void Segment::fadeToBlackBy(uint8_t fadeBy) {
    // The amount is what to remove, so its complement is the scale. The result is rebuilt from
    // red, green and blue, leaving the top byte 0.
    const uint8_t keep = uint8_t(255 - fadeBy);
    forEachPixel(*this, [keep](uint32_t c) {
        return rgb(scale8(channel(c, 16), keep), scale8(channel(c, 8), keep), scale8(channel(c, 0), keep));
    });
}

void Segment::blur(uint8_t amount) {
    if (is2D()) {
        const uint16_t vW = virtualWidth(), vH = virtualHeight();
        for (uint16_t y = 0; y < vH; ++y) {
            // Rows go first and the column pass then works on their result, which spreads light in
            // both directions.
            blurRow(y, amount);
        }
        for (uint16_t x = 0; x < vW; ++x) {
            blurCol(x, amount);
        }
        return;
    }
    blurLine(
        virtualLength(), amount, [&](int i) { return getPixelColor(i); },
        [&](int i, uint32_t c) { setPixelColor(i, c); });
}

// A larger blend gives more of color and less of the pixel's present value. As n is passed on
// whole, it may carry a virtual strip number.
void Segment::blendPixelColor(int n, uint32_t color, uint8_t blend) {
    setPixelColor(n, color_blend(getPixelColor(n), color, blend));
}

void Segment::addPixelColor(int n, uint32_t color) {
    setPixelColor(n, color_add(getPixelColor(n), color));
}

// Here fade is the share that is kept, the opposite sense to fadeToBlackBy. The 16-bit n has no
// room for a strip number.
void Segment::fadePixelColor(uint16_t n, uint8_t fade) {
    const uint32_t c = getPixelColor(n);
    setPixelColor(int(n), rgb(scale8_video(channel(c, 16), fade), scale8_video(channel(c, 8), fade),
                              scale8_video(channel(c, 0), fade)));
}
