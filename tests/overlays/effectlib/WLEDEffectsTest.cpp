// The engine's modes as overlay effects: the catalogue and the argument
// descriptors it derives from mode metadata, the mapping of argument values
// to engine settings, the running effect on a model, and "Blink".
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PixelOverlayModel.h"
#include "WLEDEffects.h"
#include "overlays/effectlib/EngineTestSupport.h"

using enginetest::EngineFixture;

namespace {

using Strings = std::vector<std::string>;

// Adds a fake effect clock to the engine fixture, plus helpers that turn descriptors and the
// running effect into plain values the tests can compare.
class WLEDEffectsTest : public EngineFixture {
protected:
    // The effect thread waits on a clock nobody moves: the test steps the effects.
    void SetUp() override {
        // The base set-up comes first. The time is set before the manager gets the clock, so the
        // manager never reads an older value from it.
        EngineFixture::SetUp();
        overlaytest::fakeNow = 1000;
        manager.setEffectClock(&overlaytest::fakeClock);
    }

    static Strings argNames(const Command& c) {
        Strings names;
        for (const auto& a : c.args) {
            names.push_back(a.name);
        }
        return names;
    }
    // Gives the argument codes as plain integers, so they can stand in the tables next to the
    // names, in the same order.
    static std::vector<int> codes(const RawWLEDEffect& e) {
        return std::vector<int>(e.mappings().begin(), e.mappings().end());
    }
    // Gives an empty string when no effect runs. The lock is held across the null check and the
    // call of name(), so the effect cannot be replaced between the two.
    static std::string runningName(PixelOverlayModel& m) {
        std::lock_guard<std::recursive_mutex> lk(m.getRunningEffectLock());
        return m.getRunningEffect() ? m.getRunningEffect()->name() : "";
    }
};

// A mode function to register with a strip. The catalogue test only lists it and does not run it.
uint16_t testMode() {
    strip().getCurrentSegment().fill(0x00FF00);
    return 20;
}

} // namespace

