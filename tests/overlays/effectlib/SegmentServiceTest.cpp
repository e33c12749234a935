/*
 * Checks the life of a segment over time: when serve() draws it, how transitions run, how effect
 * data is budgeted, and how settings, defaults and the segment list are handled. Small mode
 * functions count their calls or fill a colour, and addEffect() registers them under fixed ids.
 * Time comes from FakeClock, so tests move it by hand and the frame timing is exact. The tests
 * open a CurrentStrip scope where they work on segments directly, while serve() is also called
 * without one. The call counters are shared by the tests and reset in SetUp().
 */
#include <cstring>

#include <gtest/gtest.h>

#include "overlays/effectlib/EngineTestSupport.h"

using enginetest::EngineFixture;
using enginetest::FakeClock;

namespace {

// Modes that show which of them drew and how often.
int redCalls = 0;
int greenCalls = 0;

// A mode takes no argument: it finds its segment through the current strip. The value it returns
// is the delay in milliseconds before it is due again, so 0 asks to be drawn on the next pass that
// may draw.
uint16_t mode_red() {
    redCalls++;
    strip().getCurrentSegment().fill(0xFF0000);
    return 0;
}

uint16_t mode_green() {
    greenCalls++;
    strip().getCurrentSegment().fill(0x00FF00);
    return 0;
}

// Fills its own segment with its segment's first colour.
uint16_t mode_own_colour() {
    // The colour is read from the segment being served, so several segments can share this mode
    // and still be told apart in the picture.
    Segment& seg = strip().getCurrentSegment();
    seg.fill(seg.colors[0]);
    return 0;
}

class SegmentServiceTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The counters are globals and would otherwise carry calls over from one test to the next.
        redCalls = greenCalls = 0;
    }

    // A strip on a 10 x 1 model drawing with the red mode (id 5); the green
    // one is id 6 and id 82 draws green too.
    std::unique_ptr<WS2812FXExt> countingStrip(PixelOverlayModel& m) {
        auto s = makeStrip(m);
        // Needed while the effects are registered and gone once the function returns. Tests can
        // serve the strip without a scope of their own, since serve() makes it current for the
        // modes it calls.
        CurrentStrip scope(*s);
        s->addEffect(5, &mode_red, "Red");
        s->addEffect(6, &mode_green, "Green");
        s->addEffect(82, &mode_green, "Green too");
        // The mode is assigned directly and not through setMode(), so no transition is running
        // when a test starts.
        s->getSegment(0).mode = 5;
        return s;
    }
};

