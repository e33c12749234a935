/*
 * Checks how panel layout texts become per-pixel channel maps, how patterns and digits are drawn
 * through those maps, and how blocks of channels are pasted over a matrix. A layout text goes
 * through ConfigurePanels or AddPanel, which fill each panel's pixelOffsets; the drawing calls
 * then write RGB bytes into a caller's buffer, and picture() turns that buffer into rows of
 * letters that can be compared with literals. The log tests share the global log target and level,
 * so their fixture sets both before each test and resets them afterwards. The last group uses
 * Matrix alone, on a full channel buffer where the matrix, the pasted sources and the switch
 * channels all live side by side.
 */
#include "PanelMatrix.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Matrix.h"
#include "Sequence.h"
#include "log.h"
#include "support/TestSupport.h"

namespace {

// pixelOffsets is flat, with three entries per panel pixel, so pixel 32 is read from entries 96 to
// 98. The pixel number counts along the panel's own rows, whichever way the panel is mounted.
std::vector<int> offsetsOf(const LEDPanel& panel, int pixel) {
    return { panel.pixelOffsets[3 * pixel], panel.pixelOffsets[3 * pixel + 1], panel.pixelOffsets[3 * pixel + 2] };
}

class PanelLog : public ::testing::Test {
protected:
    // The invalid-panel and panel-added messages are searched for in a file, so the log goes to
    // this test's own directory with the level raised to debug.
    void SetUp() override {
        SetLogFile(dir.file("log").c_str(), false);
        VB_CHANNELOUT.level = LOG_DEBUG;
    }
    // The log target and level outlive the fixture, so they are reset here for the tests that
    // follow. This runs before dir is destroyed, so the log no longer points into the directory by
    // then.
    void TearDown() override {
        VB_CHANNELOUT.level = LOG_INFO;
        SetLogFile("", false);
    }
    // Searches the whole file written so far, not just the latest entry. Several cases that share
    // one test therefore need messages that differ from each other, or an earlier case could
    // satisfy a later one.
    bool logged(const std::string& text) const {
        return zuvtest::readFile(dir.file("log")).find(text) != std::string::npos;
    }

    zuvtest::TempDir dir;
};

} // namespace

// A layout entry reads output:chain:orientation:x:y, and the matrix grows to the smallest size
// that holds the panel at that position. An empty orientation gives the same map as N.
TEST(PanelMatrixMaps, OrientationsMapPanelPixelsToMatrixChannels) {
    struct Case {
        std::string layout;
        int width, height;
        std::vector<std::pair<int, std::vector<int>>> pixels; // panel pixel -> its three channels
    };
    // Channels are three times the matrix pixel index, counted by rows. Upright, pixel 32 starts
    // row 1: 32 * 3 = 96. Upside down it becomes pixel 511 - 32 = 479, channel 1437. Turned right,
    // the matrix is 16 wide, so pixel 1 sits at column 15 of row 1: (16 + 15) * 3 = 93. Turned
    // left, pixel 0 is at the bottom left: 31 * 16 * 3 = 1488. Offset by 32 and 16 in a 64-wide
    // matrix, pixel 0 is (16 * 64 + 32) * 3 = 3168.
    const Case cases[] = {
        { "0:0:N:0:0", 32, 16, { { 0, { 0, 1, 2 } }, { 32, { 96, 97, 98 } }, { 511, { 1533, 1534, 1535 } } } },
        { "0:0::0:0", 32, 16, { { 1, { 3, 4, 5 } } } },
        { "0:0:U:0:0", 32, 16, { { 0, { 1533, 1534, 1535 } }, { 511, { 0, 1, 2 } }, { 32, { 1437, 1438, 1439 } } } },
        // Turned: a 16 x 32 footprint; pixel 0 is the top right, the panel's
        // first row runs down the right-hand column.
        { "0:0:R:0:0", 16, 32, { { 0, { 45, 46, 47 } }, { 1, { 93, 94, 95 } }, { 32, { 42, 43, 44 } } } },
        { "0:0:L:0:0",
          16,
          32,
          { { 0, { 1488, 1489, 1490 } }, { 1, { 1440, 1441, 1442 } }, { 32, { 1491, 1492, 1493 } } } },
        { "0:0:N:32:16", 64, 32, { { 0, { 3168, 3169, 3170 } } } },
    };
    for (const Case& c : cases) {
        PanelMatrix matrix(32, 16);
        ASSERT_TRUE(matrix.ConfigurePanels(c.layout)) << c.layout;
        EXPECT_EQ(matrix.width, c.width) << c.layout;
        EXPECT_EQ(matrix.height, c.height) << c.layout;
        EXPECT_EQ(matrix.pixelCount, c.width * c.height) << c.layout;
        ASSERT_EQ(matrix.PanelCount(), 1) << c.layout;
        // Asserted rather than expected, because offsetsOf indexes the vector without a bounds
        // check.
        ASSERT_EQ(matrix.panels[0].pixelOffsets.size(), 32u * 16 * 3) << c.layout;
        for (const auto& [pixel, channels] : c.pixels) {
            EXPECT_EQ(offsetsOf(matrix.panels[0], pixel), channels) << c.layout << " pixel " << pixel;
        }
    }
}