TEST_F(WLEDEffectsTest, DescriptorsFollowTheModeMetadata) {
    // After the "@" come slider labels, then colour labels behind the first ";". "!" takes the
    // standard label and an empty label drops the argument, but an empty or absent colour section
    // brings all three colours. Without "@" every standard argument is offered, with unspaced
    // colour names. The codes say which setting an argument feeds, so they follow the label's
    // position: in "Fast,,Grip" the third label is still code 8, though the second is dropped.
    const struct {
        const char* name;
        const char* modeData;
        Strings args;
        std::vector<int> codes;
    } cases[] = {
        { "WLED - Foo",
          "Foo",
          { "BufferMapping", "Brightness", "Speed", "Intensity", "Palette", "Color1", "Color2", "Color3" },
          { 0, 1, 2, 3, 4, 5, 6, 7 } },
        { "WLED - Foo",
          "Foo@!,!;!,!;!",
          { "BufferMapping", "Brightness", "Speed", "Intensity", "Palette", "Color 1", "Color 2" },
          { 0, 1, 2, 3, 4, 5, 6 } },
        { "WLED - Foo",
          "Foo@,,,!,!;!;!",
          { "BufferMapping", "Brightness", "Custom 2", "Custom 3", "Palette", "Color 1" },
          { 0, 1, 9, 10, 4, 5 } },
        { "WLED - Foo",
          "Foo@!;;",
          { "BufferMapping", "Brightness", "Speed", "Palette", "Color 1", "Color 2", "Color 3" },
          { 0, 1, 2, 4, 5, 6, 7 } },
        { "WLED - Foo",
          "Foo@",
          { "BufferMapping", "Brightness", "Palette", "Color 1", "Color 2", "Color 3" },
          { 0, 1, 4, 5, 6, 7 } },
        { "WLED - Foo",
          "Foo@!,!,!,!,!,!,!,!,!,!;",
          { "BufferMapping", "Brightness", "Speed", "Intensity", "Custom 1", "Custom 2", "Custom 3", "Check 1",
            "Check 2", "Check 3", "Custom", "Custom", "Palette", "Color 1", "Color 2", "Color 3" },
          { 0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 8, 8, 4, 5, 6, 7 } },
        { "WLED - Foo",
          "Foo@Rate;!,!,!,!",
          { "BufferMapping", "Brightness", "Rate", "Palette", "Color 1", "Color 2", "Color 3", "Color 3" },
          { 0, 1, 2, 4, 5, 6, 7, 7 } },
        { "WLED - Foo",
          "Foo@Fast,,Grip;,Back,;!;2;sx=1",
          { "BufferMapping", "Brightness", "Fast", "Grip", "Palette", "Back" },
          { 0, 1, 2, 8, 4, 6 } },
        { "WLED - My Text",
          "My Text@!",
          { "BufferMapping", "Brightness", "Speed", "Palette", "Color 1", "Color 2", "Color 3", "Text" },
          { 0, 1, 2, 4, 5, 6, 7, 14 } },
        { "WLED - My text",
          "My text@!",
          { "BufferMapping", "Brightness", "Speed", "Palette", "Color 1", "Color 2", "Color 3" },
          { 0, 1, 2, 4, 5, 6, 7 } },
    };
    // Surplus labels do not fail: sliders 9 and 10 become "Custom" with code 8, and a fourth
    // colour repeats "Color 3" with code 7. The extra "Text" argument depends on the exact name,
    // which is why "My text" does not get it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modeData);
        RawWLEDEffect e(c.name, c.modeData, 42);
        EXPECT_EQ(argNames(e), c.args);
        EXPECT_EQ(codes(e), c.codes);
        for (const auto& a : e.args) {
            EXPECT_FALSE(a.optional);
            EXPECT_FALSE(a.allowBlanks);
        }
    }

    // Types, ranges and defaults by kind and position.
    RawWLEDEffect e("WLED - Foo", "Foo@!,!,!,!,!,!;!,!,!", 42);
    const auto& a = e.args;
    // Two fixed arguments, six sliders, the palette and three colours make 12. The sliders are
    // therefore at 2 to 7, the palette at 8 and the colours at 9 to 11.
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(a[0].description, "Buffer Mapping");
    EXPECT_EQ(a[0].contents, (Strings{ "Horizontal", "Vertical", "Horizontal Flipped", "Vertical Flipped" }));
    EXPECT_EQ(a[0].defaultValue, "");
    // Type and default are joined so that one comparison checks both: "range" + "128".
    EXPECT_EQ(a[1].type + a[1].defaultValue, "range128");
    EXPECT_EQ(a[1].max, 255);
    EXPECT_EQ(a[5].name + " " + a[5].type, "Custom 2 range");
    EXPECT_EQ(a[6].name, "Custom 3");
    // Custom 3 is the slider with a shorter range, 0 to 31, and its default of 16 is the middle of
    // that. A bool has no range, which shows as -1 for both ends.
    EXPECT_EQ(std::make_pair(a[6].min, a[6].max), std::make_pair(0, 31));
    EXPECT_EQ(a[6].defaultValue, "16");
    EXPECT_EQ(a[7].name + " " + a[7].type + " " + a[7].defaultValue, "Check 1 bool 0");
    EXPECT_EQ(std::make_pair(a[7].min, a[7].max), std::make_pair(-1, -1));
    EXPECT_EQ(a[8].name, "Palette");
    // The position in this list is the palette's index, so the 74 names cover 0 to 73 and "*
    // Random Cycle" is 73.
    ASSERT_EQ(a[8].contents.size(), 74u);
    EXPECT_EQ(a[8].contents.front(), "Default");
    EXPECT_EQ(a[8].contents.back(), "* Random Cycle");
    EXPECT_EQ(a[8].defaultValue, "Default");
    EXPECT_EQ(a[9].type + a[9].defaultValue, "color#FF0000");
    EXPECT_EQ(a[10].defaultValue, "#0000FF");
    EXPECT_EQ(a[11].defaultValue, "#000000");
}

