// Sensors and sensor sources over a system root laid out as the kernel lays
// out thermal zones, hwmon and iio devices, with I2C devices as register
// models behind the I2CUtils seam and i2cdetect as a stub on PATH.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ADS7828Sensor.h"
#include "I2CSensor.h"
#include "IIOSensorSource.h"
#include "MuxSensorSource.h"
#include "SensorCurrentMonitor.h"
#include "SensorReadBudget.h"
#include "SensorSource.h"
#include "Sensors.h"
#include "SystemHandles.h"
#include "SystemRoot.h"
#include "Timers.h"
#include "Warnings.h"
#include "common.h"
#include "support/HoldGate.h"
#include "support/MemoryPins.h"
#include "support/RecordingI2C.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using zuvtest::parseJson;

namespace {

// A system root in a temporary directory, with i2cdetect stubbed on PATH.
class SensorRoot : public ::testing::Test {
protected:
    // The system root, PATH and the board's pins are state of the whole process, so they are set
    // up here before each test and not in the tests. The stub directory goes in front of the old
    // PATH, so a stub named i2cdetect is found before an installed one while the shell's own tools
    // stay reachable.
    void SetUp() override {
        SetSystemRoot(dir.path());
        // getenv returns null for an unset variable, and building a std::string from null is
        // undefined, hence the check.
        oldPath = getenv("PATH") ? getenv("PATH") : "";
        fs::create_directories(dir.file("bin"));
        setenv("PATH", (dir.file("bin") + ":" + oldPath).c_str(), 1);
        // Pin modes and levels set by an earlier test would otherwise still be seen by the tests
        // that check select pins.
        zuvtest::MemoryBoard().reset();
    }
    // Undoes what SetUp changed for the whole process; without it later tests would look for
    // devices and programs under a temporary directory that is gone. Warnings are not cleared
    // here, so a test that needs a clean start removes its own warning first.
    void TearDown() override {
        SetSystemRoot("");
        setenv("PATH", oldPath.c_str(), 1);
    }

    // Plain concatenation on purpose: the paths given here start with a slash, and joining them
    // with the / operator of fs::path would drop the temporary directory and name the real /sys or
    // /dev.
    std::string root(const std::string& path) { return dir.path() + path; }
    // Makes the missing parent directories first, so a test can name a deep sysfs path in one
    // call. Calling it again for the same path changes the contents, which is how tests let a
    // device give a new reading.
    void file(const std::string& path, const std::string& contents) {
        fs::create_directories(fs::path(root(path)).parent_path());
        zuvtest::writeFile(root(path), contents);
    }
    // i2cdetect answering with a one-address grid: the address, or "--".
    void i2cdetect(const std::string& cell) {
        // The cell is placed under heading 8 of row 40, so the answer is about address 0x48 alone,
        // whatever address was asked for. Each call appends its arguments to i2cdetect.log, from
        // which tests read how often, on which bus and in what order probes ran.
        const std::string script = dir.file("bin/i2cdetect");
        zuvtest::writeFile(script, "#!/bin/sh\necho \"$@\" >> " + dir.file("i2cdetect.log") +
                                       "\necho '     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f'\n"
                                       "echo '40:                         " +
                                       cell + "                        '\n");
        // Without the execute bit a search along PATH passes over the script.
        chmod(script.c_str(), 0755);
    }
    // i2cdetect answering as the real one does: a grid with a cell for each
    // address from its first to its last argument (read as C numbers, so
    // "48" is decimal), the address where a device of that bus answers
    // (devices lists them by bus, "48 4b"), "--" where none does. Every
    // address it covers is appended to "probed" as "<bus> <address>".
    void i2cdetectGrid(const std::map<int, std::string>& devices) {
        // The list is stored with a space at both ends because the script looks for the cell with
        // a space on either side. "48 4b" becomes " 48 4b ", in which the first and the last
        // address match just like one in the middle.
        for (const auto& [bus, cells] : devices) {
            zuvtest::writeFile(dir.file("bus" + std::to_string(bus)), " " + cells + " ");
        }
        // The script finds its data from its own path: cutting /bin/i2cdetect off $0 leaves the
        // temporary directory. It takes the bus from the third argument and the range from the
        // fourth and fifth, so it depends on calls of the form "-y -r 2 0x4b 0x4b". For that call
        // it walks the rows 0 to 112, reaches 75 in row 64, appends "2 4b" to probed and prints 4b
        // if bus2 lists it.
        const std::string script = dir.file("bin/i2cdetect");
        zuvtest::writeFile(script, R"(#!/bin/sh
d=${0%/bin/i2cdetect}
echo "$@" >> "$d/i2cdetect.log"
bus=$3
present=$(cat "$d/bus$bus" 2>/dev/null)
first=$(($4)); last=$(($5))
echo '     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f'
row=0
while [ $row -lt 128 ]; do
  line=$(printf '%02x:' $row); a=$row
  while [ $a -lt $((row + 16)) ]; do
    cell='  '
    if [ $a -ge $first ] && [ $a -le $last ]; then
      cell=$(printf '%02x' $a); echo "$bus $cell" >> "$d/probed"
      case "$present" in *" $cell "*) ;; *) cell=--;; esac
    fi
    line="$line $cell"; a=$((a + 1))
  done
  echo "$line"; row=$((row + 16))
done
)");
        chmod(script.c_str(), 0755);
    }
    // Lays out channels 0 to channels - 1, each reading 0, so iio(7) gives in_voltage0_raw to
    // in_voltage6_raw. A test that needs another reading overwrites the file of that channel
    // afterwards.
    void iio(int channels) {
        for (int i = 0; i < channels; ++i) {
            file("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(i) + "_raw", "0\n");
        }
    }

    // Starts from an empty object each time, so a missing "sensors" key means that this report
    // added none and not that an older one was kept.
    static Json::Value report(Sensors& sensors) {
        Json::Value doc(Json::objectValue);
        sensors.reportSensors(doc);
        return doc;
    }

    zuvtest::TempDir dir;
    std::string oldPath;
};

// One row of the table below: the files to lay out, the description to load and the three parts of
// the report entry to compare. The value is the unrounded number and formatted the text made from
// it, so a row can tell a scaling error from a rounding error.
struct ValueCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // root path, contents
    const char* description;                                // the "sensors" array
    double value;
    const char* formatted;
    const char* label;
};

} // namespace

// An analog reading is scaled by (max - min + 1) / 4096: with 0 to 100, 2048 gives 101 * 2048 /
// 4096 = 50.5. The second row gives no min, max or precision and so also pins the defaults, 0 to
// 100 with one decimal. For the files read through a path the multiplier does the scaling: 41700 *
// 0.001 = 41.7, which precision 0 turns into "42" while the value stays 41.7.
TEST_F(SensorRoot, SensorValuesAndTheirText) {
    const std::vector<ValueCase> cases = {
        { "ain full scale is 100.975 (the span is max - min + 1)",
          { { "/sys/bus/iio/devices/iio:device0/in_voltage1_raw", "4095\n" } },
          R"([{"type": "ain", "address": "1", "min": 0, "max": 100, "precision": 3, "label": "AIN1"}])",
          101.0 * 4095 / 4096,
          "100.975",
          "AIN1" },
        { "ain mid scale",
          { { "/sys/bus/iio/devices/iio:device0/in_voltage1_raw", "2048" } },
          R"([{"type": "ain", "address": 1, "postfix": "V", "prefix": "~"}])",
          50.5,
          "~50.5V",
          "" },
        { "i2c value file times the multiplier",
          { { "/sys/class/hwmon/hwmon0/temp1_input", "41700\n" } },
          R"([{"type": "i2c", "address": "0x48", "path": "/sys/class/hwmon/hwmon0/temp1_input",
               "driver": "lm75", "multiplier": 0.001, "precision": 0, "label": "Cape"}])",
          41.7,
          "42",
          "Cape" },
        { "precision 3 pads",
          { { "/sys/class/hwmon/hwmon0/temp1_input", "41700\n" } },
          R"([{"type": "i2c", "address": "0x48", "path": "/sys/class/hwmon/hwmon0/temp1_input",
               "multiplier": 0.001, "precision": 3}])",
          41.7,
          "41.700",
          "" },
        { "hwmon number found at boot",
          { { "/sys/bus/i2c/devices/2-0048/hwmon/hwmon3/temp1_input", "25000" } },
          R"([{"type": "i2c", "address": "0x48", "path": "/sys/bus/i2c/devices/2-0048/hwmon/hwmon0/temp1_input",
               "multiplier": 0.001}])",
          25.0,
          "25.0",
          "" },
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share paths under /sys with different contents. Clearing the tree keeps a file
        // of one row from answering for the next, above all in the last row, where the path must
        // be found under another hwmon number than the one described.
        fs::remove_all(root("/sys"));
        for (const auto& [path, contents] : c.files) {
            file(path, contents);
        }
        // A new set of sensors for each row, so the count of one and the index 0 below refer to
        // this row's sensor.
        Sensors sensors;
        sensors.addSensors(parseJson(c.description), "sensors.json");
        ASSERT_EQ(sensors.sensorCount(), 1u);
        Json::Value doc = report(sensors);
        ASSERT_EQ(doc["sensors"].size(), 1u) << doc;
        const Json::Value& s = doc["sensors"][0];
        // Compared with a tolerance because a multiplier such as 0.001 has no exact binary form;
        // the text is compared exactly, as it is what gets shown.
        EXPECT_NEAR(s["value"].asDouble(), c.value, 1e-9);
        EXPECT_EQ(s["formatted"].asString(), c.formatted);
        EXPECT_EQ(s["label"].asString(), c.label);
    }
}

