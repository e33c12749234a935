/*
 * Checks the test patterns that replace a port's normal output, and a pixel count that works from
 * measured current. A pattern tester takes a port, a cycle number and a fraction of the cycle, and
 * returns the bytes to send with their length. The count needs a closed loop: a rig moves a fake
 * clock, calls prepareTestData once, then createTestData for each port, and hands the bytes to a
 * fake monitor, which turns them into the currents that the next frame sees. Whole runs are played
 * through this way without hardware or waiting.
 */
#include "PixelStringTester.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "OutputMonitor.h"
#include "PixelString.h"
#include "Sequence.h"
#include "channeloutputthread.h"
#include "support/TestSupport.h"

namespace {

std::unique_ptr<PixelString> makePort(int portNumber, const std::string& strings, int differentialType = 0) {
    auto port = std::make_unique<PixelString>(differentialType != 0);
    const std::string text = R"({"portNumber": )" + std::to_string(portNumber) + R"(, "differentialType": )" +
                             std::to_string(differentialType) + R"(, "virtualStrings": [)" + strings + "]}";
    EXPECT_TRUE(port->Init(zuvtest::parseJson(text))) << text;
    return port;
}

std::string stringConfig(int pixels, const std::string& extra = "") {
    return R"({"startChannel": 0, "pixelCount": )" + std::to_string(pixels) + R"(, "brightness": 100, "gamma": 1)" +
           extra + "}";
}

std::vector<uint8_t> testerChannelBuffer() {
    std::vector<uint8_t> data(ZUV_CHANNEL_BUFFER_SIZE, 0);
    // Receiver markers read their 255 from this byte; with 0 here they would go out dark.
    data[PIXEL_STRING_FULL_INDEX] = 255;
    return data;
}

// One letter per node of three bytes: the colour it shows.
std::string colours(const uint8_t* bytes, int nodes) {
    static const std::map<std::vector<int>, char> kNames = {
        { { 0, 0, 0 }, '.' },   { { 255, 0, 0 }, 'R' },     { { 0, 255, 0 }, 'G' },
        { { 0, 0, 255 }, 'B' }, { { 255, 255, 255 }, 'W' },
    };
    std::string out;
    for (int n = 0; n < nodes; ++n) {
        const auto it = kNames.find({ bytes[3 * n], bytes[3 * n + 1], bytes[3 * n + 2] });
        out += it == kNames.end() ? '?' : it->second;
    }
    return out;
}

std::vector<int> bytesOf(const uint8_t* data, unsigned int from, unsigned int to) {
    return std::vector<int>(data + from, data + to);
}

} // namespace

TEST(PixelStringTesters, TestTypesSelectTheirTesters) {
    EXPECT_EQ(PixelStringTester::getPixelStringTester(1), &OutputPortNumberPixelStringTester::INSTANCE);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(2), &PixelCountPixelStringTester::INSTANCE_BYPORT);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(3), &PixelCountPixelStringTester::INSTANCE_BYSTRING);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(4), &PixelFadeStringTester::INSTANCE_RED);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(7), &PixelFadeStringTester::INSTANCE_WHITE);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(999), &CurrentBasedPixelCountPixelStringTester::INSTANCE);
    for (int type : { 0, 8, 1000, -1 }) {
        EXPECT_EQ(PixelStringTester::getPixelStringTester(type), nullptr) << type;
    }
}

TEST(PixelStringTesters, PortNumberLightsOneWhitePixelMoreThanThePortNumber) {
    std::vector<uint8_t> data = testerChannelBuffer();
    auto port = makePort(2, stringConfig(5));
    unsigned int length = 0;
    const uint8_t* out =
        OutputPortNumberPixelStringTester::INSTANCE.createTestData(port.get(), 1, 0.0f, data.data(), length);
    ASSERT_EQ(length, 15u);
    EXPECT_EQ(colours(out, 5), "WWWGG");
    for (int cycle : { 0, 2, 3 }) {
        // This call draws into the same buffer as the first one, so out, set above, shows the new
        // frame. The fill colour repeats after three cycles: 0 red, 1 green, 2 blue, 3 red again.
        OutputPortNumberPixelStringTester::INSTANCE.createTestData(port.get(), cycle, 0.0f, data.data(), length);
        EXPECT_EQ(colours(out, 5), cycle == 2 ? "WWWBB" : "WWWRR") << cycle;
    }
}