TEST_F(WLEDEffectsTest, CatalogueOffersEveryModeAfterBlink) {
    // A strip of our own is the current instance: the catalogue lists its modes.
    auto s = std::make_unique<WS2812FXExt>();
    // One id lies below 128 and one above, so both name prefixes turn up in the catalogue.
    ASSERT_TRUE(s->addEffect(60, &testMode, "Up+Down+@!"));
    ASSERT_TRUE(s->addEffect(140, &testMode, "Loud"));
    std::vector<std::unique_ptr<PixelOverlayEffect>> list;
    // The catalogue hands out bare pointers that the caller has to delete, so each goes straight
    // into a unique_ptr.
    for (PixelOverlayEffect* e : WLEDEffect::getWLEDEffects()) {
        list.emplace_back(e);
    }
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front()->name, "Blink");
    Strings names;
    for (const auto& e : list) {
        names.push_back(e->name);
    }
    int offered = 0;
    // Repeats the catalogue's rule independently: ids from 2 on, without the reserved ones. Blink
    // is no engine mode, hence the + 1 below.
    for (int id = 2; id < s->getModeCount(); ++id) {
        offered += std::string(s->getModeData(uint8_t(id))) != "RSVD";
    }
    EXPECT_EQ(int(list.size()), offered + 1);
    // A lower bound, because equal counts alone would also hold for a catalogue with almost
    // nothing in it.
    EXPECT_GE(offered, 60);
    EXPECT_NE(std::find(names.begin(), names.end(), "WLED - Up-PlusDown-Plus"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "WLED\xE2\x99\xAA - Loud"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "WLED - Solid"), names.end()) << "ids 0 and 1 are left out";
    for (const auto& e : list) {
        if (auto* raw = dynamic_cast<RawWLEDEffect*>(e.get())) {
            // Ids from 128 on are the sound modes and carry a prefix of their own.
            const bool music = raw->modeId() >= 128;
            EXPECT_EQ(e->name.rfind(music ? "WLED\xE2\x99\xAA - " : "WLED - ", 0), 0u) << e->name;
            EXPECT_EQ(raw->mappings().size(), e->args.size());
        }
    }
    // The "+" became "-Plus" in the metadata the descriptors read too.
    auto upDown = std::find(names.begin(), names.end(), "WLED - Up-PlusDown-Plus") - names.begin();
    // Names and list have the same order, so the index serves for both. Argument 2 is the first
    // slider, after buffer mapping and brightness, and its "!" must still be found although the
    // name in front of it grew.
    EXPECT_EQ(argNames(*list[size_t(upDown)])[2], "Speed");
    // The strip goes before the cleanup, and after both no instance may be left for the next test
    // to pick up.
    s.reset();
    WLEDEffect::cleanupWLEDEffects();
    EXPECT_EQ(WS2812FX::instance.load(), nullptr);
}

TEST_F(WLEDEffectsTest, ArgumentValuesMapToEngineSettings) {
    using M = ArgMapping;
    const std::vector<ArgMapping> all = { M::BufferMapping, M::Brightness, M::Speed,  M::Intensity, M::Palette,
                                          M::Color1,        M::Color2,     M::Color3, M::Custom1,   M::Custom2,
                                          M::Custom3,       M::Check1,     M::Check2, M::Check3,    M::Text };
    // Values are matched to mappings by position. Numbers are not cut to their range at this
    // stage, so 300 and -4 come through as they are. For a check, "true" and "1" mean on, while
    // "yes" does not.
    const auto s =
        RawWLEDEffect::mapArguments(all, { "Vertical Flipped", "200", "12", "x7", "Lava", "#102030", "#405060",
                                           "#708090", "300", "-4", "31", "true", "1", "yes", "Hello" });
    EXPECT_EQ(s.bufferMapping, 3);
    EXPECT_EQ(s.brightness, 200);
    EXPECT_EQ(s.speed, 12);
    EXPECT_EQ(s.intensity, 0) << "no digits read as 0";
    EXPECT_EQ(s.paletteIndex(), 8);
    EXPECT_EQ(s.color1, 0x102030u);
    EXPECT_EQ(s.color2, 0x405060u);
    EXPECT_EQ(s.color3, 0x708090u);
    EXPECT_EQ(s.custom1, 300);
    EXPECT_EQ(s.custom2, -4);
    EXPECT_EQ(s.custom3, 31);
    EXPECT_TRUE(s.check1);
    EXPECT_TRUE(s.check2);
    EXPECT_FALSE(s.check3);
    EXPECT_EQ(s.text, "Hello");

    // Names are compared with their case, so "lava" gives palette 0. An unknown buffer mapping
    // gives 4, one past the four that exist. Colour 3 follows colour 1 unless it was given, and a
    // given black counts as given, even when colour 1 comes later. An unknown code uses up its
    // value, so "Ocean" still reaches the palette.
    const struct {
        std::vector<ArgMapping> mappings;
        Strings values;
        int bufferMapping, palette;
        uint32_t color3;
    } cases[] = {
        { {}, {}, 0, 0, 0xFF0000 }, // nothing given: the initial values, colour 3 = colour 1
        { { M::Palette }, { "lava" }, 0, 0, 0xFF0000 },
        { { M::Palette }, { "* Random Cycle" }, 0, 73, 0xFF0000 },
        { { M::BufferMapping }, { "Upside Down" }, 4, 0, 0xFF0000 },
        { { M::BufferMapping, M::Color1 }, { "Vertical", "#00FF00" }, 1, 0, 0x00FF00 },
        { { M::Color3, M::Color1 }, { "#000000", "#00FF00" }, 0, 0, 0 },
        { { ArgMapping(99), M::Palette }, { "x", "Ocean" }, 0, 9, 0xFF0000 },
    };
    for (const auto& c : cases) {
        const auto r = RawWLEDEffect::mapArguments(c.mappings, c.values);
        EXPECT_EQ(r.bufferMapping, c.bufferMapping);
        EXPECT_EQ(r.paletteIndex(), c.palette);
        EXPECT_EQ(r.color3, c.color3);
    }
}

