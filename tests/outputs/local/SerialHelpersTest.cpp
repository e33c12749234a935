// The serial helpers on pseudo-terminals: speeds (read back with termios2),
// character formats, the UART pin, and whole-frame writing when the device
// stops reading.
#include <string>
#include <vector>

// termios2 for reading the port back; <termios.h> must stay out of here.
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PinCapabilities.h"
#include "SerialFrameWriter.h"
#include "Warnings.h"
#include "serialutil.h"
#include "support/PtyPeer.h"
#include "support/RecordingSerialPort.h"
#include "support/TestSupport.h"

namespace {

struct termios2 ReadPort(int fd) {
    struct termios2 tio {};
    EXPECT_EQ(ioctl(fd, TCGETS2, &tio), 0);
    return tio;
}

TEST(SerialOpenTest, PortReadsBackTheConfiguredSpeed) {
    for (int baud : { 250000, 1000000, 115200, 38400, 921600 }) {
        zuvtest::PtyPeer pty;
        ASSERT_TRUE(pty.ok());
        const int fd = SerialOpen(pty.path(), baud, "8N1", true);
        ASSERT_GE(fd, 0) << baud;
        const auto tio = ReadPort(fd);
        EXPECT_EQ(tio.c_ospeed, static_cast<speed_t>(baud)) << baud;
        EXPECT_EQ(tio.c_ispeed, static_cast<speed_t>(baud)) << baud;
        SerialClose(fd);
    }
}

TEST(SerialOpenTest, StandardRatesMapToTheirConstantsAndTheRestTo38400) {
    const std::vector<std::pair<int, speed_t>> table = {
        { 9600, B9600 },       { 19200, B19200 }, { 57600, B57600 },  { 115200, B115200 }, { 230400, B230400 },
        { 1000000, B1000000 }, { 38400, B38400 }, { 250000, B38400 }, { 460800, B38400 },  { 0, B38400 },
    };
    for (const auto& [baud, constant] : table) {
        EXPECT_EQ(SerialGetBaudRate(baud), static_cast<int>(constant)) << baud;
    }
}

// A pty keeps eight bits without parity whatever it is told (the format
// itself is checked in SerialModeTest), but it carries stop bits and raw
// mode.
TEST(SerialOpenTest, PortIsRawWithTheStopBits) {
    for (const char* mode : { "8N2", "8N1" }) {
        zuvtest::PtyPeer pty;
        const int fd = SerialOpen(pty.path(), 9600, mode, true);
        ASSERT_GE(fd, 0) << mode;
        const auto tio = ReadPort(fd);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, mode[2] == '2') << mode;
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << mode;
        EXPECT_EQ(tio.c_oflag & OPOST, 0u) << mode;
        SerialClose(fd);
    }
}

