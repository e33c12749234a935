/*
 * Runs the ChannelTester singleton, first by direct calls and then through the HTTP resource, and
 * compares the channel bytes it leaves with the expected ones. The fixture's frame() plays the
 * part of the output thread: it fills the channels with 7 and lets a running test draw over them,
 * so a 7 means untouched and a 0 means blanked. Tests of the wind-down stop the tester on a second
 * thread while the first one keeps drawing frames.
 */
#include "ChannelTester.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "APIServer.h"
#include "channeltester/OutputsFixture.h"
#include "common.h"
#include "support/CurlClient.h"
#include "support/TestSupport.h"

namespace {

using zuvtest::curlRequest;

// The colours repeat over the set in threes: set "1-6" with 255, 0, 0 gives 255, 0, 0, 255, 0, 0.
Json::Value fillConfig(const std::string& channelSet, int r, int g, int b) {
    Json::Value c;
    c["enabled"] = 1;
    c["mode"] = "RGBFill";
    c["cycleMS"] = 1000;
    c["channelSet"] = channelSet;
    c["color1"] = r;
    c["color2"] = g;
    c["color3"] = b;
    return c;
}

// The pattern is red, green, blue, one colour per three channels. The 100-second cycle keeps the
// chase from stepping while a test compares frames.
Json::Value chaseConfig(const std::string& channelSet) {
    Json::Value c;
    c["enabled"] = 1;
    c["mode"] = "RGBChase";
    c["cycleMS"] = 100000;
    c["channelSet"] = channelSet;
    c["colorPattern"] = "FF000000FF000000FF";
    return c;
}

class ChannelTesterTest : public zuvtest::OutputsFixture {
protected:
    void TearDown() override {
        // The tester is shared by the whole process, so a test left running would reach into the
        // next case. It stops before the base class closes the outputs.
        tester.StopTest();
        OutputsFixture::TearDown();
    }
    // One frame as the channel-output thread lays it: a fresh frame of 7s,
    // then the test overlay when a test runs.
    std::vector<int> frame(int first, int count) {
        // 100 is the number of channels the fixture's output covers by default, and channel sets
        // are cut there.
        std::fill(buffer.begin(), buffer.begin() + 100, 7);
        if (tester.Testing()) {
            tester.OverlayTestData(buffer.data());
        }
        return channels(first, count);
    }
    // Draws frames until the channels read all zero (the wind-down's frame).
    bool seesBlankFrame(int first, int count) {
        // Each check draws a new frame, since the buffer changes only when frame() is called.
        return zuvtest::waitFor([&] { return frame(first, count) == std::vector<int>(count, 0); },
                                std::chrono::seconds(10), std::chrono::milliseconds(1));
    }

    ChannelTester& tester = ChannelTester::INSTANCE;
};

TEST_F(ChannelTesterTest, EnabledConfigurationStartsTheTestAndIsReported) {
    EXPECT_EQ(tester.GetConfig(), "{ \"enabled\": 0 }");
    const Json::Value c = fillConfig("1-6", 255, 0, 0);
    EXPECT_TRUE(tester.SetupTest(c));
    EXPECT_TRUE(tester.Testing());
    // Six channels make two red triplets; the seventh lies outside the set and keeps its 7.
    EXPECT_EQ(frame(0, 7), (std::vector<int>{ 255, 0, 0, 255, 0, 0, 7 }));
    EXPECT_EQ(tester.GetConfig(), SaveJsonToString(c, ""));
}

// The main loop starts the output thread for a test and sleeps at rest: a
// test started over HTTP or the command socket wakes it; a mode that starts
// no test does not.
TEST_F(ChannelTesterTest, AStartedTestWakesTheMainLoop) {
    // The first call uses up a wake-up left over from earlier work, and the second proves that
    // none is pending.
    zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0));
    ASSERT_FALSE(zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0)));
    Json::Value unknown = fillConfig("1-3", 1, 2, 3);
    unknown["mode"] = "Sparkle";
    // The join ends the call before the check, so a wait of 0 ms is enough to see whether it woke
    // the loop.
    std::thread([&] { EXPECT_FALSE(tester.SetupTest(unknown)); }).join();
    EXPECT_FALSE(zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0))) << "no test started";
    std::thread([&] { EXPECT_TRUE(tester.SetupTest(fillConfig("1-3", 1, 2, 3))); }).join();
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10)));
}

