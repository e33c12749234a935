// The zuvoled program itself, in namespaces of its own with the file-backed
// pins: its exit statuses and the bus hand-over seen by a python3 stand-in
// for the daemon's side of the shared record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

using namespace zuvtest;

namespace {

// A pin no other test uses for its file in /tmp.
const char* CONTROL_PIN = "TF-18";

class ZuvoledProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : { "/www", "/stage/home/zuv/media/config", "/stage/home/zuv/media/tmp",
                               "/stage/sys/bus/iio/devices/iio:device0" }) {
            std::filesystem::create_directories(run.path() + d);
        }
        std::filesystem::copy_file(buildDir() + "/www/settings.json", run.file("www/settings.json"));
        writeFile(run.file("www/media_root.txt"), "/home/zuv/media");
        settings = "PinProvider = \"TmpFile\"\n";
        pinFile = std::string("/tmp/GPIO-") + CONTROL_PIN;
    }
    void TearDown() override { std::filesystem::remove(pinFile); }

    std::string media(const std::string& rel) { return run.file("stage/home/zuv/media/" + rel); }

    // Runs the shell text inside the namespaces ($ZUVOLED is the program);
    // its output, and its status in status.
    std::string inNamespaces(const std::string& script, int& status) {
        writeFile(media("settings"), settings);
        writeFile(run.file("script.sh"), "ZUVOLED=" + buildDir() + "/src/zuvoled\n" + script);
        return CommandOutput(sourceDir() + "/tests/frontpanel/zuvoled-ns.sh " + buildDir() + " " + run.path() +
                                 "/www " + run.path() + "/stage /bin/sh " + run.file("script.sh") + " 2>&1",
                             &status);
    }

    // Starts the program with an analogue keypad (so it has an input to
    // read), lets it run until it is ready, and ends it with the signal.
    int endWith(const char* signal) {
        int status = -1;
        const std::string out =
            inNamespaces("$ZUVOLED > /home/out.txt 2>&1 &\n"
                         "pid=$!\n"
                         "for i in $(seq 200); do grep -q 'Configuring AIN' /home/out.txt && break; sleep 0.05; done\n"
                         "kill -" +
                             std::string(signal) +
                             " $pid\n"
                             "wait $pid\n"
                             "echo \"exit=$?\"\n",
                         status);
        EXPECT_EQ(status, 0) << out;
        const size_t at = out.find("exit=");
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 5));
    }

    void analogueKeypad() {
        writeFile(run.file("stage/sys/bus/iio/devices/iio:device0/in_voltage0_raw"), "4095\n");
        writeFile(media("tmp/cape-inputs.json"), R"({"inputs": [{"pin": "P9-39", "mode": "ain", "input": 0,
            "actions": [{"action": "Down", "minValue": 400, "maxValue": 600}]}]})");
    }

    TempDir run;
    std::string settings;
    std::string pinFile;
};

} // namespace

TEST_F(ZuvoledProgram, NoKeysAndNoDisplayEndAtOnceWithStatusZero) {
    int status = -1;
    const std::string out = inNamespaces("$ZUVOLED; echo \"exit=$?\"\n", status);
    EXPECT_NE(out.find("ZUV OLED Status Display Driver\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Led Type: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

TEST_F(ZuvoledProgram, TermEndsWithZeroAndInterruptWithOne) {
    analogueKeypad();
    EXPECT_EQ(endWith("TERM"), 0);
    EXPECT_EQ(endWith("INT"), 1);
}

TEST_F(ZuvoledProgram, TheDaemonBorrowsAndReturnsTheBus) {
    analogueKeypad();
    writeFile(media("tmp/cape-info.json"), std::string(R"({"controls": {"I2CEnable": ")") + CONTROL_PIN + "\"}}");
    int status = -1;
    const std::string out = inNamespaces("$ZUVOLED > /home/out.txt 2>&1 &\n"
                                         "pid=$!\n"
                                         "python3 " +
                                             sourceDir() + "/tests/frontpanel/record_peer.py zuvoled " + pinFile +
                                             "\n"
                                             "peer=$?\n"
                                             "kill -TERM $pid\n"
                                             "wait $pid\n"
                                             "echo \"exit=$? peer=$peer\"\n"
                                             "cat /home/out.txt\n",
                                         status);
    EXPECT_NE(out.find("on, bus 0, pin high\nreleased, pin low\ntaken back, pin high\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0 peer=0"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Disabling I2C Bus via pin: ") + CONTROL_PIN), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Re-enabling I2C Bus via pin: ") + CONTROL_PIN), std::string::npos) << out;
}
