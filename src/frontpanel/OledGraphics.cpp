/*
 * Turns drawing and text calls into bits of one in-memory frame buffer, and sends that buffer to
 * the panel over I2C. Shapes and characters end in drawPixel, which clips to the rotated logical
 * size and alone knows how a pixel maps to a byte for the controller in use. Nothing drawn shows
 * until Display copies the buffer out in chunks, while inversion and scrolling are commands the
 * controller carries out at once. The transport and setPanel must come before display_Init_seq,
 * since the size and controller kind choose its command list. The text calls share one cursor,
 * size, colour pair and font, which carry over from call to call.
 */
#include "OledGraphics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// The built-in font's glyph for a code: codes from 176 on use the next
// glyph, and the last code keeps its own (there is no glyph 256).
const uint8_t* fixedGlyph(unsigned char c) {
    unsigned index = c >= 176 && c < 255 ? c + 1u : c;
    return &ssd1306_font5x7[index * 5];
}

// The glyph of a proportional font, or null for a code it does not hold.
const GFXglyph* fontGlyph(const GFXfont* font, unsigned char c) {
    if (c < font->first || c > font->last) {
        return nullptr;
    }
    size_t index = c - font->first;
    // The table may hold fewer glyphs than first to last promises, so the index is checked against
    // its real length too.
    return index < font->glyphCount ? &font->glyph[index] : nullptr;
}

// The midpoint circle walk of radius r: step(x, y) for each point of one
// octant after its first, x rising from 1 while below y.
template <typename Step>
void walkCircle(int r, Step step) {
    // f tells whether the next point would fall outside the circle; ddx and ddy are its running
    // increments, so no squares or roots are needed. For r = 3 the steps are (1, 3) and (2, 2).
    // The point (0, r) is never passed to step, so callers draw the axis points themselves.
    int f = 1 - r, ddx = 1, ddy = -2 * r, x = 0, y = r;
    while (x < y) {
        if (f >= 0) {
            --y;
            ddy += 2;
            f += ddy;
        }
        ++x;
        ddx += 2;
        f += ddx;
        step(x, y);
    }
}

} // namespace

void OledGraphics::setPanel(int width, int height, int controllerKind) {
    LED_DISPLAY_WIDTH = width;
    LED_DISPLAY_HEIGHT = height;
    LED_DISPLAY_TYPE = controllerKind;
    // The logical size is derived from the panel size, so the current rotation is applied again.
    // The buffer is not cleared and nothing is sent.
    setRotation(_rotation);
}

int OledGraphics::command(uint8_t c) {
    const uint8_t bytes[2] = { 0x00, c };
    return dev && dev->write(bytes, 2) == 2 ? 0 : 1;
}

// Stops at the first failed byte, so a command may be left without its remaining parameters; the
// caller gets 1 and nothing is retried.
int OledGraphics::commands(std::initializer_list<uint8_t> list) {
    for (uint8_t c : list) {
        if (command(c)) {
            return 1;
        }
    }
    return 0;
}