TEST_F(ChannelTesterTest, UnknownOrFailingModesLeaveNoTest) {
    for (const char* mode : { "Sparkle", "" }) {
        SCOPED_TRACE(mode);
        // Each round starts with a test running, so the refusal has to end it and not merely fail
        // to start one.
        ASSERT_TRUE(tester.SetupTest(fillConfig("1-3", 1, 2, 3)));
        Json::Value c = fillConfig("1-3", 1, 2, 3);
        c["mode"] = mode;
        EXPECT_FALSE(tester.SetupTest(c));
        EXPECT_FALSE(tester.Testing());
        EXPECT_EQ(tester.GetConfig(), "{ \"enabled\": 0 }");
    }
    Json::Value noColours = chaseConfig("1-3");
    noColours["colorPattern"] = "";
    EXPECT_FALSE(tester.SetupTest(noColours));
    EXPECT_FALSE(tester.Testing());
}

// A configuration that asks for a test it does not get says why. One that
// cannot be read at all (no object, no number where one belongs, a negative
// cycle) leaves the running test as it was; an unknown mode or a pattern
// that refuses its keys ends it, as a change of mode does.
TEST_F(ChannelTesterTest, RefusedConfigurationsSayWhy) {
    Json::Value noColours = chaseConfig("1-3");
    noColours["colorPattern"] = "";
    Json::Value negative = fillConfig("1-3", 9, 9, 9);
    negative["cycleMS"] = -5;
    Json::Value unknown = fillConfig("1-3", 1, 2, 3);
    unknown["mode"] = "Sparkle";
    Json::Value noMode = fillConfig("1-3", 1, 2, 3);
    noMode.removeMember("mode");
    struct Case {
        const char* name;
        Json::Value config;
        const char* refusal;
        // Serves as the expected result of both SetupTest and Testing(): the return value tells
        // whether a test runs afterwards, not whether the configuration was accepted. A negative
        // cycle is refused, yet returns true because the old test goes on.
        bool keepsRunningTest;
    } cases[] = {
        { "negative cycle", negative, "'cycleMS' is -5: a cycle time is 0 ms or more", true },
        { "array", zuvtest::parseJson("[1, 2]"), "the test configuration is not a JSON object", true },
        { "enabled as a word", zuvtest::parseJson(R"({"enabled": "yes", "mode": "RGBFill"})"),
          "'enabled' is not a number", true },
        { "unknown mode", unknown, "unknown test mode 'Sparkle' (SingleChase, RGBChase, RGBFill, RGBCycle or Outputs)",
          false },
        { "no mode", noMode, "the test configuration has no \"mode\"", false },
        { "no colours", noColours, "Test pattern RGBChase needs a colorPattern", false },
        { "disabled", zuvtest::parseJson(R"({"enabled": 0})"), "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value running = fillConfig("1-3", 1, 2, 3);
        ASSERT_TRUE(tester.SetupTest(running));
        // A marker text, so that a case without a refusal can show that the string was not written
        // to.
        std::string refusal = "untouched";
        EXPECT_EQ(tester.SetupTest(c.config, &refusal), c.keepsRunningTest);
        // An empty refusal in the table means that no message is expected, as when the test is
        // simply disabled.
        EXPECT_EQ(refusal, *c.refusal ? std::string(c.refusal) : std::string("untouched"));
        EXPECT_EQ(tester.Testing(), c.keepsRunningTest);
        if (c.keepsRunningTest) {
            EXPECT_EQ(tester.GetConfig(), SaveJsonToString(running, ""));
            // The old colours 1, 2, 3 are still drawn, and channel 4 is still outside the set.
            EXPECT_EQ(frame(0, 4), (std::vector<int>{ 1, 2, 3, 7 }));
        }
    }
}

TEST_F(ChannelTesterTest, TextThatIsNotJsonChangesNothing) {
    const Json::Value c = fillConfig("1-3", 1, 2, 3);
    ASSERT_TRUE(tester.SetupTest(c));
    // The closing brace is absent. Here the result is false although the running test stays,
    // unlike a refused JSON value, which returns true in that case.
    EXPECT_FALSE(tester.SetupTest(std::string("{\"enabled\": 0")));
    EXPECT_TRUE(tester.Testing());
    EXPECT_EQ(tester.GetConfig(), SaveJsonToString(c, ""));
    // A set of one channel takes only the first colour, so channel 2 keeps its 7.
    EXPECT_TRUE(tester.SetupTest(std::string(R"({"enabled":1,"mode":"RGBFill","channelSet":"1","color1":9})")));
    EXPECT_EQ(frame(0, 2), (std::vector<int>{ 9, 7 }));
}

TEST_F(ChannelTesterTest, SameModeIsReconfiguredInPlaceAndAnotherModeReplacesIt) {
    ASSERT_TRUE(tester.SetupTest(chaseConfig("1-6")));
    // Six channels have room for the first two colours; blue would need channels 7 to 9.
    EXPECT_EQ(frame(0, 6), (std::vector<int>{ 255, 0, 0, 0, 255, 0 }));
    // Same mode, new channel set: no blank frame in between.
    ASSERT_TRUE(tester.SetupTest(chaseConfig("4-9")));
    // Channels 4-9 are indexes 3 to 8, so the first three are no longer drawn and keep their 7s.
    EXPECT_EQ(frame(0, 9), (std::vector<int>{ 7, 7, 7, 255, 0, 0, 0, 255, 0 }));
    // Another mode takes over at once.
    ASSERT_TRUE(tester.SetupTest(fillConfig("4-9", 0, 0, 1)));
    EXPECT_EQ(frame(0, 9), (std::vector<int>{ 7, 7, 7, 0, 0, 1, 0, 0, 1 }));
}

TEST_F(ChannelTesterTest, DisablingBlanksTheChannelsBeforeTheTestEnds) {
    ASSERT_TRUE(tester.SetupTest(fillConfig("1-3", 10, 20, 30)));
    // The launch policy matters: a deferred call would not run until stop.get(), after the wait
    // for the blank frame it has to cause.
    auto stop = std::async(std::launch::async, [this] {
        Json::Value off;
        off["enabled"] = 0;
        return tester.SetupTest(off);
    });
    EXPECT_TRUE(seesBlankFrame(0, 3));
    EXPECT_FALSE(stop.get());
    EXPECT_FALSE(tester.Testing());
    // Once the test has ended nothing is overlaid, so the channels show 7 again and not the zeros
    // of the wind-down.
    EXPECT_EQ(frame(0, 3), std::vector<int>(3, 7));
    EXPECT_EQ(tester.GetConfig(), "{ \"enabled\": 0 }");
}

TEST_F(ChannelTesterTest, ANewTestDuringTheWindDownIsKept) {
    struct Case {
        const char* name;
        Json::Value config;
        std::vector<int> shown;
    };
    const Case cases[] = {
        { "same mode", fillConfig("1-3", 10, 20, 30), { 10, 20, 30 } },
        { "other mode", chaseConfig("1-3"), { 255, 0, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tester.SetupTest(fillConfig("1-3", 10, 20, 30)));
        auto stop = std::async(std::launch::async, [this] { tester.StopTest(); });
        // The blank frame shows that the wind-down has begun, so the next configuration arrives in
        // the middle of it.
        ASSERT_TRUE(seesBlankFrame(0, 3));
        EXPECT_TRUE(tester.SetupTest(c.config));
        // StopTest must have returned before the checks, or they could pass just ahead of a late
        // stop.
        stop.get();
        EXPECT_TRUE(tester.Testing());
        EXPECT_EQ(frame(0, 3), c.shown);
        EXPECT_EQ(tester.GetConfig(), SaveJsonToString(c.config, ""));
    }
}

// The resource mounted by the API server on a free loopback port, asked by
// curl. As in the daemon, the server starts after the outputs are set up and
// stops before they close: its threads read the output list unlocked.
class TestingResourceTest : public ChannelTesterTest {
protected:
    void SetUp() override {
        ChannelTesterTest::SetUp();
        // Port 0 lets the system choose a free one; port() reports the number chosen.
        server = std::make_unique<APIServer>(0, "127.0.0.1");
        server->Init();
        server->Start();
    }
    void TearDown() override {
        server.reset();
        ChannelTesterTest::TearDown();
    }
    static int port() { return server->GetPort(); }

    // Uses EXPECT because the ASSERT macros need a function that returns void. A body that does
    // not parse fails the test but still yields a value to compare.
    static Json::Value json(const zuvtest::HttpAnswer& a) {
        Json::Value v;
        EXPECT_TRUE(LoadJsonFromString(a.body, v)) << a.body;
        return v;
    }

    // Static so that port() can reach it; SetUp makes a new server for each test and TearDown
    // destroys it.
    static std::unique_ptr<APIServer> server;
};

std::unique_ptr<APIServer> TestingResourceTest::server;

TEST_F(TestingResourceTest, PostStartsAndStopsTheTest) {
    ASSERT_GT(port(), 0);
    const std::string config =
        R"({"enabled":1,"mode":"RGBFill","cycleMS":1000,"channelSet":"1-30","color1":255,"color2":0,"color3":0})";
    zuvtest::HttpAnswer a = curlRequest(port(), "POST", "/zuvd/testing", config);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    // Compared as exact text, which also fixes the order of the members.
    EXPECT_EQ(a.body, R"({"Message":"Test Mode Activated","Status":"OK","respCode":200})");
    std::vector<int> expected;
    // 30 channels are ten red triplets, and the 31st shows where the set ends.
    for (int i = 0; i < 10; ++i) {
        expected.insert(expected.end(), { 255, 0, 0 });
    }
    expected.push_back(7);
    EXPECT_EQ(frame(0, 31), expected);

    a = curlRequest(port(), "GET", "/zuvd/testing");
    EXPECT_EQ(a.status, 200);
    Json::Value status = json(a);
    // Compared as parsed values, so spacing and member order do not count here.
    EXPECT_EQ(status["config"], LoadJsonFromString(config));
    EXPECT_EQ(status["Status"], "OK");
    EXPECT_EQ(status["respCode"], 200);
    EXPECT_EQ(status["Message"], "");

    a = curlRequest(port(), "POST", "/zuvd/testing", R"({"enabled":0})");
    EXPECT_EQ(json(a)["Message"], "Test Mode Deactivated");
    // The test is already over when the answer arrives; no frame is drawn in between.
    EXPECT_FALSE(tester.Testing());
    EXPECT_EQ(json(curlRequest(port(), "GET", "/zuvd/testing"))["config"], LoadJsonFromString(R"({"enabled":0})"));

    a = curlRequest(port(), "POST", "/zuvd/testing", "not json");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"Message":"the test configuration is not valid JSON","Status":"ERROR","respCode":400})");
}

