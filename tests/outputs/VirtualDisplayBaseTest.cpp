// The preview displays' common base: pixel map, fitting, drawing and the
// background picture.
#include "VirtualDisplayBase.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ChannelLimits.h"
#include "outputs/VirtualDisplayTestSupport.h"
#include "support/TestSupport.h"

using zuvtest::parseJson;
using zuvtest::PreviewMedia;

namespace {

// The base as a derived output uses it: a screen buffer of the configured
// size, or (ownSize) one the map reader sizes to the preview.
class TestDisplay : public VirtualDisplayBaseOutput {
public:
    // Defaults such as the 1280 x 1024 size come from Init(), so a display made this way has no
    // usable geometry until Load() has run.
    TestDisplay() : VirtualDisplayBaseOutput(0, 0) {}
    int SendData(unsigned char*) override { return 0; }

    // Follows the order a derived output needs: settings first, then the screen size, then the
    // pixel map, whose screen positions and byte offsets depend on that size. Returns false at the
    // first step that fails, so a test can assert on the whole start-up at once.
    bool Load(const std::string& config, bool ownSize = false) {
        if (!Init(parseJson(config))) {
            return false;
        }
        if (ownSize) {
            // Set after Init(), which fills in the configured size; a width and height of -1 make
            // the map reader take the preview's size and no buffer is allocated here.
            m_width = m_height = -1;
        } else if (!AllocateScreenBuffer()) {
            return false;
        }
        return InitializePixelMap();
    }
    int width() const { return m_width; }
    int height() const { return m_height; }
    float scale() const { return m_scale; }
    int previewWidth() const { return m_previewWidth; }
    int previewHeight() const { return m_previewHeight; }
    // Reads three bytes a pixel, rows from the top, in the order they are stored, which is red
    // first only while the display's colour order is RGB. Nothing checks x and y, so they must lie
    // inside the display. Widening to int lets tests compare against plain number lists.
    std::array<int, 3> at(int x, int y) const {
        const unsigned char* p = m_virtualDisplay.get() + 3 * (x + m_width * y);
        return { p[0], p[1], p[2] };
    }
};

// Builds a full channel frame: the given values from channel 0 on, zeros everywhere else. The 8
// spare bytes keep a read just past the last channel inside the vector.
std::vector<unsigned char> channels(std::initializer_list<int> values) {
    std::vector<unsigned char> data(ZUV_MAX_CHANNELS + 8, 0);
    int i = 0;
    for (int v : values) {
        data[i++] = static_cast<unsigned char>(v);
    }
    return data;
}

// A binary PPM picture of width x height, pixels row by row.
std::string ppm(int width, int height, const std::vector<std::array<int, 3>>& pixels) {
    // A maximum of 255 means one byte for each sample, which is what the loop below writes.
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (const auto& p : pixels) {
        for (int c : p) {
            // Samples over 127 may turn negative as char but keep their byte value, and
            // std::string holds zero bytes without ending early.
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

TEST(VirtualDisplayBase, FitsThePreviewOntoTheDisplayKeepingItsShape) {
    struct Case {
        const char* config;
        bool ownSize;
        const char* map;
        int width, height;
        float scale;
        int sx, sy;
    };
    // Map y counts up from the bottom while screen rows count down from the top. In the second
    // case x is 300 + 10 * 4 = 340 and y is 399 - 20 * 4 = 319; in the first, y 0 lands on 1023 -
    // 32 = 991.
    const Case cases[] = {
        // rx 1.6 < ry 1.71: scale 1.6, y offset trunc((1024 - 960) / 2) = 32.
        { "{}", false, "800,600\n0,0,0,3,RGB\n", 1280, 1024, 1.6f, 0, 991 },
        // rx 10 > ry 4: scale 4, x offset (1000 - 400) / 2 = 300.
        { R"({"width":1000,"height":400})", false, "100,100\n10,20,0,3,RGB\n", 1000, 400, 4.0f, 340, 319 },
        // A display of the preview's own size: scale 1, y turned over.
        { "{}", true, "100,50\n3,0,0,3,RGB\n", 100, 50, 1.0f, 3, 49 },
        // No header: the default preview of 800 x 600.
        { "{}", true, "# only a comment\n", 800, 600, 1.0f, -1, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        PreviewMedia media;
        // The map has to be in place before Load(), which reads it and fails when there is none.
        media.writeMap(c.map);
        TestDisplay d;
        ASSERT_TRUE(d.Load(c.config, c.ownSize));
        EXPECT_EQ(d.width(), c.width);
        EXPECT_EQ(d.height(), c.height);
        EXPECT_FLOAT_EQ(d.scale(), c.scale);
        // A negative sx marks a case without pixels; leaving the loop here avoids indexing an
        // empty list.
        if (c.sx < 0) {
            EXPECT_TRUE(d.Pixels().empty());
            continue;
        }
        ASSERT_EQ(d.Pixels().size(), 1u);
        EXPECT_EQ(d.Pixels()[0].sx, c.sx);
        EXPECT_EQ(d.Pixels()[0].sy, c.sy);
        // r is the byte offset of the red component in the screen buffer, not a colour. For the
        // second case it is 3 * (340 + 1000 * 319) = 958020.
        EXPECT_EQ(d.Pixels()[0].r, 3 * (c.sx + c.width * c.sy));
    }
}

// The comment, the blank line and the lone "x" come before the header, so none of them may be
// taken for it. Lines with five fields have no z and get z 0; a sixth field puts z between y and
// the channel.
TEST(VirtualDisplayBase, ReadsPixelLinesInFileOrder) {
    PreviewMedia media;
    media.writeMap("# layout\n"
                   "\n"
                   "x\n"
                   "100,50\n"
                   "10,20,0,3,RGB\n"
                   "10,20,30,3,GRB\n"      // same x and y: ignored
                   "10,20,1,60,4,RGBW\r\n" // z 1: a pixel of its own; CR LF is fine
                   " 11 , 20 , 5 , 1 , White\n"
                   "12,20,9,3,#FF8000\n"
                   "13,20,12,1,Green"); // no line feed at the end
    TestDisplay d;
    ASSERT_TRUE(d.Load("{}", true));
    struct Expected {
        int x, y, z, channel, cpn, code;
    };
    const Expected expected[] = {
        { 10, 20, 0, 0, 3, kVDColorRGB },    { 10, 20, 1, 60, 4, kVDColorRGBW },  { 11, 20, 0, 5, 1, kVDColorWhite },
        { 12, 20, 0, 9, 3, kVDColorCustom }, { 13, 20, 0, 12, 1, kVDColorGreen },
    };
    // Six pixel lines give five pixels because the repeated position is dropped. An ASSERT, since
    // the loop below indexes by the expected count.
    ASSERT_EQ(d.Pixels().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const virtualDisplayPixel& p = d.Pixels()[i];
        EXPECT_EQ(p.x, expected[i].x);
        EXPECT_EQ(p.y, expected[i].y);
        EXPECT_EQ(p.z, expected[i].z);
        EXPECT_EQ(p.channel, expected[i].channel);
        EXPECT_EQ(p.cpn, expected[i].cpn);
        EXPECT_EQ(p.colorCode, expected[i].code);
    }
    // #FF8000 is split into its three hexadecimal pairs, which belong to the pixel and not to the
    // channel data.
    EXPECT_EQ(d.Pixels()[3].customR, 0xFF);
    EXPECT_EQ(d.Pixels()[3].customG, 0x80);
    EXPECT_EQ(d.Pixels()[3].customB, 0x00);
}

// The pixel at 799,599 is the far corner of an 800 x 600 preview and would lie outside 100 x 50,
// so its being kept shows that the three-field line set no size.
TEST(VirtualDisplayBase, AHeaderOfAnotherFieldCountKeepsTheDefaultPreview) {
    PreviewMedia media;
    media.writeMap("100,50,7\n799,599,0,3,RGB\n");
    TestDisplay d;
    ASSERT_TRUE(d.Load("{}", true));
    EXPECT_EQ(d.previewWidth(), 800);
    EXPECT_EQ(d.previewHeight(), 600);
    ASSERT_EQ(d.Pixels().size(), 1u);
    EXPECT_EQ(d.Pixels()[0].x, 799);
}

// Each faulty line breaks one rule and has to be dropped without failing the load or losing the
// good lines that follow.
TEST(VirtualDisplayBase, FaultyLinesAreSkippedWithAWarning) {
    const char* faulty[] = {
        "1,2,3",              // field count
        "1,2,3,4,5,6,7",      // field count
        "a,2,0,3,RGB",        // not a number
        "1,2,0x10,3,RGB",     // not decimal
        "1,2,0,3,Purple",     // unknown colour
        "1,2,0,3,#12345",     // short fixed colour
        "1,2,0,3,#GG0000",    // not hexadecimal
        "1,2,0,2,RGB",        // two channels a node
        "1,2,-3,3,RGB",       // before the channel data
        "1,2,8388606,3,RGB",  // reads past the channel data
        "1,2,8388605,4,RGBW", // the white channel past it
        "100,2,0,3,RGB",      // right of the preview
        "1,50,0,3,RGB",       // above it
        "-1,2,0,3,RGB",       // left of it
    };
    std::string map = "100,50\n";
    for (const char* line : faulty) {
        map += std::string(line) + "\n";
    }
    // Three channels from 8388605 end at 8388607, the last valid index, as do four from 8388604.
    // The first line also reuses position 1,2 of many faulty lines, so a skipped line must not
    // count as an earlier pixel at that place.
    map += "1,2,8388605,3,RGB\n1,3,8388604,4,RGBW\n"; // the last channels still fit
    PreviewMedia media;
    media.writeMap(map);
    TestDisplay d;
    ASSERT_TRUE(d.Load("{}", true));
    ASSERT_EQ(d.Pixels().size(), 2u);
    EXPECT_EQ(d.Pixels()[0].channel, 8388605);
    EXPECT_EQ(d.Pixels()[1].channel, 8388604);

    const std::string log = media.logged();
    // The first ten in full, then a count.
    for (int line = 2; line <= 11; ++line) {
        EXPECT_NE(log.find("Skipping line " + std::to_string(line) + " of "), std::string::npos) << line;
    }
    EXPECT_NE(log.find("4 more lines of "), std::string::npos) << log;
    EXPECT_NE(log.find("(unknown color): '1,2,0,3,Purple'"), std::string::npos) << log;
}

// With ownSize set no buffer is allocated, so the failure comes from reading the map. The message
// must carry the full path the reader tried.
TEST(VirtualDisplayBase, MissingMapFailsWithAnError) {
    PreviewMedia media;
    TestDisplay d;
    EXPECT_FALSE(d.Load("{}", true));
    EXPECT_NE(media.logged().find("Error: " + VirtualDisplayBaseOutput::PixelMapPath() + " does not exist\n"),
              std::string::npos);
}

// Both ends of the range are inclusive, and a single range spans the lowest to the highest
// channel, gaps included: pixels at 0 to 2 and 297 to 300 give 0 to 300. A one-channel pixel still
// counts three, hence 40 to 42 for Red. Without pixels the callback still runs once, with first
// above last.
TEST(VirtualDisplayBase, ReportsTheChannelsItsPixelsRead) {
    struct Case {
        const char* map;
        int first, last;
    };
    const Case cases[] = {
        { "400,300\n0,0,0,3,RGB\n1,0,297,4,RGBW\n", 0, 300 },
        { "400,300\n0,0,40,1,Red\n", 40, 42 },
        { "400,300\n", 8388608, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        PreviewMedia media;
        media.writeMap(c.map);
        TestDisplay d;
        ASSERT_TRUE(d.Load("{}", true));
        std::vector<std::pair<int, int>> ranges;
        // Collecting every call, and not just the last, lets the comparison below also prove that
        // there was exactly one.
        d.GetRequiredChannelRanges([&](int a, int b) { ranges.emplace_back(a, b); });
        EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { c.first, c.last } }));
    }
}

// The code names the order of the incoming channels: under GBR, 10 is green, 20 blue and 30 red,
// so the result is 30, 10, 20. With four channels a nonzero white replaces all three components,
// whatever the order; a white of zero leaves the colour channels in charge, as the RGBW case from
// channel 1 shows with 20, 30, 99.
TEST(VirtualDisplayBase, PixelColourFollowsItsColourCode) {
    struct Case {
        const char* line;
        std::array<int, 3> rgb;
    };
    // Channels 10, 20, 30, then the white channel.
    const Case cases[] = {
        { "0,0,0,3,RGB", { 10, 20, 30 } },  { "0,0,0,3,RBG", { 10, 30, 20 } }, { "0,0,0,3,GRB", { 20, 10, 30 } },
        { "0,0,0,3,GBR", { 30, 10, 20 } },  { "0,0,0,3,BRG", { 20, 30, 10 } }, { "0,0,0,3,BGR", { 30, 20, 10 } },
        { "0,0,0,4,RGBW", { 99, 99, 99 } }, { "0,0,0,4,GRB", { 99, 99, 99 } }, { "0,0,4,4,GRB", { 0, 0, 0 } },
        { "0,0,1,4,RGBW", { 20, 30, 99 } }, { "0,0,0,1,Red", { 10, 0, 0 } },   { "0,0,0,1,White", { 10, 10, 10 } },
        { "0,0,0,1,Blue", { 0, 0, 10 } },   { "0,0,0,1,Green", { 0, 10, 0 } }, { "0,0,0,3,#0A0B0C", { 10, 11, 12 } },
    };
    auto data = channels({ 10, 20, 30, 99 });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PreviewMedia media;
        // On a 4 x 4 preview, map position 0,0 is the bottom left corner, which is why the colour
        // is read at row 3.
        media.writeMap(std::string("4,4\n") + c.line + "\n");
        TestDisplay d;
        ASSERT_TRUE(d.Load(R"({"pixelSize":1})", true));
        ASSERT_EQ(d.Pixels().size(), 1u);
        d.DrawPixels(data.data());
        EXPECT_EQ(d.at(0, 3), c.rgb);
    }
}

// Here the order names the bytes in the buffer, the reverse direction of a pixel's colour code:
// GBR stores green, blue, red as 20, 30, 10. The map line stays RGB so that only the display
// setting varies.
TEST(VirtualDisplayBase, DisplayColourOrderPlacesTheComponents) {
    struct Case {
        const char* order;
        std::array<int, 3> bytes; // of red 10, green 20, blue 30
    };
    const Case cases[] = {
        { "RGB", { 10, 20, 30 } }, { "RBG", { 10, 30, 20 } }, { "GRB", { 20, 10, 30 } }, { "GBR", { 20, 30, 10 } },
        { "BRG", { 30, 10, 20 } }, { "BGR", { 30, 20, 10 } }, { "XYZ", { 10, 20, 30 } }, // unknown: RGB, with a warning
    };
    auto data = channels({ 10, 20, 30 });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        PreviewMedia media;
        media.writeMap("4,4\n1,1,0,3,RGB\n");
        TestDisplay d;
        ASSERT_TRUE(d.Load(std::string(R"({"pixelSize":1,"colorOrder":")") + c.order + "\"}", true));
        d.DrawPixels(data.data());
        // Map y 1 of 4 rows is screen row 4 - 1 - 1 = 2.
        EXPECT_EQ(d.at(1, 2), c.bytes);
    }
}

// Size 1 draws the pixel alone, size 2 adds its four direct neighbours at three quarters
// brightness (200 to 150, 100 to 75, 40 to 30), and size 3 draws them at full brightness. Diagonal
// positions stay black.
TEST(VirtualDisplayBase, LargerPixelsDrawTheirNeighbours) {
    struct Case {
        int pixelSize;
        std::array<int, 3> neighbour;
    };
    const Case cases[] = { { 1, { 0, 0, 0 } }, { 2, { 150, 75, 30 } }, { 3, { 200, 100, 40 } } };
    auto data = channels({ 200, 100, 40 });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelSize);
        PreviewMedia media;
        // One pixel in the middle (screen 2, 2), one on the left edge (0, 4).
        media.writeMap("5,5\n2,2,0,3,RGB\n0,0,0,3,RGB\n");
        TestDisplay d;
        ASSERT_TRUE(d.Load(R"({"pixelSize":)" + std::to_string(c.pixelSize) + "}", true));
        d.DrawPixels(data.data());
        const std::array<int, 3> full = { 200, 100, 40 };
        EXPECT_EQ(d.at(2, 2), full);
        // The first four positions surround the middle pixel; the last two are right of and above
        // the corner pixel, whose other neighbours would fall outside the screen.
        for (auto [x, y] : { std::pair{ 3, 2 }, { 1, 2 }, { 2, 3 }, { 2, 1 }, { 1, 4 }, { 0, 3 } }) {
            EXPECT_EQ(d.at(x, y), c.neighbour) << x << "," << y;
        }
        // Nothing wraps round to the row above the left edge.
        EXPECT_EQ(d.at(4, 3), (std::array<int, 3>{ 0, 0, 0 }));
        EXPECT_EQ(d.at(1, 1), (std::array<int, 3>{ 0, 0, 0 }));
    }
}

