// The output-port monitor over a board of pins held in memory, with the GPIO
// manager and the sensor registry replaced by a recorder at the monitor's
// PortHardware seam.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Commands.h"
#include "CurrentMonitor.h"
#include "OutputMonitor.h"
#include "OutputMonitorCommands.h"
#include "PixelString.h"
#include "PixelStringTester.h"
#include "PortHardware.h"
#include "Timers.h"
#include "Warnings.h"
#include "http_request.h"
#include "http_response.h"
#include "support/MemoryPins.h"
#include "support/TestSupport.h"

using zuvtest::parseJson;

namespace {

// Lets each test construct a monitor of its own, so ports and counts do not carry over between
// tests.
class TestMonitor : public OutputMonitor {
public:
    TestMonitor() = default;
};

// A port current that the test sets.
class SetCurrent : public CurrentMonitorBase {
public:
    // The value is shared: the monitor owns this object, while the test keeps the other pointer
    // and can change the reading at any time.
    SetCurrent(const Json::Value& config, std::shared_ptr<float> raw) :
        CurrentMonitorBase(config),
        raw(std::move(raw)) {}
    float getRawValue() override { return *raw; }
    std::shared_ptr<float> raw;
};

class RecordingHardware : public PortHardware {
public:
    // Only stores the callback. Nothing fires until a test calls change().
    void watchPin(const PinCapabilities* pin, std::function<bool(int)> callback) override {
        watched.emplace_back(pin, std::move(callback));
    }
    std::unique_ptr<CurrentMonitorBase> sensorCurrentMonitor(const std::string& port, const Json::Value& c) override {
        // Any other sensor name yields null, which is how a test plays a sensor that cannot be
        // found.
        if (c["sensor"].asString() != "adc") {
            return nullptr;
        }
        auto raw = std::make_shared<float>(0.0f);
        // Kept by port name so that a test can set the current of one port, for example raws["Port
        // #1"].
        raws[port] = raw;
        return std::make_unique<SetCurrent>(c, raw);
    }
    // The conditional picks one of the two counters itself, so the increment lands in
    // forcedUpdates or updates and never in both.
    void updateSensorSources(bool force) override { ++(force ? forcedUpdates : updates); }
    void lockSensorsToGroup(int group) override { locks.push_back(group); }

    // Sets an input and runs the callbacks watching it, as the GPIO manager
    // does on the main loop.
    void change(zuvtest::MemoryPin& pin, int value) {
        // The value is stored before the callbacks run, so one that reads the pin sees the new
        // level. Assigning value directly, as some tests do, changes the pin without notifying
        // anyone.
        pin.value = value;
        for (auto& [p, callback] : watched) {
            if (p == &pin) {
                callback(value);
            }
        }
    }