// Offsets depend on the matrix width, so a map made for panel 0 while the matrix was 32 wide is
// stale once panel 1 widens it to 64. Pixel 32 has to move from channel 96 to 64 * 3 = 192.
TEST(PanelMatrixMaps, EveryPanelIsRemappedWhenTheMatrixGrows) {
    PanelMatrix matrix(32, 16);
    ASSERT_TRUE(matrix.ConfigurePanels("0:0:N:0:0|0:1:N:32:0|1:0:N:0:16"));
    EXPECT_EQ(matrix.width, 64);
    EXPECT_EQ(matrix.height, 32);
    // maxOutput is the highest output index in use, not a count: outputs 0 and 1 give 1.
    EXPECT_EQ(matrix.maxOutput, 1);
    // Each output lists indexes into matrix.panels, in the order in which the panels were added.
    EXPECT_EQ(matrix.panelsByOutput[0], (std::vector<int>{ 0, 1 }));
    EXPECT_EQ(matrix.panelsByOutput[1], (std::vector<int>{ 2 }));
    EXPECT_EQ(offsetsOf(matrix.panels[0], 32), (std::vector<int>{ 192, 193, 194 })); // row 1 of a 64-wide matrix
    EXPECT_EQ(offsetsOf(matrix.panels[1], 0), (std::vector<int>{ 96, 97, 98 }));
    // Panel 2 starts at row 16 of the 64-wide matrix: 16 * 64 * 3 = 3072.
    EXPECT_EQ(offsetsOf(matrix.panels[2], 0), (std::vector<int>{ 3072, 3073, 3074 }));
    EXPECT_EQ(matrix.panels[1].chain, 1);
}

// With the third constructor argument at 1, matrix row r is stored as row height - 1 - r while the
// columns stay put. Pixel 0 lands in row 15, at 15 * 32 * 3 = 1440, and pixel 480, the start of
// the last row, lands at 0.
TEST(PanelMatrixMaps, InvertedDataFlipsTheMatrixRows) {
    PanelMatrix matrix(32, 16, 1);
    ASSERT_TRUE(matrix.ConfigurePanels("0:0:N:0:0"));
    EXPECT_EQ(offsetsOf(matrix.panels[0], 0), (std::vector<int>{ 1440, 1441, 1442 }));
    EXPECT_EQ(offsetsOf(matrix.panels[0], 480), (std::vector<int>{ 0, 1, 2 }));
}

// The buffer stays in RGB order; the colour order only changes which of a pixel's three channels
// each wire position reads. For BRG, pixel 1 (base channel 3) reads 5, 3, 4.
TEST(PanelMatrixMaps, ColourOrdersPickTheSourceOfEachWireByte) {
    const std::pair<ZUVColorOrder::Value, std::vector<int>> cases[] = {
        { ZUVColorOrder::kColorOrderRGB, { 0, 1, 2 } }, { ZUVColorOrder::kColorOrderRBG, { 0, 2, 1 } },
        { ZUVColorOrder::kColorOrderGRB, { 1, 0, 2 } }, { ZUVColorOrder::kColorOrderGBR, { 1, 2, 0 } },
        { ZUVColorOrder::kColorOrderBRG, { 2, 0, 1 } }, { ZUVColorOrder::kColorOrderBGR, { 2, 1, 0 } },
        { ZUVColorOrder::kColorOrderONE, { 0, 1, 2 } },
    };
    for (const auto& [order, offsets] : cases) {
        PanelMatrix matrix(4, 2);
        ASSERT_TRUE(matrix.AddPanel(0, 0, 'N', 0, 0, order));
        EXPECT_EQ(offsetsOf(matrix.panels[0], 1), (std::vector<int>{ 3 + offsets[0], 3 + offsets[1], 3 + offsets[2] }))
            << ColorOrderToString(order);
    }
}

