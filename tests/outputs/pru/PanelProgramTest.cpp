// The PRU panel output's start-up pieces: interleave maps, on- and off-times
// and gamma tables against a python3 transcription of their formulas, the
// pinout lookup, and the pin header with its defines as gcc's preprocessor
// reads them.
#include "PanelProgram.h"
#include "PanelInterleave.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PinCapabilities.h"
#include "outputs/pru/PanelTestSupport.h"

namespace {

// The script's standard output is parsed as JSON. A non-zero exit fails the running test but does
// not stop it: callers get a null value, which has size 0, so loops bounded by the answer's size
// do nothing.
Json::Value panelsReference(const std::string& arguments) {
    // Starting at -1 makes a command that never reports a status count as failed.
    int status = -1;
    const std::string out = zuvtest::CommandOutput(
        "python3 " + zuvtest::sourceDir() + "/tests/outputs/pru/panels_reference.py " + arguments, &status);
    EXPECT_EQ(status, 0) << arguments;
    return status == 0 ? zuvtest::parseJson(out) : Json::Value();
}

// Many requests in one python3 run, one answer each.
Json::Value panelsReferenceBatch(const std::vector<std::string>& requests) {
    // The directory has to stay in scope until the script has read the request file from it.
    zuvtest::TempDir dir;
    std::string text;
    for (const std::string& r : requests) {
        text += r + "\n";
    }
    zuvtest::writeFile(dir.file("requests"), text);
    const Json::Value answers = panelsReference("batch " + dir.file("requests"));
    // A wrong number of answers is recorded without stopping the test, so callers bound their
    // loops by both the case count and the answer count.
    EXPECT_EQ(answers.size(), requests.size());
    return answers;
}

// A null or empty list gives an empty vector, so a missing answer shows up as a mismatch in the
// caller's comparison.
std::vector<int> intsOf(const Json::Value& list) {
    std::vector<int> v;
    for (const Json::Value& x : list) {
        v.push_back(x.asInt());
    }
    return v;
}

// ---------------------------------------------------------------- interleave

struct InterleaveCase {
    std::string text; // "panelInterleave"
    // It is given separately from the text because the two may differ: "8z" on a 16 high panel
    // with scan 8 is expected to behave as "none".
    std::string kind; // the reference's name for the wiring
    int width, height, scan;
};

// Each case is parsed, sent to the reference and then compared for every row of half the panel and
// every column of the width.
TEST(PanelInterleave, EveryRowAndColumnMapsAsTheFormulasSay) {
    const std::vector<InterleaveCase> cases = {
        { "8", "simple", 32, 16, 4 },   { "12", "simple", 48, 16, 4 },  { "8f", "flip", 32, 16, 4 },
        { "16f", "flip", 64, 32, 8 },   { "32f", "flip", 64, 16, 2 },   { "4z", "zigzag", 32, 16, 4 },
        { "4z", "zigzag", 32, 32, 4 },  { "8z", "zigzag", 32, 16, 4 },  { "8z", "zigzag", 32, 8, 2 },
        { "16z", "zigzag", 64, 32, 8 }, { "8c", "cluster", 32, 16, 2 }, { "8c", "cluster", 32, 16, 4 },
        { "8s", "stripe", 64, 32, 8 },  { "8s", "stripe", 32, 16, 4 },  { "", "none", 32, 16, 8 },
        { "8z", "none", 32, 16, 8 },    { "80f", "flip", 80, 40, 5 },
    };
    std::vector<std::string> requests;
    for (const InterleaveCase& c : cases) {
        const PanelInterleave choice = ParsePanelInterleave(c.text);
        // Empty text parses to an interleave of 0; the reference is sent 1 in its place.
        requests.push_back("interleave " + c.kind + " " + std::to_string(std::max(choice.interleave, 1)) + " " +
                           std::to_string(c.width) + " " + std::to_string(c.height) + " " + std::to_string(c.scan));
    }
    const Json::Value answers = panelsReferenceBatch(requests);
    for (size_t n = 0; n < cases.size() && n < answers.size(); ++n) {
        const InterleaveCase& c = cases[n];
        SCOPED_TRACE(requests[n]);
        const PanelInterleave choice = ParsePanelInterleave(c.text);
        const auto handler = CreateInterleaveHandler(choice, c.width, c.height, c.scan);
        const Json::Value& expected = answers[(Json::ArrayIndex)n];
        // This is fatal because the loop below indexes one expected entry per row. Rows run over
        // half the height, so a 16 high panel has 8.
        ASSERT_EQ((int)expected["rows"].size(), c.height / 2);
        for (int y = 0; y < c.height / 2; ++y) {
            // mapRow changes its argument in place, so it gets a copy and the loop counter stays
            // intact.
            int row = y;
            handler->mapRow(row);
            EXPECT_EQ(row, expected["rows"][y].asInt()) << "row " << y;
            const std::vector<int> want = intsOf(expected["cols"][y]);
            std::vector<int> got;
            for (int x = 0; x < c.width; ++x) {
                int col = x;
                // The column mapping is asked with the unmapped row y, not with the result of
                // mapRow, and it also rewrites its argument.
                handler->mapCol(y, col);
                got.push_back(col);
            }
            EXPECT_EQ(got, want) << "row " << y;
        }
    }
}

// These values are written out by hand, so they hold independently of the python transcription.
// With scan 4, row 0 moves column 0 to 8 while row 4, the first row past the scan, leaves it at 0.
TEST(PanelInterleave, KnownPointsOfTheWirings) {
    int col = 0;
    SimpleInterleaveHandler simple(8, 32, 16, 4, false);
    simple.mapCol(0, col);
    EXPECT_EQ(col, 8);
    // mapCol overwrote the column, so it is reset before the next point.
    col = 0;
    simple.mapCol(4, col);
    EXPECT_EQ(col, 0);

    // Here the change comes within one scan of 8: row 0 shifts column 0 by 32, half the width, and
    // row 4 leaves it in place.
    StripeClusterInterleaveHandler stripe(8, 64, 32, 8);
    col = 0;
    stripe.mapCol(0, col);
    EXPECT_EQ(col, 32);
    col = 0;
    stripe.mapCol(4, col);
    EXPECT_EQ(col, 0);
}

// The leading number is kept even when the rest of the text is not understood. The kind then falls
// back to Simple and guessed reports it, as for "8x", which gives 8, Simple and true.
TEST(PanelInterleave, TextsChooseTheWiring) {
    using Kind = PanelInterleave::Kind;
    struct Case {
        std::string text;
        int interleave;
        Kind kind;
        // True where the parser fell back to Simple instead of recognising the text.
        bool guessed;
    };
    // Edge cases worth keeping: "12" is accepted but "12z" is a guess, a negative number is kept
    // yet marked as guessed, and a number too large for int is clamped to 2147483647 without being
    // marked.
    const std::vector<Case> cases = {
        { "", 0, Kind::Simple, false },
        { "8", 8, Kind::Simple, false },
        { "12", 12, Kind::Simple, false },
        { "8x", 8, Kind::Simple, true },
        { "4z", 4, Kind::ZigZag, false },
        { "16z", 16, Kind::ZigZag, false },
        { "80f", 80, Kind::SimpleFlip, false },
        { "8c", 8, Kind::ZigZagCluster, false },
        { "8s", 8, Kind::StripeCluster, false },
        { "12z", 12, Kind::Simple, true },
        { "zigzag", 0, Kind::Simple, true },
        { "-4", -4, Kind::Simple, true },
        { "99999999999", 2147483647, Kind::Simple, false },
    };
    for (const Case& c : cases) {
        const PanelInterleave p = ParsePanelInterleave(c.text);
        EXPECT_EQ(p.interleave, c.interleave) << c.text;
        EXPECT_EQ(p.kind, c.kind) << c.text;
        EXPECT_EQ(p.guessed, c.guessed) << c.text;
    }
}

// On a panel 16 high, scan 8 already covers the 8 rows of one half, so even "8z" gets the handler
// that does no interleaving. Scan 4 leaves rows over, and there the parsed wiring takes effect.
TEST(PanelInterleave, HandlerOnlyWhenTheScanDoesNotCoverHalfThePanel) {
    const PanelInterleave zigzag = ParsePanelInterleave("8z");
    EXPECT_NE(dynamic_cast<NoInterleaveHandler*>(CreateInterleaveHandler(zigzag, 32, 16, 8).get()), nullptr);
    EXPECT_NE(dynamic_cast<ZigZagInterleaveHandler*>(CreateInterleaveHandler(zigzag, 32, 16, 4).get()), nullptr);
    const PanelInterleave twelve = ParsePanelInterleave("12");
    // The handler is held in a variable because its flip member is read afterwards; the one-line
    // checks only compare the pointer while the temporary still exists.
    const auto twelveHandler = CreateInterleaveHandler(twelve, 48, 16, 4);
    auto* simple = dynamic_cast<SimpleInterleaveHandler*>(twelveHandler.get());
    ASSERT_NE(simple, nullptr);
    EXPECT_FALSE(simple->flip);
    // A default choice gets no interleaving even at scan 4, where the scan does not cover half the
    // panel.
    EXPECT_NE(dynamic_cast<NoInterleaveHandler*>(CreateInterleaveHandler(PanelInterleave{}, 32, 16, 4).get()), nullptr);
}

// ---------------------------------------------------------------- timing

struct TimingCase {
    // Cases are filled by position, so the field order matters: { 0, 1, 1, 32, 16, 8, 8, 10, false
    // } is timing 0, one output, a chain of 1, 32 by 16, scan 8, depth 8, brightness 10, not by
    // row.
    int timing, outputs, chain, width, height, scan, depth, brightness;
    bool byRow;
};

// The order of the words has to match what the script's brightness request expects; byRow is
// written as 1 or 0.
std::string timingArguments(const TimingCase& c) {
    std::ostringstream s;
    s << "brightness " << c.timing << " " << c.outputs << " " << c.chain << " " << c.width << " " << c.height << " "
      << c.scan << " " << c.depth << " " << c.brightness << " " << (c.byRow ? 1 : 0);
    return s.str();
}

// The timing number is not part of the geometry; callers hand it to CalcBrightnessFlags
// themselves.
PanelGeometry geometryOf(const TimingCase& c) {
    PanelGeometry g;
    g.outputs = c.outputs;
    g.longestChain = c.chain;
    g.panelWidth = c.width;
    g.panelHeight = c.height;
    g.panelScan = c.scan;
    g.colorDepth = c.depth;
    g.brightness = c.brightness;
    g.outputByRow = c.byRow;
    return g;
}

TEST(PanelTiming, OnAndOffTimesFollowTheTables) {
    const std::vector<TimingCase> cases = {
        { 0, 1, 1, 32, 16, 8, 8, 10, false },   { 0, 8, 16, 64, 32, 16, 8, 10, false },
        { 0, 8, 16, 64, 32, 8, 12, 3, true },   { 1, 2, 3, 32, 16, 8, 6, 7, false },
        { 1, 6, 9, 64, 64, 32, 10, 10, false }, { 2, 1, 16, 32, 32, 8, 9, 1, true },
        { 2, 5, 4, 32, 16, 4, 11, 5, false },   { 2, 7, 12, 128, 64, 32, 7, 10, false },
        { 5, 4, 2, 40, 20, 5, 8, 9, true },     { 0, 3, 5, 32, 16, 2, 12, 10, false },
    };
    // With no dimming file the computed times stand and statistics stay off. A real file at this
    // path would override both.
    const std::string noFile = "/nonexistent/ledscape_dimming";
    std::vector<std::string> requests;
    for (const TimingCase& c : cases) {
        requests.push_back(timingArguments(c));
    }
    const Json::Value answers = panelsReferenceBatch(requests);
    for (size_t n = 0; n < cases.size() && n < answers.size(); ++n) {
        const TimingCase& c = cases[n];
        SCOPED_TRACE(requests[n]);
        // A new vector for each case keeps the defines of earlier cases out of the comparison.
        std::vector<std::string> defines;
        const PanelBrightness b = CalcBrightnessFlags(geometryOf(c), c.timing, noFile, defines);
        const Json::Value& expected = answers[(Json::ArrayIndex)n];
        const std::vector<int> on = intsOf(expected["on"]);
        const std::vector<int> off = intsOf(expected["off"]);
        // The reference's list decides how many planes are compared; entries of the fixed arrays
        // beyond it are not looked at.
        for (size_t i = 0; i < on.size(); ++i) {
            EXPECT_EQ((int)b.onTimes[i], on[i]) << "plane " << i;
            EXPECT_EQ((int)b.offTimes[i], off[i]) << "plane " << i;
        }
        EXPECT_EQ(b.bitOrder, intsOf(expected["order"]));
        std::vector<std::string> want;
        for (const Json::Value& d : expected["defines"]) {
            want.push_back(d.asString());
        }
        // Whole vectors are compared, so the order of the defines counts as well as their text.
        EXPECT_EQ(defines, want);
        EXPECT_FALSE(b.statistics);
    }
}

// The reference computes a T of 2661 for this panel, which is below 0x4500 (17664). The first
// on-time becomes 0x4500 and its off-time 0.
TEST(PanelTiming, SmallPanelIsRaisedToTheDepthMinimum) {
    std::vector<std::string> defines;
    const PanelBrightness b =
        CalcBrightnessFlags(geometryOf({ 0, 1, 1, 32, 16, 8, 8, 10, false }), 0, "/nonexistent", defines);
    EXPECT_EQ(panelsReference(timingArguments({ 0, 1, 1, 32, 16, 8, 8, 10, false }))["T"].asInt(), 2661);
    EXPECT_EQ(b.onTimes[0], 0x4500u);
    EXPECT_EQ(b.offTimes[0], 0u);
    EXPECT_EQ(defines.front(), "-DBRIGHTNESS8=17664");
}

// On-times are indexed from the brightest plane down while bitOrder holds bit numbers, so at depth
// 6 bit b uses time 5 - b. The order 5 2 1 4 3 0 therefore reads times 0 3 4 1 2 5.
TEST(PanelTiming, DepthSixWritesSixPairsInItsBitOrder) {
    std::vector<std::string> defines;
    const PanelBrightness b =
        CalcBrightnessFlags(geometryOf({ 0, 1, 1, 32, 16, 8, 6, 10, false }), 0, "/nonexistent", defines);
    EXPECT_EQ(b.bitOrder, (std::vector<int>{ 5, 2, 1, 4, 3, 0 }));
    // Six planes with two defines each; the loop below indexes up to 11, so a shorter list has to
    // end the test here.
    ASSERT_EQ(defines.size(), 12u);
    // Index 6 shows bit 5 (on-time 0), index 5 bit 2 (on-time 3) ...
    const int planes[] = { 0, 3, 4, 1, 2, 5 };
    for (int k = 0; k < 6; ++k) {
        // Each pair is BRIGHTNESS then DELAY, numbered downwards. For k = 1 this is entry 2,
        // BRIGHTNESS5, with on-time 3.
        EXPECT_EQ(defines[2 * k], "-DBRIGHTNESS" + std::to_string(6 - k) + "=" + std::to_string(b.onTimes[planes[k]]));
        EXPECT_EQ(defines[2 * k + 1], "-DDELAY" + std::to_string(6 - k) + "=" + std::to_string(b.offTimes[planes[k]]));
    }
}

TEST(PanelTiming, DimmingFileOverridesTimesAndSwitchesStatisticsOn) {
    zuvtest::TempDir dir;
    const std::string file = dir.file("ledscape_dimming");
    // Short lines are skipped without counting; a line that is not two
    // hexadecimal numbers is counted and leaves its plane alone.
    zuvtest::writeFile(file, "01\n\nx\n100 2A\nnot hex\n7 8\n");
    std::vector<std::string> defines;
    const TimingCase c{ 0, 1, 1, 32, 16, 8, 8, 10, false };
    const PanelBrightness b = CalcBrightnessFlags(geometryOf(c), 0, file, defines);
    EXPECT_TRUE(b.statistics);
    // The blank line and "x" are passed over, so "100 2A" belongs to plane 0 and is read as
    // hexadecimal.
    EXPECT_EQ(b.onTimes[0], 0x100u);
    EXPECT_EQ(b.offTimes[0], 0x2Au);
    // "not hex" used up plane 1, which keeps its computed half of 0x4500, and so "7 8" lands on
    // plane 2.
    EXPECT_EQ(b.onTimes[1], 0x4500u >> 1);
    EXPECT_EQ(b.onTimes[2], 7u);
    EXPECT_EQ(b.offTimes[2], 8u);
    // Defines are written in decimal: 0x100 becomes 256 and 0x2A becomes 42.
    EXPECT_EQ(defines.front(), "-DBRIGHTNESS8=256");
    EXPECT_EQ(defines[1], "-DDELAY8=42");

    PanelBrightness built;
    // The file is read during the call, so rewriting it below is enough to change the outcome of
    // the second call.
    const std::vector<std::string> all = PanelBuildDefines(geometryOf(c), PanelBuildOptions{}, file, built);
    EXPECT_NE(std::find(all.begin(), all.end(), "-DENABLESTATS=1"), all.end());
    // A file starting with "01" gave the statistics define above; one holding just "00" must not.
    zuvtest::writeFile(file, "00\n");
    const std::vector<std::string> none = PanelBuildDefines(geometryOf(c), PanelBuildOptions{}, file, built);
    EXPECT_EQ(std::find(none.begin(), none.end(), "-DENABLESTATS=1"), none.end());
}

// Brightness counts in tenths and each plane has half the time of the one before, with fractions
// dropped: 1001 at brightness 5 gives 500, then 250, 125 and 62.
TEST(PanelTiming, PwmOnTimesHalveFromThePeriodScaledByBrightness) {
    const std::array<uint16_t, 8> full = PanelPWMOnTimes(0x1000, 10);
    EXPECT_EQ(full[0], 0x1000);
    EXPECT_EQ(full[1], 0x800);
    EXPECT_EQ(full[7], 0x20);
    const std::array<uint16_t, 8> dim = PanelPWMOnTimes(1001, 5);
    EXPECT_EQ(dim[0], 500);
    EXPECT_EQ(dim[1], 250);
    EXPECT_EQ(dim[2], 125);
    EXPECT_EQ(dim[3], 62);
}

TEST(PanelGamma, TablesFollowTheRules) {
    const std::vector<std::pair<float, int>> cases = {
        { 2.2f, 6 }, { 1.0f, 6 },  { 1.0f, 7 },  { 2.2f, 7 },  { 2.2f, 8 },
        { 1.8f, 9 }, { 2.2f, 10 }, { 0.5f, 11 }, { 2.2f, 12 }, { 3.0f, 8 },
    };
    std::vector<std::string> requests;
    for (const auto& [gamma, depth] : cases) {
        std::ostringstream args;
        // The stream prints 2.2f as 2.2, so the script works from the short decimal while
        // PanelGammaTable gets the float.
        args << "gamma " << gamma << " " << depth;
        requests.push_back(args.str());
    }
    const Json::Value answers = panelsReferenceBatch(requests);
    for (size_t n = 0; n < cases.size() && n < answers.size(); ++n) {
        const auto& [gamma, depth] = cases[n];
        SCOPED_TRACE(requests[n]);
        const std::array<uint16_t, 256> table = PanelGammaTable(gamma, depth);
        const std::vector<int> want = intsOf(answers[(Json::ArrayIndex)n]);
        // Fatal, because the loop reads 256 entries of the expected list without a further check.
        ASSERT_EQ(want.size(), 256u);
        for (int v = 0; v < 256; ++v) {
            EXPECT_EQ(table[v], want[v]) << "value " << v;
        }
    }
}

TEST(PanelGamma, LowValuesThatWouldVanishStillLight) {
    // Depth 6 shows 2 and 3 as 4; depth 7 shows 1 as 2.
    const auto six = PanelGammaTable(1.0f, 6);
    EXPECT_EQ(six[2], 4);
    EXPECT_EQ(six[3], 4);
    EXPECT_EQ(six[4], 4);
    // The raise at depth 6 starts at 2; a value of 1 stays 1.
    EXPECT_EQ(six[1], 1);
    EXPECT_EQ(PanelGammaTable(1.0f, 7)[1], 2);
    EXPECT_EQ(PanelGammaTable(1.0f, 8)[1], 1);
    // Above a quarter a value that rounds to 0 becomes 1.
    const auto eight = PanelGammaTable(2.2f, 8);
    // With gamma 2.2, 255 * (12/255)^2.2 is about 0.31 and is lifted to 1, while the same formula
    // gives about 0.21 for 10, which stays 0.
    EXPECT_EQ(eight[12], 1);
    EXPECT_EQ(eight[10], 0);
    // The top input reaches the largest number the depth can hold, 2^12 - 1 here and 2^10 - 1 on
    // the next line.
    EXPECT_EQ(PanelGammaTable(2.2f, 12)[255], 4095);
    EXPECT_EQ(PanelGammaTable(1.0f, 10)[255], 1023);
}

// ---------------------------------------------------------------- pinout and header

// The macros a header defines beside the ones the preprocessor knows
// anyway, name (with parameters) to body.
std::map<std::string, std::string> macrosOf(const std::string& header, const std::vector<std::string>& defines) {
    zuvtest::TempDir dir;
    zuvtest::writeFile(dir.file("PanelPinConfiguration.hp"), header);
    std::string args;
    for (const std::string& d : defines) {
        // Single quotes keep the shell from splitting or expanding a define. The leading space
        // also separates the list from "-dM" in the command.
        args += " '" + d + "'";
    }
    auto run = [&](const std::string& file, const std::string& arguments) {
        int status = -1;
        const std::string out = zuvtest::CommandOutput("cpp -dM" + arguments + " " + file, &status);
        EXPECT_EQ(status, 0);
        std::map<std::string, std::string> macros;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("#define ", 0) != 0) {
                continue;
            }
            // Drops the 8 characters of "#define ", leaving the name, any parameters and the body.
            line = line.substr(8);
            // The name normally ends at the first space. If a parenthesis opens before that space
            // the macro takes parameters, and the name runs through the closing one:
            // "OUTPUT_GPIO_0(a,b,c,d)" is the key and the rest the body. A parenthesis later in
            // the line belongs to the body.
            size_t end = line.find(' ');
            const size_t paren = line.find('(');
            if (paren != std::string::npos && paren < end) {
                end = line.find(')', paren) + 1;
            }
            // A macro without a body gets an empty string, whether or not a space follows its
            // name.
            macros[line.substr(0, end)] = end < line.size() ? line.substr(end + 1) : std::string();
        }
        return macros;
    };
    std::map<std::string, std::string> all = run(dir.file("PanelPinConfiguration.hp"), args);
    for (const auto& [name, body] : run("/dev/null", "")) {
        // A predefined macro is removed only if its body is unchanged, so a header that redefines
        // one still shows it.
        if (all.count(name) && all[name] == body) {
            all.erase(name);
        }
    }
    return all;
}

