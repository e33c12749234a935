/*
 * Steps the test patterns by hand and checks the bytes they write. Each case sets a pattern up
 * with Init, moves it with CycleData and draws it with overlay(), which first fills the buffer's
 * start with 7 so that channels outside the set stand out. Channel sets are one-based text, while
 * ranges and buffer indexes count from 0. The last fixture extends the output over the whole
 * buffer to check the cuts at its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChannelOutput.h"
#include "OutputTester.h"
#include "TestPatternRGBChase.h"
#include "TestPatternRGBCycle.h"
#include "TestPatternRGBFill.h"
#include "TestPatternSingleChase.h"
#include "channeltester/OutputsFixture.h"
#include "common.h"

namespace {

using Ranges = std::vector<std::pair<int, int>>;

const unsigned char R[] = { 255, 0, 0 };
const unsigned char G[] = { 0, 255, 0 };
const unsigned char B[] = { 0, 0, 255 };

// A long cycle time, so only the test's own CycleData calls step a pattern.
Json::Value config(const std::string& channelSet, int cycleMS = 100000) {
    Json::Value c;
    c["enabled"] = 1;
    c["cycleMS"] = cycleMS;
    c["channelSet"] = channelSet;
    return c;
}

Json::Value colorConfig(const std::string& channelSet, const std::string& pattern) {
    Json::Value c = config(channelSet);
    c["colorPattern"] = pattern;
    return c;
}

Json::Value patternChaseConfig(const std::string& channelSet, int size, int value) {
    Json::Value c = config(channelSet);
    c["chaseSize"] = size;
    c["chaseValue"] = value;
    return c;
}

// Joins colours into one list of channel values: { B, R } gives 0, 0, 255, 255, 0, 0. Each pointer
// must lead to at least three bytes.
std::vector<int> triplets(std::initializer_list<const unsigned char*> colors) {
    std::vector<int> v;
    for (const unsigned char* c : colors) {
        v.insert(v.end(), c, c + 3);
    }
    return v;
}

class TestPatternTest : public zuvtest::OutputsFixture {
protected:
    // The buffer after one overlay of the pattern, starting from 7s, so
    // untested channels show.
    void overlay(TestPatternBase& p) {
        // 200 is twice the channel count of the output, so a pattern that writes past channel 100
        // shows as well.
        std::fill(buffer.begin(), buffer.begin() + 200, 7);
        // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
        ASSERT_TRUE(p.OverlayTestData(buffer.data()));
    }
    // The 1-based channels that are lit among the first `count`.
    std::vector<int> lit(int count) const {
        // Anything but 0 counts as lit, including an untouched 7, so the count should not reach
        // beyond the tested set.
        std::vector<int> v;
        for (int i = 0; i < count; ++i) {
            if (buffer[i] != 0) {
                v.push_back(i + 1);
            }
        }
        return v;
    }
};

TEST_F(TestPatternTest, ChannelSetsAreOneBasedInclusiveAndCutAtTheHighestOutputChannel) {
    struct Case {
        const char* set;
        Ranges ranges;
        int count;
    };
    // "90-500" is cut at channel 100 and becomes indexes 89 to 99, 11 channels. A reversed range
    // such as "3-1" keeps only its first channel, and 0 or an unknown name falls back to channel
    // 1. Repeated ranges are counted each time: 10 + 11 + 10 = 31.
    const Case cases[] = {
        { "1-30", { { 0, 29 } }, 30 },
        { "1-3;10-12", { { 0, 2 }, { 9, 11 } }, 6 },
        { " 1-3 ; 10-12 ", { { 0, 2 }, { 9, 11 } }, 6 },
        { "5", { { 4, 4 } }, 1 },
        { "0", { { 0, 0 } }, 1 },
        { "model-that-does-not-exist", { { 0, 0 } }, 1 },
        { "3-1", { { 2, 2 } }, 1 },
        { "7-0", { { 6, 6 } }, 1 },
        { "90-500", { { 89, 99 } }, 11 },
        // Empty elements add nothing and leave the rest alone.
        { "1-2;;5;", { { 0, 1 }, { 4, 4 } }, 3 },
        // Beyond the highest output channel: skipped, not tested one past it.
        { "150-160;1", { { 0, 0 } }, 1 },
        { "99999999999999999999", {}, 0 },
        // Repeated and overlapping ranges each keep their own test data.
        { "1-10;5-15;1-10", { { 0, 9 }, { 4, 14 }, { 0, 9 } }, 31 },
        { "", {}, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        TestPatternRGBFill p;
        p.SetChannelSet(c.set);
        EXPECT_EQ(p.GetRanges(), c.ranges);
        EXPECT_EQ(p.GetChannelCount(), c.count);
    }
}

TEST_F(TestPatternTest, FillPaintsEveryTestedTripletAndLeavesTheRest) {
    TestPatternRGBFill p;
    Json::Value c = config("1-30");
    c["color1"] = 255;
    c["color2"] = 0;
    c["color3"] = 0;
    ASSERT_TRUE(p.Init(c));
    overlay(p);
    std::vector<int> expected;
    // 30 channels hold ten triplets; the three channels after them must keep their 7s.
    for (int i = 0; i < 10; ++i) {
        expected.insert(expected.end(), R, R + 3);
    }
    EXPECT_EQ(channels(0, 30), expected);
    EXPECT_EQ(channels(30, 3), (std::vector<int>{ 7, 7, 7 }));
}

TEST_F(TestPatternTest, ChaseOverTwoRangesMovesOneTripletPerCycle) {
    TestPatternRGBChase p;
    ASSERT_TRUE(p.Init(colorConfig("1-3;10-12", "FF000000FF000000FF")));
    EXPECT_EQ(p.GetChannelCount(), 6);
    overlay(p);
    EXPECT_EQ(channels(0, 3), triplets({ R }));
    EXPECT_EQ(channels(3, 6), std::vector<int>(6, 7));
    // The pattern runs on across the gap: the second range takes the second colour instead of
    // starting again at red.
    EXPECT_EQ(channels(9, 3), triplets({ G }));

    // The first triplet takes the last colour, the others move along.
    const std::vector<std::vector<int>> steps = { triplets({ B, R }), triplets({ G, B }), triplets({ R, G }) };
    // Three steps, one for each colour, bring the chase back to where it began.
    for (const auto& step : steps) {
        p.CycleData();
        overlay(p);
        // Both ranges are joined into one row so that each step can be compared as a whole.
        std::vector<int> shown = channels(0, 3);
        const std::vector<int> second = channels(9, 3);
        shown.insert(shown.end(), second.begin(), second.end());
        EXPECT_EQ(shown, step);
    }
}

TEST_F(TestPatternTest, ChaseOverThreeChannelsStillCyclesItsColours) {
    TestPatternRGBChase p;
    ASSERT_TRUE(p.Init(colorConfig("4-6", "FF000000FF000000FF")));
    // The count is 6 although the set has three channels. The loop below checks that channels 7 to
    // 9 are still left alone.
    EXPECT_EQ(p.GetChannelCount(), 6);
    std::vector<std::vector<int>> seen;
    for (int i = 0; i < 4; ++i) {
        overlay(p);
        seen.push_back(channels(3, 3));
        EXPECT_EQ(channels(6, 3), std::vector<int>(3, 7));
        p.CycleData();
    }
    // Seen from one place the colours pass in reverse, red, blue, green, because the pattern moves
    // forward over the channels.
    EXPECT_EQ(seen,
              (std::vector<std::vector<int>>{ triplets({ R }), triplets({ B }), triplets({ G }), triplets({ R }) }));
}

TEST_F(TestPatternTest, CycleShowsOneColourAtATimeOnEveryTriplet) {
    TestPatternRGBCycle p;
    ASSERT_TRUE(p.Init(colorConfig("1-6", "FF000000FF000000FF")));
    // Unlike the chase, the cycle goes through the colours in the order written; the second R
    // checks the wrap.
    for (const unsigned char* color : { R, G, B, R }) {
        overlay(p);
        EXPECT_EQ(channels(0, 6), triplets({ color, color }));
        p.CycleData();
    }
}

TEST_F(TestPatternTest, SingleChaseLightsEveryNthChannelAndSteps) {
    TestPatternSingleChase p;
    ASSERT_TRUE(p.Init(patternChaseConfig("1-9", 3, 255)));
    overlay(p);
    // Size 3 lights channels 1, 4 and 7. The others belong to the set too, so they are 0 and not
    // 7.
    EXPECT_EQ(channels(0, 9), (std::vector<int>{ 255, 0, 0, 255, 0, 0, 255, 0, 0 }));
    // The third step is back at the starting position.
    const std::vector<std::vector<int>> steps = { { 2, 5, 8 }, { 3, 6, 9 }, { 1, 4, 7 } };
    for (const auto& step : steps) {
        p.CycleData();
        overlay(p);
        EXPECT_EQ(lit(9), step);
    }
}

TEST_F(TestPatternTest, ChaseSizesOutsideTheChannelSetStaySafe) {
    // Below 1: every channel is lit and stays lit.
    TestPatternSingleChase all;
    ASSERT_TRUE(all.Init(patternChaseConfig("1-5", 0, 200)));
    all.CycleData();
    overlay(all);
    EXPECT_EQ(channels(0, 5), std::vector<int>(5, 200));

    // Larger than the set: one lit channel walks the set and starts again.
    TestPatternSingleChase one;
    // With four channels and a size of two thousand million, the set decides where the walk wraps:
    // the fifth frame lights channel 1 again.
    ASSERT_TRUE(one.Init(patternChaseConfig("1-4", 2000000000, 255)));
    std::vector<std::vector<int>> seen;
    for (int i = 0; i < 5; ++i) {
        overlay(one);
        seen.push_back(lit(4));
        one.CycleData();
    }
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{ { 1 }, { 2 }, { 3 }, { 4 }, { 1 } }));
}

TEST_F(TestPatternTest, EmptyColourPatternIsRefused) {
    TestPatternRGBChase chase;
    EXPECT_FALSE(chase.Init(colorConfig("1-6", "")));
    TestPatternRGBCycle cycle;
    // Here the colorPattern key is absent, where the chase above had it empty; both are refused.
    EXPECT_FALSE(cycle.Init(config("1-6")));
}

TEST_F(TestPatternTest, ColourPatternTexts) {
    struct Case {
        const char* text;
        std::vector<unsigned char> bytes;
    };
    // Digits are read in pairs and the result is filled with zeros to a multiple of three.
    // "ff8001F" gives 255, 128, 1, then 15 from the single F, then two zeros. In "zz1g" the pair
    // zz gives 0, and 1g gives 1 because reading stops at the g.
    for (const Case& c : { Case{ "FF000000FF000000FF", { 255, 0, 0, 0, 255, 0, 0, 0, 255 } },
                           Case{ "ff8001F", { 255, 128, 1, 15, 0, 0 } }, Case{ "FF0", { 255, 0, 0 } },
                           Case{ "zz1g", { 0, 1, 0 } }, Case{ "", {} } }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseColorPattern(c.text), c.bytes);
    }
}

TEST_F(TestPatternTest, OddColourPatternMakesAPaddedLastColour) {
    TestPatternRGBCycle p;
    ASSERT_TRUE(p.Init(colorConfig("1-3", "00FF001")));
    // The text splits into 0, 255, 0 and the padded 1, 0, 0; one step brings up the second colour.
    p.CycleData();
    overlay(p);
    EXPECT_EQ(channels(0, 3), (std::vector<int>{ 1, 0, 0 }));
}

TEST_F(TestPatternTest, DisablingWritesZerosIntoEveryRange) {
    TestPatternRGBFill p;
    // Channels 2-3 are named twice and each range has its own data, so a copy left at 9 would show
    // in the result.
    Json::Value c = config("2-3;8-9;2-3");
    c["color1"] = c["color2"] = c["color3"] = 9;
    ASSERT_TRUE(p.Init(c));
    p.DisableTest();
    // overlay() also asserts that a disabled pattern still draws, since the zeros have to reach
    // the buffer.
    overlay(p);
    EXPECT_EQ(channels(0, 10), (std::vector<int>{ 7, 0, 0, 7, 7, 7, 7, 0, 0, 7 }));
}

TEST_F(TestPatternTest, ReconfiguringWithTheSameKeysKeepsThePosition) {
    TestPatternRGBChase p;
    ASSERT_TRUE(p.Init(colorConfig("1-6", "FF000000FF000000FF")));
    p.CycleData();
    ASSERT_TRUE(p.Init(colorConfig("1-6", "FF000000FF000000FF")));
    overlay(p);
    // The step taken before the second Init is kept; a restart would show red and green.
    EXPECT_EQ(channels(0, 6), triplets({ B, R }));

    // A new pattern starts again from its first colour.
    ASSERT_TRUE(p.Init(colorConfig("1-6", "00FF00")));
    overlay(p);
    // With a single colour in the pattern, both triplets show it.
    EXPECT_EQ(channels(0, 6), triplets({ G, G }));
}

TEST_F(TestPatternTest, ACycleTimeOfZeroStepsEveryFrame) {
    TestPatternRGBCycle p;
    Json::Value c = colorConfig("1-3", "FF000000FF000000FF");
    c["cycleMS"] = 0;
    ASSERT_TRUE(p.Init(c));
    std::vector<std::vector<int>> seen;
    for (int i = 0; i < 3; ++i) {
        // The shortest cycle allowed is 1 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // No CycleData call here: the overlay steps by itself once the cycle time has passed. The
        // first frame still shows the first colour, despite the pause before it.
        overlay(p);
        seen.push_back(channels(0, 3));
    }
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{ triplets({ R }), triplets({ G }), triplets({ B }) }));
}

TEST_F(TestPatternTest, TextConfigurationThatIsNotJsonIsRefused) {
    TestPatternRGBFill p;
    // The text breaks off before its closing brace. The same pattern object then accepts a
    // complete configuration.
    EXPECT_FALSE(p.Init(std::string("{\"enabled\": 1,")));
    EXPECT_TRUE(p.Init(std::string(R"({"enabled":1,"channelSet":"1-3","color2":5})")));
    overlay(p);
    // Only color2 was given; the other two count as 0 and are written as such.
    EXPECT_EQ(channels(0, 3), (std::vector<int>{ 0, 5, 0 }));
}

// An output that draws its own test image: records what it was asked.
class TestableOutput : public ChannelOutput {
public:
    struct Call {
        int cycleCount;
        float percentOfCycle;
        int testType;
    };
    // The calls go into a vector owned by the test, so it can read them without access to the
    // output.
    explicit TestableOutput(std::vector<Call>& calls) : ChannelOutput(0, 3), m_calls(calls) {}
    std::string GetOutputType() const override { return "Testable"; }
    int SendData(unsigned char*) override { return 1; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override { addRange(0, 2); }
    bool SupportsTesting() const override { return true; }
    void OverlayTestData(unsigned char* channelData, int cycleCount, float percentOfCycle, int testType) override {
        m_calls.push_back({ cycleCount, percentOfCycle, testType });
        // A value other than the 7s of overlay(), to prove that the output drew into the same
        // buffer.
        channelData[0] = 42;
    }

private:
    std::vector<Call>& m_calls;
};

TEST_F(TestPatternTest, OutputTestAsksTheChosenOutputsToDraw) {
    std::vector<TestableOutput::Call> calls;
    ZUVChannelOutputInstance inst{};
    inst.channelCount = 3;
    inst.output = new TestableOutput(calls); // owned by the output list, deleted at close
    channelOutputs.push_back(inst);

    struct Case {
        const char* outputs;
        bool drawn;
    };
    // An empty choice works like "--ALL--". "Testable" is the text this output returns as its
    // type, and naming another type leaves it out.
    for (const Case& c :
         { Case{ "--ALL--", true }, Case{ "", true }, Case{ "Testable", true }, Case{ "Recording", false } }) {
        SCOPED_TRACE(c.outputs);
        calls.clear();
        OutputTester p;
        Json::Value cfg;
        cfg["enabled"] = 1;
        cfg["cycleMS"] = 100000;
        cfg["outputs"] = c.outputs;
        cfg["type"] = 2;
        ASSERT_TRUE(p.Init(cfg));
        p.CycleData();
        overlay(p);
        ASSERT_EQ(calls.size(), c.drawn ? 1u : 0u);
        if (c.drawn) {
            EXPECT_EQ(calls[0].cycleCount, 1);
            EXPECT_EQ(calls[0].testType, 2);
            // A fraction of the cycle from 0 up to but not including 1, not a number up to 100.
            EXPECT_GE(calls[0].percentOfCycle, 0.0f);
            EXPECT_LT(calls[0].percentOfCycle, 1.0f);
            EXPECT_EQ(buffer[0], 42);
        }
    }

    // Winding down asks for test type 0, which clears the outputs' images.
    calls.clear();
    OutputTester p;
    Json::Value cfg;
    cfg["enabled"] = 1;
    cfg["type"] = 1;
    ASSERT_TRUE(p.Init(cfg));
    p.DisableTest();
    overlay(p);
    ASSERT_EQ(calls.size(), 1u);
    // No CycleData call was made, so the count is 0; the type is 0 although 1 was configured.
    EXPECT_EQ(calls[0].cycleCount, 0);
    EXPECT_EQ(calls[0].testType, 0);
}

// Every channel of the buffer is an output channel here.
class WholeBufferTest : public zuvtest::OutputsFixture {
protected:
    WholeBufferTest() : OutputsFixture(static_cast<int>(ZUV_MAX_CHANNELS)) {}
};

TEST_F(WholeBufferTest, ChannelSetsLargerThanTheBufferAreCut) {
    TestPatternRGBChase p;
    // The set asks for 8388608 channels twice and one more, 16777217 in all. Only the first range
    // is kept, though repeated ranges that fit are not dropped.
    ASSERT_TRUE(p.Init(colorConfig("1-8388608;1-8388608;5", "FF000000FF000000FF")));
    EXPECT_EQ(p.GetRanges(), (Ranges{ { 0, 8388607 } }));
    EXPECT_EQ(p.GetChannelCount(), 8388608);
    p.CycleData();
    ASSERT_TRUE(p.OverlayTestData(buffer.data()));
    // 8388608 is not a multiple of 3: the last two channels hold part of a colour.
    EXPECT_EQ(channels(0, 3), triplets({ B }));
    // After one step the triplets run blue, red, green. Index 8388606 starts triplet 2796202,
    // which leaves 1 when divided by 3, so it is red and its first two bytes are 255 and 0.
    EXPECT_EQ(channels(8388606, 2), (std::vector<int>{ 255, 0 }));
    // The buffer is eight bytes longer than the channel limit; a zero in the first of them shows
    // that the overlay stopped at the end.
    EXPECT_EQ(buffer[ZUV_MAX_CHANNELS], 0);

    p.SetChannelSet("8388600-99999999");
    // Channel 8388600 is index 8388599, and the end is cut to the last index of the limit.
    EXPECT_EQ(p.GetRanges(), (Ranges{ { 8388599, 8388607 } }));
}

} // namespace
