#pragma once

#include <cstddef>
#include <cstdint>

// One glyph of a proportional font: its bits start at bitmapOffset and run
// on row by row, most significant bit first, with no padding between rows.
struct GFXglyph {
    uint16_t bitmapOffset;
    uint8_t width;
    uint8_t height;
    uint8_t xAdvance;
    int8_t xOffset;
    // From the baseline to the glyph's top row (negative: above it).
    int8_t yOffset;
};

struct GFXfont {
    const uint8_t* bitmap;
    size_t bitmapSize;
    const GFXglyph* glyph;
    size_t glyphCount;
    uint8_t first;
    uint8_t last;
    uint8_t yAdvance;
    // From the text row's top to the baseline.
    uint8_t baseline;
};

// 5 columns a glyph, bit 0 the top row; the cell is 6 x 8 with the blank
// sixth column.
extern const uint8_t ssd1306_font5x7[256 * 5];
extern const GFXfont Roboto_Medium_14;