class PanelHeader : public ::testing::Test {
protected:
    // Built anew for each test and alive through its whole body; the pinout search test writes
    // into its root and media directories.
    zuvtest::PruStringsMachine machine;
};

TEST_F(PanelHeader, TwoOutputsOfTwoPanelsGiveTheirPinsAndDefines) {
    const Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    PanelPinConfiguration pins;
    std::array<bool, PANEL_MAX_OUTPUTS> used{};
    used[0] = used[1] = true;
    // Passed by reference: writeHeader may lower it to what the board has.
    int outputs = 2;
    const std::string header = pins.writeHeader(pinout, 8, used, outputs);
    EXPECT_EQ(outputs, 2);
    EXPECT_FALSE(pins.pwm);
    EXPECT_TRUE(pins.problems.empty()) << pins.problems.front();

    PanelGeometry g;
    g.outputs = 2;
    g.longestChain = 2;
    PanelBuildOptions options;
    options.pru = 1;
    PanelBrightness brightness;
    const std::vector<std::string> defines = PanelBuildDefines(g, options, "/nonexistent", brightness);

    // This is the complete set, so an extra macro fails the test as much as a missing one. Data
    // sits on banks 0 and 2, so only their OUTPUT_GPIO macros expand to something. Bit b gets
    // 17664 >> (7 - b): BRIGHTNESS7 shows bit 3, and 17664 >> 4 is 1104.
    std::map<std::string, std::string> want = {
        { "gpio_latch", "12" },
        { "pru_oe", "15" },
        { "gpio_clock", "31" },
        { "gpio_sel0", "15" },
        { "gpio_sel1", "14" },
        { "gpio_sel2", "29" },
        { "gpio_sel3", "28" },
        { "CONTROLS_GPIO_BASE", "GPIO1" },
        { "gpio_controls_led_mask", "gpio1_led_mask" },
        { "r11_gpio", "2" },
        { "r11_pin", "2" },
        { "g11_gpio", "2" },
        { "g11_pin", "3" },
        { "b11_gpio", "2" },
        { "b11_pin", "5" },
        { "r12_gpio", "2" },
        { "r12_pin", "4" },
        { "g12_gpio", "2" },
        { "g12_pin", "1" },
        { "b12_gpio", "2" },
        { "b12_pin", "22" },
        { "r21_gpio", "0" },
        { "r21_pin", "30" },
        { "g21_gpio", "0" },
        { "g21_pin", "31" },
        { "b21_gpio", "0" },
        { "b21_pin", "23" },
        { "r22_gpio", "0" },
        { "r22_pin", "26" },
        { "g22_gpio", "0" },
        { "g22_pin", "27" },
        { "b22_gpio", "0" },
        { "b22_pin", "22" },
        { "NO_OUTPUT_3", "" },
        { "NO_OUTPUT_4", "" },
        { "NO_OUTPUT_5", "" },
        { "NO_OUTPUT_6", "" },
        { "NO_OUTPUT_7", "" },
        { "NO_OUTPUT_8", "" },
        { "OUTPUT_GPIO_0(a,b,c,d)", "OUTPUT_GPIO a, b, c, d" },
        { "OUTPUT_GPIO_1(a,b,c,d)", "" },
        { "OUTPUT_GPIO_2(a,b,c,d)", "OUTPUT_GPIO a, b, c, d" },
        { "OUTPUT_GPIO_3(a,b,c,d)", "" },
        { "NO_CONTROLS_WITH_DATA", "" },
        { "RUNNING_ON_PRU1", "1" },
        { "RUNNING_ON_PRU", "1" },
        { "OUTPUTS", "2" },
        { "ROWS", "8" },
        { "BITS", "8" },
        { "ROW_LEN", "64" },
        { "OUTPUTBYDEPTH", "1" },
        // 2 outputs of 2: 5354 raised to 0x4500, shown in the order 7 3 5 1 2 6 4 0.
        { "BRIGHTNESS8", "17664" },
        { "BRIGHTNESS7", "1104" },
        { "BRIGHTNESS6", "4416" },
        { "BRIGHTNESS5", "276" },
        { "BRIGHTNESS4", "552" },
        { "BRIGHTNESS3", "8832" },
        { "BRIGHTNESS2", "2208" },
        { "BRIGHTNESS1", "138" },
    };
    // Raising the on-time to the minimum leaves no off-time, so all eight delays are 0.
    for (int i = 1; i <= 8; ++i) {
        want["DELAY" + std::to_string(i)] = "0";
    }
    EXPECT_EQ(macrosOf(header, defines), want);

    // The pin table: each colour's bank and bit.
    EXPECT_EQ(pins.pins[0][0].r, 1u << 2);
    // Array indexes start at 0 and macro numbers at 1: pins[0][0] is r11 and its neighbours,
    // pins[0][1] is r12, pins[1][0] is r21. Each colour is kept as a bit mask with its bank beside
    // it.
    EXPECT_EQ(pins.pins[0][0].rBank, 2);
    EXPECT_EQ(pins.pins[0][1].b, 1u << 22);
    EXPECT_EQ(pins.pins[1][0].g, 1u << 31);
    EXPECT_EQ(pins.pins[1][0].gBank, 0);
    // An output that is not in use keeps empty masks.
    EXPECT_EQ(pins.pins[2][0].r, 0u);
    // Seven control pins (latch, output enable, clock and four row selects) plus six colour pins
    // for each of the two outputs.
    EXPECT_EQ(pins.usedPins.size(), 7u + 12u);
}