TEST_F(TestingResourceTest, TestNamesAndTheirArguments) {
    zuvtest::HttpAnswer a = curlRequest(port(), "GET", "/zuvd/testing/tests");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"(["RGB Chase","RGB Cycle","Custom Chase","Custom Cycle","RGB Single Color",)"
                      R"("Single Channel Chase","Single Channel Fill","Output Specific"])");

    // The space in the test name has to be sent as %20 in the path.
    const Json::Value cycle = json(curlRequest(port(), "GET", "/zuvd/testing/tests/RGB%20Cycle"))["args"];
    ASSERT_EQ(cycle.size(), 2u);
    EXPECT_EQ(SaveJsonToString(cycle[0], ""),
              SaveJsonToString(LoadJsonFromString(
                                   R"({"name":"ChannelRange","description":"Channel Range/Model","type":"datalist",)"
                                   R"("optional":false,"allowBlanks":false,"contentListUrl":"api/models?simple=true",)"
                                   R"("contents":["1-104"]})"),
                               ""));
    EXPECT_EQ(cycle[1], LoadJsonFromString(R"({"name":"CycleType","description":"Cycle Type","type":"string",)"
                                           R"("optional":false,"contents":["R-G-B","R-G-B-All","R-G-B-None",)"
                                           R"("R-G-B-All-None"]})"));

    const Json::Value outputs = json(curlRequest(port(), "GET", "/zuvd/testing/tests/Output%20Specific"))["args"];
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0]["name"], "OutputTypes");
    EXPECT_EQ(outputs[0]["contents"][0], "--ALL--");
    EXPECT_EQ(outputs[0]["default"], "--ALL--");
    EXPECT_EQ(outputs[1], LoadJsonFromString(R"({"name":"TestType","description":"Test Type","type":"range",)"
                                             R"("optional":false,"default":"1","min":1,"max":2})"));

    const Json::Value chase = json(curlRequest(port(), "GET", "/zuvd/testing/tests/Single%20Channel%20Chase"))["args"];
    ASSERT_EQ(chase.size(), 3u);
    EXPECT_EQ(chase[2], LoadJsonFromString(R"({"name":"ChaseSize","description":"Chase Size","type":"int",)"
                                           R"("optional":false,"default":"2","min":2,"max":10})"));

    // An unknown name is answered in plain text, so the body is compared directly and not parsed.
    a = curlRequest(port(), "GET", "/zuvd/testing/tests/Strobe");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.contentType.substr(0, 10), "text/plain");
    EXPECT_EQ(a.body, "Test Pattern Strobe not found");

    // A further path element after a known name is no error: the answer is 200 with a JSON null.
    a = curlRequest(port(), "GET", "/zuvd/testing/tests/RGB%20Chase/more");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "null");
}

} // namespace