// Sends the command list for the controller kind with the display off (0xAE), then the contrast,
// and switches the display on (0xAF) only at the end. A failure on the way leaves it off. The
// frame buffer is not sent; that takes a call to Display.
int OledGraphics::display_Init_seq() {
    const uint8_t h = static_cast<uint8_t>(LED_DISPLAY_HEIGHT);
    int r = 0;
    switch (LED_DISPLAY_TYPE) {
    case SH1106:
        r = commands({ 0xAE, 0xA8, uint8_t(h - 1), 0x02, 0x10, 0xD3, 0x00, 0x40, 0xB0, 0xA1, 0xA6, 0xAD,
                       0x8B, 0x30, 0xC8,           0xD5, 0x80, 0xD9, 0x1F, 0xDA, 0x12, 0xDB, 0x40 });
        break;
    case SSD1327:
        r = commands({ 0xAE, 0x15, 0x00, 0x7F, 0x75, 0x00, 0x7F, 0x81, 0x80, 0xA0, 0x51, 0xA1,
                       0x00, 0xA2, 0x00, 0xA4, 0xA8, 0x7F, 0xB1, 0xF1, 0xB3, 0x00, 0xAB, 0x01,
                       0xB6, 0x0F, 0xBE, 0x0F, 0xBC, 0x08, 0xD5, 0x62, 0xFD, 0x12, 0xB9 });
        break;
    default:
        // 0x20, 0x00 selects horizontal addressing, where the controller's write position runs on
        // from one page into the next. Display relies on this when it sends all pages as one
        // stream.
        r = commands({ 0xAE, 0xA8, uint8_t(h - 1), 0xD5, 0x80, 0xD3, 0x00, 0x40,
                       0x8D, 0x14, 0x20,           0x00, 0xA1, 0xC8, 0xDA, uint8_t(h == 32 ? 0x02 : 0x12),
                       0xD9, 0xF1, 0xDB,           0x40, 0xA4, 0xA6 });
        break;
    }
    if (r) {
        return 1;
    }
    uint8_t contrast = h == 32 ? 0x8F : (LED_DISPLAY_TYPE == SSD1306 ? 0xCF : 0x80);
    return commands({ 0x81, contrast, 0x2E, 0xAF });
}

int OledGraphics::Init_Col_PG_addrs(uint8_t c0, uint8_t c1, uint8_t p0, uint8_t p1) {
    return commands({ 0x21, c0, c1, 0x22, p0, p1 });
}

// Sends count bytes of chunk, of which the first is the control byte 0x40 that marks the rest as
// display data. Callers therefore fill from chunk[1] and pass their data length plus one. A short
// write counts as failure, and the chunk is zeroed either way.
int OledGraphics::sendChunk(size_t count) {
    chunk[0] = 0x40;
    int w = dev ? dev->write(chunk.data(), count) : -1;
    chunk.fill(0);
    return w == static_cast<int>(count) ? 0 : 1;
}

// Sends the whole buffer, whatever has changed, and gives up at the first failed transfer, which
// leaves the panel with part of the new picture.
int OledGraphics::Display() {
    if (LED_DISPLAY_TYPE == SSD1327) {
        // Sets the column and row window to the full 128 x 128, which also puts the write position
        // back at its start. On failure the number printed is the position, from 1, of the byte
        // that failed.
        const uint8_t window[6] = { 0x15, 0x00, 0x7F, 0x75, 0x00, 0x7F };
        for (int i = 0; i < 6; ++i) {
            if (command(window[i])) {
                printf("%d\n", i + 1);
                return 1;
            }
        }
        // Two pixels share a byte, so 128 x 128 gives 8192 bytes in 64 chunks. The product is the
        // same in every rotation, because rotating only swaps the two factors.
        const int bytes = _width * _height / 2;
        for (int sent = 0; sent < bytes;) {
            int n = std::min(128, bytes - sent);
            std::copy(screen.begin() + sent, screen.begin() + sent + n, chunk.begin() + 1);
            if (sendChunk(n + 1)) {
                printf("Chunk written to RAM - Failed\n");
                return 1;
            }
            sent += n;
        }
        return 0;
    }
    if (Init_Col_PG_addrs(0, uint8_t(LED_DISPLAY_WIDTH - 1), 0, 7)) {
        return 1;
    }
    if (LED_DISPLAY_TYPE == SH1106) {
        if (commands({ 0x00, 0x10, 0x40 })) {
            return 1;
        }
        for (int p = 0; p < 8; ++p) {
            // This controller does not move on to the next page by itself, so each page is
            // addressed anew. The column starts at 2 because its memory is 132 columns wide and a
            // 128-column panel sits in the middle.
            if (commands({ uint8_t(0xB0 + p), 0x02, 0x10 })) {
                return 1;
            }
            for (int k = 0; k < 8; ++k) {
                // Each page is sent as eight slices of 16 bytes; page 2, slice 3 starts at 2 * 128
                // + 48 = 304.
                const int from = p * 128 + k * 16;
                std::copy(screen.begin() + from, screen.begin() + from + 16, chunk.begin() + 1);
                if (sendChunk(17)) {
                    return 1;
                }
            }
        }
        return 0;
    }
    // Eight pixels share a byte: 128 x 64 gives 1024 bytes in eight transfers, 128 x 32 gives 512
    // in four.
    const int bytes = _width * _height / 8;
    for (int sent = 0; sent < bytes; sent += 128) {
        std::copy(screen.begin() + sent, screen.begin() + sent + 128, chunk.begin() + 1);
        if (sendChunk(CHUNK_BYTES)) {
            return 1;
        }
    }
    return 0;
}

