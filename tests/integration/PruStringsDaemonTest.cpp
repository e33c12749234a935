// A zuvd in namespaces of its own on a made-up BeagleBone Black with a string
// cape: the pinout comes from the cape image, the PRU compile script is a
// stand-in, and the PRU double in this process plays the string program on
// the /dev/mem stand-in both map.
#include <filesystem>
#include <set>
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

TEST(PruStringsDaemon, ABBB48StringOutputFromTheCapesPinoutSendsFramesToThePRU) {
    DaemonHarness d;
    // The tree and the scripts below the media directory, where the daemon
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
    image["name"] = "Strings-Cape";
    image["version"] = "1.0";
    image["serial"] = "SN-1";
    Json::Value record;
    record["type"] = 0;
    record["name"] = "tmp/strings/Cape8.json";
    record["data"] = R"({"name": "Cape8", "outputs": [{"pin": "P8-03"}, {"pin": "P8-04"}, {"pin": "P9-24"}]})";
    image["records"].append(record);
    std::filesystem::create_directories(d.mediaDir() + "/config");
    ASSERT_TRUE(zuvtest::WriteCapeImage(d.mediaDir() + "/config/cape-eeprom.bin", image));

    std::filesystem::create_directories(scripts.path() + "/BBB48String");
    zuvtest::writeFile(scripts.path() + "/BBB48String/compileWS2811x.sh",
                       "printf '%s\\n' \"$@\" > '" + root + "/tmp/args'\n"
                       "exec python3 '" + zuvtest::sourceDir() + "/tests/platform/pru/make_pru_elf.py' '" + root +
                           "/tmp/VortanWS281x.out' '{\"segments\": [{\"vaddr\": 0, \"words\": [1]}]}'\n");
    d.setEnvironment("ZUVD_PRUSTRINGS", scripts.path());
    zuvtest::writeFile(d.mediaDir() + "/config/co-bbbStrings.json", R"({"channelOutputs": [{
        "type": "BBB48String", "enabled": 1, "startChannel": 1, "channelCount": 300, "subType": "Cape8",
        "outputs": [
          {"portNumber": 0, "virtualStrings": [{"startChannel": 0, "pixelCount": 50, "colorOrder": "RGB",
                                                "brightness": 100, "gamma": "1.0"}]},
          {"portNumber": 1, "virtualStrings": []},
          {"portNumber": 2, "virtualStrings": [{"startChannel": 150, "pixelCount": 20, "colorOrder": "RGB",
                                                "brightness": 100, "gamma": "1.0"}]}]}]})");
    d.setSetting("alwaysTransmit", "1");

    zuvtest::PruDouble cores(tree);
    cores.playStrings(1, 4 * 2400);
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
    EXPECT_TRUE(zuvtest::parseJson(body).isMember("status_name")) << body;

    ASSERT_TRUE(cores.waitForStarts(1, 1, std::chrono::seconds(30))) << d.output();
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
