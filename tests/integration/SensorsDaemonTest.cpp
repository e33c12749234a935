// The sensors and the output-port monitor of a zuvd in namespaces of its
// own: the cape's and the user's sensor files read at start, the report in
// "/zuvd/status", "/zuvd/ports" and the port commands, and warnings for the
// items that are wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "SystemHandles.h"
#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;

namespace {

class SensorsDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        d.setSetting("PinProvider", "TmpFile");
        // A cape temperature whose driver already published its value file
        // (in the media directory: the daemon's /tmp is its own), and an
        // "iio" voltage on a machine without an iio device.
        std::filesystem::create_directories(d.mediaDir() + "/hwmon/hwmon0");
        zuvtest::writeFile(d.mediaDir() + "/hwmon/hwmon0/temp1_input", "25500\n");
        std::filesystem::create_directories(d.mediaDir() + "/tmp");
        zuvtest::writeFile(d.mediaDir() + "/tmp/cape-sensors.json", R"({
            "sensorSources": [{"type": "mux", "id": "m", "source": "nothing", "channels": 8, "muxCount": 2,
                               "muxPins": ["TF-5"]}],
            "sensors": [
                {"type": "i2c", "label": "Cape: ", "address": "0x48", "driver": "lm75", "multiplier": 0.001,
                 "path": ")" + d.mediaDir() + R"(/hwmon/hwmon0/temp1_input", "postfix": "C",
                 "valueType": "Temperature"},
                {"type": "sensor", "label": "5V: ", "sensor": "iio", "channel": 0, "precision": 2,
                 "postfix": "V"}]})");
        zuvtest::writeFile(d.mediaDir() + "/config/sensors.json", "{\"sensors\": [ not JSON at all");
        d.start({ "-f", "--log-level", "info" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }

    Json::Value getJson(const std::string& path) {
        std::string body;
        EXPECT_EQ(d.http("GET", path, body), 200) << path;
        return parseJson(body);
    }

    DaemonHarness d;
};

} // namespace

TEST_F(SensorsDaemon, StatusReportsTheCapeSensorsAndWarnsAboutTheRest) {
    const Json::Value status = getJson("/zuvd/status");
    ASSERT_TRUE(status["sensors"].isArray()) << status;
    EXPECT_EQ(status["sensors"], parseJson(R"([
        {"label": "Cape: ", "prefix": "", "postfix": "C", "value": 25.5, "valueType": "Temperature",
         "formatted": "25.5C"},
        {"label": "5V: ", "prefix": "", "postfix": "V", "value": 0.0, "valueType": "", "formatted": "0.00V"}])"));

    const Json::Value warnings = getJson("/zuvd/warnings");
    std::string all;
    for (const Json::Value& w : warnings) {
        all += (w.isString() ? w.asString() : w.toStyledString()) + "\n";
    }
    for (const char* expected :
         { "config/sensors.json is not a JSON object; its sensors are skipped",
           "tmp/cape-sensors.json, sensor source 1: its source \"nothing\" is not a sensor source described before it",
           "Sensor source iio has no channel 0 (it has 0); that channel reads 0" }) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n" << all;
    }
}

TEST_F(SensorsDaemon, WithoutStringPortsThePortsResourceListsOnlyAll) {
    EXPECT_EQ(getJson("/zuvd/ports/list"), parseJson(R"(["--ALL--"])"));
    EXPECT_EQ(getJson("/zuvd/ports"), parseJson("[]"));
    EXPECT_EQ(getJson("/zuvd/ports/pixelCount"), parseJson("[]"));
    // "Outputs On" and "Outputs Off" exist on every board; the port
    // commands only where there are ports.
    std::string body;
    EXPECT_EQ(d.http("GET", "/command/Outputs%20Off", body), 200);
    EXPECT_EQ(body, "OK");
    EXPECT_EQ(d.http("GET", "/commands/Outputs%20On", body), 200);
    EXPECT_EQ(d.http("GET", "/commands/Set%20Port%20Status", body), 404);
}

