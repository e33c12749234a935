// Reading cape images: the header and records, archives, hostile names and
// members, broken images, and where the image is found. Every run works on
// a system root and media directory of the test's own (CapeRoot).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "CapeRoot.h"
#include "CapeUtils.h"
#include "support/TestSupport.h"

using zuvtest::CommandOutput;
using zuvtest::readFile;
using zuvtest::writeFile;

namespace {

// Uses lstat, so a symlink that points nowhere counts as existing. An image that managed to leave
// just a link behind would still be noticed.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives a marker text for an absent path, so that a missing file differs from an empty one and
// shows up plainly in a failed comparison.
std::string fileText(const CapeInfo& info, const std::string& path) {
    auto found = info.files.find(path);
    return found == info.files.end() ? std::string("<missing>")
                                     : std::string(found->second.begin(), found->second.end());
}

// Runs one detection and gives what it printed.
struct DetectRun {
    std::unique_ptr<CapeInfo> info;
    std::string output;
};
DetectRun detect(bool readOnly) {
    // The constructor performs the whole detection, so the capture spans exactly that call and is
    // closed again before the next one can start.
    testing::internal::CaptureStdout();
    DetectRun run;
    run.info = std::make_unique<CapeInfo>(readOnly);
    run.output = testing::internal::GetCapturedStdout();
    return run;
}

// Every path below dir, for "nothing else was written" checks.
std::vector<std::string> treeOf(const std::string& dir) {
    // With the error_code overloads a directory that does not exist gives an empty list instead of
    // an exception. Symlinked directories are listed but not entered, which is the iterator's
    // default.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Cuts off the directory itself, so entries read like "/eeprom.bin" and lists of different
        // roots can be compared.
        out.push_back(it->path().string().substr(dir.size()));
    }
    // The order of directory iteration is unspecified; without sorting, two lists of the same tree
    // could differ.
    std::sort(out.begin(), out.end());
    return out;
}

// Makes an archive of the tree under scratch/<name>/ with the real tools.
std::string archive(const CapeRoot& cape, const std::string& name, const std::string& command) {
    // The command runs inside scratch/<name> and has to write to ../<name>.archive itself, since
    // the returned path is built from the name and not from the command. The tool's error text is
    // merged in for the failure message.
    int status = -1;
    std::string out = CommandOutput("cd '" + cape.scratch("/" + name) + "' && " + command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return cape.scratch("/" + name + ".archive");
}

} // namespace

