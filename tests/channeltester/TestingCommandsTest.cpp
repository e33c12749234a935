/*
 * Checks how the arguments of a channel test command become a JSON configuration, and how that
 * configuration drives the tester. The first two tests call BuildTestConfig directly with tables
 * of argument lists, one accepted and one refused. The fixture tests go through CommandManager to
 * ChannelTester, both process-wide instances, so the commands must be registered before a test and
 * the tester stopped after it. The last test compares a command's self-description with the
 * expected JSON.
 */
#include "TestingCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChannelTester.h"
#include "channeltester/OutputsFixture.h"
#include "common.h"

namespace {

// Arguments are positional: interval, test name, channel range, then what the named test needs. An
// empty range or "*" becomes 1-8388608, except for "Output Specific", whose third argument goes to
// "outputs" instead and leaves no channelSet.
TEST(TestStartConfig, BuiltFromTheUserInterfaceArguments) {
    struct Case {
        std::vector<std::string> args;
        const char* config;
    };
    // A colour order is spelled out as joined hex triplets: "R-G-B-All" gives FF0000, 00FF00,
    // 0000FF, FFFFFF. An unrecognised order falls back to plain RGB, while the custom tests pass
    // their hex text through. "#FF8001" is split into 255, 128 and 1. "Strobe" is no known name,
    // yet it still builds, without a "mode".
    const Case cases[] = {
        { { "1000", "RGB Chase", "", "R-G-B-All" },
          R"({"enabled":1,"cycleMS":1000,"colorPattern":"FF000000FF000000FFFFFFFF","mode":"RGBChase",)"
          R"("subMode":"RGBChase-RGBA","channelSet":"1-8388608","channelSetType":"channelRange"})" },
        { { "500", "RGB Cycle", "*", "R-G-B-All-None" },
          R"({"enabled":1,"cycleMS":500,"colorPattern":"FF000000FF000000FFFFFFFF000000","mode":"RGBCycle",)"
          R"("subMode":"RGBCycle-RGBAN","channelSet":"1-8388608","channelSetType":"channelRange"})" },
        { { "500", "RGB Cycle", "1-9", "something else" },
          R"({"enabled":1,"cycleMS":500,"colorPattern":"FF000000FF000000FF","mode":"RGBCycle",)"
          R"("subMode":"RGBCycle-RGB","channelSet":"1-9","channelSetType":"channelRange"})" },
        { { "200", "RGB Chase", "1-9", "R-G-B-None" },
          R"({"enabled":1,"cycleMS":200,"colorPattern":"FF000000FF000000FF000000","mode":"RGBChase",)"
          R"("subMode":"RGBChase-RGBN","channelSet":"1-9","channelSetType":"channelRange"})" },
        { { "200", "Custom Chase", "1-9", "00FF00" },
          R"({"enabled":1,"cycleMS":200,"colorPattern":"00FF00","mode":"RGBChase",)"
          R"("subMode":"RGBChase-RGBCustom","channelSet":"1-9","channelSetType":"channelRange"})" },
        { { "200", "Custom Cycle", "1-9", "0000FF" },
          R"({"enabled":1,"cycleMS":200,"colorPattern":"0000FF","mode":"RGBCycle",)"
          R"("subMode":"RGBCycle-RGBCustom","channelSet":"1-9","channelSetType":"channelRange"})" },
        { { "1000", "RGB Single Color", "1-9", "#FF8001" },
          R"({"enabled":1,"cycleMS":1000,"colorPattern":"","mode":"RGBFill","color1":255,"color2":128,)"
          R"("color3":1,"channelSet":"1-9","channelSetType":"channelRange"})" },
        { { "1000", "Single Channel Chase", "1-9", "255", "3" },
          R"({"enabled":1,"cycleMS":1000,"colorPattern":"","mode":"SingleChase","chaseValue":255,)"
          R"("chaseSize":3,"channelSet":"1-9","channelSetType":"channelRange"})" },
        { { "1000", "Single Channel Fill", "1-9", "64" },
          R"({"enabled":1,"cycleMS":1000,"colorPattern":"","mode":"RGBFill","color1":64,"color2":64,)"
          R"("color3":64,"channelSet":"1-9","channelSetType":"channelRange"})" },
        { { "1000", "Output Specific", "--ALL--", "2" },
          R"({"enabled":1,"cycleMS":1000,"colorPattern":"","mode":"Outputs","outputs":"--ALL--","type":2,)"
          R"("channelSetType":"channelRange"})" },
        { { "1000", "Strobe", "1-9" },
          R"({"enabled":1,"cycleMS":1000,"colorPattern":"","channelSet":"1-9","channelSetType":"channelRange"})" },
    };
    // The trace names the failing case by its test name, so each row here needs at least two
    // arguments.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Json::Value config;
        std::string error;
        ASSERT_TRUE(BuildTestConfig(c.args, config, error)) << error;
        // Parsed values are compared, so key order in the expected text is irrelevant, but a
        // number held as a string would not match.
        EXPECT_EQ(config, LoadJsonFromString(c.config));
    }
}