namespace {

// A number of kB from /proc/<pid>/status ("VmHWM", "VmRSS").
long statusKB(pid_t pid, const std::string& key) {
    const std::string text = zuvtest::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
}

std::string allWarnings(DaemonHarness& d) {
    std::string body;
    if (d.http("GET", "/zuvd/warnings", body) != 200) {
        return std::string();
    }
    std::string all;
    for (const Json::Value& w : parseJson(body)) {
        all += w.asString() + "\n";
    }
    return all;
}

Json::Value statusSensors(DaemonHarness& d) {
    std::string body;
    if (d.http("GET", "/zuvd/status", body) != 200) {
        return Json::Value();
    }
    return parseJson(body)["sensors"];
}

// The daemon's thread of that name, as its /proc task directory.
std::string daemonThread(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        if (zuvtest::readFile(task.path().string() + "/comm") == name + "\n") {
            return task.path().string();
        }
    }
    return std::string();
}

// Whether the thread waits in poll or ppoll: for a device, in the sensor
// thread.
bool waitsInPoll(const std::string& task) {
    const std::string call = task.empty() ? std::string() : zuvtest::readFile(task + "/syscall");
    return call.rfind("7 ", 0) == 0 || call.rfind("271 ", 0) == 0;
}

// Whether the process holds a descriptor on that file.
bool holdsOpen(pid_t pid, const std::string& path) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) {
        return false;
    }
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat st {};
        if (stat(fd.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
            return true;
        }
    }
    return false;
}

} // namespace

// Channel numbers size the multiplexer's table of values: beyond what its
// groups have they are refused, so none of the memory they would take is
// ever allocated (which also holds where the sanitizer's allocator keeps
// freed memory).
TEST(SensorsDaemonBounds, MuxChannelsBeyondTheHardwareAreRefusedAndCostNoMemory) {
    DaemonHarness d;
    d.setSetting("PinProvider", "TmpFile");
    zuvtest::writeFile(d.mediaDir() + "/tmp/cape-sensors.json", R"({
        "sensorSources": [
            {"type": "mux", "id": "m", "source": "iio", "channels": 8, "muxCount": 2, "muxPins": ["TF-5"]},
            {"type": "mux", "id": "wide", "source": "iio", "channels": 2147483647, "muxCount": 2,
             "muxPins": ["TF-6"]}],
        "sensors": [
            {"type": "sensor", "label": "A", "sensor": "m", "channel": 2147483647},
            {"type": "sensor", "label": "B", "sensor": "m", "channel": 150000000},
            {"type": "sensor", "label": "C", "sensor": "m", "channel": 15}]})");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    const Json::Value sensors = statusSensors(d);
    ASSERT_EQ(sensors.size(), 3u) << sensors;
    for (const Json::Value& s : sensors) {
        EXPECT_EQ(s["value"].asDouble(), 0.0) << s;
    }
    const std::string warnings = allWarnings(d);
    for (const char* expected :
         { "Sensor source m has no channel 2147483647 (it has 16); that channel reads 0",
           "Sensor source m has no channel 150000000 (it has 16); that channel reads 0",
           "tmp/cape-sensors.json, sensor source 2: \"channels\" 2147483647 is more than the 16 inputs a converter "
           "has; it is skipped" }) {
        EXPECT_NE(warnings.find(expected), std::string::npos) << expected << "\n" << warnings;
    }
    EXPECT_EQ(warnings.find("no channel 15 "), std::string::npos) << warnings;
    // A table of 150,000,000 values alone is 600 MB; the daemon's peak is
    // a small part of the bound.
    const long peak = statusKB(d.pid(), "VmHWM");
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 200 * 1024) << "kB at the peak";
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

