// The board's header pins in a zuvd in namespaces of its own, on a made-up
// machine: a system-root tree with the device-tree model, the sysfs files of
// the pins and a sparse file standing in for /dev/mem.
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

constexpr uint64_t BANK1 = 0x4804C000;

// Each test lays out its machine with write(), then calls start(), and checks the daemon both by
// its HTTP replies and by what it left in the tree. GoogleTest builds a new fixture per test, so
// no pin state carries over.
class BoardPinsDaemon : public ::testing::Test {
protected:
    // Beside the media directory: the daemon's /tmp is its own.
    std::string root() { return d.mediaDir() + "/machine"; }
    // The path needs its leading slash, since it is appended to root() as it stands.
    void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root() + path).parent_path());
        zuvtest::writeFile(root() + path, text);
    }
    // A missing or too short file fails the expectation and yields 0.
    uint32_t word(uint64_t address) {
        uint32_t w = 0;
        int fd = open((root() + "/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(pread(fd, &w, sizeof(w), (off_t)address), (ssize_t)sizeof(w));
        close(fd);
        return w;
    }
    // Returns void because ASSERT_TRUE can only be used in such a function.
    void start() {
        std::filesystem::create_directories(root());
        d.start({ "-f", "--log-level", "info", "--system-root", root() });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }
    Json::Value get(const std::string& path) {
        std::string body;
        EXPECT_EQ(d.http("GET", path, body), 200) << path;
        return zuvtest::parseJson(body);
    }

    DaemonHarness d;
};

TEST_F(BoardPinsDaemon, ABeagleBoneListsItsHeaderPinsAndDrivesThemThroughTheBankRegisters) {
    // The explicit length of 27 keeps the NUL after the 26 characters; without it the string would
    // end before it.
    write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black\0", 27));
    write("/sys/class/gpio/export", "");
    write("/sys/class/gpio/gpio60/direction", "");
    write("/sys/devices/platform/ocp/ocp:P9_12_pinmux/state", "");
    std::filesystem::create_directories(root() + "/dev");
    // truncate() needs an existing file. The size lies beyond BANK1 + 0x194, and the unwritten
    // range reads as zeros, so a set bit there has been written.
    zuvtest::writeFile(root() + "/dev/mem", "");
    ASSERT_EQ(truncate((root() + "/dev/mem").c_str(), 0x48200000), 0);
    start();

    const Json::Value names = get("/gpio?list=true");
    ASSERT_TRUE(names.isArray());
    ASSERT_EQ(names.size(), 69u) << names;
    EXPECT_EQ(names[0].asString(), "P8-03");
    EXPECT_EQ(names[68].asString(), "P9-92");
    const Json::Value pins = get("/gpio");
    ASSERT_EQ(pins.size(), 69u);
    EXPECT_EQ(pins[57], zuvtest::parseJson(R"({"pin": "P9-24", "gpio": 15, "gpioChip": 0, "gpioLine": 15,
        "uart": "ttyS1-tx", "supportsPullUp": true, "supportsPullDown": true})"));

    std::string reply;
    ASSERT_EQ(d.http("POST", "/command/GPIO", reply, R"(["P9-12", "true"])"), 200) << reply;
    EXPECT_EQ(zuvtest::readFile(root() + "/sys/devices/platform/ocp/ocp:P9_12_pinmux/state"), "gpio\n");
    EXPECT_EQ(zuvtest::readFile(root() + "/sys/class/gpio/gpio60/direction"), "out\n");
    EXPECT_EQ(word(BANK1 + 0x194), 1u << 28);
    ASSERT_EQ(d.http("POST", "/command/GPIO", reply, R"(["P9-12", "false"])"), 200) << reply;
    // Switching off goes to a word of its own, 0x190, again with the pin's bit set rather than
    // cleared.
    EXPECT_EQ(word(BANK1 + 0x190), 1u << 28);
    EXPECT_EQ(d.terminate(), 0) << d.output();
}

TEST_F(BoardPinsDaemon, AMachineWithoutABoardModelHasNoHeaderPins) {
    if (std::filesystem::exists("/dev/gpiochip0")) {
        GTEST_SKIP() << "this machine's GPIO chips would be listed";
    }
    write("/proc/device-tree/model", "Raspberry Pi 4 Model B Rev 1.4");
    start();
    // An empty array is required; a JSON null would not compare equal.
    EXPECT_EQ(get("/gpio?list=true"), Json::Value(Json::arrayValue));
    EXPECT_EQ(d.terminate(), 0) << d.output();
}

} // namespace