void OledGraphics::clearDisplay() {
    screen.fill(0);
}

// Only r's low two bits count, as quarter turns. Odd turns swap the logical sides, so a 128 x 64
// panel becomes 64 wide and 128 high. Pixels already in the buffer stay where they are; only later
// drawing is turned.
void OledGraphics::setRotation(uint8_t r) {
    _rotation = r & 3;
    if (_rotation & 1) {
        _width = static_cast<int16_t>(LED_DISPLAY_HEIGHT);
        _height = static_cast<int16_t>(LED_DISPLAY_WIDTH);
    } else {
        _width = static_cast<int16_t>(LED_DISPLAY_WIDTH);
        _height = static_cast<int16_t>(LED_DISPLAY_HEIGHT);
    }
}

// The controller inverts what it shows; the buffer keeps its bits, so later drawing uses the same
// colours as before.
int OledGraphics::invertDisplay(bool on) {
    int r = command(on ? 0xA7 : 0xA6);
    if (on) {
        printf(r ? "Display Inverted - Failed\r\n" : "Display Inverted - Passed\r\n");
    } else {
        printf(r ? "Display Normal - Failed\r\n" : "Display Normal - Passed\r\n");
    }
    return r;
}

// start and stop are the first and last page to scroll. The closing 0x2F starts the movement, and
// it is sent only if each parameter before it went through.
int OledGraphics::startscrollright(uint8_t start, uint8_t stop) {
    return commands({ 0x26, 0x00, start, 0x00, stop, 0x00, 0xFF, 0x2F });
}

int OledGraphics::startscrollleft(uint8_t start, uint8_t stop) {
    return commands({ 0x27, 0x00, start, 0x00, stop, 0x00, 0xFF, 0x2F });
}

int OledGraphics::startscrolldiagright(uint8_t start, uint8_t stop) {
    // 0xA3 first sets the vertical scroll area: no fixed rows at the top, then the full panel
    // height. The 0x01 before 0x2F is the vertical step of one row.
    return commands({ 0xA3, 0x00, uint8_t(LED_DISPLAY_HEIGHT), 0x29, 0x00, start, 0x00, stop, 0x01, 0x2F });
}

int OledGraphics::startscrolldiagleft(uint8_t start, uint8_t stop) {
    return commands({ 0xA3, 0x00, uint8_t(LED_DISPLAY_HEIGHT), 0x2A, 0x00, start, 0x00, stop, 0x01, 0x2F });
}

int OledGraphics::stopscroll() {
    return command(0x2E);
}