TEST(PixelStringTesters, DrawnColoursGoThroughTheTableAndSkipTheWhiteByte) {
    std::vector<uint8_t> data = testerChannelBuffer();
    auto port = makePort(0, stringConfig(2, R"(, "colorOrder": "RGBW")") + "," +
                                stringConfig(2, R"(, "colorOrder": "WGRB", "brightness": 50, "nullNodes": 1)"));
    // None of the expected drawn or null bytes is 0x77, so where it is still found the tester left
    // the byte alone.
    std::fill(port->outputBytes.begin(), port->outputBytes.end(), 0x77);
    unsigned int length = 0;
    const uint8_t* out =
        OutputPortNumberPixelStringTester::INSTANCE.createTestData(port.get(), 0, 0.0f, data.data(), length);
    ASSERT_EQ(length, 20u);
    // Port 0: one white pixel; then red written in wire order (no colour
    // order), the white byte keeping what the buffer held; the null node
    // sends 0; brightness 50 makes 255 into 128.
    EXPECT_EQ(bytesOf(out, 0, 20),
              (std::vector<int>{ 255, 255, 255, 255, 255, 0, 0, 0x77, 0, 0, 0, 0, 0x77, 128, 0, 0, 0x77, 128, 0, 0 }));
}

TEST(PixelStringTesters, PixelCountRunsBlocksOfTenAndWhiteFifties) {
    std::vector<uint8_t> data = testerChannelBuffer();
    // 30 + 40 pixels tell the two ways of counting apart. By port, pixel 50 (index 49) is white
    // although it lies in the second string. By string the count starts again at the border, and
    // neither string is long enough for a white pixel.
    auto port = makePort(0, stringConfig(30) + "," + stringConfig(40));
    unsigned int length = 0;
    const uint8_t* out =
        PixelCountPixelStringTester::INSTANCE_BYPORT.createTestData(port.get(), 0, 0.0f, data.data(), length);
    ASSERT_EQ(length, 210u);
    EXPECT_EQ(colours(out, 70), std::string(10, 'G') + std::string(10, 'R') + std::string(10, 'B') +
                                    std::string(10, 'G') + std::string(9, 'R') + "W" + std::string(10, 'B') +
                                    std::string(10, 'G'));

    PixelCountPixelStringTester::INSTANCE_BYSTRING.createTestData(port.get(), 1, 0.0f, data.data(), length);
    EXPECT_EQ(colours(out, 70), std::string(10, 'R') + std::string(10, 'B') + std::string(10, 'G') +
                                    std::string(10, 'R') + std::string(10, 'B') + std::string(10, 'G') +
                                    std::string(10, 'R'));
}

TEST(PixelStringTesters, FadeRisesToFullAtHalfCycleAndWritesOneColourByte) {
    std::vector<uint8_t> data = testerChannelBuffer();
    struct Case {
        PixelStringTester* tester;
        std::string order;
        float fraction;
        std::vector<int> node;
    };
    // The level is 255 at fraction 0.5 and falls evenly to both sides: 0.25 and 0.75 give 127.5,
    // rounded to 128. At 0 it is 1 and not 0. The lit byte follows the colour order, so red in GRB
    // is byte 1. White uses the white byte if there is one and all three colours if not, and a
    // one-channel node lights its single byte for red too. The other bytes are set to 0.
    const Case cases[] = {
        { &PixelFadeStringTester::INSTANCE_RED, "RGB", 0.0f, { 1, 0, 0 } },
        { &PixelFadeStringTester::INSTANCE_RED, "RGB", 0.25f, { 128, 0, 0 } },
        { &PixelFadeStringTester::INSTANCE_RED, "RGB", 0.5f, { 255, 0, 0 } },
        { &PixelFadeStringTester::INSTANCE_RED, "RGB", 0.75f, { 128, 0, 0 } },
        { &PixelFadeStringTester::INSTANCE_RED, "GRB", 0.5f, { 0, 255, 0 } },
        { &PixelFadeStringTester::INSTANCE_BLUE, "BGR", 0.5f, { 255, 0, 0 } },
        { &PixelFadeStringTester::INSTANCE_GREEN, "WRGB", 0.5f, { 0, 0, 255, 0 } },
        { &PixelFadeStringTester::INSTANCE_BLUE, "RGBW", 0.5f, { 0, 0, 255, 0 } },
        { &PixelFadeStringTester::INSTANCE_WHITE, "RGBW", 0.5f, { 0, 0, 0, 255 } },
        { &PixelFadeStringTester::INSTANCE_WHITE, "WRGB", 0.5f, { 255, 0, 0, 0 } },
        { &PixelFadeStringTester::INSTANCE_WHITE, "RGB", 0.25f, { 128, 128, 128 } },
        { &PixelFadeStringTester::INSTANCE_WHITE, "W", 0.5f, { 255 } },
        { &PixelFadeStringTester::INSTANCE_RED, "W", 0.5f, { 255 } },
    };
    for (const Case& c : cases) {
        auto port = makePort(0, stringConfig(2, R"(, "colorOrder": ")" + c.order + "\""));
        std::fill(port->outputBytes.begin(), port->outputBytes.end(), 0x77);
        unsigned int length = 0;
        const uint8_t* out = c.tester->createTestData(port.get(), 0, c.fraction, data.data(), length);
        const unsigned int nodeSize = c.node.size();
        ASSERT_EQ(length, 2 * nodeSize) << c.order;
        EXPECT_EQ(bytesOf(out, 0, nodeSize), c.node) << c.order << " at " << c.fraction;
        EXPECT_EQ(bytesOf(out, nodeSize, 2 * nodeSize), c.node) << c.order << " at " << c.fraction;
    }
}

