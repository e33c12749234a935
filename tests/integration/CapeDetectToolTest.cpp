// The cape-detection tool as the boot scripts run it, over a system root of
// the test's own. It runs in mount and PID namespaces of its own: the mount
// namespace gives it the test's media directory through the installation's
// www directory, and in a PID namespace a restart would only end the
// namespace, never the machine the tests run on.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "CapeUtils.h"
#include "platform/capes/CapeRoot.h"
#include "support/TestSupport.h"

using zuvtest::CommandOutput;
using zuvtest::readFile;
using zuvtest::writeFile;

namespace {

// The number after "key" in the text, -1 when there is none.
long numberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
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

    CapeToolRun run = RunCapeTool(cape);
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
        CapeToolRun run = RunCapeTool(cape);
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

    CapeToolRun run = RunCapeTool(cape);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Using " + cape.root("/opt/zuv-vendor/cape-eeprom.bin")), std::string::npos);
    EXPECT_EQ(zuvtest::parseJson(readFile(cape.media("/tmp/cape-info.json")))["id"], "Vendor");
}

TEST(CapeDetectTool, HelpPrintsTheUsageAndOtherOptionsAreRefused) {
    struct Case {
        const char* option;
        int status;
        const char* text;
    };
    for (const Case& c : { Case{ "-h", 0, "Usage: " }, Case{ "--help", 0, "Exit status: 0 when a cape was found" },
                           Case{ "--bogus", 1, "Usage: " }, Case{ "extra", 1, "takes no arguments" } }) {
        SCOPED_TRACE(c.option);
        CapeRoot cape;
        int status = -1;
        const std::string out = InCapeToolNamespace(
            cape, std::string("$TOOL ") + c.option + " > \"$OUT\" 2>&1; echo \"exit=$?\"\n", status);
        EXPECT_EQ(numberAfter(out, "exit="), c.status) << out;
        EXPECT_NE(readFile(cape.scratch("/out.txt")).find(c.text), std::string::npos)
            << readFile(cape.scratch("/out.txt"));
        EXPECT_EQ(readFile(cape.scratch("/out.txt")).find("Looking for"), std::string::npos) << "no detection ran";
    }
}