TEST(SerialOpenTest, BadModeOrMissingDeviceFails) {
    zuvtest::PtyPeer pty;
    zuvtest::RecordingSerialPort recorder;
    EXPECT_EQ(SerialOpen(pty.path(), 9600, "8N", true), -1);
    EXPECT_TRUE(recorder.events().empty()) << "a bad mode fails before opening";
    errno = 0;
    EXPECT_EQ(SerialOpen("/dev/zuv-no-such-tty", 9600, "8N1", true), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(SerialClose(-1), -1);
}

// A pin that notes how it was configured.
class NotingPin : public NoPinCapabilities {
public:
    NotingPin(const std::string& n, bool real) : NoPinCapabilities(n, 0), m_real(real) {}
    int configPin(const std::string& mode, bool out) const override {
        configured.push_back(mode + (out ? "/out" : "/in"));
        return 0;
    }
    const PinCapabilities* ptr() const override { return m_real ? this : nullptr; }
    mutable std::vector<std::string> configured;

private:
    bool m_real;
};

// A board whose only UART pin is the one named; every other lookup gives
// its null pin, which (like a board's) keeps its class's operations.
class OneUARTBoard : public NoPinCapabilitiesProvider {
public:
    explicit OneUARTBoard(const std::string& uart) : pin(uart, true), nullPin("-none-", false) {}
    const PinCapabilities& getPinByUART(const std::string& n) override {
        return n == pin.name ? static_cast<const PinCapabilities&>(pin) : nullPin;
    }
    NotingPin pin;
    NotingPin nullPin;
};

TEST(SerialOpenTest, OnlyARealUARTPinIsPutIntoSerialMode) {
    zuvtest::PtyPeer pty;
    // The pin code keeps its provider for the rest of the process.
    static OneUARTBoard board(pty.device() + "-tx");
    PinCapabilities::InitGPIO("serial-test", &board);

    int fd = SerialOpen(pty.path(), 9600, "8N1", true);
    ASSERT_GE(fd, 0);
    SerialClose(fd);
    EXPECT_EQ(board.pin.configured, std::vector<std::string>{ "uart/out" });

    // Opened for reading, the port's rx pin is looked up: this board has
    // none, and its null pin must not be touched.
    fd = SerialOpen(pty.path(), 9600, "8N1", false);
    ASSERT_GE(fd, 0);
    SerialClose(fd);
    EXPECT_TRUE(board.nullPin.configured.empty());
    EXPECT_EQ(board.pin.configured.size(), 1u);

    PinCapabilities::InitGPIO("serial-test", nullptr);
}

TEST(SerialBreakTest, BreakAndRTSGoThroughThePortCalls) {
    zuvtest::PtyPeer pty;
    zuvtest::RecordingSerialPort recorder;
    const int fd = SerialOpen(pty.path(), 250000, "8N2", true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SerialSendBreak(fd, 200), 0);
    EXPECT_EQ(SerialResetRTS(fd), 0);
    SerialClose(fd);
    std::vector<std::string> ops;
    int64_t on = 0, off = 0;
    for (const auto& e : recorder.events()) {
        ops.push_back(e.op);
        if (e.op == "breakOn") {
            on = e.micros;
        } else if (e.op == "breakOff") {
            off = e.micros;
        }
    }
    EXPECT_EQ(ops, (std::vector<std::string>{ "open", "breakOn", "breakOff", "clearRTS", "close" }));
    EXPECT_GE(off - on, 200);
}

TEST(SerialBreakTest, RTSFailureOnAPtyIsReported) {
    zuvtest::PtyPeer pty;
    const int fd = SerialOpen(pty.path(), 9600, "8N1", true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SerialResetRTS(fd), -1); // a pty has no modem lines
    SerialClose(fd);
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

// A stalled device takes part of a frame; the rest must follow before any
// later frame, and frames meanwhile are dropped whole and counted.
TEST(SerialFrameWriterTest, StalledPortFinishesTheStartedFrameAndDropsWholeFrames) {
    zuvtest::PtyPeer pty;
    pty.setReading(false);
    const int fd = SerialOpen(pty.path(), 9600, "8N1", true);
    ASSERT_GE(fd, 0);
    SerialFrameWriter writer("Test " + pty.path(), 9600, "8N1");

    const auto first = Pattern(40000, 1), second = Pattern(500, 2), third = Pattern(700, 3);
    EXPECT_EQ(writer.send(fd, first.data(), first.size()), SerialFrameWriter::Result::Pending);
    EXPECT_EQ(writer.send(fd, second.data(), second.size()), SerialFrameWriter::Result::Dropped);
    EXPECT_EQ(writer.droppedFrames(), 1u);
    bool warned = false;
    for (const auto& w : WarningHolder::GetWarnings()) {
        warned |= w.find("Test " + pty.path()) == 0 && w.find("dropped") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    pty.setReading(true);
    ASSERT_TRUE(zuvtest::waitFor([&] { return writer.finish(fd); }));
    EXPECT_EQ(writer.send(fd, third.data(), third.size(), 1000000), SerialFrameWriter::Result::Sent);
    ASSERT_TRUE(pty.waitForBytes(first.size() + third.size()));
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(pty.bytes(), expected);
    SerialClose(fd);
}

TEST(SerialFrameWriterTest, WireTimeFollowsTheCharacterFormat) {
    EXPECT_EQ(SerialBitsPerChar("8N1"), 10);
    EXPECT_EQ(SerialBitsPerChar("8N2"), 11);
    EXPECT_EQ(SerialBitsPerChar("7E2"), 11);
    // An Open Pixelnet frame at 1 Mbaud 8N2: about 45 ms.
    EXPECT_EQ(SerialFrameWriter("x", 1000000, "8N2").wireMicros(4102), 45122);
    EXPECT_EQ(SerialFrameWriter("x", 250000, "8N2").wireMicros(513), 22572);
}

} // namespace