TEST(PixelStringTesters, ReceiverMarkersPassThroughEveryTest) {
    std::vector<uint8_t> data = testerChannelBuffer();
    // Type 1 puts one marker of 18 + 18 bytes before the 3 x 3 pixel bytes, hence the length of
    // 45.
    auto port = makePort(0, stringConfig(3), 1);
    std::vector<int> marker(18, 255);
    marker.resize(36, 0);
    for (int type = 1; type <= 7; ++type) {
        PixelStringTester* tester = PixelStringTester::getPixelStringTester(type);
        std::fill(port->outputBytes.begin(), port->outputBytes.end(), 0x77);
        unsigned int length = 0;
        const uint8_t* out = tester->createTestData(port.get(), 0, 0.5f, data.data(), length);
        ASSERT_EQ(length, 45u) << type;
        EXPECT_EQ(bytesOf(out, 0, 36), marker) << type;
        EXPECT_NE(out[36], 0x77) << type << ": the pixels after the marker are drawn";
    }
}

TEST(PixelStringTesters, ARefusedPortSendsZerosInsideItsBuffer) {
    // The second string is refused after the first was counted: the port
    // claims bytes it never mapped.
    PixelString port;
    ASSERT_FALSE(port.Init(zuvtest::parseJson(R"({"portNumber": 1, "virtualStrings": [)" + stringConfig(5) + "," +
                                              stringConfig(1601) + "]}")));
    ASSERT_EQ(port.outputByteCount, 15);
    std::vector<uint8_t> data = testerChannelBuffer();
    // The string that was counted starts at channel 0, so channel data that got through would show
    // as 200 among the expected zeros.
    std::fill_n(data.begin(), 15, 200);
    const uint8_t* frame = port.prepareOutput(data.data());
    ASSERT_GE(port.outputBytes.size(), 15u);
    EXPECT_EQ(bytesOf(frame, 0, 15), std::vector<int>(15, 0));
    for (int type = 1; type <= 7; ++type) {
        unsigned int length = 0;
        const uint8_t* out =
            PixelStringTester::getPixelStringTester(type)->createTestData(&port, 0, 0.25f, data.data(), length);
        ASSERT_LE(length, port.outputBytes.size()) << type;
        EXPECT_EQ(bytesOf(out, 0, length), std::vector<int>(length, 0)) << type;
    }
}

// ---- current-based pixel count ----

namespace {

// Stands in for the cape's port-current sensors: each port has a group and a
// true number of connected pixels, and its current follows the bytes last
// sent to those pixels (20 mA for a byte at full), over an idle current.
class FakeOutputMonitor : public OutputMonitor {
public:
    // pixels is what is really connected, whatever the port's configuration says. nodeSize is the
    // number of bytes per pixel, needed to tell how many bytes of a frame reach a connected pixel.
    struct Port {
        int pixels;
        int group;
        int nodeSize;
    };

    // The parameter hides the member of the same name and has been moved from, so the rest goes
    // through this->ports. The size given to sent is right only because ports is declared before
    // it: members are initialised in that order.
    explicit FakeOutputMonitor(std::vector<Port> ports) : ports(std::move(ports)), sent(this->ports.size()) {
        for (size_t p = 0; p < this->ports.size(); ++p) {
            Json::Value pins;
            pins["group"] = this->ports[p].group;
            AddPortConfiguration("Port #" + std::to_string(p + 1), pins, true);
        }
    }

