// Two-dimensional modes for matrices. On a strip they draw one row of their
// picture, so they still show something there.

#include <cmath>
#include <string>
#include <vector>

#include "ModeSupport.h"

using namespace modes;

namespace {

// Interfering sine fields over the matrix.
uint16_t mode_plasma_field() {
    Segment& seg = SEG();
    Canvas cv;
    // Speed sets how fast t runs, from one step in 16 ms at speed 0 to one step per ms at 255. The
    // fields take t with different signs and factors, so they slide against each other.
    const uint32_t t = NOW() * (1 + seg.speed / 16) / 16;
    const uint32_t k = 1 + seg.intensity / 24;
    const uint32_t cx = cv.w / 2, cy = cv.h / 2;
    for (int y = 0; y < cv.h; ++y) {
        const uint8_t sy = sin8(uint8_t(y * k * 4 + t));
        for (int x = 0; x < cv.w; ++x) {
            const uint8_t sx = sin8(uint8_t(x * k * 3 - t));
            // cx and cy are unsigned, so x - cx wraps left of the centre; the cast to int turns it
            // back into a small negative number before abs. Their sum is a diamond-shaped distance
            // that needs no square root.
            const uint32_t dx = uint32_t(std::abs(int(x - cx))), dy = uint32_t(std::abs(int(y - cy)));
            const uint8_t sr = sin8(uint8_t((dx + dy) * k * 4 - t * 2));
            // Three bytes add up to at most 765, so a third of the sum still fits a byte. t / 2
            // then moves the whole picture through the palette.
            cv.set(x, y, pal(uint8_t((sx + sy + sr) / 3 + t / 2)));
        }
    }
    return FRAMETIME();
}

// Rings spreading from where drops fall, fading as they grow.
uint16_t mode_ripple_pond() {
    Segment& seg = SEG();
    Canvas cv;
    const int drops = 1 + seg.intensity / 64;
    const uint32_t life = cycleMs(seg.speed, 800, 5000);
    const int reach = std::max(cv.w, cv.h);
    for (int y = 0; y < cv.h; ++y) {
        for (int x = 0; x < cv.w; ++x) {
            cv.set(x, y, dim(SLOT(1), 30));
        }
    }
    for (int d = 0; d < drops; ++d) {
        // A fixed offset per drop keeps the drops from all starting in the same frame.
        const uint32_t t = NOW() + hash32(uint32_t(d)) % life;
        const uint32_t n = t / life, age = t % life;
        // The hash takes the drop and the number of its life, so place and colour hold still while
        // a ring grows and change when the next life begins. Nothing has to be stored between
        // frames.
        const uint32_t h = hash32(uint32_t(d), n);
        const int cx = int(h % cv.w), cy = int((h >> 12) % cv.h);
        const float r = float(age) * reach / life;
        const uint8_t level = uint8_t(255 - age * 255 / life);
        const uint32_t c = dim(pal(uint8_t(h >> 20)), level);
        // Only the box round the ring, clipped to the canvas, is tested, which spares small rings
        // a pass over every pixel.
        const int x0 = std::max(0, int(cx - r - 1)), x1 = std::min(cv.w - 1, int(cx + r + 1));
        const int y0 = std::max(0, int(cy - r - 1)), y1 = std::min(cv.h - 1, int(cy + r + 1));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const float dist = std::hypot(float(x - cx), float(y - cy));
                // Pixels within 0.8 of the radius count as the ring, which makes it about 1.6
                // pixels thick and leaves no holes on slanted parts.
                if (std::fabs(dist - r) < 0.8f) {
                    cv.add(x, y, c);
                }
            }
        }
    }
    return FRAMETIME();
}

// Stars flying out from the centre, faster as they near the edge.
uint16_t mode_starfield() {
    Segment& seg = SEG();
    Canvas cv;
    // The last frame is faded, not cleared, so each star drags a tail behind it.
    cv.fade(160);
    const int stars = 4 + seg.intensity / 4;
    const uint32_t life = cycleMs(seg.speed, 600, 6000);
    const float cx = (cv.w - 1) / 2.0f, cy = (cv.h - 1) / 2.0f;
    // The corner of a square lies about 0.71 of a side from the centre, so at 0.75 each star has
    // left the canvas before its life ends and does not vanish in view.
    const float reach = std::max(cv.w, cv.h) * 0.75f;
    for (int s = 0; s < stars; ++s) {
        const uint32_t t = NOW() + hash32(uint32_t(s)) % life;
        const uint32_t n = t / life;
        const float age = float(t % life) / life;
        const float angle = (hash32(uint32_t(s), n) & 0xFFFF) / 65536.0f * 6.2831853f;
        // Squaring the age gives the acceleration: halfway through its life a star has covered
        // only a quarter of the reach.
        const float r = age * age * reach;
        const int x = int(cx + std::cos(angle) * r + 0.5f), y = int(cy + std::sin(angle) * r + 0.5f);
        // Multiplying by cv.matrix puts the star in row 0 when there is no matrix, where only the
        // cosine part of its flight shows.
        cv.set(cv.matrix ? x : int(cx + std::cos(angle) * r), y * cv.matrix,
               color_blend(palOrSlot(uint8_t(s * 19), 0), 0xFFFFFF, 128));
    }
    return FRAMETIME();
}

