// A real zuvd with receiver-card outputs: one on a veth pair whose peer end
// reads the frames with a packet socket, one on an interface that does not
// exist. The test binary runs in a network namespace of its own; the daemon
// shares it.
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include "integration/DaemonHarness.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;
using zuvtest::PeerNamespace;

namespace {

const std::string kCardSource = std::string("\x22\x22\x33\x44\x55\x66", 6);

int frameType(const std::string& f) {
    return static_cast<unsigned char>(f[12]) << 8 | static_cast<unsigned char>(f[13]);
}

// Two 32x16 panels on one output, and the same layout on a missing
// interface.
std::string outputsFile(const std::string& interface) {
    const std::string panels = R"("panelWidth": 32, "panelHeight": 16, "cfgVersion": 2, "panels": [
        {"outputNumber": 0, "panelNumber": 0, "xOffset": 0, "yOffset": 0, "orientation": "N"},
        {"outputNumber": 0, "panelNumber": 1, "xOffset": 32, "yOffset": 0, "orientation": "N"}])";
    return R"({"channelOutputs": [
        {"type": "ColorLight5a75", "enabled": 1, "startChannel": 1, "channelCount": 3072,
         "interface": ")" +
           interface + R"(", "description": "Card Wall", )" + panels + R"(},
        {"type": "ColorLight5a75", "enabled": 1, "startChannel": 4001, "channelCount": 3072,
         "interface": "zrxabsent0", )" +
           panels + "}]}";
}

class ColorLightDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        capture = peer.openPacketSocket();
        ASSERT_GE(capture, 0);
        zuvtest::writeFile(d.mediaDir() + "/config/co-other.json", outputsFile(peer.localIf()));
        d.shareNetworkNamespace();
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }
    void TearDown() override {
        if (capture >= 0) {
            close(capture);
        }
        if (d.running()) {
            EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
        }
    }

    // The card's frames received so far, added to `frames`.
    void receive(std::vector<std::string>& frames) {
        for (const std::string& f : zuvtest::ReceiveAll(capture, 20)) {
            if (f.size() >= 14 && f.compare(6, 6, kCardSource) == 0) {
                frames.push_back(f);
            }
        }
    }

    PeerNamespace peer{ 64 };
    int capture = -1;
    DaemonHarness d;
};

} // namespace

TEST_F(ColorLightDaemon, TestPatternReachesThePanelsAndAMissingInterfaceOnlyWarns) {
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    EXPECT_NE(body.find("ColorLight: Error getting index of interface zrxabsent0"), std::string::npos) << body;

    // The working card has its automatic overlay model; the other none.
    ASSERT_EQ(d.http("GET", "/models", body), 200);
    const Json::Value models = parseJson(body);
    std::vector<std::string> names;
    for (const Json::Value& m : models) {
        names.push_back(m["Name"].asString());
    }
    EXPECT_EQ(names, std::vector<std::string>{ "Card Wall" }) << body;

    ASSERT_EQ(d.http("POST", "/zuvd/testing", body,
                     R"({"enabled": 1, "mode": "Outputs", "cycleMS": 500, "outputs": "ColorLight Panels", "type": 1})"),
              200)
        << body;

    // Frames flow as whole pictures: display, brightness and the 16 rows,
    // over and over; the test pattern lights the rows.
    std::vector<std::string> frames;
    auto lit = [&] {
        for (const std::string& f : frames) {
            if (frameType(f) >> 8 == 0x55 && f.find_first_not_of('\0', 21) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            receive(frames);
            return frames.size() >= 18 * 6 && lit();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20)))
        << frames.size() << " frames";
    size_t first = 0;
    while (first < frames.size() && frameType(frames[first]) != 0x0101) {
        ++first;
    }
    ASSERT_LE(first + 18 * 4, frames.size());
    for (size_t i = first; i + 18 <= frames.size(); i += 18) {
        ASSERT_EQ(frameType(frames[i]), 0x0101) << i;
        ASSERT_EQ(frameType(frames[i + 1]), 0x0AFF) << i;
        for (int row = 0; row < 16; ++row) {
            const std::string& f = frames[i + 2 + row];
            ASSERT_EQ(frameType(f), 0x5500) << i;
            ASSERT_EQ(static_cast<unsigned char>(f[14]), row);
            ASSERT_EQ(f.size(), 21u + 192u);
        }
    }

    ASSERT_EQ(d.http("POST", "/zuvd/testing", body, R"({"enabled": 0})"), 200);
    EXPECT_TRUE(d.running());
}