// The first six texts fail as texts: wrong number of fields, a number with letters in it, an
// orientation longer than one character, or nothing at all. The others split correctly but carry a
// value outside the accepted range.
TEST_F(PanelLog, BadPanelTextsAreLoggedAndSkipped) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        { "0:0:N:0", "Invalid Panel Config: '0:0:N:0'\n" },
        { "0:0:N:0:0:0", "Invalid Panel Config: '0:0:N:0:0:0'\n" },
        { "a:0:N:0:0", "Invalid Panel Config: 'a:0:N:0:0'\n" },
        { "0:0:N:1x:0", "Invalid Panel Config: '0:0:N:1x:0'\n" },
        { "0:0:NU:0:0", "Invalid Panel Config: '0:0:NU:0:0'\n" },
        { "", "Invalid Panel Config: ''\n" },
        { "0:0:X:0:0", "Invalid orientation 'X'\n" },
        { "24:0:N:0:0", "Invalid panel output 24" },
        { "-1:0:N:0:0", "Invalid panel output -1" },
        { "0:0:N:-32:0", "Invalid panel position -32x0" },
        { "0:0:N:0:99999999", "Invalid panel position 0x99999999" },
    };
    for (const Case& c : cases) {
        // A new matrix per case shows that a refused panel leaves no trace: neither the panel list
        // nor the matrix size changes.
        PanelMatrix matrix(32, 16);
        EXPECT_FALSE(matrix.AddPanel(c.text)) << c.text;
        EXPECT_TRUE(logged(c.message)) << c.message;
        EXPECT_EQ(matrix.PanelCount(), 0) << c.text;
        EXPECT_EQ(matrix.width, 0) << c.text;
    }

    // A bad piece of a layout does not stop the others.
    PanelMatrix matrix(32, 16);
    // The return value reports that some piece failed, yet the good pieces are kept. The third
    // panel still sets the width, 64 + 32 = 96, leaving a gap where the second would have been.
    EXPECT_FALSE(matrix.ConfigurePanels("0:0:N:0:0|0:1:Q:32:0|0:2:N:64:0"));
    EXPECT_EQ(matrix.PanelCount(), 2);
    EXPECT_EQ(matrix.width, 96);
    EXPECT_TRUE(logged("Parsing Config: '0:0:N:0:0|0:1:Q:32:0|0:2:N:64:0'\n"));
}

// An output holds at most 24 panels. AddPanel still returns true for the one it drops, so callers
// learn of it from the log or the panel count, and the matrix keeps the dropped panel's width: 25
// * 8 = 200.
TEST_F(PanelLog, TheTwentyFifthPanelOfAnOutputIsDroppedButGrowsTheMatrix) {
    PanelMatrix matrix(8, 8);
    for (int chain = 0; chain < 25; ++chain) {
        EXPECT_TRUE(matrix.AddPanel(3, chain, 'N', chain * 8, 0, ZUVColorOrder::kColorOrderRGB));
    }
    EXPECT_EQ(matrix.PanelCount(), 24);
    EXPECT_EQ(matrix.panelsByOutput[3].size(), 24u);
    EXPECT_EQ(matrix.width, 25 * 8);
    EXPECT_TRUE(logged("Panel on output 3, chain 24 not added"));
    // Panel 23 sits at 23 * 8 = 184 and brings the width to 192. The count in this line leaves out
    // the panel being added, hence 23 and not 24.
    EXPECT_TRUE(logged("Added Panel 23 of size 8x8 at 184x0 facing 'N'.  Color Order: RGB (0).  Matrix size now: "
                       "192x8. Panel Count: 23, Output: 3, Chain: 23\n"));
    // Other outputs still take panels.
    EXPECT_TRUE(matrix.AddPanel(4, 0, 'N', 0, 8, ZUVColorOrder::kColorOrderRGB));
    EXPECT_EQ(matrix.PanelCount(), 25);
}

