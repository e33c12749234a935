/*
 * Checks the matrix side of the engine: panel layouts, shapes, moves, text, sub-pixel drawing,
 * blurs and the mapping options in two dimensions. The Segment2DTest helper matrix() pairs a strip
 * with the scope that makes it current, and tests draw through seg() and read the model back. A
 * cell (x, y) appears in the expected lists as x + y × width. The font tables serve two tests: one
 * compares drawn characters with the font bits, and the other checks the tables themselves without
 * a strip.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "Fonts.h"
#include "overlays/effectlib/EngineTestSupport.h"

using enginetest::EngineFixture;

namespace {

class Segment2DTest : public EngineFixture {
protected:
    // A matrix strip made current for the test; its segment covers the model.
    struct Matrix {
        // The order of these two members matters. Members are destroyed in reverse, so the scope,
        // which was made from *strip, ends while the strip still exists.
        std::unique_ptr<WS2812FXExt> strip;
        std::unique_ptr<CurrentStrip> scope;
        Segment& seg() { return strip->getSegment(0); }
    };
    Matrix matrix(PixelOverlayModel& m) {
        Matrix mx;
        mx.strip = makeStrip(m);
        // The scope refers to the strip on the heap, so handing the Matrix back to the caller
        // leaves that reference valid. A reference from seg() holds as long as the Matrix does.
        mx.scope = std::make_unique<CurrentStrip>(*mx.strip);
        return mx;
    }
};

TEST_F(Segment2DTest, PanelsMapMatrixCellsToStripPixels) {
    // Bits 0x01 and 0x02 move the first pixel to the bottom and to the right, 0x04 runs the wiring
    // down the columns and 0x08 turns back alternate rows. In the serpentine case (3, 1) lies in
    // the row holding pixels 10 to 19 and is counted from its right end, giving 16.
    const struct {
        const char* what;
        uint8_t options;
        int x, y;
        uint16_t pixel;
    } cases[] = {
        { "rows", 0x00, 3, 0, 3 },
        { "rows", 0x00, 3, 2, 23 },
        { "serpentine: row 1 runs back", 0x08, 3, 1, 10 + (9 - 3) },
        { "serpentine: row 2 runs forward", 0x08, 3, 2, 23 },
        { "bottom start", 0x01, 0, 3, 0 },
        { "right start", 0x02, 9, 0, 0 },
        { "vertical: columns", 0x04, 0, 3, 3 },
        { "vertical: second column", 0x04, 1, 0, 4 },
    };
    PixelOverlayModel& m = model(10, 4);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    for (const auto& c : cases) {
        s->panel = { panel_t{ 0, 0, 10, 4, c.options } };
        s->setUpMatrix();
        // These assertions stop the test before the table is indexed; without a matrix it could be
        // too short for x + y × 10.
        ASSERT_TRUE(s->isMatrix);
        ASSERT_EQ(s->customMappingSize, 40);
        EXPECT_EQ(s->customMappingTable[size_t(c.x + c.y * 10)], c.pixel) << c.what;
    }
}

// One row cannot form a matrix, so the set-up falls back to a line as long as the strip, 10 × 4 =
// 40, drops the panel and leaves no mapping table.
TEST_F(Segment2DTest, PanelOneRowHighIsNoMatrix) {
    PixelOverlayModel& m = model(10, 4);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    s->panel = { panel_t{ 0, 0, 40, 1, 0 } };
    s->setUpMatrix();
    EXPECT_FALSE(s->isMatrix);
    EXPECT_EQ(s->matrixWidth(), 40);
    EXPECT_EQ(s->matrixHeight(), 1);
    EXPECT_TRUE(s->panel.empty());
    EXPECT_EQ(s->customMappingSize, 0);
}

TEST_F(Segment2DTest, LinesAndCircles) {
    PixelOverlayModel& m = model(8, 8);
    auto mx = matrix(m);
    mx.seg().drawLine(0, 0, 3, 1, 0xFFFFFF);
    EXPECT_EQ(litPixels(m), (std::vector<int>{ 0, 1, 8 + 2, 8 + 3 }));
    clearPicture(m);
    mx.seg().drawLine(0, 0, 8, 1, 0xFFFFFF); // an end outside: nothing
    EXPECT_TRUE(litPixels(m).empty());

    mx.seg().fill_circle(3, 3, 1, CRGB(255, 0, 0));
    EXPECT_EQ(litPixels(m), (std::vector<int>{ 19, 26, 27, 28, 35 }));
    clearPicture(m);
    mx.seg().draw_circle(3, 3, 2, CRGB(0, 255, 0));
    const std::vector<int> ring = litPixels(m);
    // The bounds below allow squared distances from 3 to 6. On whole cells only 4 and 5 occur in
    // that range, at 4 and 8 cells, so twelve pixels within the bounds are the complete ring.
    EXPECT_EQ(ring.size(), 12u);
    for (int p : ring) {
        const int dx = p % 8 - 3, dy = p / 8 - 3;
        EXPECT_GE(dx * dx + dy * dy, 2 * 2 - 1) << p;
        EXPECT_LE(dx * dx + dy * dy, 2 * 2 + 2) << p;
    }
    clearPicture(m);
    // Of the two colours the first is for the outline and the second for the fill. At radius 0 the
    // fill is what remains visible.
    mx.seg().drawArc(0, 0, 0, 0x0000FF, 0x00FF00); // radius 0: only the fill at the centre
    EXPECT_EQ(litPixels(m), std::vector<int>{ 0 });
    EXPECT_EQ(pixel(m, 0, 0), 0x00FF00u);
}

TEST_F(Segment2DTest, MovesFollowTheirDirection) {
    PixelOverlayModel& m = model(4, 4);
    auto mx = matrix(m);
    const struct {
        uint8_t dir;
        int8_t delta;
        int lit; // where the pixel at (1, 1) is seen afterwards
    } cases[] = {
        { 0, 1, 0 + 1 * 4 }, // moveX(+1): each pixel takes its right neighbour's colour
        { 4, 1, 2 + 1 * 4 }, // moveX(−1)
        { 2, 1, 1 + 0 * 4 }, // moveY(+1)
        { 6, 1, 1 + 2 * 4 }, // moveY(−1)
        { 5, 1, 2 + 2 * 4 }, // moveX(−1) and moveY(−1)
        { 1, 1, 0 + 0 * 4 }, // both +1
    };
    for (const auto& c : cases) {
        clearPicture(m);
        mx.seg().setPixelColorXY(1, 1, 0xFFFFFF);
        // Directions go round in eighths: 0 moves the picture left, 2 up, 4 right and 6 down, with
        // the odd numbers as diagonals.
        mx.seg().move(c.dir, uint8_t(c.delta));
        // the pixel moved; the one it left keeps its colour unless overwritten
        const std::vector<int> lit = litPixels(m);
        EXPECT_NE(std::find(lit.begin(), lit.end(), c.lit), lit.end()) << "direction " << int(c.dir);
    }
    clearPicture(m);
    mx.seg().setPixelColorXY(1, 1, 0xFFFFFF);
    mx.seg().move(3, 0); // no distance: nothing
    EXPECT_EQ(litPixels(m), std::vector<int>{ 5 });
}

// Every engine font with its cell size.
const struct {
    // Width and height of a cell. A glyph takes h bytes, one per row, with the leftmost column in
    // the top bit, so a cell can be at most 8 wide. The tables begin at the space, character 32.
    uint8_t w, h;
    const uint8_t* font;
} kFonts[] = { { 4, 6, console_font_4x6 },
               { 5, 8, console_font_5x8 },
               { 6, 8, console_font_6x8 },
               { 7, 9, console_font_7x9 },
               { 5, 12, console_font_5x12 } };

TEST_F(Segment2DTest, CharactersComeFromTheFontOfTheirSize) {
    PixelOverlayModel& m = model(10, 14);
    auto mx = matrix(m);
    // A font is found by its cell area, and the areas in kFonts (24, 40, 48, 63 and 60) are all
    // different. An area without a font, like a character code outside the table, draws nothing.
    mx.seg().drawCharacter('A', 0, 0, 5, 7, 0xFFFFFF); // 35: no such font
    EXPECT_TRUE(litPixels(m).empty());
    mx.seg().drawCharacter(200, 0, 0, 5, 8, 0xFFFFFF);
    EXPECT_TRUE(litPixels(m).empty());

    for (const auto& f : kFonts) {
        clearPicture(m);
        // Position (1, 2) leaves room for the largest cells: the widest ends at column 7 of 10 and
        // the tallest at row 13 of 14, so no glyph is clipped.
        mx.seg().drawCharacter('H', 1, 2, f.w, f.h, 0xFF0000);
        std::vector<int> expected;
        for (int r = 0; r < f.h; ++r) {
            for (int c = 0; c < f.w; ++c) {
                // In the 5 x 8 font 'H' is glyph 72 − 32 = 40, so its rows start at byte 320. The
                // mask 0x80 >> c picks column c from the left.
                if (f.font[('H' - 32) * f.h + r] & (0x80 >> c)) {
                    expected.push_back((1 + c) + (2 + r) * 10);
                }
            }
        }
        std::sort(expected.begin(), expected.end());
        // Without this check a blank glyph and an empty picture would count as a match.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(litPixels(m), expected) << int(f.w) << "x" << int(f.h);
    }

    // a gradient from the first colour at the top to the second at the bottom
    clearPicture(m);
    mx.seg().drawCharacter('|', 0, 0, 5, 12, 0xFF0000, 0x0000FF);
    uint32_t top = 0, bottom = 0;
    for (int y = 0; y < 14; ++y) {
        for (int x = 0; x < 10; ++x) {
            // The scan runs from the top row down, so the first lit pixel found gives the top
            // colour and the last one the bottom colour. The checks compare red with blue instead
            // of fixing the exact blend.
            if (uint32_t p = pixel(m, x, y)) {
                if (!top) {
                    top = p;
                }
                bottom = p;
            }
        }
    }
    EXPECT_GT(top >> 16, top & 0xFF);
    EXPECT_GT(bottom & 0xFF, bottom >> 16);

    // rows above the segment are skipped, rows below it end the character
    clearPicture(m);
    // At −4 the glyph's rows 4 to 7 land on rows 0 to 3; at 10 its rows 0 to 3 land on 10 to 13
    // and the rest fall off the model. Rows 4 to 9 must therefore stay dark.
    mx.seg().drawCharacter('H', 0, -4, 5, 8, 0xFFFFFF);
    mx.seg().drawCharacter('H', 0, 10, 5, 8, 0xFFFFFF);
    for (int p : litPixels(m)) {
        EXPECT_TRUE(p / 10 < 4 || p / 10 >= 10) << p;
    }
}

TEST_F(Segment2DTest, WuPixelOnAWholePixelLightsOnlyThatPixel) {
    PixelOverlayModel& m = model(4, 4);
    auto mx = matrix(m);
    // Positions are in 1/256 of a pixel, so 256 is exactly column or row 1. The full weight is
    // 255, not 256, which is why 200 arrives as 199 (0xC7).
    mx.seg().wu_pixel(256, 256, CRGB(200, 100, 50));
    EXPECT_EQ(litPixels(m), std::vector<int>{ 5 });
    EXPECT_EQ(pixel(m, 1, 1), 0xC76331u); // colour × 255 >> 8
    clearPicture(m);
    // The weights 127 and 128 share out the colour, and the shift cuts each part: 255 × 127 >> 8 =
    // 126 and 255 × 128 >> 8 = 127.
    mx.seg().wu_pixel(256 + 128, 256, CRGB(255, 255, 255)); // half way to the right
    EXPECT_EQ(litPixels(m), (std::vector<int>{ 5, 6 }));
    EXPECT_EQ(pixel(m, 1, 1), 0x7E7E7Eu); // weight 127
    EXPECT_EQ(pixel(m, 2, 1), 0x7F7F7Fu); // weight 128
}

TEST_F(Segment2DTest, FadesAndBlurOnTheMatrix) {
    PixelOverlayModel& m = model(3, 2);
    auto mx = matrix(m);
    Segment& seg = mx.seg();
    seg.setPixelColorXY(0, 0, 0x030201);
    // The 1 is a scale and not an amount to take away, so 3, 2 and 1 all sink to the lowest lit
    // value.
    seg.fadePixelColorXY(0, 0, 1);
    EXPECT_EQ(pixel(m, 0, 0), 0x010101u); // lit stays lit
    seg.setPixelColorXY(1, 1, 0xFF0000);
    seg.blurRow(1, 128);
    EXPECT_EQ(pixel(m, 0, 1), 0x3F0000u);
    EXPECT_EQ(pixel(m, 1, 1), 0x7E0000u);
    EXPECT_EQ(pixel(m, 2, 1), 0x3F0000u);
    seg.nscale8(128);
    EXPECT_EQ(pixel(m, 1, 1), 0x3F0000u);
    // Clears what the row blur left behind. The box blur then spreads 255 over three cells at 85
    // (0x55) each; a missing neighbour at the edge counts as black.
    seg.fill(0);
    seg.setPixelColorXY(1, 0, 0x00FF00);
    seg.box_blur(0, false, 255); // a = 1: each pixel (c + left + right) / 3
    EXPECT_EQ(pixel(m, 0, 0), 0x005500u);
    EXPECT_EQ(pixel(m, 1, 0), 0x005500u);
    EXPECT_EQ(pixel(m, 2, 0), 0x005500u);
}

TEST_F(Segment2DTest, GroupingMirrorAndTranspose) {
    // With grouping 2, virtual (1, 1) covers columns 2 and 3 of rows 2 and 3, cells 14, 15, 20 and
    // 21. Mirroring in x adds the cell at 5 − x and in y the one at 3 − y, so both together light
    // four corners. Transposing swaps the coordinates: (3, 1) is drawn at (1, 3).
    const struct {
        const char* what;
        uint8_t grouping;
        uint16_t options;
        int x, y;
        std::vector<int> lit; // on an 6 x 4 model
    } cases[] = {
        { "grouping 2", 2, 0, 1, 1, { 14, 15, 20, 21 } },
        { "mirror", 1, 1 << SEG_OPTION_MIRROR, 0, 1, { 6, 11 } },
        { "mirror y", 1, 1 << SEG_OPTION_MIRROR_Y, 2, 0, { 2, 20 } },
        { "both mirrors", 1, (1 << SEG_OPTION_MIRROR) | (1 << SEG_OPTION_MIRROR_Y), 0, 0, { 0, 5, 18, 23 } },
        { "reverse", 1, 1 << SEG_OPTION_REVERSED, 0, 0, { 5 } },
        { "reverse y", 1, 1 << SEG_OPTION_REVERSED_Y, 0, 0, { 18 } },
        { "transpose", 1, 1 << SEG_OPTION_TRANSPOSED, 3, 1, { 1 + 3 * 6 } },
        { "outside", 1, 0, 6, 0, {} },
    };
    for (const auto& c : cases) {
        PixelOverlayModel& m = model(6, 4);
        auto mx = matrix(m);
        Segment& seg = mx.seg();
        seg.grouping = c.grouping;
        // The bits are added to the options the segment already has, such as being switched on;
        // assigning them would lose those.
        seg.options |= c.options;
        seg.setPixelColorXY(c.x, c.y, 0xFFFFFF);
        EXPECT_EQ(litPixels(m), c.lit) << c.what;
        if (!c.lit.empty()) {
            EXPECT_EQ(seg.getPixelColorXY(c.x, c.y), 0xFFFFFFu) << c.what;
        }
    }
}

TEST(EngineFontsTest, EveryCharacterFitsItsCell) {
    for (const auto& f : kFonts) {
        // Marks the bits to the right of the cell: for a width of 5 this is 0x07. A bit set there
        // would belong to no column of the glyph.
        const uint8_t outside = uint8_t(0xFF >> f.w);
        int blank = 0;
        for (int c = 0; c < 95; ++c) {
            bool any = false;
            for (int r = 0; r < f.h; ++r) {
                const uint8_t row = f.font[c * f.h + r];
                EXPECT_EQ(row & outside, 0) << int(f.w) << "x" << int(f.h) << " '" << char(c + 32) << "'";
                any = any || row;
            }
            // Counts the glyphs without a lit bit among the 95 from the space (32) to '~' (126). A
            // second one would mean a character missing from the table.
            blank += any ? 0 : 1;
        }
        EXPECT_EQ(blank, 1) << "only the space is blank";
    }
}

} // namespace