// Clips against the logical size first, so the rotated position below always lies within the
// panel. Other drawing code leans on this and passes coordinates beyond the edges freely.
int OledGraphics::drawPixel(int16_t x, int16_t y, uint16_t colour) {
    if (x < 0 || x >= _width || y < 0 || y >= _height) {
        return -1;
    }
    int px = x, py = y;
    switch (_rotation) {
    case 1:
        // On a 128 x 64 panel the logical point (10, 20) lands at column 127 - 20 = 107, row 10.
        px = LED_DISPLAY_WIDTH - 1 - y;
        py = x;
        break;
    case 2:
        px = _width - 1 - x;
        py = _height - 1 - y;
        break;
    case 3:
        // The same point (10, 20) lands here at column 20, row 63 - 10 = 53.
        px = y;
        py = LED_DISPLAY_HEIGHT - 1 - x;
        break;
    default:
        break;
    }
    // SSD1327: two pixels a byte along a row; the others: eight a byte down
    // a column, in pages of eight rows.
    const bool nibbles = LED_DISPLAY_TYPE == SSD1327;
    // On a panel 128 wide, pixel (10, 20) is byte 10 + 2 * 128 = 266 in the paged layout, with
    // mask 1 << 4. In the two-pixel layout, pixel (5, 2) is byte 2 + 2 * 64 = 130, and being odd
    // it takes the low half.
    uint8_t& b = nibbles ? screen[px / 2 + py * (LED_DISPLAY_WIDTH / 2)] : screen[px + (py / 8) * LED_DISPLAY_WIDTH];
    const uint8_t mask = nibbles ? ((px & 1) ? 0x0F : 0xF0) : uint8_t(1 << (py & 7));
    switch (colour) {
    case BLACK:
        b &= ~mask;
        break;
    case WHITE:
        b |= mask;
        break;
    case INVERSE:
        b ^= mask;
        break;
    default:
        break;
    }
    return 0;
}

// Bresenham's line, both ends included. Steep lines swap x and y so that the loop always follows
// the longer axis and leaves no gaps, and the ends are ordered so that it counts upwards.
int OledGraphics::writeLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t c) {
    const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    const int dx = x1 - x0;
    const int dy = std::abs(y1 - y0);
    // err starts at half the long side and loses dy at each step; below zero, the short axis moves
    // by one. From (0, 0) to (4, 2) this gives (0, 0), (1, 0), (2, 1), (3, 1), (4, 2).
    int err = dx / 2;
    const int ystep = y0 < y1 ? 1 : -1;
    for (int x = x0, y = y0; x <= x1; ++x) {
        if (steep) {
            drawPixel(int16_t(y), int16_t(x), c);
        } else {
            drawPixel(int16_t(x), int16_t(y), c);
        }
        err -= dy;
        if (err < 0) {
            y += ystep;
            err += dx;
        }
    }
    return 0;
}

int OledGraphics::drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t c) {
    return writeLine(x, y, x, int16_t(y + h - 1), c);
}

int OledGraphics::drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t c) {
    return writeLine(x, y, int16_t(x + w - 1), y, c);
}

int OledGraphics::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t c) {
    // The ends are ordered before the length is taken, so it is at least 1; two equal points give
    // a single pixel.
    if (x0 == x1) {
        if (y0 > y1) {
            std::swap(y0, y1);
        }
        return drawFastVLine(x0, y0, int16_t(y1 - y0 + 1), c);
    }
    if (y0 == y1) {
        if (x0 > x1) {
            std::swap(x0, x1);
        }
        return drawFastHLine(x0, y0, int16_t(x1 - x0 + 1), c);
    }
    return writeLine(x0, y0, x1, y1, c);
}

int OledGraphics::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t c) {
    if (w <= 0 || h <= 0) {
        return 0;
    }
    drawFastHLine(x, y, w, c);
    drawFastHLine(x, int16_t(y + h - 1), w, c);
    drawFastVLine(x, y, h, c);
    drawFastVLine(int16_t(x + w - 1), y, h, c);
    return 0;
}

int OledGraphics::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t c) {
    // Empty sizes must stop here: writeLine orders its ends, so a height of 0 would still draw the
    // rows y - 1 and y.
    if (w <= 0 || h <= 0) {
        return 0;
    }
    for (int16_t i = x; i < x + w; ++i) {
        drawFastVLine(i, y, h, c);
    }
    return 0;
}