// An analog input whose reads never end (a FIFO that the test holds open
// and never writes, in place of the sysfs file of a converter that
// stalls): the status document answers while the sensor thread waits for
// it, and SIGTERM ends the daemon in that wait.
TEST(SensorsDaemonStall, AStalledConverterHoldsNeitherTheStatusNorTheStop) {
    DaemonHarness d;
    const std::string root = d.mediaDir() + "/machine";
    const std::string iio = root + "/sys/bus/iio/devices/iio:device0";
    std::filesystem::create_directories(iio);
    ASSERT_EQ(mkfifo((iio + "/in_voltage0_raw").c_str(), 0600), 0);
    // The gate: a writer that never writes, so every read waits.
    FileDescriptor gate(open((iio + "/in_voltage0_raw").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(gate.valid());
    zuvtest::writeFile(d.mediaDir() + "/config/sensors.json",
                       R"({"sensors": [{"type": "sensor", "label": "5V: ", "sensor": "iio", "channel": 0}]})");
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    std::string reader;
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            reader = daemonThread(d.pid(), "ZUV-Sensors");
            return waitsInPoll(reader);
        },
        std::chrono::seconds(30)))
        << "the sensor thread never waited for the converter";
    const Json::Value sensors = statusSensors(d);
    ASSERT_EQ(sensors.size(), 1u) << "the status did not answer while the converter stalled";
    EXPECT_EQ(sensors[0]["label"].asString(), "5V: ");
    EXPECT_EQ(sensors[0]["value"].asDouble(), 0.0);

    ASSERT_TRUE(zuvtest::waitFor([&] { return waitsInPoll(reader); }, std::chrono::seconds(30)));
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

// An analog input whose converter file never answers (a FIFO that nobody
// writes to): the other analog input is still read, and SIGTERM ends the
// daemon while the sensor thread waits for the silent one.
TEST(SensorsDaemonStall, AnAnalogInputThatNeverAnswersHoldsUpNeitherTheOtherInputNorTheStop) {
    DaemonHarness d;
    const std::string root = d.mediaDir() + "/machine";
    const std::string iio = root + "/sys/bus/iio/devices/iio:device0";
    std::filesystem::create_directories(iio);
    ASSERT_EQ(mkfifo((iio + "/in_voltage0_raw").c_str(), 0600), 0);
    zuvtest::writeFile(iio + "/in_voltage1_raw", "2048\n");
    zuvtest::writeFile(d.mediaDir() + "/config/sensors.json", R"({"sensors": [
        {"type": "ain", "label": "A0: ", "address": "0"},
        {"type": "ain", "label": "A1: ", "address": "1"}]})");
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    Json::Value sensors;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            sensors = statusSensors(d);
            return sensors.size() == 2 && sensors[1]["value"].asDouble() == 50.5;
        },
        std::chrono::seconds(30)))
        << sensors;
    // The silent one shows that it gave no value, and a warning names it.
    EXPECT_EQ(sensors[0]["value"].asDouble(), 0.0) << sensors;
    EXPECT_EQ(sensors[0]["formatted"].asString(), "--") << sensors;
    EXPECT_EQ(sensors[1]["formatted"].asString(), "50.5") << sensors;
    const std::string warning = "config/sensors.json, sensor 1 (A0: ): " + iio +
                                "/in_voltage0_raw does not answer; it shows no value until it does";
    EXPECT_TRUE(
        zuvtest::waitFor([&] { return allWarnings(d).find(warning) != std::string::npos; }, std::chrono::seconds(30)))
        << warning << "\n"
        << allWarnings(d);

    EXPECT_TRUE(
        zuvtest::waitFor([&] { return waitsInPoll(daemonThread(d.pid(), "ZUV-Sensors")); }, std::chrono::seconds(30)))
        << "the sensor thread never waited for the converter within its budget";
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

