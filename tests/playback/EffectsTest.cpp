#include <algorithm>
#include <cstdlib>

#include "ChannelOutputThreadHooks.h"
#include "Commands.h"
#include "Events.h"
#include "Sequence.h"
#include "VSEQFile.h"
#include "channeloutputthread.h"
#include "effects.h"
#include "playback/PlayerFixture.h"
#include "settings.h"
#include "support/HoldGate.h"
#include "support/TestSupport.h"

using namespace seqtest;

namespace {

// The effect frame shown in channels [start, start + 10): value - base, or
// -1 when they are zero, -2 for anything else.
int effectFrameAt(const std::vector<unsigned char>& data, size_t start, uint8_t base) {
    if (data.size() < start + 10) {
        return -2;
    }
    const unsigned char v = data[start];
    for (size_t c = start; c < start + 10; c++) {
        if (data[c] != v) {
            return -2;
        }
    }
    return v == 0 ? -1 : v - base;
}

// The effect frames seen, each run of repeats counted once.
std::vector<int> effectFrames(size_t start, uint8_t base) {
    std::vector<int> out;
    for (const auto& f : recorded()) {
        int i = effectFrameAt(f.data, start, base);
        if (out.empty() || out.back() != i) {
            out.push_back(i);
        }
    }
    return out;
}

struct PlacementCase {
    int startChannel;
    size_t expectedStart;
};

class EffectPlacementTest : public PlayerTest, public ::testing::WithParamInterface<PlacementCase> {};

using EffectsTest = PlayerTest;

} // namespace

TEST_P(EffectPlacementTest, DrawsEachFrameOnceThenClearsItsChannels) {
    const PlacementCase c = GetParam();
    writeEffect("ten", 10, 11, 10, 0x50);
    const int id = StartEffect("ten", c.startChannel, 0, false);
    ASSERT_EQ(0, id);
    ASSERT_TRUE(waitFor([] { return IsEffectRunning() == 0; }, std::chrono::seconds(5)));
    ASSERT_TRUE(waitFor([&c] { return effectFrames(c.expectedStart, 0x50).back() == -1; }, std::chrono::seconds(10)));

    std::vector<int> seen = effectFrames(c.expectedStart, 0x50);
    // Leading blank frames before the first draw are allowed.
    while (!seen.empty() && seen.front() == -1) {
        seen.erase(seen.begin());
    }
    EXPECT_EQ((std::vector<int>{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1 }), seen);
}

INSTANTIATE_TEST_SUITE_P(StartChannels, EffectPlacementTest,
                         ::testing::Values(PlacementCase{ 0, 10 }, PlacementCase{ 101, 100 }));