int OledGraphics::drawCircle(int16_t x0, int16_t y0, int16_t r, uint16_t c) {
    // The four points on the axes, which walkCircle leaves out; its octant is then mirrored into
    // all eight.
    drawPixel(x0, int16_t(y0 + r), c);
    drawPixel(x0, int16_t(y0 - r), c);
    drawPixel(int16_t(x0 + r), y0, c);
    drawPixel(int16_t(x0 - r), y0, c);
    walkCircle(r, [&](int x, int y) {
        drawPixel(int16_t(x0 + x), int16_t(y0 + y), c);
        drawPixel(int16_t(x0 - x), int16_t(y0 + y), c);
        drawPixel(int16_t(x0 + x), int16_t(y0 - y), c);
        drawPixel(int16_t(x0 - x), int16_t(y0 - y), c);
        drawPixel(int16_t(x0 + y), int16_t(y0 + x), c);
        drawPixel(int16_t(x0 - y), int16_t(y0 + x), c);
        drawPixel(int16_t(x0 + y), int16_t(y0 - x), c);
        drawPixel(int16_t(x0 - y), int16_t(y0 - x), c);
    });
    return 0;
}

// Draws quarter arcs chosen by bits: 1 top left, 2 top right, 4 bottom right, 8 bottom left. The
// points on the axes are left to the caller's straight edges.
int OledGraphics::drawCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, uint16_t c) {
    walkCircle(r, [&](int x, int y) {
        if (corners & 0x4) {
            drawPixel(int16_t(x0 + x), int16_t(y0 + y), c);
            drawPixel(int16_t(x0 + y), int16_t(y0 + x), c);
        }
        if (corners & 0x2) {
            drawPixel(int16_t(x0 + x), int16_t(y0 - y), c);
            drawPixel(int16_t(x0 + y), int16_t(y0 - x), c);
        }
        if (corners & 0x8) {
            drawPixel(int16_t(x0 - y), int16_t(y0 + x), c);
            drawPixel(int16_t(x0 - x), int16_t(y0 + y), c);
        }
        if (corners & 0x1) {
            drawPixel(int16_t(x0 - y), int16_t(y0 - x), c);
            drawPixel(int16_t(x0 - x), int16_t(y0 - y), c);
        }
    });
    return 0;
}

int OledGraphics::fillCircle(int16_t x0, int16_t y0, int16_t r, uint16_t c) {
    drawFastVLine(x0, int16_t(y0 - r), int16_t(2 * r + 1), c);
    return fillCircleHelper(x0, y0, r, 3, 0, c);
}

// Fills the right half (bit 1) or left half (bit 2) of a circle with vertical lines, without the
// centre column. delta lengthens each line downwards, which pulls the half circle into the side of
// a rounded rectangle.
int OledGraphics::fillCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t halves, int16_t delta, uint16_t c) {
    walkCircle(r, [&](int x, int y) {
        if (halves & 0x1) {
            drawFastVLine(int16_t(x0 + x), int16_t(y0 - y), int16_t(2 * y + 1 + delta), c);
            drawFastVLine(int16_t(x0 + y), int16_t(y0 - x), int16_t(2 * x + 1 + delta), c);
        }
        if (halves & 0x2) {
            drawFastVLine(int16_t(x0 - x), int16_t(y0 - y), int16_t(2 * y + 1 + delta), c);
            drawFastVLine(int16_t(x0 - y), int16_t(y0 - x), int16_t(2 * x + 1 + delta), c);
        }
    });
    return 0;
}

int OledGraphics::drawTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t c) {
    drawLine(x0, y0, x1, y1, c);
    drawLine(x1, y1, x2, y2, c);
    drawLine(x2, y2, x0, y0, c);
    return 0;
}

