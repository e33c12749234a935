// Two-dimensional drawing on a segment's virtual matrix: pixels, blends,
// blurs, moves, circles, lines, arcs, characters and anti-aliased points.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "Blur.h"
#include "Colour32.h"
#include "FX.h"
#include "FixedPoint.h"
#include "Fonts.h"
#include "Palettes.h"
#include "PixelFills.h"

namespace {

uint8_t channel(uint32_t c, int shift) noexcept {
    return uint8_t(c >> shift);
}

// The top byte of the result stays 0, so colours rebuilt here carry no white part.
uint32_t rgb(uint8_t r, uint8_t g, uint8_t b) noexcept {
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

struct Font {
    uint8_t width;
    uint8_t height;
    const uint8_t* rows;
};

const Font FONTS[] = {
    { 4, 6, console_font_4x6 },   { 5, 8, console_font_5x8 }, { 6, 8, console_font_6x8 },
    { 5, 12, console_font_5x12 }, { 7, 9, console_font_7x9 },
};

} // namespace

// Row-major index into leds. Coordinates past the edge wrap round, and a size of 0 counts as 1 so
// the modulo can't divide by zero. On a 16 by 8 matrix, (18, 9) gives 2 + 1 * 16 = 18.
uint16_t Segment::XY(uint16_t x, uint16_t y) const {
    const uint16_t vW = std::max<uint16_t>(virtualWidth(), 1);
    const uint16_t vH = std::max<uint16_t>(virtualHeight(), 1);
    return uint16_t((x % vW) + (y % vH) * vW);
}

void Segment::setPixelColorXYGeneral(int x, int y, uint32_t col) {
    if (strip().matrixHeight() == 1 || x < 0 || y < 0) {
        return;
    }
    const int vW = virtualWidth(), vH = virtualHeight();
    if (x >= vW || y >= vH) {
        return;
    }
    // The buffer takes the colour before brightness is applied and in virtual coordinates, so a
    // later read from it isn't dimmed by the segment's opacity.
    if (leds) {
        leds[XY(uint16_t(x), uint16_t(y))] = CRGB(col);
    }
    const uint8_t b = currentBri(on() ? opacity : 0);
    if (b == 0 && !isInTransition()) {
        return;
    }
    if (b < 255) {
        col = scaledColour(col, b);
    }
    // Both reversals use virtual sizes, so they must come before the swap, which turns x and y
    // into physical axes.
    if (reverse()) {
        x = vW - 1 - x;
    }
    if (reverse_y()) {
        y = vH - 1 - y;
    }
    if (transpose()) {
        std::swap(x, y);
    }
    WS2812FX& s = strip();
    const int glen = groupLength();
    const int w = width(), h = height();
    // Virtual pixels start groupLength() physical pixels apart and cover a square of grouping by
    // grouping. Where groupLength() is larger, the pixels between are left untouched.
    const int x0 = x * glen, y0 = y * glen;
    for (int gy = 0; gy < grouping; ++gy) {
        const int Y = y0 + gy;
        if (Y >= h) {
            break;
        }
        for (int gx = 0; gx < grouping; ++gx) {
            const int X = x0 + gx;
            if (X >= w) {
                break;
            }
            s.setPixelColorXY(start + X, startY + Y, col);
            if (mirror()) {
                // After a transpose virtual x runs along physical Y, so the horizontal mirror
                // flips Y instead. stop and stopY lie one past the last pixel: with start 0 and
                // stop 16, X = 2 mirrors to 13.
                if (transpose()) {
                    s.setPixelColorXY(start + X, stopY - 1 - Y, col);
                } else {
                    s.setPixelColorXY(stop - 1 - X, startY + Y, col);
                }
            }
            if (mirror_y()) {
                if (transpose()) {
                    s.setPixelColorXY(stop - 1 - X, startY + Y, col);
                } else {
                    s.setPixelColorXY(start + X, stopY - 1 - Y, col);
                }
            }
            if (mirror() && mirror_y()) {
                s.setPixelColorXY(stop - 1 - X, stopY - 1 - Y, col);
            }
        }
    }
}

uint32_t Segment::getPixelColorXYGeneral(int x, int y) {
    const int vW = virtualWidth(), vH = virtualHeight();
    if (x < 0 || y < 0 || x >= vW || y >= vH) {
        return 0;
    }
    if (leds) {
        return toColour(leds[XY(uint16_t(x), uint16_t(y))]);
    }
    // Without the buffer, the coordinate goes through the same steps as in
    // setPixelColorXYGeneral(), in the same order, and the first pixel of a group answers for the
    // whole group.
    if (reverse()) {
        x = vW - 1 - x;
    }
    if (reverse_y()) {
        y = vH - 1 - y;
    }
    if (transpose()) {
        std::swap(x, y);
    }
    x *= groupLength();
    y *= groupLength();
    if (x >= width() || y >= height()) {
        return 0;
    }
    return strip().getPixelColorXY(uint16_t(start + x), uint16_t(startY + y));
}

void Segment::setPixelColorXY(float x, float y, uint32_t col, bool aa) {
    // Positions are fractions of the matrix from 0 to 1. The negated range tests also turn away
    // NaN.
    if (strip().matrixHeight() == 1 || !(x >= 0.0f && x <= 1.0f) || !(y >= 0.0f && y <= 1.0f)) {
        return;
    }
    const float fx = x * float(virtualWidth() - 1);
    const float fy = y * float(virtualHeight() - 1);
    if (!aa) {
        setPixelColorXY(int(roundf(fx)), int(roundf(fy)), col);
        return;
    }
    // Rounding with 0.49 either side finds the columns and rows the point lies between. For fx =
    // 7.25 these are 7 and 8; for fx = 7.0 both are 7, so that axis needs no blending.
    const int xL = int(roundf(fx - 0.49f)), xR = int(roundf(fx + 0.49f));
    const int yT = int(roundf(fy - 0.49f)), yB = int(roundf(fy + 0.49f));
    // The squared distance sets how much of the old colour stays. At fx = 7.25, dL is 0.0625 and
    // weighs 15, dR is 0.5625 and weighs 143, so the nearer column takes more of col.
    const float dL = (fx - xL) * (fx - xL), dR = (xR - fx) * (xR - fx);
    const float dT = (fy - yT) * (fy - yT), dB = (yB - fy) * (yB - fy);
    const uint32_t cXLYT = getPixelColorXY(xL, yT), cXRYT = getPixelColorXY(xR, yT);
    const uint32_t cXLYB = getPixelColorXY(xL, yB), cXRYB = getPixelColorXY(xR, yB);
    auto weight = [](float w) { return uint16_t(uint8_t(int(w * 255.0f))); };
    if (xL != xR && yT != yB) {
        setPixelColorXY(xL, yT, color_blend(col, cXLYT, weight(sqrtf(dL * dT))));
        setPixelColorXY(xR, yT, color_blend(col, cXRYT, weight(sqrtf(dR * dT))));
        setPixelColorXY(xL, yB, color_blend(col, cXLYB, weight(sqrtf(dL * dB))));
        setPixelColorXY(xR, yB, color_blend(col, cXRYB, weight(sqrtf(dR * dB))));
    } else if (xL != xR) {
        setPixelColorXY(xL, yT, color_blend(col, cXLYT, weight(dL)));
        setPixelColorXY(xR, yT, color_blend(col, cXRYT, weight(dR)));
    } else if (yT != yB) {
        setPixelColorXY(xL, yT, color_blend(col, cXLYT, weight(dT)));
        setPixelColorXY(xL, yB, color_blend(col, cXLYB, weight(dB)));
    } else {
        setPixelColorXY(xL, yT, col);
    }
}

void Segment::blendPixelColorXY(uint16_t x, uint16_t y, uint32_t color, uint8_t blend) {
    setPixelColorXY(int(x), int(y), color_blend(getPixelColorXY(x, y), color, blend));
}

void Segment::addPixelColorXY(int x, int y, uint32_t color) {
    setPixelColorXY(x, y, color_add(getPixelColorXY(x, y), color));
}

void Segment::fadePixelColorXY(uint16_t x, uint16_t y, uint8_t fade) {
    const uint32_t c = getPixelColorXY(x, y);
    // scale8_video() keeps a lit channel above 0 unless fade is 0, while the scale8() used by
    // nscale8() can bring it down to 0.
    setPixelColorXY(
        int(x), int(y),
        rgb(scale8_video(channel(c, 16), fade), scale8_video(channel(c, 8), fade), scale8_video(channel(c, 0), fade)));
}

void Segment::nscale8(uint8_t scale) {
    auto scaled = [scale](uint32_t c) {
        return rgb(scale8(channel(c, 16), scale), scale8(channel(c, 8), scale), scale8(channel(c, 0), scale));
    };
    if (is2D()) {
        const int vW = virtualWidth(), vH = virtualHeight();
        for (int y = 0; y < vH; ++y) {
            for (int x = 0; x < vW; ++x) {
                setPixelColorXY(x, y, scaled(getPixelColorXY(x, y)));
            }
        }
        return;
    }
    const int len = virtualLength();
    for (int i = 0; i < len; ++i) {
        setPixelColor(i, scaled(getPixelColor(i)));
    }
}

void Segment::blurRow(uint16_t row, uint8_t amount) {
    if (row >= virtualHeight()) {
        return;
    }
    blurLine(
        virtualWidth(), amount, [&](int x) { return getPixelColorXY(x, row); },
        [&](int x, uint32_t c) { setPixelColorXY(x, int(row), c); });
}

void Segment::blurCol(uint16_t col, uint8_t amount) {
    if (col >= virtualWidth()) {
        return;
    }
    blurLine(
        virtualHeight(), amount, [&](int y) { return getPixelColorXY(col, y); },
        [&](int y, uint32_t c) { setPixelColorXY(int(col), y, c); });
}

void Segment::blur1d(uint8_t amount) {
    const uint16_t vH = virtualHeight();
    for (uint16_t y = 0; y < vH; ++y) {
        blurRow(y, amount);
    }
}

// Gives row i, or column i when vertical is set, a three-pixel weighted mean. The centre weighs (3
// - 2a) / 3 and each neighbour a / 3, which add up to 1. At amount 255, a centre of 90 between 30
// and 0 becomes 40.
void Segment::box_blur(uint16_t i, bool vertical, uint8_t amount) {
    const int n = vertical ? virtualHeight() : virtualWidth();
    if (i >= (vertical ? virtualWidth() : virtualHeight())) {
        return;
    }
    const float a = float(amount) / 255.0f;
    auto get = [&](int j) -> uint32_t {
        // Neighbours past either end count as black, so blurring darkens the end pixels.
        if (j < 0 || j >= n) {
            return 0;
        }
        return vertical ? getPixelColorXY(i, j) : getPixelColorXY(j, i);
    };
    // The line is computed whole before it is written back.
    static thread_local std::vector<uint32_t> lineOfThread;
    lineOfThread.resize(size_t(n));
    // Its memory, found once: a thread-local named in the loops is looked
    // up again at every use.
    uint32_t* const line = lineOfThread.data();
    for (int j = 0; j < n; ++j) {
        const uint32_t c = get(j), l = get(j - 1), r = get(j + 1);
        uint32_t out = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const float v =
                (channel(c, shift) * (3.0f - 2.0f * a) + (channel(l, shift) + channel(r, shift)) * a) / 3.0f;
            out |= uint32_t(truncToByte(v)) << shift;
        }
        line[size_t(j)] = out;
    }
    for (int j = 0; j < n; ++j) {
        if (vertical) {
            setPixelColorXY(int(i), j, line[size_t(j)]);
        } else {
            setPixelColorXY(j, int(i), line[size_t(j)]);
        }
    }
}