// Builds one image with all three archive kinds, plain files and key/value pairs, runs a full
// detection and compares the media directory with what the ordinary tools unpack from the same
// archives.
TEST(CapeImage, FullImageDeliversArchivesFilesAndKeyValuesToTheMediaTmpDirectory) {
    CapeRoot cape;
    // A copy stays outside the archived tree, because the delivered pinout is changed by
    // processing and has to be compared with the original plus that change.
    writeFile(cape.scratch("/X.json"), "{\"outputs\": [{\"pin\": \"P8-03\"}], \"name\": \"X\"}");
    std::filesystem::create_directories(cape.scratch("/zip/tmp/strings"));
    std::filesystem::copy_file(cape.scratch("/X.json"), cape.scratch("/zip/tmp/strings/X.json"));
    std::filesystem::create_directories(cape.scratch("/tgz/panels"));
    writeFile(cape.scratch("/tgz/panels/CapePanels.json"), "{\"panels\": 4}");
    std::filesystem::create_directories(cape.scratch("/tbz/docs"));
    writeFile(cape.scratch("/tbz/cape-inputs.json"), "{\"inputs\": []}");
    writeFile(cape.scratch("/tbz/docs/readme.txt"), std::string(40000, 'r')); // more than the EEPROM part holds
    const std::string zip = archive(cape, "zip", "zip -q -r ../zip.archive tmp");
    const std::string tgz = archive(cape, "tgz", "tar -czf ../tgz.archive panels");
    const std::string tbz = archive(cape, "tbz", "tar -cjf ../tbz.archive cape-inputs.json docs");

    Json::Value image = CapeImageHeader("Full-Cape");
    AddFileRecord(image, "tmp/cape-info.json", "{\"id\": \"Full\"}");
    // An archive is unpacked in the directory its record name points to. strings.zip sits at the
    // top and so carries tmp/ in its members, while the other two are named below tmp/ and hold
    // paths relative to it. The last argument is the file kind: 1 zip, 2 tar.gz, 3 tar.bz2.
    AddFileRecordFrom(image, "strings.zip", zip, 1);
    AddFileRecordFrom(image, "tmp/panels.tgz", tgz, 2);
    AddFileRecordFrom(image, "tmp/inputs.tbz2", tbz, 3);
    AddFileRecord(image, "tmp/deep/new/dir/note.txt", "made with its directories");
    AddKeyValue(image, "vendor", "Acme");
    AddKeyValue(image, "color", "red");
    AddKeyValue(image, "color", "blue");
    cape.vendorImage(image);

    DetectRun run = detect(false);
    const CapeInfo& info = *run.info;
    ASSERT_FALSE(info.corrupt) << run.output;
    EXPECT_EQ(info.capeName, "Full-Cape");
    EXPECT_EQ(info.capeVersion, "2.1");
    EXPECT_EQ(info.capeSerial, "SN-0042");
    EXPECT_NE(run.output.find("Found cape Full-Cape, Version 2.1, Serial Number: SN-0042"), std::string::npos);
    // The directory is gone while the CapeInfo still lives, so the later lookups in its file map
    // work from memory.
    EXPECT_FALSE(exists(info.tmpDir)) << "the working directory is removed";

    // The same archives unpacked by the real tools, beside the plain files.
    const std::string expected = cape.scratch("/expected");
    std::filesystem::create_directories(expected + "/tmp/deep/new/dir");
    int status = -1;
    // Repeats the placement described by the record names: the zip is unpacked at the top, both
    // tar files inside tmp.
    CommandOutput("cd '" + expected + "' && unzip -q '" + zip + "' && cd tmp && tar -xzf '" + tgz + "' && tar -xjf '" +
                      tbz + "'",
                  &status);
    ASSERT_EQ(status, 0);
    writeFile(expected + "/tmp/deep/new/dir/note.txt", "made with its directories");
    // cape-info.json and the pinouts are rewritten by processing; checked below.
    std::string diff = CommandOutput(
        "diff -r -x cape-info.json -x strings '" + expected + "/tmp' '" + cape.media("/tmp") + "' 2>&1", &status);
    // diff returns 0 only if neither side has a file the other lacks and the contents agree, so
    // stray files in the media directory fail here too.
    EXPECT_EQ(status, 0) << diff;

    Json::Value pinout = zuvtest::parseJson(readFile(cape.media("/tmp/strings/X.json")));
    Json::Value original = zuvtest::parseJson(readFile(cape.scratch("/X.json")));
    // The member is added to each pinout the cape brings. The written file and the copy in memory
    // must both have it.
    original["supportsSmartReceivers"] = true;
    EXPECT_EQ(pinout, original);
    EXPECT_EQ(zuvtest::parseJson(fileText(info, "/tmp/strings/X.json")), original);

    Json::Value capeInfo = zuvtest::parseJson(readFile(cape.media("/tmp/cape-info.json")));
    EXPECT_EQ(capeInfo["vendor"], "Acme");
    ASSERT_TRUE(capeInfo["color"].isArray());
    EXPECT_EQ(capeInfo["color"][0], "red");
    EXPECT_EQ(capeInfo["color"][1], "blue");
    EXPECT_EQ(capeInfo["serialNumber"], "SN-0042");
    EXPECT_EQ(capeInfo["eepromLocation"], cape.root("/opt/zuv-vendor/cape-eeprom.bin"));

    // Archives are deleted after unpacking; files outside tmp/ stay in memory only.
    EXPECT_EQ(info.files.count("/strings.zip"), 0u);
    EXPECT_EQ(info.files.count("/tmp/panels.tgz"), 0u);
    // The full length shows that a large member came through unpacking uncut.
    EXPECT_EQ(fileText(info, "/tmp/docs/readme.txt").size(), 40000u);
    EXPECT_EQ(cape.recorder.reboots, 0);
}