    std::vector<std::pair<const PinCapabilities*, std::function<bool(int)>>> watched;
    std::map<std::string, std::shared_ptr<float>> raws;
    int updates = 0;
    int forcedUpdates = 0;
    std::vector<int> locks;
};

// Compares the whole text, so a changed word in a message makes the positive checks fail.
bool hasWarning(const std::string& text) {
    for (const std::string& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

class Ports : public ::testing::Test {
protected:
    void SetUp() override {
        // The board is shared by all tests, so levels, modes and configuration counts of the
        // previous test have to be wiped.
        board.reset();
        // Must come before the ports are added, since adding one already asks the hardware for pin
        // watches and current sensors.
        monitor.SetPortHardware(&hardware);
    }
    void TearDown() override {
        // Warnings are held process-wide. Those for ports 1 to 4 are removed here so that a later
        // test does not find them.
        for (int p = 1; p <= 4; ++p) {
            WarningHolder::RemoveWarning("eFUSE Triggered for Port #" + std::to_string(p));
        }
    }

    // A four-port pinout: ports 1 and 2 share an active-low enable pin,
    // 3 and 4 have their own; all fuses report through one interrupt pin.
    void addFourPorts(bool fourthInUse = true) {
        // A leading "!" inverts a pin, "+" asks for a pull-up and "-" for a pull-down. Only port 1
        // names M-10 with "+", yet the pull-up stays when the others name it plainly.
        const Json::Value pinout = parseJson(R"([
            {"enablePin": "!M-1", "eFusePin": "M-5", "eFuseInterruptPin": "+M-10", "group": 0,
             "currentSensor": {"sensor": "adc", "channel": 0, "offset": 100, "scale": 2}, "row": 1, "col": 2},
            {"enablePin": "!M-1", "eFusePin": "!M-6", "eFuseInterruptPin": "M-10", "group": 0},
            {"enablePin": "M-3", "eFusePin": "M-7", "eFuseInterruptPin": "M-10", "group": 1},
            {"enablePin": "M-4", "eFusePin": "M-8", "eFuseInterruptPin": "M-10", "group": 1}])");
        for (Json::ArrayIndex i = 0; i < pinout.size(); ++i) {
            // The last argument says whether the port is in use. It is false only for port 4, and
            // only when fourthInUse is false.
            monitor.AddPortConfiguration("Port #" + std::to_string(i + 1), pinout[i], i < 3 || fourthInUse);
        }
    }

    // Calls the request handler directly, without a server, and parses the body. The response code
    // is stored only if the caller passes a pointer.
    Json::Value get(const std::string& path, int* status = nullptr) {
        httpserver::http_request req("GET", path);
        auto resp = monitor.render_GET(req);
        if (status) {
            *status = resp->get_response_code();
        }
        return parseJson(resp->get_content());
    }

    zuvtest::MemoryPinProvider& board = zuvtest::MemoryBoard();
    // Declared before monitor and so destroyed after it, which keeps the pointer given in SetUp
    // valid for the monitor's whole life.
    RecordingHardware hardware;
    TestMonitor monitor;
};

} // namespace

TEST_F(Ports, PortsStartOffAndSwitchTogetherOrAlone) {
    addFourPorts();
    ASSERT_EQ(monitor.portCount(), 4u);
    // The four ports use the groups 0 and 1.
    EXPECT_EQ(monitor.GetGroupCount(), 2);
    // Enable pins are outputs at their off level; fuses and the interrupt
    // are inputs with their pulls.
    EXPECT_TRUE(board.pin(1).output);
    EXPECT_EQ(board.pin(1).getValue(), 1) << "active low: off is high";
    EXPECT_EQ(board.pin(3).getValue(), 0);
    EXPECT_EQ(board.pin(1).configs.load(), 1) << "a shared pin is set up once";
    EXPECT_EQ(board.pin(10).mode, "gpio_pu");
    EXPECT_FALSE(board.pin(10).output);
    EXPECT_EQ(board.pin(6).mode, "gpio");
    ASSERT_EQ(hardware.watched.size(), 1u) << "one watch for the shared interrupt pin";

    EXPECT_EQ(get("/zuvd/ports/list"), parseJson(R"(["--ALL--", "Port #1", "Port #2", "Port #3", "Port #4"])"));
    *hardware.raws["Port #1"] = 150;
    // The offset is subtracted before scaling: (150 - 100) * 2 = 100 mA.
    Json::Value report = get("/zuvd/ports");
    EXPECT_EQ(report[0], parseJson(R"({"name": "Port #1", "enabled": false, "status": true, "ma": 100,
                                      "row": 1, "col": 2})"));
    *hardware.raws["Port #1"] = 40;
    EXPECT_EQ(get("/zuvd/ports")[0]["ma"].asInt(), 0) << "below the offset: 0, never negative";
    // The comparison is exact, so a port without a sensor or position must leave out "ma", "row"
    // and "col" altogether.
    EXPECT_EQ(report[3], parseJson(R"({"name": "Port #4", "enabled": false, "status": true})"));
    // Two reports were fetched so far. The list request before them does not refresh the sources.
    EXPECT_EQ(hardware.updates, 2) << "each report refreshes the sources";

    monitor.EnableOutputs();
    EXPECT_EQ(board.pin(1).getValue(), 0);
    EXPECT_EQ(board.pin(3).getValue(), 1);
    EXPECT_EQ(board.pin(4).getValue(), 1);
    report = get("/zuvd/ports");
    for (int p = 0; p < 4; ++p) {
        EXPECT_TRUE(report[p]["enabled"].asBool()) << p;
    }
    // Port 3 has its own enable pin, so no other port is affected.
    monitor.SetOutput("Port #3", false);
    EXPECT_EQ(board.pin(3).getValue(), 0);
    monitor.SetOutput("Port #2", false); // shares the pin with port 1
    EXPECT_EQ(board.pin(1).getValue(), 1);
    EXPECT_FALSE(get("/zuvd/ports")[0]["enabled"].asBool()) << "\"enabled\" follows the pin";
    monitor.DisableOutputs();
    EXPECT_EQ(board.pin(4).getValue(), 0);
}

TEST_F(Ports, APortWithoutChannelsStaysOffUntilSwitchedAlone) {
    addFourPorts(false);
    monitor.EnableOutputs();
    EXPECT_EQ(board.pin(3).getValue(), 1);
    // EnableOutputs passes over a port that is not in use, while SetOutput by name switches it
    // regardless.
    EXPECT_EQ(board.pin(4).getValue(), 0);
    monitor.SetOutput("Port #4", true);
    EXPECT_EQ(board.pin(4).getValue(), 1);
}

TEST_F(Ports, ASharedFuseInterruptReportsEachTrippedEnabledPortOnce) {
    addFourPorts();
    monitor.EnableOutputs();
    monitor.SetOutput("Port #4", false);
    board.pin(6).value = 1; // port 2's inverted fuse reads good
    board.pin(7).value = 1; // port 3 trips
    board.pin(8).value = 1; // port 4 trips, but is off
    // One change of the shared pin makes the monitor look at each fuse reporting through it. Port
    // 1's fuse pin is still 0 and reads good.
    hardware.change(board.pin(10), 1);
    EXPECT_TRUE(hasWarning("eFUSE Triggered for Port #3"));
    EXPECT_FALSE(hasWarning("eFUSE Triggered for Port #2"));
    EXPECT_FALSE(hasWarning("eFUSE Triggered for Port #4"));
    EXPECT_EQ(board.pin(3).getValue(), 0) << "the tripped port is switched off";
    EXPECT_EQ(board.pin(1).getValue(), 0) << "ports 1 and 2 stay on";
    Json::Value report = get("/zuvd/ports");
    EXPECT_FALSE(report[2]["status"].asBool());
    EXPECT_TRUE(report[1]["status"].asBool());

    // Reported once until the port is switched again.
    WarningHolder::RemoveWarning("eFUSE Triggered for Port #3");
    // Port 3's fuse still reads tripped, but the port was switched off by the first report, so
    // another change of the interrupt stays silent.
    hardware.change(board.pin(10), 0);
    EXPECT_FALSE(hasWarning("eFUSE Triggered for Port #3"));
    // The fuse has to read good before the ports are enabled. Tripping it again afterwards must
    // then give a new warning.
    board.pin(7).value = 0;
    monitor.EnableOutputs();
    EXPECT_EQ(board.pin(3).getValue(), 1);
    board.pin(7).value = 1;
    hardware.change(board.pin(10), 1);
    EXPECT_TRUE(hasWarning("eFUSE Triggered for Port #3"));
}

TEST_F(Ports, AFuseOfItsOwnTripsEveryTimeWhileEnabled) {
    monitor.AddPortConfiguration("Port #1", parseJson(R"({"enablePin": "M-2", "eFusePin": "-M-5"})"));
    // Without an interrupt pin the fuse pin itself is watched.
    ASSERT_EQ(hardware.watched.size(), 1u);
    EXPECT_EQ(board.pin(5).mode, "gpio_pd");
    hardware.change(board.pin(5), 1);
    EXPECT_FALSE(hasWarning("eFUSE Triggered for Port #1")) << "not enabled";
    // Back to good without running the callback, so the next change is a new trip on an enabled
    // port.
    board.pin(5).value = 0;
    monitor.EnableOutputs();
    hardware.change(board.pin(5), 1);
    EXPECT_TRUE(hasWarning("eFUSE Triggered for Port #1"));
    EXPECT_EQ(board.pin(2).getValue(), 0);
    EXPECT_FALSE(get("/zuvd/ports")[0]["status"].asBool());
    // Switching the port on again clears the warning.
    board.pin(5).value = 0;
    monitor.SetOutput("Port #1", true);
    EXPECT_FALSE(hasWarning("eFUSE Triggered for Port #1"));
    EXPECT_TRUE(get("/zuvd/ports")[0]["status"].asBool());
}

TEST_F(Ports, UnknownPinsAreWarnedAboutAndNeverRead) {
    // Each entry breaks in one place: an unknown enable, fuse or interrupt pin, a sensor that
    // yields null, and a port with nothing but a row.
    const Json::Value pinout = parseJson(R"([
        {"enablePin": "P9-99", "eFusePin": "M-5", "eFuseInterruptPin": "M-10"},
        {"enablePin": "M-2", "eFusePin": "X-6", "eFuseInterruptPin": "M-10"},
        {"eFusePin": "M-7", "eFuseInterruptPin": "!-Y-1"},
        {"currentSensor": {"sensor": "nowhere", "channel": 0}},
        {"row": 3}])");
    for (Json::ArrayIndex i = 0; i < pinout.size(); ++i) {
        monitor.AddPortConfiguration("Port #" + std::to_string(i + 1), pinout[i]);
    }
    EXPECT_TRUE(hasWarning("Could not find pin P9-99 to enable output Port #1"));
    EXPECT_TRUE(hasWarning("Could not find pin X-6 to handle fuse for output Port #2"));
    // The message names the pin without its "!-" prefix.
    EXPECT_TRUE(hasWarning("Could not find pin Y-1 to handle fuse interrupts for output Port #3"));
    // Ports 1 to 3 keep what was found; 4 and 5 have nothing to monitor.
    EXPECT_EQ(get("/zuvd/ports/list"), parseJson(R"(["--ALL--", "Port #1", "Port #2", "Port #3"])"));
    monitor.EnableOutputs();
    // The interrupt reaches port 2, whose fuse pin is missing: skipped.
    board.pin(5).value = 1;
    hardware.change(board.pin(10), 1);
    // Port 1 has no usable enable pin, yet it counts as enabled after EnableOutputs, so its trip
    // is reported.
    EXPECT_TRUE(hasWarning("eFUSE Triggered for Port #1"));
    EXPECT_FALSE(hasWarning("eFUSE Triggered for Port #2"));
    // Port 3's fuse has no interrupt pin, so it is watched itself.
    hardware.change(board.pin(7), 1);
    EXPECT_TRUE(hasWarning("eFUSE Triggered for Port #3"));
}

TEST_F(Ports, PortCommandsKeepTheirWordsAndRefuseBadArguments) {
    addFourPorts();
    ZUVEnablePortCommand setPort(monitor);
    ZUVCheckConfiguredPixelsCommand check(monitor);
    struct Case {
        std::vector<std::string> args;
        bool error;
        std::string result;
        int pin3; // port 3's enable pin afterwards
    };
    // The rows run in order on the same monitor, so a refused command must leave the level of the
    // row before it: 0 after "yes" switched port 3 off.
    const std::vector<Case> cases = {
        { { "Port #3", "true" }, false, "OK", 1 },
        { { "Port #3", "TRUE" }, false, "OK", 0 }, // only "true" and "1" mean on
        { { "Port #3", "1" }, false, "OK", 1 },
        { { "Port #3", "yes" }, false, "OK", 0 },
        { { "Port #3" }, true, "Required arguments not provided", 0 },
        { { "Port #9", "true" }, true, "No port named Port #9", 0 },
        { { "--ALL--", "true" }, false, "OK", 1 },
        { { "--ALL--", "false" }, false, "OK", 0 },
    };
    for (const Case& c : cases) {
        auto result = setPort.run(c.args);
        EXPECT_EQ(result->isError(), c.error) << c.args[0];
        EXPECT_EQ(result->get(), c.result);
        // One row has a single argument, hence the size check before the second is printed.
        EXPECT_EQ(board.pin(3).getValue(), c.pin3) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    }

    // Timers is shared by the whole process and may already hold some, so the state is compared
    // with this one and not with false.
    const bool timersBefore = Timers::INSTANCE.hasTimers();
    // Refused in turn: a sensitivity that is no number, one too high, one below zero, and an
    // unknown action with a sensitivity that is otherwise accepted.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{ { "--ALL--", "x", "Warn" },
                                                                                       { "--ALL--", "21", "Warn" },
                                                                                       { "--ALL--", "-1" },
                                                                                       { "--ALL--", "2", "Shout" } }) {
        auto result = check.run(args);
        EXPECT_TRUE(result->isError()) << args[1];
    }
    EXPECT_EQ(Timers::INSTANCE.hasTimers(), timersBefore) << "no count was started";
}

TEST_F(Ports, PixelCountsAreComparedWithTheConfiguredCounts) {
    monitor.AddPortConfiguration("Port #1", parseJson(R"({"enablePin": "M-1"})"));
    monitor.AddPortConfiguration("Port #2", parseJson(R"({"enablePin": "M-2"})"));
    // The key is missing until a count has been stored. A stored 0 is reported as 0, as port 2
    // shows below.
    EXPECT_EQ(get("/zuvd/ports")[0].isMember("pixelCount"), false);
    // The arguments are the port's index from 0, the detected count and the configured count.
    monitor.SetPixelCount(0, 48, 50);
    monitor.SetPixelCount(1, 0, 20);
    EXPECT_EQ(get("/zuvd/ports")[1]["pixelCount"].asInt(), 0);
    // Port 1 is short by 2, which a sensitivity of 2 still tolerates. Port 2 is short by 20 and
    // gets a warning.
    monitor.checkPixelCounts("--ALL--", "Warn", 2);
    EXPECT_FALSE(hasWarning("Port #1 configured for 50 pixels but 48 pixels detected."));
    EXPECT_TRUE(hasWarning("Port #2 configured for 20 pixels but 0 pixels detected."));
    monitor.SetPixelCount(1, 19, 20);
    // Now only 1 pixel is missing, so this check also has to take back the warning of the earlier
    // one.
    monitor.checkPixelCounts("Port #2", "Warn", 2);
    EXPECT_FALSE(hasWarning("Port #2 configured for 20 pixels but 0 pixels detected."));
    // Outside the locked group nothing is stored.
    monitor.lockToGroup(3);
    // Neither port was configured with group 3, so this count is dropped and the 48 from before
    // remains.
    monitor.SetPixelCount(0, 1, 50);
    EXPECT_EQ(monitor.GetPixelCount(0), 48);
    // An index beyond the two ports gives 0.
    EXPECT_EQ(monitor.GetPixelCount(7), 0);
    monitor.lockToGroup(-1);
    // Each lock is passed on to the hardware too, including the -1.
    EXPECT_EQ(hardware.locks, (std::vector<int>{ 3, -1 }));
}

namespace {

std::unique_ptr<PixelString> makePort(int portNumber, int pixels) {
    auto port = std::make_unique<PixelString>(false);
    const std::string text = R"({"portNumber": )" + std::to_string(portNumber) +
                             R"(, "virtualStrings": [{"startChannel": 0, "pixelCount": )" + std::to_string(pixels) +
                             R"(, "brightness": 100, "gamma": 1}]})";
    // A fatal assertion cannot be used in a function that returns a value, so a failed Init is
    // only recorded and the port is still returned.
    EXPECT_TRUE(port->Init(parseJson(text))) << text;
    return port;
}

// Moves only when the test loop advances it, so the tester's timing does not depend on the speed
// of the machine.
int64_t fakeNow = 0;
int64_t fakeClock() {
    return fakeNow;
}

// A port current that follows the bytes last sent to the pixels really
// connected: 20 mA for a byte at full, over an idle draw.
class StringCurrent : public CurrentMonitorBase {
public:
    StringCurrent(const Json::Value& config, int connected, const std::vector<uint8_t>& sent) :
        CurrentMonitorBase(config),
        connected(connected),
        sent(sent) {}
    float getRawValue() override {
        // With 47 connected pixels the idle draw is 30 + 0.6 * 47 = 58.2 mA. One pixel with its
        // three bytes at 255 adds 60 mA.
        float mA = 30.0f + 0.6f * connected;
        // Bytes for pixels beyond the connected ones draw nothing: of 150 bytes sent for 50 pixels
        // only 141 count. Before the first frame sent is empty and the idle draw alone remains.
        const size_t lit = std::min(sent.size(), (size_t)connected * 3);
        for (size_t i = 0; i < lit; ++i) {
            mA += sent[i] * 20.0f / 255.0f;
        }
        return mA;
    }
    int connected;
    // A reference to the hardware's buffer, so each reading uses the latest frame. The hardware
    // has to outlive this object.
    const std::vector<uint8_t>& sent;
};

class StringHardware : public RecordingHardware {
public:
    std::unique_ptr<CurrentMonitorBase> sensorCurrentMonitor(const std::string&, const Json::Value& c) override {
        // Always 47 connected pixels, whatever count the port is configured for.
        return std::make_unique<StringCurrent>(c, 47, sent);
    }
    std::vector<uint8_t> sent;
};

} // namespace

TEST(PixelCountByCurrent, ThreeMissingPixelsOfFiftyAreWarnedAboutAtSensitivityTwo) {
    // Declared before monitor because the monitor's current sensor reads sent from it.
    StringHardware hardware;
    TestMonitor monitor;
    monitor.SetPortHardware(&hardware);
    monitor.AddPortConfiguration("Port #1", parseJson(R"({"currentSensor": {"sensor": "adc", "channel": 0}})"));
    ASSERT_EQ(monitor.portCount(), 1u);
    CurrentBasedPixelCountPixelStringTester tester(monitor, fakeClock);
    // Port number 0 belongs to the first port added to the monitor. Its 50 pixels are the
    // configured count, against 47 that draw current.
    auto port = makePort(0, 50);
    // The cycle is 0 on the first pass and 1 on all later ones. The time limit ends the loop after
    // at most 20000 steps of 50 if status 2 is not reached.
    for (int cycle = 0; tester.getCurrentStatus() != 2 && fakeNow < 1000000; cycle = 1) {
        fakeNow += 50;
        tester.prepareTestData(cycle, 0.0f);
        unsigned int length = 0;
        const uint8_t* out = tester.createTestData(port.get(), cycle, 0.0f, nullptr, length);
        // The frame is copied so that the next current reading, taken inside the tester, reflects
        // the bytes just produced.
        hardware.sent.assign(out, out + length);
    }
    ASSERT_EQ(tester.getCurrentStatus(), 2);
    EXPECT_GT(hardware.forcedUpdates, 0) << "every reading forces fresh samples";
    EXPECT_EQ(monitor.GetPixelCount(0), 47);
    monitor.checkPixelCounts("--ALL--", "Warn", 2);
    EXPECT_TRUE(hasWarning("Port #1 configured for 50 pixels but 47 pixels detected."));
    // Three missing pixels are within a sensitivity of 3, so the same counts now clear the
    // warning.
    monitor.checkPixelCounts("--ALL--", "Warn", 3);
    EXPECT_FALSE(hasWarning("Port #1 configured for 50 pixels but 47 pixels detected."));
}

TEST_F(Ports, PortCurrentsBeyondAnIntAreReportedAsItsLargestNeverWrapped) {
    zuvtest::TempDir dir;
    struct Case {
        const char* reading; // the current file
        const char* scale;
        int ma;
    };
    // The third row overflows only after scaling: 5000 * 1000000 is 5000000000, above 2147483647.
    // The last one checks the lower end, where a negative reading becomes 0.
    const std::vector<Case> cases = {
        { "2000", "1", 2000 },
        { "999999999999", "1", 2147483647 },
        { "5000", "1000000", 2147483647 },
        { "3", "1e39", 2147483647 }, // a scale beyond a float
        { "-5", "1", 0 },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case has its own file and port, so entry i of the report belongs to case i.
        const std::string path = dir.file("current" + std::to_string(i));
        zuvtest::writeFile(path, cases[i].reading);
        monitor.AddPortConfiguration(
            "Port #" + std::to_string(i + 1),
            parseJson(R"({"currentSensor": {"path": ")" + path + R"(", "scale": )" + cases[i].scale + "}}"));
    }
    const Json::Value report = get("/zuvd/ports");
    ASSERT_EQ(report.size(), cases.size()) << report;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reading + std::string(" x ") + cases[i].scale);
        // Checked before asInt(), which throws on a number that does not fit an int, so a bad
        // value is reported together with its port.
        ASSERT_TRUE(report[(Json::ArrayIndex)i]["ma"].isInt()) << report[(Json::ArrayIndex)i];
        EXPECT_EQ(report[(Json::ArrayIndex)i]["ma"].asInt(), cases[i].ma);
    }
}
