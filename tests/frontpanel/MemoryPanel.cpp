/*
 * Stands in for a display by recording what is drawn and painting it into a byte-per-pixel canvas.
 * A public drawing call first raises the call counter, logs its arguments as given, then paints
 * through the private helpers, which all end in one bounds-checked pixel write. The log therefore
 * keeps coordinates that lie partly or wholly off the canvas, while the canvas shows just the
 * visible part. Clearing or switching off empties log and canvas together, but the counters run
 * on, so tests can compare them across pages.
 */
#include "MemoryPanel.h"

#include <algorithm>
#include <cstdlib>

#include "OledFonts.h"

namespace zuvtest {

MemoryPanel::MemoryPanel(int width, int height, int bus, bool answers) :
    m_width(width),
    m_height(height),
    m_bus(bus),
    m_answers(answers),
    m_canvas(static_cast<size_t>(width * height), 0) {
}

bool MemoryPanel::initialize(int& bus) {
    ++calls;
    bus = m_answers ? m_bus : -1;
    return m_answers;
}

// A refused name leaves the font chosen before in force, and later text runs are logged with that
// one.
bool MemoryPanel::setFont(const std::string& name) {
    ++calls;
    if (name.empty() || name == "Roboto_Medium_14") {
        m_font = name;
        return true;
    }
    return false;
}

void MemoryPanel::set(int x, int y, bool on) {
    if (x >= 0 && y >= 0 && x < m_width && y < m_height) {
        // Rows lie one after another, so on a 128-pixel-wide canvas (3, 2) is entry 2 * 128 + 3 =
        // 259.
        m_canvas[static_cast<size_t>(y) * m_width + x] = on ? 1 : 0;
    }
}

bool MemoryPanel::pixel(int x, int y) const {
    return x >= 0 && y >= 0 && x < m_width && y < m_height && m_canvas[static_cast<size_t>(y) * m_width + x];
}

// Bresenham's line with both end points included, in any direction. From (0, 0) to (9, 3) it
// starts with dx 9, dy -3 and err 6 and sets ten pixels, one for each column.
void MemoryPanel::line(int x0, int y0, int x1, int y1, bool on) {
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    while (true) {
        set(x0, y0, on);
        if (x0 == x1 && y0 == y1) {
            break;
        }
        // Taken once before both tests, because the first one changes err; both can then pass in
        // the same round, which gives a diagonal step.
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

// The fixed font only: a picture of where text went and how wide it is,
// whatever font the page chose.
void MemoryPanel::text(int x, int y, const std::string& s, bool normal) {
    // The unsigned type matters: a plain char may be negative from 0x80 up and would index before
    // the font table.
    for (unsigned char c : s) {
        const uint8_t* glyph = &ssd1306_font5x7[c * 5];
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 8; ++j) {
                // Glyph bytes are columns with the top pixel in bit 0. Unlit bits are left alone,
                // so inverted text darkens its strokes but paints no background.
                if ((glyph[i] >> j) & 1) {
                    set(x + i, y + j, normal);
                }
            }
        }
        x += 6;
    }
}

void MemoryPanel::printString(int x, int y, const std::string& s, bool normal) {
    ++calls;
    texts.push_back({ x, y, s, normal, false, m_font });
    text(x, y, s, normal);
}

void MemoryPanel::printStringCentered(int y, const std::string& s, bool normal) {
    ++calls;
    // Centres with 5 pixels a character although text() advances 6, the same start the real
    // driver's test expects: "ABC" gives 64 - 15 / 2 = 57.
    const int x = 64 - static_cast<int>(s.size()) * 5 / 2;
    texts.push_back({ x, y, s, normal, true, m_font });
    text(x, y, s, normal);
}

void MemoryPanel::fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool colour) {
    ++calls;
    shapes.push_back({ "fillTriangle", { x0, y0, x1, y1, x2, y2 } });
    // The sign tells on which side of the edge a-b the point p lies; zero means on the edge.
    auto side = [](int ax, int ay, int bx, int by, int px, int py) {
        return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
    };
    for (int y = std::min({ y0, y1, y2 }); y <= std::max({ y0, y1, y2 }); ++y) {
        for (int x = std::min({ x0, x1, x2 }); x <= std::max({ x0, x1, x2 }); ++x) {
            const int a = side(x0, y0, x1, y1, x, y), b = side(x1, y1, x2, y2, x, y), c = side(x2, y2, x0, y0, x, y);
            // Accepting all-positive or all-negative makes the corner order irrelevant, and zeros
            // keep the edges. For (0,0), (4,0), (0,4) the point (1,1) gives 4, 8, 4 and is set;
            // (4,4) gives 16, -16, 16 and is not.
            if ((a >= 0 && b >= 0 && c >= 0) || (a <= 0 && b <= 0 && c <= 0)) {
                set(x, y, colour);
            }
        }
    }
}