// A file that is not a cape image (empty, text) is no cape, whichever way
// it was found; the tool says what it tried, naming every file.
TEST(CapeDetectTool, AConfigImageThatIsNoImageExitsWith255) {
    for (const char* content : { "", "not a cape image\n" }) {
        SCOPED_TRACE(content);
        CapeRoot cape;
        writeFile(cape.media("/config/cape-eeprom.bin"), content);
        CapeToolRun run = RunCapeTool(cape);
        EXPECT_EQ(run.status, 255) << run.output;
        EXPECT_NE(run.output.find("EEPROM header miss-match"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Looking for the cape EEPROM at 0x50"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("EEPROM file doesn't exist " + cape.root("/opt/zuv-vendor/cape-eeprom.bin") + "."),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("EEPROM file doesn't exist ."), std::string::npos) << "an empty name: " << run.output;
    }
}

// A few kilobytes that unpack to half a gigabyte, and an image file of a
// gigabyte: the tool never holds or writes more than the cape bounds allow.
// Its peak memory is the kernel's count (wait4's maximum resident set, as
// GNU time reports it); the bulk is never made, so a sanitizer's allocator
// cannot hide it.
TEST(CapeDetectTool, ArchiveBombsAndHugeImageFilesCostNoMemory) {
    struct Case {
        const char* name;
        std::function<void(CapeRoot&)> prepare;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        { "tar.bz2 of 512 MiB of zeros",
          [](CapeRoot& cape) {
              const std::string bomb = cape.scratch("/zeros.tbz");
              int status = -1;
              const std::string out =
                  CommandOutput("python3 '" + zuvtest::sourceDir() + "/tests/fixtures/make_zero_archive.py' '" + bomb +
                                    "' tmp/zeros.bin 512 2>&1",
                                &status);
              ASSERT_EQ(status, 0) << out;
              Json::Value image = CapeImageHeader("Bomb");
              AddFileRecordFrom(image, "bomb.tar.bz2", bomb, 3);
              AddFileRecord(image, "tmp/cape-info.json", R"({"id": "Bomb"})");
              cape.vendorImage(image);
          },
          0, "a member is larger than a cape file may be" },
        { "1 GiB config image with a text head",
          [](CapeRoot& cape) {
              const std::string image = cape.media("/config/cape-eeprom.bin");
              writeFile(image, "not an image");
              std::filesystem::resize_file(image, 1ull << 30);
          },
          255, "EEPROM header miss-match" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapeRoot cape;
        c.prepare(cape);
        int status = -1;
        const std::string out = InCapeToolNamespace(
            cape, "/usr/bin/time -f 'peak-kb %M' $TOOL > \"$OUT\" 2>&1; echo \"exit=$?\"\nleftovers\n", status);
        const std::string tool = readFile(cape.scratch("/out.txt"));
        EXPECT_EQ(numberAfter(out, "exit="), c.status) << out << tool;
        EXPECT_NE(tool.find(c.message), std::string::npos) << tool;
        const long peak = numberAfter(tool, "peak-kb ");
        ASSERT_GT(peak, 0) << tool;
        EXPECT_LT(peak, 200 * 1024) << "kB at the peak";
        EXPECT_EQ(out.find("left: "), std::string::npos) << out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cape.media("/tmp"))) {
            EXPECT_LE(entry.is_regular_file() ? entry.file_size() : 0, (std::uintmax_t)CapeInfo::MAX_FILE_BYTES)
                << entry.path();
        }
    }
}

// An image with one archive, and an unpacker that starts on it, leaves a
// member behind and then takes its time (the first time only, when asked):
// its pid is in the scratch file "tar.pid".
static void slowUnpackerImage(CapeRoot& cape, bool firstTimeOnly) {
    const std::string pidFile = "\"" + cape.scratch("/tar.pid") + "\"";
    writeFile(cape.root("/../bin/tar"), "#!/bin/sh\n" +
                                            (firstTimeOnly ? "if [ -e " + pidFile + " ]; then exit 0; fi\n" : "") +
                                            "echo partial > member.txt\n"
                                            "echo $$ > " +
                                            pidFile + "\nexec sleep 60\n");
    std::filesystem::permissions(cape.root("/../bin/tar"), std::filesystem::perms(0755));
    Json::Value image = CapeImageHeader();
    AddFileRecord(image, "tmp/slow.tgz", "any", 2);
    cape.vendorImage(image);
}

// A termination signal while the tool waits for the bus or unpacks an
// archive ends it as the signal does, but not before the unpacker is gone
// and the working directory removed; every step is said as it starts.
TEST(CapeDetectTool, TerminationLeavesNoWorkingDirectoryBehind) {
    struct Case {
        const char* name;
        bool withBus;
        const char* startedWhen; // a shell test that holds once the step runs
    };
    const std::vector<Case> cases = {
        { "waiting for the bus", false, "grep -q 'Waiting up to 15 s for I2C bus 2' \"$OUT\"" },
        { "unpacking", true, "[ -s \"$ROOT/../scratch/tar.pid\" ]" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapeRoot cape(c.withBus);
        slowUnpackerImage(cape, false);
        int status = -1;
        const std::string out = InCapeToolNamespace(cape,
                                                    "$TOOL > \"$OUT\" 2>&1 &\n"
                                                    "pid=$!\n"
                                                    "seen=0\n"
                                                    "for i in $(seq 400); do if " +
                                                        std::string(c.startedWhen) +
                                                        "; then seen=1; break; fi; sleep 0.05; done\n"
                                                        "kill -TERM $pid\n"
                                                        "wait $pid\n"
                                                        "echo \"exit=$? seen=$seen\"\n"
                                                        "p=$(cat \"$ROOT/../scratch/tar.pid\" 2>/dev/null)\n"
                                                        "if [ -n \"$p\" ] && [ -e /proc/$p/status ] && "
                                                        "! grep -q '^State:.Z' /proc/$p/status; then "
                                                        "echo 'unpacker left running'; fi\n"
                                                        "leftovers\n",
                                                    status);
        const std::string tool = readFile(cape.scratch("/out.txt"));
        EXPECT_NE(out.find("seen=1"), std::string::npos) << out << tool;
        EXPECT_EQ(numberAfter(out, "exit="), 128 + SIGTERM) << out << tool;
        EXPECT_EQ(out.find("left: "), std::string::npos) << out << tool;
        EXPECT_EQ(out.find("unpacker left running"), std::string::npos) << out;
    }
}

// A /tmp too full for the cape's files: the cape still counts as read (the
// exit status says so), but the tool warns that its files are not there,
// naming the records that did not arrive.
TEST(CapeDetectTool, FilesThatAFullTmpKeepsOutAreWarnedOf) {
    struct Case {
        const char* name;
        std::function<void(CapeRoot&, Json::Value&)> add;
        const char* failure; // said when it happens
        const char* missing;
    };
    const std::vector<Case> cases = {
        { "archive that cannot be unpacked",
          [](CapeRoot& cape, Json::Value& image) {
              std::filesystem::create_directories(cape.scratch("/tgz/tmp/strings"));
              writeFile(cape.scratch("/tgz/tmp/strings/X.json"), R"({"outputs": []})");
              writeFile(cape.scratch("/tgz/tmp/zeros.bin"), std::string(512 * 1024, '\0'));
              AddFileRecordFrom(image, "pinouts.tgz", archive(cape, "tgz", "tar -czf ../tgz.archive tmp"), 2);
          },
          "Failed to unpack", "pinouts.tgz" },
        { "plain file that does not fit",
          [](CapeRoot&, Json::Value& image) {
              AddFileRecord(image, "tmp/strings/X.json", std::string(256 * 1024, ' ') + "{}");
          },
          "No space left on device", "tmp/strings/X.json" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapeRoot cape;
        Json::Value image = CapeImageHeader("Full-Cape");
        AddFileRecord(image, "tmp/cape-info.json", R"({"id": "Full"})");
        c.add(cape, image);
        cape.vendorImage(image);
        int status = -1;
        const std::string out = InCapeToolNamespace(cape,
                                                    "mount -o remount,size=128k,mode=1777 /tmp\n"
                                                    "$TOOL > \"$OUT\" 2>&1; echo \"exit=$?\"\n"
                                                    "leftovers\n",
                                                    status);
        const std::string tool = readFile(cape.scratch("/out.txt"));
        EXPECT_EQ(numberAfter(out, "exit="), 0) << out << tool;
        EXPECT_NE(tool.find(c.failure), std::string::npos) << tool;
        EXPECT_NE(tool.find(std::string("Warning: cape Full-Cape was read, but not all of its files were delivered; "
                                        "missing: ") +
                            c.missing + "\n"),
                  std::string::npos)
            << tool;
        EXPECT_FALSE(std::filesystem::exists(cape.media("/tmp/strings/X.json")));
        EXPECT_TRUE(std::filesystem::exists(cape.media("/tmp/cape-info.json"))) << "what fitted is delivered";
        EXPECT_EQ(out.find("left: "), std::string::npos) << out;
    }
}

// A run killed outright cannot remove its working directory; the next run
// does. It leaves alone what is not such a directory of its own, and the
// directory of a run that still goes on (it holds a lock on it).
TEST(CapeDetectTool, AKilledRunsWorkingDirectoryIsRemovedByTheNextRun) {
    CapeRoot cape;
    slowUnpackerImage(cape, true);
    int status = -1;
    const std::string out =
        InCapeToolNamespace(cape,
                            // Not to be removed: a live run's directory, another user's, a link
                            // to a directory, and names of another pattern.
                            "mkdir -m 700 /tmp/zuvcuLIVE01 /tmp/zuvcuOTHER1 /tmp/zuvcu12345 /tmp/target\n"
                            "chown 65534 /tmp/zuvcuOTHER1\n"
                            "echo kept > /tmp/target/file\n"
                            "ln -s /tmp/target /tmp/zuvcuLINK01\n"
                            "flock -n /tmp/zuvcuLIVE01 -c \"touch '$OUT.locked'; exec sleep 60\" &\n"
                            "for i in $(seq 400); do [ -e \"$OUT.locked\" ] && break; sleep 0.05; done\n"
                            "$TOOL > \"$OUT\" 2>&1 &\n"
                            "pid=$!\n"
                            "for i in $(seq 400); do [ -s \"$ROOT/../scratch/tar.pid\" ] && break; sleep 0.05; done\n"
                            "kill -KILL $pid\n"
                            "wait $pid\n"
                            "echo \"killed=$?\"\n"
                            "leftovers | sed 's/^left: /before: /'\n"
                            "$TOOL > \"$OUT.2\" 2>&1; echo \"exit=$?\"\n"
                            "leftovers\n"
                            "cat /tmp/target/file\n",
                            status);
    const std::string second = readFile(cape.scratch("/out.txt.2"));
    EXPECT_EQ(numberAfter(out, "killed="), 128 + SIGKILL) << out;
    // The killed run left its directory: a name of the pattern beside the
    // ones made here.
    bool abandoned = false;
    for (size_t at = out.find("before: zuvcu"); at != std::string::npos; at = out.find("before: zuvcu", at + 1)) {
        const std::string name = out.substr(at + 8, out.find('\n', at) - at - 8);
        abandoned =
            abandoned || (name.size() == 11 && name != "zuvcuLIVE01" && name != "zuvcuOTHER1" && name != "zuvcuLINK01");
    }
    EXPECT_TRUE(abandoned) << out;
    EXPECT_EQ(numberAfter(out, "exit="), 0) << out << second;
    EXPECT_NE(second.find("left by a cape detection that did not finish"), std::string::npos) << second;
    const size_t left = out.find("\nleft: ");
    ASSERT_NE(left, std::string::npos) << out;
    EXPECT_EQ(out.substr(left + 1), "left: target\n"
                                    "left: zuvcu12345\n"
                                    "left: zuvcuLINK01\n"
                                    "left: zuvcuLIVE01\n"
                                    "left: zuvcuOTHER1\n"
                                    "kept\n");
}

// A killed run's leftover is cleared only on its own mount: a directory
// bound into it (from the same file system, too) and a file system mounted
// in it keep all their files, and so does one mounted in the media tmp
// directory the tool empties. What cannot be removed (a mount point, an
// immutable file) is named with the reason, on every run, and such a
// leftover is never said to be removed.
TEST(CapeDetectTool, ALeftoverIsClearedOnlyOnItsOwnMountAndWhatStaysIsNamed) {
    CapeRoot cape;
    const std::string mediaTmp = cape.media("/tmp");
    std::filesystem::create_directories(mediaTmp + "/held");
    int status = -1;
    const std::string out = InCapeToolNamespace(
        cape,
        "mkdir /tmp/elsewhere /tmp/other\n"
        "for i in 1 2 3 4 5; do echo $i > /tmp/elsewhere/f$i; echo $i > /tmp/other/f$i; done\n"
        "mkdir -m 700 /tmp/zuvcuMOUNT1 /tmp/zuvcuSTUCK1\n"
        "mkdir -p /tmp/zuvcuMOUNT1/tmp/bound /tmp/zuvcuMOUNT1/tmp/fs\n"
        "echo ours > /tmp/zuvcuMOUNT1/tmp/ours\n"
        "mount --bind /tmp/elsewhere /tmp/zuvcuMOUNT1/tmp/bound\n"
        "mount -t tmpfs tmpfs /tmp/zuvcuMOUNT1/tmp/fs && echo other > /tmp/zuvcuMOUNT1/tmp/fs/file\n"
        "echo stuck > /tmp/zuvcuSTUCK1/stuck && chattr +i /tmp/zuvcuSTUCK1/stuck\n"
        "mount --bind /tmp/other '" +
            mediaTmp +
            "/held'\n"
            "echo loose > '" +
            mediaTmp +
            "/loose'\n"
            "$TOOL > \"$OUT\" 2>&1; echo \"exit=$?\"\n"
            "$TOOL > \"$OUT.2\" 2>&1; echo \"exit=$?\"\n"
            "echo \"elsewhere=$(ls /tmp/elsewhere | wc -l) other=$(ls /tmp/other | wc -l)\"\n"
            "echo \"kept=$(cat /tmp/zuvcuMOUNT1/tmp/fs/file) $(cat /tmp/zuvcuSTUCK1/stuck)\"\n"
            "[ -e /tmp/zuvcuMOUNT1/tmp/ours ] && echo 'ours stayed'\n"
            "[ -e '" +
            mediaTmp +
            "/loose' ] && echo 'loose stayed'\n"
            "chattr -i /tmp/zuvcuSTUCK1/stuck\n",
        status);
    EXPECT_EQ(numberAfter(out, "exit="), 255) << out;
    EXPECT_NE(out.find("elsewhere=5 other=5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kept=other stuck\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("stayed"), std::string::npos) << "what was the leftover's own is removed: " << out;
    const std::string mountPoint = " (a mount point: what is mounted there is left as it is)";
    for (const std::string& run : { readFile(cape.scratch("/out.txt")), readFile(cape.scratch("/out.txt.2")) }) {
        EXPECT_NE(run.find("Could not remove /tmp/zuvcuMOUNT1, left by a cape detection that did not finish; left: "),
                  std::string::npos)
            << run;
        EXPECT_NE(run.find("/tmp/zuvcuMOUNT1/tmp/bound" + mountPoint), std::string::npos) << run;
        EXPECT_NE(run.find("/tmp/zuvcuMOUNT1/tmp/fs" + mountPoint), std::string::npos) << run;
        EXPECT_NE(run.find("Could not remove /tmp/zuvcuSTUCK1, left by a cape detection that did not finish; left: "
                           "/tmp/zuvcuSTUCK1/stuck (Operation not permitted)\n"),
                  std::string::npos)
            << run;
        EXPECT_NE(run.find("Could not empty " + mediaTmp + "; left: " + mediaTmp + "/held" + mountPoint + "\n"),
                  std::string::npos)
            << run;
        EXPECT_EQ(run.find("Removed "), std::string::npos) << run;
    }
}