int OledGraphics::fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t c) {
    // Three compare-and-swap steps sort the corners by y, so y0 <= y1 <= y2 holds from here on.
    if (y0 > y1) {
        std::swap(y0, y1);
        std::swap(x0, x1);
    }
    if (y1 > y2) {
        std::swap(y2, y1);
        std::swap(x2, x1);
    }
    if (y0 > y1) {
        std::swap(y0, y1);
        std::swap(x0, x1);
    }
    auto span = [&](int a, int b, int y) {
        if (a > b) {
            std::swap(a, b);
        }
        drawFastHLine(int16_t(a), int16_t(y), int16_t(b - a + 1), c);
    };
    // All corners are on one row: one span covers them, and the divisions by dy02 below never see
    // zero.
    if (y0 == y2) {
        const int a = std::min<int>({ x0, x1, x2 }), b = std::max<int>({ x0, x1, x2 });
        span(a, b, y0);
        return 0;
    }
    const int dx01 = x1 - x0, dy01 = y1 - y0, dx02 = x2 - x0, dy02 = y2 - y0, dx12 = x2 - x1, dy12 = y2 - y1;
    int sa = 0, sb = 0;
    // The row of the middle corner goes to the loop that can divide. With a flat bottom the first
    // loop takes it, as dy12 is 0; otherwise the second does, so with a flat top the first loop
    // never runs and dy01 = 0 is not used.
    const int last = y1 == y2 ? y1 : y1 - 1;
    int y = y0;
    for (; y <= last; ++y) {
        // sa and sb hold the edge's x distance times the rows passed, divided only here so that
        // rounding does not add up. For (0, 0), (8, 4), (0, 8), row 2 has sa = 16 and spans x from
        // 0 to 16 / 4 = 4.
        span(x0 + sa / dy01, x0 + sb / dy02, y);
        sa += dx01;
        sb += dx02;
    }
    sa = dx12 * (y - y1);
    sb = dx02 * (y - y0);
    for (; y <= y2; ++y) {
        span(x1 + sa / dy12, x0 + sb / dy02, y);
        sa += dx12;
        sb += dx02;
    }
    return 0;
}

int OledGraphics::drawRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t c) {
    drawFastHLine(int16_t(x + r), y, int16_t(w - 2 * r), c);
    drawFastHLine(int16_t(x + r), int16_t(y + h - 1), int16_t(w - 2 * r), c);
    drawFastVLine(x, int16_t(y + r), int16_t(h - 2 * r), c);
    drawFastVLine(int16_t(x + w - 1), int16_t(y + r), int16_t(h - 2 * r), c);
    drawCircleHelper(int16_t(x + r), int16_t(y + r), r, 1, c);
    drawCircleHelper(int16_t(x + w - r - 1), int16_t(y + r), r, 2, c);
    drawCircleHelper(int16_t(x + w - r - 1), int16_t(y + h - r - 1), r, 4, c);
    drawCircleHelper(int16_t(x + r), int16_t(y + h - r - 1), r, 8, c);
    return 0;
}

int OledGraphics::fillRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t c) {
    fillRect(int16_t(x + r), y, int16_t(w - 2 * r), h, c);
    // With h = 20 and r = 4, delta is 11, so the column next to the middle block is 2 * 4 + 1 + 11
    // = 20 rows, the full height. The centres sit on the block's outer columns, which the helper
    // does not draw again.
    fillCircleHelper(int16_t(x + w - r - 1), int16_t(y + r), r, 1, int16_t(h - 2 * r - 1), c);
    fillCircleHelper(int16_t(x + r), int16_t(y + r), r, 2, int16_t(h - 2 * r - 1), c);
    return 0;
}

int OledGraphics::drawBitmap(int16_t x, int16_t y, const uint8_t* bits, int16_t w, int16_t h, uint16_t c) {
    if (!bits || w <= 0 || h <= 0) {
        return 0;
    }
    const int rowBytes = (w + 7) / 8;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            // Clear bits leave the buffer as it is. With w = 10 a row takes 2 bytes, so pixel (9,
            // 1) is byte 3, mask 0x40.
            if (bits[j * rowBytes + i / 8] & (0x80 >> (i & 7))) {
                drawPixel(int16_t(x + i), int16_t(y + j), c);
            }
        }
    }
    return 0;
}