namespace {

// Shifts one line of n pixels by delta: each takes the colour delta places
// further along; the pixels at the far end keep theirs.
template <typename Get, typename Set>
void shiftLine(int n, int delta, Get get, Set set) {
    // The walk runs so that a pixel is read before it is overwritten: upwards for a positive
    // delta, downwards for a negative one. With n = 5 and delta = 2, pixels 0, 1 and 2 take the
    // colours of 2, 3 and 4. A delta of n or more changes nothing.
    if (delta > 0) {
        for (int i = 0; i < n - 1 && i + delta < n; ++i) {
            set(i, get(i + delta));
        }
    } else {
        for (int i = n - 1; i + delta >= 0; --i) {
            set(i, get(i + delta));
        }
    }
}

} // namespace

void Segment::moveX(int8_t delta) {
    if (delta == 0) {
        return;
    }
    const int vW = virtualWidth(), vH = virtualHeight();
    for (int y = 0; y < vH; ++y) {
        shiftLine(
            vW, delta, [&](int x) { return getPixelColorXY(x, y); },
            [&](int x, uint32_t c) { setPixelColorXY(x, y, c); });
    }
}

void Segment::moveY(int8_t delta) {
    if (delta == 0) {
        return;
    }
    const int vW = virtualWidth(), vH = virtualHeight();
    for (int x = 0; x < vW; ++x) {
        shiftLine(
            vH, delta, [&](int y) { return getPixelColorXY(x, y); },
            [&](int y, uint32_t c) { setPixelColorXY(x, y, c); });
    }
}

