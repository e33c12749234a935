// The I2C chip outputs, loaded through their plug-ins, against register
// models of the chips behind the I2C handle seam.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelOutput.h"
#include "common.h"
#include "outputs/local/SerialOutputTestSupport.h"
#include "support/RecordingI2C.h"
#include "support/TestSupport.h"

using zuvtest::I2CBuses;
using zuvtest::I2CTransaction;
using zuvtest::LoadOutput;
using zuvtest::OutputConfig;

namespace {

// The python3 transcription's answers, one line per question.
std::vector<int> pcaReference(const std::string& questions) {
    // The questions go to the script through a file on its standard input. Reading stops at the
    // first word that is not a number, so callers compare the number of answers with the number of
    // questions.
    zuvtest::TempDir dir;
    zuvtest::writeFile(dir.file("in"), questions);
    int status = -1;
    const std::string out = zuvtest::CommandOutput(
        "python3 " + zuvtest::sourceDir() + "/tests/outputs/local/pca9685_counts.py < " + dir.file("in"), &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<int> answers;
    std::istringstream lines(out);
    for (int v; lines >> v;) {
        answers.push_back(v);
    }
    return answers;
}

class I2COutputsTest : public ::testing::Test {
protected:
    // Null stands for both failures, a plug-in that did not load and an Init that refused the
    // configuration, so a test needs just one check.
    std::unique_ptr<ChannelOutput> load(const std::string& type, unsigned count, const std::string& json) {
        auto out = LoadOutput(type, 0, count);
        if (out && !out->Init(OutputConfig(json))) {
            out.reset();
        }
        return out;
    }
    // taken() hands over the log and empties it, so the reads filtered out here are gone as well,
    // and a following count() starts from zero. The prefix test accepts both writeByteData and
    // writeBlock.
    std::vector<I2CTransaction> writes() {
        std::vector<I2CTransaction> w;
        for (auto& t : buses->taken()) {
            if (t.op.rfind("write", 0) == 0) {
                w.push_back(t);
            }
        }
        return w;
    }

    // Declared before the opener, which is built from it: members are initialized in order of
    // declaration.
    std::shared_ptr<I2CBuses> buses = std::make_shared<I2CBuses>();
    zuvtest::ScopedI2COpener opener{ buses };
};

// ------------------------------------------------------------------ PCA9685

struct PcaCase {
    // The fields from min to ch1 stand in the order in which the "count" question lists them. ch1
    // matters only for data types 2 and 3, which read two channels as one value.
    const char* what;
    int min, center, max, dataType, zeroBehavior, asUsec, frequency;
    uint8_t ch0, ch1;
};

TEST_F(I2COutputsTest, PCA9685CountsMatchTheReferenceArithmetic) {
    // In microseconds at 50 Hz the period is 20000, so 1000 gives 1000 * 4096 / 20000 = 204.8, cut
    // to 204. At 1 kHz the product 1000 * 1000 * 4096 is 4,096,000,000, more than a signed 32-bit
    // integer holds.
    const PcaCase cases[] = {
        { "128 is the center", 1000, 1500, 2000, 0, 0, 0, 50, 128, 0 },
        { "255 is just below max", 1000, 1500, 2000, 0, 0, 0, 50, 255, 0 },
        { "reversed 0 clamps to max", 1000, 1500, 2000, 1, 0, 0, 50, 0, 0 },
        { "µs at 50 Hz: min 1000 is 204", 1000, 1500, 2000, 0, 1, 1, 50, 0, 0 },
        { "µs at 50 Hz, full scale", 1000, 1500, 2000, 0, 1, 1, 50, 255, 0 },
        { "µs at 1 kHz does not overflow", 500, 1000, 1000, 0, 1, 1, 1000, 200, 0 },
        { "16 bits low byte first", 0, 2048, 4095, 2, 0, 0, 50, 0x34, 0x12 },
        { "16 bits reversed", 0, 2048, 4095, 3, 0, 0, 50, 0x34, 0x12 },
        { "zero keeps the last value", 1000, 1500, 2000, 0, 0, 0, 50, 0, 0 },
        { "zero goes to center", 1000, 1500, 2000, 0, 2, 0, 50, 0, 0 },
        { "zero turns off", 1000, 1500, 2000, 0, 3, 0, 50, 0, 0 },
        { "zero goes to min", 1000, 1500, 2000, 0, 7, 0, 50, 0, 0 },
        { "special type", 100, 3000, 4000, 4, 0, 0, 50, 200, 0 },
        { "type 6 reads as type 0", 1000, 1500, 2000, 6, 0, 0, 50, 77, 0 },
    };
    std::string questions;
    for (const auto& c : cases) {
        questions += "count " + std::to_string(c.min) + " " + std::to_string(c.center) + " " + std::to_string(c.max) +
                     " " + std::to_string(c.dataType) + " " + std::to_string(c.zeroBehavior) + " " +
                     std::to_string(c.asUsec) + " " + std::to_string(c.frequency) + " " + std::to_string(c.ch0) + " " +
                     std::to_string(c.ch1) + "\n";
    }
    const std::vector<int> expected = pcaReference(questions);
    ASSERT_EQ(expected.size(), std::size(cases));
    // These fixed numbers check the script itself, so the output and its reference cannot drift
    // together unseen. The second one is 1500 + 500 * 127 / 128 = 1996.09, cut to 1996.
    EXPECT_EQ(expected[0], 1500);
    EXPECT_EQ(expected[1], 1996);
    EXPECT_EQ(expected[2], 2000);
    EXPECT_EQ(expected[3], 204);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case gets a fresh model, so registers written by the case before cannot make a
        // missing write look right. Address 0x40 is the 64 in the configuration.
        auto chip = std::make_shared<zuvtest::PCA9685Model>();
        buses->add(1, 0x40, chip);
        // A 16-bit port takes two channels, low byte first: 0x34 and 0x12 make 0x1234.
        const int channels = (c.dataType == 2 || c.dataType == 3) ? 2 : 1;
        auto out = load("PCA9685", channels,
                        "{\"deviceID\": 64, \"frequency\": " + std::to_string(c.frequency) + ", \"asUsec\": " +
                            std::to_string(c.asUsec) + ", \"ports\": [{\"min\": " + std::to_string(c.min) +
                            ", \"center\": " + std::to_string(c.center) + ", \"max\": " + std::to_string(c.max) +
                            ", \"dataType\": " + std::to_string(c.dataType) +
                            ", \"zeroBehavior\": " + std::to_string(c.zeroBehavior) + "}]}");
        ASSERT_TRUE(out);
        // A known count first, so "left as it was" can be seen.
        chip->regs[8] = 0x21;
        // Register 8 holds the low byte of the first port's off count and register 9 the high
        // byte, which makes 0x321 together.
        chip->regs[9] = 0x03;
        // Throws away the transactions from Init, so that writes() below sees just those of the
        // frame.
        buses->taken();
        unsigned char frame[2] = { c.ch0, c.ch1 };
        out->SendData(frame);
        const auto w = writes();
        // A negative answer means that the port keeps its last value. There must then be no write
        // at all, and the count planted above must still be in place.
        if (expected[i] < 0) {
            EXPECT_TRUE(w.empty());
            EXPECT_EQ(chip->offCount(0), 0x321);
        } else {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].op, "writeBlock");
            // Register 6 is the first of the port's four: on low, on high, off low, off high. With
            // the on count at 0 the off count is the pulse width, so 1500, or 0x5DC, goes out as
            // 0, 0, 0xDC, 0x05.
            EXPECT_EQ(w[0].command, 6);
            EXPECT_EQ(w[0].data,
                      (std::vector<uint8_t>{ 0, 0, uint8_t(expected[i] & 0xFF), uint8_t(expected[i] >> 8) }));
            EXPECT_EQ(chip->offCount(0), expected[i]);
        }
        out->Close();
    }
}