// ---- test pattern and digits ----

namespace {

// The matrix as one letter per pixel: the colour it shows, '?' for others.
std::vector<std::string> picture(const std::vector<uint8_t>& rgb, int width, int height) {
    static const std::map<std::vector<int>, char> kNames = {
        { { 0, 0, 0 }, '.' },     { { 255, 0, 0 }, 'R' },   { { 0, 255, 0 }, 'G' },   { { 0, 0, 255 }, 'B' },
        { { 255, 255, 0 }, 'Y' }, { { 0, 255, 255 }, 'C' }, { { 255, 0, 255 }, 'M' }, { { 255, 255, 255 }, 'W' },
    };
    std::vector<std::string> rows;
    for (int r = 0; r < height; ++r) {
        std::string row;
        for (int c = 0; c < width; ++c) {
            const size_t i = (static_cast<size_t>(r) * width + c) * 3;
            const auto it = kNames.find({ rgb[i], rgb[i + 1], rgb[i + 2] });
            // Only exact full-on or full-off channels have a letter. Any other value, such as the
            // grey fill used for the clipping cases, shows as '?', which marks pixels the drawing
            // code never wrote.
            row += it == kNames.end() ? '?' : it->second;
        }
        rows.push_back(row);
    }
    return rows;
}

// The reverse of picture() for the letters the expected pattern uses. The lookup is by at(), so a
// letter without an entry, such as '?' or 'M', throws instead of yielding a wrong colour.
std::vector<uint8_t> rgbOf(const std::vector<std::string>& rows) {
    static const std::map<char, std::vector<uint8_t>> kColours = {
        { '.', { 0, 0, 0 } },     { 'R', { 255, 0, 0 } },   { 'G', { 0, 255, 0 } },     { 'B', { 0, 0, 255 } },
        { 'Y', { 255, 255, 0 } }, { 'C', { 0, 255, 255 } }, { 'W', { 255, 255, 255 } },
    };
    std::vector<uint8_t> rgb;
    for (const std::string& row : rows) {
        for (char c : row) {
            const std::vector<uint8_t>& colour = kColours.at(c);
            rgb.insert(rgb.end(), colour.begin(), colour.end());
        }
    }
    return rgb;
}

// What a 32 x 16 panel shows in its first cycle, as the mounting guide
// describes it: blue top and bottom edges, green left and red right edge,
// white top-left corner, a yellow and cyan ">" pointing at a white centre
// block, cyan bottom-left corner.
const std::vector<std::string> kPattern32x16 = {
    "WWBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "G.YY...........................R", "G...YY.........................R",
    "G.....YY.......................R", "G.......YY.....................R", "G.........YY...................R",
    "G...........YYWWWW.............R", "G.............WWWW.............R", "G.............WWWW.............R",
    "G...........CCWWWW.............R", "G.........CC...................R", "G.......CC.....................R",
    "G.....CC.......................R", "G...CC.........................R", "G.CC...........................R",
    "CCBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
};

// Draws the pattern of one panel filling the matrix, into a buffer of
// exactly the matrix's size (so that any write outside it is caught).
std::vector<uint8_t> drawPattern(int panelWidth, int panelHeight, const std::string& layout, int cycle,
                                 uint8_t fill = 0) {
    PanelMatrix matrix(panelWidth, panelHeight);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(matrix.ConfigurePanels(layout));
    // Pass a fill other than 0 to tell pixels that were drawn black from pixels that were left
    // alone.
    std::vector<uint8_t> rgb(static_cast<size_t>(matrix.pixelCount) * 3, fill);
    matrix.panels[0].drawTestPattern(rgb.data(), cycle, 0);
    return rgb;
}

// Builds the string from a range, so the zero bytes of black pixels do not end it early.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    zuvtest::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

} // namespace