// The description asks for each kind of change a writing run would make, and the checks below go
// through them one by one. What remains allowed is the copy of the EEPROM and the note of its
// location.
TEST(CapeImage, ReadOnlyRunWritesOnlyTheEepromCopyAndItsLocation) {
    CapeRoot cape;
    cape.answerOn(2);
    Json::Value image = CapeImageHeader();
    AddFileRecord(image, "tmp/cape-info.json",
                  "{\"id\": \"RO\", \"removeSettings\": [\"Foo\"], \"defaultSettings\": {\"Bar\": \"1\"},"
                  " \"modules\": [\"snd_dummy\"], \"bootConfig\": {\"append\": [\"uboot_overlay=x.dtbo\"]},"
                  " \"copyFiles\": {\"tmp/a.txt\": \"config/a.txt\"}, \"i2cDevices\": [\"ds1307 0x68\"]}");
    AddFileRecord(image, "tmp/a.txt", "a");
    AddFileRecord(image, "tmp/defaults/config/d.json", "{}");
    cape.writeImage(cape.root("/sys/bus/i2c/devices/2-0050/eeprom"), image);
    writeFile(cape.media("/settings"), "Foo = \"1\"\n");
    writeFile(cape.root("/boot/uEnv.txt"), "cmdline=quiet\n");
    // This list holds names and no contents. A change inside an existing file would escape it, so
    // the settings and the boot file are compared by their text as well.
    const auto rootBefore = treeOf(cape.root());
    const std::string settingsBefore = readFile(cape.media("/settings"));

    DetectRun run = detect(true);
    ASSERT_FALSE(run.info->corrupt) << run.output;
    EXPECT_EQ(run.info->capeName, "Test-Cape");

    EXPECT_EQ(treeOf(cape.media("/tmp")), (std::vector<std::string>{ "/eeprom.bin", "/eeprom_location.txt" }));
    // The location is given as the machine's own path, without the test root in front, unlike the
    // location of a vendor image.
    EXPECT_EQ(readFile(cape.media("/tmp/eeprom_location.txt")), "/sys/bus/i2c/devices/2-0050/eeprom");
    EXPECT_EQ(readFile(cape.media("/tmp/eeprom.bin")), readFile(cape.root("/sys/bus/i2c/devices/2-0050/eeprom")));
    EXPECT_EQ(readFile(cape.media("/settings")), settingsBefore);
    EXPECT_EQ(readFile(cape.root("/boot/uEnv.txt")), "cmdline=quiet\n");
    EXPECT_FALSE(exists(cape.media("/config/a.txt")));
    EXPECT_FALSE(exists(cape.media("/config/d.json")));
    EXPECT_EQ(treeOf(cape.root()), rootBefore);
    // The EEPROM file was there from the start, so nothing had to be declared, and the ds1307 of
    // the description must not be either. The device at 0x50 is still released afterwards, which
    // even the read-only run does.
    EXPECT_EQ(readFile(cape.root("/sys/bus/i2c/devices/i2c-2/new_device")), "");
    EXPECT_EQ(readFile(cape.root("/sys/bus/i2c/devices/i2c-2/delete_device")), "0x50");
    EXPECT_EQ(cape.recorder.reboots, 0);
    EXPECT_EQ(cape.recorder.syncs, 0);
    EXPECT_TRUE(cape.recorder.modules.empty());

    // The daemon still sees the processed description in memory.
    Json::Value capeInfo = zuvtest::parseJson(fileText(*run.info, "/tmp/cape-info.json"));
    EXPECT_EQ(capeInfo["eepromLocation"], "/sys/bus/i2c/devices/2-0050/eeprom");
    EXPECT_EQ(capeInfo["serialNumber"], "SN-0042");
}

