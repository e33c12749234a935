// The overlay effects on real models, on a clock only the test moves: the
// registry, "Color Fade", "Bars", "Text" and "Stop Effects".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BarsEffect.h"
#include "ChannelLimits.h"
#include "ColorFadeEffect.h"
#include "PixelOverlayEffects.h"
#include "PixelOverlayModel.h"
#include "TextEffect.h"
#include "common.h"
#include "overlays/OverlayTestSupport.h"

using overlaytest::channelModel;
using overlaytest::fakeNow;
using overlaytest::pixel;
using overlaytest::TextOverlayFixture;
using zuvtest::waitFor;

namespace {

using Args = std::vector<std::string>;

// The model's pixels, row by row.
std::vector<uint32_t> pixels(const PixelOverlayModel* m) {
    std::vector<uint32_t> all;
    for (int y = 0; y < m->getHeight(); ++y) {
        for (int x = 0; x < m->getWidth(); ++x) {
            all.push_back(pixel(m, x, y));
        }
    }
    return all;
}

std::string effectName(PixelOverlayModel* m) {
    std::lock_guard<std::recursive_mutex> lk(m->getRunningEffectLock());
    return m->getRunningEffect() ? m->getRunningEffect()->name() : "";
}

class EffectsTest : public TextOverlayFixture {
protected:
    // A w x h model laid row by row from the top left.
    PixelOverlayModel* addModel(int w, int h, const std::string& base = "Fx") {
        PixelOverlayModel* m = manager.addModel(channelModel(uniqueName(base), 1, w * h * 3, h, 1));
        EXPECT_NE(m, nullptr);
        return m;
    }

    // Through the auto-enable text, as models start effects.
    static bool start(const std::string& name, PixelOverlayModel* m, const std::string& autoState, const Args& args) {
        return effect(name)->apply(m, autoState, args);
    }

    static PixelOverlayEffect* effect(const std::string& name) {
        PixelOverlayEffect* e = PixelOverlayEffect::GetPixelOverlayEffect(name);
        EXPECT_NE(e, nullptr) << name;
        return e;
    }

    // Runs output frames until the model is disabled (its last effect step
    // comes after a frame).
    bool framesUntilDisabled(PixelOverlayModel* m) {
        return waitFor([&] {
            manager.doOverlays(frame.data(), false);
            return m->getState() == PixelOverlayState::Disabled;
        });
    }

    std::vector<uint8_t> frame = std::vector<uint8_t>(ZUV_MAX_CHANNELS, 0);
};

} // namespace

// ---------------------------------------------------------------- registry

TEST_F(EffectsTest, RegistryListsTheBuiltInsSortedAndTakesPluginEffects) {
    const std::list<std::string>& names = PixelOverlayEffect::GetPixelOverlayEffects();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const char* n : { "Bars", "Color Fade", "Stop Effects", "Text" }) {
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffect("bars"), nullptr);

    // A plug-in's effect is found and listed until it is taken out again.
    class PluginEffect : public PixelOverlayEffect {
    public:
        PluginEffect() : PixelOverlayEffect("Aardvark") {}
    } mine;
    PixelOverlayEffect::AddPixelOverlayEffect(&mine);
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffect("Aardvark"), &mine);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Aardvark"), 1);
    PixelOverlayEffect::RemovePixelOverlayEffect(&mine);
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffect("Aardvark"), nullptr);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Aardvark"), 0);

    // Run as a plain command, an effect does nothing.
    EXPECT_EQ(effect("Bars")->run({})->get(), "Ignored");
    // An unknown effect does not start.
    PixelOverlayModel* m = addModel(2, 1);
    EXPECT_FALSE(m->applyEffect("Enabled", "No Such Effect", {}));
}

// ---------------------------------------------------------------- Color Fade