// Returns the width of the widest line, with lines split at '\n' only; wrapping at the panel edge
// is not considered.
int OledGraphics::getTextWidth(const std::string& text) const {
    int widest = 0, line = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            widest = std::max(widest, line);
            line = 0;
        } else if (c == '\r') {
        } else if (!gfxFont) {
            line += 5 * textsize;
            // A high code is the lead of a two-byte character; the end of
            // the text is never swallowed.
            if (c > 175 && i + 1 < text.size()) {
                ++i;
            }
        } else if (const GFXglyph* g = fontGlyph(gfxFont, c)) {
            line += g->xAdvance;
        }
    }
    return std::max(widest, line);
}

int OledGraphics::drawChar(int16_t x, int16_t y, unsigned char c, uint16_t colour, uint16_t bg, uint8_t size) {
    if (size == 0) {
        size = 1;
    }
    if (!gfxFont) {
        // Only a cell wholly off the panel is skipped; one that is partly visible is clipped pixel
        // by pixel.
        if (x >= _width || y >= _height || x + 6 * size <= 0 || y + 8 * size <= 0) {
            return 0;
        }
        const uint8_t* glyph = fixedGlyph(c);
        for (int i = 0; i < 6; ++i) {
            uint8_t column = i < 5 ? glyph[i] : 0;
            for (int j = 0; j < 8; ++j, column >>= 1) {
                const bool set = column & 1;
                // Equal colours mean a transparent background. setTextColor sets both alike, so
                // printed text leaves the pixels between its strokes untouched.
                if (!set && bg == colour) {
                    continue;
                }
                const uint16_t col = set ? colour : bg;
                if (size == 1) {
                    drawPixel(int16_t(x + i), int16_t(y + j), col);
                } else {
                    fillRect(int16_t(x + i * size), int16_t(y + j * size), size, size, col);
                }
            }
        }
        return 0;
    }
    const GFXglyph* g = fontGlyph(gfxFont, c);
    if (!g) {
        return 0;
    }
    size_t bit = 0;
    const size_t byteBase = g->bitmapOffset;
    for (int k = 0; k < g->height; ++k) {
        // bit runs on across rows and also advances over clear bits. In a glyph 10 wide, the
        // second row starts at bit 10, which is byte 1, mask 0x20. bg plays no part for these
        // fonts.
        for (int j = 0; j < g->width; ++j, ++bit) {
            const size_t byte = byteBase + bit / 8;
            if (byte >= gfxFont->bitmapSize) {
                return 0;
            }
            if (!(gfxFont->bitmap[byte] & (0x80 >> (bit & 7)))) {
                continue;
            }
            if (size == 1) {
                // y is the top of the text row, so the baseline is added before the glyph's
                // offset: baseline 13 and yOffset -10 put the top row at y + 3.
                drawPixel(int16_t(x + g->xOffset + j), int16_t(y + gfxFont->baseline + g->yOffset + k), colour);
            } else {
                fillRect(int16_t(x + (g->xOffset + j) * size), int16_t(y + (gfxFont->baseline + g->yOffset + k) * size),
                         size, size, colour);
            }
        }
    }
    return 0;
}

// Handles one character at the cursor and returns 1 even when nothing is drawn, so the print
// functions return characters taken, not glyphs shown. '\n' also returns to column 0, which is why
// '\r' needs no action. Text running past the bottom is clipped; nothing scrolls.
int OledGraphics::oled_write(unsigned char c) {
    if (c == '\n') {
        cursor_x = 0;
        cursor_y = int16_t(cursor_y + textsize * (gfxFont ? gfxFont->yAdvance : 8));
        return 1;
    }
    if (c == '\r') {
        return 1;
    }
    if (!gfxFont) {
        // At size 1 on a width of 128, 21 characters end at 126; the next would reach 132 and
        // moves to a new row.
        if (wrap && cursor_x + 6 * textsize > _width) {
            cursor_x = 0;
            cursor_y = int16_t(cursor_y + textsize * 8);
        }
        drawChar(cursor_x, cursor_y, c, textcolor, textbgcolor, textsize);
        cursor_x = int16_t(cursor_x + 6 * textsize);
        return 1;
    }
    const GFXglyph* g = fontGlyph(gfxFont, c);
    if (!g) {
        return 1;
    }
    // Glyphs without pixels, such as a space, only advance the cursor and never cause a wrap. For
    // the others the test uses the right edge of the pixels, not the advance.
    if (g->width > 0 && g->height > 0) {
        if (wrap && cursor_x + textsize * (g->width + g->xOffset) > _width) {
            cursor_x = 0;
            cursor_y = int16_t(cursor_y + textsize * gfxFont->yAdvance);
        }
        drawChar(cursor_x, cursor_y, c, textcolor, textbgcolor, textsize);
    }
    cursor_x = int16_t(cursor_x + textsize * g->xAdvance);
    return 1;
}