// Zones are numbered from 0 and the search ends at the first number without a zone, so zone 4 is
// not reported because zone 3 is missing. The kernel gives millidegrees, hence 41700 becomes 41.7.
// A type naming the SoC gives the label "SOC: ", while a CPU type and a missing type both give
// "CPU: ".
TEST_F(SensorRoot, ThermalZonesAreLabelledByTheirType) {
    file("/sys/class/thermal/thermal_zone0/temp", "41700\n");
    file("/sys/class/thermal/thermal_zone0/type", "soc-thermal\n");
    file("/sys/class/thermal/thermal_zone1/temp", "38000\n");
    file("/sys/class/thermal/thermal_zone1/type", "cpu_thermal_zone\n");
    file("/sys/class/thermal/thermal_zone2/temp", "30000\n"); // no type file
    file("/sys/class/thermal/thermal_zone4/temp", "1\n");     // after a gap: not looked for
    Sensors sensors;
    EXPECT_FALSE(report(sensors).isMember("sensors")) << "no sensors, no key";
    // Zones are not looked for when the object is made, which is why the report before this call
    // has no sensors.
    sensors.DetectHWSensors();
    Json::Value doc = report(sensors);
    ASSERT_EQ(doc["sensors"].size(), 3u) << doc;
    EXPECT_EQ(doc["sensors"][0], parseJson(R"({"label": "SOC: ", "prefix": "", "postfix": "", "value": 41.7,
                                               "valueType": "Temperature", "formatted": "41.7"})"));
    EXPECT_EQ(doc["sensors"][1]["label"].asString(), "CPU: ");
    EXPECT_EQ(doc["sensors"][2]["label"].asString(), "CPU: ");
    EXPECT_EQ(doc["sensors"][2]["formatted"].asString(), "30.0");
}

// Follows the path a sensor takes when its value file is missing: bus 2 is probed, the chip is
// declared through new_device, and as no driver creates the file here the chip is read over I2C
// instead. The model holds the word 0x0019, which stands for 25 degrees.
TEST_F(SensorRoot, AnLM75WithoutItsDriverIsReadDirectly) {
    auto buses = std::make_shared<zuvtest::I2CBuses>();
    zuvtest::ScopedI2COpener opener(buses);
    buses->add(2, 0x48, std::make_shared<zuvtest::LM75Model>(0x0019));
    i2cdetect("48");
    // An ordinary file takes the place of the kernel's new_device, so what is written to it can be
    // read back below. No hwmon file appears in return, which forces the direct read.
    file("/sys/bus/i2c/devices/i2c-2/new_device", "");

    Sensors sensors;
    sensors.addSensors(parseJson(R"([{"type": "i2c", "address": "0x48", "driver": "lm75",
        "path": "/sys/bus/i2c/devices/i2c-2/2-0048/hwmon/hwmon0/temp1_input"}])"));
    ASSERT_EQ(sensors.sensorCount(), 1u);
    Json::Value doc = report(sensors);
    // The device was declared to the kernel, whose driver never published
    // the file here; bus 2 was probed once.
    EXPECT_EQ(zuvtest::readFile(root("/sys/bus/i2c/devices/i2c-2/new_device")), "lm75 0x48");
    EXPECT_EQ(zuvtest::readFile(dir.file("i2cdetect.log")), "-y -r 2 0x48 0x48\n");
    EXPECT_EQ(doc["sensors"][0]["value"].asDouble(), 25.0);
    // One transaction is expected for the whole report: a word read of register 0 at the address
    // and bus of the sensor. Any extra read during detection would show up here too.
    EXPECT_EQ(buses->taken(), (std::vector<zuvtest::I2CTransaction>{ { 2, 0x48, "readWordData", 0, 0x0019 } }));

    // Bit 7 of the word is the sign: -0.5 degrees.
    buses->add(2, 0x48, std::make_shared<zuvtest::LM75Model>(0x80FF));
    // The low byte of the word holds the whole degrees as a signed number and the top bit of the
    // high byte adds a half. 0x80FF has the low byte 0xFF, which is -1, and the half makes it
    // -0.5; 0x0019 has 0x19, which is 25, and no half.
    EXPECT_EQ(LM75Degrees(0x80FF), -0.5);
    EXPECT_EQ(LM75Degrees(0x0019), 25.0);
}

TEST_F(SensorRoot, AnEmptyI2cdetectAnswerIsNoDevice) {
    auto buses = std::make_shared<zuvtest::I2CBuses>();
    zuvtest::ScopedI2COpener opener(buses);
    // Debian's i2cdetect on a machine without the bus prints nothing on its
    // standard output: nothing is declared on a bus that may not exist,
    // and no handle is opened.
    fs::create_symlink("/usr/sbin/i2cdetect", dir.file("bin/i2cdetect"));
    file("/sys/bus/i2c/devices/i2c-1/new_device", "");
    file("/sys/bus/i2c/devices/i2c-2/new_device", "");
    const std::string header = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
    // The answer is read by position in the grid and not by searching for the number. "UU" is what
    // i2cdetect prints for an address a kernel driver already holds, so it counts as a device. A
    // blank cell, "--" and an empty answer count as none, and the short row 70, which ends at 77,
    // must still be readable at its last cell.
    EXPECT_FALSE(I2cDetectShows("", 0x48));
    EXPECT_FALSE(I2cDetectShows(header + "40:                         --                        \n", 0x48));
    EXPECT_TRUE(I2cDetectShows(header + "40:                         48                        \n", 0x48));
    EXPECT_TRUE(I2cDetectShows(header + "40:                         UU                        \n", 0x48));
    EXPECT_FALSE(I2cDetectShows(header + "40:                         48                        \n", 0x49))
        << "a cell that was not probed";
    EXPECT_TRUE(I2cDetectShows(header + "70: -- -- -- -- -- -- -- 77\n", 0x77));
    EXPECT_FALSE(I2cDetectShows(header + "70: -- -- -- -- -- -- -- 77\n", 0x76));

    // Made without a Sensors object, so that detection can be run on its own and the state of the
    // sensor looked at before and after it.
    I2CSensor sensor(parseJson(R"({"type": "i2c", "address": "0x48", "driver": "lm75",
                                   "path": "/sys/bus/i2c/devices/i2c-2/2-0048/hwmon/hwmon0/temp1_input"})"));
    ASSERT_TRUE(sensor.needsDetection());
    // Detection settles the sensor even when nothing answers: needsDetection turns false, so it is
    // not tried again with each reading. Bus 1 is what is left once bus 2 does not answer, and the
    // value path is rewritten from i2c-2 to i2c-1 to match.
    DetectI2CSensors({ &sensor });
    EXPECT_FALSE(sensor.needsDetection());
    EXPECT_EQ(sensor.bus(), 1) << "bus 2 did not answer";
    EXPECT_NE(sensor.valuePath().find("/i2c-1/"), std::string::npos) << sensor.valuePath();
    EXPECT_FALSE(sensor.readsDirectly());
    EXPECT_EQ(zuvtest::readFile(root("/sys/bus/i2c/devices/i2c-1/new_device")), "");
    EXPECT_EQ(zuvtest::readFile(root("/sys/bus/i2c/devices/i2c-2/new_device")), "");
    EXPECT_TRUE(buses->opened.empty());
    // With no value file and no direct access the sensor has nothing to read, and its value is 0.
    EXPECT_EQ(sensor.getValue(), 0.0);
}

