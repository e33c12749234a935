// A zuvd in namespaces of its own on a made-up BeagleBone Black with a serial
// cape: the serial pinout comes from the cape image, the compile script is a
// stand-in, and the PRU double in this process plays the serial program on
// the /dev/mem stand-in both map.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "integration/PruDaemonBoard.h"
#include "support/PruDouble.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

constexpr uint32_t SERIAL_FRAME_ADDRESS = 0x8F000000u + 0x400000u - 0x15000u;

TEST(PruSerialDaemon, DMXLinesFromTheCapesPinoutReachThePRUAndADeadProgramDoesNotHoldUpShutdown) {
    DaemonHarness d;
    zuvtest::PruDaemonBoard board(d);
    const std::string root = board.root();
    ASSERT_TRUE(board.writeCape(
        "Serial-Cape", "DMX4",
        R"({"name": "DMX4", "serial": [{"pin": "P8-03"}, {"pin": "P8-04"}, {"pin": "P8-05"}, {"pin": "P8-06"}]})"));
    board.fakeScript("compileSerial.sh", "VortanSerial.out");
    d.setEnvironment("ZUVD_PRU", board.scripts());
    zuvtest::writeFile(d.mediaDir() + "/config/co-other.json", R"({"channelOutputs": [{
        "type": "BBBSerial", "enabled": 1, "startChannel": 1, "channelCount": 1024, "subType": "DMX",
        "device": "DMX4",
        "outputs": [{"outputNumber": 0, "startChannel": 1, "channelCount": 512},
                    {"outputNumber": 2, "startChannel": 513, "channelCount": 100}]}]})");
    d.setSetting("alwaysTransmit", "1");

    zuvtest::PruDouble cores(board.tree());
    cores.playSerial(0, 8 * 513);
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    ASSERT_TRUE(cores.waitForStarts(0, 1, std::chrono::seconds(120))) << d.output();
    EXPECT_EQ(zuvtest::readFile(root + "/tmp/args"), "-DDMX\n-DRUNNING_ON_PRU0\n-DDATALEN=513\n-DNUMOUT=4\n");
    ASSERT_TRUE(cores.waitForSerialFrames(0, 20, std::chrono::seconds(60))) << d.output();
    for (const auto& frame : cores.serialFrames(0)) {
        EXPECT_EQ(frame.command, 1u);
        EXPECT_EQ(frame.address, SERIAL_FRAME_ADDRESS);
        ASSERT_EQ(frame.ddr.size(), 8u * 513u);
        for (int line = 0; line < 8; ++line) {
            EXPECT_EQ(frame.ddr[line], 0) << "DMX start code of line " << line + 1;
        }
    }

    // The program dies: the output thread stops waiting for it, and the
    // daemon still shuts down in order.
    cores.dies(0);
    EXPECT_EQ(d.terminate(), 0) << d.output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cores.halted(0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(cores.halted(0));
}

} // namespace
