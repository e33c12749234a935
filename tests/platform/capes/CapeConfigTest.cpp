// Applying a cape's description (cape-info.json): settings, the boot
// configuration with its one restart, modules, copies, disabled outputs,
// virtual images from an earlier string configuration, and the pinout
// lookups the PRU outputs make. Machine actions reach a recorder only.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "CapeRoot.h"
#include "CapeUtils.h"
#include "common.h"
#include "support/TestSupport.h"

using zuvtest::parseJson;
using zuvtest::readFile;
using zuvtest::writeFile;

namespace {

// lstat looks at the entry itself, so a dangling symlink still counts as present. A false result
// therefore means that no directory entry of that name is left, not even a broken link.
bool pathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives 0 when the path cannot be read. Two equal results mean the path still names the same file.
// Replacing the file by a new one changes the number, while writing in place would not.
ino_t inodeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Owns the CapeInfo together with what it printed, so that a test can still look into the run's
// file map and quote the output in its failure messages.
struct ConfigDetectRun {
    std::unique_ptr<CapeInfo> info;
    std::string output;
};

// One full run over a vendor image holding the description (and records).
ConfigDetectRun runWith(CapeRoot& cape, const std::string& capeInfo, const std::function<void(Json::Value&)>& more = {},
                        bool readOnly = false) {
    // The description goes in as the first record and the records from the callback follow it.
    // Everything has to be in the image before the CapeInfo is built, because building it is what
    // runs the detection.
    Json::Value image = CapeImageHeader();
    AddFileRecord(image, "tmp/cape-info.json", capeInfo);
    if (more) {
        more(image);
    }
    cape.vendorImage(image);
    // The capture brackets just the constructor, which does all the printing the tests look at.
    // GoogleTest allows one stdout capture at a time, so it has to be closed before a caller
    // starts another run.
    testing::internal::CaptureStdout();
    ConfigDetectRun run;
    run.info = std::make_unique<CapeInfo>(readOnly);
    run.output = testing::internal::GetCapturedStdout();
    return run;
}

// Takes the description from the run's memory rather than from the media directory, so it also
// works for a read-only run. A missing entry gives a null value, which the caller's isObject check
// turns into a failure.
Json::Value processedInfo(const ConfigDetectRun& run) {
    auto found = run.info->files.find("/tmp/cape-info.json");
    if (found == run.info->files.end()) {
        return Json::Value();
    }
    return parseJson(std::string(found->second.begin(), found->second.end()));
}

} // namespace

// Each case gets a root of its own with one settings file. The expected text shows the order of
// the result: kept lines first in their old order, then added defaults, then the BootActions line.
// With FooBar, Foo and Other present, removing Foo must leave FooBar alone, so a match on the
// beginning of a name would fail here.
TEST(CapeConfig, SettingsAreRemovedAndDefaultedByWholeName) {
    struct Case {
        const char* name;
        const char* settings;
        const char* capeInfo;
        const char* expected; // nullptr: the file is not rewritten
    };
    const std::vector<Case> cases = {
        { "remove takes only the named setting", "FooBar = \"2\"\nFoo = \"1\"\nOther = \"x\"\n",
          R"({"removeSettings": ["Foo"]})", "FooBar = \"2\"\nOther = \"x\"\nBootActions = \"settings\"\n" },
        { "default added beside a longer name", "FooBar = \"2\"\n", R"({"defaultSettings": {"Foo": "1", "Num": 5}})",
          "FooBar = \"2\"\nFoo = \"1\"\nNum = \"5\"\nBootActions = \"settings\"\n" },
        { "present default and absent removal change nothing", "Foo = \"7\"\n\n",
          R"({"defaultSettings": {"Foo": "1"}, "removeSettings": ["Gone"]})", nullptr },
        { "an earlier BootActions line is replaced", "BootActions = \"other\"\nFoo = \"1\"\n",
          R"({"removeSettings": ["Foo"]})", "BootActions = \"settings\"\n" },
        { "a default that would add a line of its own is skipped", "",
          R"({"defaultSettings": {"Bad": "x\"\nInjected = \"1"}})", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapeRoot cape;
        writeFile(cape.media("/settings"), c.settings);
        // Taken after the test's own write and before the run. Comparing the text alone could not
        // tell an untouched file from one replaced by identical bytes; the inode can.
        const ino_t before = inodeOf(cape.media("/settings"));
        ConfigDetectRun run = runWith(cape, c.capeInfo);
        // A null expectation stands for two checks, the same text and the same inode. The blank
        // line after Foo in the third case must survive as well.
        if (c.expected) {
            EXPECT_EQ(readFile(cape.media("/settings")), c.expected) << run.output;
        } else {
            EXPECT_EQ(readFile(cape.media("/settings")), c.settings);
            EXPECT_EQ(inodeOf(cape.media("/settings")), before) << "an unchanged file is not rewritten";
        }
    }
}