TEST(LEDPanelPattern, ThirtyTwoBySixteenPatternMatchesTheExpectedPicture) {
    const std::vector<uint8_t> rgb = drawPattern(32, 16, "0:0:N:0:0", 0);
    EXPECT_EQ(picture(rgb, 32, 16), kPattern32x16);

    // Written as an image, read back through GraphicsMagick and compared
    // with the expected picture. The images stay in the build tree.
    zuvtest::TempDir dir;
    const std::string out = zuvtest::buildDir() + "/tests/panel-test-pattern-32x16.png";
    const std::string expected = zuvtest::buildDir() + "/tests/panel-test-pattern-32x16-expected.png";
    writeFile(dir.file("actual.rgb"), rgb);
    writeFile(dir.file("expected.rgb"), rgbOf(kPattern32x16));
    // Starts as a failure, so a call that never sets it cannot pass for a success.
    int status = -1;
    // Raw RGB data has no header, so size and depth must be given before the input file.
    zuvtest::CommandOutput("gm convert -size 32x16 -depth 8 rgb:" + dir.file("actual.rgb") + " " + out, &status);
    ASSERT_EQ(status, 0);
    zuvtest::CommandOutput("gm convert -size 32x16 -depth 8 rgb:" + dir.file("expected.rgb") + " " + expected, &status);
    ASSERT_EQ(status, 0);
    const std::string identify = zuvtest::CommandOutput("gm identify -format '%m %wx%h' " + out, &status);
    EXPECT_EQ(identify, "PNG 32x16\n");
    // Both images are decoded back to raw bytes and compared as pixels, so differences in PNG
    // encoding or metadata do not matter.
    const std::string actualPixels = zuvtest::CommandOutput("gm convert " + out + " -depth 8 rgb:-", &status);
    const std::string expectedPixels = zuvtest::CommandOutput("gm convert " + expected + " -depth 8 rgb:-", &status);
    // Two failed conversions would both give empty output and compare equal; the size check, 32 *
    // 16 * 3 = 1536 bytes, rules that out.
    ASSERT_EQ(actualPixels.size(), 32u * 16 * 3);
    EXPECT_EQ(actualPixels, expectedPixels);
}

// Over cycles 0, 1 and 2 the top edge goes blue, green, red, the left edge green, red, blue, and
// the right edge red, blue, green. The ">" keeps its colours, so the corners change with the edge
// beneath: yellow over blue shows white, but over green or red it stays yellow. Row 5 is used for
// the side edges because it lies clear of the corners.
TEST(LEDPanelPattern, TheCycleTurnsTheEdgeColours) {
    const std::vector<std::string> cycle1 = picture(drawPattern(32, 16, "0:0:N:0:0", 1), 32, 16);
    EXPECT_EQ(cycle1[0].substr(0, 4), "YYGG");
    EXPECT_EQ(cycle1[5].front(), 'R');
    EXPECT_EQ(cycle1[5].back(), 'B');
    const std::vector<std::string> cycle2 = picture(drawPattern(32, 16, "0:0:N:0:0", 2), 32, 16);
    EXPECT_EQ(cycle2[0].substr(0, 4), "YYRR");
    EXPECT_EQ(cycle2[5].front(), 'B');
    EXPECT_EQ(cycle2[5].back(), 'G');
    EXPECT_EQ(cycle2[15].substr(0, 4), "WWRR");
}

TEST(LEDPanelPattern, TurnedPanelsShowThePatternTurned) {
    // Upside down: the picture turned half round.
    const std::vector<std::string> upsideDown = picture(drawPattern(32, 16, "0:0:U:0:0", 0), 32, 16);
    for (int r = 0; r < 16; ++r) {
        // Row r is upright row 15 - r read backwards.
        EXPECT_EQ(upsideDown[r], std::string(kPattern32x16[15 - r].rbegin(), kPattern32x16[15 - r].rend())) << r;
    }
    // Turned right: the picture turned a quarter clockwise.
    const std::vector<std::string> right = picture(drawPattern(32, 16, "0:0:R:0:0", 0), 16, 32);
    for (int r = 0; r < 32; ++r) {
        std::string expected;
        for (int c = 0; c < 16; ++c) {
            // A quarter turn clockwise takes matrix row r, column c from upright row 15 - c,
            // column r. The upright top-left corner thus appears at row 0, column 15.
            expected += kPattern32x16[15 - c][r];
        }
        EXPECT_EQ(right[r], expected) << r;
    }
}