TEST_F(EffectsTest, ColorFadeRisesHoldsAndFadesOut) {
    PixelOverlayModel* m = addModel(2, 1);
    const uint32_t colour = 0xFF8040;
    const uint32_t half = 0x7F4020; // each byte times 0.5, cut toward zero
    const struct {
        int fadeIn, fadeOut;
        int64_t t;
        uint32_t expected;
    } cases[] = {
        { 1000, 1000, 0, 0x000000 }, { 1000, 1000, 500, half }, { 1000, 1000, 1000, colour },
        { 1000, 1000, 1500, half },  { 1000, 1000, 2001, 0 }, // ends black
        { 0, 1000, 0, colour },      { 0, 0, 5000, colour },  // no fade out: the colour stays
        { 1000, 0, 999, 0xFE7F3F },  { 1000, 0, 3000, colour },
    };
    for (const auto& c : cases) {
        fakeNow = 1000;
        ColorFadeEffect::CFRunningEffect fade(m, colour, c.fadeIn, c.fadeOut, false);
        fakeNow = 1000 + c.t;
        fade.update();
        EXPECT_EQ(pixel(m, 1, 0), c.expected) << c.fadeIn << "/" << c.fadeOut << " at " << c.t;
    }
}

TEST_F(EffectsTest, ColorFadeStartsWithItsFirstPictureAndEndsByDisablingTheModel) {
    PixelOverlayModel* m = addModel(2, 1);
    // Fading in starts black, no fade-in starts at full colour.
    ASSERT_TRUE(start("Color Fade", m, "false", Args{ "#00FF00", "100", "0" }));
    EXPECT_EQ(pixel(m, 0, 0), 0u);
    EXPECT_EQ(m->getState(), PixelOverlayState::Disabled);
    ASSERT_TRUE(start("Color Fade", m, "Transparent", Args{ "blue", "0", "0" }));
    EXPECT_EQ(pixel(m, 0, 0), 0x0000FFu);
    EXPECT_EQ(m->getState(), PixelOverlayState::Transparent);
    EXPECT_EQ(effectName(m), "Color Fade");

    // Complete: the final picture, one more step after a frame, disabled.
    fakeNow += 10;
    EXPECT_TRUE(framesUntilDisabled(m));
    EXPECT_TRUE(waitFor([&] { return effectName(m).empty(); }));
    EXPECT_EQ(pixel(m, 0, 0), 0x0000FFu);
}

TEST_F(EffectsTest, ColorFadeRefusesWhatItCannotUse) {
    PixelOverlayModel* m = addModel(2, 1);
    const Args refused[] = {
        { "#FF0000", "100" },               // too few
        { "#FF0000", "100", "100", "100" }, // too many
        { "#FF0000", "soon", "100" },       // no digits
        { "#FF0000", "100", "99999999999999999999" },
        { "#FF0000", "-5", "100" }, // a fade cannot take negative time
        { "Red", "100", "100" },    // colour names are lower case
    };
    for (const Args& a : refused) {
        EXPECT_FALSE(start("Color Fade", m, "Enabled", a)) << a.size();
        EXPECT_EQ(m->getState(), PixelOverlayState::Disabled);
        EXPECT_EQ(effectName(m), "");
    }
    // What follows the digits does not matter.
    EXPECT_TRUE(start("Color Fade", m, "false", Args{ "#FF0000", " 100ms", "+0" }));
}

// ---------------------------------------------------------------- Bars

TEST_F(EffectsTest, BarsMoveTheirColoursTowardsTheirDirection) {
    PixelOverlayModel* m = addModel(4, 4);
    const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF;
    // A quarter of the way through a pass, the colours have moved on by one
    // line: what was the second line's colour is now on the first line.
    const struct {
        uint32_t direction;
        std::vector<uint32_t> rows; // pixels row by row
    } cases[] = {
        { 0, { G, G, G, G, B, B, B, B, W, W, W, W, R, R, R, R } }, // up
        { 1, { R, R, R, R, W, W, W, W, B, B, B, B, G, G, G, G } }, // down
        { 2, { G, B, W, R, G, B, W, R, G, B, W, R, G, B, W, R } }, // left
        { 3, { R, W, B, G, R, W, B, G, R, W, B, G, R, W, B, G } }, // right
    };
    for (const auto& c : cases) {
        BarsEffect::BarsRunningEffect bars(m, c.direction, 1000, 1, { R, G, B, W }, false);
        bars.draw(0.25f);
        EXPECT_EQ(pixels(m), c.rows) << c.direction;
    }
}

