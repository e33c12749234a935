/*
 * Tests the adapter that lets an LED effect engine draw on a pixel overlay model, then the
 * engine's date, metadata, sound and audio palette helpers. A strip draws into its own buffer, and
 * publish() or serve() carries the frame to the model, where the tests read the pixels back. The
 * engine's free functions find their strip through a per-thread stack, so a test either makes a
 * strip current in a scope or lets serve() see to it. Constructing a strip directly leaves it
 * current, and those tests pop it or delete it. Time comes from a fake clock that moves only when
 * a test moves it.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AudioFeed.h"
#include "EngineEnvironment.h"
#include "HsvConversion.h"
#include "Warnings.h"
#include "overlays/effectlib/EngineTestSupport.h"

using enginetest::EngineFixture;

namespace {

class StripAdapterTest : public EngineFixture {};

// One strip pixel and the column and row where it must show up on a model 10 wide and 4 high.
struct MappingCase {
    int mapping;
    uint16_t stripPixel;
    int x, y;
};

TEST_F(StripAdapterTest, BufferMappingPlacesStripPixelsOnTheModel) {
    // Mappings 0 and 2 count along rows of 10, mappings 1 and 3 along columns of 4. Pixel 5 in
    // mapping 1 is column 5 / 4 = 1, row 5 % 4 = 1. Pixel 10 in mapping 2 starts the second row
    // from the bottom, so y = 3 - 1 = 2.
    const MappingCase cases[] = {
        { 0, 0, 0, 0 }, { 0, 11, 1, 1 }, { 0, 39, 9, 3 }, // rows from the top
        { 1, 0, 0, 0 }, { 1, 5, 1, 1 },  { 1, 39, 9, 3 }, // columns from the left
        { 2, 0, 0, 3 }, { 2, 10, 0, 2 }, { 2, 39, 9, 0 }, // rows from the bottom
        { 3, 0, 9, 0 }, { 3, 4, 8, 0 },  { 3, 39, 0, 3 }, // columns from the right
    };
    for (const auto& c : cases) {
        PixelOverlayModel& m = model(10, 4);
        auto s = makeStrip(m, c.mapping);
        {
            // The Bus calls take no strip, so they reach this one only while it is current. The
            // scope ends before publish(), which is called on the strip itself.
            CurrentStrip scope(*s);
            Bus::setPixelColor(c.stripPixel, 0x123456);
            EXPECT_EQ(Bus::getPixelColor(c.stripPixel), 0x123456u);
        }
        s->publish();
        // Comparing the whole list of lit pixels also catches a pixel drawn twice or in a second
        // place.
        EXPECT_EQ(litPixels(m), std::vector<int>{ c.x + c.y * 10 })
            << "mapping " << c.mapping << " pixel " << c.stripPixel;
    }
}

TEST_F(StripAdapterTest, BrightnessScalesWhatReachesTheModel) {
    // The factor is brightness / 128, so 128 is neutral, and each channel is truncated, then
    // capped. For 0xC01000 at 255, red is 192 × 255 / 128 = 382, capped at 255, and green is 16 ×
    // 255 / 128 = 31 (0x1F). Zero and negative brightness give black.
    const struct {
        int brightness;
        uint32_t in, out;
    } cases[] = {
        { 128, 0x102030, 0x102030 }, // unchanged
        { 255, 0x808080, 0xFFFFFF }, // 128 × 255 / 128 = 255
        { 255, 0xC01000, 0xFF1F00 }, // capped at 255
        { 64, 0x804020, 0x402010 },  // halved
        { 0, 0xFFFFFF, 0x000000 },       { -5, 0xFFFFFF, 0x000000 },
        { 1 << 30, 0x040404, 0xFFFFFF }, // 4 × 2^30 must not wrap to 0
    };
    for (const auto& c : cases) {
        PixelOverlayModel& m = model(3, 1);
        auto s = makeStrip(m, 0, c.brightness);
        {
            CurrentStrip scope(*s);
            s->setPixelColor(1, c.in);
            // read back as drawn: the brightness applies on the way into the model only
            EXPECT_EQ(s->getPixelColor(1), c.in);
        }
        EXPECT_EQ(pixel(m, 1, 0), 0u) << "nothing reaches the model before the frame is published";
        s->publish();
        EXPECT_EQ(pixel(m, 1, 0), c.out) << "brightness " << c.brightness;
    }
}

// A fading mode fades what it drew: the trail it leaves must not depend on
// the brightness, which only scales what reaches the model.
TEST_F(StripAdapterTest, FadingTrailKeepsItsLengthAtEveryBrightness) {
    // The brightness is the input. The rest is measured on the last frame: the number of pixels
    // not black, the sum of their levels, and the highest level.
    struct Seen {
        int brightness;
        int lit = 0;
        int sum = 0;
        int head = 0;
    };
    Seen seen[] = { { 64 }, { 128 }, { 255 } };
    for (Seen& c : seen) {
        PixelOverlayModel& m = model(60, 1);
        // All three runs start at the same time and take the same steps, so brightness is the only
        // thing that differs between them.
        clock.now = 100000;
        // Scanner: the eye moves on, everything else fades by half a frame.
        auto s = std::make_unique<WS2812FXExt>(&m, 0, c.brightness, 15, 128, 128, 0, 0x808080, 0, 0, 128, 128, 16,
                                               false, false, false, "");
        // The constructor left the strip current. It is popped here because serve() does not need
        // that, and the stack must be clean for the next run.
        WS2812FXExt::popCurrent();
        for (int f = 0; f < 120; ++f) { // three seconds
            clock.advance(25);
            ASSERT_TRUE(s->serve());
        }
        for (uint32_t p : pixels(m)) {
            const int level = int(std::max({ (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF }));
            c.lit += level > 0;
            c.sum += level;
            c.head = std::max(c.head, level);
        }
    }
    const Seen& dim = seen[0];
    const Seen& normal = seen[1];
    const Seen& bright = seen[2];
    ASSERT_GT(normal.lit, 2) << "the scanner left no trail";
    EXPECT_LT(normal.lit, 20);
    // Doubling loses no pixel: even level 1 becomes 1 × 255 / 128 = 1 after truncation. At
    // brightness 64 it becomes 64 / 128 = 0, which is why the dim run is allowed one pixel fewer.
    EXPECT_EQ(bright.lit, normal.lit);
    // at a quarter of full brightness only pixels of level 1 drop out
    EXPECT_GE(dim.lit, normal.lit - 1);
    EXPECT_LE(dim.lit, normal.lit);
    // The eye is drawn at 0x80 = 128, so it reaches the model as 128 × 64 / 128 = 64, as 128, and
    // as 128 × 255 / 128 = 255.
    EXPECT_EQ(dim.head, 64);
    EXPECT_EQ(normal.head, 128);
    EXPECT_EQ(bright.head, 255);
    // The sums cannot match exactly: truncation costs up to a level per pixel, and 255 / 128 falls
    // just short of 2. Two levels per lit pixel cover both.
    EXPECT_NEAR(bright.sum, 2 * normal.sum, 2 * normal.lit);
    EXPECT_NEAR(2 * dim.sum, normal.sum, 2 * normal.lit);
}

TEST_F(StripAdapterTest, StripCoversTheModel) {
    const struct {
        int w, h, mapping;
        bool matrix;
        uint16_t segWidth, segHeight;
    } cases[] = {
        { 10, 4, 0, true, 10, 4 },
        { 10, 4, 1, true, 4, 10 }, // columns: width and height swap
        { 60, 1, 0, false, 60, 1 },
        // one pixel wide: a line of all its pixels, not a one-pixel segment
        { 1, 60, 0, false, 60, 1 },
        { 1, 60, 1, false, 60, 1 },
    };
    for (const auto& c : cases) {
        PixelOverlayModel& m = model(c.w, c.h);
        auto s = makeStrip(m, c.mapping);
        EXPECT_EQ(s->isMatrix, c.matrix);
        EXPECT_EQ(s->getSegment(0).width(), c.segWidth);
        EXPECT_EQ(s->getSegment(0).height(), c.segHeight);
        EXPECT_TRUE(s->serve());
        // Red is the colour makeStrip() gives by default. One pixel of another colour means the
        // segment did not cover the whole model.
        for (uint32_t p : pixels(m)) {
            ASSERT_EQ(p, 0xFF0000u) << c.w << " x " << c.h << " mapping " << c.mapping;
        }
    }
}

TEST_F(StripAdapterTest, ModelTooLargeForTheEngineIsRefusedWithAWarning) {
    // 300 × 300 = 90000 pixels, while 65535, tried at the end, is a size that still fits.
    PixelOverlayModel& big = model(300, 300);
    std::string why;
    EXPECT_FALSE(WS2812FXExt::modelFits(&big, &why));
    auto s = makeStrip(big);
    // A refused strip stays usable: it has a single pixel and serve() still succeeds, but nothing
    // gets to the model. The warning carries the same text modelFits() gave as the reason.
    EXPECT_FALSE(s->drawsModel());
    EXPECT_TRUE(hasWarning(why)) << why;
    EXPECT_EQ(s->getLengthTotal(), 1);
    EXPECT_TRUE(s->serve());
    EXPECT_TRUE(litPixels(big).empty());

    PixelOverlayModel& largest = model(65535, 1);
    EXPECT_TRUE(WS2812FXExt::modelFits(&largest));
}

TEST_F(StripAdapterTest, ConstructionLeavesTheStripCurrentUntilPopped) {
    PixelOverlayModel& m = model(4, 4);
    // the thread's default strip, when something made one
    WS2812FXExt* const base = WS2812FXExt::current();
    // Built directly and not with makeStrip(), because the state the constructor leaves behind is
    // what is tested.
    auto s = std::make_unique<WS2812FXExt>(&m, 0, 128, 0, 128, 128, 0, 0xFF0000, 0, 0, 128, 128, 16, false, false,
                                           false, "text");
    EXPECT_EQ(WS2812FXExt::current(), s.get());
    EXPECT_EQ(&strip(), s.get());
    EXPECT_EQ(s->getSegment(0).name, "text");
    WS2812FXExt::popCurrent();
    EXPECT_EQ(WS2812FXExt::current(), base);
}

TEST(CurrentStripTest, ThreadWithoutStripGetsItsOwnDefaultStrip) {
    WS2812FX* mine = nullptr;
    // The stack belongs to the thread, so only a new thread is sure to start without a current
    // strip. The first call of strip() then makes a default one with one pixel and one segment.
    std::thread([&] {
        EXPECT_EQ(WS2812FXExt::current(), nullptr);
        WS2812FXExt::popCurrent(); // popping an empty stack does nothing
        mine = &strip();
        EXPECT_EQ(WS2812FXExt::current(), mine);
        EXPECT_EQ(&strip(), mine); // the same one for good
        EXPECT_EQ(mine->getLengthPhysical(), 1);
        EXPECT_EQ(mine->getSegmentsNum(), 1);
    }).join();
    // The join makes the thread's write to the pointer visible here. The thread is over, so the
    // pointer is compared but not followed.
    EXPECT_NE(mine, nullptr);
}

TEST_F(StripAdapterTest, StripIsNeverOnTheStackTwice) {
    PixelOverlayModel& ma = model(4, 4);
    PixelOverlayModel& mb = model(4, 4);
    auto a = makeStrip(ma);
    auto b = makeStrip(mb);
    WS2812FXExt* const base = WS2812FXExt::current();
    EXPECT_TRUE(WS2812FXExt::pushCurrent(a.get()));
    // The second push is refused and adds no entry, so one pop for each of a and b is enough to
    // get back to base below.
    EXPECT_FALSE(WS2812FXExt::pushCurrent(a.get()));
    EXPECT_TRUE(WS2812FXExt::pushCurrent(b.get()));
    // a lies below b: serving it would draw through b's engine state
    EXPECT_FALSE(a->serve());
    EXPECT_TRUE(litPixels(ma).empty());
    // The strip on top may be served although it is already current, and it is still on top
    // afterwards.
    EXPECT_TRUE(b->serve());
    EXPECT_EQ(WS2812FXExt::current(), b.get());
    WS2812FXExt::popCurrent();
    EXPECT_EQ(WS2812FXExt::current(), a.get());
    WS2812FXExt::popCurrent();
    EXPECT_EQ(WS2812FXExt::current(), base);
}

TEST_F(StripAdapterTest, ExceptionOrDeletionLeavesNoStripBehind) {
    PixelOverlayModel& m = model(4, 4);
    auto s = makeStrip(m);
    WS2812FXExt* const base = WS2812FXExt::current();
    try {
        CurrentStrip scope(*s);
        // Without this check the test would pass even if the scope had never made the strip
        // current.
        ASSERT_TRUE(scope.active());
        throw std::runtime_error("mode failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(WS2812FXExt::current(), base);

    // a strip deleted while current leaves the stack with it
    auto t = std::make_unique<WS2812FXExt>(&m, 0, 128, 0, 128, 128, 0, 0xFF0000, 0, 0, 128, 128, 16, false, false,
                                           false, "");
    ASSERT_EQ(WS2812FXExt::current(), t.get());
    t.reset();
    EXPECT_EQ(WS2812FXExt::current(), base);
}

TEST_F(StripAdapterTest, InstanceIsTheNewestLivingStrip) {
    PixelOverlayModel& m = model(4, 4);
    auto a = makeStrip(m);
    EXPECT_EQ(WS2812FX::instance.load(), a.get());
    auto b = makeStrip(m);
    EXPECT_EQ(WS2812FX::instance.load(), b.get());
    // The older strip a is still alive, yet the instance becomes null and does not fall back to
    // it.
    b.reset();
    EXPECT_EQ(WS2812FX::instance.load(), nullptr); // never a dangling pointer
}

TEST_F(StripAdapterTest, EachStripDrawsWithItsOwnMatrixSize) {
    PixelOverlayModel& wide = model(10, 4);
    PixelOverlayModel& square = model(6, 6);
    auto a = makeStrip(wide);
    auto b = makeStrip(square, 0, 128, 0);
    // Different colours show which strip drew what: a keeps the default red, b draws green.
    b->getSegment(0).colors[0] = 0x00FF00;
    // b was built last; a must not take its 6-pixel rows
    EXPECT_TRUE(a->serve());
    EXPECT_TRUE(b->serve());
    for (uint32_t p : pixels(wide)) {
        ASSERT_EQ(p, 0xFF0000u);
    }
    for (uint32_t p : pixels(square)) {
        ASSERT_EQ(p, 0x00FF00u);
    }
}

TEST_F(StripAdapterTest, StripsBuiltOnOneThreadWhileAnotherServes) {
    PixelOverlayModel& served = model(16, 16);
    PixelOverlayModel& built = model(8, 3);
    auto s = makeStrip(served);
    std::atomic<bool> done{ false };
    std::thread builder([&] {
        for (int i = 0; i < 50; ++i) {
            // i % 4 runs through all four buffer mappings, so strips of changing layout come and
            // go while the other thread draws.
            auto t = std::make_unique<WS2812FXExt>(&built, i % 4, 128, 0, 128, 128, uint8_t(i), 0x0000FF, 0, 0, 128,
                                                   128, 16, false, false, false, "");
            WS2812FXExt::popCurrent();
            t->serve();
        }
        done = true;
    });
    int frames = 0;
    // The 20 frames are a minimum in case the builder finishes first. Otherwise serving goes on as
    // long as strips are being built.
    while (!done || frames < 20) {
        // Clearing the due time and triggering makes the segment due on every pass, so each
        // serve() has something to draw.
        s->getSegment(0).next_time = 0;
        s->trigger();
        enginetest::FakeClock::now += 20;
        s->serve();
        frames++;
    }
    // The builder writes to its model until it ends, so those pixels may be read only after the
    // join.
    builder.join();
    for (uint32_t p : pixels(served)) {
        ASSERT_EQ(p, 0xFF0000u);
    }
    for (uint32_t p : pixels(built)) {
        ASSERT_EQ(p, 0x0000FFu);
    }
}

TEST(EngineEnvironmentDatesTest, MonthAndYearCountFromZeroAndNineteenHundred) {
    struct tm jan = {};
    jan.tm_year = 124;
    jan.tm_mon = 0;
    jan.tm_mday = 15;
    jan.tm_hour = 12;
    // mktime() takes the fields as local time, so day() and hour() must answer in local time to
    // return 15 and 12.
    const time_t t = mktime(&jan);
    EXPECT_EQ(month(t), 0);
    // month() counts from 0 but monthShortStr() from 1, hence the + 1. A number past 12 gives
    // "Err".
    EXPECT_STREQ(monthShortStr(uint8_t(month(t) + 1)), "Jan");
    EXPECT_EQ(year(t), 124);
    EXPECT_EQ(day(t), 15);
    EXPECT_EQ(hour(t), 12);
    EXPECT_STREQ(monthShortStr(13), "Err");
}

TEST_F(StripAdapterTest, ModeDefaultsAreReadByWholeKey) {
    PixelOverlayModel& m = model(4, 1);
    auto s = makeStrip(m);
    CurrentStrip scope(*s);
    static const char data[] = "Test@Speed,Depth;!,!;!;1;sx=24,pal=50,mix=9,c3=7";
    ASSERT_TRUE(s->addEffect(
        5, [] { return uint16_t(10); }, data));
    // -1 stands for a key that is not there. A plain text search would find "ix=" inside "mix=9"
    // and "x=" inside "sx=24", so a key has to match from its first letter.
    const struct {
        uint8_t mode;
        const char* key;
        int16_t value;
    } cases[] = {
        { 5, "sx", 24 },  { 5, "pal", 50 }, { 5, "c3", 7 }, { 5, "ix", -1 }, { 5, "x", -1 }, // not the tail of "mix"
        { 0, "sx", -1 },  // the static mode has no defaults
        { 6, "sx", -1 },  // reserved
        { 200, "sx", -1 } // beyond the mode count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extractModeDefaults(c.mode, c.key), c.value) << int(c.mode) << " " << c.key;
    }
}

TEST(AudioFeedTest, SimulatedBandsFollowTheClock) {
    // The simulation repeats every 2000 ms. The time is 300 ms into a period, where all bands are
    // silent.
    enginetest::FakeClock clock(2000 * 50 + 300);
    const UM_Exchange_Data* um = simulateSound(0);
    ASSERT_EQ(um->u_size, 8);
    // The slots are untyped pointers, so each cast has to name the type stored there: floats in 0,
    // 4 and 5, an int16_t in 1, bytes in 2, 6 and 7.
    const uint8_t* fft = static_cast<const uint8_t*>(um->u_data[2]);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(fft[i], 0) << i;
    }
    EXPECT_EQ(*static_cast<const float*>(um->u_data[0]), 0.0f);
    EXPECT_FLOAT_EQ(*static_cast<const float*>(um->u_data[5]), 0.001f);

    clock.now = 2000 * 50 + 100; // the first window: bands 0 to 4 move
    um = simulateSound(0);
    fft = static_cast<const uint8_t*>(um->u_data[2]);
    for (int i = 5; i < 16; ++i) {
        EXPECT_EQ(fft[i], 0) << i;
    }

    um = simulateSound(3);
    fft = static_cast<const uint8_t*>(um->u_data[2]);
    EXPECT_EQ(*static_cast<const uint8_t*>(um->u_data[6]), 10); // maxVol
    EXPECT_EQ(*static_cast<const uint8_t*>(um->u_data[7]), 8);  // binNum
    EXPECT_EQ(*static_cast<const float*>(um->u_data[0]), float(fft[8]));
    // The clock stands still between the two calls, so the same beat function gives exactly the
    // same value.
    EXPECT_EQ(fft[0], beatsin8(120, 0, 255));
}

TEST(AudioFeedTest, MeasuredBandsFindTheTone) {
    const int rate = 44100;
    std::vector<float> samples(1024);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = float(std::sin(2.0 * M_PI * 1000.0 * double(i) / rate));
    }
    const UM_Exchange_Data* um = measureSound(samples.data(), rate);
    // A bin is 44100 / 1024 = 43.07 Hz wide and 1000 / 43.07 = 23.2, so the tone falls in bin 23.
    // The value reported is the middle of that bin, about 1012 Hz.
    const float peak = *static_cast<const float*>(um->u_data[4]);
    // 1000 Hz lies in bin 23 of 1024 at 44.1 kHz: (23 + 0.5) × 44100 / 1024
    EXPECT_FLOAT_EQ(peak, float(23.5 * rate / 1024));
    EXPECT_EQ(*static_cast<const float*>(um->u_data[0]), 255.0f); // a full-scale tone
    const uint8_t* fft = static_cast<const uint8_t*>(um->u_data[2]);
    const uint8_t band = *static_cast<const uint8_t*>(um->u_data[7]);
    EXPECT_EQ(*static_cast<const uint8_t*>(um->u_data[6]), fft[band]); // the loudest band
    for (int k = 0; k < 16; ++k) {
        EXPECT_LE(fft[k], fft[band]);
    }
    EXPECT_GT(fft[band], 0);

    std::vector<float> silence(1024, 0.0f);
    um = measureSound(silence.data(), rate);
    EXPECT_FLOAT_EQ(*static_cast<const float*>(um->u_data[5]), 0.0f); // no magnitude, but a peak at bin 0
    EXPECT_EQ(static_cast<const uint8_t*>(um->u_data[2])[0], 0);
}

// A tone ffmpeg makes, as mono float samples at 44.1 kHz.
std::vector<float> audioFeedTone(int frequency, const char* volume) {
    const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=" + std::to_string(frequency) +
                            ":sample_rate=44100:duration=0.2 -af volume=" + volume + " -f f32le -ac 1 -";
    std::vector<float> out;
    FILE* p = popen(cmd.c_str(), "re");
    if (!p) {
        return out;
    }
    float buf[4096];
    size_t n;
    // fread() counts whole floats here, not bytes, so n is directly the number of samples to
    // append.
    while ((n = fread(buf, sizeof(float), 4096, p)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// The volume the modes read is how loud the sound is, whatever its pitch.
TEST(AudioFeedTest, VolumeIsTheLoudnessOfTheToneNotItsFrequency) {
    // Worked for the first row: -18 dB + 12 dB = -6 dB, and 255 × (-6 + 60) / 60 = 229.5. At -70
    // dB the formula turns negative and the level stops at 0.
    const struct {
        int frequency;
        const char* volume;
        float level; // 255 × (dB below full scale + 60) / 60
    } cases[] = {
        // ffmpeg's sine is at 1/8 of full scale (-18 dB) before the gain
        { 1000, "12dB", 229.0f }, // -6 dB
        { 1000, "-8dB", 144.0f }, // -26 dB
        { 4000, "12dB", 229.0f }, { 220, "-8dB", 144.0f },
        { 1000, "-52dB", 0.0f }, // -70 dB: below what the meter shows
    };
    for (const auto& c : cases) {
        const std::vector<float> tone = audioFeedTone(c.frequency, c.volume);
        // measureSound() is given no length. Skipping 2048 samples must leave a full window of
        // 1024, which 4096 guarantees.
        ASSERT_GE(tone.size(), 4096u) << c.frequency << " Hz " << c.volume;
        // past the start, where the tone is steady
        const UM_Exchange_Data* um = measureSound(tone.data() + 2048, 44100);
        const float volume = *static_cast<const float*>(um->u_data[0]);
        EXPECT_NEAR(volume, c.level, 2.0f) << c.frequency << " Hz " << c.volume;
        EXPECT_EQ(*static_cast<const int16_t*>(um->u_data[1]), int16_t(volume));
        if (c.level > 0.0f) { // the frequency still has its own slot
            // The frequency is reported per bin, so it may be off by up to one bin width, about 43
            // Hz.
            EXPECT_NEAR(*static_cast<const float*>(um->u_data[4]), float(c.frequency), 44100.0f / 1024);
        }
    }
}

TEST(AudioFeedTest, BandColoursOfTheAudioPalettes) {
    uint8_t fft[16] = {};
    fft[0] = 200;
    fft[4] = 100;
    fft[10] = 50;
    fft[8] = 0;
    // In palette 71 each channel is half of one band: here red is 50 / 2 from band 10, green 100 /
    // 2 from band 4, blue 200 / 2 from band 0. Other positions assign the same three bands to
    // other channels.
    EXPECT_EQ(getCRGBForBand(1, fft, 71), CRGB(25, 50, 100));
    EXPECT_EQ(getCRGBForBand(255, fft, 71), CRGB(25, 100, 50));
    EXPECT_EQ(getCRGBForBand(128, fft, 71), CRGB(100, 50, 25));
    CRGB expected;
    // In palette 72 the band's level sets both hue and brightness. Level 200 gives 30 + 200 × 225
    // / 255 = 206, and a silent band keeps the minimum of 30, so it is not black.
    hsv2rgb_rainbow(CHSV(200, 255, uint8_t(30 + 200 * 225 / 255)), expected);
    EXPECT_EQ(getCRGBForBand(1, fft, 72), expected); // band 1 × 8 / 255 = 0
    hsv2rgb_rainbow(CHSV(0, 255, 30), expected);
    EXPECT_EQ(getCRGBForBand(255, fft, 72), expected); // band 8
    EXPECT_EQ(getCRGBForBand(1, fft, 12), CRGB());
}

} // namespace