// The EEPROM file is missing at first although the bus answers. The run must declare the device
// and then wait for the file, which a second thread supplies in place of the kernel.
TEST(CapeImage, EepromDeviceIsDeclaredWhenMissingAndTheImageCopied) {
    CapeRoot cape;
    cape.answerOn(2);
    const std::string eeprom = cape.root("/sys/bus/i2c/devices/2-0050/eeprom");
    const std::string newDevice = cape.root("/sys/bus/i2c/devices/i2c-2/new_device");
    // The kernel's part: a declared device brings its eeprom file.
    std::atomic<bool> stop{ false };
    // Has to be running before the detection starts, since the detection waits for what this
    // thread writes. It acts on the exact text "24c256 0x50" and gives up after 20 seconds at the
    // latest.
    std::thread kernel([&] {
        zuvtest::waitFor([&] { return stop || readFile(newDevice) == "24c256 0x50"; }, std::chrono::seconds(20));
        if (!stop) {
            cape.writeImage(eeprom, CapeImageHeader("Declared"));
        }
    });
    DetectRun run = detect(true);
    // Ends the wait early if the device was never declared. The join must come before the test
    // returns, because the thread uses the root and the paths by reference.
    stop = true;
    kernel.join();
    EXPECT_EQ(run.info->capeName, "Declared") << run.output;
    EXPECT_EQ(run.info->eepromLocation, "/sys/bus/i2c/devices/2-0050/eeprom");
    EXPECT_NE(run.output.find("Copyng eeprom /sys/bus/i2c/devices/2-0050/eeprom -> "), std::string::npos);
}

// Bus 2 is tried first and does not answer in either case, so the message about trying i2c1
// appears both times. Pins 17 and 18 of P9 stay in I2C mode if bus 1 answers; otherwise they go
// back to default and the bus number returns to 2.
TEST(CapeImage, CapeOnTheSecondBusLeavesItsPinsInI2CMode) {
    struct Case {
        bool answerOnBus1;
        int bus;
        const char* pinMode;
    };
    for (const Case& c : { Case{ true, 1, "i2c\n" }, Case{ false, 2, "default\n" } }) {
        CapeRoot cape;
        if (c.answerOnBus1) {
            cape.answerOn(1);
            cape.writeImage(cape.root("/sys/bus/i2c/devices/1-0050/eeprom"), CapeImageHeader("OnBus1"));
        }
        DetectRun run = detect(true);
        EXPECT_EQ(run.info->bus, c.bus);
        EXPECT_NE(run.output.find("Did not find 0x50 on i2c2, trying i2c1."), std::string::npos);
        EXPECT_EQ(readFile(cape.root("/sys/devices/platform/ocp/ocp:P9_17_pinmux/state")), c.pinMode);
        EXPECT_EQ(readFile(cape.root("/sys/devices/platform/ocp/ocp:P9_18_pinmux/state")), c.pinMode);
        EXPECT_EQ(run.info->capeName, c.answerOnBus1 ? "OnBus1" : "");
    }
}

// The I2C bus is asked first, then the vendor image, then the one in the config directory. The
// second run uses the same root with the vendor file removed, so the difference comes from that
// file alone.
TEST(CapeImage, VendorImageComesBeforeTheConfigImage) {
    CapeRoot cape;
    cape.vendorImage(CapeImageHeader("Vendor"));
    cape.writeImage(cape.media("/config/cape-eeprom.bin"), CapeImageHeader("Config"));
    DetectRun run = detect(true);
    EXPECT_EQ(run.info->capeName, "Vendor");
    EXPECT_NE(run.output.find("Did not find eeprom on i2c."), std::string::npos);

    std::filesystem::remove(cape.root("/opt/zuv-vendor/cape-eeprom.bin"));
    run = detect(true);
    EXPECT_EQ(run.info->capeName, "Config");
}

TEST(CapeImage, MachineWithoutAnI2CBusIsNotProbedInTheReadOnlyRun) {
    CapeRoot cape(false);
    cape.vendorImage(CapeImageHeader("NoBus"));
    DetectRun run = detect(true);
    EXPECT_EQ(run.info->capeName, "NoBus");
    // An empty call log shows that the program was not even started, which the cape name alone
    // could not tell.
    EXPECT_EQ(cape.i2cdetectCalls(), "");
}

