// A zuvd in namespaces of its own on a made-up BeagleBone Black with a string
// cape: the pinout comes from the cape image, the PRU compile script is a
// stand-in, and the PRU double in this process plays the string program on
// the /dev/mem stand-in both map.
#include <set>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "integration/PruDaemonBoard.h"
#include "support/PruDouble.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

TEST(PruStringsDaemon, ABBB48StringOutputFromTheCapesPinoutSendsFramesToThePRU) {
    DaemonHarness d;
    zuvtest::PruDaemonBoard board(d);
    const std::string root = board.root();
    ASSERT_TRUE(
        board.writeCape("Strings-Cape", "Cape8",
                        R"({"name": "Cape8", "outputs": [{"pin": "P8-03"}, {"pin": "P8-04"}, {"pin": "P9-24"}]})"));
    board.fakeScript("BBB48String/compileWS2811x.sh", "VortanWS281x.out");
    d.setEnvironment("ZUVD_PRUSTRINGS", board.scripts());
    zuvtest::writeFile(d.mediaDir() + "/config/co-bbbStrings.json", R"({"channelOutputs": [{
        "type": "BBB48String", "enabled": 1, "startChannel": 1, "channelCount": 300, "subType": "Cape8",
        "outputs": [
          {"portNumber": 0, "virtualStrings": [{"startChannel": 0, "pixelCount": 50, "colorOrder": "RGB",
                                                "brightness": 100, "gamma": "1.0"}]},
          {"portNumber": 1, "virtualStrings": []},
          {"portNumber": 2, "virtualStrings": [{"startChannel": 150, "pixelCount": 20, "colorOrder": "RGB",
                                                "brightness": 100, "gamma": "1.0"}]}]}]})");
    d.setSetting("alwaysTransmit", "1");

    zuvtest::PruDouble cores(board.tree());
    cores.playStrings(1, 4 * 2400);
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
    EXPECT_TRUE(zuvtest::parseJson(body).isMember("status_name")) << body;

    ASSERT_TRUE(cores.waitForStarts(1, 1, std::chrono::seconds(120))) << d.output();
    EXPECT_NE(zuvtest::readFile(root + "/tmp/args").find("-DOUTPUTS=4\n-DNOOUT3\n-DNOOUT4\n"), std::string::npos)
        << zuvtest::readFile(root + "/tmp/args");
    // Frames keep coming, in the two DDR buffers by turns (the double's
    // polls may miss a frame under load, so only both buffers are checked).
    ASSERT_TRUE(cores.waitForFrames(1, 40, std::chrono::seconds(60))) << d.output();
    std::set<uint32_t> buffers;
    for (const auto& frame : cores.frames(1)) {
        EXPECT_EQ(frame.length, 150u);
        buffers.insert(frame.address);
    }
    EXPECT_EQ(buffers, (std::set<uint32_t>{ 0x8F000000u, 0x8F000000u + 16384u }));
    EXPECT_EQ(d.terminate(), 0) << d.output();
    EXPECT_TRUE(cores.stopRequested(1));
    EXPECT_TRUE(cores.halted(1));
}

} // namespace