void Segment::move(uint8_t dir, uint8_t delta) {
    const int8_t d = int8_t(delta);
    // The byte is read as signed, so 200 means -56. -128 is turned away because its negation
    // doesn't fit in int8_t.
    if (d == 0 || d == INT8_MIN) {
        return;
    }
    const int8_t n = int8_t(-d);
    // Directions go round in eighths, starting with a shift towards x = 0. Odd ones are diagonals,
    // made of an x pass and then a y pass.
    switch (dir) {
    case 0:
        moveX(d);
        break;
    case 1:
        moveX(d);
        moveY(d);
        break;
    case 2:
        moveY(d);
        break;
    case 3:
        moveX(n);
        moveY(d);
        break;
    case 4:
        moveX(n);
        break;
    case 5:
        moveX(n);
        moveY(n);
        break;
    case 6:
        moveY(n);
        break;
    case 7:
        moveX(d);
        moveY(n);
        break;
    default:
        break;
    }
}

void Segment::draw_circle(uint16_t cx, uint16_t cy, uint8_t radius, CRGB c) {
    const uint32_t col = toColour(c);
    // One eighth of the circle is walked and mirrored eight ways, with d deciding when y also
    // steps inwards. With radius 2, d starts at -1 and (0, 2) is plotted; d becomes 9 and (1, 2)
    // is plotted; then y drops below x and the loop ends.
    int x = 0, y = radius, d = 3 - 2 * radius;
    const int X = cx, Y = cy;
    while (y >= x) {
        setPixelColorXY(X + x, Y + y, col);
        setPixelColorXY(X - x, Y + y, col);
        setPixelColorXY(X + x, Y - y, col);
        setPixelColorXY(X - x, Y - y, col);
        setPixelColorXY(X + y, Y + x, col);
        setPixelColorXY(X - y, Y + x, col);
        setPixelColorXY(X + y, Y - x, col);
        setPixelColorXY(X - y, Y - x, col);
        x++;
        if (d > 0) {
            y--;
            d += 4 * (x - y) + 10;
        } else {
            d += 4 * x + 6;
        }
    }
}