// Dots circling the centre on orbits of different sizes and speeds.
uint16_t mode_orbiters() {
    Segment& seg = SEG();
    Canvas cv;
    cv.fade(48);
    const int count = 2 + seg.intensity / 32;
    const float cx = (cv.w - 1) / 2.0f, cy = (cv.h - 1) / 2.0f;
    const float base = cycleMs(seg.speed, 800, 10000) / 1000.0f;
    for (int k = 0; k < count; ++k) {
        // Radii are even shares of the shorter half side, so the outermost orbit touches the
        // nearer edges. With a single row cy is 0, and cx stands in for it so the radius does not
        // collapse.
        const float radius = (k + 1.0f) / count * std::min(cx, cy > 0 ? cy : cx);
        // A turn takes base seconds for dot 0 and 0.3 of base more for each further dot, so dot 3
        // needs 1.9 times as long. Odd dots go round the other way.
        const float angle = NOW() / 1000.0f / (base * (1.0f + k * 0.3f)) * 6.2831853f * (k % 2 ? -1 : 1);
        const float x = cx + std::cos(angle) * (cv.matrix ? radius : cx);
        const float y = cy + std::sin(angle) * radius;
        cv.set(int(x + 0.5f), cv.matrix ? int(y + 0.5f) : 0, pal(uint8_t(k * 256 / count)));
    }
    return FRAMETIME();
}

// Palette arms winding round the centre.
uint16_t mode_spiral() {
    Segment& seg = SEG();
    Canvas cv;
    const uint8_t t = cyclePos8(cycleMs(seg.speed, 800, 12000));
    const float twist = 1.0f + seg.intensity / 32.0f;
    const float cx = (cv.w - 1) / 2.0f, cy = (cv.h - 1) / 2.0f;
    const float scale = 256.0f / std::max(cv.w, cv.h);
    const PaletteTable colours;
    for (int y = 0; y < cv.h; ++y) {
        for (int x = 0; x < cv.w; ++x) {
            const float dx = x - cx, dy = y - cy;
            // A full turn is 256 steps, and the angle is doubled below, which gives two arms.
            // Where atan2 jumps from π to -π the index jumps by 512, a multiple of 256, so the
            // byte cast hides the seam.
            const float angle = std::atan2(dy, dx) * 40.743665f; // 256 / 2π
            const float dist = std::sqrt(dx * dx + dy * dy) * scale;
            cv.set(x, y, colours[uint8_t(int(angle * 2 + dist * twist) - t)]);
        }
    }
    return FRAMETIME();
}

// A chequerboard whose two colours swap, cell by cell from a corner.
uint16_t mode_checker_pulse() {
    Segment& seg = SEG();
    Canvas cv;
    const int cell = 1 + seg.intensity / 32;
    const uint32_t period = cycleMs(seg.speed, 600, 8000);
    const uint16_t pos = cyclePos16(period);
    // Cells are numbered by diagonal from the corner, and diag is above the highest number: 16 by
    // 16 with cells of 4 gives 9, while cxy ends at 6. The front therefore passes every cell
    // before the cycle ends.
    const int diag = (cv.w + cv.h) / cell + 1;
    const int front = int(uint32_t(pos) * uint32_t(diag) / 65536u);
    const bool flipped = cycleCount(period) % 2;
    for (int y = 0; y < cv.h; ++y) {
        for (int x = 0; x < cv.w; ++x) {
            const int cxy = x / cell + y / cell;
            bool a = cxy % 2 == 0;
            // In even cycles the cells up to the front are swapped; in odd cycles those beyond it
            // are. A cycle that ends with all cells swapped is thus followed by one that starts
            // that way and undoes it, without a jump.
            if ((cxy <= front) != flipped) {
                a = !a;
            }
            cv.set(x, y, a ? palOrSlot(uint8_t(cxy * 8), 0) : SLOT(1));
        }
    }
    return FRAMETIME();
}