TEST_F(I2COutputsTest, PCA9685PrescaleIsSetWhileTheChipSleeps) {
    // 3000 and 10 reach the ends of the prescale register's range, 3 and 255. The 0 stands for a
    // configuration without a frequency, which must give the same 122 as 50 does.
    const int frequencies[] = { 50, 3000, 10, 0 };
    std::string questions;
    for (int f : frequencies) {
        questions += "prescale " + std::to_string(f) + "\n";
    }
    const auto expected = pcaReference(questions);
    ASSERT_EQ(expected, (std::vector<int>{ 122, 3, 255, 122 }));
    for (size_t i = 0; i < std::size(frequencies); ++i) {
        SCOPED_TRACE(frequencies[i]);
        auto chip = std::make_shared<zuvtest::PCA9685Model>();
        buses->add(2, 0x41, chip);
        // The address comes as a decimal string here, "65" for 0x41, and the device name selects
        // bus 2. The closing brace is added in the load call, after the optional frequency.
        std::string config = "{\"deviceID\": \"65\", \"device\": \"i2c-2\", \"ports\": []";
        if (frequencies[i]) {
            config += ", \"frequency\": " + std::to_string(frequencies[i]);
        }
        auto out = load("PCA9685", 16, config + "}");
        ASSERT_TRUE(out);
        EXPECT_EQ(chip->regs[254], expected[i]);
        const auto t = buses->taken();
        // The chip takes a new prescale only while its sleep bit is set, so the write to 254 has
        // to sit between two writes to mode register 0. The last field is not the value written:
        // it is 0 for the prescale write too, although the register then holds expected[i]. For
        // reads it is the byte that was read.
        const std::vector<I2CTransaction> setUp = {
            { 2, 0x41, "readByteData", 0, 0x11 },
            { 2, 0x41, "writeByteData", 0, 0 },
            { 2, 0x41, "writeByteData", 254, 0 },
            { 2, 0x41, "writeByteData", 0, 0 },
            { 2, 0x41, "writeByteData", 0, 0 },
            { 2, 0x41, "readByteData", 0, 0xA1 },
            { 2, 0x41, "readByteData", 254, expected[i] },
        };
        EXPECT_EQ(t, setUp);
        // 0xA1 has bit 5, auto-increment, set and bit 4, sleep, clear. Without auto-increment a
        // block write could not fill a port's four registers one after the other.
        EXPECT_EQ(chip->regs[0], 0xA1) << "awake, auto-increment on";
    }
}

