// The GPIO inputs, the "/gpio" resource, the "GPIO" command and the command
// socket's pin words of a zuvd in namespaces of its own whose board is the
// file-backed pins: a pin is high while /tmp/GPIO-<pin> exists in the
// daemon's private /tmp.
#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

class GPIODaemon : public ::testing::Test {
protected:
    void SetUp() override {
        d.setSetting("PinProvider", "TmpFile");
        // TF-1 drives TF-2; the entries around it are bad and skipped.
        zuvtest::writeFile(d.mediaDir() + "/config/gpio.json", R"([
            {"enabled": true, "pin": "TF-99", "rising": {"command": "GPIO", "args": ["TF-3", "true"]}},
            {"enabled": true, "pin": "TF-1",
             "rising": {"command": "GPIO", "args": ["TF-2", "true"]},
             "falling": {"command": "GPIO", "args": ["TF-2", "false"]}},
            {"enabled": true, "pin": "TF-4", "rising": {"command": "Fly Away", "args": []}}
        ])");
        d.start({ "-f", "--log-level", "info" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }

    // Whether the pin's file exists in the daemon's /tmp.
    bool pinFile(const std::string& pin) {
        int status = -1;
        d.runBeside({ "test", "-e", "/tmp/GPIO-" + pin }, &status);
        return status == 0;
    }
    bool waitForPinFile(const std::string& pin, bool exists) {
        return zuvtest::waitFor([&] { return pinFile(pin) == exists; }, std::chrono::seconds(10),
                                std::chrono::milliseconds(20));
    }
    int post(const std::string& path, const std::string& body, std::string& reply) {
        return d.http("POST", path, reply, body);
    }

    DaemonHarness d;
};

TEST_F(GPIODaemon, TouchingAnInputPinRunsItsRisingAndRemovingItItsFallingCommand) {
    ASSERT_FALSE(pinFile("TF-2"));
    d.runBeside({ "touch", "/tmp/GPIO-TF-1" });
    EXPECT_TRUE(waitForPinFile("TF-2", true)) << d.output();
    d.runBeside({ "rm", "/tmp/GPIO-TF-1" });
    EXPECT_TRUE(waitForPinFile("TF-2", false)) << d.output();
    d.runBeside({ "touch", "/tmp/GPIO-TF-1" });
    EXPECT_TRUE(waitForPinFile("TF-2", true)) << d.output();

    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    EXPECT_NE(body.find("GPIO input 1 (pin TF-99) in gpio.json names no pin of this board"), std::string::npos) << body;
    EXPECT_NE(body.find("GPIO input 3 (pin TF-4) in gpio.json runs the unknown command \\\"Fly Away\\\""),
              std::string::npos)
        << body;
}

TEST_F(GPIODaemon, ResourceListsThePins) {
    std::string body, type;
    ASSERT_EQ(d.http("GET", "/gpio?list=true", body, "", &type), 200);
    EXPECT_EQ(type, "application/json");
    Json::Value names = zuvtest::parseJson(body);
    ASSERT_TRUE(names.isArray()) << body;
    ASSERT_EQ(names.size(), 20u) << body;
    EXPECT_EQ(names[0].asString(), "TF-1");
    EXPECT_EQ(names[19].asString(), "TF-20");

    ASSERT_EQ(d.http("GET", "/gpio", body), 200);
    Json::Value pins = zuvtest::parseJson(body);
    ASSERT_TRUE(pins.isArray()) << body;
    ASSERT_EQ(pins.size(), 20u);
    EXPECT_EQ(pins[6], zuvtest::parseJson(R"({"pin": "TF-7", "gpio": 7, "gpioChip": 0, "gpioLine": 7,
                                               "supportsPullUp": false, "supportsPullDown": false})"));

    for (const char* path : { "/gpio/TF-1", "/gpio/list" }) {
        ASSERT_EQ(d.http("GET", path, body, "", &type), 404) << path;
        EXPECT_EQ(body, "Not Found");
        EXPECT_EQ(type, "text/plain");
    }
}

TEST_F(GPIODaemon, GPIOCommandCreatesAndRemovesThePinFile) {
    std::string reply;
    EXPECT_EQ(post("/command/GPIO", R"(["TF-5", "true"])", reply), 200);
    EXPECT_EQ(reply, "OK");
    EXPECT_TRUE(pinFile("TF-5"));
    EXPECT_EQ(post("/command/GPIO", R"(["TF-5", "false"])", reply), 200);
    EXPECT_FALSE(pinFile("TF-5"));
    EXPECT_NE(post("/command/GPIO", R"(["TF-5"])", reply), 200);
    EXPECT_EQ(reply, "Invalid number of arguments. GPIO needs two arguments.");
    EXPECT_NE(post("/command/GPIO", R"(["TF-30", "true"])", reply), 200);
    EXPECT_EQ(reply, "No Pin Named TF-30");
}

TEST_F(GPIODaemon, CommandSocketDrivesPinsByNumber) {
    EXPECT_NE(d.command("SetupExtGPIO,7,Output").find(",1,Configuring GPIO,7,Output,"), std::string::npos);
    EXPECT_NE(d.command("ExtGPIO,7,Output,1").find(",1,Setting GPIO,7,Output,1,0,"), std::string::npos);
    EXPECT_TRUE(pinFile("TF-7"));
    EXPECT_NE(d.command("ExtGPIO,7,Input,0").find(",1,Setting GPIO,7,Input,0,1,"), std::string::npos);
    EXPECT_NE(d.command("ExtGPIO,7,Output,0").find(",1,Setting GPIO,7,Output,0,0,"), std::string::npos);
    EXPECT_FALSE(pinFile("TF-7"));
    EXPECT_NE(d.command("SetupExtGPIO,7,SoftPWM").find(",0,Configuring GPIO,7,SoftPWM,"), std::string::npos);
    EXPECT_NE(d.command("ExtGPIO,7,Sideways,1").find(",0,Setting GPIO,7,Sideways,1,"), std::string::npos);
    // A value no percentage can be: refused, and the daemon goes on answering.
    EXPECT_NE(d.command("ExtGPIO,7,SoftPWM,2147483647").find(",0,Setting GPIO,7,SoftPWM,2147483647,"),
              std::string::npos);
}

// The socket takes kernel GPIO numbers. A pin written by its name, as
// /gpio lists it, or any text that is no number is refused, the reply
// naming what was written; no pin is touched (such text used to read as
// GPIO 0). Numbers go on working.
TEST_F(GPIODaemon, ZuvRefusesAPinThatIsNoNumber) {
    const std::string zuv = zuvtest::buildDir() + "/src/zuv";
    const struct {
        std::vector<std::string> args;
        std::string reply;
        int status;
    } cases[] = {
        { { "-G", "TF-6", "Output" }, "2,0,Configuring GPIO,TF-6,Output,,,,,,,,,\n", 1 },
        { { "-g", "TF-6", "Output", "1" }, "2,0,Setting GPIO,TF-6,Output,1,,,,,,,,\n", 1 },
        { { "-g", "6x", "Output", "1" }, "2,0,Setting GPIO,6x,Output,1,,,,,,,,\n", 1 },
        { { "-G", "six", "Input" }, "2,0,Configuring GPIO,six,Input,,,,,,,,,\n", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> argv = { zuv };
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        int status = -1;
        EXPECT_EQ(d.runBeside(argv, &status), c.reply);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(d.runBeside({ "/bin/sh", "-c", "ls /tmp | grep '^GPIO-' || true" }), "") << "no pin was set";
    }
    EXPECT_EQ(d.runBeside({ zuv, "-G", "6", "Output" }), "2,1,Configuring GPIO,6,Output,,,,,,,,,\n");
    EXPECT_EQ(d.runBeside({ zuv, "-g", "6", "Output", "1" }), "2,1,Setting GPIO,6,Output,1,0,,,,,,,\n");
    EXPECT_TRUE(pinFile("TF-6"));
}

} // namespace