// Three runs share one root, so the marker file and the edited settings carry over from one to the
// next. The order matters: the first run restarts, the second finds the marker while the boot file
// again needs changes, and the third starts from what the second left behind.
TEST(CapeConfig, BootConfigChangeRestartsOnceAndTheMarkerGoesWhenNothingIsLeft) {
    CapeRoot cape;
    const std::string uEnv = cape.root("/boot/uEnv.txt");
    const std::string marker = cape.root("/.zuvcapereboot");
    const std::string original = "enable_uboot_overlays=1\ndisable_uboot_overlay_video=0\n";
    // In the raw string the \n is a JSON escape, so the parsed entry ends in a real newline and
    // the removal takes the whole line. The empty entry in the list must change nothing.
    const std::string info =
        R"({"bootConfig": {"remove": ["disable_uboot_overlay_video=0\n", ""], "append": ["uboot_overlay_pru=pru.dtbo"]},)"
        R"( "removeSettings": ["Foo"]})";
    writeFile(uEnv, original);
    writeFile(cape.media("/settings"), "Foo = \"1\"\n");

    ConfigDetectRun first = runWith(cape, info);
    // The recorder only counts restarts and the count adds up over all runs on this root. The same
    // value 1 in the later checks thus means that no further restart was asked for.
    EXPECT_EQ(cape.recorder.reboots, 1) << first.output;
    EXPECT_GE(cape.recorder.syncs, 1);
    EXPECT_TRUE(pathExists(marker));
    // Removing the video line leaves "enable_uboot_overlays=1\n". The appended option is then
    // preceded by an empty line and closed with a newline, which gives the two newlines in a row.
    EXPECT_EQ(readFile(uEnv), "enable_uboot_overlays=1\n\nuboot_overlay_pru=pru.dtbo\n");
    EXPECT_NE(first.output.find("Adding config option: uboot_overlay_pru=pru.dtbo"), std::string::npos);
    EXPECT_EQ(readFile(cape.media("/settings")), "Foo = \"1\"\n") << "the restarted boot makes the edits";

    // The file changed back: the marker keeps the machine from restarting again.
    writeFile(uEnv, original);
    ConfigDetectRun second = runWith(cape, info);
    EXPECT_EQ(cape.recorder.reboots, 1) << second.output;
    EXPECT_TRUE(pathExists(marker));
    // With no restart pending, the run goes on to the settings: Foo, the one line there, is
    // removed and the BootActions line is all that remains.
    EXPECT_EQ(readFile(cape.media("/settings")), "BootActions = \"settings\"\n");

    // The boot file is not put back this time, so this run meets it as the second one left it. The
    // marker goes, which lets a later boot change restart the machine again.
    ConfigDetectRun third = runWith(cape, info);
    EXPECT_EQ(cape.recorder.reboots, 1) << third.output;
    EXPECT_FALSE(pathExists(marker));
}

