// The PRU pixel-string output on a made-up BeagleBone Black: its set-up
// against installed pinouts and stand-in compile scripts, and its frames as
// the PRU double takes them from the control block, DDR and the RAM windows,
// judged by a python3 reference of the interleave.
#include "BBB48StringOutput.h"

#include <algorithm>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PixelString.h"
#include "Sequence.h"
#include "Warnings.h"
#include "outputs/pru/PruOutputTestSupport.h"

using zuvtest::PruDouble;

namespace {

constexpr uint64_t DDR_BASE = 0x8F000000;
constexpr const char* MAIN_SCRIPT = "BBB48String/compileWS2811x.sh";
constexpr const char* GPIO0_SCRIPT = "BBB48String/compileWS2811x_gpio0.sh";

// Compares the whole text, so a test must give the complete message with its prefix; a warning
// that merely contains the text does not count.
bool hasWarning48(const std::string& text) {
    const std::list<std::string> warnings = WarningHolder::GetWarnings();
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

// Writes two lowercase digits per byte, high nibble first (0xAB gives "ab"), so a byte's text
// starts at twice its index. The slot checks below rely on that when they cut and compare strings.
std::string hexOf(const uint8_t* data, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

class BBB48Strings : public ::testing::Test {
protected:
    void SetUp() override {
        // The warnings are reached through static calls and outlive a test, so they are cleared
        // before and after it. Otherwise a message from an earlier test could satisfy
        // hasWarning48.
        forgetWarnings48();
        machine.writePinout("Test48", zuvtest::FortyEightOutputPins());
        machine.fakeScript(MAIN_SCRIPT, "VortanWS281x.out");
        machine.fakeScript(GPIO0_SCRIPT, "VortanWS281x_gpio0.out");
        channels.assign(ZUV_CHANNEL_BUFFER_SIZE, 0);
        // This element has to be set after the assign above, which zeroes the whole buffer.
        channels[PIXEL_STRING_FULL_INDEX] = 255;
    }
    void TearDown() override {
        // Close is called just for an output whose Init returned nonzero. Tests that expect a
        // refusal leave initialised false and reach this point with an output that never started.
        if (output && initialised) {
            output->Close();
        }
        forgetWarnings48();
    }
    static void forgetWarnings48() {
        for (const std::string& w : WarningHolder::GetWarnings()) {
            // rfind with position 0 can match at the very start only, which makes this a prefix
            // test. Warnings from other outputs stay in place.
            if (w.rfind("BBB48String: ", 0) == 0) {
                WarningHolder::RemoveWarning(w);
            }
        }
    }

    // Single-channel ports by output index and length, the rest empty, on
    // the 48-output pinout.
    Json::Value configOf(const std::map<int, int>& lengths, const std::string& subType = "Test48") {
        Json::Value config;
        config["type"] = "BBB48String";
        config["subType"] = subType;
        config["channelCount"] = 4800000;
        Json::Value& outputs = config["outputs"];
        outputs = Json::Value(Json::arrayValue);
        // The map is ordered, so its last key is the highest output index. Two ports at 0 and 28
        // still give 48 entries, a key of 48 gives 49, one more than the pinout has, and an empty
        // map gives a single port of length 0.
        const int count = lengths.empty() ? 1 : std::max(48, lengths.rbegin()->first + 1);
        for (int i = 0; i < count; ++i) {
            auto it = lengths.find(i);
            // Start channels lie 100000 apart, so ports do not share channels as long as a length
            // stays below that; the longest used here is 72000. Port 47 starts at 4700000, within
            // the 4800000 channels of the output.
            outputs.append(zuvtest::SingleChannelPort(i, 100000 * i, it == lengths.end() ? 0 : it->second));
        }
        return config;
    }
    int init(const Json::Value& config) {
        output = std::make_unique<BBB48StringOutput>(0, 4800000);
        const int result = output->Init(config);
        // TearDown reads this flag, so tests that start the fixture's output should go through
        // this method and not call Init themselves.
        initialised = result != 0;
        return result;
    }
    // One frame, taken by every core that plays a string program before
    // the next one comes.
    void frame() {
        // The counts are taken before sending, as the double records frames on its own time.
        // Counting afterwards could include the new frame and then wait for one that never comes.
        const size_t before[2] = { machine.cores().frames(0).size(), machine.cores().frames(1).size() };
        output->PrepData(channels.data());
        output->SendData(channels.data());
        // With no core in the list this returns at once, which lets a test without a running
        // program use it too. A failed ASSERT leaves this method but not the calling test.
        for (int core : playing) {
            ASSERT_TRUE(machine.cores().waitForFrames(core, before[core] + 1)) << "PRU " << core;
        }
    }
    // Cores are noted here so that frame() knows whom to wait for. A core set to play directly
    // through the machine is not waited for.
    void play(int core, size_t ddrBytes) {
        machine.cores().playStrings(core, ddrBytes);
        playing.push_back(core);
    }
    // The number counts from 1. If the frame never arrives, the failure is recorded and an empty
    // frame is returned, so callers should check its length or size before indexing into it.
    PruDouble::StringsFrame frameOn(int core, size_t number) {
        EXPECT_TRUE(machine.cores().waitForFrames(core, number)) << "frame " << number << " on PRU " << core;
        const auto frames = machine.cores().frames(core);
        return frames.size() >= number ? frames[number - 1] : PruDouble::StringsFrame();
    }

    // Declared before output, so it is built first and destroyed last: the output's destructor
    // still finds the fake board in place.
    zuvtest::PruStringsMachine machine;
    std::vector<uint8_t> channels;
    std::unique_ptr<BBB48StringOutput> output;
    bool initialised = false;
    std::vector<int> playing;
};

// Runs Init on a fresh board per case and compares the recorded script calls word for word, order
// included. Slots come in fours: five ports give OUTPUTS=8 with NOOUT6 to NOOUT8, two ports give
// OUTPUTS=4 with NOOUT3 and NOOUT4. FIRST_CHECK names the shortest port of the program. The second
// and third cases sit on either side of the split limit: 1399 + 600 = 1999 channels are split,
// 1400 + 600 = 2000 are not.
TEST_F(BBB48Strings, SetUpChoosesSlotsProgramsAndDefinesFromThePorts) {
    struct Case {
        const char* what;
        std::map<int, int> lengths;
        const char* extra;                      // further configuration members
        std::vector<std::string> pru1Arguments; // exact, after the script
        std::vector<std::string> pru0Arguments; // empty: no second program
    };
    const Case cases[] = {
        { "five ports on 48 outputs",
          { { 0, 300 }, { 1, 300 }, { 2, 300 }, { 3, 300 }, { 4, 297 } },
          "{}",
          { "-DRUNNING_ON_PRU1", "-DOUTPUTS=8", "-DNOOUT6", "-DNOOUT7", "-DNOOUT8", "-DFIRST_CHECK=CHECK_297" },
          {} },
        { "bank 0 and other ports below 2000 channels share one program",
          { { 0, 1399 }, { 28, 600 } },
          "{}",
          { "-DSPLIT_GPIO0", "-DGPIO0OUTPUTS=4", "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT3", "-DNOOUT4",
            "-DFIRST_CHECK=CHECK_600" },
          {} },
        { "2000 channels are not split",
          { { 0, 1400 }, { 28, 600 } },
          "{}",
          { "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT3", "-DNOOUT4", "-DFIRST_CHECK=CHECK_600" },
          {} },
        { "only bank 0 ports run on PRU 1",
          { { 28, 30 }, { 29, 30 } },
          "{}",
          { "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT3", "-DNOOUT4", "-DFIRST_CHECK=CHECK_30" },
          {} },
        { "serial not in use: bank 0 gets PRU 0",
          { { 0, 90 }, { 28, 60 } },
          R"({"serialInUse": false, "pixelTiming": 1})",
          { "-DPIXELTYPE_SLOW", "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT2", "-DNOOUT3", "-DNOOUT4", "-DDDRONLY",
            "-DFIRST_CHECK=CHECK_90" },
          { "-DPIXELTYPE_SLOW", "-DRUNNING_ON_PRU0", "-DOUTPUTS=4", "-DNOOUT2", "-DNOOUT3", "-DNOOUT4",
            "-DFIRST_CHECK=CHECK_GPIO0_60" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorded runs and start counts belong to a machine, so a new one lets runs[0] and
        // the first start be those of this case. It is declared before the output below and
        // therefore outlives it.
        zuvtest::PruStringsMachine m; // a fresh machine per case
        m.writePinout("Test48", zuvtest::FortyEightOutputPins());
        m.fakeScript(MAIN_SCRIPT, "VortanWS281x.out");
        m.fakeScript(GPIO0_SCRIPT, "VortanWS281x_gpio0.out");
        Json::Value config = configOf(c.lengths);
        const Json::Value extra = zuvtest::parseJson(c.extra);
        // Members given in extra are laid over the generated configuration, replacing one of the
        // same name.
        for (const std::string& key : extra.getMemberNames()) {
            config[key] = extra[key];
        }
        BBB48StringOutput out(0, 4800000);
        ASSERT_EQ(out.Init(config), 1);
        const auto runs = m.compileRuns();
        ASSERT_EQ(runs.size(), c.pru0Arguments.empty() ? 1u : 2u);
        // The first word of a recorded run is the script's path, here inside the installed tree;
        // the defines follow it.
        std::vector<std::string> expected = { m.install.path() + "/src/prustrings/" + MAIN_SCRIPT };
        expected.insert(expected.end(), c.pru1Arguments.begin(), c.pru1Arguments.end());
        EXPECT_EQ(runs[0], expected);
        // The start is waited for because the double notices register writes on its own thread of
        // events, not during Init.
        ASSERT_TRUE(m.cores().waitForStarts(1, 1));
        if (!c.pru0Arguments.empty()) {
            expected = { m.install.path() + "/src/prustrings/" + GPIO0_SCRIPT };
            expected.insert(expected.end(), c.pru0Arguments.begin(), c.pru0Arguments.end());
            EXPECT_EQ(runs[1], expected);
            EXPECT_TRUE(m.cores().waitForStarts(0, 1));
        } else {
            // An untouched control register reads 0 on this board, while a halted core reads 1.
            // Zero therefore shows that PRU 0 was neither started nor even halted.
            EXPECT_EQ(m.root.readWord(PruDouble::controlRegister(0)), 0u) << "PRU 0 is never touched";
        }
        out.Close();
        EXPECT_TRUE(zuvtest::waitFor([&] { return m.cores().halted(1); }));
    }
}

// Compares both generated headers as exact text, then feeds them to a real preprocessor. The
// padded ports of length 0 take no slot, so output 29 becomes the fourth slot, o4, directly after
// outputs 0 to 2.
TEST_F(BBB48Strings, HeadersNameEachSlotsPinAndEveryPortEndAndPassTheCompilersPreprocessor) {
    // 100, 300 and 70000 take the three compare forms; the longest port ends
    // the checks.
    ASSERT_EQ(init(configOf({ { 0, 100 }, { 1, 300 }, { 2, 70000 }, { 29, 72000 } })), 1);
    // A GPIO number splits into bank and bit by 32: 38 = 1 * 32 + 6 gives gpio 1, pin 6, and 34
    // gives gpio 1, pin 2. GPIO 26 is below 32 and stays in bank 0.
    const std::string pins = machine.seenHeader("PinConfiguration.hp");
    // P8-03 is GPIO 38, P8-05 GPIO 34, P8-14 GPIO 26 (bank 0).
    EXPECT_EQ(pins, "#define o1_gpio  1\n#define o1_pin  6\n\n"
                    "#define o2_gpio  1\n#define o2_pin  7\n\n"
                    "#define o3_gpio  1\n#define o3_pin  2\n\n"
                    "#define o4_gpio  0\n#define o4_pin  26\n\n");
    // The checks form a chain from the shortest port to the longest: each one clears its own pin
    // and names the next check. The compare form depends on the size of the number: 100 fits the
    // 8-bit immediate of QBNE, 300 needs a register loaded by LDI, and 70000 exceeds the 16 bits
    // of LDI and takes LDI32.
    const std::string lengths = machine.seenHeader("OutputLengths.hp");
    EXPECT_EQ(lengths, "\nCHECK_100:\n    QBNE skip_100, cur_data, 100\n"
                       "        CLR GPIO_MASK(o1_gpio), GPIO_MASK(o1_gpio), o1_pin\n"
                       "        LDI next_check, $CODE(CHECK_300)\nskip_100:\n        RET\n"
                       "\nCHECK_300:\n    LDI r8, 300\n    QBNE skip_300, cur_data, r8\n"
                       "        CLR GPIO_MASK(o2_gpio), GPIO_MASK(o2_gpio), o2_pin\n"
                       "        LDI next_check, $CODE(CHECK_70000)\nskip_300:\n        RET\n"
                       "\nCHECK_70000:\n    LDI32 r8, 70000\n    QBNE skip_70000, cur_data, r8\n"
                       "        CLR GPIO_MASK(o3_gpio), GPIO_MASK(o3_gpio), o3_pin\n"
                       "        LDI next_check, $CODE(CHECK_72000)\nskip_70000:\n        RET\n"
                       "\nCHECK_72000:\n    RET\n\n");

    // gcc's preprocessor, given the defines the script was given, takes the
    // headers and expands the names the PRU program uses.
    const auto runs = machine.compileRuns();
    ASSERT_EQ(runs.size(), 1u);
    std::string command = "cpp -P -I " + machine.root.file("/tmp");
    // Starts at 1 to leave out the script's path. What remains are -D options, which cpp
    // understands just as the script does.
    for (size_t i = 1; i < runs[0].size(); ++i) {
        command += " '" + runs[0][i] + "'";
    }
    // The probe line is replaced word by word through the macros, so one search checks four values
    // at once. The two #ifdef blocks leave a mark in the output if a slot is wrongly declared
    // empty.
    zuvtest::writeFile(machine.scratch.file("probe.p"),
                       "#include \"PinConfiguration.hp\"\n#include \"OutputLengths.hp\"\n"
                       "probe OUTPUTS FIRST_CHECK o4_gpio o4_pin\n"
                       "#ifdef NOOUT5\nno5\n#endif\n#ifdef NOOUT4\nno4\n#endif\n");
    int status = -1;
    const std::string out = zuvtest::CommandOutput(command + " " + machine.scratch.file("probe.p"), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("probe 4 CHECK_100 0 26\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("no5"), std::string::npos) << "four ports give four slots" << out;
    EXPECT_EQ(out.find("no4"), std::string::npos) << out;
    EXPECT_NE(out.find("LDI32 r8, 70000"), std::string::npos) << out;
}

// Sends three ports with different colour orders, a reversal and grouping, takes the slots apart
// with the python reference and compares each with what PixelString itself prepares from the same
// settings. The first part checks the bytes, the second the buffer addresses and the flag in the
// length word.
TEST_F(BBB48Strings, EverySlotOfTheFrameInDDRHoldsItsPortsBytes) {
    play(1, 4 * 2400);
    const std::string ports[] = {
        R"("startChannel": 0, "pixelCount": 50, "colorOrder": "RGB")",
        R"("startChannel": 150, "pixelCount": 40, "reverse": 1, "colorOrder": "GRB")",
        R"("startChannel": 300, "pixelCount": 60, "groupCount": 3, "colorOrder": "BGR")",
    };
    // The port that configOf adds for an empty map is thrown away by the next line; only the
    // surrounding members are kept.
    Json::Value config = configOf({});
    config["outputs"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < 3; ++i) {
        config["outputs"].append(zuvtest::PortWithString(i, ports[i]));
    }
    ASSERT_EQ(init(config), 1);
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int a, int b) { ranges.emplace_back(a, b); });
    // A group of three pixels shares one set of channels, so the third port's 60 pixels need 60 /
    // 3 * 3 = 60 channels, 300 to 359, while still putting out 180 bytes.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 0, 149 }, { 150, 269 }, { 300, 359 } }));

    for (size_t i = 0; i < 400; ++i) {
        // Seven is odd, so the values do not repeat within 256 channels, and a byte taken from a
        // neighbouring channel shows up as a mismatch.
        channels[i] = (uint8_t)(i * 7 + 3);
    }
    frame();
    const PruDouble::StringsFrame first = frameOn(1, 1);
    EXPECT_EQ(first.address, DDR_BASE);
    // The frame is as long as its longest port, 60 pixels of 3 bytes; shorter slots are filled up
    // to that. The ASSERT comes before the reference runs because the length is passed on to it.
    ASSERT_EQ(first.length, 180u);
    const Json::Value slots =
        zuvtest::RunStringsReference("deinterleave", first.ddr, "4 " + std::to_string(first.length));
    ASSERT_TRUE(slots.isArray() && slots.size() == 4u) << slots;
    for (int i = 0; i < 3; ++i) {
        PixelString port(true);
        ASSERT_TRUE(port.Init(config["outputs"][i]));
        const uint8_t* bytes = port.prepareOutput(channels.data());
        const std::string expected = hexOf(bytes, port.outputByteCount);
        EXPECT_EQ(slots[i].asString().substr(0, expected.size()), expected) << "slot " << i;
        // Everything behind a port's own bytes must be zero. The second port has 40 * 3 = 120
        // bytes, so its text is data up to digit 240 and zeros from there to 360.
        EXPECT_EQ(slots[i].asString().find_first_not_of('0', expected.size()), std::string::npos) << "slot " << i;
    }
    EXPECT_EQ(slots[3].asString(), std::string(360, '0')) << "the empty slot is never written";

    // The pixel count by current sets bit 15 on every frame until another
    // test is asked for; the frames alternate between the two buffers.
    output->OverlayTestData(channels.data(), 0, 0.0f, 999);
    frame();
    frame();
    output->OverlayTestData(channels.data(), 0, 0.0f, 1);
    frame();
    const PruDouble::StringsFrame second = frameOn(1, 2);
    EXPECT_EQ(second.address, DDR_BASE + 8192 + 8192);
    // The mask drops the low 15 bits, which hold the length part, and keeps bit 15 and everything
    // above it. The comparison thus also fails if a higher bit is set.
    EXPECT_EQ(second.length & 0xFFFF8000u, 0x8000u);
    EXPECT_EQ(frameOn(1, 3).length & 0xFFFF8000u, 0x8000u);
    EXPECT_EQ(frameOn(1, 3).address, DDR_BASE);
    EXPECT_EQ(frameOn(1, 4).length & 0x8000u, 0u);
}

// Bank 0 gets its own program on PRU 0 here. Its eight ports fill eight slots, and the longest has
// 2500 channels, so a frame is 8 * 2500 = 20000 bytes. The double keeps the DDR copy and the RAM
// windows of the same frame, and the test compares them piece by piece.
TEST_F(BBB48Strings, SplitFramesOf20000BytesFillTheThreeRamWindows) {
    std::map<int, int> lengths = { { 0, 300 } };
    for (int i = 28; i < 36; ++i) {
        lengths[i] = i == 30 ? 2500 : 1000;
    }
    Json::Value config = configOf(lengths);
    config["serialInUse"] = false;
    play(0, 20000);
    play(1, 4 * 2400);
    for (size_t i = 0; i < ZUV_MAX_CHANNELS / 2; ++i) {
        // Gives values from 1 to 251, never 0, so port data differs from the zero filling. The
        // period of 251 does not divide the window offsets, so a shifted window does not look
        // right by chance.
        channels[i] = (uint8_t)(i % 251 + 1);
    }
    ASSERT_EQ(init(config), 1);
    frame();
    const PruDouble::StringsFrame gpio0 = frameOn(0, 1);
    ASSERT_EQ(gpio0.length, 2500u);
    ASSERT_EQ(gpio0.ddr.size(), 20000u);
    const std::vector<uint8_t>& d = gpio0.ddr;
    EXPECT_EQ(gpio0.ramWindow[1], std::vector<uint8_t>(d.begin(), d.begin() + 7680)) << "PRU 1 RAM: 7680 bytes";
    // Each window starts 52 bytes before the previous one ends: 7680 - 52 = 7628, and 15308 - 52 =
    // 15256. The last one holds what is left, 20000 - 15256 = 4744 bytes.
    EXPECT_EQ(gpio0.ramWindow[0], std::vector<uint8_t>(d.begin() + 7628, d.begin() + 15308)) << "PRU 0 RAM";
    EXPECT_EQ(std::vector<uint8_t>(gpio0.sharedRam.begin(), gpio0.sharedRam.begin() + 4744),
              std::vector<uint8_t>(d.begin() + 15256, d.end()))
        << "shared RAM: 4744 bytes";
    EXPECT_EQ(std::count(gpio0.sharedRam.begin() + 4744, gpio0.sharedRam.end(), 0), 12288 - 4744);
    // PRU 1 runs from DDR alone.
    EXPECT_EQ(frameOn(1, 1).length, 300u);
}

// Changes a single byte near the end of a long frame and checks that the copy in shared RAM
// follows. With four slots, byte n of the first slot lies at 4 * n, so 6250 gives 25000, which is
// byte 25000 - 15256 = 9744 of the third window.
TEST_F(BBB48Strings, AChangePastByte24576StillReachesTheRamWindows) {
    // One port of 6300 channels: four slots of 6300 make frames of 25,200
    // bytes; byte 6250 of the port lands at frame byte 25,000.
    play(1, 25200);
    // PRU 0's RAM belongs to another output's program here.
    const std::vector<uint8_t> theirs(7680, 0x5A);
    // Marks the 7680 bytes of PRU 0's RAM from offset 512 on. With a single program on PRU 1 the
    // output must not use that window, and the last check finds the marks unchanged.
    machine.root.writeBytes(PruDouble::dataRam(0) + 512, theirs);
    ASSERT_EQ(init(configOf({ { 0, 6300 } })), 1);
    frame();
    // Fixes the starting value at 0, so that finding 0xAB after the second frame proves a new copy
    // and not a leftover.
    ASSERT_EQ(frameOn(1, 1).sharedRam[25000 - 15256], 0);
    channels[6250] = 0xAB;
    frame();
    const PruDouble::StringsFrame second = frameOn(1, 2);
    ASSERT_EQ(second.ddr[25000], 0xAB);
    EXPECT_EQ(second.sharedRam[25000 - 15256], 0xAB);
    EXPECT_EQ(second.ramWindow[0], theirs) << "PRU 0's RAM is left alone";
}

// Runs Close once against a program that acknowledges the stop and once against one that stays
// silent. The command is 0xFFFF in the word at offset 4 of PRU 1's data RAM, the answer 0xFFFF at
// offset 8. Close has to return and halt the core in both cases.
TEST_F(BBB48Strings, CloseAsksTheProgramToStopAndABrokenOneHoldsItUpOnlyBriefly) {
    for (bool answers : { true, false }) {
        SCOPED_TRACE(answers ? "answering" : "dead");
        zuvtest::PruStringsMachine m;
        m.writePinout("Test48", zuvtest::FortyEightOutputPins());
        m.fakeScript(MAIN_SCRIPT, "VortanWS281x.out");
        m.cores().playStrings(1, 16, answers);
        BBB48StringOutput out(0, 4800000);
        ASSERT_EQ(out.Init(configOf({ { 0, 30 } })), 1);
        ASSERT_TRUE(m.cores().waitForStarts(1, 1));
        out.Close();
        EXPECT_TRUE(zuvtest::waitFor([&] { return m.cores().stopRequested(1); }));
        EXPECT_EQ(m.root.readWord(PruDouble::dataRam(1) + 4), 0xFFFFu);
        if (answers) {
            EXPECT_TRUE(zuvtest::waitFor([&] { return m.root.readWord(PruDouble::dataRam(1) + 8) == 0xFFFFu; }));
        } else {
            // Shows that the silent double really gave no answer, so the halt checked below did
            // not depend on one.
            EXPECT_EQ(m.root.readWord(PruDouble::dataRam(1) + 8), 0u);
        }
        EXPECT_TRUE(zuvtest::waitFor([&] { return m.cores().halted(1); }));
    }
}

TEST_F(BBB48Strings, AFailedBuildLeavesTheCoreAloneAndNoStaleProgramIsLoaded) {
    machine.fakeScript(MAIN_SCRIPT, "VortanWS281x.out", 1);
    // Puts a file from an earlier build where the loader would look. It has to be gone afterwards:
    // with it still there, a failed build could end in the old program being run.
    machine.root.write("/tmp/VortanWS281x.out", "an old program");
    EXPECT_EQ(init(configOf({ { 0, 30 } })), 0);
    EXPECT_TRUE(hasWarning48("BBB48String: Could not start PRU"));
    EXPECT_EQ(machine.compileRuns().size(), 1u);
    EXPECT_FALSE(machine.root.exists("/tmp/VortanWS281x.out"));
    EXPECT_EQ(machine.root.readWord(PruDouble::controlRegister(1)), 0u) << "PRU 1 is never touched";
}

// Goes through refusals, one port that is skipped, and one pinout that is found by its version,
// with the expected result and the full warning text for each. The port in a warning counts from
// 1: the entry without a pin has index 1 and is reported as port 2.
TEST_F(BBB48Strings, BadConfigurationsAreRefusedWithAWarningNamingTheOutput) {
    machine.writePinout("Old-v2", { "P8-03" });
    machine.writePinoutText("Broken", "{\"outputs\": [");
    machine.writePinoutText("NoOutputs", "{\"name\": \"NoOutputs\"}");
    machine.writePinout("Gap", { "P8-03", "", "P8-05" });
    struct Case {
        const char* what;
        std::string subType;
        std::map<int, int> lengths;
        const char* extra;
        int result;
        std::string warning;
    };
    const Case cases[] = {
        { "49 ports",
          "Test48",
          { { 48, 30 } },
          "{}",
          0,
          "BBB48String: Test48: 49 ports configured, at most 48 can be driven" },
        { "no pinout", "Missing", { { 0, 30 } }, "{}", 0, "BBB48String: Could not read pin configuration for Missing" },
        { "pinout that does not parse",
          "Broken",
          { { 0, 30 } },
          "{}",
          0,
          "BBB48String: Could not read pin configuration for Broken" },
        { "pinout without outputs",
          "NoOutputs",
          { { 0, 30 } },
          "{}",
          0,
          "BBB48String: NoOutputs: the pinout has no outputs" },
        { "unknown pinoutVersion",
          "Old",
          { { 0, 30 } },
          R"({"pinoutVersion": "4.x"})",
          0,
          "BBB48String: Old: unknown pinoutVersion '4.x'" },
        { "pixelTiming out of range",
          "Test48",
          { { 0, 30 } },
          R"({"pixelTiming": 5})",
          0,
          "BBB48String: Test48: pixelTiming 5 is neither 0 nor 1" },
        { "port without a pin is skipped",
          "Gap",
          { { 0, 30 }, { 1, 30 }, { 2, 30 } },
          "{}",
          1,
          "BBB48String: Gap: port 2 has no usable pin in the pinout, skipped" },
        { "pinoutVersion 2.x finds the -v2 pinout", "Old", { { 0, 30 } }, R"({"pinoutVersion": "2.x"})", 1, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value config = configOf(c.lengths, c.subType);
        if (c.subType == "Gap" || c.subType == "Old") {
            // configOf pads to 48 ports, but these pinouts have one and three outputs. Cutting the
            // list to the number of given lengths leaves just the intended ports; this works
            // because their keys run from 0 without gaps.
            config["outputs"].resize(c.lengths.size());
        }
        const Json::Value extra = zuvtest::parseJson(c.extra);
        for (const std::string& key : extra.getMemberNames()) {
            config[key] = extra[key];
        }
        BBB48StringOutput out(0, 4800000);
        EXPECT_EQ(out.Init(config), c.result);
        if (!c.warning.empty()) {
            EXPECT_TRUE(hasWarning48(c.warning)) << c.warning;
        }
        // Cleared after each case, so that a warning cannot be found by a later one.
        forgetWarnings48();
        if (c.result) {
            out.Close();
        }
    }

    // Frame buffers that do not fit the PRU's DDR region.
    machine.root.write("/sys/class/uio/uio0/maps/map1/size", "0x00010000\n");
    BBB48StringOutput out(0, 4800000);
    EXPECT_EQ(out.Init(configOf({ { 0, 9600 } })), 0);
    const std::string budget =
        "BBB48String: Test48: the ports need 106496 bytes of frame buffers, the PRU's DDR region has 65536";
    EXPECT_TRUE(hasWarning48(budget));
    EXPECT_EQ(machine.root.readWord(PruDouble::controlRegister(1)), 1u) << "PRU 1 stays halted";
}

// Ports of length 0 are a valid configuration: Init reports success, yet nothing is compiled or
// started, and sending a frame is harmless and returns 0.
TEST_F(BBB48Strings, PortsWithoutPixelsStartNothing) {
    ASSERT_EQ(init(configOf({ { 0, 0 }, { 1, 0 } })), 1);
    EXPECT_TRUE(machine.compileRuns().empty());
    frame();
    EXPECT_EQ(output->SendData(channels.data()), 0);
    EXPECT_EQ(machine.root.readWord(PruDouble::controlRegister(1)), 0u) << "PRU 1 is never touched";
}

} // namespace