// Trails falling down the columns, bright at the head.
uint16_t mode_glyph_rain() {
    Segment& seg = SEG();
    Canvas cv;
    const int cols = cv.w;
    const int rows = cv.h;
    const uint32_t base = cycleMs(seg.speed, 500, 6000);
    const int trail = std::max(3, rows / 3);
    for (int x = 0; x < cols; ++x) {
        const uint32_t h = hash32(uint32_t(x), 17);
        // The hash depends on the column alone, so the same columns stay dark for as long as
        // intensity is unchanged. The limit runs from 40 to 167, so even at full intensity about a
        // third of the columns are likely to be empty.
        if (uint8_t(h) > seg.intensity / 2 + 40) {
            for (int y = 0; y < rows; ++y) {
                cv.set(x, y, 0);
            }
            continue;
        }
        const uint32_t period = base + (h >> 8) % base;
        const uint32_t t = (NOW() + (h >> 4)) % period;
        // The head runs on past the bottom by the length of the trail, so the tail has left before
        // the column starts again. With 16 rows the trail is 5 and the head goes from 0 to 20,
        // where even the last row is dark.
        const int head = int(uint64_t(t) * (rows + trail) / period);
        for (int y = 0; y < rows; ++y) {
            const int behind = head - y;
            uint32_t c = 0;
            if (behind == 0) {
                c = color_blend(palOrSlot(0, 0), 0xFFFFFF, 160);
            } else if (behind > 0 && behind < trail) {
                c = dim(palOrSlot(uint8_t(y * 4), 0), uint8_t(255 - behind * 255 / trail));
            }
            cv.set(x, y, c);
        }
        // Without a matrix the falling picture is replaced by a plain fade: each active pixel
        // jumps to full brightness and dims over its own period.
        if (!cv.matrix) {
            cv.set(x, 0, dim(palOrSlot(0, 0), uint8_t(255 - t * 255 / period)));
        }
    }
    return FRAMETIME();
}

// A landscape of noise moving beneath, coloured by height.
uint16_t mode_noise_terrain() {
    Segment& seg = SEG();
    Canvas cv;
    const uint32_t scale = 8 + seg.intensity;
    const uint32_t t = NOW() * (1 + seg.speed / 16);
    const PaletteTable colours;
    for (int y = 0; y < cv.h; ++y) {
        // Height and time are the same for a whole row, so they are handed over once and only x
        // changes in the inner loop.
        Noise16Row3 row(uint32_t(y) * scale * 128, t * 2);
        for (int x = 0; x < cv.w; ++x) {
            const uint16_t v = row(uint32_t(x) * scale * 128 + t * 16);
            cv.set(x, y, colours[uint8_t(v >> 8)]);
        }
    }
    return FRAMETIME();
}

// A radar arm sweeping round, leaving an afterglow.
uint16_t mode_radar() {
    Segment& seg = SEG();
    Canvas cv;
    const uint16_t head = cyclePos16(cycleMs(seg.speed, 800, 8000));
    const float cx = (cv.w - 1) / 2.0f, cy = (cv.h - 1) / 2.0f;
    // The glow covers from a sixteenth of a turn to a little over half of one.
    const uint32_t glow = 4096 + seg.intensity * 128u;
    for (int y = 0; y < cv.h; ++y) {
        for (int x = 0; x < cv.w; ++x) {
            // Without a matrix, position along the strip stands in for the angle, so the arm runs
            // from one end to the other and starts over.
            const float a = cv.matrix ? std::atan2(y - cy, x - cx) : float(x) / cv.w * 6.2831853f - 3.14159265f;
            // This maps a turn to 65536 steps. An angle of π can come out as 65536, too large for
            // 16 bits, so the float goes to int32_t first and only then wraps to 0.
            const uint16_t at = uint16_t(int32_t((a + 3.14159265f) * 10430.378f));
            // The 16-bit wrap carries the glow across the point where the turn starts again: head
            // 100 and at 65000 give 636 steps behind, not a negative number.
            const uint16_t behind = uint16_t(head - at);
            const uint8_t level = behind < glow ? uint8_t(255 - behind * 255u / glow) : 0;
            cv.set(x, y, color_blend(dim(SLOT(1), 40), palOrSlot(0, 0), level));
        }
    }
    return FRAMETIME();
}