TEST_F(EffectsTest, BarsBuildTheirColourListAndReadTheirDirection) {
    PixelOverlayModel* m = addModel(1, 6);
    const uint32_t A = 0x112233, B = 0x445566;
    // Two colours three times over: one per row at the start.
    ASSERT_TRUE(start("Bars", m, "false", Args{ "Up", "1000", "1", "3", "2", "#112233", "#445566" }));
    EXPECT_EQ(pixels(m), (std::vector<uint32_t>{ A, B, A, B, A, B }));

    // Any word but Up, Down or Right means left: columns, so one colour on
    // a one-column model.
    for (const char* dir : { "Left", "left", "", "UP" }) {
        ASSERT_TRUE(start("Bars", m, "false", Args{ dir, "1000", "1", "1", "2", "#112233", "#445566" }));
        EXPECT_EQ(pixels(m), std::vector<uint32_t>(6, A)) << dir;
    }
}

TEST_F(EffectsTest, BarsRefuseOrClampWhatWouldBreakThem) {
    PixelOverlayModel* m = addModel(1, 4);
    EXPECT_FALSE(start("Bars", m, "Enabled", Args{ "Up", "1000", "1", "1" }));
    EXPECT_FALSE(start("Bars", m, "Enabled", Args{ "Up", "1000", "1", "1", "0", "#FF0000" }));
    EXPECT_FALSE(start("Bars", m, "Enabled", Args{ "Up", "1000", "1", "1", "2" }));
    EXPECT_FALSE(start("Bars", m, "Enabled", Args{ "Up", "x", "1", "1", "1", "#FF0000" }));
    EXPECT_FALSE(start("Bars", m, "Enabled", Args{ "Up", "1000", "1", "1", "1", "nothing" }));
    EXPECT_EQ(m->getState(), PixelOverlayState::Disabled);

    // More colours asked for than given: those given.
    ASSERT_TRUE(start("Bars", m, "false", Args{ "Up", "1000", "1", "1", "5", "#010101", "#020202" }));
    EXPECT_EQ(pixels(m), (std::vector<uint32_t>{ 0x010101, 0x010101, 0x020202, 0x020202 }));

    // A cycle of no time and a negative iteration count still run to their
    // end; a huge repetition count builds no huge list.
    ASSERT_TRUE(start("Bars", m, "Enabled", Args{ "Down", "0", "-3", "2000000000", "1", "#0000FF" }));
    fakeNow += 5;
    EXPECT_TRUE(framesUntilDisabled(m));
    EXPECT_EQ(pixels(m), std::vector<uint32_t>(4, 0x0000FF));
}

TEST_F(EffectsTest, BarsPassTheirIterationsInOneCycle) {
    PixelOverlayModel* m = addModel(1, 4);
    const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF;
    // Two passes in 1000 ms: at 125 ms a quarter of a pass, at 625 ms too.
    for (int64_t t : { 125, 625 }) {
        fakeNow = 1000;
        BarsEffect::BarsRunningEffect bars(m, 0, 1000, 2, { R, G, B, W }, false);
        fakeNow = 1000 + t;
        EXPECT_EQ(bars.update(), 25);
        EXPECT_EQ(pixels(m), (std::vector<uint32_t>{ G, B, W, R })) << t;
    }
    // Past the cycle: the start picture, and done.
    BarsEffect::BarsRunningEffect bars(m, 0, 1000, 2, { R, G, B, W }, false);
    fakeNow += 1001;
    EXPECT_EQ(bars.update(), 0);
    EXPECT_EQ(pixels(m), (std::vector<uint32_t>{ R, G, B, W }));
}

// ---------------------------------------------------------------- Text