    // A negative group lifts the lock. The history is kept so that a test can check the order of
    // the locks.
    void lockToGroup(int group) override {
        locked = group;
        locks.push_back(group);
    }
    bool isPortInGroup(int group, int port) override {
        return port >= 0 && port < static_cast<int>(ports.size()) && ports[port].group == group;
    }
    std::vector<float> GetPortCurrentValues() override {
        std::vector<float> currents;
        for (size_t p = 0; p < ports.size(); ++p) {
            if (locked >= 0 && ports[p].group != locked) {
                currents.push_back(0.0f);
                continue;
            }
            // A port with 37 pixels idles at 30 + 0.6 x 37 = 52.2 mA, and one white pixel of three
            // bytes adds 3 x 20 = 60 mA.
            float mA = 30.0f + 0.6f * ports[p].pixels;
            // Bytes past the last connected pixel draw nothing, which is what gives the end of the
            // string away. sent is empty before the first frame, so its own size is a limit too.
            const size_t litBytes = std::min(sent[p].size(), static_cast<size_t>(ports[p].pixels * ports[p].nodeSize));
            for (size_t i = 0; i < litBytes; ++i) {
                mA += sent[p][i] * 20.0f / 255.0f;
            }
            currents.push_back(mA);
        }
        return currents;
    }
    void SetPixelCount(int port, int detected, int configured) override {
        if (locked < 0 || isPortInGroup(locked, port)) {
            counts[port] = { detected, configured };
            ++reports;
        }
    }

    std::vector<Port> ports;
    std::vector<std::vector<uint8_t>> sent;
    int locked = -1;
    std::vector<int> locks;
    std::map<int, std::pair<int, int>> counts;
    int reports = 0;
};

// The clock is not set back between tests, so a test must not expect it to start at 0.
int64_t fakeNow = 0;
int64_t fakeClock() {
    return fakeNow;
}

struct CountingRig {
    explicit CountingRig(std::vector<FakeOutputMonitor::Port> truth) : monitor(std::move(truth)) {}

    // One frame as an output drives the tester: prepare, then every port.
    void frame(int cycle) {
        // Currents read during prepareTestData come from the bytes of the previous frame, as sent
        // is filled further down. The call is made once per frame, before the ports, because they
        // share one tester. The channel data is null, so the count has to work without it.
        fakeNow += 50;
        tester.prepareTestData(cycle, 0.0f);
        for (size_t p = 0; p < ports.size(); ++p) {
            unsigned int length = 0;
            const uint8_t* out = tester.createTestData(ports[p].get(), cycle, 0.0f, nullptr, length);
            lengths.push_back(length);
            monitor.sent[p].assign(out, out + length);
        }
    }

    // Runs a test from its first cycle until the tester reports it done.
    int run() {
        // Cycle 0 starts a count, and the later frames pass another cycle so as not to start it
        // again. The limit of 20000 frames turns a count that does not end into a failed check
        // instead of a hang.
        frame(0);
        int frames = 1;
        while (tester.getCurrentStatus() != 2 && frames < 20000) {
            frame(1);
            ++frames;
        }
        return frames;
    }

    FakeOutputMonitor monitor;
    // Keeps using monitor, so monitor has to be declared first: it is then built before the tester
    // and destroyed after it.
    CurrentBasedPixelCountPixelStringTester tester{ monitor, fakeClock };
    std::vector<std::unique_ptr<PixelString>> ports;
    std::vector<unsigned int> lengths;
};

} // namespace