// Sensors whose value files are missing: each is probed at its own address
// alone, as its description writes it, on bus 2 and, where bus 2 does not
// show it, on bus 1. A probe reads a byte from every address it covers,
// which can upset a chip that only takes writes: the chips at 0x49 and 0x4a
// on bus 2, between the sensors' addresses, are never probed. An address
// written without its 0x is still hexadecimal to the probe and to the
// kernel, which would both take "4c" for decimal; two sensors of one chip
// probe it once.
TEST_F(SensorRoot, I2cSensorsProbeOnlyTheirOwnAddresses) {
    // The three models hold different words, 0x19, 0x1A and 0x1B, which read as 25, 26 and 27
    // degrees. A sensor that was given the wrong address or bus would therefore show the wrong
    // number and not pass by chance.
    auto buses = std::make_shared<zuvtest::I2CBuses>();
    zuvtest::ScopedI2COpener opener(buses);
    buses->add(2, 0x48, std::make_shared<zuvtest::LM75Model>(0x0019));
    buses->add(2, 0x4B, std::make_shared<zuvtest::LM75Model>(0x001A));
    buses->add(1, 0x4C, std::make_shared<zuvtest::LM75Model>(0x001B));
    // The grid lists 49 and 4a as answering although they have no model: a probe over a range
    // would find them and leave their addresses in the probed file.
    i2cdetectGrid({ { 2, "48 49 4a 4b" }, { 1, "4c" } });
    file("/sys/bus/i2c/devices/i2c-1/new_device", "");
    file("/sys/bus/i2c/devices/i2c-2/new_device", "");

    Sensors sensors;
    sensors.addSensors(parseJson(R"([
        {"type": "i2c", "address": "0x4b", "driver": "lm75", "path": "/sys/bus/i2c/devices/i2c-2/2-004b/hwmon/hwmon0/temp1_input"},
        {"type": "i2c", "address": "0x48", "driver": "lm75", "path": "/sys/bus/i2c/devices/i2c-2/2-0048/hwmon/hwmon0/temp1_input"},
        {"type": "i2c", "address": "4c", "driver": "lm75", "path": "/sys/bus/i2c/devices/i2c-2/2-004c/hwmon/hwmon0/temp1_input"},
        {"type": "i2c", "address": "0x48", "driver": "lm75", "path": "/sys/bus/i2c/devices/i2c-2/2-0048/hwmon/hwmon0/temp2_input"}])"));
    // The probes are done by the time this returns, so the log and the probed file are read after
    // it.
    const Json::Value doc = report(sensors);
    ASSERT_EQ(doc["sensors"].size(), 4u) << doc;
    // The values stand in the order of the descriptions: 26 for 0x4b, 25 for 0x48, 27 for the chip
    // on bus 1. The fourth sensor names the same chip as the second and gets its 25 without a
    // probe of its own.
    EXPECT_EQ(doc["sensors"][0]["value"].asDouble(), 26.0) << doc;
    EXPECT_EQ(doc["sensors"][1]["value"].asDouble(), 25.0) << doc;
    EXPECT_EQ(doc["sensors"][2]["value"].asDouble(), 27.0) << doc;
    EXPECT_EQ(doc["sensors"][3]["value"].asDouble(), 25.0) << doc;

    // The order is part of the check: bus 2 is asked for its three addresses first and bus 1 only
    // then, for the one address that bus 2 did not show. The fourth sensor adds no line.
    EXPECT_EQ(zuvtest::readFile(dir.file("i2cdetect.log")),
              "-y -r 2 0x4b 0x4b\n-y -r 2 0x48 0x48\n-y -r 2 0x4c 0x4c\n-y -r 1 0x4c 0x4c\n");
    const std::string probed = zuvtest::readFile(dir.file("probed"));
    ASSERT_FALSE(probed.empty()) << "the stand-in probed nothing";
    EXPECT_EQ(probed, "2 4b\n2 48\n2 4c\n1 4c\n");
    for (const char* between : { "2 49\n", "2 4a\n" }) {
        EXPECT_EQ(probed.find(between), std::string::npos) << "a probe covered " << between;
    }
    // The description says "4c", but the kernel must be given the 0x in front, without which it
    // would not take the text as hexadecimal.
    EXPECT_EQ(zuvtest::readFile(root("/sys/bus/i2c/devices/i2c-1/new_device")), "lm75 0x4c");
}

// Digits are read as hexadecimal with or without a prefix, so "48" is 72. The highest address that
// passes is 0x7f, the largest of seven bits, which is why 0x80 fails. The whole text must be a
// number, so anything after the digits makes it fail.
TEST(I2CAddressText, OnlyHexadecimalAddressesPass) {
    const std::vector<std::pair<std::string, int>> good = {
        { "0x48", 0x48 }, { "0X4a", 0x4A }, { "48", 0x48 }, { "7f", 0x7F }, { "0x5", 5 }
    };
    for (const auto& [text, want] : good) {
        // Starts at a value that is not an address, so the comparison below also proves that the
        // result was written.
        int a = -1;
        EXPECT_TRUE(ParseI2CAddress(text, a)) << text;
        EXPECT_EQ(a, want) << text;
    }
    for (const char* bad : { "", "0x", "0x480", "0x80", "zz", "0x48; reboot", "48 49", "-1", "0x4g" }) {
        int a = -1;
        EXPECT_FALSE(ParseI2CAddress(bad, a)) << bad;
    }
}

// ---- sensor sources ----

TEST_F(SensorRoot, RawIIOChannelsAreTheRoundedMeanOfThreeReads) {
    // Seven files give the channels 0 to 6. Buffers are switched off in the description, so the
    // source reads the raw files when it is updated and needs no callback from the loop.
    iio(7);
    IIOSensorSource source(parseJson(R"({"type": "iio", "useBuffers": false})"));
    EXPECT_EQ(source.channelCount(), 7);
    // A channel whose file answers 100, 104 and 108 in turn: a FIFO that
    // gets its next value once the last one was read.
    const std::string ch3 = root("/sys/bus/iio/devices/iio:device0/in_voltage3_raw");
    // The plain file made by iio() has to go first, since mkfifo fails on a path that exists.
    fs::remove(ch3);
    ASSERT_EQ(mkfifo(ch3.c_str(), 0600), 0);
    // The writer needs a thread of its own: opening a FIFO for writing blocks until a reader has
    // opened it, which happens inside update. After each value it waits until no byte is left
    // unread, since "100" and "104" written together could be taken in one read and the mean would
    // no longer be of three reads.
    std::thread writer([&] {
        int fd = open(ch3.c_str(), O_WRONLY | O_CLOEXEC);
        for (const char* v : { "100\n", "104\n", "108\n" }) {
            ASSERT_EQ(write(fd, v, strlen(v)), (ssize_t)strlen(v));
            int unread = 1;
            zuvtest::waitFor([&] { return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0; }, std::chrono::seconds(60),
                             std::chrono::milliseconds(1));
        }
        close(fd);
    });
    // A channel has to be enabled before an update reads it; the other six are left alone here.
    source.enable(3);
    {
        // Each read waits for its value, as the sensor thread's reads do.
        SensorStop stop;
        // The budget holds for the thread that makes it and for as long as the object lives. An
        // hour is far longer than the test takes, so a result can't come from a read that was cut
        // short.
        SensorReadBudget budget(stop, 3600 * 1000);
        source.update(false);
    }
    writer.join();
    // (100 + 104 + 108) / 3 = 104. Channel 7 is one past the last of seven and must give 0 instead
    // of reading beyond the table.
    EXPECT_EQ(source.getValue(3), 104);
    EXPECT_EQ(source.getValue(6), 0);
    EXPECT_EQ(source.getValue(7), 0) << "beyond the last channel";
}

// The arguments are the first sample, the number of samples and the distance between two samples
// of one channel. Three samples are averaged as they are. With five, one lowest and one highest
// are dropped: 100, 100, 200, 100, 0 loses 0 and 200 and gives 100. In the interleaved array,
// starting at index 1 with distance 2 picks the second channel, and starting at 0 picks 1 to 5,
// whose trimmed mean is 3.
TEST(IIOSensorSourceMath, TrimmedMeanDropsTheExtremesFromFourScans) {
    const uint16_t three[] = { 100, 104, 108 };
    EXPECT_EQ(IIOSensorSource::TrimmedMean(three, 3, 1), 104);
    const uint16_t five[] = { 100, 100, 200, 100, 0 };
    EXPECT_EQ(IIOSensorSource::TrimmedMean(five, 5, 1), 100);
    const uint16_t interleaved[] = { 1, 100, 2, 100, 3, 200, 4, 100, 5, 0 };
    EXPECT_EQ(IIOSensorSource::TrimmedMean(interleaved + 1, 5, 2), 100);
    EXPECT_EQ(IIOSensorSource::TrimmedMean(interleaved, 5, 2), 3);
}