namespace {

Args textArgs(const std::string& position, const std::string& text, const std::string& speed = "10",
              const std::string& font = "DejaVuSans", const std::string& duration = "0") {
    return { "#FF0000", font, "10", "false", position, speed, duration, text };
}

// Lit pixels of the model: none lit is all black.
int litPixels(const PixelOverlayModel* m, uint32_t colour) {
    const std::vector<uint32_t> all = pixels(m);
    return (int)std::count(all.begin(), all.end(), colour);
}

TextEffect::TextMovementEffect* movingText(PixelOverlayModel* m) {
    std::lock_guard<std::recursive_mutex> lk(m->getRunningEffectLock());
    return dynamic_cast<TextEffect::TextMovementEffect*>(m->getRunningEffect());
}

} // namespace

TEST_F(EffectsTest, CentredTextIsDrawnAndClearedAgainWhenItEnabledTheModel) {
    PixelOverlayModel* m = addModel(32, 16);
    for (const char* position : { "Center", "Centered" }) {
        ASSERT_TRUE(start("Text", m, "Enabled", textArgs(position, "Hi")));
        EXPECT_EQ(m->getState(), PixelOverlayState::Enabled);
        EXPECT_GT(litPixels(m, 0xFF0000), 10) << position;
        EXPECT_EQ(litPixels(m, 0xFF0000) + litPixels(m, 0), 32 * 16) << "only red and black";
        EXPECT_EQ(effectName(m), "Text");
        // After 25 ms and one more frame the model is blank and disabled.
        fakeNow += 25;
        EXPECT_TRUE(framesUntilDisabled(m));
        EXPECT_TRUE(waitFor([&] { return effectName(m).empty(); }));
        EXPECT_EQ(litPixels(m, 0), 32 * 16);
    }
}

TEST_F(EffectsTest, CentredTextReplacesAScrollingOne) {
    PixelOverlayModel* m = addModel(32, 16);
    m->setState(PixelOverlayState::Enabled);
    ASSERT_TRUE(start("Text", m, "Enabled", textArgs("Right to Left", "Scrolling")));
    ASSERT_NE(movingText(m), nullptr);
    // The model was enabled already: the centred text stays, and nothing
    // scrolls over it.
    ASSERT_TRUE(start("Text", m, "Enabled", textArgs("Center", "Hi")));
    EXPECT_EQ(effectName(m), "");
    EXPECT_GT(litPixels(m, 0xFF0000), 10);
    EXPECT_EQ(m->getState(), PixelOverlayState::Enabled);
}

TEST_F(EffectsTest, ScrollingTextStartsOutsideAndMovesOnePixelAStep) {
    PixelOverlayModel* m = addModel(16, 8);
    const struct {
        const char* position;
        bool startsOutside; // at the edge it enters from
    } cases[] = {
        { "Right to Left", true },
        { "L2R", true },
        { "Bottom to Top", true },
        { "T2B", false },
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(start("Text", m, "false", textArgs(c.position, "I", "20"))) << c.position;
        TextEffect::TextMovementEffect* t = movingText(m);
        ASSERT_NE(t, nullptr) << c.position;
        EXPECT_EQ(t->stepMS(), 50);
        if (c.startsOutside) {
            EXPECT_EQ(litPixels(m, 0), 16 * 8) << c.position;
        }
        m->setRunningEffect(nullptr, 0);
    }

    // One step of a picture moved by hand: one column further left.
    TextEffect::TextMovementEffect step(m, 16, 2);
    step.setImage(std::vector<uint8_t>{ 9, 9, 9, 7, 7, 7 }, 2, 1);
    step.setMotion(10, "R2L", false);
    EXPECT_EQ(step.update(), 100);
    EXPECT_EQ(step.getX(), 15);
    EXPECT_EQ(pixel(m, 15, 2), 0x090909u);
    EXPECT_EQ(step.update(), 100);
    EXPECT_EQ(pixel(m, 14, 2), 0x090909u);
    EXPECT_EQ(pixel(m, 15, 2), 0x070707u);
}