// The centre block is four pixels square, starting two before the middle: on a 32-wide panel at 32
// / 2 - 2 = 14. On a 2 x 4 panel it would start at column -1 and covers everything left after
// clipping.
TEST(LEDPanelPattern, SmallAndNarrowPanelsAreClippedToThePanel) {
    struct Case {
        int width, height;
        std::vector<std::string> rows;
    };
    // Where strokes overlap, their lit channels combine: in row 14 of the 4 x 16 case, cyan over
    // the red edge shows white. Rows are drawn in top and bottom pairs, so an odd height is
    // rounded down, 3 to 2, and a panel one row high gets nothing.
    const Case cases[] = {
        { 4,
          16,
          { "WWBB", "G.YY", "G..R", "G..R", "G..R", "G..R", "WWWW", "WWWW", "WWWW", "WWWW", "G..R", "G..R", "G..R",
            "G..R", "G.CW", "CCBB" } },
        { 32, 2, { "WWBBBBBBBBBBBBWWWWBBBBBBBBBBBBBB", "CCBBBBBBBBBBBBWWWWBBBBBBBBBBBBBB" } },
        // An odd last row is left as it was.
        { 32,
          3,
          { "WWBBBBBBBBBBBBWWWWBBBBBBBBBBBBBB", "CCBBBBBBBBBBBBWWWWBBBBBBBBBBBBBB",
            "????????????????????????????????" } },
        { 8, 1, { "????????" } },
        { 2, 4, { "WW", "WW", "WW", "WW" } }, // all centre block
    };
    for (const Case& c : cases) {
        const std::string layout = "0:0:N:0:0";
        // The fill 0x11 has no letter in picture(), so untouched pixels appear as '?' and drawn
        // black ones as '.'.
        const std::vector<uint8_t> rgb = drawPattern(c.width, c.height, layout, 0, 0x11);
        EXPECT_EQ(picture(rgb, c.width, c.height), c.rows) << c.width << "x" << c.height;
    }
}

TEST(LEDPanelDigits, NumbersAreDrawnDigitByDigitAndClipped) {
    struct Case {
        int number, x, y;
        std::vector<std::string> rows;
    };
    // Digits are five rows high and three columns wide with one blank column between them, except
    // that 1 takes a single column: in 24 the second digit starts four columns on, in 13 only two.
    // The 8 at 14,5 keeps just the two columns and three rows that fit. For 30 and -1 nothing is
    // drawn.
    const Case cases[] = {
        { 24,
          1,
          1,
          { "................", ".WWW.W.W........", "...W.W.W........", ".WWW.WWW........", ".W.....W........",
            ".WWW...W........", "................", "................" } },
        { 13,
          0,
          0,
          { "W.WWW...........", "W...W...........", "W.WWW...........", "W...W...........", "W.WWW...........",
            "................", "................", "................" } },
        { 8,
          14,
          5,
          { "................", "................", "................", "................", "................",
            "..............WW", "..............W.", "..............WW" } },
        { 30, 0, 0, std::vector<std::string>(8, "................") },
        { -1, 0, 0, std::vector<std::string>(8, "................") },
    };
    for (const Case& c : cases) {
        PanelMatrix matrix(16, 8);
        ASSERT_TRUE(matrix.ConfigurePanels("0:0:N:0:0"));
        std::vector<uint8_t> rgb(static_cast<size_t>(matrix.pixelCount) * 3, 0);
        matrix.panels[0].drawNumber(c.number, c.x, c.y, rgb.data());
        EXPECT_EQ(picture(rgb, 16, 8), c.rows) << c.number;
    }
}

// ---- sub-matrices ----