TEST_F(SensorRoot, AnIIOSourceWithoutADeviceReadsZeroAndWarnsOnce) {
    // The build machines have no iio device: "iio" has no channels.
    Sensors sensors;
    // No source is described before the sensor names "iio", so adding the sensor has to create it.
    // The sensor is kept although its channel does not exist, and it reads 0.
    sensors.addSensors(parseJson(R"([{"type": "sensor", "sensor": "iio", "channel": 2, "label": "V"}])"));
    ASSERT_EQ(sensors.sourceCount(), 1u) << "\"iio\" is made on demand";
    SensorSource* iioSource = sensors.getSensorSource("iio");
    ASSERT_NE(iioSource, nullptr);
    EXPECT_EQ(dynamic_cast<IIOSensorSource*>(iioSource)->channelCount(), 0);
    EXPECT_EQ(report(sensors)["sensors"][0]["value"].asDouble(), 0.0);
    // A negative channel is answered with 0 as well, so callers need not check the number first.
    EXPECT_EQ(iioSource->getValue(-1), 0);
    bool warned = false;
    for (const std::string& w : WarningHolder::GetWarnings()) {
        warned |= w.find("Sensor source iio has no channel 2") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

// The presence of the buffer and scan_elements files makes the source use buffered mode. A FIFO
// stands in for the character device, so the test decides how many bytes a read can find and can
// split a scan in two.
TEST_F(SensorRoot, ABufferedSourceSkipsPartialScans) {
    iio(3);
    file("/sys/bus/iio/devices/iio:device0/buffer/enable", "0");
    file("/sys/bus/iio/devices/iio:device0/buffer/length", "0");
    for (int i = 0; i < 3; ++i) {
        file("/sys/bus/iio/devices/iio:device0/scan_elements/in_voltage" + std::to_string(i) + "_en", "0");
    }
    const std::string dev = root("/dev/iio:device0");
    fs::create_directories(root("/dev"));
    ASSERT_EQ(mkfifo(dev.c_str(), 0600), 0);

    Sensors sensors;
    sensors.addSensors(parseJson(R"([{"type": "sensor", "sensor": "iio", "channel": 0},
                                      {"type": "sensor", "sensor": "iio", "channel": 2, "scale": 2, "offset": 10}])"));
    auto* source = dynamic_cast<IIOSensorSource*>(sensors.getSensorSource("iio"));
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->buffered());
    // The switches are written with their terminating zero byte, hence two bytes. The length has
    // to be given, because a string built from the literal alone would end before the zero. The
    // scan element is already on before Init, as the kernel refuses to change it while the buffer
    // runs.
    EXPECT_EQ(zuvtest::readFile(root("/sys/bus/iio/devices/iio:device0/scan_elements/in_voltage2_en")),
              std::string("1\0", 2));
    FDCallbackMap callbacks;
    MapReactor reactor(callbacks);
    // Init sets the buffer length, turns the buffer on and registers the device with the reactor;
    // the map then holds one callback, keyed by the descriptor it waits for.
    sensors.Init(reactor);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(zuvtest::readFile(root("/sys/bus/iio/devices/iio:device0/buffer/length")), std::string("8\0", 2));
    EXPECT_EQ(zuvtest::readFile(root("/sys/bus/iio/devices/iio:device0/buffer/enable")), std::string("1\0", 2));

    int w = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    // Channels 0 and 2 are enabled; five scans, then half a scan.
    const uint16_t scans[] = { 100, 7, 100, 7, 200, 7, 100, 7, 0, 7, 500 };
    ASSERT_EQ(write(w, scans, sizeof(scans)), (ssize_t)sizeof(scans));
    // Called with its own descriptor, as the loop does when the device is readable.
    callbacks.begin()->second(callbacks.begin()->first);
    Json::Value doc = report(sensors);
    EXPECT_EQ(doc["sensors"][0]["value"].asDouble(), 100.0);
    // The offset is taken off before scaling: (7 - 10) * 2 = -6. A sensor of this kind may be
    // negative, unlike the current of a port.
    EXPECT_EQ(doc["sensors"][1]["value"].asDouble(), (7 - 10) * 2.0);
    // The rest of the half scan completes it.
    const uint16_t rest[] = { 9 };
    // The 500 left over from the last read is joined with this 9. Were it dropped, the 9 would be
    // taken for channel 0 and the channels would stay swapped from then on.
    ASSERT_EQ(write(w, rest, sizeof(rest)), (ssize_t)sizeof(rest));
    callbacks.begin()->second(callbacks.begin()->first);
    EXPECT_EQ(source->getValue(0), 500);
    EXPECT_EQ(source->getValue(2), 9);
    // A read with less than a scan changes nothing.
    const uint8_t one = 1;
    ASSERT_EQ(write(w, &one, 1), 1);
    callbacks.begin()->second(callbacks.begin()->first);
    EXPECT_EQ(source->getValue(0), 500);
    close(w);
}

// A buffered device that ends (the FIFO loses its writer) is dropped from
// the loop, which would wake for it again and again, with a warning; a
// timer opens it again. With a multiplexer in front, the multiplexer's
// callback goes and comes back the same way.
TEST_F(SensorRoot, ABufferedDeviceThatEndsLeavesTheLoopWithAWarningAndIsOpenedAgain) {
    // The same course is run for both ways of reading, since behind a multiplexer the callback
    // belongs to the multiplexer and not to the source. The trees are cleared because mkfifo would
    // fail on the FIFO of the first round.
    for (const bool behindMux : { false, true }) {
        SCOPED_TRACE(behindMux ? "behind a multiplexer" : "read by a sensor");
        fs::remove_all(root("/sys"));
        fs::remove_all(root("/dev"));
        for (const char* f :
             { "/in_voltage0_raw", "/buffer/enable", "/buffer/length", "/scan_elements/in_voltage0_en" }) {
            file(std::string("/sys/bus/iio/devices/iio:device0") + f, "0");
        }
        fs::create_directories(root("/dev"));
        const std::string fifo = root("/dev/iio:device0");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

        Sensors sensors;
        if (behindMux) {
            sensors.addSensorSources(parseJson(
                R"([{"type": "mux", "id": "m", "source": "iio", "channels": 1, "muxCount": 1, "muxPins": ["M-1"]}])"));
            // The second source is "iio", made on demand because the multiplexer names it.
            ASSERT_EQ(sensors.sourceCount(), 2u);
        }
        sensors.addSensors(parseJson(behindMux ? R"([{"type": "sensor", "sensor": "m", "channel": 0}])"
                                               : R"([{"type": "sensor", "sensor": "iio", "channel": 0}])"));
        auto* source = dynamic_cast<IIOSensorSource*>(sensors.getSensorSource("iio"));
        ASSERT_NE(source, nullptr);
        ASSERT_TRUE(source->buffered());
        FDCallbackMap callbacks;
        MapReactor reactor(callbacks);
        sensors.Init(reactor);
        // One callback in both cases: the source and the multiplexer must not both watch the same
        // device.
        ASSERT_EQ(callbacks.size(), 1u);

        // One pass of the loop over a readable device (a copy: a callback may
        // remove its own entry).
        auto pass = [&] {
            const FDCallbackMap ready = callbacks;
            for (const auto& [fd, callback] : ready) {
                callback(fd);
            }
        };
        // Opening for writing does not block here, because the source has held the reading end
        // since Init.
        int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(w, 0);
        const uint16_t scans[] = { 100, 100, 100 };
        ASSERT_EQ(write(w, scans, sizeof(scans)), (ssize_t)sizeof(scans));
        pass();
        EXPECT_EQ(source->getValue(0), 100);
        close(w);
        // With the last writer gone a read of the FIFO gives end of file, and goes on giving it.
        // The callback therefore has to take itself out of the map during this pass.
        pass(); // the device ends
        EXPECT_TRUE(callbacks.empty()) << "the ended device is still watched";
        const std::string warning = "Sensor source iio stopped reading /dev/iio:device0 (it ended); its values are "
                                    "kept and the device is opened again every 5 seconds";
        auto warned = [&] {
            for (const std::string& text : WarningHolder::GetWarnings()) {
                if (text == warning) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(warned());
        EXPECT_EQ(source->getValue(0), 100) << "kept";

        // The timers are run with a time one minute ahead, which makes the five second timer due
        // without waiting for it.
        Timers::INSTANCE.fireTimersInternal(GetTimeMS() + 60000); // the reopen is due
        ASSERT_EQ(callbacks.size(), 1u) << "opened again";
        // Opening the device again takes back the warning, so it describes the present state and
        // not the past. The values written next show that the new descriptor is really read.
        EXPECT_FALSE(warned());
        w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(w, 0);
        const uint16_t later[] = { 300, 300, 300 };
        ASSERT_EQ(write(w, later, sizeof(later)), (ssize_t)sizeof(later));
        pass();
        EXPECT_EQ(source->getValue(0), 300);
        close(w);
    }
}

// Channels are numbered through the groups: group * 4 + input, so channel 5 is input 1 of group 1.
// The number of the current group is put on the select pins in binary, with the first pin as the
// lowest bit. Four groups need two pins.
TEST_F(SensorRoot, AMuxSwitchesGroupsThroughItsPins) {
    iio(4);
    auto& board = zuvtest::MemoryBoard();
    Sensors sensors;
    sensors.addSensorSources(parseJson(R"([
        {"type": "iio", "id": "adc", "useBuffers": false},
        {"type": "mux", "id": "mux", "source": "adc", "channels": 4, "muxCount": 4, "muxPins": ["M-1", "M-2"]}])"));
    ASSERT_EQ(sensors.sourceCount(), 2u);
    auto* mux = dynamic_cast<MuxSensorSource*>(sensors.getSensorSource("mux"));
    ASSERT_NE(mux, nullptr);
    EXPECT_EQ(board.pin(1).mode, "gpio");
    EXPECT_TRUE(board.pin(1).output);

    // Input 1 of group 1 is channel 5, and enabling it enables input 1.
    sensors.addSensors(parseJson(R"([{"type": "sensor", "sensor": "mux", "channel": 5}])"));
    file("/sys/bus/iio/devices/iio:device0/in_voltage1_raw", "333");
    FDCallbackMap callbacks;
    MapReactor reactor(callbacks);
    sensors.Init(reactor);
    EXPECT_TRUE(callbacks.empty()) << "raw mode: update drives the switching";
    // After four readings of one group the multiplexer moves to the next, so the fourth update
    // ends with group 1 selected: first pin high, second low.
    for (int i = 0; i < 4; ++i) {
        sensors.updateSensorSources(false); // four readings of group 0
    }
    EXPECT_EQ(mux->currentGroup(), 1);
    EXPECT_EQ(board.pin(1).getValue(), 1);
    EXPECT_EQ(board.pin(2).getValue(), 0);
    // Group 1 has just been selected and nothing has been read in it yet, so the channel is still
    // 0. The next update reads input 1 with these pin levels and gives 333.
    EXPECT_EQ(mux->getValue(5), 0);
    sensors.updateSensorSources(false);
    EXPECT_EQ(mux->getValue(5), 333);
    // Channel 1 is the same input in group 0, whose file also holds 333. It stays 0 because no
    // sensor enabled it.
    EXPECT_EQ(mux->getValue(1), 0) << "not enabled";
    EXPECT_EQ(mux->getValue(99), 0);

    // Group 3 drives both pins high, group 2 only the second; a lock holds.
    sensors.lockToGroup(3);
    EXPECT_EQ(board.pin(1).getValue(), 1);
    EXPECT_EQ(board.pin(2).getValue(), 1);
    sensors.lockToGroup(2);
    EXPECT_EQ(board.pin(1).getValue(), 0);
    EXPECT_EQ(board.pin(2).getValue(), 1);
    // Eight updates would be enough to change the group twice if the lock did not hold.
    for (int i = 0; i < 8; ++i) {
        sensors.updateSensorSources(false);
    }
    EXPECT_EQ(mux->currentGroup(), 2);
    // -1 has an effect only while a lock is held: the first call releases it and goes on from
    // group 2 to 3, and the second leaves the group as it is.
    sensors.lockToGroup(-1); // unlocks and moves on
    EXPECT_EQ(mux->currentGroup(), 3);
    sensors.lockToGroup(-1); // not locked: nothing
    EXPECT_EQ(mux->currentGroup(), 3);
}

// Two groups of eight inputs give the channels 0 to 15. The number 16 is the first beyond them,
// and the large ones show that the check comes before anything is sized or multiplied by the
// channel.
TEST_F(SensorRoot, AMuxRefusesChannelsBeyondItsGroupsWithAWarning) {
    iio(8);
    file("/sys/bus/iio/devices/iio:device0/in_voltage7_raw", "777");
    Sensors sensors;
    sensors.addSensorSources(parseJson(R"([
        {"type": "iio", "id": "adc", "useBuffers": false},
        {"type": "mux", "id": "mux", "source": "adc", "channels": 8, "muxCount": 2, "muxPins": ["M-1"]}])"));
    ASSERT_EQ(sensors.sourceCount(), 2u);
    // Numbers that would size the table of values: refused, and they read 0.
    for (const char* channel : { "16", "150000000", "2147483647" }) {
        SCOPED_TRACE(channel);
        sensors.addSensors(
            parseJson(std::string(R"([{"type": "sensor", "sensor": "mux", "channel": )") + channel + "}]"));
        const std::string warning =
            std::string("Sensor source mux has no channel ") + channel + " (it has 16); that channel reads 0";
        // The whole text is compared, including the number, so the warning of one channel can't
        // stand for another; it is removed afterwards to leave the list as it was.
        bool warned = false;
        for (const std::string& w : WarningHolder::GetWarnings()) {
            warned |= w == warning;
        }
        EXPECT_TRUE(warned) << warning;
        WarningHolder::RemoveWarning(warning);
    }
    // A port's current sensor reaches the same channels.
    auto port = MakeSensorCurrentMonitor(sensors, "Port #1", parseJson(R"({"sensor": "mux", "channel": 2147483646})"));
    bool warned = false;
    for (const std::string& w : WarningHolder::GetWarnings()) {
        warned |= w == "Sensor source mux has no channel 2147483646 (it has 16); that channel reads 0";
    }
    EXPECT_TRUE(warned);
    ASSERT_NE(port, nullptr);

    // The last channel there is still read: input 7 of group 1.
    sensors.addSensors(parseJson(R"([{"type": "sensor", "sensor": "mux", "channel": 15, "label": "last"}])"));
    // Locking to group 1 lets a single update reach channel 15, which is 1 * 8 + 7; otherwise
    // group 0 would have to be read several times first.
    sensors.lockToGroup(1);
    sensors.updateSensorSources(false);
    EXPECT_EQ(sensors.getSensorSource("mux")->getValue(15), 777);
    EXPECT_EQ(port->getRawValue(), 0.0f);
    Json::Value doc = report(sensors);
    // The three refused sensors stay in the report with the value 0, so the good one is the fourth
    // entry, at index 3.
    ASSERT_EQ(doc["sensors"].size(), 4u) << doc;
    EXPECT_EQ(doc["sensors"][0]["value"].asDouble(), 0.0);
    EXPECT_EQ(doc["sensors"][3]["value"].asDouble(), 777.0);
}

TEST_F(SensorRoot, ADSReadsEveryInputWithItsCommandByte) {
    auto buses = std::make_shared<zuvtest::I2CBuses>();
    zuvtest::ScopedI2COpener opener(buses);
    auto ads28 = std::make_shared<zuvtest::ADSModel>(12);
    auto ads30 = std::make_shared<zuvtest::ADSModel>(8);
    // Every input gets a value of its own within the range of its converter, 4095 down to 595 and
    // 255 down to 45. Reading inputs in the wrong order would therefore show in the values as well
    // as in the commands.
    for (int i = 0; i < 8; ++i) {
        ads28->values[i] = 4095 - i * 500;
        ads30->values[i] = 255 - i * 30;
    }
    buses->add(1, 0x4A, ads28);
    buses->add(2, 0x48, ads30);
    Sensors sensors;
    sensors.addSensorSources(parseJson(R"([
        {"type": "ads7828", "id": "a", "i2cBus": 1, "i2cAddress": "0x4A", "internalRefVoltage": true},
        {"type": "ads7830", "id": "b", "i2cBus": 2, "i2cAddress": 72}])"));
    ASSERT_EQ(sensors.sourceCount(), 2u);
    // The devices are opened when the sources are made and in the order of their descriptions. The
    // address may be a hexadecimal text or a number: 72 is 0x48.
    EXPECT_EQ(buses->opened, (std::vector<std::pair<int, int>>{ { 1, 0x4A }, { 2, 0x48 } }));

    sensors.getSensorSource("a")->update(true);
    // The inputs are not in plain binary order in the command: the lowest bit of the input goes to
    // bit 6 and the upper two to bits 5 and 4. For input 3 that is 0x80 + 0x40 + 0x10 + 0x0C =
    // 0xDC. Bit 3 turns on the internal reference, so the second converter, without it, expects
    // the same bytes less 0x08.
    const std::vector<int> commands = { 0x8C, 0xCC, 0x9C, 0xDC, 0xAC, 0xEC, 0xBC, 0xFC };
    // taken() hands over the transactions since it was last called, so the counts below belong to
    // one update each. A forced update takes three samples of eight inputs, which makes 24.
    std::vector<zuvtest::I2CTransaction> taken = buses->taken();
    ASSERT_EQ(taken.size(), 24u) << "three samples of eight inputs";
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(taken[i].op, "readWordData");
        EXPECT_EQ(taken[i].command, commands[i]) << i;
        EXPECT_EQ(sensors.getSensorSource("a")->getValue(i), 4095 - i * 500);
    }
    sensors.getSensorSource("b")->update(true);
    taken = buses->taken();
    ASSERT_EQ(taken.size(), 24u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(taken[i].op, "readByteData");
        EXPECT_EQ(taken[i].command, commands[i] & ~0x08) << "external reference";
        EXPECT_EQ(sensors.getSensorSource("b")->getValue(i), 255 - i * 30);
    }
    // Recent samples are reused: an unforced update takes one more.
    sensors.getSensorSource("b")->update(false);
    // Three full samples would again be 24 transactions, so this is an upper limit on what the
    // unforced update may cost. The converter has the inputs 0 to 7, and 8 reads 0.
    EXPECT_LE(buses->taken().size(), 24u);
    EXPECT_EQ(sensors.getSensorSource("b")->getValue(8), 0);

    // A converter that stops answering keeps its last readings: the update
    // gives up instead of waiting for three good samples for ever.
    ads28->answers = false;
    sensors.getSensorSource("a")->update(true);
    // The first failed transfer ends the update, so one transaction is seen and not one for each
    // input. Input 7 still shows 4095 - 3500 = 595 from the earlier update.
    EXPECT_EQ(buses->taken().size(), 1u);
    EXPECT_EQ(sensors.getSensorSource("a")->getValue(7), 4095 - 7 * 500);
}

// ---- bad descriptions ----

TEST_F(SensorRoot, BadDescriptionsAreWarnedAboutAndSkipped) {
    iio(1);
    file("/sys/class/hwmon/hwmon0/temp1_input", "20000");
    auto buses = std::make_shared<zuvtest::I2CBuses>();
    zuvtest::ScopedI2COpener opener(buses);
    // A row has either a bad source or a bad sensor; the other list is empty. The warning is the
    // beginning of the expected text, up to the reason, so what follows it may change without
    // breaking the test.
    struct Case {
        const char* name;
        const char* sources;
        const char* sensors;
        const char* warning;
    };
    const std::vector<Case> cases = {
        { "unknown type", "[]", R"([{"type": "thermometer"}])",
          "sensors.json, sensor 1: unknown type \"thermometer\"" },
        { "missing path", "[]", R"([{"type": "i2c", "address": "0x48", "label": "Cape"}])",
          "sensors.json, sensor 1 (Cape): it has no \"path\"" },
        { "negative precision", "[]", R"([{"type": "ain", "address": 0, "precision": -1}])",
          "sensors.json, sensor 1: precision -1 is not between 0 and 15" },
        { "ADS address not hexadecimal", R"([{"type": "ads7828", "i2cBus": 1, "i2cAddress": "0xZZ"}])", "[]",
          "sensors.json, sensor source 1: I2C address \"0xZZ\" is not hexadecimal" },
        { "mux with too many pins",
          R"([{"type": "mux", "source": "iio", "channels": 8, "muxCount": 2,
               "muxPins": ["M-1","M-2","M-3","M-4","M-5","M-6","M-7","M-8","M-9"]}])",
          "[]", "sensors.json, sensor source 1: it has 9 select pins, at most 8 are used" },
        { "mux with an unknown pin",
          R"([{"type": "mux", "source": "iio", "channels": 8, "muxCount": 2, "muxPins": ["M-1", "P9-99"]}])", "[]",
          "sensors.json, sensor source 1: select pin \"P9-99\" is not a pin of this board" },
        { "mux wider than a converter",
          R"([{"type": "mux", "source": "iio", "channels": 2147483647, "muxCount": 2, "muxPins": ["M-1"]}])", "[]",
          "sensors.json, sensor source 1: \"channels\" 2147483647 is more than the 16 inputs a converter has" },
        { "mux over an unknown source",
          R"([{"type": "mux", "source": "adc9", "channels": 8, "muxCount": 2, "muxPins": ["M-1"]}])", "[]",
          "sensors.json, sensor source 1: its source \"adc9\" is not a sensor source described before it" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sensors sensors;
        // Each bad item sits between two good ones, which still work.
        Json::Value sources = parseJson(c.sources);
        Json::Value list = parseJson(c.sensors);
        Json::Value all(Json::arrayValue);
        all.append(parseJson(R"({"type": "ain", "address": 0, "label": "first"})"));
        for (const Json::Value& s : list) {
            all.append(s);
        }
        all.append(parseJson(R"({"type": "i2c", "address": "0x48", "multiplier": 0.001, "label": "last",
                                 "path": "/sys/class/hwmon/hwmon0/temp1_input"})"));
        sensors.addSensorSources(sources, "sensors.json");
        // Sources without an id are named by their type.
        EXPECT_EQ(sensors.getSensorSource("mux"), nullptr);
        EXPECT_EQ(sensors.getSensorSource("ads7828"), nullptr);
        sensors.addSensors(list, "sensors.json");
        EXPECT_EQ(sensors.sensorCount(), 0u);
        Sensors others;
        others.addSensors(all, "other.json");
        ASSERT_EQ(others.sensorCount(), 2u);
        Json::Value doc = report(others);
        EXPECT_EQ(doc["sensors"][0]["label"].asString(), "first");
        EXPECT_EQ(doc["sensors"][1]["value"].asDouble(), 20.0);
        bool warned = false;
        for (const std::string& w : WarningHolder::GetWarnings()) {
            // rfind with position 0 can match at the start alone, so this tests for a prefix. The
            // items are counted from 1 in the text, and the file name is the one passed in, which
            // sets these warnings apart from those about other.json.
            warned |= w.rfind(c.warning, 0) == 0;
        }
        EXPECT_TRUE(warned) << c.warning;
    }

    // A file that can't be parsed at all is a separate case: it adds no sensor and gives one
    // warning for the file, named by the second argument and not by its full path.
    file("/media/config/sensors.json", "{ \"sensors\": [ this is not JSON");
    Sensors sensors;
    sensors.addSensorFile(root("/media/config/sensors.json"), "config/sensors.json", false);
    EXPECT_EQ(sensors.sensorCount(), 0u);
    bool warned = false;
    for (const std::string& w : WarningHolder::GetWarnings()) {
        warned |= w == "config/sensors.json is not a JSON object; its sensors are skipped";
    }
    EXPECT_TRUE(warned);
}