TEST_F(PanelHeader, SinglePruScan32ByRowBoard) {
    Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    pinout["singlePRU"] = true;
    pinout["pru"] = 0;
    PanelPinConfiguration pins;
    std::array<bool, PANEL_MAX_OUTPUTS> used{};
    // Output 2 is left unused between two used ones, so it must get NO_OUTPUT_2 although it lies
    // within the count of 3.
    used[0] = used[2] = true;
    // Five outputs asked for, the board has three.
    int outputs = 5;
    // Scan 32 needs five address lines, since four select only 16 rows; this is where gpio_sel4
    // and E_SCAN_LINE come from.
    const std::string header = pins.writeHeader(pinout, 32, used, outputs);
    EXPECT_EQ(outputs, 3);

    PanelGeometry g;
    // Takes the count writeHeader has lowered, so the header has to be written before the defines
    // are built.
    g.outputs = outputs;
    g.longestChain = 1;
    g.panelWidth = 64;
    g.panelHeight = 64;
    g.panelScan = 32;
    g.outputByRow = true;
    g.brightness = 5;
    PanelBuildOptions options;
    options.pru = 0;
    options.singlePRU = true;
    options.panelAddressing = 1;
    options.outputBlankRow = true;
    PanelBrightness brightness;
    const std::vector<std::string> defines = PanelBuildDefines(g, options, "/nonexistent", brightness);
    ASSERT_GE(defines.size(), 4u);
    EXPECT_EQ(defines[0], "-DE_SCAN_LINE");
    EXPECT_EQ(defines[1], "-DSINGLEPRU");
    EXPECT_EQ(defines.back(), "-DOUTPUTBLANKROW");

    const std::map<std::string, std::string> macros = macrosOf(header, defines);
    // Unlike the two-output test this lists only a selection. Output 3 has data on bank 1, so that
    // bank's macro now expands, in its FORCE_CLEAR form.
    const std::map<std::string, std::string> want = {
        { "E_SCAN_LINE", "1" },
        { "SINGLEPRU", "1" },
        { "RUNNING_ON_PRU0", "1" },
        { "RUNNING_ON_PRU", "0" },
        { "OUTPUTS", "3" },
        { "ROWS", "32" },
        { "BITS", "8" },
        { "ROW_LEN", "64" },
        { "ADDRESSING_AB", "1" },
        { "OUTPUTBYROW", "1" },
        { "OUTPUTBLANKROW", "1" },
        { "gpio_sel4", "16" },
        { "NO_OUTPUT_2", "" },
        { "NO_OUTPUT_4", "" },
        { "r31_gpio", "1" },
        { "r31_pin", "6" },
        { "OUTPUT_GPIO_1(a,b,c,d)", "OUTPUT_GPIO_FORCE_CLEAR a, b, c, d" },
        { "OUTPUT_GPIO_0(a,b,c,d)", "" },
    };
    for (const auto& [name, body] : want) {
        auto found = macros.find(name);
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(found, macros.end()) << name;
        EXPECT_EQ(found->second, body) << name;
    }
    // Counts of 0 check what must be absent, which the selection above cannot show.
    EXPECT_EQ(macros.count("NO_CONTROLS_WITH_DATA"), 0u);
    EXPECT_EQ(macros.count("OUTPUTBYDEPTH"), 0u);
    EXPECT_EQ(macros.count("USING_PWM"), 0u);
    // By row the planes go from the highest down; brightness 5 of 0x4500.
    EXPECT_EQ(macros.at("BRIGHTNESS8"), "8832");
    // The lowest plane is the highest one shifted down by 7: 8832 >> 7 is 69.
    EXPECT_EQ(macros.at("BRIGHTNESS1"), std::to_string(8832 >> 7));
    // The off-time is not halved from plane to plane: even the lowest has 8832, which is 17664
    // less the 8832 of the highest plane's on-time.
    EXPECT_EQ(macros.at("DELAY1"), "8832");
}