// A point tracing a Lissajous figure, with its fading trace.
uint16_t mode_lissajous() {
    Segment& seg = SEG();
    Canvas cv;
    // The fade goes from 19 at intensity 0 down to 4 at 255, so more intensity leaves a longer
    // trace.
    cv.fade(uint8_t(4 + (255 - seg.intensity) / 16));
    const float t = NOW() / 1000.0f * (0.3f + seg.speed / 128.0f);
    // Each frame draws 24 points going back in time along the curve, which closes the gaps the
    // point would leave when it moves several pixels between frames.
    for (int k = 0; k < 24; ++k) {
        const float tk = t - k * 0.015f;
        // The sines are shifted from -1..1 to 0..1 and scaled to the last column or row, so the
        // rounded point stays on the canvas. The factors 3 and 2 give the figure its shape.
        const float x = (std::sin(tk * 3.0f) + 1.0f) / 2.0f * (cv.w - 1);
        const float y = (std::sin(tk * 2.0f + 1.5708f) + 1.0f) / 2.0f * (cv.h - 1);
        cv.set(int(x + 0.5f), int(y + 0.5f), pal(wrap8(t * 40)));
    }
    return FRAMETIME();
}

// The segment's text scrolling from right to left.
uint16_t mode_scrolling_text() {
    Segment& seg = SEG();
    Canvas cv;
    const std::string text = seg.name.empty() ? std::string("zuv") : seg.name;
    // Each character takes six columns: five for the letter and one left free as a gap.
    const int charW = 6, fontW = 5, fontH = 8;
    const int textW = int(text.size()) * charW;
    const uint32_t stepMs = cycleMs(seg.speed, 20, 300);
    // One round is the text plus the canvas width. At offset 0 the text stands just beyond the
    // right edge; at the last offset its final letter has just gone out on the left.
    const int offset = int((NOW() / stepMs) % uint32_t(textW + cv.w));
    for (int y = 0; y < cv.h; ++y) {
        for (int x = 0; x < cv.w; ++x) {
            cv.set(x, y, SLOT(1));
        }
    }
    if (!cv.matrix) {
        // No rows to draw letters in: a lit block per character.
        for (int x = 0; x < cv.w; ++x) {
            // tx is the column within the text that falls on this pixel, the reverse of the
            // placing of letters further down.
            const int tx = x - cv.w + offset;
            if (tx >= 0 && tx < textW && tx % charW < fontW && text[size_t(tx / charW)] != ' ') {
                cv.set(x, 0, palOrSlot(0, 0));
            }
        }
        return FRAMETIME();
    }
    // Intensity 128 centres the text and the ends of the range move it by about a quarter of the
    // height: with 16 rows the top row goes from 0 to 7.
    const int y = std::max(0, (cv.h - fontH) / 2) + (seg.intensity - 128) * cv.h / 512;
    for (size_t i = 0; i < text.size(); ++i) {
        const int x = cv.w - offset + int(i) * charW;
        if (x + fontW < 0 || x >= cv.w) {
            continue;
        }
        // Without the cast to unsigned char, codes above 127 would be negative where char is
        // signed. The last argument is colour 3, or 0 when that equals colour 1.
        seg.drawCharacter((unsigned char)text[i], int16_t(x), int16_t(y), fontW, fontH, palOrSlot(uint8_t(i * 30), 0),
                          SLOT(2) != SLOT(0) ? SLOT(2) : 0);
    }
    return FRAMETIME();
}

// Mirrored noise: the picture of one quarter folded into all four.
uint16_t mode_kaleidoscope() {
    Segment& seg = SEG();
    Canvas cv;
    const uint32_t t = NOW() * (1 + seg.speed / 16);
    const uint32_t scale = 16 + seg.intensity * 2u;
    const int hw = (cv.w + 1) / 2, hh = (cv.h + 1) / 2;
    // A pixel's colour depends only on where it folds to (one quarter, and
    // on a matrix one eighth: the half of the quarter below its diagonal),
    // so each folded place is worked out once and copied to the pixels
    // folding onto it.
    const int across = cv.matrix ? std::max(hw, hh) : hw;
    // The swap in the loop leaves the larger coordinate in fx, so the table is the longer half by
    // the shorter one, whichever way the matrix lies. Changing the swap or these sizes alone would
    // let the index run out of the table.
    const int down = cv.matrix ? std::min(hw, hh) : hh;
    // The vectors keep their memory from frame to frame, so a canvas of the same size allocates
    // nothing new, and each thread has its own pair.
    static thread_local std::vector<uint32_t> foldedOfThread;
    static thread_local std::vector<uint8_t> knownOfThread;
    foldedOfThread.resize(size_t(across) * size_t(down));
    // The marks are cleared every frame because the colours move with time. The colours themselves
    // may stay stale, since they are read only once their mark is set.
    knownOfThread.assign(size_t(across) * size_t(down), 0);
    // Their memory, found once: a thread-local named in the loop is looked
    // up again at every use.
    uint32_t* const folded = foldedOfThread.data();
    // Both pointers hold only while the vectors are not resized, so nothing below may resize them.
    uint8_t* const known = knownOfThread.data();
    const PaletteTable colours;
    for (int y = 0; y < cv.h; ++y) {
        for (int x = 0; x < cv.w; ++x) {
            // With a width of 10, column 9 folds to 0 and column 5 to 4. An odd width keeps its
            // middle column unpaired, which is why the halves are rounded up.
            int fx = x < hw ? x : cv.w - 1 - x;
            int fy = y < hh ? y : cv.h - 1 - y;
            if (fy > fx && cv.matrix) {
                std::swap(fx, fy);
            }
            const size_t at = size_t(fx) * size_t(down) + size_t(fy);
            if (!known[at]) {
                const uint16_t v = inoise16(uint32_t(fx) * scale * 256, uint32_t(fy) * scale * 256, t * 8);
                folded[at] = colours[uint8_t((v >> 8) + t / 64)];
                known[at] = 1;
            }
            cv.set(x, y, folded[at]);
        }
    }
    return FRAMETIME();
}