TEST_F(I2COutputsTest, PCA9685WritesOnlyThePortsThatChanged) {
    auto chip = std::make_shared<zuvtest::PCA9685Model>();
    buses->add(1, 0x40, chip);
    auto out = load("PCA9685", 16, "{\"deviceID\": 64, \"frequency\": 50}");
    ASSERT_TRUE(out);
    buses->taken();
    std::vector<unsigned char> frame(16, 128);
    out->SendData(frame.data());
    auto w = writes();
    ASSERT_EQ(w.size(), 16u);
    for (int j = 0; j < 16; ++j) {
        // Each port has four registers, starting at 6 for port 0, so port 9 starts at 42.
        EXPECT_EQ(w[j].command, 6 + 4 * j);
    }
    out->SendData(frame.data());
    // The call to writes() above emptied the log, so whatever is counted here comes from the
    // second frame.
    EXPECT_EQ(buses->count(), 0u) << "an unchanged frame is no I2C traffic";
    frame[9] = 255;
    out->SendData(frame.data());
    w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].command, 6 + 4 * 9);
    EXPECT_EQ(chip->offCount(9), 1996);
}

// ------------------------------------------------------------------ PCF8574

TEST_F(I2COutputsTest, PCF8574HysteresisSwitchesOnAbove192AndOffAt64) {
    auto chip = std::make_shared<zuvtest::PCF8574Model>();
    buses->add(1, 0x21, chip);
    auto out = load("PCF8574", 1, "{\"deviceID\": 33, \"ports\": [{\"pinMode\": 2}]}");
    ASSERT_TRUE(out);
    // Between the two limits the pin keeps its state, which makes the order of the steps matter:
    // 120 is on because 193 came before it, while 150 is off because 64 did. The limits are the
    // defaults, as the configuration sets just the mode.
    const struct {
        uint8_t value;
        bool on;
    } steps[] = { { 100, false }, { 192, false }, { 193, true },  { 120, true },
                  { 65, true },   { 64, false },  { 150, false }, { 255, true } };
    for (const auto& s : steps) {
        unsigned char v = s.value;
        out->SendData(&v);
        EXPECT_EQ(chip->port, s.on ? 0x80 : 0x00) << "value " << int(s.value);
    }
}