TEST_F(SensorRoot, APortCurrentReadsItsSourceChannel) {
    iio(3);
    file("/sys/bus/iio/devices/iio:device0/in_voltage2_raw", "1500");
    Sensors sensors;
    sensors.addSensorSources(parseJson(R"([{"type": "iio", "id": "adc", "useBuffers": false}])"));
    // The offset is taken from the raw reading before scaling: (1500 - 1000) * 2 = 1000 mA. With
    // 900 the same sum is -200, which is reported as 0. getRawValue gives the reading before
    // either step.
    auto monitor = MakeSensorCurrentMonitor(
        sensors, "Port #1", parseJson(R"({"sensor": "adc", "channel": 2, "offset": 1000, "scale": 2})"));
    ASSERT_NE(monitor, nullptr);
    sensors.updateSensorSources(true);
    EXPECT_EQ(monitor->getRawValue(), 1500.0f);
    EXPECT_EQ(monitor->current(), 1000.0f);
    file("/sys/bus/iio/devices/iio:device0/in_voltage2_raw", "900");
    sensors.updateSensorSources(true);
    EXPECT_EQ(monitor->current(), 0.0f) << "below the offset is 0 mA, never negative";

    // Null tells the caller that there is no monitor for this port; the warning says which port
    // and which source name were meant.
    EXPECT_EQ(MakeSensorCurrentMonitor(sensors, "Port #2", parseJson(R"({"sensor": "adc7", "channel": 0})")), nullptr);
    bool warned = false;
    for (const std::string& w : WarningHolder::GetWarnings()) {
        warned |= w == "The current sensor of Port #2 names no sensor source \"adc7\"";
    }
    EXPECT_TRUE(warned);
}
// ---- the sensor thread ----