TEST(CurrentBasedPixelCount, CountsTheConnectedPixelsOfEachGroupInTurn) {
    // The first number of each port is the truth to be found, and the strings below give what is
    // configured. Port 2 has 123 pixels where 60 + 40 = 100 are configured, so the count must be
    // able to go past the configuration.
    CountingRig rig({ { 37, 0, 3 }, { 0, 0, 3 }, { 123, 1, 4 }, { 800, 1, 3 } });
    rig.ports.push_back(makePort(0, stringConfig(50)));
    rig.ports.push_back(makePort(1, stringConfig(20)));
    rig.ports.push_back(makePort(2, stringConfig(60, R"(, "colorOrder": "RGBW")") + "," +
                                        stringConfig(40, R"(, "colorOrder": "RGBW")")));
    rig.ports.push_back(makePort(3, stringConfig(1000) + "," + stringConfig(600)));
    EXPECT_EQ(rig.tester.getCurrentStatus(), 0);

    // The count paces the output pump at its own rate, whatever ran before.
    SetChannelOutputRefreshRate(40);
    rig.frame(0);
    EXPECT_EQ(rig.tester.getCurrentStatus(), 1);
    EXPECT_EQ(GetChannelOutputRefreshRate(), 20.0f);
    EXPECT_EQ(rig.monitor.sent[0], std::vector<uint8_t>(2000, 10)) << "warming up";

    while (rig.tester.getCurrentStatus() != 2 && fakeNow < 1000000) {
        rig.frame(1);
    }
    ASSERT_EQ(rig.tester.getCurrentStatus(), 2);
    // A frame is 2000 bytes whatever the port's own length, which is 60 for port 1. Pixels beyond
    // the configured ones have to be lit to be found.
    for (unsigned int length : rig.lengths) {
        ASSERT_EQ(length, 2000u);
    }
    // A port that never draws current counts 0 at the first block; a long
    // one still drawing current beyond 500 pixels is reported as 0 too.
    const std::map<int, std::pair<int, int>> expected = {
        { 0, { 37, 50 } }, { 1, { 0, 20 } }, { 2, { 123, 100 } }, { 3, { 0, 1600 } }
    };
    EXPECT_EQ(rig.monitor.counts, expected);
    // The -1 at the end matters: with a group still locked, this monitor would go on reading 0 for
    // the ports of the other groups.
    EXPECT_EQ(rig.monitor.locks, (std::vector<int>{ 0, 1, -1 }));
    // The first group's counts were cleared at the start (the monitor takes
    // no count outside the locked group), then each port reported once.
    EXPECT_EQ(rig.monitor.reports, 2 + 4);
    // When finished, each port shows its last counted pixel.
    EXPECT_EQ(std::vector<uint8_t>(rig.monitor.sent[0].begin() + 36 * 3, rig.monitor.sent[0].begin() + 37 * 3),
              std::vector<uint8_t>(3, 255));
    // Exactly three bytes at full mean that one pixel is lit and no other. The RGBW port needs
    // four, and the port that counted 0 stays black.
    EXPECT_EQ(std::count(rig.monitor.sent[0].begin(), rig.monitor.sent[0].end(), 255), 3);
    EXPECT_EQ(std::count(rig.monitor.sent[2].begin(), rig.monitor.sent[2].end(), 255), 4);
    EXPECT_EQ(std::count(rig.monitor.sent[1].begin(), rig.monitor.sent[1].end(), 0), 2000);

    // A new test starts from scratch.
    rig.monitor.ports[0].pixels = 12;
    rig.monitor.ports[2].pixels = 0;
    rig.monitor.locks.clear();
    // The old results are still in counts, so a finished tester has to start again at cycle 0 and
    // replace 37 by 12 and 123 by 0.
    rig.run();
    EXPECT_EQ(rig.tester.getCurrentStatus(), 2);
    EXPECT_EQ(rig.monitor.counts[0], std::make_pair(12, 50));
    EXPECT_EQ(rig.monitor.counts[2], std::make_pair(0, 100));
    EXPECT_EQ(rig.monitor.locks, (std::vector<int>{ 0, 1, -1 }));
}

TEST(CurrentBasedPixelCount, ReceiverMarkersAreNotConfiguredPixels) {
    CountingRig rig({ { 3, 0, 1 } });
    rig.ports.push_back(makePort(0, stringConfig(5), 1));
    rig.run();
    ASSERT_EQ(rig.tester.getCurrentStatus(), 2);
    // The configured number is the string's 5 pixels without its marker; the detected number is
    // not checked here.
    EXPECT_EQ(rig.monitor.counts[0].second, 5);
}

TEST(CurrentBasedPixelCount, AnIdleTesterSendsBlackAndSaysSo) {
    FakeOutputMonitor monitor({ { 10, 0, 3 } });
    CurrentBasedPixelCountPixelStringTester tester(monitor, fakeClock);
    auto port = makePort(0, stringConfig(10));
    std::fill(port->outputBytes.begin(), port->outputBytes.end(), 0x77);
    unsigned int length = 0;
    testing::internal::CaptureStdout();
    // Without a call to prepareTestData no count is running. The tester says so on standard output
    // and still fills the frame; as the buffer held 0x77 before, the zeros must have been written
    // by this call.
    const uint8_t* out = tester.createTestData(port.get(), 3, 0.0f, nullptr, length);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown state -1\n");
    EXPECT_EQ(length, 2000u);
    EXPECT_EQ(std::count(out, out + 2000, 0), 2000);
}
