// The PRU serial output on a made-up BeagleBone Black: its set-up against
// installed serial pinouts and a stand-in compile script (the defines and
// the pin header judged by gcc's preprocessor), and its frames as the PRU
// double takes them from the control block and DDR, split back into lines
// by a python3 reference of the record layout.
#include "BBBSerialOutput.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "BBB48StringOutput.h"
#include "ChannelOutputThreadHooks.h"
#include "PRUCoreClaim.h"
#include "PinCapabilities.h"
#include "Sequence.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "outputs/pru/PruOutputTestSupport.h"
#include "support/TestSupport.h"

namespace {
// The output pump's state as the tests set it up and read it.
using Pump = OutputPump::ForTests;
} // namespace

using zuvtest::PruDouble;

namespace {

// The arithmetic gives 0x8F3EB000: a region of 4 MiB from 0x8F000000, less 0x15000 bytes. Tests
// use it both as the address expected in the command and as the offset into the made-up /dev/mem,
// so it has to match the region size the machine reports.
constexpr uint32_t SERIAL_DDR_FRAME = 0x8F000000u + 0x400000u - 0x15000u;
// Eight records, one per serial line whether configured or not. A DMX record is 512 channel values
// and one byte before them, so the frame is 8 * 513 = 4104 bytes; a Pixelnet record is 4096 values
// and 6 further bytes, which makes 32816.
constexpr uint32_t DMX_FRAME_BYTES = 8 * 513;
constexpr uint32_t PIXELNET_FRAME_BYTES = 8 * 4102;
// The position in this list is the line's outputNumber, and the header macros count from one:
// P8-04 is outputNumber 1 and ser2. Reordering the pins changes which pin each test expects to be
// switched.
const std::vector<std::string> SERIAL_PINS = { "P8-03", "P8-04", "P8-05", "P8-06", "P8-07", "P8-08", "P8-09", "P8-10" };

// Warnings are held for the whole process, so the prefixes pick out those of the two outputs these
// tests run. Both are needed, because some tests set up the 48-string output beside the serial one
// and check which of the two complains.
std::list<std::string> serialWarnings() {
    std::list<std::string> found;
    for (const std::string& w : WarningHolder::GetWarnings()) {
        if (w.rfind("BBBSerial: ", 0) == 0 || w.rfind("BBB48String: ", 0) == 0) {
            found.push_back(w);
        }
    }
    return found;
}

// Joins the warnings one per line, for failure messages and for checks that there are none, where
// the result has to equal "".
std::string allSerialWarnings() {
    std::string text;
    for (const std::string& w : serialWarnings()) {
        text += w + "\n";
    }
    return text;
}

// Matches a part of the text, so a test case can name just the words that tell its warning apart.
bool hasSerialWarning(const std::string& part) {
    for (const std::string& w : serialWarnings()) {
        if (w.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Polls every 5 ms for at most 10 seconds. The condition is tried before the clock, so one that
// already holds returns at once. A timeout gives false and records no failure by itself; the
// caller has to assert on the result.
template <typename Condition>
bool waitForSerial(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool waitForSerialWarning(const std::string& part) {
    return waitForSerial([&] { return hasSerialWarning(part); });
}

// One line of the output's configuration.
Json::Value serialLine(int outputNumber, int startChannel, int channelCount) {
    Json::Value line;
    line["outputNumber"] = outputNumber;
    line["startChannel"] = startChannel;
    line["channelCount"] = channelCount;
    return line;
}

// The fixture owns the made-up machine, a full channel buffer and at most one serial output. A
// test calls init() with a configuration from configOf(), fills channels, and calls frame() for
// each frame it wants recorded. A test that closes the output itself must also clear initialised,
// or TearDown closes it a second time.
class BBBSerialLines : public ::testing::Test {
protected:
    void SetUp() override {
        // An earlier test in the same process may have left warnings behind, and the checks for
        // "no warnings" would then fail here.
        forgetSerialWarnings();
        writeSerialPinout("Serial8", SERIAL_PINS);
        // The four-line pinout has the first four pins of Serial8, so outputNumber 4 to 7 exist on
        // one pinout and not on the other.
        writeSerialPinout("Serial4", { SERIAL_PINS.begin(), SERIAL_PINS.begin() + 4 });
        machine.fakePruScript("compileSerial.sh", "VortanSerial.out");
        channels.assign(ZUV_CHANNEL_BUFFER_SIZE, 0);
    }
    void TearDown() override {
        // Close is called only on an output whose Init succeeded. Warnings are cleared after the
        // output is gone, so those raised while it closes do not reach the next test.
        if (output && initialised) {
            output->Close();
        }
        output.reset();
        forgetSerialWarnings();
    }
    static void forgetSerialWarnings() {
        // The loop runs over the list serialWarnings() built, not over the holder's own, so
        // removing entries does not disturb it.
        for (const std::string& w : serialWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
    }
    // Writes a pinout such as {"name": "Serial4", "serial": [{"pin": "P8-03"}, ...]}. The order of
    // the array decides the line numbers.
    void writeSerialPinout(const std::string& name, const std::vector<std::string>& pins) {
        Json::Value pinout;
        pinout["name"] = name;
        pinout["serial"] = Json::Value(Json::arrayValue);
        for (const std::string& pin : pins) {
            Json::Value entry;
            entry["pin"] = pin;
            pinout["serial"].append(entry);
        }
        machine.writePinoutText(name, Json::writeString(Json::StreamWriterBuilder(), pinout));
    }
    Json::Value configOf(const std::string& subType, const std::vector<Json::Value>& lines,
                         const std::string& device = "Serial8") {
        Json::Value config;
        config["type"] = "BBBSerial";
        config["enabled"] = 1;
        config["subType"] = subType;
        config["device"] = device;
        config["outputs"] = Json::Value(Json::arrayValue);
        for (const Json::Value& line : lines) {
            // Entries are appended as given, even when they are no objects, which lets the tests
            // of bad lines pass a plain string through here.
            config["outputs"].append(line);
        }
        return config;
    }
    int init(const Json::Value& config, unsigned int startChannel = 0) {
        // The start channel counts from zero, while startChannel in a line's configuration counts
        // from one. The output is made with a channel count of 0; the count that one test checks
        // after Init comes from the configured lines.
        output = std::make_unique<BBBSerialOutput>(startChannel, 0);
        const int result = output->Init(config);
        // Init reports success as non-zero. A failed output stays in the member, so that its
        // destructor runs at the next init() or reset, but it is never closed.
        initialised = result != 0;
        return result;
    }
    std::vector<std::pair<int, int>> ranges() {
        std::vector<std::pair<int, int>> found;
        // Each pair is the first and last channel, both included and counted from zero: a DMX line
        // at startChannel 1 gives 0 and 511.
        output->GetRequiredChannelRanges([&](int a, int b) { found.emplace_back(a, b); });
        return found;
    }
    // One frame handed over and taken by the double.
    void frame() {
        // The count is taken before the hand-over, so the wait is for this frame and not for one
        // recorded earlier. With two frames recorded it waits for the third.
        const size_t before = machine.cores().serialFrames(0).size();
        // The pointer is already moved to the output's first channel: an output starting at 1000
        // is given the address of channels[1000], not the start of the buffer.
        output->SendData(channels.data() + output->GetStartChannel());
        ASSERT_TRUE(machine.cores().waitForSerialFrames(0, before + 1)) << "frame " << before + 1;
    }
    PruDouble::SerialFrame frameNumber(size_t number) {
        const auto frames = machine.cores().serialFrames(0);
        // Numbers count from one. A number that has not been recorded gives a default-made frame
        // instead of reading past the list.
        return frames.size() >= number ? frames[number - 1] : PruDouble::SerialFrame();
    }
    // The defines of the last compile run with the macros its header adds,
    // as gcc's preprocessor sees them (its own macros left out).
    std::map<std::string, std::string> buildMacros() {
        const auto runs = machine.compileRuns();
        if (runs.empty()) {
            ADD_FAILURE() << "the script never ran";
            return {};
        }
        // The header the script saw is copied into the scratch directory, so the preprocessor
        // judges what the build really got, not what the configuration would suggest.
        zuvtest::writeFile(machine.scratch.file("SerialPinConfiguration.hp"),
                           machine.seenHeader("SerialPinConfiguration.hp"));
        std::string command = "cpp -dM";
        // Entry 0 is the script's own path; what follows are the defines, passed to cpp quoted and
        // in their order.
        for (size_t i = 1; i < runs.back().size(); ++i) {
            command += " '" + runs.back()[i] + "'";
        }
        int status = -1;
        const std::string with =
            zuvtest::CommandOutput(command + " " + machine.scratch.file("SerialPinConfiguration.hp"), &status);
        EXPECT_EQ(status, 0) << with;
        // With -dM cpp prints every macro defined at the end of its input, its own included. A run
        // on an empty input gives the set to take away, so that just the macros from the command
        // line and the header remain.
        const std::string without = zuvtest::CommandOutput("cpp -dM /dev/null");
        std::map<std::string, std::string> builtin = parseMacros(without);
        std::map<std::string, std::string> macros;
        for (const auto& [name, value] : parseMacros(with)) {
            if (!builtin.count(name)) {
                macros[name] = value;
            }
        }
        return macros;
    }
    // Splits lines such as "#define NUMOUT 8" into the name NUMOUT and the value "8". A define
    // without a value gives an empty string, and lines that are no defines are passed over.
    static std::map<std::string, std::string> parseMacros(const std::string& text) {
        std::map<std::string, std::string> macros;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string define, name, value;
            words >> define >> name;
            std::getline(words, value);
            // When the rest of the line is blank the search finds nothing and returns npos, which
            // makes erase clear the whole value.
            value.erase(0, value.find_first_not_of(' '));
            if (define == "#define") {
                macros[name] = value;
            }
        }
        return macros;
    }
    // The python3 reference's reading of a recorded frame, given the build's
    // macros.
    Json::Value linesOf(const std::vector<uint8_t>& ddr) {
        // The macros are written back as #define lines for the script, so the record layout is
        // read with the build's own values and not with the constants of this test. Each call runs
        // cpp again on the latest compile run.
        std::string macros;
        for (const auto& [name, value] : buildMacros()) {
            macros += "#define " + name + " " + value + "\n";
        }
        zuvtest::writeFile(machine.scratch.file("macros.txt"), macros);
        // The string is built from iterators, so zero bytes in the frame do not cut it short.
        zuvtest::writeFile(machine.scratch.file("ddr.bin"), std::string(ddr.begin(), ddr.end()));
        int status = -1;
        const std::string out = zuvtest::CommandOutput(
            "python3 " + zuvtest::sourceDir() + "/tests/outputs/pru/pru_serial_reference.py lines " +
                machine.scratch.file("ddr.bin") + " " + machine.scratch.file("macros.txt"),
            &status);
        EXPECT_EQ(status, 0) << out;
        return zuvtest::parseJson(out);
    }
    // Gives two lower-case digits per channel, high half first: a channel of 0xA5 becomes "a5".
    // The first channel counts from zero, and the caller keeps first + count within the buffer.
    std::string hexOfChannels(uint32_t first, uint32_t count) const {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (uint32_t i = first; i < first + count; ++i) {
            out += digits[channels[i] >> 4];
            out += digits[channels[i] & 15];
        }
        return out;
    }

    // Members are destroyed in reverse order, so the machine, declared first, outlives the output
    // that works on its files.
    zuvtest::PruStringsMachine machine;
    std::vector<uint8_t> channels;
    std::unique_ptr<BBBSerialOutput> output;
    bool initialised = false;
};

// DATALEN is one more than the longest line, 101 for 100 channels, and a line with no channels
// counts as 512. The ranges are wider than the configuration: a DMX line of 100 channels from
// channel 11 still requires 10 to 521, a full record. Pixelnet gets no DATALEN at all.
TEST_F(BBBSerialLines, DefinesFollowTheProtocolTheLongestLineAndThePinoutsLines) {
    struct Case {
        const char* what;
        const char* subType;
        std::vector<Json::Value> lines;
        const char* device;
        std::vector<std::string> arguments; // exact, after the script
        std::vector<std::pair<int, int>> ranges;
        const char* warning; // part of a warning, or ""
    };
    const Case cases[] = {
        { "DMX lines of 512 and 100 channels",
          "DMX",
          { serialLine(0, 1, 512), serialLine(1, 513, 100) },
          "Serial8",
          { "-DDMX", "-DRUNNING_ON_PRU0", "-DDATALEN=513", "-DNUMOUT=8" },
          { { 0, 511 }, { 512, 1023 } },
          "" },
        { "a DMX line of 100 channels",
          "DMX",
          { serialLine(2, 11, 100) },
          "Serial8",
          { "-DDMX", "-DRUNNING_ON_PRU0", "-DDATALEN=101", "-DNUMOUT=8" },
          { { 10, 521 } },
          "" },
        { "a DMX line without channels sends whole universes",
          "DMX",
          { serialLine(0, 1, 0) },
          "Serial8",
          { "-DDMX", "-DRUNNING_ON_PRU0", "-DDATALEN=513", "-DNUMOUT=8" },
          { { 0, 511 } },
          "" },
        { "Pixelnet",
          "Pixelnet",
          { serialLine(7, 1, 4096) },
          "Serial8",
          { "-DPIXELNET", "-DRUNNING_ON_PRU0", "-DNUMOUT=8" },
          { { 0, 4095 } },
          "" },
        { "pixelnet in lower case is DMX",
          "pixelnet",
          { serialLine(0, 1, 512) },
          "Serial8",
          { "-DDMX", "-DRUNNING_ON_PRU0", "-DDATALEN=513", "-DNUMOUT=8" },
          { { 0, 511 } },
          "subType 'pixelnet' is neither \"Pixelnet\" nor \"DMX\"" },
        { "a line beyond a 4-line pinout",
          "DMX",
          { serialLine(0, 1, 200), serialLine(5, 1001, 512) },
          "Serial4",
          { "-DDMX", "-DRUNNING_ON_PRU0", "-DDATALEN=513", "-DNUMOUT=4" },
          { { 0, 511 } },
          "line 6 is not on the pinout Serial4, which has 4 serial lines" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetSerialWarnings();
        // The log is emptied so that the run count of one below refers to this case alone.
        zuvtest::writeFile(machine.scratch.file("compile.log"), "");
        ASSERT_EQ(init(configOf(c.subType, c.lines, c.device)), 1) << allSerialWarnings();
        const auto runs = machine.compileRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0][0], machine.install.path() + "/src/pru/compileSerial.sh");
        // The whole argument list is compared, so an added, missing or reordered define fails the
        // case.
        EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 1, runs[0].end()), c.arguments);
        EXPECT_EQ(ranges(), c.ranges);
        if (*c.warning) {
            EXPECT_TRUE(hasSerialWarning(c.warning)) << allSerialWarnings();
        } else {
            EXPECT_EQ(allSerialWarnings(), "");
        }
        output->Close();
        output.reset();
        initialised = false;
    }
}

TEST_F(BBBSerialLines, ThePinHeaderNamesEachLinesBankLineAndPRUBitAndOnlyUsedLinesAreSwitchedToThePRU) {
    // The sysfs name uses an underscore where the pin's name has a dash, at index 2: P8-03 becomes
    // ocp:P8_03_pinmux.
    auto pinmuxState = [](std::string pin) {
        pin[2] = '_';
        return "/sys/devices/platform/ocp/ocp:" + pin + "_pinmux/state";
    };
    // All eight files start as "default", so a pin that was never switched can be told from one
    // that was.
    for (const std::string& pin : SERIAL_PINS) {
        machine.root.write(pinmuxState(pin), "default\n");
    }
    ASSERT_EQ(init(configOf("DMX", { serialLine(1, 1, 512), serialLine(3, 513, 512) })), 1);
    const std::map<std::string, std::string> macros = buildMacros();
    // The map is compared as a whole, so a macro that is not listed here fails the test just as a
    // missing one does.
    std::map<std::string, std::string> expected = {
        { "DMX", "1" }, { "RUNNING_ON_PRU0", "1" }, { "DATALEN", "513" }, { "NUMOUT", "8" }
    };
    // The header names all eight lines of the pinout although just two are configured. Names count
    // from one, so SERIAL_PINS[0] belongs to ser1.
    for (int i = 0; i < 8; ++i) {
        const PinCapabilities& pin = PinCapabilities::getPinByName(SERIAL_PINS[i]);
        ASSERT_NE(pin.ptr(), nullptr) << SERIAL_PINS[i];
        const std::string n = "ser" + std::to_string(i + 1);
        expected[n + "_gpio"] = std::to_string(pin.gpioChip);
        expected[n + "_pin"] = std::to_string(pin.gpioLine);
        expected[n + "_pru30"] = std::to_string(pin.pruPin);
    }
    EXPECT_EQ(macros, expected);
    // Lines 2 and 4 are on the PRU; the pin multiplexer of the others is left alone.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(machine.root.read(pinmuxState(SERIAL_PINS[i])), i == 1 || i == 3 ? "pruout\n" : "default\n")
            << SERIAL_PINS[i];
    }
}

TEST_F(BBBSerialLines, EveryLineOfTheFrameInDDRCarriesItsRecord) {
    struct Case {
        const char* subType;
        uint32_t values;
        uint32_t frameBytes;
    };
    for (const Case& c : { Case{ "DMX", 512, DMX_FRAME_BYTES }, Case{ "Pixelnet", 4096, PIXELNET_FRAME_BYTES } }) {
        SCOPED_TRACE(c.subType);
        // The double is given the frame's size, which is how many DDR bytes the tests later find
        // in a recorded frame.
        machine.cores().playSerial(0, c.frameBytes);
        // The output starts at channel 1001; its lines 1, 4 and 8 anywhere after.
        const int lineStarts[3] = { 1001, 1001 + (int)c.values + 7, 60001 };
        ASSERT_EQ(
            init(configOf(c.subType, { serialLine(0, lineStarts[0], (int)c.values), serialLine(3, lineStarts[1], 20),
                                       serialLine(7, lineStarts[2], (int)c.values) }),
                 1000),
            1)
            << allSerialWarnings();
        // The count reaches from the output's start to the end of the last line's record. For DMX
        // that is 60000 - 1000 + 512 = 59512, and for Pixelnet 63096.
        EXPECT_EQ(output->GetChannelCount(), (unsigned)(60000 - 1000 + c.values));
        // The fixed seed gives the same channel values on every run, so a failure can be repeated.
        std::mt19937 random(7);
        for (uint32_t i = 1000; i < 60000 + c.values; ++i) {
            channels[i] = (uint8_t)random();
        }
        // The machine is shared by both cases, so the Pixelnet frame is counted on from the DMX
        // one.
        const size_t before = machine.cores().serialFrames(0).size();
        frame();
        const PruDouble::SerialFrame taken = frameNumber(before + 1);
        EXPECT_EQ(taken.command, 1u);
        EXPECT_EQ(taken.address, SERIAL_DDR_FRAME);
        const Json::Value decoded = linesOf(taken.ddr);
        ASSERT_TRUE(decoded["errors"].isArray() && decoded["errors"].empty()) << decoded;
        ASSERT_EQ(decoded["lines"].size(), 8u) << decoded;
        const std::map<int, int> used = { { 0, lineStarts[0] }, { 3, lineStarts[1] }, { 7, lineStarts[2] } };
        for (int i = 0; i < 8; ++i) {
            const Json::Value& line = decoded["lines"][i];
            EXPECT_TRUE(line["ok"].asBool()) << line;
            auto it = used.find(i);
            const std::string expected =
                it == used.end() ? std::string(2 * c.values, '0') : hexOfChannels((uint32_t)it->second - 1, c.values);
            EXPECT_EQ(line["data"].asString(), expected) << "line " << i + 1;
        }
        output->Close();
        output.reset();
        initialised = false;
    }
}

TEST_F(BBBSerialLines, IdenticalFramesAreCopiedOnceButTheCommandGoesOutEveryFrame) {
    machine.cores().playSerial(0, DMX_FRAME_BYTES);
    ASSERT_EQ(init(configOf("DMX", { serialLine(0, 1, 512) })), 1);
    channels[0] = 0x11;
    frame();
    // Marks the frame in DDR behind the output's back: a copy would overwrite it.
    const int mem = open(machine.root.file("/dev/mem").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(mem, 0);
    // The mark differs from both channel values used here, 0x11 and 0x22, so each of the three
    // possible origins of the byte can be told apart.
    const uint8_t mark = 0xEE;
    // Offset 8 is channel 1 of the first line. The records are interleaved by line, so the eight
    // bytes before it are the first byte of each line's record.
    ASSERT_EQ(pwrite(mem, &mark, 1, (off_t)SERIAL_DDR_FRAME + 8), 1);
    close(mem);

    frame(); // unchanged
    channels[0] = 0x22;
    frame(); // changed
    // Three commands for two copies: the second frame must be announced to the PRU as well, and it
    // still shows the mark.
    const auto frames = machine.cores().serialFrames(0);
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames) {
        EXPECT_EQ(f.command, 1u);
        EXPECT_EQ(f.address, SERIAL_DDR_FRAME);
    }
    EXPECT_EQ(frames[0].ddr[8], 0x11);
    EXPECT_EQ(frames[1].ddr[8], 0xEE) << "an unchanged frame was copied again";
    EXPECT_EQ(frames[2].ddr[8], 0x22);
}

TEST_F(BBBSerialLines, AProgramThatStopsTakingCommandsCostsFramesNotTheThreadAndCloseStaysPrompt) {
    // No program plays: the command of the first frame is never taken.
    ASSERT_EQ(init(configOf("DMX", { serialLine(0, 1, 512) })), 1);
    // Without this wait a missing start of the program could be mistaken for a command that was
    // not taken.
    ASSERT_TRUE(machine.cores().waitForStarts(0, 1));
    channels[0] = 0x11;
    output->SendData(channels.data());
    // Holds the first three words of PRU 0's data RAM, the control block. The checks below read
    // the command from word 1, where 1 stands for a frame to send.
    std::vector<uint32_t> words(3);
    const int mem = open(machine.root.file("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mem, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The command is polled for because SendData may return before it is written. The loop gives
    // up after 10 seconds, and the assertion after it decides.
    do {
        ASSERT_EQ(pread(mem, words.data(), 12, (off_t)PruDouble::dataRam(0)), 12);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (words[1] != 1 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(words[1], 1u) << "the first frame's command";

    // The next frame waits about two frame times, then is dropped with a warning.
    channels[0] = 0x22;
    output->SendData(channels.data());
    ASSERT_TRUE(waitForSerialWarning("the PRU program has not taken the last frame")) << allSerialWarnings();
    // Reads channel 1 of the first line from DDR. The program may still be sending the first
    // frame, so its bytes must stay as they are while its command is pending.
    uint8_t held = 0;
    ASSERT_EQ(pread(mem, &held, 1, (off_t)SERIAL_DDR_FRAME + 8), 1);
    EXPECT_EQ(held, 0x11) << "a dropped frame must not reach DDR";

    // The program takes commands again: the next frame goes out.
    machine.cores().playSerial(0, DMX_FRAME_BYTES);
    // Once the double plays, it first takes the command left over from the first frame; the frame
    // sent next is therefore number 2.
    ASSERT_TRUE(machine.cores().waitForSerialFrames(0, 1));
    frame();
    // The dropped frame carried 0x22 too. Had the output remembered it as sent, this frame would
    // count as unchanged, would not be copied, and DDR would still hold 0x11.
    EXPECT_EQ(frameNumber(2).ddr[8], 0x22);

    // It dies for good: Close neither waits for the command nor for the stop.
    // With a frame time of 1000 s, a send thread that waited out its two
    // frame times for the pending command would hold Close for half an hour.
    const int frameTime = Pump::LightDelay();
    // The value is in microseconds, so this is 1000 seconds. It is set before the program dies, so
    // that the frame which gets stuck is handled with the long time.
    Pump::SetLightDelay(1000 * 1000 * 1000);
    machine.cores().dies(0);
    output->SendData(channels.data());
    const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        ASSERT_EQ(pread(mem, words.data(), 12, (off_t)PruDouble::dataRam(0)), 12);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (words[1] != 1 && std::chrono::steady_clock::now() < sent);
    ASSERT_EQ(words[1], 1u) << "the command the dead program never takes";
    // The second hand-over meets a command that is still pending, which puts the output into the
    // wait that Close has to cut short.
    output->SendData(channels.data());
    zuvtest::expectReturns("Close with a dead PRU program", [&] { output->Close(); });
    initialised = false;
    // The frame time belongs to the output pump and not to this fixture, so it is put back for the
    // tests that follow.
    Pump::SetLightDelay(frameTime);
    EXPECT_TRUE(waitForSerial([&] { return machine.cores().halted(0); }));
    // The claim on PRU 0 must be given up even though the program never stopped by itself;
    // otherwise no other output could use the core.
    EXPECT_EQ(PRUCoreClaim::Holder(0), "");
    close(mem);
}

TEST_F(BBBSerialLines, CloseHasTheProgramStopAndHandsPRU0Back) {
    machine.cores().playSerial(0, DMX_FRAME_BYTES);
    ASSERT_EQ(init(configOf("DMX", { serialLine(0, 1, 512) })), 1);
    EXPECT_EQ(PRUCoreClaim::Holder(0), "BBBSerial");
    frame();
    output->Close();
    initialised = false;
    // The two conditions are polled in this order to show that the program is asked to stop as
    // well as the core being halted.
    EXPECT_TRUE(waitForSerial([&] { return machine.cores().stopRequested(0); }));
    EXPECT_TRUE(waitForSerial([&] { return machine.cores().halted(0); }));
    EXPECT_EQ(PRUCoreClaim::Holder(0), "");
}

TEST_F(BBBSerialLines, TheStringOutputAndTheSerialOutputNeverBothRunOnPRU0) {
    machine.writePinout("Test48", zuvtest::FortyEightOutputPins());
    machine.fakeScript("BBB48String/compileWS2811x.sh", "VortanWS281x.out");
    machine.fakeScript("BBB48String/compileWS2811x_gpio0.sh", "VortanWS281x_gpio0.out");
    // Strings on bank 0 get a program on PRU 0 when the serial lines are said to be unused.
    Json::Value strings;
    strings["type"] = "BBB48String";
    strings["subType"] = "Test48";
    strings["channelCount"] = 3000;
    strings["serialInUse"] = false;
    strings["outputs"] = Json::Value(Json::arrayValue);
    strings["outputs"].append(zuvtest::SingleChannelPort(0, 0, 300));
    // All 48 ports are listed, but just output 0 and the first output on bank 0 have pixels. The
    // latter is what calls for a program on PRU 0.
    for (int i = 1; i < 48; ++i) {
        strings["outputs"].append(zuvtest::SingleChannelPort(i, 0, i == zuvtest::FIRST_BANK0_OUTPUT ? 300 : 0));
    }

    {
        // The block ends the first output's life before the roles are swapped, so that PRU 0 is
        // free when the serial output tries again.
        auto first = std::make_unique<BBB48StringOutput>(0, 3000);
        ASSERT_EQ(first->Init(strings), 1) << allSerialWarnings();
        EXPECT_EQ(init(configOf("DMX", { serialLine(0, 1, 512) })), 0);
        EXPECT_TRUE(hasSerialWarning("BBBSerial: PRU 0 already runs the program of BBB48String"))
            << allSerialWarnings();
        first->Close();
    }
    forgetSerialWarnings();
    // The failed attempt above must leave nothing behind: the same configuration succeeds as soon
    // as the other output is closed.
    ASSERT_EQ(init(configOf("DMX", { serialLine(0, 1, 512) })), 1);
    auto second = std::make_unique<BBB48StringOutput>(0, 3000);
    EXPECT_EQ(second->Init(strings), 0);
    EXPECT_TRUE(hasSerialWarning("BBB48String: Test48: PRU 0 already runs the program of BBBSerial"))
        << allSerialWarnings();
    // The string output on PRU 1 alone still runs beside the serial lines.
    strings.removeMember("serialInUse");
    second = std::make_unique<BBB48StringOutput>(0, 3000);
    EXPECT_EQ(second->Init(strings), 1) << allSerialWarnings();
    second->Close();
}

// The serial frame lies 0x15000 bytes before the end of the DDR region the
// cores share; on a region of 256 KiB the frame buffers of 48 strings reach
// into it, and each output would send the other's bytes.
TEST_F(BBBSerialLines, OutputsWhoseDDRBytesOverlapAreRefusedWhicheverComesFirst) {
    // The size is changed before any output is set up. In 0x40000 bytes the serial frame starts at
    // 0x2B000, or 176128, while the buffers of 48 strings take all 262144 bytes and so run into
    // it.
    machine.root.write("/sys/class/uio/uio0/maps/map1/size", "0x00040000\n");
    machine.writePinout("Test48", zuvtest::FortyEightOutputPins());
    machine.fakeScript("BBB48String/compileWS2811x.sh", "VortanWS281x.out");
    // Gives the first ports 300 channels each and the others none, so that the number of strings
    // decides how much DDR is used.
    auto stringsOf = [](int ports) {
        Json::Value strings;
        strings["type"] = "BBB48String";
        strings["subType"] = "Test48";
        strings["channelCount"] = 300;
        strings["outputs"] = Json::Value(Json::arrayValue);
        for (int i = 0; i < 48; ++i) {
            strings["outputs"].append(zuvtest::SingleChannelPort(i, 0, i < ports ? 300 : 0));
        }
        return strings;
    };
    const Json::Value serial = configOf("DMX", { serialLine(0, 1, 512) });

    {
        auto strings = std::make_unique<BBB48StringOutput>(0, 300);
        ASSERT_EQ(strings->Init(stringsOf(48)), 1) << allSerialWarnings();
        EXPECT_EQ(init(serial), 0);
        EXPECT_TRUE(hasSerialWarning(
            "BBBSerial: the frame's DDR bytes overlap those of BBB48String; the serial lines are not driven"))
            << allSerialWarnings();
        strings->Close();
    }
    // The refused output is dropped before its warnings are forgotten, so the next part starts
    // from a clean slate.
    output.reset();
    forgetSerialWarnings();
    ASSERT_EQ(init(serial), 1) << allSerialWarnings();
    {
        auto strings = std::make_unique<BBB48StringOutput>(0, 300);
        EXPECT_EQ(strings->Init(stringsOf(48)), 0);
        EXPECT_TRUE(hasSerialWarning(
            "BBB48String: Test48: the ports' 262144 bytes of frame buffers overlap the DDR bytes of BBBSerial"))
            << allSerialWarnings();
    }
    // Fewer strings leave the frame's bytes alone: both run.
    forgetSerialWarnings();
    // Four strings need far fewer frame buffers and end below the serial frame, so the order and
    // the region stay the same and just the size changes.
    auto strings = std::make_unique<BBB48StringOutput>(0, 300);
    EXPECT_EQ(strings->Init(stringsOf(4)), 1) << allSerialWarnings();
    strings->Close();
}

TEST_F(BBBSerialLines, BadLinesAndPinoutsAreWarnedAboutAndSkipped) {
    writeSerialPinout("Serial10",
                      { "P8-03", "P8-04", "P8-05", "P8-06", "P8-07", "P8-08", "P8-09", "P8-10", "P8-11", "P8-12" });
    writeSerialPinout("Serial8-v3", SERIAL_PINS);
    machine.writePinoutText("NoPin", R"({"serial": [{"pin": "P8-03"}, {"pin": "P99-99"}]})");
    struct Case {
        const char* what;
        std::vector<Json::Value> lines;
        // JSON members laid over what configOf() builds, replacing those of the same name. This is
        // how a case changes the device or the subType.
        const char* extra; // further configuration members
        unsigned int outputStart;
        int result;
        std::vector<std::pair<int, int>> ranges; // when it succeeds
        const char* warning;                     // part of a warning, "" for none
        bool built;
    };
    Json::Value notAnObject = "line";
    Json::Value wrongType = serialLine(0, 1, 512);
    wrongType["outputNumber"] = "two";
    // A bad line costs just itself: Init still returns 1, and if no line is left it succeeds
    // without building a program. A bad pinout or an 'outputs' that is no list makes Init return
    // 0. Of two entries for the same line the later one counts, so the range expected is 2000 to
    // 2511.
    const Case cases[] = {
        { "outputNumber 8",
          { serialLine(8, 1, 512), serialLine(1, 513, 512) },
          "{}",
          0,
          1,
          { { 512, 1023 } },
          "line entry 1: outputNumber 8 is outside 0..7; skipped",
          true },
        { "outputNumber -1", { serialLine(-1, 1, 512) }, "{}", 0, 1, {}, "outputNumber -1 is outside 0..7", false },
        { "no outputNumber",
          { [] {
              Json::Value v = serialLine(0, 1, 512);
              v.removeMember("outputNumber");
              return v;
          }() },
          "{}",
          0,
          1,
          {},
          "outputNumber -1 is outside 0..7",
          false },
        { "a line before the output's start",
          { serialLine(0, 500, 512), serialLine(1, 1001, 512) },
          "{}",
          1000,
          1,
          { { 1000, 1511 } },
          "line 1 starts at channel 500, before the output's first channel 1001; skipped",
          true },
        { "a line past the last channel",
          { serialLine(0, 8388608 - 100, 512) },
          "{}",
          0,
          1,
          {},
          "would read past channel 8388608; skipped",
          false },
        { "more channels than a record",
          { serialLine(0, 1, 600) },
          "{}",
          0,
          1,
          { { 0, 511 } },
          "line 1 has 600 channels; a record holds 512",
          true },
        { "a line given twice",
          { serialLine(2, 1, 512), serialLine(2, 2001, 512) },
          "{}",
          0,
          1,
          { { 2000, 2511 } },
          "line 3 is configured twice",
          true },
        { "an entry that is no object",
          { notAnObject, serialLine(0, 1, 512) },
          "{}",
          0,
          1,
          { { 0, 511 } },
          "line entry 1 is not an object; skipped",
          true },
        { "an outputNumber that is no number", { wrongType }, "{}", 0, 1, {}, "line entry 1: 'outputNumber'", false },
        { "outputs that are no list", {}, R"({"outputs": 3})", 0, 0, {}, "'outputs' is not a list", false },
        { "a subType neither Pixelnet nor DMX",
          { serialLine(0, 1, 512) },
          R"({"subType": "RS485"})",
          0,
          1,
          { { 0, 511 } },
          "subType 'RS485' is neither",
          true },
        { "a pinout of 10 lines",
          { serialLine(0, 1, 512) },
          R"({"device": "Serial10"})",
          0,
          1,
          { { 0, 511 } },
          "the pinout Serial10 lists 10 serial lines; only the first 8 are driven",
          true },
        { "a missing pinout",
          { serialLine(0, 1, 512) },
          R"({"device": "Nope", "pinoutVersion": "2.x"})",
          0,
          0,
          {},
          "BBBSerial: Could not read pin configuration for Nope-v2",
          false },
        { "the pinout of version 3",
          { serialLine(0, 1, 512) },
          R"({"device": "Serial8", "pinoutVersion": "3.x"})",
          0,
          1,
          { { 0, 511 } },
          "",
          true },
        { "a pinout line without a known pin",
          { serialLine(0, 1, 512) },
          R"({"device": "NoPin"})",
          0,
          0,
          {},
          "serial line 2 of the pinout NoPin has no usable pin",
          false },
        { "no lines at all", {}, "{}", 0, 1, {}, "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetSerialWarnings();
        zuvtest::writeFile(machine.scratch.file("compile.log"), "");
        Json::Value config = configOf("DMX", c.lines);
        const Json::Value extra = zuvtest::parseJson(c.extra);
        // The extra members go in last, so they win over the defaults.
        for (const std::string& key : extra.getMemberNames()) {
            config[key] = extra[key];
        }
        EXPECT_EQ(init(config, c.outputStart), c.result) << allSerialWarnings();
        if (c.result) {
            EXPECT_EQ(ranges(), c.ranges);
        }
        if (*c.warning) {
            EXPECT_TRUE(hasSerialWarning(c.warning)) << allSerialWarnings();
        } else {
            EXPECT_EQ(allSerialWarnings(), "");
        }
        // Tells a set-up with nothing to drive, which must not run the compile script, from one
        // that builds its program once.
        EXPECT_EQ(machine.compileRuns().size(), c.built ? 1u : 0u);
        if (initialised) {
            output->Close();
        }
        output.reset();
        initialised = false;
        // Checked after every case, successful or not, since a claim left behind would make the
        // next Init fail.
        EXPECT_EQ(PRUCoreClaim::Holder(0), "");
    }
}

TEST_F(BBBSerialLines, AFailedBuildIsReportedAndLeavesNoProgramRunning) {
    // Replaces the script from SetUp by one that ends with status 2.
    machine.fakePruScript("compileSerial.sh", "VortanSerial.out", 2);
    EXPECT_EQ(init(configOf("DMX", { serialLine(0, 1, 512) })), 0);
    EXPECT_TRUE(hasSerialWarning("BBBSerial: Could not compile PRU program")) << allSerialWarnings();
    // No start may be recorded for PRU 0, so a failed build does not fall back on running
    // something else.
    EXPECT_TRUE(machine.cores().starts(0).empty());
    output.reset();
    EXPECT_EQ(PRUCoreClaim::Holder(0), "");
}

} // namespace