namespace {

// An ADS7828 whose transfer of input 0 (the first of a sample) stops at a
// gate the test holds, once armed; counts the transfers from that one on.
class HeldADSModel : public zuvtest::ADSModel {
public:
    // A 12-bit model with an additional gate. Until held is set it answers at once, so the first
    // round of the sensor thread can complete before the test closes the gate.
    HeldADSModel() : ADSModel(12) {}
    // atGate is set before arriving, so one transfer waits and those after it pass. Waiting for
    // the command of input 0 puts the stop at the beginning of a sample, where seven more
    // transfers would follow if the update were not ended; passed would then exceed 1.
    int readWordData(int command) override {
        if (held.load() && !atGate.load() && command == ADS7828Sensor::CommandByte(0, false)) {
            atGate = true;
            gate.arrive();
        }
        if (atGate.load()) {
            ++passed;
        }
        return ADSModel::readWordData(command);
    }
    // Set by the test and read on the sensor thread, hence atomic, as are the two below.
    std::atomic<bool> held{ false };
    std::atomic<bool> atGate{ false };
    std::atomic<int> passed{ 0 };
    HoldGate gate;
};

} // namespace

TEST_F(SensorRoot, ReportsAnswerWhileTheSensorThreadWaitsForAConverterAndCloseEndsTheRead) {
    auto buses = std::make_shared<zuvtest::I2CBuses>();
    zuvtest::ScopedI2COpener opener(buses);
    auto ads = std::make_shared<HeldADSModel>();
    ads->values[3] = 1234;
    buses->add(1, 0x48, ads);
    Sensors sensors;
    sensors.addSensorSources(parseJson(R"([{"type": "ads7828", "id": "a", "i2cBus": 1, "i2cAddress": "0x48"}])"));
    sensors.addSensors(parseJson(R"([{"type": "sensor", "sensor": "a", "channel": 3, "label": "I"}])"));
    // Rounds follow each other closely; a read is never cut by its budget.
    sensors.Start(10, 3600 * 1000);
    ASSERT_TRUE(sensors.isReading());
    EXPECT_EQ(report(sensors)["sensors"][0]["value"].asDouble(), 1234.0) << "the first round is in";

    ads->held = true;
    ASSERT_TRUE(ads->gate.reached()) << "the sensor thread waits in a transfer";
    // Runs on another thread so that a report that blocks is noticed as a timeout and not as a
    // hanging test.
    auto reported = std::async(std::launch::async, [&] { return report(sensors); });
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a report waited for the converter";
    EXPECT_EQ(reported.get()["sensors"][0]["value"].asDouble(), 1234.0) << "the last value read";

    // The stop ends the update after the transfer under way.
    auto closed = std::async(std::launch::async, [&] { sensors.Close(); });
    // The stop must be seen as requested before the gate opens. Released earlier, the sensor
    // thread could begin the next transfer before it learns of the stop, and the count of one
    // below would fail now and then.
    ASSERT_TRUE(zuvtest::waitFor([&] { return sensors.isStopping(); }, std::chrono::seconds(30)));
    ads->gate.release();
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(sensors.isReading());
    EXPECT_EQ(ads->passed.load(), 1) << "the sample was given up after the transfer under way";
}