TEST_F(EffectsTest, ScrollingTextEndsOnceItHasLeftTheModel) {
    PixelOverlayModel* m = addModel(4, 1);
    m->setState(PixelOverlayState::Enabled);
    for (bool autoDisable : { false, true }) {
        TextEffect::TextMovementEffect t(m, -1, 0);
        t.setImage(std::vector<uint8_t>{ 5, 5, 5, 6, 6, 6 }, 2, 1);
        t.setMotion(1000, "R2L", autoDisable);
        EXPECT_EQ(t.update(), 1); // x = -2: gone, still drawn
        EXPECT_EQ(litPixels(m, 0), 4);
        if (autoDisable) {
            EXPECT_EQ(t.update(), -1);
            EXPECT_EQ(m->getState(), PixelOverlayState::Enabled);
        }
        EXPECT_EQ(t.update(), 0);
        EXPECT_EQ(m->getState(), autoDisable ? PixelOverlayState::Disabled : PixelOverlayState::Enabled);
    }
}

TEST_F(EffectsTest, ASecondTextContinuesWhereTheFirstIs) {
    PixelOverlayModel* m = addModel(16, 8);
    ASSERT_TRUE(start("Text", m, "false", textArgs("R2L", "AB", "10")));
    TextEffect::TextMovementEffect* first = movingText(m);
    ASSERT_NE(first, nullptr);
    fakeNow += 100; // one step
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::recursive_mutex> lk(m->getRunningEffectLock());
        return movingText(m) && movingText(m)->getX() == 15;
    }));
    ASSERT_TRUE(start("Text", m, "false", textArgs("Left to Right", "CD", "40")));
    std::lock_guard<std::recursive_mutex> lk(m->getRunningEffectLock());
    EXPECT_EQ(movingText(m), first);
    EXPECT_EQ(first->getX(), 15);
    EXPECT_EQ(first->stepMS(), 25);
}

TEST_F(EffectsTest, TextThatEnablesItsModelIsInTheFirstFrameLaid) {
    PixelOverlayModel* m = addModel(32, 16);
    // A centred text shows at once; a scrolling one starts outside (black).
    for (const char* position : { "Center", "Right to Left" }) {
        // The dark model still holds an old white picture, which must never
        // reach a frame.
        m->fill(255, 255, 255);
        ASSERT_FALSE(manager.hasActiveOverlays());
        // Lays a frame the moment the model counts as shown, as the output
        // thread would.
        std::vector<uint8_t> laid;
        std::thread watcher([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!manager.hasActiveOverlays() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            manager.doOverlays(frame.data(), false);
            const auto first = frame.begin() + m->getStartChannel();
            laid.assign(first, first + m->getChannelCount());
        });
        const bool started = start("Text", m, "Enabled", textArgs(position, "Hi"));
        watcher.join();
        ASSERT_TRUE(started) << position;
        EXPECT_EQ(m->getState(), PixelOverlayState::Enabled);
        ASSERT_EQ(laid.size(), 32u * 16 * 3);
        int white = 0;
        for (size_t i = 0; i + 2 < laid.size(); i += 3) {
            white += laid[i] == 255 && laid[i + 1] == 255 && laid[i + 2] == 255;
        }
        EXPECT_EQ(white, 0) << position << ": the old picture was shown";
        m->setRunningEffect(nullptr, 0);
        m->setState(PixelOverlayState::Disabled);
    }
}

TEST_F(EffectsTest, TextSpeedsAreKeptToOneToAThousandPixelsASecond) {
    PixelOverlayModel* m = addModel(16, 8);
    const struct {
        const char* speed;
        int stepMS;
    } cases[] = { { "0", 1000 }, { "-4", 1000 }, { "none", 1000 }, { "5000", 1 }, { "1000", 1 }, { "8", 125 } };
    for (const auto& c : cases) {
        ASSERT_TRUE(start("Text", m, "false", textArgs("R2L", "x", c.speed)));
        ASSERT_NE(movingText(m), nullptr);
        EXPECT_EQ(movingText(m)->stepMS(), c.stepMS) << c.speed;
    }
}

