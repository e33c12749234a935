// A zuvd in namespaces of its own on a made-up BeagleBone Black with a serial
// cape: the serial pinout comes from the cape image, the compile script is a
// stand-in, and the PRU double in this process plays the serial program on
// the /dev/mem stand-in both map.
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "SystemRoot.h"
#include "integration/DaemonHarness.h"
#include "support/CapeImage.h"
#include "support/PruDouble.h"
#include "support/SystemRootTree.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

constexpr uint32_t SERIAL_FRAME_ADDRESS = 0x8F000000u + 0x400000u - 0x15000u;

TEST(PruSerialDaemon, DMXLinesFromTheCapesPinoutReachThePRUAndADeadProgramDoesNotHoldUpShutdown) {
    DaemonHarness d;
    // The tree and the script below the media directory, where the daemon
    // sees them (its /tmp is its own); this process does not use the tree as
    // its system root, only the daemon does.
    const char* oldTmp = getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", d.mediaDir().c_str(), 1);
    zuvtest::SystemRootTree tree;
    zuvtest::TempDir scripts;
    if (oldTmp) {
        setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    const std::string root = tree.path();
    tree.write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black\0", 27));
    tree.write("/sys/class/uio/uio0/maps/map1/addr", "0x8f000000\n");
    tree.write("/sys/class/uio/uio0/maps/map1/size", "0x00400000\n");
    tree.makeDirectory("/tmp");
    tree.makeDevMem();
    SetSystemRoot("");

    Json::Value image;
    image["name"] = "Serial-Cape";
    image["version"] = "1.0";
    image["serial"] = "SN-2";
    Json::Value record;
    record["type"] = 0;
    record["name"] = "tmp/strings/DMX4.json";
    record["data"] =
        R"({"name": "DMX4", "serial": [{"pin": "P8-03"}, {"pin": "P8-04"}, {"pin": "P8-05"}, {"pin": "P8-06"}]})";
    image["records"].append(record);
    std::filesystem::create_directories(d.mediaDir() + "/config");
    ASSERT_TRUE(zuvtest::WriteCapeImage(d.mediaDir() + "/config/cape-eeprom.bin", image));

    zuvtest::writeFile(scripts.path() + "/compileSerial.sh",
                       "printf '%s\\n' \"$@\" > '" + root + "/tmp/args'\n"
                       "exec python3 '" + zuvtest::sourceDir() + "/tests/platform/pru/make_pru_elf.py' '" + root +
                           "/tmp/VortanSerial.out' '{\"segments\": [{\"vaddr\": 0, \"words\": [1]}]}'\n");
    d.setEnvironment("ZUVD_PRU", scripts.path());
    zuvtest::writeFile(d.mediaDir() + "/config/co-other.json", R"({"channelOutputs": [{
        "type": "BBBSerial", "enabled": 1, "startChannel": 1, "channelCount": 1024, "subType": "DMX",
        "device": "DMX4",
        "outputs": [{"outputNumber": 0, "startChannel": 1, "channelCount": 512},
                    {"outputNumber": 2, "startChannel": 513, "channelCount": 100}]}]})");
    d.setSetting("alwaysTransmit", "1");

    zuvtest::PruDouble cores(tree);
    cores.playSerial(0, 8 * 513);
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    ASSERT_TRUE(cores.waitForStarts(0, 1, std::chrono::seconds(30))) << d.output();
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
