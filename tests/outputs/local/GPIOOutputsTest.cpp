// The pin outputs, loaded through their plug-ins: on/off on the file-backed
// pins, PWM on the BeagleBone pins of a made-up machine (sysfs duty files),
// and the shift-register chain on recording pins, whose record sigrok's spi
// decoder reads back as words.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BBBUtils.h"
#include "ChannelOutput.h"
#include "PinCapabilities.h"
#include "TmpFilePinCapabilities.h"
#include "outputs/local/SerialOutputTestSupport.h"
#include "support/HoldGate.h"
#include "support/RecordingPins.h"
#include "support/SystemRootTree.h"
#include "support/TestSupport.h"

using zuvtest::LoadOutput;
using zuvtest::OutputConfig;

namespace {

// Each test puts the board it needs in place; the providers live as long
// as the process, as the pin layer wants.
void useGpioTestBoard(PinCapabilitiesProvider* provider) {
    PinCapabilities::InitGPIO("ZUVTEST", provider);
}

TmpFilePinProvider* tmpFileBoard() {
    static auto* p = new TmpFilePinProvider();
    return p;
}

zuvtest::RecordingPinProvider* recordingBoard() {
    static auto* p = new zuvtest::RecordingPinProvider();
    return p;
}

std::unique_ptr<ChannelOutput> loadPinOutput(const std::string& type, unsigned count, const std::string& json) {
    auto out = LoadOutput(type, 0, count);
    if (out && !out->Init(OutputConfig(json))) {
        out.reset();
    }
    return out;
}

bool pinFileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// ------------------------------------------------------------------ GPIO

TEST(GPIOOutput, OnOffFollowsTheChannelAndInvert) {
    useGpioTestBoard(tmpFileBoard());
    const std::string file = "/tmp/GPIO-TF-19";
    struct Case {
        const char* config;
        bool initial;
        std::vector<std::pair<uint8_t, bool>> steps;
    } cases[] = {
        { "{\"gpio\": 19}", false, { { 0, false }, { 1, true }, { 255, true }, { 0, false } } },
        { "{\"gpio\": 19, \"invert\": 1}", true, { { 0, true }, { 7, false }, { 255, false }, { 0, true } } },
        // The pwm key wins over softPWM: plain on/off, which these pins do.
        { "{\"gpio\": 19, \"softPWM\": 1, \"pwm\": 0}", false, { { 9, true }, { 0, false } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        unlink(file.c_str());
        auto out = loadPinOutput("GPIO", 1, c.config);
        ASSERT_TRUE(out);
        EXPECT_EQ(pinFileExists(file), c.initial);
        for (const auto& [value, on] : c.steps) {
            unsigned char v = value;
            out->SendData(&v);
            EXPECT_EQ(pinFileExists(file), on) << "value " << int(value);
        }
        out->Close();
    }
    unlink(file.c_str());
}

TEST(GPIOOutput, PwmDutyIsTheValueTimesAHundred) {
    zuvtest::SystemRootTree root;
    root.makeDevMem();
    root.write("/proc/device-tree/model", "TI AM335x BeagleBone Black");
    RereadBeagleBoneType();
    root.write("/sys/class/gpio/export", "");
    root.write("/sys/devices/platform/ocp/ocp:P9_14_pinmux/state", "");
    root.makeDirectory("/sys/bus/platform/drivers/ehrpwm/48302200.pwm/pwm/pwmchip3");
    for (const char* f : { "export", "pwm0/period", "pwm0/duty_cycle", "pwm0/enable" }) {
        root.write(std::string("/sys/class/pwm/pwmchip3/") + f, "");
    }
    static auto* bbb = new BBBPinProvider();
    useGpioTestBoard(bbb);
    const int gpio = static_cast<int>(bbb->getPinByName("P9-14").kernelGpio);
    const std::string duty = "/sys/class/pwm/pwmchip3/pwm0/duty_cycle";
    // The duty file stays open; each write starts at its beginning.
    auto dutyAfter = [&](ChannelOutput& out, uint8_t value) {
        ASSERT_EQ(truncate(root.file(duty).c_str(), 0), 0);
        unsigned char v = value;
        out.SendData(&v);
    };

    struct Case {
        const char* config;
        const char* initial;
        std::vector<std::pair<uint8_t, const char*>> steps;
    } cases[] = {
        { "{\"gpio\": %d, \"pwm\": 1}", "0", { { 255, "25500" }, { 128, "12800" }, { 0, "0" } } },
        { "{\"gpio\": %d, \"pwm\": 1, \"invert\": 1}", "25500", { { 255, "0" }, { 0, "25500" }, { 1, "25400" } } },
        { "{\"gpio\": %d, \"softPWM\": 1}", nullptr, { { 100, "10000" } } },
    };
    for (const auto& c : cases) {
        char config[128];
        snprintf(config, sizeof(config), c.config, gpio);
        SCOPED_TRACE(config);
        ASSERT_EQ(truncate(root.file(duty).c_str(), 0), 0);
        auto out = loadPinOutput("GPIO", 1, config);
        ASSERT_TRUE(out);
        if (c.initial) {
            EXPECT_EQ(root.read(duty), c.initial);
        }
        for (const auto& [value, expected] : c.steps) {
            dutyAfter(*out, value);
            EXPECT_EQ(root.read(duty), expected) << "value " << int(value);
        }
        out->Close();
    }
    EXPECT_EQ(root.read("/sys/class/pwm/pwmchip3/pwm0/period"), "25500");
    useGpioTestBoard(tmpFileBoard());
}

// ------------------------------------------------------------------ GPIO595

// The decoder's words (it writes them in hexadecimal), one per latch, from a record of the three pins.
std::vector<unsigned long> decodeShiftedWords(const std::vector<zuvtest::PinChange>& changes, int bits) {
    zuvtest::TempDir dir;
    zuvtest::WriteVCD(dir.file("pins.vcd"), changes, { { "R-1", "clock" }, { "R-2", "data" }, { "R-3", "latch" } },
                      { { "R-3", 1 } });
    int status = -1;
    const std::string text = zuvtest::CommandOutput(
        "sigrok-cli -I vcd -i " + dir.file("pins.vcd") +
            " -P spi:clk=clock:mosi=data:cs=latch:wordsize=" + std::to_string(bits) + " -A spi=mosi-data 2>&1",
        &status);
    EXPECT_EQ(status, 0) << text;
    std::vector<unsigned long> words;
    size_t at = 0;
    while ((at = text.find("spi-1: ", at)) != std::string::npos) {
        at += 7;
        words.push_back(std::stoul(text.substr(at, text.find('\n', at) - at), nullptr, 16));
    }
    return words;
}

TEST(GPIO595Output, ShiftsChannelsLastFirstAndLatchesEachFrame) {
    auto* board = recordingBoard();
    useGpioTestBoard(board);
    board->record->taken();
    auto out = loadPinOutput("GPIO595", 16, "{\"clockPin\": 101, \"dataPin\": 102, \"latchPin\": 103}");
    ASSERT_TRUE(out);
    EXPECT_EQ(board->pins[0]->mode, "gpio");
    EXPECT_TRUE(board->pins[2]->output);

    // Channel i is bit i of the word: channel 15 goes out first, as the
    // word's most significant bit.
    const uint16_t words[] = { 0xB155, 0x0F0F };
    std::vector<std::vector<unsigned char>> frames;
    for (uint16_t w : words) {
        std::vector<unsigned char> f(16);
        for (int i = 0; i < 16; ++i) {
            f[i] = (w >> i) & 1 ? static_cast<unsigned char>(100 + i) : 0;
        }
        frames.push_back(f);
    }
    size_t latched = 1; // set high by Init
    for (auto& f : frames) {
        out->SendData(f.data());
        ++latched;
        ASSERT_TRUE(zuvtest::waitFor([&] { return board->record->count("R-3", 1) == latched; }));
    }
    out->Close();
    const auto changes = board->record->taken();

    size_t clocks = 0;
    for (const auto& c : changes) {
        clocks += c.pin == "R-1" && c.level == 1;
    }
    EXPECT_EQ(clocks, 32u) << "16 clock pulses a frame";
    // First data bit of the first frame: channel 15 (set in 0xB155).
    size_t firstData = 0;
    while (firstData < changes.size() && !(changes[firstData].pin == "R-3" && changes[firstData].level == 0)) {
        ++firstData;
    }
    ASSERT_LT(firstData + 1, changes.size());
    EXPECT_EQ(changes[firstData + 1].pin, "R-2");
    EXPECT_EQ(changes[firstData + 1].level, 1);

    EXPECT_EQ(decodeShiftedWords(changes, 16), (std::vector<unsigned long>{ 0xB155, 0x0F0F }));
}

// A chain longer than any frame can clock is cut to what fits, with a
// warning; a stop ends a frame's shift where it is, unlatched.
TEST(GPIO595Output, AChainNoFrameCanClockIsCutAndAStopEndsItsShift) {
    auto* board = recordingBoard();
    useGpioTestBoard(board);
    board->record->taken();
    auto out = loadPinOutput("GPIO595", 1000000, "{\"clockPin\": 101, \"dataPin\": 102, \"latchPin\": 103}");
    ASSERT_TRUE(out);
    EXPECT_TRUE(zuvtest::HasWarningWith("GPIO595: 1000000 channels take at least 2000 ms to shift"));
    const unsigned int cut = out->GetChannelCount();
    EXPECT_GT(cut, 1000u);
    EXPECT_LT(cut, 1000000u);
    int last = -1;
    out->GetRequiredChannelRanges([&](int, int b) { last = b; });
    EXPECT_EQ(last, static_cast<int>(cut) - 1);

    // The shift is held at its 1000th clock pulse while the output is
    // closed, then let go: it must end there, not clock the rest.
    HoldGate gate;
    std::atomic<int> pulses{ 0 };
    board->record->onChange = [&](const zuvtest::PinChange& c) {
        if (c.pin == "R-1" && c.level == 1 && ++pulses == 1000) {
            gate.arrive(std::chrono::seconds(30));
        }
    };
    std::vector<unsigned char> frame(1000000, 1);
    out->SendData(frame.data());
    ASSERT_TRUE(gate.reached(std::chrono::seconds(30)));
    std::atomic<pid_t> closer{ 0 };
    std::thread closing([&] {
        closer = static_cast<pid_t>(syscall(SYS_gettid));
        out->Close();
    });
    // Closing waits for the send thread once it has asked it to stop.
    EXPECT_TRUE(
        zuvtest::waitFor([&] { return closer != 0 && zuvtest::threadIsBlocked(closer); }, std::chrono::seconds(30)));
    gate.release();
    closing.join();
    board->record->onChange = nullptr;

    const auto changes = board->record->taken();
    size_t clocks = 0;
    size_t latches = 0;
    for (const auto& c : changes) {
        clocks += c.pin == "R-1" && c.level == 1;
        latches += c.pin == "R-3" && c.level == 1;
    }
    EXPECT_GE(clocks, 1000u);
    EXPECT_LT(clocks, cut) << "the shift went on after the stop";
    EXPECT_EQ(latches, 1u) << "only Init's: the cut-off frame is not latched";
}

// ------------------------------------------------------------------ bad input

TEST(PinOutputs, BadConfigurationsDisableTheOutputWithAWarning) {
    useGpioTestBoard(recordingBoard());
    struct Case {
        const char* type;
        const char* config;
        const char* warning;
    } cases[] = {
        { "GPIO", "{\"gpio\": 999}", "GPIO: GPIO 999 is no pin" },
        { "GPIO", "{}", "GPIO: GPIO -1 is no pin" },
        { "GPIO", "{\"gpio\": 101, \"pwm\": 1}", "GPIO: pin R-1 (GPIO 101) does not support PWM" },
        { "GPIO", "{\"gpio\": \"one\"}", "GPIO: 'gpio'" },
        { "GPIO595", "{\"clockPin\": 101, \"dataPin\": 102}", "GPIO595: Invalid Config: no pin for latchPin" },
        { "GPIO595", "{\"latchPin\": 103}", "GPIO595: Invalid Config: no pin for clockPin, dataPin" },
        { "GPIO595", "{\"clockPin\": 101, \"dataPin\": 102, \"latchPin\": 55}",
          "GPIO595: Invalid Config: no pin for latchPin" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        recordingBoard()->record->taken();
        EXPECT_FALSE(loadPinOutput(c.type, 16, c.config));
        EXPECT_TRUE(zuvtest::HasWarningWith(c.warning)) << c.warning;
        EXPECT_TRUE(recordingBoard()->record->taken().empty()) << "no pin is driven";
    }
}

} // namespace