// Device files that never answer: FIFOs that nobody writes to, in place of
// the files of a converter, a hwmon device or a thermal zone that stall.
// Making the sensors, reading the others and the stop each go on within a
// budget; a zone that does not answer is left out with a warning.
TEST_F(SensorRoot, ADeviceFileThatNeverAnswersHoldsUpNeitherTheOtherSensorsNorTheStop) {
    const std::string iio0 = "/sys/bus/iio/devices/iio:device0";
    // The row says which paths are FIFOs and which are plain files. A thermal zone that does not
    // answer is left out of the report, so one entry remains; a described sensor stays in it
    // without a value, so there are two.
    struct Case {
        const char* name;
        std::vector<std::string> fifos;
        std::vector<std::pair<std::string, std::string>> files;
        const char* sensors;
        size_t reported; // the analog input that answers is the last
        const char* warning;
    };
    const std::vector<Case> cases = {
        { "an analog input", { iio0 + "/in_voltage0_raw" }, {}, R"([{"type": "ain", "address": "0"}])", 2, nullptr },
        { "a raw converter channel",
          { iio0 + "/in_voltage0_raw" },
          {},
          R"([{"type": "sensor", "sensor": "iio", "channel": 0}])",
          2,
          nullptr },
        { "the switches of a buffered converter",
          { iio0 + "/buffer/enable", iio0 + "/scan_elements/in_voltage0_en", "/dev/iio:device0" },
          { { iio0 + "/in_voltage0_raw", "0" } },
          R"([{"type": "sensor", "sensor": "iio", "channel": 0}])",
          2,
          nullptr },
        { "a hwmon value file",
          { "/sys/class/hwmon/hwmon0/temp1_input" },
          {},
          R"([{"type": "i2c", "address": "0x48", "path": "/sys/class/hwmon/hwmon0/temp1_input"}])",
          2,
          nullptr },
        { "a thermal zone's type",
          { "/sys/class/thermal/thermal_zone0/type" },
          { { "/sys/class/thermal/thermal_zone0/temp", "40000" } },
          "[]",
          1,
          "Thermal zone thermal_zone0: its type did not answer within 1000 ms; it is skipped" },
        { "a thermal zone's temperature",
          { "/sys/class/thermal/thermal_zone0/temp" },
          { { "/sys/class/thermal/thermal_zone0/type", "cpu_thermal" } },
          "[]",
          1,
          "Thermal zone thermal_zone0: its temperature did not answer within 1000 ms; it is skipped" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root("/sys"));
        fs::remove_all(root("/dev"));
        // A warning left over from an earlier test would satisfy the check at the end without this
        // row having caused it.
        if (c.warning) {
            WarningHolder::RemoveWarning(c.warning);
        }
        // The analog input that works: 2048 gives 50.5. It is added last, so a read that waits for
        // the silent device for ever would keep it from getting a value.
        file(iio0 + "/in_voltage1_raw", "2048");
        for (const auto& [path, contents] : c.files) {
            file(path, contents);
        }
        for (const std::string& path : c.fifos) {
            fs::create_directories(fs::path(root(path)).parent_path());
            ASSERT_EQ(mkfifo(root(path).c_str(), 0600), 0) << path;
        }
        // The whole life of the sensors runs inside, with a limit of 60 seconds, since any of the
        // steps could be the one that hangs: finding zones, making a source, Init, the first round
        // or Close.
        zuvtest::expectReturns(
            c.name,
            [&] {
                Sensors sensors;
                sensors.DetectHWSensors();
                sensors.addSensors(parseJson(c.sensors));
                sensors.addSensors(parseJson(R"([{"type": "ain", "address": "1", "label": "A1"}])"));
                FDCallbackMap callbacks;
                MapReactor reactor(callbacks);
                sensors.Init(reactor);
                // A budget of 50 ms for a round means that the silent device costs at most that
                // much each time before the rest goes on.
                sensors.Start(10, 50);
                Json::Value doc;
                // Polled, because the working input may get its first value in a later round than
                // the first. The size is checked before the index, so a report that is still short
                // is not read beyond its end.
                EXPECT_TRUE(zuvtest::waitFor(
                    [&] {
                        doc = report(sensors);
                        const Json::Value& all = doc["sensors"];
                        return all.size() == c.reported && all[(Json::ArrayIndex)c.reported - 1]["value"] == 50.5;
                    },
                    std::chrono::seconds(30)))
                    << doc;
                sensors.Close();
            },
            std::chrono::seconds(60));
        if (c.warning) {
            const auto warnings = WarningHolder::GetWarnings();
            EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end()) << c.warning;
        }
    }
}

// The thermal zones and the first reads share one budget of the start:
// zones that never answer spend it, and an analog input that never answers
// is then not waited for again. Two budgets of their own take two budgets
// by construction; the bound leaves most of the second for a loaded machine.
TEST_F(SensorRoot, SilentZonesAndSilentInputsHoldTheStartUpByOneBudget) {
    const std::string iio0 = "/sys/bus/iio/devices/iio:device0";
    for (const std::string& path :
         { std::string("/sys/class/thermal/thermal_zone0/temp"), iio0 + "/in_voltage0_raw" }) {
        fs::create_directories(fs::path(root(path)).parent_path());
        ASSERT_EQ(mkfifo(root(path).c_str(), 0600), 0) << path;
    }
    file("/sys/class/thermal/thermal_zone0/type", "cpu_thermal");
    Sensors sensors;
    FDCallbackMap callbacks;
    MapReactor reactor(callbacks);
    // The clock starts before the zones are looked for, since their wait is the first part of the
    // budget being measured.
    const auto began = std::chrono::steady_clock::now();
    sensors.DetectHWSensors();
    sensors.addSensors(parseJson(R"([{"type": "ain", "address": "0"}])"));
    sensors.Init(reactor);
    sensors.Start(1000, Sensors::kReadBudgetMS);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(sensors.sensorCount(), 1u) << "the silent zone is skipped, the input kept";
    // The limit is 1.8 budgets. One shared budget leaves 0.8 of one for the rest of the work,
    // while two separate waits take at least 2.0 and fail on a fast machine too.
    EXPECT_LT(took, std::chrono::milliseconds(Sensors::kReadBudgetMS * 18 / 10)) << "the start waited two budgets";
    sensors.Close();
}

namespace {

// Compares the whole text. The list is fetched once into a variable because the two ends passed to
// find must belong to the same list.
bool hasWarning(const std::string& text) {
    const auto warnings = WarningHolder::GetWarnings();
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

// Printed when a check fails, to show which warnings there were instead of the expected one.
std::string allWarnings() {
    std::string all;
    for (const std::string& w : WarningHolder::GetWarnings()) {
        all += w + "\n";
    }
    return all;
}

} // namespace

// A probe of the bus that never ends (a bus held low; here a stand-in on
// bus 2 that prints an answer, starts a child and sleeps) is killed at its
// limit with the child, taken as no answer and warned about. That bus is
// not probed again for the second sensor, which would wait out the limit
// once more; bus 1 is probed at each sensor's address.
TEST_F(SensorRoot, AnI2cdetectThatNeverEndsIsKilledWithWhatItStartedAndWarnedAbout) {
    // Bus 1 answers at once with no device. On bus 2 the script notes its own process number and
    // that of its background child, prints a cell that looks like a device and then turns into
    // sleep by exec, which keeps the noted number valid. The child inherits the output, so with
    // the script alone killed, a reader waiting for the end of the output would wait on.
    const std::string script = dir.file("bin/i2cdetect");
    zuvtest::writeFile(script, "#!/bin/sh\necho \"$@\" >> " + dir.file("i2cdetect.log") +
                                   "\nif [ \"$3\" = 1 ]; then echo '40:                         --'; exit 0; fi\n"
                                   "sleep 300 &\necho $$ $! >> " +
                                   dir.file("i2cdetect.pids") +
                                   "\necho '40:                         48'\nexec sleep 300\n");
    chmod(script.c_str(), 0755);
    // The text names the full path of the program found on PATH, which is the stub.
    const std::string warning = "i2cdetect (" + script +
                                ") did not end within 2000 ms on I2C bus 2 and was stopped; no device on I2C bus 2 "
                                "is taken as answering";
    WarningHolder::RemoveWarning(warning);
    Sensors sensors;
    sensors.addSensors(parseJson(R"([{"type": "i2c", "address": "0x48", "driver": "lm75", "label": "Cape",
        "path": "/sys/bus/i2c/devices/i2c-2/2-0048/hwmon/hwmon0/temp1_input"},
        {"type": "i2c", "address": "0x4b", "driver": "lm75", "label": "Board",
        "path": "/sys/bus/i2c/devices/i2c-2/2-004b/hwmon/hwmon0/temp1_input"}])"));
    Json::Value doc;
    zuvtest::expectReturns(
        "i2cdetect", [&] { doc = report(sensors); }, std::chrono::seconds(60));
    ASSERT_EQ(doc["sensors"].size(), 2u) << doc;
    EXPECT_EQ(doc["sensors"][0]["value"].asDouble(), 0.0) << doc;
    // Bus 2 appears once, for the first sensor, although the second has another address. Bus 1 is
    // asked for both, as it did answer.
    EXPECT_EQ(zuvtest::readFile(dir.file("i2cdetect.log")),
              "-y -r 2 0x48 0x48\n-y -r 1 0x48 0x48\n-y -r 1 0x4b 0x4b\n");
    EXPECT_TRUE(hasWarning(warning)) << allWarnings();

    // The script writes both numbers on one line for each probe of bus 2, so two numbers also
    // confirm that it was started there once.
    std::istringstream pidText(zuvtest::readFile(dir.file("i2cdetect.pids")));
    std::vector<pid_t> pids;
    for (pid_t pid; pidText >> pid;) {
        pids.push_back(pid);
    }
    EXPECT_EQ(pids.size(), 2u) << "one probe of bus 2 and its child";
    for (const pid_t pid : pids) {
        // Left alone, both processes would sleep for 300 seconds, so their being gone within 30
        // shows that they were killed.
        EXPECT_TRUE(zuvtest::waitFor([&] { return zuvtest::processGone(pid); }, std::chrono::seconds(30)))
            << "process " << pid << " still runs";
    }
}