int OledGraphics::print_str(const std::string& s) {
    int n = 0;
    for (char c : s) {
        // The cast keeps codes from 128 up positive where char is signed, as the glyph lookups
        // expect.
        n += oled_write(static_cast<unsigned char>(c));
    }
    return n;
}

int OledGraphics::println() {
    return oled_write('\r') + oled_write('\n');
}

int OledGraphics::print_strln(const std::string& s) {
    return print_str(s) + println();
}

int OledGraphics::printNumber(unsigned long n, uint8_t base) {
    // Base 0 would divide by zero and base 1 would never bring n down to 0.
    if (base < 2) {
        base = 10;
    }
    // Room for one digit per bit, the longest case being base 2, plus the terminator. Digits are
    // written from the end backwards, and the do loop makes 0 print as "0".
    char buf[8 * sizeof(long) + 1];
    char* p = &buf[sizeof(buf) - 1];
    *p = '\0';
    do {
        const unsigned long digit = n % base;
        n /= base;
        *--p = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    } while (n);
    return print_str(p);
}

int OledGraphics::printNumber_UL(unsigned long n, int base) {
    // Base 0 means the value is a character code to write, not a number to format.
    if (base == 0) {
        return oled_write(static_cast<unsigned char>(n));
    }
    return printNumber(n, static_cast<uint8_t>(base));
}

int OledGraphics::printNumber_L(long n, int base) {
    if (base == 0) {
        return oled_write(static_cast<unsigned char>(n));
    }
    if (base == 10 && n < 0) {
        // The magnitude as unsigned, so the most negative value prints too.
        return oled_write('-') + printNumber(0UL - static_cast<unsigned long>(n), 10);
    }
    // Other bases get no minus sign: a negative value prints as its unsigned bit pattern, so -1 in
    // base 16 is a row of F digits.
    return printNumber(static_cast<unsigned long>(n), static_cast<uint8_t>(base));
}

int OledGraphics::printFloat(uint8_t digits, double x) {
    if (std::isnan(x)) {
        return print_str("nan");
    }
    if (std::isinf(x)) {
        return print_str("inf");
    }
    // Keeps the whole part within an unsigned long even where that has 32 bits. NaN is tested
    // earlier because it fails every comparison and would pass this one.
    if (x > 4294967040.0 || x < -4294967040.0) {
        return print_str("ovf");
    }
    int n = 0;
    if (x < 0.0) {
        n += oled_write('-');
        x = -x;
    }
    // Half a unit of the last printed digit is added before the number is split, so a carry
    // reaches the whole part: 1.999 with 2 digits becomes 2.004 and prints "2.00". The sign is
    // already written, so -0.001 prints "-0.00".
    double rounding = 0.5;
    for (uint8_t i = 0; i < digits; ++i) {
        rounding /= 10.0;
    }
    x += rounding;
    const unsigned long whole = static_cast<unsigned long>(x);
    double remainder = x - static_cast<double>(whole);
    n += printNumber(whole, 10);
    if (digits > 0) {
        n += oled_write('.');
    }
    while (digits-- > 0) {
        // Each pass moves the next decimal in front of the point, prints it and takes it off, so
        // zeros inside the fraction are kept.
        remainder *= 10.0;
        const unsigned d = static_cast<unsigned>(remainder);
        n += printNumber(d, 10);
        remainder -= d;
    }
    return n;
}