TEST(MatrixSubMatrices, BlocksArePastedInOrderAndClippedToTheMatrix) {
    std::vector<uint8_t> data(ZUV_CHANNEL_BUFFER_SIZE, 0);
    // Wrapping at 251 gives the source blocks and the matrix's own channels different values, so
    // pasting from the wrong place shows up.
    for (size_t i = 0; i < 1000; ++i) {
        data[i] = static_cast<uint8_t>(i % 251);
    }
    const std::vector<uint8_t> original = data;

    // Four by two pixels take 24 channels, so the switches begin at 10 + 24 = 34. Block n answers
    // to channel 34 + n, which makes 35 the switch of the second block.
    Matrix matrix(10, 4, 2); // channels 10 to 33; switches from 34
    EXPECT_EQ(matrix.switchChannel, 34);
    matrix.AddSubMatrix(1, 100, 2, 1, 1, 1);     // always
    matrix.AddSubMatrix(0, 200, 1, 1, 0, 0);     // only while channel 35 is set
    // Pixel 6 is also covered by the first block; the later one wins. Of its nine pixels only two
    // fall inside the matrix: pixel 6 from channel 300 and pixel 7 from 303.
    matrix.AddSubMatrix(1, 300, 3, 3, 2, 1);     // reaches past the right and bottom edges
    // The first source pixel falls off the left edge, so pixel 4 shows the second one, from
    // channel 403.
    matrix.AddSubMatrix(1, 400, 2, 1, -1, 1);    // reaches past the left edge
    matrix.AddSubMatrix(1, 8388600, 4, 1, 0, 0); // source past the channels: never read
    matrix.AddSubMatrix(1, 500, 0, 3, 0, 0);     // empty

    // Pixel of the matrix -> first channel it shows after the overlay.
    auto expectPixels = [&](const std::map<int, int>& pasted) {
        for (int p = 0; p < 8; ++p) {
            const auto it = pasted.find(p);
            const int source = it == pasted.end() ? 10 + p * 3 : it->second;
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(data[10 + p * 3 + j], original[source + j]) << "pixel " << p << " byte " << j;
            }
        }
        EXPECT_TRUE(std::equal(data.begin() + 34, data.begin() + 1000, original.begin() + 34));
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 10, original.begin()));
    };

    // The ramp leaves 35 in this channel, which would count as set, so it is cleared to keep the
    // second block off.
    data[35] = 0;
    matrix.OverlaySubMatrices(data.data());
    data[35] = original[35];
    expectPixels({ { 5, 100 }, { 6, 300 }, { 7, 303 }, { 4, 403 } });

    data = original;
    data[35] = 1;
    matrix.OverlaySubMatrices(data.data());
    data[35] = original[35];
    expectPixels({ { 0, 200 }, { 5, 100 }, { 6, 300 }, { 7, 303 }, { 4, 403 } });

    // Indices beyond the list do nothing.
    data = original;
    matrix.OverlaySubMatrix(data.data(), 99);
    matrix.OverlaySubMatrix(data.data(), -1);
    EXPECT_EQ(data, original);
}

TEST(MatrixSubMatrices, AMatrixOutsideTheChannelsIsNeverTouched) {
    std::vector<uint8_t> data(ZUV_CHANNEL_BUFFER_SIZE, 7);
    // The matrix needs 12 channels but starts 6 before the end, so its second half lies beyond the
    // last channel.
    Matrix matrix(ZUV_MAX_CHANNELS - 6, 2, 2);
    matrix.AddSubMatrix(1, 0, 1, 1, 0, 0);
    matrix.OverlaySubMatrices(data.data());
    EXPECT_EQ(std::count(data.begin(), data.end(), 7), static_cast<long>(data.size()));
}

TEST(MatrixSubMatrices, AnEntryThatCannotBeReadKeepsItsPlaceForTheSwitchesAfterIt) {
    std::vector<uint8_t> data(ZUV_CHANNEL_BUFFER_SIZE, 0);
    data[100] = 1;
    data[101] = 2;
    data[102] = 3;
    Matrix matrix(10, 4, 2); // channels 10 to 33; switches from 34
    std::vector<std::string> skipped;
    // Start channels in the JSON count from 1: 101 means data[100]. The first entry is refused for
    // 0, the second for not being a number.
    matrix.AddSubMatrices(zuvtest::parseJson(R"([
        {"enabled": 1, "startChannel": 0, "width": 1, "height": 1, "xOffset": 0, "yOffset": 0},
        {"enabled": 1, "startChannel": "first", "width": 1, "height": 1, "xOffset": 0, "yOffset": 0},
        {"enabled": 0, "startChannel": 101, "width": 1, "height": 1, "xOffset": 1, "yOffset": 0}])"),
                          [&](const Json::Value&, const std::string& why) { skipped.push_back(why); });
    EXPECT_EQ(skipped.size(), 2u);

    // The third entry answers to the third channel after the matrix, not to
    // the first: the two it follows are never pasted.
    const struct {
        int switchChannel;
        std::vector<uint8_t> pixel1;
    } cases[] = { { 34, { 0, 0, 0 } }, { 35, { 0, 0, 0 } }, { 36, { 1, 2, 3 } } };
    for (const auto& c : cases) {
        // Clears the matrix and the switch channels after it, so one case's switch does not stay
        // on for the next.
        std::fill(data.begin() + 10, data.begin() + 40, 0);
        data[c.switchChannel] = 1;
        matrix.OverlaySubMatrices(data.data());
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + 13, data.begin() + 16), c.pixel1) << c.switchChannel;
        // The pasted bytes 1, 2, 3 are all non-zero, so a paste leaves 21 of the 24 matrix
        // channels at zero and no paste leaves all 24.
        EXPECT_EQ(std::count(data.begin() + 10, data.begin() + 34, 0), 24 - 3 * (c.pixel1[0] != 0));
    }
}

