// A real zuvd with serial outputs: one on a pseudo-terminal the test reads,
// and refused ones beside it. The refused outputs only warn; the daemon runs
// on and the good one sends the channel tester's frames.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/PtyPeer.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;

namespace {

// One output's device is the pseudo-terminal, so the test can read the exact bytes the daemon
// sends; the five entries beside it are each refused for a different reason. The warnings are
// checked first, then the tester's frames on the wire, then a normal exit.
TEST(SerialDaemon, GoodSerialOutputSendsWhileBadOnesOnlyWarn) {
    // Declared before the harness and so destroyed after it: the terminal outlives the daemon's
    // harness even when an assertion returns early.
    zuvtest::PtyPeer pty;
    ASSERT_TRUE(pty.ok());
    DaemonHarness d;
    // Written before the start. The bad entries stand in the same order as the warnings expected
    // below.
    zuvtest::writeFile(d.mediaDir() + "/config/co-other.json", R"({"channelOutputs": [
        {"type": "GenericSerial", "enabled": 1, "startChannel": 1, "channelCount": 3,
         "device": ")" + pty.device() + R"(", "speed": 115200, "header": "AB", "footer": "Z"},
        {"type": "dmx-pro", "enabled": 1, "startChannel": 1, "channelCount": 512, "device": "ttyUSB9"},
        {"type": "DMX-Pro", "enabled": 1, "startChannel": 1, "channelCount": 512},
        {"type": "LOR", "enabled": 1, "startChannel": 1, "channelCount": 16},
        {"type": "LOREnhanced", "enabled": 1, "startChannel": 1, "channelCount": 30, "device": "ttyUSB9",
         "units": [{"unitId": 1, "numOfPixels": 0, "zuvStartAddr": 1}]},
        {"type": "USBRenard", "enabled": 1, "startChannel": 1, "channelCount": 10, "device": "ttyUSB9",
         "renardspeed": 12345}]})");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    for (const char* warning :
         { "Could not create output type dmx-pro", "DMX-Pro: Invalid Config.  Unknown device or type.",
           "LOR: Missing Device Name", "LOREnhanced: unit 1 (id 1) has no pixels",
           "USBRenard: 12345 is not a Renard speed" }) {
        EXPECT_NE(body.find(warning), std::string::npos) << warning << "\n" << body;
    }

    // Channels 1-3 are just the ones the good output sends. The pattern's first three bytes, FF 00
    // 00, are the red awaited below.
    ASSERT_EQ(
        d.http(
            "POST", "/zuvd/testing", body,
            R"({"enabled":1,"mode":"RGBCycle","cycleMS":500,"channelSet":"1-3","colorPattern":"FF000000FF000000FF"})"),
        200)
        << body;
    // Whole frames of header, three channels and footer; the red one comes.
    const std::vector<uint8_t> red = { 'A', 'B', 0xFF, 0x00, 0x00, 'Z' };
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            const auto wire = pty.bytes();
            // Steps by whole frames from the first byte, so a stray or lost byte would fail the
            // match. With 14 bytes, offsets 0 and 6 are compared and the 2 left over wait for the
            // next poll.
            for (size_t i = 0; i + red.size() <= wire.size(); i += red.size()) {
                if (std::vector<uint8_t>(wire.begin() + i, wire.begin() + i + red.size()) == red) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(20)))
        << pty.bytes().size() << " bytes";
    const auto wire = pty.bytes();
    // Without this the loop below would pass on an empty capture.
    ASSERT_GE(wire.size(), 6u);
    // The three channel bytes are not compared, since they change as the colours cycle.
    for (size_t i = 0; i + 6 <= wire.size(); i += 6) {
        EXPECT_EQ(wire[i], 'A');
        EXPECT_EQ(wire[i + 1], 'B');
        EXPECT_EQ(wire[i + 5], 'Z');
    }
    ASSERT_EQ(d.http("POST", "/zuvd/testing", body, R"({"enabled":0})"), 200);
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
}

} // namespace