// A pin with a PWM number beyond the board's: the only way output-enable is
// driven as PWM.
class PanelTestPwmPin : public PinCapabilitiesFluent<PanelTestPwmPin> {
public:
    // The second number is the PWM output and comes back as oe_pwm_output 1 in the header.
    PanelTestPwmPin() : PinCapabilitiesFluent("PWM-99", 0) { setPwm(99, 1); }
    int configPin(const std::string& = "gpio", bool = true) const override {
        ++configured;
        return 0;
    }
    int getValue() const override { return 0; }
    void setValue(bool) const override {}
    int setupPWM(int maxValue) const override {
        pwmMax = maxValue;
        return 0;
    }
    void setPWMValue(int value) const override { pwmValue = value; }
    bool supportPWM() const override { return true; }
    uint32_t getPWMRegisterAddress() const override { return 0x48304200; }
    // Mutable because the overridden methods are const. The PWM values start at -1 so that a
    // recorded 0 can be told from no call at all.
    mutable int configured = 0;
    mutable int pwmMax = -1;
    mutable int pwmValue = -1;
};

TEST_F(PanelHeader, OutputEnableOnAPwmPinWritesItsRegister) {
    // Declared before the pin configuration, whose lookup function captures it by reference and
    // hands out references to it.
    PanelTestPwmPin pwmPin;
    // The explicit return type makes the lambda return the pin itself by reference; a deduced type
    // would drop the reference. Names other than "PWM-99" go to the normal lookup.
    PanelPinConfiguration pins([&](const std::string& name) -> const PinCapabilities& {
        return name == "PWM-99" ? static_cast<const PinCapabilities&>(pwmPin) : PinCapabilities::getPinByName(name);
    });
    Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    pinout["controls"]["oe"]["pin"] = "PWM-99";
    std::string header;
    // The return value is true only when output enable is driven as PWM. The address is written to
    // the header in decimal.
    EXPECT_TRUE(pins.configureControlPin("oe", pinout, header));
    EXPECT_EQ(header, "#define oe_pwm_address " + std::to_string(0x48304200) + "\n#define oe_pwm_output 1\n");
    EXPECT_EQ(pwmPin.pwmMax, 76500);
    EXPECT_EQ(pwmPin.pwmValue, 0);
    // The PWM is set up and started at 0, and configPin is not called on this pin.
    EXPECT_EQ(pwmPin.configured, 0);

    // The board's own PWM pins stay plain output-enable pins.
    header.clear();
    pinout["controls"]["oe"] = zuvtest::parseJson(R"({"type": "gpio", "pin": "P9-14"})");
    EXPECT_FALSE(pins.configureControlPin("oe", pinout, header));
    EXPECT_EQ(header, "#define gpio_oe 18\n");
    header.clear();
    // The pin name is still P9-14 here, so the type alone is enough to suppress the define.
    pinout["controls"]["oe"]["type"] = "none";
    EXPECT_FALSE(pins.configureControlPin("oe", pinout, header));
    EXPECT_EQ(header, "");
}