// Devices that give no value: the report shows that it has none (no number
// in its text), and a warning names the sensor and the device.
TEST_F(SensorRoot, ASensorWhoseDeviceDoesNotAnswerShowsNoValueAndIsWarnedAbout) {
    // The device is the name expected in the warning: the full path under the temporary root for a
    // file, or the bus and address for a chip read directly. The entry is the complete report
    // object, in which the missing value shows as "--" between prefix and postfix while the number
    // stays 0.
    struct Case {
        const char* name;
        const char* fifo; // the device file that never answers, if any
        const char* sensor;
        std::string device;
        const char* entry;
    };
    const std::string iio0 = "/sys/bus/iio/devices/iio:device0";
    const std::string hwmon = "/sys/class/hwmon/hwmon0/temp1_input";
    const std::vector<Case> cases = {
        { "an analog input whose converter file never answers", "/sys/bus/iio/devices/iio:device0/in_voltage0_raw",
          R"({"type": "ain", "address": "0", "label": "A0: ", "postfix": "V"})", root(iio0 + "/in_voltage0_raw"),
          R"({"label": "A0: ", "prefix": "", "postfix": "V", "value": 0.0, "valueType": "", "formatted": "--V"})" },
        { "an I2C sensor whose hwmon file never answers", "/sys/class/hwmon/hwmon0/temp1_input",
          R"({"type": "i2c", "address": "0x48", "label": "Cape: ", "path": "/sys/class/hwmon/hwmon0/temp1_input",
              "valueType": "Temperature"})",
          root(hwmon),
          R"({"label": "Cape: ", "prefix": "", "postfix": "", "value": 0.0, "valueType": "Temperature",
              "formatted": "--"})" },
        { "an LM75 read directly whose reads fail", nullptr,
          R"({"type": "i2c", "address": "0x48", "driver": "lm75", "label": "Cape: ",
              "path": "/sys/bus/i2c/devices/i2c-2/2-0048/hwmon/hwmon0/temp1_input"})",
          "I2C bus 2 at 0x48",
          R"({"label": "Cape: ", "prefix": "", "postfix": "", "value": 0.0, "valueType": "", "formatted": "--"})" },
    };
    auto buses = std::make_shared<zuvtest::I2CBuses>();
    zuvtest::ScopedI2COpener opener(buses);
    // The model made with -1 fails its reads, while the stub still shows the chip at 0x48.
    // Detection therefore succeeds and the sensor is left with direct reads that bring nothing.
    buses->add(2, 0x48, std::make_shared<zuvtest::LM75Model>(-1));
    i2cdetect("48");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root("/sys"));
        // Cleared with the rest of /sys by the line above, it has to be made again for each row;
        // the LM75 row needs it to declare the chip.
        file("/sys/bus/i2c/devices/i2c-2/new_device", "");
        if (c.fifo) {
            fs::create_directories(fs::path(root(c.fifo)).parent_path());
            ASSERT_EQ(mkfifo(root(c.fifo).c_str(), 0600), 0);
        }
        const std::string warning = std::string("sensors.json, sensor 1 (") + parseJson(c.sensor)["label"].asString() +
                                    "): " + c.device + " does not answer; it shows no value until it does";
        Sensors sensors;
        sensors.addSensors(parseJson(std::string("[") + c.sensor + "]"), "sensors.json");
        sensors.Start(10, 50);
        Json::Value doc;
        // The report is taken before the warning is looked for, so once the wait ends the last
        // document is the one made in the same pass.
        EXPECT_TRUE(zuvtest::waitFor(
            [&] {
                doc = report(sensors);
                return hasWarning(warning);
            },
            std::chrono::seconds(30)))
            << warning << "\n"
            << allWarnings();
        ASSERT_EQ(doc["sensors"].size(), 1u) << doc;
        EXPECT_EQ(doc["sensors"][0], parseJson(c.entry));
        sensors.Close();
        // Closing takes back the warnings of the sensors, so none is left over for a sensor that
        // no longer exists.
        EXPECT_FALSE(hasWarning(warning)) << "the sensor is gone";
    }
}

// A sensor that answered and then gives nothing (its file reads empty) is
// shown without a value and warned about; once it answers again its value
// is back and the warning goes.
TEST_F(SensorRoot, ASensorThatFallsSilentIsWarnedAboutUntilItAnswersAgain) {
    file("/sys/class/thermal/thermal_zone0/type", "cpu_thermal\n");
    file("/sys/class/thermal/thermal_zone0/temp", "41000\n");
    file("/sys/class/hwmon/hwmon0/temp1_input", "25500\n");
    // Start is not called in this test, so a report reads the files itself and shows a change of a
    // file at once. The zone is added first and has index 0, and the described sensor has index 1.
    Sensors sensors;
    sensors.DetectHWSensors();
    sensors.addSensors(parseJson(R"([{"type": "i2c", "address": "0x48", "label": "Cape: ", "multiplier": 0.001,
        "path": "/sys/class/hwmon/hwmon0/temp1_input"}])"),
                       "sensors.json");
    struct Case {
        const char* name;
        const char* path;
        size_t index;
        std::string warning;
        const char* again;
        double value;
        const char* formatted;
    };
    const std::vector<Case> cases = {
        { "a thermal zone", "/sys/class/thermal/thermal_zone0/temp", 0,
          "Thermal zone thermal_zone0: " + root("/sys/class/thermal/thermal_zone0/temp") +
              " does not answer; it shows no value until it does",
          "42000\n", 42.0, "42.0" },
        { "an I2C sensor's hwmon file", "/sys/class/hwmon/hwmon0/temp1_input", 1,
          "sensors.json, sensor 1 (Cape: ): " + root("/sys/class/hwmon/hwmon0/temp1_input") +
              " does not answer; it shows no value until it does",
          "26000\n", 26.0, "26.0" },
    };
    Json::Value doc = report(sensors);
    ASSERT_EQ(doc["sensors"].size(), 2u) << doc;
    EXPECT_EQ(doc["sensors"][0]["value"].asDouble(), 41.0);
    EXPECT_EQ(doc["sensors"][1]["value"].asDouble(), 25.5);
    EXPECT_EQ(doc["sensors"][0]["formatted"].asString(), "41.0");
    EXPECT_EQ(doc["sensors"][1]["formatted"].asString(), "25.5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(hasWarning(c.warning));
        // An empty file can be opened and read but holds no number, which must be told from a
        // reading of 0. The value is 0 in both cases, so the text "--" and the warning are what
        // show the difference.
        file(c.path, "");
        doc = report(sensors);
        const Json::Value& silent = doc["sensors"][(Json::ArrayIndex)c.index];
        EXPECT_EQ(silent["value"].asDouble(), 0.0) << doc;
        EXPECT_EQ(silent["formatted"].asString(), "--");
        EXPECT_TRUE(hasWarning(c.warning)) << c.warning << "\n" << allWarnings();

        // The new reading differs from the one before the silence, 42 against 41 and 26 against
        // 25.5, so an old value brought back would not pass.
        file(c.path, c.again);
        doc = report(sensors);
        const Json::Value& back = doc["sensors"][(Json::ArrayIndex)c.index];
        EXPECT_EQ(back["value"].asDouble(), c.value) << doc;
        EXPECT_EQ(back["formatted"].asString(), c.formatted);
        EXPECT_FALSE(hasWarning(c.warning)) << "the warning stays after the sensor answered again";
    }
}

// A budget is made on the thread that waits and is found there by the static functions. Waiting
// gives true when reading may go on and false when the budget is spent or a stop was requested;
// the cases below go through these one after another on the same empty pipe.
TEST(SensorReadBudgetWait, AWaitForADeviceEndsWithDataAtItsBudgetOrAtTheStop) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    // Each wait runs on a thread of its own, as the sensor thread's do; a
    // wait that never ends fails the test instead of holding it.
    auto wait = [&](std::function<bool()> body) {
        auto f = std::async(std::launch::async, std::move(body));
        // The future of std::async waits for its task when destroyed, so returning after a timeout
        // would hang as well. A byte is written first to make the pipe readable and let the body
        // finish; the empty result then equals neither true nor false.
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the wait did not end";
            (void)!write(writeEnd.get(), "x", 1);
            return std::optional<bool>();
        }
        return std::optional<bool>(f.get());
    };
    SensorStop stop;
    // The pipe is empty at this point and no budget exists on the thread, so the answer is true
    // without any data.
    EXPECT_EQ(wait([&] { return SensorReadBudget::WaitReadable(readEnd.get()); }), true)
        << "without a budget a read is never cut";
    EXPECT_EQ(wait([&] {
                  SensorReadBudget budget(stop, 50);
                  return SensorReadBudget::WaitReadable(readEnd.get());
              }),
              false)
        << "nothing within the budget";
    // A budget of 0 is spent from the beginning, so work that asks between two steps stops before
    // the first.
    EXPECT_EQ(wait([&] {
                  SensorReadBudget budget(stop, 0);
                  return SensorReadBudget::MayContinue();
              }),
              false);
    // With data there the wait ends at once and the hour is hardly touched, so both calls give
    // true. The byte stays in the pipe until it is read below.
    ASSERT_EQ(write(writeEnd.get(), "1", 1), 1);
    EXPECT_EQ(wait([&] {
                  SensorReadBudget budget(stop, 3600 * 1000);
                  return SensorReadBudget::WaitReadable(readEnd.get()) && SensorReadBudget::MayContinue();
              }),
              true);
    char c;
    // The pipe has to be empty again, or the next wait would end because of this byte and not
    // because of the stop.
    ASSERT_EQ(read(readEnd.get(), &c, 1), 1);
    std::thread stopper;
    EXPECT_EQ(wait([&] {
                  SensorReadBudget budget(stop, 3600 * 1000);
                  // Started after the budget exists, so the request comes from another thread
                  // while this one waits or is about to. Both orders must end the wait.
                  stopper = std::thread([&] { stop.request(); });
                  return SensorReadBudget::WaitReadable(readEnd.get());
              }),
              false)
        << "the stop ends a wait of an hour";
    stopper.join();
    // A stop stays requested: a new budget made with it is over from the start, whatever its
    // length. That is why this case comes last.
    EXPECT_EQ(wait([&] {
                  SensorReadBudget budget(stop, 3600 * 1000);
                  return SensorReadBudget::MayContinue();
              }),
              false);
}