// However many devices stall, they hold the start up by one budget: eight
// thermal zones whose type or temperature never answers share it and are
// left out with a warning that names each, and three I2C sensors whose bus
// probe (i2cdetect) hangs and starts a child of its own are looked for off
// the start, with one probe of each bus (at the first sensor's address:
// a bus that hung is not probed again), killed at its limit with its
// child and warned about. Each zone on a budget of its own (1 s) and each
// sensor's three probes (2 s each) would hold the start up for 26 s.
// The zone that answers and then falls silent shows no value and is
// warned about until it answers again.
TEST(SensorsDaemonStall, DevicesThatNeverAnswerShareOneBudgetAndTheDaemonStarts) {
    DaemonHarness d;
    const std::string root = d.mediaDir() + "/machine";
    const std::string zones = root + "/sys/class/thermal";
    for (int n = 0; n < 8; ++n) {
        const std::string zone = zones + "/thermal_zone" + std::to_string(n);
        std::filesystem::create_directories(zone);
        // Even zones stall in their type, odd ones in their temperature.
        ASSERT_EQ(mkfifo((zone + (n % 2 ? "/temp" : "/type")).c_str(), 0600), 0);
        zuvtest::writeFile(zone + (n % 2 ? "/type" : "/temp"), n % 2 ? "cpu_thermal\n" : "41000\n");
    }
    std::filesystem::create_directories(zones + "/thermal_zone8");
    zuvtest::writeFile(zones + "/thermal_zone8/type", "soc-thermal\n");
    zuvtest::writeFile(zones + "/thermal_zone8/temp", "38500\n");

    const std::string bin = d.mediaDir() + "/bin";
    std::filesystem::create_directories(bin);
    zuvtest::writeFile(bin + "/i2cdetect", "#!/bin/sh\necho \"$@\" >> " + d.mediaDir() +
                                               "/i2cdetect.log\nsleep 300 &\necho $$ $! >> " + d.mediaDir() +
                                               "/i2cdetect.pids\nexec sleep 300\n");
    std::filesystem::permissions(bin + "/i2cdetect", std::filesystem::perms::owner_all);
    d.setEnvironment("PATH", bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    zuvtest::writeFile(d.mediaDir() + "/config/sensors.json", R"({"sensors": [
        {"type": "i2c", "label": "T1: ", "address": "0x48", "driver": "lm75",
         "path": "/sys/bus/i2c/devices/i2c-2/2-0048/hwmon/hwmon0/temp1_input"},
        {"type": "i2c", "label": "T2: ", "address": "0x49", "driver": "lm75",
         "path": "/sys/bus/i2c/devices/i2c-2/2-0049/hwmon/hwmon0/temp1_input"},
        {"type": "i2c", "label": "T3: ", "address": "0x4A", "driver": "lm75",
         "path": "/sys/bus/i2c/devices/i2c-2/2-004a/hwmon/hwmon0/temp1_input"}]})");

    const auto started = std::chrono::steady_clock::now();
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(13)) << "the budgets added up";

    const Json::Value soc = parseJson(R"({"label": "SOC: ", "prefix": "", "postfix": "", "value": 38.5,
                                          "valueType": "Temperature", "formatted": "38.5"})");
    Json::Value sensors;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            sensors = statusSensors(d);
            return sensors.size() == 4 && sensors[0] == soc;
        },
        std::chrono::seconds(30)))
        << sensors;
    std::string warnings = allWarnings(d);
    for (int n = 0; n < 8; ++n) {
        const std::string warning = "Thermal zone thermal_zone" + std::to_string(n) + ": its " +
                                    (n % 2 ? "temperature" : "type") + " did not answer within 1000 ms; it is skipped";
        EXPECT_NE(warnings.find(warning), std::string::npos) << warning << "\n" << warnings;
    }

    // Each bus is probed once, at the first sensor's address alone: a bus
    // whose probe hung is not probed again.
    const std::string probeWarning = "i2cdetect (" + bin +
                                     "/i2cdetect) did not end within 2000 ms on I2C bus %d and was stopped; no "
                                     "device on I2C bus %d is taken as answering";
    for (int bus : { 2, 1 }) {
        char warning[512];
        snprintf(warning, sizeof(warning), probeWarning.c_str(), bus, bus);
        EXPECT_TRUE(zuvtest::waitFor([&] { return allWarnings(d).find(warning) != std::string::npos; },
                                     std::chrono::seconds(30)))
            << warning << "\n"
            << allWarnings(d);
    }
    EXPECT_EQ(zuvtest::readFile(d.mediaDir() + "/i2cdetect.log"), "-y -r 2 0x48 0x48\n-y -r 1 0x48 0x48\n");
    std::istringstream pidText(zuvtest::readFile(d.mediaDir() + "/i2cdetect.pids"));
    std::vector<pid_t> pids;
    for (pid_t pid; pidText >> pid;) {
        pids.push_back(pid);
    }
    EXPECT_EQ(pids.size(), 4u) << "two probes, each with its child";
    for (const pid_t pid : pids) {
        EXPECT_TRUE(zuvtest::waitFor([&] { return zuvtest::processGone(pid); }, std::chrono::seconds(30)))
            << "process " << pid << " of a probe still runs";
    }

    // The zone that answered stops giving a value, then gives one again.
    const std::string silent =
        "Thermal zone thermal_zone8: " + zones + "/thermal_zone8/temp does not answer; it shows no value until it does";
    zuvtest::writeFile(zones + "/thermal_zone8/temp", "");
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            sensors = statusSensors(d);
            return sensors.size() == 4 && sensors[0]["formatted"] == "--";
        },
        std::chrono::seconds(30)))
        << sensors;
    EXPECT_EQ(sensors[0]["value"].asDouble(), 0.0) << sensors;
    EXPECT_NE(allWarnings(d).find(silent), std::string::npos) << silent << "\n" << allWarnings(d);
    zuvtest::writeFile(zones + "/thermal_zone8/temp", "42000\n");
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            sensors = statusSensors(d);
            return sensors.size() == 4 && sensors[0]["value"].asDouble() == 42.0 && sensors[0]["formatted"] == "42.0";
        },
        std::chrono::seconds(30)))
        << sensors;
    EXPECT_EQ(allWarnings(d).find(silent), std::string::npos) << allWarnings(d);
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