TEST_F(WLEDEffectsTest, EngineEffectRunsOnTheModelUntilReplaced) {
    PixelOverlayModel& m = model(8, 1);
    // Seven arguments: the two fixed ones, speed and softness, the palette and two colours.
    RawWLEDEffect wipe("WLED - Wipe", "Wipe@!,Softness;!,!;!;1", 8);
    ASSERT_EQ(wipe.args.size(), 7u);
    // Too few values: refused, nothing runs, nothing read beyond the list.
    EXPECT_FALSE(wipe.apply(&m, std::string("Enabled"), Strings{ "Horizontal", "128", "255" }));
    EXPECT_EQ(runningName(m), "");
    EXPECT_EQ(m.getState(), PixelOverlayState::Disabled);

    // "Disabled" leaves the state alone.
    const Strings values = { "Horizontal", "128", "255", "0", "Default", "#00FF00", "#0000FF" };
    // The effect is installed all the same, and only the model's state stays as it was.
    ASSERT_TRUE(wipe.apply(&m, std::string("Disabled"), values));
    EXPECT_EQ(runningName(m), "WLED - Wipe");
    EXPECT_EQ(m.getState(), PixelOverlayState::Disabled);

    ASSERT_TRUE(wipe.apply(&m, std::string("Enabled"), values));
    EXPECT_EQ(m.getState(), PixelOverlayState::Enabled);
    std::vector<std::vector<uint32_t>> seen;
    for (int i = 0; i < 40; ++i) {
        // The return value is the time until the next update. The engine effect asks for the same
        // frame delay each time, whether or not the picture changed.
        EXPECT_EQ(m.updateRunningEffects(), engineFrameDelay());
        auto now = pixels(m);
        // Only a frame that differs from the one before is kept, so the size of the list counts
        // changes, not updates.
        if (seen.empty() || seen.back() != now) {
            seen.push_back(now);
        }
        clock.advance(25);
    }
    EXPECT_GE(seen.size(), 4u) << "the wipe moves";
    bool green = false, blue = false;
    for (const auto& frame : seen) {
        for (uint32_t p : frame) {
            // The colours can be compared exactly because brightness 128 passes them to the model
            // unchanged.
            green |= p == 0x00FF00;
            blue |= p == 0x0000FF;
        }
    }
    EXPECT_TRUE(green && blue);
    EXPECT_EQ(runningName(m), "WLED - Wipe");
    EXPECT_EQ(m.getState(), PixelOverlayState::Enabled);
}