void MemoryPanel::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool colour) {
    ++calls;
    shapes.push_back({ "drawLine", { x0, y0, x1, y1 } });
    line(x0, y0, x1, y1, colour);
}

void MemoryPanel::drawBitmap(int16_t x, int16_t y, const uint8_t* bits, int16_t w, int16_t h, bool colour) {
    ++calls;
    shapes.push_back({ "drawBitmap", { x, y, w, h } });
    // Rows are padded to whole bytes: a width of 9 takes 2.
    const int rowBytes = (w + 7) / 8;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            if (bits[j * rowBytes + i / 8] & (0x80 >> (i % 8))) {
                set(x + i, y + j, colour);
            }
        }
    }
}

void MemoryPanel::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) {
    ++calls;
    shapes.push_back({ "drawRect", { x, y, w, h } });
    // line() includes its end points, hence the - 1 on the far sides.
    line(x, y, x + w - 1, y, colour);
    line(x, y + h - 1, x + w - 1, y + h - 1, colour);
    line(x, y, x, y + h - 1, colour);
    line(x + w - 1, y, x + w - 1, y + h - 1, colour);
}

void MemoryPanel::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) {
    ++calls;
    shapes.push_back({ "fillRect", { x, y, w, h } });
    for (int j = y; j < y + h; ++j) {
        for (int i = x; i < x + w; ++i) {
            set(i, j, colour);
        }
    }
}

void MemoryPanel::clearDisplay() {
    ++calls;
    ++clears;
    texts.clear();
    shapes.clear();
    std::fill(m_canvas.begin(), m_canvas.end(), 0);
}

void MemoryPanel::flushDisplay() {
    ++calls;
    ++flushes;
}

// Wipes like a clear but counts in offs, so tests can tell the two apart.
void MemoryPanel::displayOff() {
    ++calls;
    ++offs;
    texts.clear();
    shapes.clear();
    std::fill(m_canvas.begin(), m_canvas.end(), 0);
}

std::string MemoryPanel::pbm() const {
    std::string out = "P1\n" + std::to_string(m_width) + " " + std::to_string(m_height) + "\n";
    for (int y = 0; y < m_height; ++y) {
        for (int x = 0; x < m_width; ++x) {
            out += pixel(x, y) ? '1' : '0';
        }
        out += '\n';
    }
    return out;
}

std::string MemoryPanel::textLine() const {
    std::string out;
    for (const auto& t : texts) {
        out += (out.empty() ? "" : "|") + t.text;
    }
    return out;
}

// The first match in drawing order wins. The pointer goes into texts, so use it before the next
// print, clear or switch-off.
const MemoryPanel::TextRun* MemoryPanel::findText(const std::string& prefix) const {
    for (const auto& t : texts) {
        if (t.text.compare(0, prefix.size(), prefix) == 0) {
            return &t;
        }
    }
    return nullptr;
}

} // namespace zuvtest