// The map has no pixels and nothing is drawn, so the buffer holds just what loading put there.
// Blue grows with the row, which exposes a flipped or shifted picture: unlike map positions,
// picture row 0 stays at the top.
TEST(VirtualDisplayBase, BackgroundIsPlacedRowByRowInTheDisplayColourOrder) {
    PreviewMedia media;
    // A 2 x 4 picture on an 8 x 4 display: it keeps its size and sits in
    // the middle, columns 3 and 4.
    std::vector<std::array<int, 3>> picture;
    for (int row = 0; row < 4; ++row) {
        picture.push_back({ 200, 100, row * 20 });
        picture.push_back({ 100, 50, row * 20 + 10 });
    }
    // The picture must exist before Load(), which reads it. The left margin is (8 - 2) / 2 = 3
    // columns.
    zuvtest::writeFile(media.image("back.ppm"), ppm(2, 4, picture));
    media.writeMap("8,4\n");
    TestDisplay d;
    ASSERT_TRUE(d.Load(R"({"width":8,"height":4,"colorOrder":"BGR","backgroundFilename":"back.ppm",
                           "backgroundBrightness":50})"));
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        // Halved, stored blue first.
        EXPECT_EQ(d.at(3, row), (std::array<int, 3>{ row * 10, 50, 100 }));
        EXPECT_EQ(d.at(4, row), (std::array<int, 3>{ row * 10 + 5, 25, 50 }));
        for (int x : { 0, 1, 2, 5, 6, 7 }) {
            EXPECT_EQ(d.at(x, row), (std::array<int, 3>{ 0, 0, 0 })) << x;
        }
    }
}

// A missing or unreadable picture is logged but does not fail the load, so the preview still works
// without its background.
TEST(VirtualDisplayBase, BackgroundProblemsLeaveTheDisplayBlack) {
    struct Case {
        const char* file;
        const char* contents; // null: no file
        const char* logged;
    };
    const Case cases[] = {
        { "virtualdisplaybackground.jpg", nullptr, "Background image does not exist: " },
        { "broken.jpg", "not a picture", "GraphicsMagick exception reading " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PreviewMedia media;
        if (c.contents) {
            zuvtest::writeFile(media.image(c.file), c.contents);
        }
        // Written even though no pixel is wanted, because a missing map would fail Load() and hide
        // the background's own result.
        media.writeMap("4,4\n");
        TestDisplay d;
        ASSERT_TRUE(d.Load(std::string(R"({"width":4,"height":4,"backgroundFilename":")") + c.file + "\"}"));
        // The pictures live in the media directory's images directory.
        EXPECT_NE(media.logged().find(c.logged + media.image(c.file)), std::string::npos) << media.logged();
        // Checks the whole buffer, so a picture that was partly copied before the error would show
        // up.
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                EXPECT_EQ(d.at(x, y), (std::array<int, 3>{ 0, 0, 0 }));
            }
        }
    }
}