TEST_F(WLEDEffectsTest, BlinkAlternatesByDutyAndEndsAtTheExtremes) {
    PixelOverlayModel& m = model(3, 2);
    BlinkEffect blink;
    ASSERT_EQ(argNames(blink), (Strings{ "Brightness", "Speed", "Intensity", "Color1", "Color2" }));
    EXPECT_EQ(blink.args[1].max, 5000);
    EXPECT_FALSE(blink.apply(&m, std::string("Enabled"), Strings{ "100", "1000", "50", "#FF0000" }));
    EXPECT_EQ(runningName(m), "");

    // Speed is the period in milliseconds and intensity the share of it spent on colour 1: 1000 ×
    // 30 / 100 = 300 ms, then 700 ms on colour 2. Brightness is a percentage here, so 255 × 50 /
    // 100 = 127 (0x7F).
    ASSERT_TRUE(blink.apply(&m, std::string("Enabled"), Strings{ "50", "1000", "30", "#FF0000", "#0000FF" }));
    EXPECT_EQ(runningName(m), "Blink");
    // Each update is one step and returns how long it lasts. The clock is not moved in this test,
    // because the alternation follows the calls.
    EXPECT_EQ(m.updateRunningEffects(), 300);
    EXPECT_EQ(pixel(m, 2, 1), 0x7F0000u);
    EXPECT_EQ(m.updateRunningEffects(), 700);
    EXPECT_EQ(pixel(m, 0, 0), 0x00007Fu);
    EXPECT_EQ(m.updateRunningEffects(), 300);

    // Duty 0 ends after the first step; the extra call disables the model.
    ASSERT_TRUE(blink.apply(&m, std::string("Enabled"), Strings{ "100", "1000", "0", "#FFFFFF", "#000000" }));
    // -1 announces the end while the effect is still in place. The next update removes it,
    // disables the model and returns 0.
    EXPECT_EQ(m.updateRunningEffects(), -1);
    EXPECT_EQ(m.updateRunningEffects(), 0);
    EXPECT_EQ(runningName(m), "");
    EXPECT_EQ(m.getState(), PixelOverlayState::Disabled);
    // Duty 100 ends after the second.
    ASSERT_TRUE(blink.apply(&m, std::string("Transparent"), Strings{ "100", "1000", "100", "#FFFFFF", "#000000" }));
    EXPECT_EQ(m.getState(), PixelOverlayState::Transparent);
    // With the full period on colour 1, the first step still lasts 1000 ms. Nothing is left for
    // colour 2, so the end comes one step later than with duty 0.
    EXPECT_EQ(m.updateRunningEffects(), 1000);
    EXPECT_EQ(m.updateRunningEffects(), -1);
    EXPECT_EQ(m.updateRunningEffects(), 0);
    EXPECT_EQ(m.getState(), PixelOverlayState::Disabled);
}

TEST_F(WLEDEffectsTest, EveryEngineEffectTakesExtremeAndNonsenseValues) {
    // Sliders at both ends and beyond (cut to 8 bits), names that are not in
    // the lists (buffer mapping 4, palette 0): every effect starts and draws.
    PixelOverlayModel& m = model(8, 4);
    std::vector<std::unique_ptr<PixelOverlayEffect>> list;
    for (PixelOverlayEffect* e : WLEDEffect::getWLEDEffects()) {
        list.emplace_back(e);
    }
    int engineEffects = 0;
    // Cut to 8 bits, -7 becomes 249 and 99999 becomes 159, so values outside the range still turn
    // into valid settings.
    for (const char* extreme : { "0", "255", "-7", "99999" }) {
        for (const auto& e : list) {
            // Blink is in the list too but is not an engine effect, so the cast gives null and it
            // is skipped.
            auto* raw = dynamic_cast<RawWLEDEffect*>(e.get());
            if (!raw) {
                continue;
            }
            ++engineEffects;
            Strings values;
            for (const auto& a : e->args) {
                // The value is chosen by the argument's type. Whatever is not a range, colour or
                // bool gets a name no list contains.
                values.push_back(a.type == "range"   ? extreme
                                 : a.type == "color" ? "#FFFFFF"
                                 : a.type == "bool"  ? "1"
                                                     : "Nope");
            }
            SCOPED_TRACE(e->name + " with " + extreme);
            // The effect from the previous round is still running on the same model, so each apply
            // also tests replacing one effect by another.
            ASSERT_TRUE(e->apply(&m, std::string("Enabled"), values));
            for (int f = 0; f < 10; ++f) {
                // A positive delay means the effect goes on. 0 or -1 would mean it ended, which an
                // engine effect must not do by itself.
                ASSERT_GT(m.updateRunningEffects(), 0);
                clock.advance(30);
            }
        }
    }
    // Four passes over at least 60 modes, so the test cannot succeed on a nearly empty catalogue.
    EXPECT_GE(engineEffects, 4 * 60);
    // The last effect is still running and is taken off the model before the cleanup.
    m.setRunningEffect(nullptr, 0);
    WLEDEffect::cleanupWLEDEffects();
}