// Sizes and offsets at the ends of int: each entry is refused with its
// reason, keeps its place, and no frame is read or written outside.
TEST(MatrixSubMatrices, EntriesOutsideTheMatrixOrTheChannelsAreRefusedWithoutOverflow) {
    // The sizes and offsets are picked so that plain int sums or products would overflow, such as
    // width times height in the first entry or height plus yOffset in the sixth. The seventh lies
    // wholly right of the four-wide matrix, and the eighth is empty, which the JSON path reports
    // as an error.
    const char* refused[] = {
        R"({"enabled": 1, "startChannel": 1, "width": 2147483647, "height": 2147483647, "xOffset": -5, "yOffset": -5})",
        R"({"enabled": 1, "startChannel": 1, "width": 2147483647, "height": 1, "xOffset": 0, "yOffset": 0})",
        R"({"enabled": 1, "startChannel": 8388608, "width": 1, "height": 1, "xOffset": 0, "yOffset": 0})",
        R"({"enabled": 1, "startChannel": 101, "width": 1, "height": 1, "xOffset": 2147483647, "yOffset": 0})",
        R"({"enabled": 1, "startChannel": 101, "width": 2, "height": 1, "xOffset": -2147483648, "yOffset": 0})",
        R"({"enabled": 1, "startChannel": 101, "width": 1, "height": 2147483647, "xOffset": 0, "yOffset": 2147483647})",
        R"({"enabled": 1, "startChannel": 101, "width": 4, "height": 2, "xOffset": 4, "yOffset": 0})",
        R"({"enabled": 1, "startChannel": 101, "width": 0, "height": 2, "xOffset": 0, "yOffset": 0})",
    };
    std::string list = "[";
    for (const char* entry : refused) {
        list += std::string(entry) + ",";
    }
    // The last one is good: it answers to the switch channel after the eight.
    list += R"({"enabled": 0, "startChannel": 101, "width": 1, "height": 1, "xOffset": 1, "yOffset": 0}])";

    Matrix matrix(10, 4, 2); // channels 10 to 33; switches from 34
    std::vector<std::string> skipped;
    matrix.AddSubMatrices(zuvtest::parseJson(list),
                          [&](const Json::Value&, const std::string& why) { skipped.push_back(why); });
    ASSERT_EQ(skipped.size(), std::size(refused));
    for (const std::string& why : skipped) {
        EXPECT_FALSE(why.empty());
    }

    std::vector<uint8_t> data(ZUV_CHANNEL_BUFFER_SIZE, 0);
    data[100] = 1;
    data[101] = 2;
    data[102] = 3;
    // Turns on all nine switches, channels 34 to 42, so a refused entry cannot go unnoticed merely
    // because its switch is off.
    std::fill(data.begin() + 34, data.begin() + 34 + std::size(refused) + 1, 1);
    // Taken after the switches are set and before the overlay. The only change allowed is pixel 1,
    // channels 13 to 15, which receives channels 100 to 102 from the good entry.
    std::vector<uint8_t> expected = data;
    expected[13] = 1;
    expected[14] = 2;
    expected[15] = 3;
    matrix.OverlaySubMatrices(data.data());
    EXPECT_EQ(data, expected);
}
