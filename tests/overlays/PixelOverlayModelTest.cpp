/*
 * Exercises PixelOverlayModel from the outside: models are built from JSON descriptions, then
 * their channel data, their overlay buffer, the shared memory blocks behind both and the images
 * they save are compared with expected bytes. The layout tests find the node map by probing,
 * writing one pixel at a time and looking for the channels that changed. The shared memory tests
 * act as a second process, opening the same blocks by name, writing to them or truncating them,
 * and then look at the result through the model. A model's name decides the names of its blocks,
 * so two models alive together need different names.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "GraphicsLibrary.h"
#include "ModelShmNames.h"
#include "PixelOverlayModel.h"
#include "common.h"
#include "overlays/OverlayTestSupport.h"
#include "support/CurlClient.h"

using overlaytest::channelModel;
using overlaytest::json;
using overlaytest::OverlayFixture;

namespace {

using Channels = std::array<int, 3>; // the channel of red, green, blue; -1: none

// Each pixel's channels, found by writing the pixel alone and seeing which
// channels take its red, green and blue.
std::vector<Channels> channelsOfPixels(PixelOverlayModel& m) {
    // Works by colour value: red is written as 1, green as 2 and blue as 3, so a channel holding v
    // belongs to colour v - 1. The data is cleared before each pixel so that values from the pixel
    // before are not taken for this one. Whatever the model held is lost, and it is left all zero.
    std::vector<Channels> result;
    for (int y = 0; y < m.getHeight(); ++y) {
        for (int x = 0; x < m.getWidth(); ++x) {
            m.clearData();
            m.setPixelValue(x, y, 1, 2, 3);
            Channels c = { -1, -1, -1 };
            for (int ch = 0; ch < m.getChannelCount(); ++ch) {
                int v = m.getChannelData()[ch];
                // Zero means the write did not reach this channel. That is how the fourth channel
                // of a four-channel node, and the channels of the other nodes, stay out of the
                // result.
                if (v >= 1 && v <= 3) {
                    c[v - 1] = ch;
                }
            }
            result.push_back(c);
        }
    }
    m.clearData();
    return result;
}

// Three channels a node from each node number; -1 drives nothing.
std::vector<Channels> nodes(std::initializer_list<int> list) {
    std::vector<Channels> result;
    for (int n : list) {
        // Node 2 becomes channels 6, 7 and 8. A negative number gives the same value that
        // channelsOfPixels reports for a pixel no channel answers to, so the two can be compared
        // directly.
        result.push_back(n < 0 ? Channels{ -1, -1, -1 } : Channels{ n * 3, n * 3 + 1, n * 3 + 2 });
    }
    return result;
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class ModelTest : public OverlayFixture {};

} // namespace

// The size follows from the channel count. In the first snake 36 channels make 12 nodes, and one
// string of three strands gives three rows of four. The middle row runs backwards because each
// strand starts at the end where the last one stopped. With vertical strings, 60 channels make two
// columns of ten nodes, so reading row by row alternates between them: 0, 10, 1, 11.
TEST_F(ModelTest, NodeMapsFollowStringsStrandsAndCorners) {
    struct Case {
        const char* what;
        Json::Value config;
        int width, height;
        std::vector<Channels> pixels; // row by row from the top left
    };
    // Eight channels at four a node give two nodes, so the second one starts at channel 4 and not
    // at 3.
    Json::Value rgbw = channelModel("rgbw", 1, 8);
    rgbw["ChannelCountPerNode"] = 4;
    Json::Value single = channelModel("single", 1, 3);
    single["ChannelCountPerNode"] = 1;
    Json::Value zeroPerNode = channelModel("zeroPerNode", 1, 2);
    zeroPerNode["ChannelCountPerNode"] = 0;
    // In the layout text a comma separates cells, a semicolon rows and a bar layers. The text
    // alone sets the grid's size, while the count sets how many channels there are for its nodes
    // to use.
    auto custom = [](const char* data, int count) {
        Json::Value m = channelModel("custom", 1, count, 1, 1, "custom");
        m["data"] = data;
        return m;
    };
    // The custom rows tell apart cells that drive nothing. A cell may be empty, negative, or name
    // a node past the channels: with 6 channels there are nodes 0 and 1, so node 5 would need
    // channels 15 to 17. A row shorter than the widest is filled up with such cells, as in
    // "0,1|2", whose last pixel is -1.
    const Case cases[] = {
        { "snake from the top left", channelModel("tl", 1, 36, 1, 3, "horizontal", "TL"), 4, 3,
          nodes({ 0, 1, 2, 3, 7, 6, 5, 4, 8, 9, 10, 11 }) },
        { "snake from the bottom left", channelModel("bl", 1, 36, 1, 3, "horizontal", "BL"), 4, 3,
          nodes({ 8, 9, 10, 11, 7, 6, 5, 4, 0, 1, 2, 3 }) },
        { "snake from the top right", channelModel("tr", 1, 36, 1, 3, "H", "TR"), 4, 3,
          nodes({ 3, 2, 1, 0, 4, 5, 6, 7, 11, 10, 9, 8 }) },
        { "vertical strings, one strand each", channelModel("v", 1, 60, 2, 1, "vertical", "TL"), 2, 10,
          nodes({ 0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16, 7, 17, 8, 18, 9, 19 }) },
        { "vertical from the bottom right, two strands", channelModel("vbr", 1, 24, 1, 2, "V", "BR"), 2, 4,
          nodes({ 7, 0, 6, 1, 5, 2, 4, 3 }) },
        { "four channels a node: the fourth is never written", rgbw, 2, 1, { { 0, 1, 2 }, { 4, 5, 6 } } },
        { "one channel a node: red only", single, 3, 1, { { 0, -1, -1 }, { 1, -1, -1 }, { 2, -1, -1 } } },
        { "zero channels a node counts as one", zeroPerNode, 2, 1, { { 0, -1, -1 }, { 1, -1, -1 } } },
        { "too few channels for a node: none past the model", channelModel("short", 1, 2), 1, 1, { { 0, 1, -1 } } },
        { "custom layout with an empty cell", custom("0,1;,2", 9), 2, 2, nodes({ 0, 1, -1, 2 }) },
        { "custom cells -1 and beyond the last node", custom("-1,9999999,3", 12), 3, 1, nodes({ -1, -1, 3 }) },
        { "custom nodes past the model's channels drive nothing", custom("0,5,-7", 6), 3, 1, nodes({ 0, -1, -1 }) },
        { "custom layers stack their rows", custom("0,1|2", 9), 2, 2, nodes({ 0, 1, 2, -1 }) },
        { "empty custom layout", custom("", 3), 1, 1, nodes({ -1 }) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PixelOverlayModel m(c.config);
        // An assertion, not an expectation, because a refused model has null channel data and the
        // probe below reads through that pointer.
        ASSERT_EQ(m.configError(), "");
        EXPECT_EQ(m.getWidth(), c.width);
        EXPECT_EQ(m.getHeight(), c.height);
        EXPECT_EQ(channelsOfPixels(m), c.pixels);
    }
}

// The configured 64 x 32 is divided by the pixel size of 2 to give 32 x 16 pixels, and at three
// channels each that makes 1536. The configured start channel of 99 is replaced by 0. Pixel 33 is
// the second pixel of the second row, and its channels start at 33 * 3 = 99, which shows that rows
// follow each other without gaps and without reversing.
TEST_F(ModelTest, DisplayModelsTakeTheirSizeAndRewriteTheirChannels) {
    for (const char* type : { "FB", "Sub" }) {
        SCOPED_TRACE(type);
        PixelOverlayModel m(json(std::string(R"({"Name":"m)") + type + R"(","Type":")" + type +
                                 R"(","Width":64,"Height":32,"PixelSize":2,"StartChannel":99})"));
        ASSERT_EQ(m.configError(), "");
        EXPECT_EQ(m.getWidth(), 32);
        EXPECT_EQ(m.getHeight(), 16);
        EXPECT_EQ(m.getStartChannel(), 0);
        Json::Value config;
        // Fills the JSON with the derived channel layout beside the configured keys, which is why
        // Width can still be 64 here while getWidth() gives 32.
        m.toJson(config);
        EXPECT_EQ(config["ChannelCount"].asInt(), 1536);
        EXPECT_EQ(config["StartChannel"].asInt(), 0);
        EXPECT_EQ(config["StringCount"].asInt(), 16);
        EXPECT_EQ(config["StrandsPerString"].asInt(), 1);
        EXPECT_EQ(config["StartCorner"].asString(), "TL");
        EXPECT_EQ(config["Orientation"].asString(), "horizontal");
        // Plain RGB rows.
        EXPECT_EQ(channelsOfPixels(m)[33], (Channels{ 99, 100, 101 }));
        EXPECT_EQ(config["Width"].asInt(), 64) << "the configured size is still described";
        EXPECT_EQ(config["PixelSize"].asInt(), 2);
    }
}

// Building the grid reads the configuration and leaves it as it was loaded,
// for every layout and for a description that cannot be used.
TEST_F(ModelTest, TheStoredConfigurationIsLeftAsLoaded) {
    // The texts include a key the model has no use for, a name with a slash, which getName() would
    // give with an underscore, and a size of zero, which is refused. In each case the stored copy
    // must equal the source.
    for (
        const char* text : {
            R"({"Name":"h","Type":"Channel","StartChannel":4,"ChannelCount":24,"StringCount":2,"StartCorner":"BR","x":1})",
            R"({"Name":"v","Type":"Channel","StartChannel":1,"ChannelCount":24,"StringCount":2,"Orientation":"vertical"})",
            R"({"Name":"c","Type":"Channel","StartChannel":1,"ChannelCount":9,"Orientation":"custom","data":"0,1;2"})",
            R"({"Name":"a/b","Type":"FB","Width":64,"Height":32,"PixelSize":2,"StartChannel":99})",
            R"({"Name":"s","Type":"Sub","Width":8,"Height":4,"Orientation":"vertical"})",
            R"({"Name":"z","Type":"FB","Width":0,"Height":10})",
        }) {
        SCOPED_TRACE(text);
        const Json::Value source = json(text);
        PixelOverlayModel m(source);
        EXPECT_EQ(m.getConfiguration(), source);
        // Only channel models are compared this way, since toJson() puts derived channel values
        // into the description of the other types.
        if (std::string(text).find(R"("Type":"Channel")") != std::string::npos) {
            Json::Value described;
            m.toJson(described);
            EXPECT_EQ(described, source) << "a channel model is described by its configuration";
        }
    }
}

// A bad description does not throw from the constructor. The model exists, configError() says what
// is wrong, and getChannelData() is null, so a caller has to look at the error before touching the
// data.
TEST_F(ModelTest, UnusableDescriptionsAreRefusedNotBuilt) {
    struct Case {
        const char* what;
        const char* config;
        const char* error;
    };
    // The limits are tested close to their edge where that matters: 12 channels from 8388600 end
    // at 8388611, three past the last one. The huge size multiplies to 10,000,000,000 pixels, more
    // than a 32-bit integer can hold, so it has to be caught before such a product is relied on. A
    // custom cell of 9999999999 does not fit in 32 bits either and is an error, whereas 9999999 in
    // the layout test is a valid number that simply drives nothing.
    const Case cases[] = {
        { "no name", R"({"Type":"Channel","StartChannel":1,"ChannelCount":3})", "it has no name" },
        { "start channel 0", R"({"Name":"a","Type":"Channel","StartChannel":0,"ChannelCount":3})",
          "its StartChannel is below 1" },
        { "no channels", R"({"Name":"a","Type":"Channel","StartChannel":1,"ChannelCount":0})", "it has no channels" },
        { "past the last channel", R"({"Name":"a","Type":"Channel","StartChannel":8388600,"ChannelCount":12})",
          "its channels run past channel 8388608" },
        { "a number as text", R"({"Name":"a","Type":"Channel","StartChannel":"1","ChannelCount":3})",
          "'StartChannel' is not a number" },
        { "negative strings", R"({"Name":"a","Type":"Channel","StartChannel":1,"ChannelCount":3,"StringCount":-2})",
          "'StringCount' is out of range" },
        { "zero width", R"({"Name":"a","Type":"FB","Width":0,"Height":10})", "its size is zero" },
        { "huge", R"({"Name":"a","Type":"FB","Width":100000,"Height":100000})", "its size is too large" },
        { "custom cell that is no number",
          R"({"Name":"a","Type":"Channel","StartChannel":1,"ChannelCount":9,"Orientation":"custom","data":"0,x"})",
          "its custom layout cell 'x' is not a node number" },
        { "custom cell beyond a 32-bit number",
          R"({"Name":"a","Type":"Channel","StartChannel":1,"ChannelCount":9,"Orientation":"custom",)"
          R"("data":"9999999999"})",
          "its custom layout cell '9999999999' is not a node number" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PixelOverlayModel m(json(c.config));
        EXPECT_EQ(m.configError(), c.error);
        EXPECT_EQ(m.getChannelData(), nullptr);
    }
    // Values the arithmetic cannot take are made sane rather than refused.
    PixelOverlayModel noStrands(channelModel("noStrands", 1, 12, 2, 0));
    // With zero strands the 12 channels still make four nodes, and the model comes out as a single
    // row of four although two strings are configured.
    EXPECT_EQ(noStrands.configError(), "");
    EXPECT_EQ(noStrands.getHeight(), 1);
    EXPECT_EQ(noStrands.getWidth(), 4);
    PixelOverlayModel zeroPixel(json(R"({"Name":"zp","Type":"FB","Width":4,"Height":2,"PixelSize":0})"));
    EXPECT_EQ(zeroPixel.configError(), "");
    // A pixel size of zero acts like one: 4 x 2 stays eight pixels, and nothing is divided by
    // zero.
    EXPECT_EQ(zeroPixel.getWidth() * zeroPixel.getHeight(), 8);
}

// With one channel a node only red has a place to go, so writing 9, 8, 7 to pixel 2 changes
// channel 2 and drops the 8 and the 7. The JSON form still gives three values a pixel, with 0 for
// the colours that have no channel.
TEST_F(ModelTest, PixelWritesAndReadsFollowTheNodeMap) {
    Json::Value config = channelModel("rw", 1, 4);
    config["ChannelCountPerNode"] = 1;
    PixelOverlayModel single(config);
    single.setPixelValue(2, 0, 9, 8, 7);
    EXPECT_EQ(std::vector<uint8_t>(single.getChannelData(), single.getChannelData() + 4),
              (std::vector<uint8_t>{ 0, 0, 9, 0 }));
    Json::Value plain(Json::arrayValue);
    single.getDataJson(plain);
    EXPECT_EQ(plain, json("[0,0,0, 0,0,0, 9,0,0, 0,0,0]"));
    // The outputs start at -1, a value no channel can hold, so one that was left untouched can be
    // told from one that was read as 0.
    int r = -1, g = -1, b = -1;
    single.getPixelValue(2, 0, r, g, b);
    EXPECT_EQ(r, 9);
    EXPECT_EQ(g, -1) << "green is not mapped, so it is left alone";

    // Writes outside the grid change nothing (and never reach past it).
    single.setPixelValue(4, 0, 1, 1, 1);
    single.setPixelValue(-1, 0, 1, 1, 1);
    single.setPixelValue(0, 1, 1, 1, 1);
    // Channel 3 belongs to the last pixel of the row, the one a write to x = 4 would hit if it
    // were clamped instead of dropped.
    EXPECT_EQ(single.getChannelData()[3], 0);

    PixelOverlayModel strip(channelModel("strip", 1, 9));
    const uint8_t rgb[] = { 255, 0, 0, 255, 0, 0, 0, 0, 255 };
    strip.setData(rgb);
    EXPECT_TRUE(strip.needRefresh());
    // In the run-length form each run is a count followed by red, green and blue, so two red
    // pixels and a blue one shrink from nine values to eight.
    Json::Value rle(Json::arrayValue);
    strip.getDataJson(rle, true);
    EXPECT_EQ(rle, json("[2,255,0,0, 1,0,0,255]"));

    strip.fillData(1, 2, 3);
    EXPECT_EQ(std::vector<uint8_t>(strip.getChannelData(), strip.getChannelData() + 9),
              (std::vector<uint8_t>{ 1, 2, 3, 1, 2, 3, 1, 2, 3 }));
    strip.clearData();
    EXPECT_EQ(std::vector<uint8_t>(strip.getChannelData(), strip.getChannelData() + 9), std::vector<uint8_t>(9, 0));
}

// Uses setPixelValue() as the reference for fillRect(). Two models of the same layout get the same
// starting pattern, one is filled in a single call and the other pixel by pixel, and all their
// channels must then agree, including those outside the rectangle.
TEST_F(ModelTest, RectangleFillsSetEachPixelAsPixelWritesDo) {
    // Layouts whose channels follow the pixels in long runs (rows, rows from
    // the bottom, custom rows sharing their nodes), in short ones (zig-zag
    // strands, four channels a node) and custom rows with gaps.
    Json::Value rgbw = channelModel("rgbw", 1, 20 * 4 * 4, 4);
    rgbw["ChannelCountPerNode"] = 4;
    const std::string row = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19";
    // Both rows name the same 20 nodes, so 60 channels serve 40 pixels and a fill across both rows
    // writes the same channels twice.
    Json::Value shared = channelModel("shared", 1, 60, 1, 1, "custom");
    shared["data"] = row + ";" + row;
    Json::Value gaps = channelModel("gaps", 1, 60, 1, 1, "custom");
    // The second row leaves out node 1 and ends in node 20, whose channels would start at 60, just
    // past the model's 60. A fill that treats the row as one run would write to channels the cells
    // do not name.
    gaps["data"] = row + ";0,,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,20";
    const Json::Value layouts[] = {
        channelModel("rows", 1, 20 * 4 * 3, 4),
        channelModel("bottom", 1, 20 * 4 * 3, 4, 1, "horizontal", "BL"),
        channelModel("zigzag", 1, 20 * 4 * 3, 2, 2),
        rgbw,
        shared,
        gaps,
    };
    // Besides rectangles inside the grid there are some that stick out on one or both sides, some
    // that begin just past the right or bottom edge, and some with a zero or negative width. Those
    // outside or without an area must change nothing.
    const struct {
        int x, y, w, h;
    } rects[] = {
        { 0, 0, 20, 4 }, { 3, 1, 17, 2 }, { -5, 2, 40, 1 }, { 19, 0, 1, 4 }, { 5, -3, 2, 10 },
        { 20, 0, 3, 3 }, { 0, 4, 5, 1 },  { 0, 0, 0, 4 },   { 2, 2, -1, 1 },
    };
    for (const Json::Value& layout : layouts) {
        PixelOverlayModel filled(layout);
        Json::Value twinConfig = layout;
        // The block holding a model's channel data is named after the model. Under one name both
        // models could end up on the same bytes, and the comparison would prove nothing.
        twinConfig["Name"] = layout["Name"].asString() + "-twin";
        PixelOverlayModel twin(twinConfig);
        ASSERT_EQ(filled.configError(), "");
        ASSERT_GT(filled.getWidth() * filled.getHeight(), 16);
        for (const auto& r : rects) {
            // Every channel starts somewhere else, so that a channel written
            // that should not be shows.
            for (PixelOverlayModel* m : { &filled, &twin }) {
                for (int ch = 0; ch < m->getChannelCount(); ++ch) {
                    // The factor 7 gives neighbouring channels different values, and the cast
                    // wraps at 256, so channel 36 holds 253 and channel 37 holds 4.
                    m->getChannelData()[ch] = (uint8_t)(ch * 7 + 1);
                }
            }
            // The colour values are larger than a byte on purpose: fillRect() and setPixelValue()
            // must cut them down in the same way.
            filled.fillRect(r.x, r.y, r.w, r.h, 0x1A1, 0x2B2, 0x3C3);
            // The clipping is done here, so the twin only gets writes inside its grid. For an
            // empty or outside rectangle the loops do not run, and the twin keeps its starting
            // pattern.
            for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, twin.getHeight()); ++y) {
                for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, twin.getWidth()); ++x) {
                    twin.setPixelValue(x, y, 0x1A1, 0x2B2, 0x3C3);
                }
            }
            const uint8_t* got = filled.getChannelData();
            const uint8_t* want = twin.getChannelData();
            EXPECT_EQ(std::vector<uint8_t>(got, got + filled.getChannelCount()),
                      std::vector<uint8_t>(want, want + twin.getChannelCount()))
                << layout["Name"].asString() << " rectangle " << r.w << "x" << r.h << " at " << r.x << "," << r.y;
        }
    }
}

TEST_F(ModelTest, RunLengthDataKeepsTheLastValueOfUnmappedColours) {
    // One channel a node and an empty middle cell give three pixels: red only, nothing at all, red
    // only. If the middle one were read as black, the result would be three runs instead of one.
    Json::Value config = channelModel("rl", 1, 3, 1, 1, "custom");
    config["data"] = "0,,2";
    config["ChannelCountPerNode"] = 1;
    PixelOverlayModel m(config);
    m.getChannelData()[0] = 5;
    m.getChannelData()[2] = 5;
    Json::Value rle(Json::arrayValue);
    m.getDataJson(rle, true);
    // The empty middle pixel repeats its neighbour; green and blue stay 0.
    EXPECT_EQ(rle, json("[3,5,0,0]"));
}

// A video writes whole pictures on the output thread while "/data" reads the
// model on an HTTP thread: each read is one picture, never half of two.
TEST_F(ModelTest, DataReadDuringPictureWritesIsOnePictureWhole) {
    PixelOverlayModel m(channelModel("video", 1, 32 * 16 * 3, 16));
    const std::vector<uint8_t> dark(32 * 16 * 3, 10);
    const std::vector<uint8_t> bright(32 * 16 * 3, 200);
    // What a read of a picture all of one value gives.
    auto picture = [&](int value, bool rle) {
        Json::Value all(Json::arrayValue);
        if (rle) {
            for (int v : { 32 * 16, value, value, value }) {
                all.append(v);
            }
        } else {
            for (size_t i = 0; i < dark.size(); ++i) {
                all.append(value);
            }
        }
        return all;
    };
    const Json::Value darkPlain = picture(10, false), darkRle = picture(10, true);
    const Json::Value brightPlain = picture(200, false), brightRle = picture(200, true);
    // The first picture has to be there before any read. A new model's zeros would match neither
    // picture and be reported as a mix.
    m.setData(dark.data());
    std::atomic<bool> stop{ false };
    std::thread writer([&] {
        for (bool odd = false; !stop; odd = !odd) {
            m.setData(odd ? bright.data() : dark.data());
        }
    });
    // Reads go on until each picture has been read many times, so reads and
    // writes overlap; a mixed read ends the test.
    int darkReads = 0, brightReads = 0;
    std::string mixed;
    // The deadline keeps the test from running forever if one of the pictures is never seen; the
    // counts checked at the end then fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((darkReads < 200 || brightReads < 200) && mixed.empty() && std::chrono::steady_clock::now() < deadline) {
        for (bool rle : { false, true }) {
            Json::Value data(Json::arrayValue);
            m.getDataJson(data, rle);
            // Both forms are read in turn, since each has to see the data as one whole while
            // setData() is writing.
            if (data == (rle ? darkRle : darkPlain)) {
                darkReads++;
            } else if (data == (rle ? brightRle : brightPlain)) {
                brightReads++;
            } else {
                mixed = data.toStyledString();
            }
        }
    }
    // The flag must be set before the join, or the writer would never leave its loop. Nothing
    // between starting the thread and joining it may return early, because destroying a
    // std::thread that is still joinable ends the program. That is why the loop records a mix and
    // does not assert.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, "") << "a read mixed two pictures";
    EXPECT_GE(darkReads, 200);
    EXPECT_GE(brightReads, 200);
}

// The region covers pixels 1 and 2 with one black pixel and one of 0, 7, 0. Enabled copies both.
// Transparent decides channel by channel, so only the 7 arrives. TransparentRGB decides by pixel:
// the black one is skipped, and the other is copied whole with its zeros. Disabled writes nothing.
TEST_F(ModelTest, RegionWritesMixByStateAndRefuseRegionsOutsideTheModel) {
    PixelOverlayModel m(channelModel("region", 1, 12, 1, 1)); // 4 x 1
    m.fillData(9, 9, 9);
    const uint8_t two[] = { 0, 0, 0, 0, 7, 0 };
    struct Case {
        PixelOverlayState state;
        std::vector<uint8_t> expect;
    };
    const Case cases[] = {
        { PixelOverlayState::Enabled, { 9, 9, 9, 0, 0, 0, 0, 7, 0, 9, 9, 9 } },
        { PixelOverlayState::Transparent, { 9, 9, 9, 9, 9, 9, 9, 7, 9, 9, 9, 9 } },
        { PixelOverlayState::TransparentRGB, { 9, 9, 9, 9, 9, 9, 0, 7, 0, 9, 9, 9 } },
        { PixelOverlayState::Disabled, std::vector<uint8_t>(12, 9) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.state);
        m.fillData(9, 9, 9);
        m.setData(two, 1, 0, 2, 1, c.state);
        EXPECT_EQ(std::vector<uint8_t>(m.getChannelData(), m.getChannelData() + 12), c.expect);
    }
    m.fillData(9, 9, 9);
    // Two pixels from x = 3 would end at 5 in a model four wide. The region is refused as a whole
    // and not cut to fit; otherwise pixel 3 would have turned black.
    m.setData(two, 3, 0, 2, 1, PixelOverlayState::Enabled);
    m.setData(two, -1, 0, 2, 1, PixelOverlayState::Enabled);
    EXPECT_EQ(std::vector<uint8_t>(m.getChannelData(), m.getChannelData() + 12), std::vector<uint8_t>(12, 9));
    EXPECT_NE(log().find("Error: region is out of bounds, model is 4x1, region is 2x1 @ 3,0"), std::string::npos);
}

TEST_F(ModelTest, ScaledPicturesAndChannelRanges) {
    PixelOverlayModel m(channelModel("scaled", 11, 12, 2, 1)); // 2 x 2 from channel 11
    // A 4 x 2 picture: each model pixel takes the picture's pixel at twice
    // its column.
    const uint8_t picture[] = { 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8 };
    // The picture has as many rows as the model, so only the columns are scaled: model pixel (1,
    // 1) takes column 2 of the second row, which is 7.
    m.setScaledData(picture, 4, 2);
    int r = 0, g = 0, b = 0;
    const int expected[2][2] = { { 1, 3 }, { 5, 7 } };
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            m.getPixelValue(x, y, r, g, b);
            EXPECT_EQ(r, expected[y][x]) << x << "," << y;
        }
    }
    m.clearData();
    // Absolute channels (0-based), cut at the model's ends.
    m.setValue(200, 8, 12);
    // The end channel is included. The model starts at channel 11, which is 10 when counted from
    // 0, and ends at 21. The range 8 to 12 therefore covers its first three channels, and 20 to 40
    // its last two.
    m.setValue(100, 20, 40);
    EXPECT_EQ(std::vector<uint8_t>(m.getChannelData(), m.getChannelData() + 12),
              (std::vector<uint8_t>{ 200, 200, 200, 0, 0, 0, 0, 0, 0, 0, 100, 100 }));
}

TEST_F(ModelTest, SharedMemoryNamesReplaceSlashesAndGoAwayWithTheModel) {
    const std::string name = uniqueName("a/b");
    // The same name with the slash already replaced. The comparison with getName() relies on
    // uniqueName() adding the same thing to both.
    const std::string shmName = uniqueName("a_b");
    // Linux shows POSIX shared memory objects as files under /dev/shm, so looking for the path
    // tells whether a block exists without opening it.
    auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    {
        PixelOverlayModel m(channelModel(name, 1, 9));
        EXPECT_EQ(m.getName(), shmName);
        EXPECT_TRUE(exists("/dev/shm" + ModelShmName("Data", shmName)));
        // The overlay buffer is only created by the first call of getOverlayBuffer(), so a model
        // that never needs one has no such block.
        EXPECT_FALSE(exists("/dev/shm" + ModelShmName("Overlay-Buffer", shmName)));
        m.getOverlayBuffer();
        EXPECT_TRUE(exists("/dev/shm" + ModelShmName("Overlay-Buffer", shmName)));

        // Another process sees the channel data.
        int fd = shm_open(ModelShmName("Data", shmName).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        struct stat st;
        fstat(fd, &st);
        EXPECT_EQ(st.st_size, 9);
        auto* peer = static_cast<uint8_t*>(mmap(nullptr, 9, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        // The mapping stays valid after its descriptor is closed.
        close(fd);
        ASSERT_NE(peer, MAP_FAILED);
        // Byte 4 is pixel 1 (3 channels a pixel) plus 1, its green.
        peer[4] = 77;
        int r = 0, g = 0, b = 0;
        m.getPixelValue(1, 0, r, g, b);
        EXPECT_EQ(g, 77);
        munmap(peer, 9);
    }
    // Destroying the model at the end of the scope removes both names.
    EXPECT_FALSE(exists("/dev/shm" + ModelShmName("Data", shmName)));
    EXPECT_FALSE(exists("/dev/shm" + ModelShmName("Overlay-Buffer", shmName)));
}

TEST_F(ModelTest, OverlayBufferIsSharedWithItsHeaderAndStartsClean) {
    const std::string name = uniqueName("buffer");
    const std::string shmName = ModelShmName("Overlay-Buffer", name);
    // An earlier process left a block of that name behind.
    int fd = shm_open(shmName.c_str(), O_CREAT | O_RDWR, 0666);
    ASSERT_GE(fd, 0);
    // The leftover block is larger than the one the model needs and filled with 0xEE, so both a
    // size that was kept and bytes that were not cleared would show below.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    auto* old = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    memset(old, 0xEE, 4096);
    munmap(old, 4096);

    PixelOverlayModel m(channelModel(name, 1, 18, 2, 1)); // 3 x 2
    uint8_t* pixels = m.getOverlayBuffer();
    fd = shm_open(shmName.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // The pixels take 18 bytes and start at byte 12, after a header of three 32-bit integers:
    // width, height and flags. Four more bytes follow the pixels, which makes 34.
    const size_t size = 3 * 2 * 3 + 16;
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ((size_t)st.st_size, size);
    auto* block = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(block, MAP_FAILED);
    int32_t header[3];
    memcpy(header, block, sizeof(header));
    EXPECT_EQ(header[0], 3);
    EXPECT_EQ(header[1], 2);
    EXPECT_EQ(header[2], 0);
    EXPECT_EQ(std::vector<uint8_t>(block + 12, block + size), std::vector<uint8_t>(size - 12, 0));

    // The other process writes pixels: nothing happens until it sets bit 0.
    block[12 + 3 * 4] = 200; // pixel (1, 1) red
    // The pointer from getOverlayBuffer() skips the header, so byte 24 of the block is byte 12 of
    // the pixels: pixel number 4, red.
    EXPECT_EQ(pixels[12], 200);
    EXPECT_FALSE(m.overlayBufferIsDirty());
    block[8] |= 1;
    EXPECT_TRUE(m.overlayBufferIsDirty());
    // Flushing copies the overlay pixels into the channel data and clears bit 0, which lets the
    // other process see that its picture has been taken.
    m.flushOverlayBuffer();
    EXPECT_EQ(block[8] & 1, 0);
    int r = 0, g = 0, b = 0;
    m.getPixelValue(1, 1, r, g, b);
    EXPECT_EQ(r, 200);

    // Overlay pixels outside the model are ignored and read black: neither
    // the pixels nor the header of the shared block change (a row-major
    // write of (3, 0) would land on (0, 1), one of (0, -1) in the header).
    const std::vector<uint8_t> before(block, block + size);
    m.setOverlayPixelValue(3, 0, 1, 2, 3);
    m.setOverlayPixelValue(0, -1, 1, 2, 3);
    // Row 2 does not exist, but its bytes would be the ones just behind the pixels, still inside
    // the block, so the comparison would notice such a write.
    m.setOverlayPixelValue(0, 2, 1, 2, 3);
    EXPECT_EQ(std::vector<uint8_t>(block, block + size), before);
    // Red still holds 200 from the read above, so a sum of zero also shows that the outputs are
    // really set for a pixel outside the model.
    m.getOverlayPixelValue(5, 5, r, g, b);
    EXPECT_EQ(r + g + b, 0);
    m.setOverlayPixelValue(2, 1, 4, 5, 6);
    m.getOverlayPixelValue(2, 1, r, g, b);
    EXPECT_EQ(std::vector<int>({ r, g, b }), std::vector<int>({ 4, 5, 6 }));
    munmap(block, size);
}

// The third argument is the media directory. The same directory always gives the same name, so
// separate processes working on it meet at one block, while two directories keep apart models that
// are both called Tree.
TEST(ModelShmNames, EachMediaDirectoryHasBlocksOfItsOwn) {
    // The standard media directory keeps the names other programs know.
    EXPECT_EQ(ModelShmName("Data", "a/b", "/home/zuv/media"), "/ZUV-Model-Data-a_b");
    EXPECT_EQ(ModelShmName("Overlay-Buffer", "Tree", "/home/zuv/media"), "/ZUV-Model-Overlay-Buffer-Tree");
    const std::string one = ModelShmName("Data", "Tree", "/srv/show1/media");
    const std::string two = ModelShmName("Data", "Tree", "/srv/show2/media");
    EXPECT_NE(one, two);
    EXPECT_EQ(one, ModelShmName("Data", "Tree", "/srv/show1/media"));
    for (const std::string& n : { one, two }) {
        EXPECT_EQ(n.rfind("/ZUV-", 0), 0u) << n;
        // The directory only changes the part between the prefix and the last 16 characters, which
        // are exactly "-Model-Data-Tree".
        EXPECT_EQ(n.substr(n.size() - 16), "-Model-Data-Tree") << n;
    }
}

namespace {

// What any local process may do to a block: open it by name and cut it.
int openShm(const std::string& shmName) {
    return shm_open(shmName.c_str(), O_RDWR, 0);
}

off_t shmSize(const std::string& shmName) {
    struct stat st {};
    // Looks the block up by name, not through a descriptor, so it measures whatever file holds the
    // name now; -1 means there is none.
    return stat(("/dev/shm" + shmName).c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

// A fault in a block another process cut short is mended where it happens:
// the block gets its size back and stays shared, or, when the name holds
// another file by then, the model goes on in private memory.
TEST_F(ModelTest, BlocksCutShortByAnotherProcessAreMendedWhereTheyFault) {
    const std::string name = uniqueName("cut");
    const std::string data = ModelShmName("Data", name);
    const std::string overlay = ModelShmName("Overlay-Buffer", name);
    PixelOverlayModel m(channelModel(name, 1, 18, 2, 1)); // 3 x 2
    m.getOverlayBuffer();
    int r = 0, g = 0, b = 0;

    // This descriptor stays open to the end of the test. It is used to map the mended block, and
    // later to cut the old file once its name is gone.
    int fd = openShm(data);
    ASSERT_GE(fd, 0);
    // Touching a mapped page that lies past the end of its file raises SIGBUS, so the next pixel
    // write faults inside the model. The write must still take effect after the block has been
    // mended.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    m.setPixelValue(1, 0, 10, 20, 30);
    m.getPixelValue(1, 0, r, g, b);
    EXPECT_EQ(std::vector<int>({ r, g, b }), std::vector<int>({ 10, 20, 30 }));
    EXPECT_EQ(shmSize(data), 18);
    // Still shared: what another process writes reaches the model.
    auto* peer = static_cast<uint8_t*>(mmap(nullptr, 18, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(peer, MAP_FAILED);
    // Written through the descriptor opened before the cut: if the model had moved to another file
    // or to private memory, it would not see the 99.
    peer[0] = 99;
    m.getPixelValue(0, 0, r, g, b);
    EXPECT_EQ(r, 99);
    munmap(peer, 18);

    const int ofd = openShm(overlay);
    ASSERT_GE(ofd, 0);
    ASSERT_EQ(ftruncate(ofd, 0), 0);
    close(ofd);
    // From here the overlay block is empty, so the pixel write is what brings it back. The dirty
    // bit lives in the same block and has to work again as well.
    m.setOverlayPixelValue(0, 1, 5, 6, 7);
    m.setOverlayBufferDirty(true);
    EXPECT_TRUE(m.overlayBufferIsDirty());
    m.flushOverlayBuffer();
    m.getPixelValue(0, 1, r, g, b);
    EXPECT_EQ(std::vector<int>({ r, g, b }), std::vector<int>({ 5, 6, 7 }));
    EXPECT_EQ(shmSize(overlay), 3 * 2 * 3 + 16);
    // The header went with the cut; the next frame's check writes it again.
    m.checkSharedBlocks();
    int32_t header[2] = { 0, 0 };
    const int hfd = openShm(overlay);
    ASSERT_GE(hfd, 0);
    // Read through a fresh descriptor, as another process would find the block: width and height
    // must be back for it to know the layout of the pixels.
    ASSERT_EQ(pread(hfd, header, sizeof(header), 0), (ssize_t)sizeof(header));
    close(hfd);
    EXPECT_EQ(header[0], 3);
    EXPECT_EQ(header[1], 2);

    // The name now holds another file and the old one is cut: the model's
    // data goes private, and the model keeps working.
    ASSERT_EQ(shm_unlink(data.c_str()), 0);
    // Unlinking only removes the name; the model still maps the old file. Now the name leads to a
    // different file of the right size, which must not be taken for the model's own.
    const int other = shm_open(data.c_str(), O_CREAT | O_RDWR, 0666);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ftruncate(other, 18), 0);
    close(other);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);
    // The fill runs into the second cut. Growing the file found under the name would not help the
    // old mapping, so the data moves to private memory, and the fill and the read after it must
    // work there.
    m.fillData(40, 50, 60);
    m.getPixelValue(2, 1, r, g, b);
    EXPECT_EQ(std::vector<int>({ r, g, b }), std::vector<int>({ 40, 50, 60 }));
    // The check must also cope with a model whose data is no longer shared.
    m.checkSharedBlocks();
}

// Before there is an overlay buffer, fill() writes the channels directly. Afterwards it writes the
// buffer and passes it on to the channels in the same call, so both hold the colour and the dirty
// bit is not left set. clear() goes the same way.
TEST_F(ModelTest, FillAndClearGoThroughTheOverlayBufferOnceThereIsOne) {
    PixelOverlayModel m(channelModel(uniqueName("fill"), 1, 6));
    m.fill(1, 2, 3);
    EXPECT_EQ(std::vector<uint8_t>(m.getChannelData(), m.getChannelData() + 6),
              (std::vector<uint8_t>{ 1, 2, 3, 1, 2, 3 }));
    uint8_t* pixels = m.getOverlayBuffer();
    m.fill(7, 8, 9);
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 6), (std::vector<uint8_t>{ 7, 8, 9, 7, 8, 9 }));
    EXPECT_EQ(m.getChannelData()[5], 9);
    EXPECT_FALSE(m.overlayBufferIsDirty());
    m.clear();
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 6), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(m.getChannelData()[5], 0);
}

TEST_F(ModelTest, ImagesAreSavedInTheImagesDirectory) {
    // The graphics library has to be set up before the first image is written.
    InitGraphicsLibrary("zuvd");
    PixelOverlayModel m(channelModel("Tree", 1, 12, 2, 1)); // 2 x 2
    m.setPixelValue(0, 0, 255, 0, 0);
    m.setPixelValue(1, 1, 0, 0, 255);
    ASSERT_TRUE(m.saveOverlayAsImage("tree.png"));
    const std::string file = dir.file("images/tree.png");
    // The file is checked with the separate gm program, which must be installed, so the format and
    // size are not judged by the library that wrote it.
    EXPECT_EQ(zuvtest::runProgram({ "gm", "identify", "-format", "%m %wx%h", file }), "PNG 2x2\n");
    // Decoded to bare RGB bytes, row by row: 2 x 2 pixels give 12 bytes, red first and blue last.
    // The string is used as a byte buffer, since it can hold zeros.
    std::string raw = zuvtest::runProgram({ "gm", "convert", file, "-depth", "8", "rgb:-" });
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()),
              (std::vector<uint8_t>{ 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255 }));

    // Without a name: the model's name and the time.
    ASSERT_TRUE(m.saveOverlayAsImage(""));
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("images"))) {
        // The directory also holds tree.png from above, so one matching entry is enough. The
        // pattern is the model's name, eight digits of date and six of time.
        found =
            found || std::regex_match(entry.path().filename().string(), std::regex("Tree-20[0-9]{6}_[0-9]{6}\\.png"));
    }
    EXPECT_TRUE(found);

    // A name never leads out of the images directory.
    EXPECT_FALSE(m.saveOverlayAsImage("../escaped.png"));
    // From the images directory that path would lead to its parent, so this is where the file
    // would have appeared.
    EXPECT_FALSE(FileExists(dir.file("escaped.png")));
}