TEST_F(EffectsTest, LoopingEffectStartsAgainAndStopsById) {
    writeEffect("three", 3, 21, 10, 0x20);
    const int id = StartEffect("three", 0, 1, false);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(waitFor(
        [] {
            const std::vector<int> wrap = { 0, 1, 2, 0, 1 };
            auto s = effectFrames(20, 0x20);
            return std::search(s.begin(), s.end(), wrap.begin(), wrap.end()) != s.end();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(1, StopEffect(id));
    EXPECT_EQ(0, StopEffect(id));
    EXPECT_EQ(0, StopEffect(-1));
    EXPECT_EQ(0, StopEffect(100));
    EXPECT_TRUE(waitFor([] { return effectFrames(20, 0x20).back() == -1; }, std::chrono::seconds(10)));
}

// An output thread stopped before it drew a stopped effect's clear leaves
// neither the effect's channels in the data nor a clear for a later frame.
TEST_F(EffectsTest, OutputThreadStoppedBeforeTheClearLeavesNothingStale) {
    writeEffect("held", 2, 41, 10, 0x60);
    ASSERT_EQ(0, StartEffect("held", 0, 1, false));
    ASSERT_TRUE(waitFor(
        [] {
            const auto s = effectFrames(40, 0x60);
            return !s.empty() && s.back() >= 0;
        },
        std::chrono::seconds(10)));
    // Held output draws nothing: the clear is still to come when it stops.
    DisableChannelOutput();
    StopAllEffects();
    ASSERT_EQ(0, StopChannelOutputThread());
    EnableChannelOutput();
    EXPECT_EQ(0, IsEffectRunning());
    EXPECT_EQ(std::string(10, '\0'), std::string(sequence->m_seqData + 40, 10));
}

// An effect stopped while no output thread runs (it ended, or could not
// start) goes dark at once when nothing else plays: no thread would draw
// its clear.
TEST_F(EffectsTest, EffectStoppedWithNoOutputThreadGoesDark) {
    writeEffect("held", 2, 41, 10, 0x60);
    ASSERT_EQ(0, StartEffect("held", 0, 1, false));
    const auto shown = [] {
        const auto s = effectFrames(40, 0x60);
        return s.empty() ? -2 : s.back();
    };
    ASSERT_TRUE(waitFor([&] { return shown() >= 0; }, std::chrono::seconds(10)));
    ASSERT_EQ(0, StopChannelOutputThread());
    ASSERT_GE(shown(), 0) << "the last frame out shows the effect";
    StopAllEffects();
    EXPECT_EQ(0, IsEffectRunning());
    EXPECT_TRUE(waitFor([&] { return shown() == -1; })) << shown();
}

// A remote's output thread that finds neither a master nor anything to show
// at its start ends. An effect started between its last look and its end
// is drawn all the same, by that thread or by a new one.
TEST_F(EffectsTest, EffectStartedAsARemotesIdleOutputThreadEndsIsDrawn) {
    writeEffect("late", 2, 61, 10, 0x70);
    ASSERT_EQ(0, StopChannelOutputThread());
    const int savedMode = SettingsConfig::Instance().mode;
    SettingsConfig::Instance().mode = REMOTE_MODE;
    ResetMasterPosition();
    HoldGate ending;
    // Whatever fails, the thread is let go and ends before the gate goes.
    struct Restore {
        HoldGate& gate;
        int mode;
        ~Restore() {
            SetChannelOutputStopHook({});
            gate.release();
            StopAllEffects();
            StopChannelOutputThread();
            SettingsConfig::Instance().mode = mode;
        }
    } restore{ ending, savedMode };
    SetChannelOutputStopHook([&ending] { ending.arrive(); });

    StartChannelOutputThread();
    ASSERT_TRUE(ending.reached(std::chrono::seconds(20))) << "the thread did not come to its end";
    ASSERT_EQ(0, StartEffect("late", 0, 1, false));
    SetChannelOutputStopHook({});
    ending.release();

    EXPECT_TRUE(waitFor(
        [] {
            const auto s = effectFrames(60, 0x70);
            return std::any_of(s.begin(), s.end(), [](int f) { return f >= 0; });
        },
        std::chrono::seconds(10)))
        << "the effect was never drawn";
}

TEST_F(EffectsTest, RejectsWhatIsNotAnEffectFile) {
    writeSequence("plain.vseq", 5, 32, 50, 2, 0);
    writeSequence("old.vseq", 5, 32, 50, 1, 0);
    zuvtest::writeFile(mediaDir() + "/effects/plain.eseq", zuvtest::readFile(sequencePath("plain.vseq")));
    zuvtest::writeFile(mediaDir() + "/effects/old.eseq", zuvtest::readFile(sequencePath("old.vseq")));
    EXPECT_EQ(-1, StartEffect("missing", 0, 0, false));
    EXPECT_EQ(-1, StartEffect("plain", 0, 0, false)); // no sparse range
    EXPECT_EQ(-1, StartEffect("old", 0, 0, false));   // version 1
    EXPECT_EQ(-1, StartVSEQAsEffect("missing", 0, false));
    EXPECT_EQ(0, IsEffectRunning());

    // A whole sequence may run as an effect.
    const int id = StartVSEQAsEffect("plain", 1, false);
    EXPECT_GE(id, 0);
    EXPECT_EQ(1, StopEffect(id));
}

TEST_F(EffectsTest, StopsByNamesAndWildcardsAndListsTheRest) {
    writeEffect("fx", 2, 1, 10, 1);
    for (const char* name : { "Snow1", "Snow2", "Fire", "Other" }) {
        zuvtest::writeFile(mediaDir() + "/effects/" + name + ".eseq",
                           zuvtest::readFile(mediaDir() + "/effects/fx.eseq"));
        ASSERT_GE(StartEffect(name, 0, 1, false), 0);
    }
    // A pattern that holds a NUL matches only a name that is the same.
    EXPECT_EQ(1, StopEffect("Oth*" + std::string(1, '\0') + "x"));
    EXPECT_EQ(1, StopEffect(std::string("Snow*,Fire")));

    char* text = nullptr;
    int len = GetRunningEffects("X", &text);
    ASSERT_TRUE(text);
    EXPECT_EQ("X;3,Other\n", std::string(text));
    EXPECT_EQ(10, len);
    free(text);

    Json::Value json = GetRunningEffectsJson();
    ASSERT_EQ(1u, json.size());
    EXPECT_EQ(3, json[0]["id"].asInt());
    EXPECT_EQ("Other", json[0]["name"].asString());

    // The freed ids are taken again, lowest first.
    EXPECT_EQ(0, StartEffect("Fire", 0, 1, false));
    StopAllEffects();
    EXPECT_TRUE(GetRunningEffectsJson().empty());
}

TEST_F(EffectsTest, AtMostOneHundredRunAtOnce) {
    writeEffect("tiny", 2, 1, 10, 1);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(i, StartEffect("tiny", 0, 1, false));
    }
    EXPECT_EQ(-1, StartEffect("tiny", 0, 1, false));
    StopAllEffects();
}

TEST_F(EffectsTest, EffectTopicsAndCommandsStartAndStop) {
    writeEffect("topic", 2, 1, 10, 1);
    Events::InvokeCallback("/set/effect/#", "/set/effect/start", "topic");
    EXPECT_EQ(1u, GetRunningEffectsJson().size());
    Events::InvokeCallback("/set/effect/#", "/set/effect/startbg", "topic");
    EXPECT_EQ(2u, GetRunningEffectsJson().size());
    Events::InvokeCallback("/set/effect/#", "/set/effect/stop", "");
    EXPECT_TRUE(GetRunningEffectsJson().empty());

    auto run = [](const std::string& name, const std::vector<std::string>& args) {
        return CommandManager::INSTANCE.run(name, args)->get();
    };
    EXPECT_EQ("Effect Started", run("Effect Start", { "topic", "0", "true", "false", "false" }));
    for (const char* ifNotRunning : { "true", "1" }) {
        auto r = CommandManager::INSTANCE.run("Effect Start",
                                              std::vector<std::string>{ "topic", "0", "true", "false", ifNotRunning });
        EXPECT_FALSE(r->isError());
        EXPECT_EQ("Effect NOT Started", r->get());
    }
    EXPECT_EQ(1u, GetRunningEffectsJson().size());
    // Only "true" and "1" are true: anything else starts it again.
    EXPECT_EQ("Effect Started", run("Effect Start", { "topic", "0", "true", "false", "yes" }));
    EXPECT_EQ(2u, GetRunningEffectsJson().size());
    EXPECT_EQ("Effect Stopped", run("Effect Stop", { "topic" }));
    EXPECT_TRUE(GetRunningEffectsJson().empty());
    EXPECT_TRUE(CommandManager::INSTANCE.run("Effect Start", std::vector<std::string>{ "nosuchfx" })->isError());
    run("Effect Start", { "topic" });
    EXPECT_EQ("Effects Stopped", run("Effects Stop", {}));
    EXPECT_TRUE(GetRunningEffectsJson().empty());
}
