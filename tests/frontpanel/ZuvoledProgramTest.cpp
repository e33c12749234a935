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

// Fixture whose tests each lay out a www tree and a stage tree under run, then hand shell text to
// inNamespaces. A test puts its input files and any change of settings in place before that call,
// because the program starts inside the script. With SetUp's files alone it has neither keys nor a
// display and ends by itself; analogueKeypad gives it an input that keeps it running.
class ZuvoledProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // These come first because the copy and the writes below need their directories to exist.
        for (const char* d : { "/www", "/stage/home/zuv/media/config", "/stage/home/zuv/media/tmp",
                               "/stage/sys/bus/iio/devices/iio:device0" }) {
            std::filesystem::create_directories(run.path() + d);
        }
        std::filesystem::copy_file(buildDir() + "/www/settings.json", run.file("www/settings.json"));
        // The media root as the program is told it; media() gives the same directory as the test
        // reaches it, under stage.
        writeFile(run.file("www/media_root.txt"), "/home/zuv/media");
        // Kept as text until inNamespaces writes it out, so a test may still replace it. Without
        // LEDDisplayType the program reports type 0.
        settings = "PinProvider = \"TmpFile\"\n";
        pinFile = std::string("/tmp/GPIO-") + CONTROL_PIN;
    }
    // The pin's file lies directly in /tmp, not under run, so it is removed here. remove() just
    // returns false when a test has not made the file.
    void TearDown() override { std::filesystem::remove(pinFile); }

    std::string media(const std::string& rel) { return run.file("stage/home/zuv/media/" + rel); }

    // Runs the shell text inside the namespaces ($ZUVOLED is the program);
    // its output, and its status in status.
    std::string inNamespaces(const std::string& script, int& status) {
        // Written on each call, so the program reads the settings as they stand now, not as SetUp
        // left them.
        writeFile(media("settings"), settings);
        writeFile(run.file("script.sh"), "ZUVOLED=" + buildDir() + "/src/zuvoled\n" + script);
        // The status is that of the whole script. The scripts end in echo or cat, so the program's
        // own status has to be printed as "exit=N" and looked for in the output. Error output is
        // merged in, to be shown when a check fails.
        return CommandOutput(sourceDir() + "/tests/frontpanel/zuvoled-ns.sh " + buildDir() + " " + run.path() +
                                 "/www " + run.path() + "/stage /bin/sh " + run.file("script.sh") + " 2>&1",
                             &status);
    }

    // Starts the program with an analogue keypad (so it has an input to
    // read), lets it run until it is ready, and ends it with the signal.
    int endWith(const char* signal) {
        int status = -1;
        // The output goes to a file so that the loop can watch it, for 200 turns of 0.05 s, about
        // ten seconds. The signal must not come before the program handles it: a shell without job
        // control starts background commands with SIGINT ignored, so an early INT would be lost
        // and wait would hang, while an early TERM would kill the program and give 143.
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
        // Five is the length of "exit=", and stoi stops at the line's end, so "exit=1" gives 1. A
        // missing line gives -1, which no shell status can be, so the caller's comparison fails.
        const size_t at = out.find("exit=");
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 5));
    }

    // Input 0 in the JSON goes with in_voltage0_raw. The 4095 there lies outside the 400 to 600
    // set for Down.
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
    // Run in the foreground, so echo is reached when the program ends without a signal.
    const std::string out = inNamespaces("$ZUVOLED; echo \"exit=$?\"\n", status);
    EXPECT_NE(out.find("ZUV OLED Status Display Driver\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Led Type: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

TEST_F(ZuvoledProgram, TermEndsWithZeroAndInterruptWithOne) {
    // Serves both runs below, which share the run directory; the second call writes script.sh
    // anew.
    analogueKeypad();
    EXPECT_EQ(endWith("TERM"), 0);
    EXPECT_EQ(endWith("INT"), 1);
}

TEST_F(ZuvoledProgram, TheDaemonBorrowsAndReturnsTheBus) {
    analogueKeypad();
    // Names the same pin as pinFile, so the program and the python3 peer work on one file.
    writeFile(media("tmp/cape-info.json"), std::string(R"({"controls": {"I2CEnable": ")") + CONTROL_PIN + "\"}}");
    int status = -1;
    // The peer's status is saved at once, since kill and wait overwrite $?. The program is ended
    // after the peer is done, and its log is printed last for the checks on the bus messages.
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
    // Searched as one string, so the three steps must follow one another in this order with
    // nothing between them.
    EXPECT_NE(out.find("on, bus 0, pin high\nreleased, pin low\ntaken back, pin high\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0 peer=0"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Disabling I2C Bus via pin: ") + CONTROL_PIN), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Re-enabling I2C Bus via pin: ") + CONTROL_PIN), std::string::npos) << out;
}

TEST_F(ZuvoledProgram, HelpPrintsTheUsageAndOtherOptionsAreRefused) {
    struct Case {
        const char* option;
        int status;
        const char* text;
    };
    for (const Case& c :
         { Case{ "-h", 0, "Usage: " }, Case{ "--help", 0, "LEDDisplayType" }, Case{ "--bogus", 1, "Usage: " } }) {
        SCOPED_TRACE(c.option);
        int status = -1;
        const std::string out = inNamespaces(std::string("$ZUVOLED ") + c.option + " 2>&1; echo \"exit=$?\"\n", status);
        EXPECT_NE(out.find("exit=" + std::to_string(c.status)), std::string::npos) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        // A run that starts prints "Led Type", as the first test checks, so its absence shows that
        // the option was dealt with before that.
        EXPECT_EQ(out.find("Led Type"), std::string::npos) << "it did not start: " << out;
    }
}

// What it cannot do it says, naming where it looked; a display that was
// asked for and is missing, with no keys either, is a failure, while
// nothing asked for is not.
TEST_F(ZuvoledProgram, AMissingDisplayIsNamedAndWithoutKeysEndsWithOne) {
    struct Case {
        const char* type;
        int status;
        const char* text;
    };
    for (const Case& c :
         { Case{ "1", 1, "Could not open /dev/i2c-2 for the display at 0x3C" }, Case{ "0", 0, "nothing to do" } }) {
        SCOPED_TRACE(c.type);
        // Replaces the whole text, so PinProvider has to be given again.
        settings = std::string("PinProvider = \"TmpFile\"\nLEDDisplayType = \"") + c.type + "\"\n";
        int status = -1;
        const std::string out = inNamespaces("$ZUVOLED 2>&1; echo \"exit=$?\"\n", status);
        EXPECT_NE(out.find("exit=" + std::to_string(c.status)), std::string::npos) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

// One front panel a machine: a second is refused at once, naming the first,
// and leaves the first's record alone.
TEST_F(ZuvoledProgram, ASecondPanelIsRefusedAndTheFirstRunsOn) {
    analogueKeypad();
    int status = -1;
    // The first must be ready before the second starts, or the second could become the panel. The
    // record is read while the first still runs: "<i" at offset 4 is a little-endian 32-bit number
    // in bytes 4 to 7. kill -0 sends nothing and just tells whether the process exists.
    const std::string out =
        inNamespaces("$ZUVOLED > /home/out.txt 2>&1 &\n"
                     "pid=$!\n"
                     "for i in $(seq 200); do grep -q 'Configuring AIN' /home/out.txt && break; sleep 0.05; done\n"
                     "echo \"first=$pid\"\n"
                     "timeout 30 $ZUVOLED > /home/second.txt 2>&1\n"
                     "echo \"second=$?\"\n"
                     "cat /home/second.txt\n"
                     "python3 -c 'import struct; d=open(\"/dev/shm/zuvoled\",\"rb\").read(); "
                     "print(\"displayOn=%d\" % struct.unpack_from(\"<i\", d, 4))'\n"
                     "kill -0 $pid && echo 'first runs'\n"
                     "kill -TERM $pid\n"
                     "wait $pid\n"
                     "echo \"first exit=$?\"\n",
                     status);
    // Cuts out the process number: with "first=4711" at 0 the newline is at 10, and 10 - 0 - 6
    // leaves four characters.
    const std::string first =
        out.substr(out.find("first=") + 6, out.find('\n', out.find("first=")) - out.find("first=") - 6);
    EXPECT_NE(out.find("second=1"), std::string::npos) << out;
    EXPECT_NE(out.find("Another zuvoled is running already (process " + first + ", holding /run/zuvd/zuvoled.lock)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("displayOn=1"), std::string::npos) << out;
    EXPECT_NE(out.find("first runs"), std::string::npos) << out;
    EXPECT_NE(out.find("first exit=0"), std::string::npos) << out;
}

// Another process cuts the shared record short: the panel gives it its
// size back and writes its fields again instead of dying by SIGBUS.
TEST_F(ZuvoledProgram, ARecordCutShortByAnotherProcessIsMended) {
    analogueKeypad();
    int status = -1;
    // The message may come before the record is whole again, so a further loop waits for 1024
    // bytes and a displayOn of 1. The size is tested first because unpack_from raises an error on
    // fewer than 8 bytes; sys.exit(False) is status 0, which lets the loop break. The last print
    // gives -1 for a record still too short.
    const std::string out = inNamespaces(
        "$ZUVOLED > /home/out.txt 2>&1 &\n"
        "pid=$!\n"
        "for i in $(seq 200); do grep -q 'Configuring AIN' /home/out.txt && break; sleep 0.05; done\n"
        "truncate -s 0 /dev/shm/zuvoled\n"
        "for i in $(seq 200); do grep -q 'cut short' /home/out.txt && break; "
        "kill -0 $pid 2>/dev/null || break; sleep 0.05; done\n"
        "for i in $(seq 200); do [ \"$(stat -c %s /dev/shm/zuvoled)\" = 1024 ] && "
        "python3 -c 'import struct,sys; d=open(\"/dev/shm/zuvoled\",\"rb\").read(); "
        "sys.exit(struct.unpack_from(\"<i\", d, 4)[0] != 1)' && break; sleep 0.05; done\n"
        "python3 -c 'import os,struct; d=open(\"/dev/shm/zuvoled\",\"rb\").read(); "
        "print(\"size=%d displayOn=%d\" % (len(d), struct.unpack_from(\"<i\", d, 4)[0] if len(d) >= 8 else -1))'\n"
        "kill -TERM $pid\n"
        "wait $pid\n"
        "echo \"exit=$?\"\n"
        "cat /home/out.txt\n",
        status);
    EXPECT_NE(out.find("The shared record zuvoled was cut short by another process"), std::string::npos) << out;
    EXPECT_NE(out.find("size=1024 displayOn=1"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

// Keys on the file-backed pins work as the daemon's inputs on them do: the
// level of the pin's file is read on every pass.
TEST_F(ZuvoledProgram, KeysOnFileBackedPinsGiveTheirActions) {
    const std::string pin = "TF-17";
    // A file left from an earlier run would make the touch below change nothing, and there would
    // be no rise to see.
    std::filesystem::remove("/tmp/GPIO-" + pin);
    writeFile(media("config/gpio.json"), "[{\"enabled\": true, \"pin\": \"" + pin +
                                             "\", \"mode\": \"gpio\", \"rising\": {\"command\": \"OLED Navigation\", "
                                             "\"args\": [\"Down\"]}}]");
    int status = -1;
    // The pin is touched after the program has configured it, so that the change happens under its
    // eyes. Both loops also stop once the program has died, instead of using up their 200 turns.
    const std::string out =
        inNamespaces("$ZUVOLED > /home/out.txt 2>&1 &\n"
                     "pid=$!\n"
                     "for i in $(seq 200); do grep -q 'Configuring pin " +
                         pin +
                         "' /home/out.txt && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done\n"
                         "touch /tmp/GPIO-" +
                         pin +
                         "\n"
                         "for i in $(seq 200); do grep -q 'Action: Down' /home/out.txt && break; "
                         "kill -0 $pid 2>/dev/null || break; sleep 0.05; done\n"
                         "kill -TERM $pid\n"
                         "wait $pid\n"
                         "echo \"exit=$?\"\n"
                         "cat /home/out.txt\n",
                     status);
    // TearDown removes the file of CONTROL_PIN, not this one. It goes before the checks, whatever
    // they find.
    std::filesystem::remove("/tmp/GPIO-" + pin);
    EXPECT_NE(out.find("Action: Down"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}
