// A zuvd on a made-up BeagleBone Black whose cape image holds, beside the
// string pinout, a few kilobytes of archive that unpack to half a
// gigabyte: the daemon's first pinout lookup reads the cape, refuses the
// archive as it grows, and keeps its memory where it was. The bulk is never
// made, so the peak in /proc/<pid>/status shows it under a sanitizer too.
#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "integration/PruDaemonBoard.h"
#include "support/CapeImage.h"
#include "support/PruDouble.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

long statusKB(pid_t pid, const std::string& key) {
    const std::string text = zuvtest::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
}

TEST(PruCapeDaemon, AnArchiveBombInTheCapeCostsTheDaemonNoMemory) {
    DaemonHarness d;
    zuvtest::PruDaemonBoard board(d);
    const std::string root = board.root();
    const std::string bomb = d.mediaDir() + "/zeros.tbz";
    int status = -1;
    const std::string made =
        zuvtest::CommandOutput("python3 '" + zuvtest::sourceDir() + "/tests/fixtures/make_zero_archive.py' '" + bomb +
                                   "' tmp/zeros.bin 512 2>&1",
                               &status);
    ASSERT_EQ(status, 0) << made;
    Json::Value image;
    image["name"] = "Bomb-Cape";
    image["version"] = "1.0";
    image["serial"] = "SN-1";
    Json::Value archive;
    archive["type"] = 3;
    archive["name"] = "bomb.tar.bz2";
    archive["file"] = bomb;
    image["records"].append(archive);
    Json::Value pinout;
    pinout["type"] = 0;
    pinout["name"] = "tmp/strings/Cape8.json";
    pinout["data"] = R"({"name": "Cape8", "outputs": [{"pin": "P8-03"}]})";
    image["records"].append(pinout);
    ASSERT_TRUE(zuvtest::WriteCapeImage(d.mediaDir() + "/config/cape-eeprom.bin", image));
    board.fakeScript("BBB48String/compileWS2811x.sh", "VortanWS281x.out");
    d.setEnvironment("ZUVD_PRUSTRINGS", board.scripts());
    zuvtest::writeFile(d.mediaDir() + "/config/co-bbbStrings.json", R"({"channelOutputs": [{
        "type": "BBB48String", "enabled": 1, "startChannel": 1, "channelCount": 150, "subType": "Cape8",
        "outputs": [{"portNumber": 0, "virtualStrings": [{"startChannel": 0, "pixelCount": 50,
                     "colorOrder": "RGB", "brightness": 100, "gamma": "1.0"}]}]}]})");

    zuvtest::PruDouble cores(board.tree());
    cores.playStrings(1, 4 * 2400);
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    // The cape is read and the output set up before the API answers: on a
    // loaded machine that takes a while.
    ASSERT_TRUE(d.waitForHttp(180)) << d.output() << d.errors();
    // The pinout came from the cape: the output built its program.
    ASSERT_TRUE(cores.waitForStarts(1, 1, std::chrono::seconds(120))) << d.output();
    EXPECT_NE(d.output().find("a member is larger than a cape file may be"), std::string::npos) << d.output();
    const long peak = statusKB(d.pid(), "VmHWM");
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 200 * 1024) << "kB at the peak";
    EXPECT_EQ(d.terminate(), 0) << d.output();
}

} // namespace