TEST_F(EffectsTest, TextThatCannotBeDrawnLeavesTheModelAlone) {
    PixelOverlayModel* m = addModel(16, 8);
    const Args refused[] = {
        { "#FF0000", "DejaVuSans", "10", "false", "Center", "10", "0" },                        // too few
        { "#FF0000", "DejaVuSans", "1000", "false", "R2L", "10", "0", std::string(4000, 'W') }, // too large
        { "nothing", "DejaVuSans", "10", "false", "Center", "10", "0", "x" },
        // A font that holds a NUL names no font, though the part before the
        // NUL names the file of one.
        { "#FF0000", PixelOverlayManager::INSTANCE.mapFont("DejaVuSans") + std::string(1, '\0') + "x", "10", "false",
          "Center", "10", "0", "x" },
    };
    for (const Args& a : refused) {
        EXPECT_FALSE(start("Text", m, "Enabled", a)) << a.size() << " " << EscapeText(a[1]);
        EXPECT_EQ(m->getState(), PixelOverlayState::Disabled);
        EXPECT_EQ(effectName(m), "");
    }
}

TEST_F(EffectsTest, AnUnreadableFontNeverBringsTheDaemonDown) {
    PixelOverlayModel* m = addModel(16, 8);
    // Whether the graphics library falls back to a font of its own depends
    // on the fonts installed; either way the effect answers and the model
    // is left consistent.
    for (const char* font : { "No Such Font", "/nonexistent/font.ttf", "Helvetica" }) {
        for (const char* position : { "Center", "R2L" }) {
            const bool started = start("Text", m, "Enabled", textArgs(position, "x", "10", font));
            if (!started) {
                EXPECT_EQ(m->getState(), PixelOverlayState::Disabled) << font;
                EXPECT_EQ(effectName(m), "") << font;
            }
            m->setRunningEffect(nullptr, 0);
            m->setState(PixelOverlayState::Disabled);
        }
    }
}

TEST_F(EffectsTest, TextLinesEndAtNewlinesAndBackslashN) {
    PixelOverlayModel* m = addModel(40, 40);
    // A taller picture starts higher up, so that it passes centred.
    ASSERT_TRUE(start("Text", m, "false", textArgs("Right to Left", "I")));
    const int oneLine = movingText(m)->getY();
    for (const char* text : { "I\nI", "I\\nI" }) {
        m->setRunningEffect(nullptr, 0);
        ASSERT_TRUE(start("Text", m, "false", textArgs("R2L", text)));
        EXPECT_LT(movingText(m)->getY(), oneLine - 3) << text;
    }
    // Centred, two lines light more rows than one.
    auto litRows = [&] {
        int rows = 0;
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 40; ++x) {
                if (pixel(m, x, y)) {
                    ++rows;
                    break;
                }
            }
        }
        return rows;
    };
    ASSERT_TRUE(start("Text", m, "false", textArgs("Center", "I")));
    const int single = litRows();
    ASSERT_TRUE(start("Text", m, "false", textArgs("Center", "I\\nI")));
    EXPECT_GT(litRows(), single + 3);
}

// ---------------------------------------------------------------- Stop Effects

TEST_F(EffectsTest, StopEffectsBlanksTheModelAndDisablesItWhenAsked) {
    PixelOverlayModel* m = addModel(3, 1);
    m->setState(PixelOverlayState::Enabled);
    ASSERT_TRUE(start("Color Fade", m, "false", Args{ "white", "0", "0" }));
    ASSERT_TRUE(start("Stop Effects", m, "Enabled", Args{}));
    EXPECT_EQ(effectName(m), "Stop Effects");
    fakeNow += 25;
    ASSERT_TRUE(waitFor([&] { return litPixels(m, 0) == 3; }));
    EXPECT_TRUE(framesUntilDisabled(m));
    EXPECT_TRUE(waitFor([&] { return effectName(m).empty(); }));

    // "False": blank, but the model stays as it is.
    m->setState(PixelOverlayState::Enabled);
    m->fill(1, 2, 3);
    ASSERT_TRUE(start("Stop Effects", m, "False", Args{}));
    fakeNow += 25;
    ASSERT_TRUE(waitFor([&] {
        manager.doOverlays(frame.data(), false);
        return effectName(m).empty();
    }));
    EXPECT_EQ(litPixels(m, 0), 3);
    EXPECT_EQ(m->getState(), PixelOverlayState::Enabled);
}