TEST_F(I2COutputsTest, PCF8574PinOrderAndInvertAndOnlyChangedBytes) {
    // The first channel drives bit 7 unless the order is inverted, when it drives bit 0. With the
    // frame 150, 0, 9 the default is on, off, on. Inverting the first two ports gives off, on, on,
    // and a threshold of 200 turns the 150 off while the 9 still counts as on by default.
    struct Case {
        const char* config;
        uint8_t expected;
    } cases[] = {
        { "{\"deviceID\": 32}", 0b10100000 },
        { "{\"deviceID\": 32, \"pinOrderingInvert\": 1}", 0b00000101 },
        { "{\"deviceID\": 32, \"ports\": [{\"invert\": 1}, {\"invert\": 1}]}", 0b01100000 },
        { "{\"deviceID\": 32, \"ports\": [{\"pinMode\": 1, \"threshold\": 200}]}", 0b00100000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        auto chip = std::make_shared<zuvtest::PCF8574Model>();
        buses->add(1, 0x20, chip);
        auto out = load("PCF8574", 3, c.config);
        ASSERT_TRUE(out);
        buses->taken();
        unsigned char frame[3] = { 150, 0, 9 };
        out->SendData(frame);
        out->SendData(frame);
        EXPECT_EQ(chip->port, c.expected);
        EXPECT_EQ(buses->taken().size(), 1u) << "the same byte is not written twice";
    }
}

// ------------------------------------------------------------------ MCP23017

TEST_F(I2COutputsTest, MCP23017SetsAllPinsToOutputsThenWritesBothPorts) {
    auto chip = std::make_shared<zuvtest::MCP23017Model>();
    buses->add(1, 0x27, chip);
    auto out = load("MCP23017", 10, "{\"deviceID\": 39}");
    ASSERT_TRUE(out);
    // As with the PCA9685, the last field is not the value written: register 10 ends up as 0x20.
    // Registers 0 and 1 set the pin directions of the two ports, where a 0 bit makes a pin an
    // output.
    const std::vector<I2CTransaction> setUp = { { 1, 0x27, "writeByteData", 10, 0 },
                                                { 1, 0x27, "writeByteData", 0, 0 },
                                                { 1, 0x27, "writeByteData", 1, 0 } };
    EXPECT_EQ(buses->taken(), setUp);
    EXPECT_EQ(chip->regs[10], 0x20);
    EXPECT_EQ(chip->regs[0], 0);
    EXPECT_EQ(chip->regs[1], 0);

    unsigned char frame[10] = { 1, 0, 0, 0, 0, 0, 0, 255, 3, 4 };
    out->SendData(frame);
    out->SendData(frame);
    // Any nonzero channel turns its pin on, so the 1 on channel 0 and the 255 on channel 7 set
    // bits 0 and 7 of port A.
    EXPECT_EQ(chip->regs[18], 0b10000001);
    EXPECT_EQ(chip->regs[19], 0b00000011) << "channels 8 and 9 are port B bits 0 and 1";
    EXPECT_EQ(buses->taken().size(), 4u) << "both ports every frame";
}

// ------------------------------------------------------------------ bad input

TEST_F(I2COutputsTest, BadConfigurationsDisableTheOutputWithAWarningAndNoTraffic) {
    // Models sit at the addresses used below except 99 and 36, so the other refusals cannot come
    // from a missing chip. Address 56 is refused for a PCF8574 although a model is there.
    buses->add(1, 0x40, std::make_shared<zuvtest::PCA9685Model>());
    buses->add(1, 0x20, std::make_shared<zuvtest::PCF8574Model>());
    buses->add(1, 0x38, std::make_shared<zuvtest::PCF8574Model>());
    // Warnings count ports from 1, so the first entry of "ports" is port 1. At 1000000000 Hz, 1000
    // µs would be 4,096,000,000 counts, which no longer fits a signed 32-bit integer. With
    // 2147483647 for both time and frequency the product exceeds 64 bits as well, so the range
    // check must hold up against overflow.
    struct Case {
        const char* type;
        const char* config;
        const char* warning;
    } cases[] = {
        { "PCA9685", "{\"deviceID\": 64, \"ports\": [{\"min\": 2000, \"max\": 1000}]}", "PCA9685: port 1 has min" },
        { "PCA9685", "{\"deviceID\": 64, \"ports\": [{}, {\"dataType\": 7}]}", "PCA9685: port 2 has an unknown" },
        { "PCA9685", "{\"deviceID\": 64, \"ports\": [{\"dataType\": -1}]}", "PCA9685: port 1 has an unknown" },
        { "PCA9685", "{\"deviceID\": 64, \"ports\": [{\"min\": 2147483647, \"max\": 2147483647}]}",
          "PCA9685: port 1 has min 2147483647, outside the PWM period" },
        { "PCA9685", "{\"deviceID\": 64, \"ports\": [{\"min\": 0, \"max\": 4000, \"center\": -1}]}",
          "PCA9685: port 1 has center -1, outside the PWM period" },
        { "PCA9685",
          "{\"deviceID\": 64, \"frequency\": 1000000000, \"asUsec\": 1, \"ports\": [{\"min\": 1000, \"max\": 2000}]}",
          "PCA9685: port 1 has min 1000 \u00b5s, outside the PWM period" },
        { "PCA9685",
          "{\"deviceID\": 64, \"frequency\": 2147483647, \"asUsec\": 1, \"ports\": [{\"min\": 2147483647, "
          "\"max\": 2147483647}]}",
          "PCA9685: port 1 has min 2147483647 \u00b5s, outside the PWM period" },
        { "PCA9685", "{\"deviceID\": 64, \"device\": \"../tmp/i2c-1\"}",
          "PCA9685: device '../tmp/i2c-1' is not a name below /dev" },
        { "PCA9685", "{\"deviceID\": 99}", "PCA9685: Error opening I2C device" },
        { "PCA9685", "{\"deviceID\": \"forty\"}", "PCA9685: invalid I2C address" },
        { "PCF8574",
          "{\"deviceID\": 32, \"ports\": [{\"pinMode\": 2, \"hysteresisLower\": 200, "
          "\"hysteresisUpper\": 100}]}",
          "PCF8574: port 1: hysteresisLower is above" },
        { "PCF8574", "{\"deviceID\": 56}", "PCF8574: invalid address" },
        { "PCF8574", "{\"deviceID\": 32, \"ports\": [{\"threshold\": 300}]}", "PCF8574: port 1: 'threshold'" },
        { "MCP23017", "{\"deviceID\": 64}", "MCP23017: invalid address" },
        { "MCP23017", "{\"deviceID\": 36}", "MCP23017: Error opening I2C device" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Empties the log before each case, so the count below belongs to this configuration
        // alone.
        buses->taken();
        auto out = load(c.type, 8, c.config);
        EXPECT_FALSE(out);
        EXPECT_TRUE(zuvtest::HasWarningWith(c.warning)) << c.warning;
        EXPECT_EQ(buses->count(), 0u);
    }
}

} // namespace