TEST(CapeImage, RealI2cdetectWithoutTheBusFindsNothing) {
    // Debian's i2cdetect: the bus does not exist here, so it prints nothing
    // on standard output and exits 1.
    CapeRoot cape;
    // Takes the test's own i2cdetect out of the way, so the search path leads to the installed
    // one.
    std::filesystem::remove(cape.root("/../bin/i2cdetect"));
    // Without this check the test would also pass on a machine that has no i2cdetect at all, and
    // would then say nothing about the real program's answer.
    ASSERT_NE(CommandOutput("command -v i2cdetect"), "");
    DetectRun run = detect(true);
    EXPECT_FALSE(run.info->HasI2CDevice(0x50, 2));
    EXPECT_FALSE(run.info->HasI2CDevice(0x50, 1));
    EXPECT_NE(run.output.find("Did not find eeprom on i2c."), std::string::npos);
    EXPECT_TRUE(run.info->eepromFile.empty());
}

// Broken images, each read on its own: a corrupt image or a skipped
// record, with a message, and nothing written outside the working
// directory.
TEST(CapeImage, BrokenImagesAreReportedAndSkipped) {
    struct Case {
        const char* name;
        std::function<void(Json::Value&)> edit;
        // Tells the two kinds of trouble apart: 1 when the record structure itself cannot be
        // followed, 2 when a single record is skipped and the image still counts as read.
        int initCape; // 0 no cape, 1 corrupt, 2 read
        const char* message;
    };
    // Without a length the image writer works it out from the data, as the "length 4" reported for
    // "skip" shows. Passing a length puts that text in as it is, digits or not.
    auto record = [](Json::Value& image, int type, const std::string& data, const char* length = nullptr) {
        Json::Value r;
        r["type"] = type;
        r["data"] = data;
        if (length) {
            r["length"] = length;
        }
        image["records"].append(r);
    };
    // A wrong header means there is no cape, hence 0 and not 1. An archive that does not unpack or
    // a description that does not parse keeps the result at 2.
    const std::vector<Case> cases = {
        { "wrong magic", [](Json::Value& i) { i["magic"] = "XYZ02 "; }, 0, "EEPROM header miss-match" },
        { "older magic", [](Json::Value& i) { i["magic"] = "ZUV01 "; }, 0, "EEPROM header miss-match" },
        { "length without digits", [&](Json::Value& i) { record(i, 50, "abcd", "abcdef"); }, 1,
          "Corrupt EEPROM: Invalid record length 'abcdef'" },
        { "negative length", [&](Json::Value& i) { record(i, 50, "abcd", "-00001"); }, 1,
          "Corrupt EEPROM: Invalid record length -1" },
        { "key record shorter than its key",
          [&](Json::Value& i) {
              // The five bytes of data are fewer than the key at the start of such a record takes,
              // so the reader has to notice this before it cuts the key out.
              Json::Value r;
              r["type"] = 97;
              r["data"] = "short";
              i["records"].append(r);
          },
          1, "has no room for its key" },
        { "type 50", [&](Json::Value& i) { record(i, 50, "skip"); }, 2,
          "Don't know how to handle -- with type 50 and length 4" },
        { "type 98", [&](Json::Value& i) { record(i, 98, "skipped!"); }, 2,
          "Don't know how to handle -- with type 98 and length 8" },
        { "truncated last record",
          [&](Json::Value& i) {
              AddFileRecord(i, "tmp/last.txt", std::string(100, 'x'));
              i["end"] = "";
              i["cut"] = 10;
          },
          1, "Corrupt EEPROM: Truncated image" },
        { "record longer than the image",
          [&](Json::Value& i) {
              Json::Value r;
              r["type"] = 0;
              r["name"] = "tmp/big.txt";
              r["data"] = "tiny";
              // Announces 32000 bytes while four are there. The reader has to compare the length
              // with what is left of the image before it takes the data.
              r["length"] = "032000";
              i["records"].append(r);
          },
          1, "Corrupt EEPROM: Truncated image: file record of 32000 bytes" },
        { "zip that fails to unpack", [&](Json::Value& i) { AddFileRecord(i, "tmp/bad.zip", "not a zip", 1); }, 2,
          "Failed to unpack" },
        { "tar.gz that fails to unpack", [&](Json::Value& i) { AddFileRecord(i, "tmp/bad.tgz", "not gzip", 2); }, 2,
          "Failed to unpack" },
        { "unknown file kind", [&](Json::Value& i) { AddFileRecord(i, "tmp/k.bin", "data", 7); }, 2,
          "Don't know how to handle -" },
        { "cape-info.json that is not JSON",
          [&](Json::Value& i) { AddFileRecord(i, "tmp/cape-info.json", "{not json"); }, 2, "Failed to parse" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapeRoot cape(false);
        Json::Value image = CapeImageHeader();
        // A good record in front of the broken one, used at the end to see that earlier records
        // are not thrown away.
        AddFileRecord(image, "tmp/first.txt", "before");
        c.edit(image);
        cape.vendorImage(image);
        // Starts one level above the root, so new files beside the root are noticed as well. Only
        // names are compared.
        const auto before = treeOf(cape.root("/.."));

        CapeUtils utils;
        testing::internal::CaptureStdout();
        int result = utils.initCape(true);
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.initCape) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_EQ(treeOf(cape.root("/..")), before);
        // With a wrong header no record is read, so the first file can be expected only in the
        // other cases.
        if (c.initCape != 0) {
            EXPECT_TRUE(utils.hasFile("/tmp/first.txt")) << "records before the fault are kept";
        }
    }
}