// Rings round the centre moving outwards.
uint16_t mode_rings() {
    Segment& seg = SEG();
    Canvas cv;
    const float cx = (cv.w - 1) / 2.0f, cy = (cv.h - 1) / 2.0f;
    const float spacing = 1.5f + seg.intensity / 16.0f;
    const uint8_t t = cyclePos8(cycleMs(seg.speed, 500, 8000));
    for (int y = 0; y < cv.h; ++y) {
        for (int x = 0; x < cv.w; ++x) {
            const float d = std::hypot(x - cx, y - cy);
            // As t grows, the same phase is found further out, so the rings move outwards. The hue
            // depends on distance alone and stays where it is.
            const uint8_t phase = uint8_t(int(d * 256.0f / spacing) - t);
            cv.set(x, y, pal(wrap8(d * 8), sin8(phase)));
        }
    }
    return FRAMETIME();
}

// In these strings the word after the comma names what the mode makes of intensity, such as the
// number of drops or the size of a cell, so it has to change along with the mode.
const char _data_PLASMA_FIELD[] = "Plasma Field@!,Scale;;!;2";
const char _data_RIPPLE_POND[] = "Ripple Pond@!,Drops;,!;!;2";
const char _data_STARFIELD[] = "Starfield@!,Stars;!;;2";
const char _data_ORBITERS[] = "Orbiters@!,Count;;!;2";
const char _data_SPIRAL[] = "Spiral@!,Twist;;!;2";
const char _data_CHECKER_PULSE[] = "Checker Pulse@!,Cell;!,!;!;2";
const char _data_GLYPH_RAIN[] = "Glyph Rain@!,Density;!;!;2";
const char _data_NOISE_TERRAIN[] = "Noise Terrain@!,Scale;;!;2";
const char _data_RADAR[] = "Radar@!,Afterglow;!,!;!;2";
const char _data_LISSAJOUS[] = "Lissajous@!,Trace;;!;2";
const char _data_SCROLLING_TEXT[] = "Scrolling Text@!,Y Offset;!,!,!;!;2";
const char _data_KALEIDOSCOPE[] = "Kaleidoscope@!,Scale;;!;2";
const char _data_RINGS[] = "Rings@!,Spacing;;!;2";

} // namespace

void addMatrixModes(WS2812FX& s) {
    // The id, function and string on each line belong together. The strings are static arrays, so
    // their addresses stay valid after this call returns.
    s.addEffect(110, &mode_plasma_field, _data_PLASMA_FIELD);
    s.addEffect(111, &mode_ripple_pond, _data_RIPPLE_POND);
    s.addEffect(112, &mode_starfield, _data_STARFIELD);
    s.addEffect(113, &mode_orbiters, _data_ORBITERS);
    s.addEffect(114, &mode_spiral, _data_SPIRAL);
    s.addEffect(115, &mode_checker_pulse, _data_CHECKER_PULSE);
    s.addEffect(116, &mode_glyph_rain, _data_GLYPH_RAIN);
    s.addEffect(117, &mode_noise_terrain, _data_NOISE_TERRAIN);
    s.addEffect(118, &mode_radar, _data_RADAR);
    s.addEffect(119, &mode_lissajous, _data_LISSAJOUS);
    s.addEffect(120, &mode_scrolling_text, _data_SCROLLING_TEXT);
    s.addEffect(121, &mode_kaleidoscope, _data_KALEIDOSCOPE);
    s.addEffect(122, &mode_rings, _data_RINGS);
}