// A buffered converter's device that ends (the FIFO in its place loses its
// writer) leaves the main loop, which would otherwise wake for it without
// end, with a warning; it is opened again and read once it is back.
TEST(SensorsDaemonDevices, ABufferedDeviceThatEndsIsClosedWithAWarningAndOpenedAgain) {
    DaemonHarness d;
    const std::string root = d.mediaDir() + "/machine";
    const std::string iio = root + "/sys/bus/iio/devices/iio:device0";
    for (const char* f : { "/in_voltage0_raw", "/buffer/enable", "/buffer/length", "/scan_elements/in_voltage0_en" }) {
        std::filesystem::create_directories(std::filesystem::path(iio + f).parent_path());
        zuvtest::writeFile(iio + f, "0");
    }
    std::filesystem::create_directories(root + "/dev");
    const std::string device = root + "/dev/iio:device0";
    ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
    zuvtest::writeFile(d.mediaDir() + "/config/sensors.json",
                       R"({"sensors": [{"type": "sensor", "label": "V", "sensor": "iio", "channel": 0}]})");
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    // Three scans of the one enabled channel, from a writer opened while the
    // daemon reads the device; closing the writer ends the device.
    auto sendScans = [&](uint16_t value) {
        FileDescriptor writer;
        EXPECT_TRUE(zuvtest::waitFor(
            [&] {
                writer.reset(open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                return writer.valid();
            },
            std::chrono::seconds(30)));
        const uint16_t scans[] = { value, value, value };
        EXPECT_EQ(write(writer.get(), scans, sizeof(scans)), (ssize_t)sizeof(scans));
        EXPECT_TRUE(zuvtest::waitFor(
            [&] {
                const Json::Value sensors = statusSensors(d);
                return sensors.size() == 1 && sensors[0]["value"].asDouble() == value;
            },
            std::chrono::seconds(30)))
            << statusSensors(d);
        return writer;
    };
    const std::string warning = "Sensor source iio stopped reading /dev/iio:device0 (it ended); its values are kept "
                                "and the device is opened again every 5 seconds";
    sendScans(100).reset();
    ASSERT_TRUE(
        zuvtest::waitFor([&] { return allWarnings(d).find(warning) != std::string::npos; }, std::chrono::seconds(30)))
        << allWarnings(d);
    EXPECT_TRUE(zuvtest::waitFor([&] { return !holdsOpen(d.pid(), device); }, std::chrono::seconds(30)))
        << "the ended device is still open";
    EXPECT_EQ(statusSensors(d)[0]["value"].asDouble(), 100.0) << "the last value is kept";

    FileDescriptor again = sendScans(300);
    EXPECT_EQ(allWarnings(d).find(warning), std::string::npos) << allWarnings(d);
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}