TEST(TestStartConfig, UnreadableNumbersAndColoursAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // A missing argument is reported like an empty one, as the empty list shows. 99999999999 does
    // not fit a 32-bit integer, and "2x" is refused for its trailing letter rather than read as 2.
    const Case cases[] = {
        { { "fast", "RGB Chase", "", "R-G-B" }, "Invalid update interval: 'fast'" },
        { {}, "Invalid update interval: ''" },
        { { "99999999999", "RGB Chase" }, "Invalid update interval: '99999999999'" },
        { { "1000", "RGB Single Color", "", "" }, "Invalid color: ''" },
        { { "1000", "RGB Single Color", "", "#" }, "Invalid color: '#'" },
        { { "1000", "RGB Single Color", "", "#GG0000" }, "Invalid color: '#GG0000'" },
        { { "1000", "Single Channel Chase", "", "255" }, "Invalid chase size: ''" },
        { { "1000", "Single Channel Fill", "", "2x" }, "Invalid value: '2x'" },
        { { "1000", "Output Specific", "--ALL--" }, "Invalid test type: ''" },
    };
    for (const Case& c : cases) {
        Json::Value config;
        std::string error;
        EXPECT_FALSE(BuildTestConfig(c.args, config, error));
        EXPECT_EQ(error, c.error);
    }
}

class TestingCommandsTest : public zuvtest::OutputsFixture {
protected:
    void SetUp() override {
        OutputsFixture::SetUp();
        ChannelTester::INSTANCE.RegisterCommands();
    }
    // Undoes SetUp in reverse, with the tester stopped first: a test that fails halfway would
    // otherwise leave it running for the next one.
    void TearDown() override {
        ChannelTester::INSTANCE.StopTest();
        CommandManager::INSTANCE.Cleanup();
        OutputsFixture::TearDown();
    }
};

TEST_F(TestingCommandsTest, StartAndStopRunTheTester) {
    std::unique_ptr<Command::Result> r =
        CommandManager::INSTANCE.run("Test Start", { "1000", "Single Channel Chase", "1-9", "255", "3" });
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->isError());
    EXPECT_EQ(r->get(), "Started");
    EXPECT_EQ(r->contentType(), "text/plain");
    EXPECT_TRUE(ChannelTester::INSTANCE.Testing());
    // Stands in for the output loop. With size 3 and value 255, channels 1, 4 and 7 are lit, which
    // are offsets 0, 3 and 6 of the buffer.
    ChannelTester::INSTANCE.OverlayTestData(buffer.data());
    EXPECT_EQ(channels(0, 9), (std::vector<int>{ 255, 0, 0, 255, 0, 0, 255, 0, 0 }));

    r = CommandManager::INSTANCE.run("Test Stop", std::vector<std::string>{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get(), "Stopped");
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
}

// "Started" means that the configuration was accepted, not that a pattern runs: without a "mode"
// the tester stays idle. An unreadable interval, by contrast, gives an error result.
TEST_F(TestingCommandsTest, UnknownTestNameStartsNothing) {
    std::unique_ptr<Command::Result> r = CommandManager::INSTANCE.run("Test Start", { "1000", "Strobe", "" });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get(), "Started");
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());

    r = CommandManager::INSTANCE.run("Test Start", { "soon", "RGB Chase", "", "R-G-B" });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isError());
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
}

TEST_F(TestingCommandsTest, StartDescribesItsArguments) {
    StartTestingCommand start;
    // The j delimiter is needed because "(ms)" followed by a quote would end an ordinary raw
    // string early. The default is the string "1000", unlike the numeric min and max.
    EXPECT_EQ(
        start.getDescription(),
        LoadJsonFromString(R"({"name":"Test Start","args":[)"
                           R"j({"name":"UpdateInterval","type":"int","description":"Update Interval (ms)",)j"
                           R"("optional":false,"min":100,"max":10000,"default":"1000"},)"
                           R"({"name":"TestPattern","type":"subcommand","description":"Test Pattern",)"
                           R"("optional":false,"contentListUrl":"api/zuvd/testing/tests/","allowBlanks":false}]})"));
}

} // namespace