// Key/value records are merged into the description by how often a key occurs and by what is
// already there. One value stays a plain string, a repeated key becomes an array, and an array
// from the description is extended at its end. The runs are read-only, so the result is looked up
// in memory.
TEST(CapeConfig, DescriptionGetsLocationSerialAndKeyValues) {
    struct Case {
        const char* name;
        const char* capeInfo;
        // Whether the header's serial number is expected in the description. An id of Unknown or
        // Unsupported keeps it out, while a description without an id gets it.
        bool serial;
    };
    for (const Case& c : { Case{ "no id", R"({"list": ["old"]})", true },
                           Case{ "Unknown id", R"({"id": "Unknown", "list": ["old"]})", false },
                           Case{ "Unsupported id", R"({"id": "Unsupported", "list": ["old"]})", false } }) {
        SCOPED_TRACE(c.name);
        CapeRoot cape;
        ConfigDetectRun run = runWith(
            cape, c.capeInfo,
            [](Json::Value& image) {
                AddKeyValue(image, "single", "one");
                AddKeyValue(image, "pair", "a");
                AddKeyValue(image, "pair", "b");
                // The description already holds ["old"] under this key, so the two values must
                // give ["old", "new", "newer"] and not replace the list.
                AddKeyValue(image, "list", "new");
                AddKeyValue(image, "list", "newer");
                AddKeyValue(image, "empty", "");
            },
            true);
        Json::Value info = processedInfo(run);
        // Stops the case when the description is missing or did not parse. The lookups below would
        // otherwise run on a null value, where jsoncpp's operator[] quietly adds empty members.
        ASSERT_TRUE(info.isObject()) << run.output;
        EXPECT_EQ(info["single"], "one");
        EXPECT_EQ(info["pair"], parseJson(R"(["a", "b"])"));
        EXPECT_EQ(info["list"], parseJson(R"(["old", "new", "newer"])"));
        EXPECT_EQ(info["empty"], "");
        EXPECT_EQ(info.isMember("serialNumber"), c.serial);
        EXPECT_EQ(info["eepromLocation"], cape.root("/opt/zuv-vendor/cape-eeprom.bin"));
    }
}

// A rule switches off an output when the type matches and, if the rule names a subType, that
// matches too. The rules that cannot be carried out come one after another at the end, and each
// has its message checked, so one failing rule must not end the list.
TEST(CapeConfig, MatchingEnabledOutputsAreDisabled) {
    CapeRoot cape;
    // The first output matches the rule in both members. The others miss it in one point each:
    // another subType, no subType at all, and another type with the right subType.
    writeFile(cape.media("/config/co-pixelStrings.json"), R"({"channelOutputs": [
        {"type": "BBB48String", "subType": "Pilvo", "enabled": 1},
        {"type": "BBB48String", "subType": "Other", "enabled": 1},
        {"type": "BBB48String", "enabled": 1},
        {"type": "DPIPixels", "subType": "Pilvo", "enabled": 1}]})");
    // The rule for this file names no subType, so the type alone decides. The second output is
    // disabled already and has to stay at 0.
    writeFile(cape.media("/config/co-other.json"),
              R"({"channelOutputs": [{"type": "GPIO", "enabled": 1}, {"type": "GPIO", "enabled": 0}]})");
    writeFile(cape.media("/config/broken.json"), "{broken");
    ConfigDetectRun run = runWith(cape, R"({"disableOutputs": [
        {"file": "config/co-pixelStrings.json", "type": "BBB48String", "subType": "Pilvo"},
        {"file": "config/co-other.json", "type": "GPIO"},
        {"file": "config/missing.json", "type": "GPIO"},
        {"file": "config/broken.json", "type": "GPIO"},
        {"file": "../outside.json", "type": "GPIO"}]})");
    Json::Value strings = parseJson(readFile(cape.media("/config/co-pixelStrings.json")));
    EXPECT_EQ(strings["channelOutputs"][0]["enabled"], 0);
    EXPECT_EQ(strings["channelOutputs"][1]["enabled"], 1);
    EXPECT_EQ(strings["channelOutputs"][2]["enabled"], 1) << "an output without subType does not match one";
    EXPECT_EQ(strings["channelOutputs"][3]["enabled"], 1);
    Json::Value other = parseJson(readFile(cape.media("/config/co-other.json")));
    EXPECT_EQ(other["channelOutputs"][0]["enabled"], 0);
    EXPECT_EQ(other["channelOutputs"][1]["enabled"], 0);
    // A file that does not parse must keep its bytes. Writing back a failed parse would destroy
    // what the user had in it.
    EXPECT_EQ(readFile(cape.media("/config/broken.json")), "{broken");
    EXPECT_NE(run.output.find("config/missing.json: the file does not exist"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Failed to parse"), std::string::npos);
    EXPECT_NE(run.output.find("'../outside.json': not a file of the media directory"), std::string::npos);
}

// One description mixes entries that must be carried out with entries that must be refused, so the
// test also shows that a refused entry does not hold up its neighbours.
TEST(CapeConfig, ModulesCopiesDevicesAndDefaultsStayWithinTheirPlaces) {
    CapeRoot cape;
    // This file stands at a place for which the image brings a default too; fresh.json has no such
    // counterpart. The pair separates filling a gap from overwriting.
    writeFile(cape.media("/config/keep.json"), "{\"user\": true}");
    ConfigDetectRun run = runWith(cape,
                                  R"({"modules": ["snd_dummy", "i2c-dev", "x; reboot", "-r"],
            "copyFiles": {"tmp/data.txt": "config/data.txt", "tmp/data2.txt": "/etc/evil.txt",
                          "tmp/data3.txt": "../evil.txt", "/etc/hostname": "config/hostname"},
            "i2cDevices": ["ds1307 0x68"]})",
                                  [](Json::Value& image) {
                                      // The sources of the refused copies exist in the image, so
                                      // data2 and data3 can only fail because of their targets.
                                      // The hostname entry is the reverse: an allowed directory as
                                      // target, but a source outside the image.
                                      AddFileRecord(image, "tmp/data.txt", "data");
                                      AddFileRecord(image, "tmp/data2.txt", "data");
                                      AddFileRecord(image, "tmp/data3.txt", "data");
                                      AddFileRecord(image, "tmp/defaults/config/keep.json", "{\"cape\": true}");
                                      AddFileRecord(image, "tmp/defaults/config/fresh.json", "{\"cape\": true}");
                                  });
    // The comparison covers order and completeness: the two plain names in the description's
    // order, and neither the name with a semicolon nor the one that starts with a dash and would
    // read as an option.
    EXPECT_EQ(cape.recorder.modules, (std::vector<std::string>{ "snd_dummy", "i2c-dev" })) << run.output;
    EXPECT_NE(run.output.find("Refusing to load module 'x; reboot'"), std::string::npos);
    EXPECT_EQ(readFile(cape.media("/config/data.txt")), "data");
    // This looks at the machine's own /etc and not below the test root, because an absolute target
    // that was followed would end up there.
    EXPECT_FALSE(pathExists("/etc/evil.txt"));
    EXPECT_FALSE(pathExists(cape.media("/../evil.txt")));
    EXPECT_FALSE(pathExists(cape.media("/config/hostname")));
    EXPECT_NE(run.output.find("Refusing to copy tmp/data2.txt to /etc/evil.txt"), std::string::npos);
    // In the test root this is an ordinary file, so the text written to it stays readable. It must
    // be the description's entry unchanged, device name and address.
    EXPECT_EQ(readFile(cape.root("/sys/bus/i2c/devices/i2c-2/new_device")), "ds1307 0x68");
    EXPECT_EQ(readFile(cape.media("/config/keep.json")), "{\"user\": true}") << "defaults never replace a user's file";
    EXPECT_EQ(readFile(cape.media("/config/fresh.json")), "{\"cape\": true}");
}