TEST_F(PanelHeader, PinsTheBoardDoesNotHaveLightNothing) {
    Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    // Two ways for a pin to be missing: a name the board does not know, and a key that is not
    // there.
    pinout["outputs"][0]["pins"]["g1"] = "P99-99";
    pinout["outputs"][0]["pins"].removeMember("b2");
    PanelPinConfiguration pins;
    std::array<bool, PANEL_MAX_OUTPUTS> used{};
    used[0] = true;
    int outputs = 1;
    pins.writeHeader(pinout, 8, used, outputs);
    // A mask of 0 selects no bit, so the colour stays dark while the output's other pins keep
    // working, as r shows.
    EXPECT_EQ(pins.pins[0][0].g, 0u);
    EXPECT_EQ(pins.pins[0][1].b, 0u);
    EXPECT_EQ(pins.pins[0][0].r, 1u << 2);
    // One problem for each of the two missing pins.
    EXPECT_EQ(pins.problems.size(), 2u);
}

// The steps build on each other: files written earlier stay in place, so each later lookup shows
// which of several candidates wins.
TEST_F(PanelHeader, PinoutIsFoundInTheCapeFilesThenTheInstallation) {
    const std::string media = machine.media.path() + "/tmp/panels";
    // Nothing anywhere: the installation's path was the last one tried.
    PanelPinoutLocation where = FindPanelPinout("");
    // Even without a match the result carries the name and path last tried.
    EXPECT_FALSE(where.found);
    EXPECT_EQ(where.name, "Pannix");
    EXPECT_EQ(where.path, machine.root.path() + "/opt/zuv/capes/bbb/panels/Pannix.json");

    machine.root.write("/opt/zuv/capes/bbb/panels/Pannix-v2.json", "{}");
    where = FindPanelPinout("v2");
    EXPECT_TRUE(where.found);
    // The version is joined to the base name with a dash; an empty version gives plain "Pannix".
    EXPECT_EQ(where.name, "Pannix-v2");

    zuvtest::CommandOutput("mkdir -p '" + media + "'");
    zuvtest::writeFile(media + "/CapePanels.json", "{}");
    where = FindPanelPinout("v2");
    // The cape's general file wins although the installation still has an exact match for v2.
    EXPECT_EQ(where.name, "CapePanels");
    EXPECT_EQ(where.path, media + "/CapePanels.json");

    zuvtest::writeFile(media + "/Pannix-v3.json", "{}");
    where = FindPanelPinout("v3");
    // Within the cape's directory the versioned file comes before CapePanels.json, which is still
    // there.
    EXPECT_EQ(where.name, "Pannix-v3");
    EXPECT_EQ(where.path, media + "/Pannix-v3.json");
}

} // namespace
