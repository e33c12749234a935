// The cape-detection tool as the boot scripts run it, over a system root of
// the test's own. It runs in mount and PID namespaces of its own: the mount
// namespace gives it the test's media directory through the installation's
// www directory, and in a PID namespace a restart would only end the
// namespace, never the machine the tests run on.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "platform/capes/CapeRoot.h"
#include "support/TestSupport.h"

using zuvtest::CommandOutput;
using zuvtest::readFile;
using zuvtest::writeFile;

namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun runTool(const CapeRoot& cape) {
    const std::string www = cape.scratch("/www");
    std::filesystem::create_directories(www);
    writeFile(www + "/media_root.txt", cape.media());
    const std::string build = zuvtest::buildDir();
    ToolRun run;
    run.output = CommandOutput("unshare --mount --pid --fork --propagation private /bin/sh -c '"
                               "mount --bind \"$1\" \"$2/www\" && exec \"$2/src/zuvcapedetect\" --system-root \"$3\"' "
                               "zuvcapedetect '" +
                                   www + "' '" + build + "' '" + cape.root() + "' 2>&1",
                               &run.status);
    return run;
}

std::string archive(const CapeRoot& cape, const std::string& dir, const std::string& command) {
    int status = -1;
    std::string out = CommandOutput("cd '" + cape.scratch("/" + dir) + "' && " + command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return cape.scratch("/" + dir + ".archive");
}

} // namespace

TEST(CapeDetectTool, FullImageFromTheEepromLeavesTheCapeFilesInMediaTmp) {
    CapeRoot cape;
    cape.answerOn(2);
    std::filesystem::create_directories(cape.scratch("/zip/tmp/strings"));
    writeFile(cape.scratch("/zip/tmp/strings/X.json"), R"({"name": "X", "outputs": [{"pin": "P8-03"}]})");
    std::filesystem::create_directories(cape.scratch("/tbz/panels"));
    writeFile(cape.scratch("/tbz/panels/CapePanels.json"), R"({"panels": 2})");
    writeFile(cape.scratch("/tbz/cape-sensors.json"), R"({"sensors": []})");
    const std::string zip = archive(cape, "zip", "zip -q -r ../zip.archive tmp");
    const std::string tbz = archive(cape, "tbz", "tar -cjf ../tbz.archive panels cape-sensors.json");

    Json::Value image = CapeImageHeader("Tool-Cape");
    AddFileRecord(image, "tmp/cape-info.json", R"({"id": "Tool"})");
    AddFileRecordFrom(image, "pinouts.zip", zip, 1);
    AddFileRecordFrom(image, "tmp/more.tar.bz2", tbz, 3);
    AddKeyValue(image, "revision", "B");
    AddKeyValue(image, "feature", "dmx");
    AddKeyValue(image, "feature", "pixels");
    const std::string eeprom = cape.root("/sys/bus/i2c/devices/2-0050/eeprom");
    cape.writeImage(eeprom, image);
    std::filesystem::create_directories(cape.media("/tmp/old"));
    writeFile(cape.media("/tmp/old/stale.txt"), "from the last boot");

    ToolRun run = runTool(cape);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Found cape Tool-Cape, Version 2.1, Serial Number: SN-0042"), std::string::npos);

    const std::string expected = cape.scratch("/expected");
    std::filesystem::create_directories(expected + "/tmp");
    int status = -1;
    CommandOutput("cd '" + expected + "' && unzip -q '" + zip + "' && cd tmp && tar -xjf '" + tbz + "'", &status);
    ASSERT_EQ(status, 0);
    std::filesystem::copy_file(eeprom, expected + "/tmp/eeprom.bin");
    writeFile(expected + "/tmp/eeprom_location.txt", "/sys/bus/i2c/devices/2-0050/eeprom");
    std::string diff = CommandOutput(
        "diff -r -x cape-info.json -x strings '" + expected + "/tmp' '" + cape.media("/tmp") + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << diff;

    Json::Value pinout = zuvtest::parseJson(readFile(cape.media("/tmp/strings/X.json")));
    EXPECT_EQ(pinout["outputs"][0]["pin"], "P8-03");
    EXPECT_EQ(pinout["supportsSmartReceivers"], true);
    Json::Value info = zuvtest::parseJson(readFile(cape.media("/tmp/cape-info.json")));
    EXPECT_EQ(info["id"], "Tool");
    EXPECT_EQ(info["revision"], "B");
    EXPECT_EQ(info["feature"], zuvtest::parseJson(R"(["dmx", "pixels"])"));
    EXPECT_EQ(info["eepromLocation"], "/sys/bus/i2c/devices/2-0050/eeprom");
    EXPECT_EQ(info["serialNumber"], "SN-0042");
    EXPECT_EQ(readFile(cape.root("/sys/bus/i2c/devices/i2c-2/delete_device")), "0x50");
}

TEST(CapeDetectTool, NoCapeOrACorruptOneExitsWith255) {
    struct Case {
        const char* name;
        bool image;
        const char* length; // of the first record
        const char* message;
    };
    for (const Case& c : { Case{ "no cape", false, "", "Could not detect any cape" },
                           Case{ "corrupt", true, "12x456", "Corrupt EEPROM: " },
                           Case{ "negative length", true, "-00010", "Corrupt EEPROM: " } }) {
        SCOPED_TRACE(c.name);
        CapeRoot cape;
        if (c.image) {
            Json::Value image = CapeImageHeader();
            Json::Value r;
            r["type"] = 0;
            r["name"] = "tmp/x.txt";
            r["data"] = "x";
            r["length"] = c.length;
            image["records"].append(r);
            cape.vendorImage(image);
        }
        ToolRun run = runTool(cape);
        EXPECT_EQ(run.status, 255) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

TEST(CapeDetectTool, VendorImageIsUsedBeforeTheConfigImage) {
    CapeRoot cape;
    Json::Value vendor = CapeImageHeader("Vendor-Cape");
    AddFileRecord(vendor, "tmp/cape-info.json", R"({"id": "Vendor"})");
    cape.vendorImage(vendor);
    Json::Value config = CapeImageHeader("Config-Cape");
    AddFileRecord(config, "tmp/cape-info.json", R"({"id": "Config"})");
    cape.writeImage(cape.media("/config/cape-eeprom.bin"), config);

    ToolRun run = runTool(cape);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Using " + cape.root("/opt/zuv-vendor/cape-eeprom.bin")), std::string::npos);
    EXPECT_EQ(zuvtest::parseJson(readFile(cape.media("/tmp/cape-info.json")))["id"], "Vendor");
}