TEST_F(SegmentServiceTest, EffectDataIsKeptAtTheSameSizeAndBoundedByTheBudget) {
    PixelOverlayModel& m = model(4, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment a(0, 4), b(0, 4);
    // The usage counter is shared by all segments, so the checks below are made relative to its
    // value here.
    const uint32_t before = Segment::getUsedSegmentData();

    ASSERT_TRUE(a.allocateData(100));
    a.data[7] = 42;
    ASSERT_TRUE(a.allocateData(100)); // same size: the same data
    EXPECT_EQ(a.data[7], 42);
    EXPECT_EQ(Segment::getUsedSegmentData(), before + 100);
    ASSERT_TRUE(a.allocateData(50)); // another size: fresh zeroed data
    EXPECT_EQ(a.data[7], 0);
    EXPECT_EQ(Segment::getUsedSegmentData(), before + 50);

    // the last byte of the budget is never handed out
    const uint32_t left = Segment::MAX_SEGMENT_DATA - Segment::getUsedSegmentData();
    // Asking for exactly what is left is refused and leaves the pointer null. One byte less is
    // granted, after which not even a single byte fits.
    EXPECT_FALSE(b.allocateData(left));
    EXPECT_EQ(b.data, nullptr);
    ASSERT_TRUE(b.allocateData(left - 1));
    Segment c(0, 4);
    EXPECT_FALSE(c.allocateData(1));

    // a copy owns its own data and counts it
    b.deallocateData();
    Segment copy(a);
    ASSERT_NE(copy.data, a.data);
    copy.data[0] = 9;
    EXPECT_EQ(a.data[0], 0);
    EXPECT_EQ(Segment::getUsedSegmentData(), before + 100);
    // Moving hands over the pointer and clears it in the source, so the data is neither counted
    // nor freed twice.
    Segment moved(std::move(copy));
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(moved.data[0], 9);
    moved.deallocateData();
    a.deallocateData();
    EXPECT_EQ(Segment::getUsedSegmentData(), before);
    EXPECT_FALSE(a.allocateData(0));
}

TEST_F(SegmentServiceTest, SecondPassWithinTheMinimumShowIntervalDoesNothing) {
    const struct {
        uint8_t fps;
        uint16_t frameTime;
        int quiet; // ms after a show in which nothing is drawn
    } cases[] = { { 42, 23, 15 }, { 100, 10, 8 } };
    for (const auto& c : cases) {
        PixelOverlayModel& m = model(10, 1);
        auto s = countingStrip(m);
        // The mode returns 0 and so is due at any time; what holds back the second pass is the
        // minimum interval between shows. Whole milliseconds are used: 1000 / 42 gives 23.
        s->setTargetFps(c.fps);
        EXPECT_EQ(s->getFrameTime(), c.frameTime);
        // SetUp() runs once per test and not per table row, so the counter is cleared here.
        redCalls = 0;
        ASSERT_TRUE(s->serve());
        EXPECT_EQ(redCalls, 1);
        clock.advance(c.quiet - 1);
        s->serve();
        EXPECT_EQ(redCalls, 1) << int(c.fps);
        clock.advance(1);
        s->serve();
        EXPECT_EQ(redCalls, 2) << int(c.fps);
    }
}

TEST_F(SegmentServiceTest, SegmentIsDrawnWhenItsDelayHasPassed) {
    PixelOverlayModel& m = model(10, 1);
    auto s = makeStrip(m);
    {
        CurrentStrip scope(*s);
        // A lambda without captures converts to the plain function pointer that a mode is. The
        // cast gives it the return type of a mode, since a bare 100 would make it an int.
        s->addEffect(
            5,
            [] {
                redCalls++;
                return uint16_t(100);
            },
            "Slow");
        s->getSegment(0).mode = 5;
    }
    // The advances add up to 0, 50, 100, 101, 201 and 202 ms. At exactly 100 ms the segment is not
    // yet due; it is drawn at 101, and the next delay counts from that draw, so 201 is again one
    // too early.
    const struct {
        int advance;
        int calls;
    } steps[] = { { 0, 1 }, { 50, 1 }, { 50, 1 }, { 1, 2 }, { 100, 2 }, { 1, 3 } };
    for (const auto& step : steps) {
        clock.advance(step.advance);
        s->serve();
        EXPECT_EQ(redCalls, step.calls) << FakeClock::now.load();
    }
}

TEST_F(SegmentServiceTest, ModeChangeShowsTheOldModeForHalfTheTransitionThenResets) {
    PixelOverlayModel& m = model(10, 1);
    auto s = countingStrip(m);
    ASSERT_TRUE(s->serve());
    ASSERT_EQ(pixel(m, 0, 0), 0xFF0000u);
    const int64_t start = FakeClock::now;
    {
        CurrentStrip scope(*s);
        Segment& seg = s->getSegment(0);
        // The data is there to be lost: the last lines of the test expect the reset to have freed
        // it.
        ASSERT_TRUE(seg.allocateData(16));
        seg.data[0] = 1;
        s->setMode(0, 6);
        EXPECT_TRUE(seg.isInTransition());
        EXPECT_EQ(s->getTransition(), 750);
    }
    {
        CurrentStrip scope(*s);
        const Segment& seg = s->getSegment(0);
        const struct {
            int at;
            uint8_t mode;
        } modes[] = { { 0, 5 }, { 374, 5 }, { 376, 6 }, { 749, 6 } };
        // Half of 750 ms is 375, so the samples at 374 and 376 sit on either side of the switch.
        // Nothing is served in this block, and the clock is set back to 20 ms for the drawing
        // steps that follow.
        for (const auto& c : modes) {
            FakeClock::now = start + c.at;
            EXPECT_EQ(seg.currentMode(seg.mode), c.mode) << c.at << " ms";
        }
    }
    const struct {
        int at;
        uint32_t colour;
        bool inTransition;
    } steps[] = {
        { 20, 0xFF0000, true },   { 360, 0xFF0000, true }, // the first 375 ms: the old mode
        { 400, 0x00FF00, true },  { 700, 0x00FF00, true }, // then the new one
        { 751, 0x00FF00, false },                          // the transition is over
    };
    // The steps lie further apart than the 15 ms minimum between shows, so each pass really draws.
    // The pass at 751 ms is the one that finds the transition over.
    for (const auto& step : steps) {
        FakeClock::now = start + step.at;
        s->serve();
        EXPECT_EQ(pixel(m, 0, 0), step.colour) << step.at << " ms";
        EXPECT_EQ(s->getSegment(0).isInTransition(), step.inTransition) << step.at << " ms";
    }
    // the end of the transition reset the segment's runtime state
    FakeClock::now = start + 800;
    // The reset is carried out at the start of this pass, before the drawing, so call has been set
    // to 0 and counted up once.
    s->serve();
    EXPECT_EQ(s->getSegment(0).data, nullptr);
    EXPECT_EQ(s->getSegment(0).call, 1u);
}

TEST_F(SegmentServiceTest, ColourChangeBlendsOverTheTransition) {
    PixelOverlayModel& m = model(4, 1);
    auto s = makeStrip(m);
    const int64_t start = FakeClock::now;
    {
        CurrentStrip scope(*s);
        Segment& seg = s->getSegment(0);
        // The transition must start before the colour is set, so that it still has the old one to
        // blend from. Half way through, the old red and the new blue each stand near 127; the
        // tolerance of 1 allows for rounding.
        seg.startTransition(1000);
        seg.setColor(0, 0x0000FF);
        FakeClock::now = start + 500;
        const uint32_t half = seg.currentColor(0, 0x0000FF);
        EXPECT_NEAR(int((half >> 16) & 0xFF), 127, 1);
        EXPECT_NEAR(int(half & 0xFF), 127, 1);
        // Progress runs from 0 to 0xFFFF: 500 × 65535 / 1000 = 32767. Once the time is past it
        // stays at the top.
        EXPECT_EQ(seg.progress(), 500u * 0xFFFF / 1000);
        FakeClock::now = start + 1001;
        EXPECT_EQ(seg.progress(), 0xFFFF);
        EXPECT_EQ(seg.currentColor(0, 0x0000FF), 0x0000FFu);
    }
}

TEST_F(SegmentServiceTest, CallsOfMode82AreNotCounted) {
    PixelOverlayModel& m = model(10, 1);
    auto s = countingStrip(m);
    s->serve();
    EXPECT_EQ(s->getSegment(0).call, 1u);
    s->getSegment(0).mode = 82;
    // 20 ms is past the minimum show interval, so the pass draws. greenCalls proves that it did,
    // although call stays at 1.
    clock.advance(20);
    s->serve();
    EXPECT_EQ(greenCalls, 1);
    EXPECT_EQ(s->getSegment(0).call, 1u);
}

TEST_F(SegmentServiceTest, GroupingZeroIsDrawnAsGroupingOne) {
    PixelOverlayModel& m = model(10, 1);
    auto s = countingStrip(m);
    s->getSegment(0).grouping = 0;
    s->serve();
    // The repaired value is written back to the segment and not just used for the one draw.
    EXPECT_EQ(s->getSegment(0).grouping, 1);
    EXPECT_EQ(litPixels(m).size(), 10u);
}

TEST_F(SegmentServiceTest, FrozenSegmentKeepsItsPicture) {
    PixelOverlayModel& m = model(10, 1);
    auto s = countingStrip(m);
    s->getSegment(0).setOption(SEG_OPTION_FREEZE, true);
    s->serve();
    // A frozen segment's mode is not called at all, so the picture stays as it was, here black.
    EXPECT_EQ(redCalls, 0);
    EXPECT_TRUE(litPixels(m).empty());
}

TEST_F(SegmentServiceTest, EverySegmentIsDrawnByItsOwnMode) {
    PixelOverlayModel& m = model(10, 1);
    auto s = makeStrip(m);
    {
        CurrentStrip scope(*s);
        s->addEffect(5, &mode_own_colour, "Own");
        auto& segs = s->getSegments();
        // A stop of 0 switches the segment off. The other two leave pixels 4 and 5 uncovered, and
        // these must stay black.
        segs.front().stop = 0; // the first segment is inactive
        segs.emplace_back(0, 4);
        segs.emplace_back(6, 10);
        // The new segments are reached by index because emplace_back can move the vector's
        // storage, which would leave earlier references to elements dangling.
        segs[1].mode = 5;
        segs[1].colors[0] = 0x0000FF;
        segs[2].mode = 5;
        segs[2].colors[0] = 0x00FF00;
    }
    s->serve();
    const std::vector<uint32_t> expected = { 0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF, 0,
                                             0,        0x00FF00, 0x00FF00, 0x00FF00, 0x00FF00 };
    EXPECT_EQ(pixels(m), expected);
}

TEST_F(SegmentServiceTest, SegmentsStayDueAcrossTheClockWrap) {
    PixelOverlayModel& m = model(10, 1);
    auto s = makeStrip(m);
    {
        CurrentStrip scope(*s);
        s->addEffect(
            5,
            [] {
                redCalls++;
                return uint16_t(40);
            },
            "Slow");
        s->getSegment(0).mode = 5;
    }
    FakeClock::now = 0xFFFFFF00LL; // 256 ms before the 32-bit clock wraps
    s->serve();
    EXPECT_EQ(redCalls, 1);
    // The clock has moved on by 256 + 16 = 272 ms, well past the 40 ms delay, yet its low 32 bits
    // read just 16. Comparing times directly would find 16 far below the due time and hold the
    // segment back; the elapsed time has to be taken as a wrapping difference.
    FakeClock::now = 0x100000000LL + 16; // past the wrap, the next frame is overdue
    s->serve();
    EXPECT_EQ(redCalls, 2);
}

TEST_F(SegmentServiceTest, BadSettingsAreRefusedOrClamped) {
    PixelOverlayModel& m = model(10, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    Segment& seg = s->getSegment(0);
    // There are three colour slots, 0 to 2, and an index beyond them is reported with false.
    EXPECT_FALSE(seg.setColor(3, 0xFFFFFF));
    seg.setMode(250); // beyond the mode count
    EXPECT_EQ(seg.mode, 0);
    seg.setMode(100); // reserved
    EXPECT_EQ(seg.mode, 0);
    // The segment refuses a mode number that is too high, whereas the strip first lowers it to the
    // last one. Both routes end with the mode unchanged.
    s->setMode(0, 250); // the strip clamps to the last mode, which is reserved
    EXPECT_EQ(seg.mode, 0);
    seg.setPalette(200);
    EXPECT_EQ(seg.palette, 0);
    seg.setPalette(250); // no custom palettes
    EXPECT_EQ(seg.palette, 0);
    seg.setPalette(73);
    EXPECT_EQ(seg.palette, 73);

    // a segment of zero size is inactive and draws nothing
    s->setSegment(0, 5, 5);
    EXPECT_FALSE(seg.isActive());
    EXPECT_EQ(seg.virtualLength(), 0);
    seg.fill(0xFFFFFF);
    seg.setPixelColor(0, 0xFFFFFF);
    EXPECT_TRUE(litPixels(m).empty());
    // bounds beyond the strip are clamped to it
    s->setSegment(0, 2, 500, 1, 0, 9);
    EXPECT_EQ(seg.start, 2);
    EXPECT_EQ(seg.stop, 10);
    EXPECT_EQ(seg.offset, 9);
    // The offset counts within the segment's 8 pixels: 9 mod 8 = 1, and 1 past the start at 2 is
    // strip pixel 3.
    seg.setPixelColor(0, 0xFFFFFF); // offset 9 of 8 pixels wraps to the first
    EXPECT_EQ(litPixels(m), std::vector<int>{ 3 });

    // Small values such as 100 are stored as they are, and larger ones are taken as kelvin and
    // scaled to a byte: 2700 becomes 25. Temperatures outside the range end at 0 or 255.
    const struct {
        uint16_t in;
        uint8_t cct;
    } ccts[] = { { 100, 100 }, { 2700, 25 }, { 1000, 0 }, { 20000, 255 } };
    for (const auto& c : ccts) {
        seg.setCCT(c.in);
        EXPECT_EQ(seg.cct, c.cct) << c.in;
    }
}

TEST_F(SegmentServiceTest, ModeDefaultsApplyAndOverriddenPaletteComesBack) {
    PixelOverlayModel& m = model(10, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    // The part after the last semicolon lists the defaults that setMode() applies when its second
    // argument is true. c3 asks for 40 but has five bits, so 40 & 0x1F = 8 is stored.
    s->addEffect(5, &mode_red, "A@!,!;!;!;1;sx=24,ix=200,pal=11,mi=1,c3=40");
    s->addEffect(6, &mode_green, "B@!;!;!");
    Segment& seg = s->getSegment(0);
    // This stands for the user's own palette. Mode 5 replaces it with 11, and mode 6, which names
    // none, must bring the 8 back. Settings that mode 6 does not list return to their defaults,
    // speed to 128 and mirror to off.
    seg.palette = 8;
    seg.setMode(5, true);
    EXPECT_EQ(seg.speed, 24);
    EXPECT_EQ(seg.intensity, 200);
    EXPECT_EQ(seg.custom3, 40 & 0x1F);
    EXPECT_EQ(seg.palette, 11);
    EXPECT_TRUE(seg.mirror());
    seg.setMode(6, true);
    EXPECT_EQ(seg.speed, 128);
    EXPECT_EQ(seg.palette, 8); // the palette before the override
    EXPECT_FALSE(seg.mirror());
}

TEST_F(SegmentServiceTest, DiffersNamesWhatChanged) {
    const Segment base(0, 10);
    // Each change is made to a fresh copy and the whole mask is compared, so a change must raise
    // its own bit and no other. Bounds give 0x10, grouping and offset 0x20, effect settings 0x08,
    // colours 0x04, options 0x02, opacity 0x01 and selection 0x80.
    const struct {
        void (*change)(Segment&);
        uint8_t bits;
    } cases[] = {
        { [](Segment& s) { s.stop = 9; }, 0x10 },
        { [](Segment& s) { s.speed = 1; }, 0x08 },
        { [](Segment& s) { s.stopY = 2; }, 0x10 },
        { [](Segment& s) { s.offset = 1; }, 0x20 },
        { [](Segment& s) { s.grouping = 2; }, 0x20 },
        { [](Segment& s) { s.opacity = 1; }, 0x01 },
        { [](Segment& s) { s.custom3 = 1; }, 0x08 },
        { [](Segment& s) { s.check1 = 1; }, 0x00 }, // checks are not compared
        { [](Segment& s) { s.options |= 1 << SEG_OPTION_MIRROR; }, 0x02 },
        { [](Segment& s) { s.options |= 1 << SEG_OPTION_RESET; }, 0x00 },
        { [](Segment& s) { s.options &= ~(1 << SEG_OPTION_SELECTED); }, 0x80 },
        { [](Segment& s) { s.colors[2] = 1; }, 0x04 },
    };
    for (const auto& c : cases) {
        Segment other(base);
        c.change(other);
        EXPECT_EQ(base.differs(other), c.bits);
    }
}

// The steps build on each other: every block starts from the list the one before it left, so their
// order cannot be changed freely.
TEST_F(SegmentServiceTest, SegmentManagement) {
    PixelOverlayModel& m = model(10, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    auto& segs = s->getSegments();
    EXPECT_TRUE(s->checkSegmentAlignment());
    segs.emplace_back(20, 30); // beyond the strip: removed
    segs.emplace_back(5, 15);  // running past its end: clamped
    segs.emplace_back(2, 4);
    s->fixInvalidSegments();
    ASSERT_EQ(s->getSegmentsNum(), 3);
    // With the segment at 20 gone, the later ones move up, so index 1 is now the one created as 5
    // to 15.
    EXPECT_EQ(segs[1].stop, 10);
    EXPECT_EQ(s->getActiveSegmentsNum(), 3);
    EXPECT_EQ(s->getLastActiveSegmentId(), 2);

    segs[2].stop = 0;
    s->purgeSegments();
    EXPECT_EQ(s->getSegmentsNum(), 2);
    s->setMainSegmentId(7);
    // An id beyond the list does not stick: the main segment becomes 0, and asking for segment 7
    // gives entry 0.
    EXPECT_EQ(s->getMainSegmentId(), 0);
    EXPECT_EQ(&s->getSegment(7), &segs[0]);

    // No segment now begins at pixel 0, since the other one starts at 5, and the strip no longer
    // counts as aligned.
    segs[0].start = 1;
    EXPECT_FALSE(s->checkSegmentAlignment());
    segs[0].options &= ~(1 << SEG_OPTION_SELECTED);
    EXPECT_EQ(s->getFirstSelectedSegId(), 1);
    segs[1].stop = 0;
    s->makeAutoSegments(); // the one active segment covers the strip again
    EXPECT_EQ(segs[0].start, 0);
    EXPECT_EQ(segs[0].stop, 10);
    // With true the list is rebuilt, which also drops the inactive second segment that the plain
    // call had kept.
    s->makeAutoSegments(true);
    EXPECT_EQ(s->getSegmentsNum(), 1);
    EXPECT_TRUE(s->checkSegmentAlignment());
}

TEST_F(SegmentServiceTest, ShowEstimatesTheCurrentAndTheFrameRate) {
    PixelOverlayModel& m = model(10, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    s->getSegment(0).fill(0xFFFFFF);
    s->show();
    // 55 mA an LED at full white, brightness 127: 10 + 10 × 765 × 127 / (195075 / 55) + 100
    EXPECT_EQ(s->currentMilliamps, 383);
    s->ablMilliampsMax = 120; // no limit
    s->show();
    EXPECT_EQ(s->currentMilliamps, 0);

    clock.advance(25);
    s->show();
    // The bound is loose because one 25 ms gap need not bring the estimate straight to 40. After
    // more than two seconds without a show the rate reads 0.
    EXPECT_GT(s->getFps(), 1);
    clock.advance(2001);
    EXPECT_EQ(s->getFps(), 0);

    s->getSegment(0).setOption(SEG_OPTION_FREEZE, true);
    // Turning the brightness down to 0 also releases frozen segments.
    s->setBrightness(0);
    EXPECT_FALSE(s->getSegment(0).freeze());
    EXPECT_EQ(s->getBrightness(), 0);
}

} // namespace
