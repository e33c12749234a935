/*
 * Checks how a segment turns a virtual pixel index into physical pixels, and what colour arrives
 * there. A test builds a model, puts a strip on it, makes the strip current with CurrentStrip,
 * sets up segment 0 and draws through it. The result is read from the model with litPixels() and
 * pixel(), so the whole path from segment through strip to model is covered. Physical pixels are
 * numbered row by row from the top left. Drawings add up in the model, so clearPicture() has to
 * separate checks that share one.
 */
#include <gtest/gtest.h>

#include "overlays/effectlib/EngineTestSupport.h"

using enginetest::EngineFixture;

namespace {

class PixelMappingTest : public EngineFixture {};

TEST_F(PixelMappingTest, VirtualPixelsReachPhysicalPixels) {
    // A virtual pixel covers grouping + spacing physical ones, and a cut group at the end still
    // counts: 10 pixels at 3 + 1 give 3 virtual pixels, the last lighting 8 and 9. Mirroring
    // halves the length and pairs 1 with 9 − 1 = 8; with reverse it counts outward from the
    // middle, so 0 lights 4 and 5. An offset wraps: 9 + 2 = 11 becomes 1.
    const struct {
        const char* what;
        uint16_t length;
        uint8_t grouping, spacing;
        uint16_t offset;
        bool reverse, mirror;
        uint16_t virtualLength;
        int virtualPixel;
        std::vector<int> lit;
    } cases[] = {
        { "plain", 10, 1, 0, 0, false, false, 10, 3, { 3 } },
        { "grouping 3, spacing 1", 12, 3, 1, 0, false, false, 3, 1, { 4, 5, 6 } },
        { "grouping 3, spacing 1, last group cut", 10, 3, 1, 0, false, false, 3, 2, { 8, 9 } },
        { "reverse", 10, 1, 0, 0, true, false, 10, 0, { 9 } },
        { "mirror", 10, 1, 0, 0, false, true, 5, 1, { 1, 8 } },
        { "reverse with mirror", 10, 1, 0, 0, true, true, 5, 0, { 4, 5 } },
        { "offset 2", 10, 1, 0, 2, false, false, 10, 9, { 1 } },
        { "reverse, grouping 2", 10, 2, 0, 0, true, false, 5, 0, { 8, 9 } },
        { "beyond the end", 10, 1, 0, 0, false, false, 10, 10, {} },
    };
    for (const auto& c : cases) {
        PixelOverlayModel& m = model(c.length, 1);
        auto s = makeStrip(m);
        // Segment calls act on the current strip, so the scope must be in place before the segment
        // is used. It ends with this iteration, and the next case starts with a fresh strip.
        CurrentStrip scope(*s);
        Segment& seg = s->getSegment(0);
        seg.grouping = c.grouping;
        seg.spacing = c.spacing;
        seg.offset = c.offset;
        seg.setOption(SEG_OPTION_REVERSED, c.reverse);
        seg.setOption(SEG_OPTION_MIRROR, c.mirror);
        EXPECT_EQ(seg.virtualLength(), c.virtualLength) << c.what;
        seg.setPixelColor(c.virtualPixel, 0x0000FF);
        EXPECT_EQ(litPixels(m), c.lit) << c.what;
        if (!c.mirror && c.virtualPixel < c.virtualLength) { // read back through the same path
            EXPECT_EQ(seg.getPixelColor(c.virtualPixel), 0x0000FFu) << c.what;
        }
    }
}

TEST_F(PixelMappingTest, OpacityAndOnStateScaleWhatIsDrawn) {
    PixelOverlayModel& m = model(4, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment& seg = s->getSegment(0);
    // The opacity is applied per channel when drawing: 255 × 128 >> 8 = 127 (0x7F), 128 gives 64
    // (0x40) and 64 gives 32 (0x20).
    seg.opacity = 128;
    seg.setPixelColor(0, 0xFF8040);
    EXPECT_EQ(pixel(m, 0, 0), 0x7F4020u);
    seg.opacity = 255;
    seg.setOption(SEG_OPTION_ON, false);
    seg.setPixelColor(1, 0xFFFFFF); // off: nothing
    EXPECT_EQ(pixel(m, 1, 0), 0u);
    // unless a transition fades it out
    seg.setOption(SEG_OPTION_ON, true);
    // The transition has to start while the segment is still on, so that it has an on state to
    // fade from. The clock does not move here, and 255 × 254 >> 8 = 253 is the 0xFD expected
    // below.
    seg.startTransition(1000);
    seg.setOption(SEG_OPTION_ON, false);
    seg.setPixelColor(2, 0xFFFFFF);
    EXPECT_EQ(pixel(m, 2, 0), 0xFDFDFDu); // brightness 254 at the start
}

TEST_F(PixelMappingTest, OneDimensionalEffectsOnAMatrix) {
    // The upper 16 bits of an index choose a virtual strip counted from 1, and 0 means the whole
    // bar. Index 1 from the bottom of 4 rows is row 2, cells 10 to 14; strip 2 is column 1, so it
    // lights 2 × 5 + 1 = 11 alone. The corner at index 1 is the L of (1, 0), (0, 1) and (1, 1).
    const struct {
        const char* what;
        uint8_t style;
        uint16_t virtualLength;
        int index;
        std::vector<int> lit; // on a 5 x 4 model
    } cases[] = {
        { "pixels", M12_Pixels, 20, 7, { 7 } },
        { "bar: a row from the bottom", M12_pBar, 4, 1, { 10, 11, 12, 13, 14 } },
        { "bar, virtual strip 2", M12_pBar, 4, (2 << 16) | 1, { 11 } },
        { "corner", M12_pCorner, 5, 1, { 1, 5, 6 } },
        { "arc of radius 0", M12_pArc, 5, 0, { 0 } },
        { "joint map without a map", M12_jMap, 20, 3, {} },
        { "none", M12_sNone, 20, 3, {} },
    };
    for (const auto& c : cases) {
        PixelOverlayModel& m = model(5, 4);
        auto s = makeStrip(m);
        CurrentStrip scope(*s);
        Segment& seg = s->getSegment(0);
        seg.setMap1D2D(c.style);
        EXPECT_EQ(seg.virtualLength(), c.virtualLength) << c.what;
        seg.setPixelColor(c.index, 0x00FF00);
        EXPECT_EQ(litPixels(m), c.lit) << c.what;
    }
}

TEST_F(PixelMappingTest, JointMapHasNoVirtualPixels) {
    PixelOverlayModel& m = model(5, 4);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment& seg = s->getSegment(0);
    seg.setMap1D2D(M12_jMap);
    // Creating the map takes the length to 0 when it holds nothing to index. Deleting it brings
    // back one virtual pixel per cell, 5 × 4 = 20.
    seg.createjMap();
    EXPECT_EQ(seg.virtualLength(), 0);
    seg.deletejMap();
    EXPECT_EQ(seg.virtualLength(), 20);
}

TEST_F(PixelMappingTest, BlockRingsAndPinwheelsStayInsideTheMatrix) {
    PixelOverlayModel& m = model(8, 8);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment& seg = s->getSegment(0);
    seg.setMap1D2D(M12_sBlock);
    EXPECT_EQ(seg.nrOfVStrips(), 2);
    seg.setPixelColor(0, 0xFFFFFF); // the innermost ring around the centre (4, 4)
    EXPECT_EQ(litPixels(m), (std::vector<int>{ 27, 28, 35, 36 }));
    // These loops compare no colours. They draw with strip 0 (none chosen) and both block strips,
    // and with indices up to 39 on a matrix 8 cells wide; the pinwheel loop below also goes one
    // strip past the two it reports.
    for (int v = 0; v < 3; ++v) {
        for (int i = 0; i < 40; ++i) {
            seg.setPixelColor((v << 16) | i, 0xFFFFFF); // all land somewhere or nowhere
        }
    }
    seg.setMap1D2D(M12_sPinwheel);
    EXPECT_EQ(seg.nrOfVStrips(), 2);
    for (int v = 0; v < 4; ++v) {
        for (int i = 0; i < 40; ++i) {
            seg.setPixelColor((v << 16) | i, 0x00FF00);
        }
    }
}

TEST_F(PixelMappingTest, FloatPositionsChooseTheVirtualStripAndTheFraction) {
    PixelOverlayModel& m = model(4, 9);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment& seg = s->getSegment(0);
    seg.setMap1D2D(M12_pBar); // 9 rows from the bottom, 4 virtual strips
    // The 10 selects virtual strip 1 and the fraction .25 is the position along it, from 0 at the
    // first pixel to 1 at the last. The final false turns off anti-aliasing, so a single pixel is
    // lit.
    seg.setPixelColor(10.25f, 0xFF0000, false);
    // strip 1 (column 0), index 0.25 × 8 = 2: row 9 − 2 − 1 = 6
    EXPECT_EQ(litPixels(m), std::vector<int>{ 6 * 4 + 0 });
    clearPicture(m);
    seg.setMap1D2D(M12_Pixels); // 36 pixels in one line
    seg.setPixelColor(1.5f, 0xFF0000, false);
    EXPECT_EQ(litPixels(m), std::vector<int>{ 18 }); // roundf(0.5 × 35)
    clearPicture(m);
    // A negative position is ignored and not clamped to the first pixel.
    seg.setPixelColor(-0.5f, 0xFF0000, false);
    EXPECT_TRUE(litPixels(m).empty());
}

TEST_F(PixelMappingTest, AntiAliasedPositionSharesTheColour) {
    PixelOverlayModel& m = model(11, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment& seg = s->getSegment(0);
    seg.setPixelColor(0.55f, 0x0000FF, true); // x = 5.5 between pixels 5 and 6
    EXPECT_EQ(litPixels(m), (std::vector<int>{ 5, 6 }));
    // each a quarter of a pixel away: blended by 0.25 × 255 toward black
    EXPECT_EQ(pixel(m, 5, 0), 0x0000BFu);
    EXPECT_EQ(pixel(m, 6, 0), 0x0000BFu);
    clearPicture(m);
    seg.setPixelColor(0.5f, 0x0000FF, true); // exactly on pixel 5
    EXPECT_EQ(litPixels(m), std::vector<int>{ 5 });
    EXPECT_EQ(pixel(m, 5, 0), 0x0000FFu);
}

TEST_F(PixelMappingTest, FadesAndBlurOfALine) {
    PixelOverlayModel& m = model(3, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment& seg = s->getSegment(0);
    auto draw = [&](std::vector<uint32_t> colours) {
        for (int i = 0; i < 3; ++i) {
            seg.setPixelColor(i, colours[size_t(i)]);
        }
    };

    draw({ 0, 0xFF0000, 0 });
    // The middle keeps 255 × 127 >> 8 = 126 (0x7E) and each side receives 255 × 64 >> 8 = 63
    // (0x3F).
    seg.blur(128); // keep 127, seep 64
    EXPECT_EQ(pixels(m), (std::vector<uint32_t>{ 0x3F0000, 0x7E0000, 0x3F0000 }));

    draw({ 0xFF0000, 0x808080, 0x000001 });
    seg.fadeToBlackBy(128);
    EXPECT_EQ(pixels(m), (std::vector<uint32_t>{ 0x7E0000, 0x3F3F3F, 0 }));

    seg.colors[1] = 0x0000FF;
    draw({ 0xFF0000, 0x0000F0, 0x000000 });
    // Each channel moves by its distance divided by 1.1, cut, plus one more step so that it does
    // not stall short of the target. From 255 to 0 that is 231 + 1 = 232, leaving 23 (0x17); blue
    // climbs from 0 to 232 (0xE8). From 0xF0 it moves 13 + 1 and reaches 0xFE.
    seg.fade_out(255); // divisor 1.1: nearly all the way to colour 2
    EXPECT_EQ(pixels(m), (std::vector<uint32_t>{ 0x1700E8, 0x0000FE, 0x0000E8 }));

    draw({ 0x100000, 0x000000, 0x000000 });
    // The second argument is the share that is kept, not the share taken away: 1 leaves almost
    // nothing of 0x10.
    seg.fadePixelColor(0, 1);
    EXPECT_EQ(pixel(m, 0, 0), 0x010000u); // lit stays lit
    // Adding saturates per channel, so the second full green neither wraps nor spills into red.
    seg.addPixelColor(1, 0x00FF00);
    seg.addPixelColor(1, 0x00FF00);
    EXPECT_EQ(pixel(m, 1, 0), 0x00FF00u);
    seg.blendPixelColor(2, 0xFFFFFF, 128);
    EXPECT_EQ(pixel(m, 2, 0), 0x7F7F7Fu);
}

TEST_F(PixelMappingTest, StripRangesAndCustomMapping) {
    PixelOverlayModel& m = model(6, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    // Both ends of the range are included and may come in either order.
    s->setRange(4, 2, 0x010203);
    EXPECT_EQ(litPixels(m), (std::vector<int>{ 2, 3, 4 }));
    clearPicture(m);
    // The table and its size are separate members and must be set together. Logical pixel 0 goes
    // to physical 5, and 0xFFFF marks an entry with no pixel behind it.
    s->customMappingTable = { 5, 4, 0xFFFF };
    s->customMappingSize = 3;
    s->setPixelColor(0, 0xFF);
    s->setPixelColor(2, 0xFF); // mapped to no pixel
    s->setPixelColor(3, 0xFF); // beyond the table: itself
    EXPECT_EQ(litPixels(m), (std::vector<int>{ 3, 5 }));
    // Reading goes through the table too, so this sees physical pixel 5. An index beyond the strip
    // reads as black.
    EXPECT_EQ(s->getPixelColor(0), 0xFFu);
    EXPECT_EQ(s->getPixelColor(400), 0u);
}

} // namespace