void Segment::fill_circle(uint16_t cx, uint16_t cy, uint8_t radius, CRGB c) {
    const uint32_t col = toColour(c);
    const int r = radius, vW = virtualWidth(), vH = virtualHeight();
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            // Comparing squares avoids a root. Radius 1 gives the centre and its four direct
            // neighbours.
            if (dx * dx + dy * dy <= r * r && cy + dy < vH && cx + dx < vW) {
                setPixelColorXY(cx + dx, cy + dy, col);
            }
        }
    }
}

void Segment::drawLine(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint32_t c) {
    // One end outside the matrix drops the whole line; nothing is clipped.
    if (std::max(x0, x1) >= virtualWidth() || std::max(y0, y1) >= virtualHeight()) {
        return;
    }
    int x = x0, y = y0;
    const int dx = std::abs(int(x1) - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = std::abs(int(y1) - y0), sy = y0 < y1 ? 1 : -1;
    // err tracks how far the drawn pixels stray from the true line. From (0, 0) to (4, 2) it
    // starts at 2, and the pixels are (0, 0), (1, 0), (2, 1), (3, 1) and (4, 2).
    int err = (dx > dy ? dx : -dy) / 2;
    for (;;) {
        setPixelColorXY(x, y, c);
        if (x == x1 && y == y1) {
            break;
        }
        // Both tests need err as it was before this step, since the first one may change it.
        const int e2 = err;
        if (e2 > -dx) {
            err -= dy;
            x += sx;
        }
        if (e2 < dy) {
            err += dx;
            y += sy;
        }
    }
}

void Segment::drawArc(uint16_t x0, uint16_t y0, uint16_t radius, uint32_t color, uint32_t fillColor) {
    const int vW = virtualWidth(), vH = virtualHeight();
    // The ring takes pixels within half a pixel of radius. For radius 3 the squared limits are
    // 6.25 and 12.25, so offset (2, 2) with 8 is on the ring, and (2, 1) with 5 belongs to the
    // fill.
    const float inner = (radius - 0.5f) * (radius - 0.5f);
    const float outer = (radius + 0.5f) * (radius + 0.5f);
    for (int y = 0; y < vH; ++y) {
        for (int x = 0; x < vW; ++x) {
            const float dx = float(x - x0), dy = float(y - y0);
            const float d2 = dx * dx + dy * dy;
            if (d2 >= inner && d2 <= outer) {
                setPixelColorXY(x, y, color);
            } else if (fillColor != 0 && d2 < inner) {
                // A fillColor of 0 means no fill, so plain black can't be used as one.
                setPixelColorXY(x, y, fillColor);
            }
        }
    }
}

void Segment::drawCharacter(unsigned char chr, int16_t x, int16_t y, uint8_t w, uint8_t h, uint32_t color,
                            uint32_t col2) {
    if (chr < 32 || chr > 126) {
        return;
    }
    const Font* font = nullptr;
    for (const Font& f : FONTS) {
        if (f.width == w && f.height == h) {
            font = &f;
        }
    }
    if (!font) {
        return;
    }
    CRGBPalette16 grad;
    fill_gradient_RGB(grad.data(), 0, CRGB(color), 15, CRGB(col2 ? col2 : color));
    const int vH = virtualHeight();
    for (int r = 0; r < h; ++r) {
        const int row = y + r;
        // Rows above the matrix are skipped, while the first one below it ends the loop because
        // later rows lie lower still.
        if (row < 0) {
            continue;
        }
        if (row >= vH) {
            break;
        }
        // The high four bits of the index pick the gradient entry: at h = 8 the first row gives
        // 31, entry 1, and the last gives 255, entry 15.
        const uint32_t c = toColour(ColorFromPalette(grad, uint8_t((r + 1) * 255 / h), 255, NOBLEND));
        // Glyphs start at character 32 and lie h bytes apart, so 'A' (65) at h = 8 starts at byte
        // 264. Bit 7 is the leftmost column.
        const uint8_t bits = font->rows[(chr - 32) * h + r];
        for (int col = 0; col < w; ++col) {
            if (bits & (0x80 >> col)) {
                setPixelColorXY(x + col, row, c);
            }
        }
    }
}

void Segment::wu_pixel(uint32_t x, uint32_t y, CRGB c) {
    // The low eight bits are the fraction of a pixel; the light is shared between the four pixels
    // around the point.
    const uint8_t xx = x & 0xFF, yy = y & 0xFF, ix = 255 - xx, iy = 255 - yy;
    // Adding a and b before the shift lets 255 by 255 give 255 rather than 254. At x = 0x180 and y
    // = 0x200, the upper two pixels weigh 127 and 128 and the lower two 0.
    auto W = [](uint8_t a, uint8_t b) { return uint8_t((unsigned(a) * b + a + b) >> 8); };
    const uint8_t wu[4] = { W(ix, iy), W(xx, iy), W(ix, yy), W(xx, yy) };
    for (int i = 0; i < 4; ++i) {
        const int px = int(x >> 8) + (i & 1), py = int(y >> 8) + ((i >> 1) & 1);
        const uint32_t old = getPixelColorXY(px, py);
        // qadd8() stops at 255, so overlapping points brighten without wrapping round to dark.
        setPixelColorXY(px, py,
                        rgb(qadd8(channel(old, 16), uint8_t((c.r * wu[i]) >> 8)),
                            qadd8(channel(old, 8), uint8_t((c.g * wu[i]) >> 8)),
                            qadd8(channel(old, 0), uint8_t((c.b * wu[i]) >> 8))));
    }
}