// With no cape found otherwise, the type, subType and pinoutVersion of an older string
// configuration select one of the installed images. A missing pinoutVersion leads to the v1 image.
// A missing enabled member still selects an image, as the Kelso-Tal case shows, whereas 0 does
// not.
TEST(CapeConfig, EarlierStringConfigurationPicksTheVirtualImage) {
    struct Case {
        const char* name;
        const char* output;
        const char* expectedCape; // "" when none
    };
    const std::vector<Case> cases = {
        { "Pilvo-Sen 2.x", R"({"type": "BBB48String", "subType": "Pilvo-Sen", "pinoutVersion": "2.x", "enabled": 1})",
          "Pilvo v2" },
        { "Pilvo-Sen 1.x", R"({"type": "BBB48String", "subType": "Pilvo-Sen", "enabled": 1})", "Pilvo v1" },
        { "Kelso-Tal", R"({"type": "BBB48String", "subType": "Kelso-Tal"})", "Kelso base" },
        { "disabled", R"({"type": "BBB48String", "subType": "Pilvo-Sen", "enabled": 0})", "" },
        { "not in the table", R"({"type": "BBB48String", "subType": "Nope", "enabled": 1})", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapeRoot cape;
        // The three images differ in the cape name in their header, so capeName alone tells which
        // file was picked.
        cape.writeImage(cape.root("/opt/zuv/capes/bbb/Pilvov2-eeprom.bin"), CapeImageHeader("Pilvo v2"));
        cape.writeImage(cape.root("/opt/zuv/capes/bbb/Pilvo-eeprom.bin"), CapeImageHeader("Pilvo v1"));
        cape.writeImage(cape.root("/opt/zuv/capes/bbb/Kelso-Base-eeprom.bin"), CapeImageHeader("Kelso base"));
        writeFile(cape.media("/config/co-bbbStrings.json"), std::string("{\"channelOutputs\": [") + c.output + "]}");

        // The daemon reads the virtual image but installs nothing.
        testing::internal::CaptureStdout();
        // The read-only run has to come first. The writing run below leaves config/cape-eeprom.bin
        // behind, and the check that nothing was installed would then fail.
        auto daemon = std::make_unique<CapeInfo>(true);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(daemon->capeName, c.expectedCape) << out;
        EXPECT_FALSE(pathExists(cape.media("/config/cape-eeprom.bin")));

        testing::internal::CaptureStdout();
        auto tool = std::make_unique<CapeInfo>(false);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(tool->capeName, c.expectedCape) << out;
        // An empty expected name means no image was chosen, and then no file may appear either.
        // One comparison covers both directions.
        EXPECT_EQ(pathExists(cape.media("/config/cape-eeprom.bin")), *c.expectedCape != '\0');
        if (*c.expectedCape) {
            EXPECT_NE(out.find("Installing new virtual eeprom based on prior string configuration: "),
                      std::string::npos);
            // After the installation the run works with the copy in the media directory, no longer
            // with the image in the installation's cape directory.
            EXPECT_EQ(tool->eepromFile, cape.media("/config/cape-eeprom.bin"));
        }
    }
}

TEST(CapeConfig, StringPinoutComesFromTheImageBeforeTheInstallation) {
    CapeRoot cape(false);
    // Both.json exists in the installation and in the image with a different "from" value, so the
    // value read back tells which of the two was used.
    writeFile(cape.root("/opt/zuv/capes/bbb/strings/Both.json"),
              R"({"from": "installation", "supportsSmartReceivers": false})");
    writeFile(cape.root("/opt/zuv/capes/bbb/strings/Installed.json"),
              R"({"from": "installation", "supportsSmartReceivers": false})");
    // Broken.json is invalid in the installation and NotJson.json is invalid in the image, so a
    // failed parse is tried for both sources.
    writeFile(cape.root("/opt/zuv/capes/bbb/strings/Broken.json"), "{");
    Json::Value image = CapeImageHeader();
    AddFileRecord(image, "tmp/strings/Both.json", R"({"from": "image", "outputs": [{"pin": "P8-03"}]})");
    AddFileRecord(image, "tmp/strings/NotJson.json", "{");
    cape.vendorImage(image);

    // No initCape call comes first: the lookup itself has to bring about the detection. That is
    // why the output capture is already open here.
    CapeUtils utils;
    Json::Value pinout;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(utils.getStringConfig("Both", pinout));
    EXPECT_EQ(pinout["from"], "image");
    // The image's record has no such member, so the true was added while processing. The installed
    // pinout states false, and below that value must come through unchanged.
    EXPECT_EQ(pinout["supportsSmartReceivers"], true);
    EXPECT_EQ(pinout["outputs"][0]["pin"], "P8-03");

    Json::Value installed;
    ASSERT_TRUE(utils.getStringConfig("Installed", installed));
    EXPECT_EQ(installed["from"], "installation");
    EXPECT_EQ(installed["supportsSmartReceivers"], false);

    Json::Value none;
    EXPECT_FALSE(utils.getStringConfig("Missing", none));
    EXPECT_FALSE(utils.getStringConfig("Broken", none));
    EXPECT_FALSE(utils.getStringConfig("NotJson", none));
    // Joined to the strings directory, this name would lead to the valid Installed.json. A false
    // result therefore means the name was refused, not that a file was missing.
    EXPECT_FALSE(utils.getStringConfig("../strings/Installed", none));
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(utils.hasFile("/tmp/strings/Both.json"));
    EXPECT_FALSE(utils.hasFile("/tmp/strings/Missing.json"));
    EXPECT_TRUE(utils.getFile("/tmp/strings/Missing.json").empty());
    // Pinout lookups must not act on the machine; the sum is 0 only if no restart, sync or module
    // load was recorded.
    EXPECT_EQ(cape.recorder.reboots + cape.recorder.syncs + (int)cape.recorder.modules.size(), 0);
    EXPECT_EQ(utils.initCape(false), 2) << "later calls reuse the first run";
}

// A cape's copies land where a cape provides files (config/ and tmp/ of
// the media directory): never on the settings, scripts, plug-ins or output
// configurations, nor in the installation's cape data.
TEST(CapeConfig, CopiesReachOnlyWhatACapeMayProvide) {
    struct Case {
        // Relative to the media directory, or absolute for the place in the installation. The type
        // is std::string because the absolute path is put together at run time from the test's
        // root.
        std::string target;
        bool copied;
    };
    CapeRoot cape;
    const std::vector<Case> cases = {
        { "config/cape-extra.json", true },
        { "tmp/x.txt", true },
        { "settings", false },
        { "scripts/boot.sh", false },
        { "plugins/p/callbacks.sh", false },
        { "config/channeloutputs.json", false },
        { "config/co-other.json", false },
        { "config/co-bbbStrings.json", false },
        { "config/outputprocessors.json", false },
        { "sequences/show.vseq", false },
        { cape.root("/opt/zuv/capes/bbb/strings/X.json"), false },
    };
    // One run copies the cape's file onto each target, the user's file there
    // first.
    Json::Value info;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Works out where the copy would land, so that a file can be placed there beforehand. The
        // description itself gets the target as written in the table.
        const std::string target = cases[i].target[0] == '/' ? cases[i].target : cape.media("/") + cases[i].target;
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        writeFile(target, "the user's");
        // The index ties the parts together: case i uses the source tmp/data<i>.txt in the
        // description, in the image and in the expected message. A distinct source per case is
        // needed because copyFiles is an object with the source as key.
        info["copyFiles"]["tmp/data" + std::to_string(i) + ".txt"] = cases[i].target;
    }
    ConfigDetectRun run = runWith(cape, Json::writeString(Json::StreamWriterBuilder(), info), [&](Json::Value& image) {
        for (size_t i = 0; i < cases.size(); ++i) {
            AddFileRecord(image, "tmp/data" + std::to_string(i) + ".txt", "cape's");
        }
    });
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.target);
        const std::string target = c.target[0] == '/' ? c.target : cape.media("/") + c.target;
        // The placeholder makes both outcomes visible: an allowed copy has to replace it, a
        // refused one has to leave it.
        EXPECT_EQ(readFile(target), c.copied ? "cape's" : "the user's") << run.output;
        if (!c.copied) {
            EXPECT_NE(run.output.find("Refusing to copy tmp/data" + std::to_string(i) + ".txt to " + c.target),
                      std::string::npos)
                << run.output;
        }
    }
}