// Names and members from an image are hostile: nothing may be written
// outside the working directory and no command may run.
TEST(CapeImage, HostileNamesAndArchivesStayInsideTheWorkingDirectory) {
    CapeRoot cape;
    const std::string outside = cape.scratch("/outside");
    std::filesystem::create_directories(outside);
    // The path from /tmp to the target. From a working directory directly below /tmp, "../" plus
    // this path lands in it: from /tmp/w, "../a/outside/x" means /tmp/a/outside/x. The escape
    // attempts thus point at a real directory and would succeed if followed.
    const std::string fromTmp = std::filesystem::relative(outside, "/tmp").string();

    // An archive whose link leads a later record out.
    std::filesystem::create_directories(cape.scratch("/linky/tmp"));
    // The link is stored in the archive. Once unpacked, tmp/exit would lead out of the working
    // directory, and a later record then uses it as a directory.
    std::filesystem::create_directory_symlink(outside, cape.scratch("/linky/tmp/exit"));
    const std::string linkTar = archive(cape, "linky", "tar -czf ../linky.archive tmp");
    // A zip holding a link and a file written through it.
    std::filesystem::create_directories(cape.scratch("/zl1"));
    // The name door is a link in one tree and a real directory in the other, because one tree
    // cannot hold both.
    std::filesystem::create_directory_symlink(outside, cape.scratch("/zl1/door"));
    std::filesystem::create_directories(cape.scratch("/zl2/door"));
    writeFile(cape.scratch("/zl2/door/through.txt"), "through");
    int status = -1;
    // The option -y stores the link itself instead of what it points to. The second zip call adds
    // to the same archive, so the link comes before the file that goes through it.
    CommandOutput("cd '" + cape.scratch("/zl1") +
                      "' && zip -q -y ../zl.archive door && cd ../zl2 && zip -q ../zl.archive door/through.txt",
                  &status);
    ASSERT_EQ(status, 0);
    // A good zip, stored under names a shell would take apart.
    std::filesystem::create_directories(cape.scratch("/good/tmp"));
    writeFile(cape.scratch("/good/tmp/good.txt"), "good");
    // The content is harmless and unpacks properly, so for this archive it is the record name
    // alone that is put to the test.
    const std::string good = archive(cape, "good", "zip -q -r ../good.archive tmp");

    Json::Value image = CapeImageHeader();
    // Three ways out by name: parent steps at the start, an absolute path, and parent steps hidden
    // behind a harmless first directory.
    AddFileRecord(image, "../" + fromTmp + "/dotdot.txt", "escaped");
    AddFileRecord(image, outside + "/absolute.txt", "escaped");
    AddFileRecord(image, "tmp/../../" + fromTmp + "/inner.txt", "escaped");
    // The order matters: the archive with the link must be handled before the record that writes
    // to tmp/exit.
    AddFileRecordFrom(image, "linky.tgz", linkTar, 2);
    AddFileRecord(image, "tmp/exit/viaLink.txt", "escaped");
    AddFileRecordFrom(image, "tmp/zl.zip", cape.scratch("/zl.archive"), 1);
    // Handed to a shell unquoted, the semicolons would end the command and run touch. The next
    // name adds a quote of each sort and a command substitution, against quoting that covers just
    // one of them.
    AddFileRecordFrom(image, "a.zip;touch canary;.zip", good, 1);
    AddFileRecordFrom(image, "tmp/it's a \"zip\" $(touch canary2).zip", good, 1);
    cape.vendorImage(image);

    DetectRun run = detect(false);
    // Refused names do not make the image corrupt; the run goes on with the remaining records.
    EXPECT_FALSE(run.info->corrupt) << run.output;
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << run.output;
    EXPECT_NE(run.output.find("Refusing file -../"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Refusing archive"), std::string::npos) << run.output;
    // A canary could turn up in three places: the working directory, whose files end in this map,
    // the media directory, and the current directory of the test. The archive names contain the
    // word too, so this also shows that the archives were removed.
    for (const auto& [path, data] : run.info->files) {
        EXPECT_EQ(path.find("canary"), std::string::npos) << path;
    }
    // Comes from the archive with semicolons in its name, which lies at the top and unpacks its
    // tmp/ there. The odd name must not keep a proper archive from being read.
    EXPECT_EQ(fileText(*run.info, "/tmp/good.txt"), "good");
    for (const auto& entry : treeOf(cape.media("/tmp"))) {
        EXPECT_EQ(entry.find("canary"), std::string::npos) << entry;
    }
    EXPECT_FALSE(exists("canary"));
}

// What one image may bring is bounded, per file and in all: a record or an
// archive that would go past is refused with a message (the archive's
// members are stopped as they grow), and the rest of the image is read.
TEST(CapeImage, RecordsAndArchivesBeyondTheBoundsAreRefused) {
    const long long perFile = CapeInfo::MAX_FILE_BYTES;
    struct Case {
        const char* name;
        std::function<void(CapeRoot&, Json::Value&)> add;
        // One path stands for the whole refused record or archive. It is looked up in memory and
        // on disk.
        const char* refused; // a path of the run that must not exist
        const char* message;
    };
    // A file of that many zero bytes (sparse: made at once).
    auto zeros = [](const std::string& path, long long bytes) {
        // Zero bytes compress to very little, so a member beyond the size bound still fits into a
        // record whose length has six digits.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        writeFile(path, "");
        std::filesystem::resize_file(path, (std::uintmax_t)bytes);
    };
    const std::vector<Case> cases = {
        { "plain records past the total",
          [&](CapeRoot& cape, Json::Value& image) {
              // The largest record the image's six-digit lengths allow.
              zeros(cape.scratch("/part.bin"), 999999);
              // Adds records until the sum must pass the bound. r0 to r7 hold 7,999,992 bytes and
              // fit; r8 would bring the sum to 8,999,991 and is refused. If MAX_RUN_BYTES changes,
              // the name r8 in the expectations has to follow.
              for (int i = 0; i * 999999LL <= CapeInfo::MAX_RUN_BYTES; ++i) {
                  AddFileRecordFrom(image, "tmp/r" + std::to_string(i) + ".bin", cape.scratch("/part.bin"), 0);
              }
          },
          "/tmp/r8.bin", "Refusing file -tmp/r8.bin-" },
        { "tar.gz member of one byte too many",
          [&](CapeRoot& cape, Json::Value& image) {
              // One byte over the bound for a single file, while the sum is far from the cause
              // named in the message.
              zeros(cape.scratch("/tgz/tmp/member.bin"), perFile + 1);
              AddFileRecordFrom(image, "big.tgz", archive(cape, "tgz", "tar -czf ../tgz.archive tmp"), 2);
          },
          "/tmp/member.bin", "a member is larger than a cape file may be" },
        { "zip members past the total",
          [&](CapeRoot& cape, Json::Value& image) {
              for (int i = 0; i < 3; ++i) {
                  // Each member stays one byte below the bound for a file, so only the sum of the
                  // three can be refused. m0 on its own would fit, but an archive is dropped as a
                  // whole.
                  zeros(cape.scratch("/zip/tmp/m" + std::to_string(i) + ".bin"), perFile - 1);
              }
              AddFileRecordFrom(image, "many.zip", archive(cape, "zip", "zip -q -r ../zip.archive tmp"), 1);
          },
          "/tmp/m0.bin", "unpacks to more than the cape's files may hold" },
        { "tar.bz2 with too many entries",
          [&](CapeRoot& cape, Json::Value& image) {
              std::filesystem::create_directories(cape.scratch("/tbz/tmp/many"));
              // Runs up to and including the bound, so there is one file too many. The files are
              // empty, which leaves their number as the sole reason for refusal.
              for (int i = 0; i <= CapeInfo::MAX_ENTRIES; ++i) {
                  writeFile(cape.scratch("/tbz/tmp/many/" + std::to_string(i)), "");
              }
              AddFileRecordFrom(image, "many.tbz", archive(cape, "tbz", "tar -cjf ../tbz.archive tmp"), 3);
          },
          "/tmp/many/0", "unpacks to more than the cape's files may hold" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapeRoot cape;
        Json::Value image = CapeImageHeader();
        AddFileRecord(image, "tmp/before.txt", "before");
        c.add(cape, image);
        // Placed behind the refused part, to show that reading continues and that refused data
        // does not use up the room for later files.
        AddFileRecord(image, "tmp/after.txt", "after");
        cape.vendorImage(image);

        DetectRun run = detect(false);
        EXPECT_FALSE(run.info->corrupt) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(run.info->files.count(c.refused), 0u);
        EXPECT_FALSE(exists(cape.media(c.refused)));
        EXPECT_EQ(fileText(*run.info, "/tmp/before.txt"), "before");
        EXPECT_EQ(fileText(*run.info, "/tmp/after.txt"), "after") << "the image is read on";
        EXPECT_FALSE(exists(run.info->tmpDir));
        // Adds up all that the run kept. Even with refused parts in between, the total must not
        // pass the bound.
        long long held = 0;
        for (const auto& [path, data] : run.info->files) {
            held += (long long)data.size();
        }
        EXPECT_LE(held, CapeInfo::MAX_RUN_BYTES);
    }
}

// Records of an image are read up to a count, and a key/value record holds
// a short value; beyond, the image is read no further or the record is
// skipped, with a message.
TEST(CapeImage, RecordCountAndValueSizeAreBounded) {
    CapeRoot cape;
    Json::Value image = CapeImageHeader();
    // One byte too long, so the value is skipped, but the record still counts. Together with the
    // 255 records of the loop it fills the 256 allowed, and the file added after them is the
    // 257th.
    AddKeyValue(image, "long", std::string(CapeInfo::MAX_VALUE_BYTES + 1, 'v'));
    for (int i = 1; i < CapeInfo::MAX_RECORDS; ++i) {
        AddKeyValue(image, "k", std::to_string(i));
    }
    AddFileRecord(image, "tmp/late.txt", "one record too many");
    cape.vendorImage(image);

    DetectRun run = detect(true);
    EXPECT_FALSE(run.info->corrupt) << run.output;
    // The number is written out in the expected message, so it has to be changed along with
    // MAX_RECORDS.
    EXPECT_NE(run.output.find("more than 256 records"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Skipping a key/value record of"), std::string::npos) << run.output;
    EXPECT_EQ(run.info->keyValues.count("long"), 0u);
    // All the short values are there, 255 of them, so the skipped record took none of its
    // neighbours with it.
    EXPECT_EQ(run.info->keyValues["k"].size(), (size_t)CapeInfo::MAX_RECORDS - 1);
    EXPECT_EQ(run.info->files.count("/tmp/late.txt"), 0u);
}
