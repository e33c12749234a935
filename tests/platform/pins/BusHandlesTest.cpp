// The I2C and SPI handles on this machine, which has neither bus: a handle
// whose device did not open answers every operation with -1, and what it
// tried is seen through strace.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "I2CUtils.h"
#include "SPIUtils.h"
#include "SystemActions.h"
#include "support/SystemRootTree.h"
#include "support/TestSupport.h"

namespace {

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Runs one test of this program under strace and returns the trace.
std::string traceOf(const std::string& test, const std::string& calls) {
    zuvtest::TempDir dir;
    const std::string out = dir.file("trace");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return "";
    }
    self[n] = '\0';
    int status = -1;
    // The leak checker cannot run under ptrace.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string env = std::string("ASAN_OPTIONS='") + (asan ? asan : "") + ":detect_leaks=0' ";
    zuvtest::CommandOutput(env + "strace -f -qq -e trace=" + calls + " -o " + out + " " + self +
                               " --gtest_filter=" + test + " 2>&1",
                           &status);
    EXPECT_EQ(status, 0) << "the traced test failed";
    return zuvtest::readFile(out);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// strace names the request, or shows its number (0x0720) when it cannot.
size_t smbusRequests(const std::string& trace) {
    return count(trace, "I2C_SMBUS") + count(trace, ", 0x7, 0x20, 0)");
}

// On a made-up machine without buses; the module load reaches the system
// actions' recorder, never this machine.
TEST(I2CHandle, MissingBusAnswersMinusOneEverywhere) {
    zuvtest::SystemRootTree root;
    RecordingSystemActions recorder;
    SetSystemActions(&recorder);
    I2CUtils i2c(1, 0x40);
    EXPECT_FALSE(i2c.isOk());
    uint8_t block[40] = {};
    char raw[4] = {};
    const std::vector<std::pair<const char*, std::function<int()>>> operations = {
        { "readDevice", [&] { return i2c.readDevice(raw, 4); } },
        { "writeDevice", [&] { return i2c.writeDevice(raw, 4); } },
        { "readByte", [&] { return i2c.readByte(); } },
        { "writeByte", [&] { return i2c.writeByte(1); } },
        { "readByteData", [&] { return i2c.readByteData(0); } },
        { "writeByteData", [&] { return i2c.writeByteData(0, 1); } },
        { "readWordData", [&] { return i2c.readWordData(0); } },
        { "writeWordData", [&] { return i2c.writeWordData(0, 1); } },
        { "writeBlockData", [&] { return i2c.writeBlockData(0, block, 40); } },
        { "writeI2CBlockData", [&] { return i2c.writeI2CBlockData(0, block, 4); } },
        { "readI2CBlockData", [&] { return i2c.readI2CBlockData(0, block, 16); } },
    };
    for (const auto& [name, op] : operations) {
        EXPECT_EQ(op(), -1) << name;
    }
    SetSystemActions(nullptr);
    EXPECT_EQ(recorder.modules, std::vector<std::string>{ "i2c_dev" });
}

TEST(I2CHandle, DeviceThatIsNoI2CAdapterIsNotOpen) {
    // /dev/null opens but refuses the slave-address request.
    I2CUtils i2c("null", 0x40);
    EXPECT_FALSE(i2c.isOk());
    EXPECT_EQ(i2c.readByteData(0), -1);
}

TEST(I2CHandle, MissingBusLoadsTheDriverOnceAndRetriesOnce) {
    if (system("command -v strace >/dev/null") != 0) {
        GTEST_SKIP() << "needs strace";
    }
    const std::string trace = traceOf("I2CHandle.MissingBusAnswersMinusOneEverywhere", "openat,execve,ioctl");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(count(trace, "/dev/i2c-1\", O_RDWR|O_CLOEXEC) = -1 ENOENT"), 2u) << trace;
    // The load went to the recorder: no program ran at all.
    EXPECT_EQ(count(trace, "modprobe"), 0u) << trace;
    EXPECT_EQ(smbusRequests(trace), 0u) << trace; // nothing reaches a bus
}

TEST(I2CHandle, TheSlaveAddressIsAskedForAndNothingElse) {
    if (system("command -v strace >/dev/null") != 0) {
        GTEST_SKIP() << "needs strace";
    }
    const std::string trace = traceOf("I2CHandle.DeviceThatIsNoI2CAdapterIsNotOpen", "openat,ioctl");
    ASSERT_NE(trace.find("openat(AT_FDCWD, \"/dev/null\", O_RDWR|O_CLOEXEC) = "), std::string::npos) << trace;
    EXPECT_EQ(count(trace, "I2C_SLAVE, 0x40) = -1") + count(trace, ", 0x7, 0x3, 0), 0x40) = -1"), 1u) << trace;
    EXPECT_EQ(smbusRequests(trace), 0u) << trace;
}

TEST(SPIHandle, MissingDeviceAnswersMinusOne) {
    if (exists("/dev/spidev0.5")) {
        GTEST_SKIP() << "this machine has /dev/spidev0.5";
    }
    SPIUtils spi(5, 1000000);
    EXPECT_FALSE(spi.isOk());
    EXPECT_EQ(spi.channel(), 5);
    EXPECT_EQ(spi.speed(), 1000000);
    uint8_t buffer[8] = {};
    EXPECT_EQ(spi.xfer(buffer, nullptr, sizeof(buffer)), -1);
    EXPECT_EQ(spi.xfer(buffer, buffer, 0), -1);
}

TEST(SPIHandle, OpensTheChannelsDeviceAndSendsNothingWithoutIt) {
    if (exists("/dev/spidev0.5") || system("command -v strace >/dev/null") != 0) {
        GTEST_SKIP() << "needs strace and no /dev/spidev0.5";
    }
    const std::string trace = traceOf("SPIHandle.MissingDeviceAnswersMinusOne", "openat,ioctl");
    EXPECT_EQ(count(trace, "openat(AT_FDCWD, \"/dev/spidev0.5\", O_RDWR|O_CLOEXEC) = -1 ENOENT"), 1u) << trace;
    EXPECT_EQ(count(trace, "SPI_IOC"), 0u) << trace;
}

} // namespace