// Each list of the description is used up to a bound, with a warning: every
// entry costs a program run or a line of the settings file.
TEST(CapeConfig, LongListsOfTheDescriptionAreCappedWithAWarning) {
    // Ten more than the bound, so the surplus can be counted exactly in each list.
    const unsigned many = CapeInfo::MAX_LIST_ENTRIES + 10;
    Json::Value info(Json::objectValue);
    for (unsigned i = 0; i < many; ++i) {
        info["modules"].append("mod" + std::to_string(i));
        // Counting from 1000 keeps the numbers at four digits, so no name is the beginning of
        // another, as Old1 would be of Old10.
        info["defaultSettings"]["Setting" + std::to_string(1000 + i)] = "1";
        info["removeSettings"].append("Old" + std::to_string(1000 + i));
    }
    CapeRoot cape;
    // The settings hold a line for each removal asked for, so the lines left over show how many
    // removals were not carried out.
    std::string settings;
    for (unsigned i = 0; i < many; ++i) {
        settings += "Old" + std::to_string(1000 + i) + " = \"x\"\n";
    }
    writeFile(cape.media("/settings"), settings);
    ConfigDetectRun run = runWith(cape, Json::writeString(Json::StreamWriterBuilder(), info));

    EXPECT_EQ(cape.recorder.modules.size(), CapeInfo::MAX_LIST_ENTRIES) << run.output;
    for (const char* list : { "modules", "defaultSettings", "removeSettings" }) {
        EXPECT_NE(run.output.find(std::string("\"") + list + "\" holds " + std::to_string(many) + " entries"),
                  std::string::npos)
            << list << "\n"
            << run.output;
    }
    const std::string written = readFile(cape.media("/settings"));
    size_t added = 0, left = 0;
    for (const std::string& line : split(written, '\n')) {
        // rfind with position 0 tests for a prefix, and the bool adds 0 or 1. The BootActions line
        // falls into neither count.
        added += line.rfind("Setting", 0) == 0;
        left += line.rfind("Old", 0) == 0;
    }
    EXPECT_EQ(added, CapeInfo::MAX_LIST_ENTRIES);
    // Removal stops at the bound, so the ten lines past it stay in the file.
    EXPECT_EQ(left, many - CapeInfo::MAX_LIST_ENTRIES);
}
