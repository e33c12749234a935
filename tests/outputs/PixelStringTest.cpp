/*
 * Checks how a port described in JSON becomes output bytes. Init reads the strings and builds a
 * map that gives, for each output byte, the index of the source byte it reads; prepareOutput then
 * runs a channel-data buffer through that map and the brightness tables. The tests feed short JSON
 * texts to a port and compare its map, switch points and warnings with lists worked out by hand.
 * Later groups put smart receivers between the strings and plan overlay models from finished
 * ports. The warning holder, output monitor and overlay manager are process-wide, so what one test
 * leaves there can be seen by the next.
 */
#include "PixelString.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "OutputMonitor.h"
#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "Sequence.h"
#include "Warnings.h"
#include "support/TestSupport.h"

namespace {

// The map can point at spare bytes of the channel-data buffer as well as at channels. A byte
// mapped to Z sends 0 and one mapped to F sends 255, provided the buffer holds those values, which
// is why channelBuffer() sets F.
constexpr int Z = PIXEL_STRING_ZERO_INDEX;
constexpr int F = PIXEL_STRING_FULL_INDEX;

Json::Value json(const std::string& text) {
    return zuvtest::parseJson(text);
}

// A port of one string given as the members of its JSON object.
std::string onePort(const std::string& stringMembers) {
    // The members are pasted in after a comma, so they must not be empty. Brightness 100 with
    // gamma 1.0 leaves values as they are. Gamma is text here and a number in other tests, so both
    // forms have to be read.
    return R"({"portNumber": 0, "virtualStrings": [{"brightness": 100, "gamma": "1.0", )" + stringMembers + "}]}";
}

std::vector<int> mapOf(const PixelString& port) {
    return port.sourceIndexMap;
}

// The channel-data buffer with its spare bytes as the sequence keeps them.
std::vector<uint8_t> channelBuffer() {
    std::vector<uint8_t> data(ZUV_CHANNEL_BUFFER_SIZE, 0);
    data[F] = 255;
    return data;
}

bool hasWarning(const std::string& text) {
    const std::list<std::string> warnings = WarningHolder::GetWarnings();
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

} // namespace

TEST(PixelStringMap, OneStringMapsEachOutputByteToItsSourceChannel) {
    struct Case {
        const char* what;
        std::string members;
        std::vector<int> map;
    };
    // Entry n of a list is the channel that output byte n reads. GRB starts 1, 0, 2 because green,
    // channel 1 of the pixel, goes out first. pixelCount counts output pixels: 4 pixels in groups
    // of 2 make 12 bytes from 6 channels. Zig-zag turns every second segment round, so 6 pixels in
    // twos go out as 0 1, 3 2, 4 5; with 11 pixels in threes the fourth segment is short and 9, 10
    // stay in order. Reverse is applied after zig-zag: 0 1 3 2 becomes 2 3 1 0.
    const Case cases[] = {
        { "RGB", R"("startChannel": 0, "pixelCount": 3, "colorOrder": "RGB")", { 0, 1, 2, 3, 4, 5, 6, 7, 8 } },
        { "GRB", R"("startChannel": 0, "pixelCount": 3, "colorOrder": "GRB")", { 1, 0, 2, 4, 3, 5, 7, 6, 8 } },
        { "RBG and BGR", R"("startChannel": 3, "pixelCount": 1, "colorOrder": "RBG")", { 3, 5, 4 } },
        { "BGR", R"("startChannel": 3, "pixelCount": 1, "colorOrder": "BGR")", { 5, 4, 3 } },
        // GBR and BRG keep the order stored configurations are set up for.
        { "GBR", R"("startChannel": 0, "pixelCount": 1, "colorOrder": "GBR")", { 2, 0, 1 } },
        { "BRG", R"("startChannel": 0, "pixelCount": 1, "colorOrder": "BRG")", { 1, 2, 0 } },
        { "reverse",
          R"("startChannel": 0, "pixelCount": 3, "reverse": 1, "colorOrder": "RGB")",
          { 6, 7, 8, 3, 4, 5, 0, 1, 2 } },
        { "group of 2",
          R"("startChannel": 0, "pixelCount": 4, "groupCount": 2, "colorOrder": "RGB")",
          { 0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5 } },
        { "group of 1 is no group",
          R"("startChannel": 0, "pixelCount": 2, "groupCount": 1, "colorOrder": "RGB")",
          { 0, 1, 2, 3, 4, 5 } },
        { "WRGB, white first", R"("startChannel": 10, "pixelCount": 1, "colorOrder": "WRGB")", { 10, 11, 12, 13 } },
        { "WGRB", R"("startChannel": 10, "pixelCount": 1, "colorOrder": "WGRB")", { 10, 12, 11, 13 } },
        { "RGBW, white last", R"("startChannel": 10, "pixelCount": 1, "colorOrder": "RGBW")", { 10, 11, 12, 13 } },
        { "GRBW", R"("startChannel": 10, "pixelCount": 2, "colorOrder": "GRBW")", { 11, 10, 12, 13, 15, 14, 16, 17 } },
        { "single channel", R"("startChannel": 5, "pixelCount": 3, "colorOrder": "W")", { 5, 6, 7 } },
        { "nulls",
          R"("startChannel": 0, "pixelCount": 1, "nullNodes": 2, "endNulls": 1, "colorOrder": "RGB")",
          { Z, Z, Z, Z, Z, Z, 0, 1, 2, Z, Z, Z } },
        { "zig-zag of 2",
          R"("startChannel": 0, "pixelCount": 6, "zigZag": 2, "colorOrder": "RGB")",
          { 0, 1, 2, 3, 4, 5, 9, 10, 11, 6, 7, 8, 12, 13, 14, 15, 16, 17 } },
        { "zig-zag leaves a partial last segment",
          R"("startChannel": 0, "pixelCount": 11, "zigZag": 3, "colorOrder": "W")",
          { 0, 1, 2, 5, 4, 3, 6, 7, 8, 9, 10 } },
        { "zig-zag counts from the first pixel, after the nulls",
          R"("startChannel": 0, "pixelCount": 4, "zigZag": 2, "nullNodes": 1, "colorOrder": "W")",
          { Z, 0, 1, 3, 2 } },
        { "zig-zag then reverse",
          R"("startChannel": 0, "pixelCount": 4, "zigZag": 2, "reverse": 1, "colorOrder": "W")",
          { 2, 3, 1, 0 } },
        { "zig-zag equal to the pixel count is none",
          R"("startChannel": 0, "pixelCount": 3, "zigZag": 3, "colorOrder": "W")",
          { 0, 1, 2 } },
    };
    for (const Case& c : cases) {
        PixelString port;
        ASSERT_TRUE(port.Init(json(onePort(c.members)))) << c.what;
        EXPECT_EQ(mapOf(port), c.map) << c.what;
        // The byte count is kept apart from the map, and tests below read that many bytes of a
        // frame, so the two have to agree.
        EXPECT_EQ(port.outputByteCount, static_cast<int>(c.map.size())) << c.what;
    }
}

TEST(PixelStringMap, ZigZagFoldsOnlyItsOwnString) {
    PixelString port;
    ASSERT_TRUE(port.Init(json(R"({"portNumber": 0, "virtualStrings": [
        {"startChannel": 0, "pixelCount": 4, "colorOrder": "RGB", "brightness": 100, "gamma": 1},
        {"startChannel": 100, "pixelCount": 4, "zigZag": 2, "colorOrder": "RGB", "brightness": 100, "gamma": 1}]})")));
    // The first string has no zigZag and stays in channel order. The second folds within its own
    // pixels: 0 and 1 (100 to 105) go forward, then pixel 3 (109 to 111) comes before pixel 2 (106
    // to 108).
    const std::vector<int> expected = { 0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,
                                        100, 101, 102, 103, 104, 105, 109, 110, 111, 106, 107, 108 };
    EXPECT_EQ(mapOf(port), expected);
}

TEST(PixelStringMap, StringsFollowEachOtherWithTheirOwnMapRanges) {
    PixelString port;
    ASSERT_TRUE(port.Init(json(R"({"portNumber": 3, "virtualStrings": [
        {"startChannel": 30, "pixelCount": 2, "nullNodes": 1, "colorOrder": "RGB", "brightness": 100, "gamma": 1},
        {"startChannel": 0, "pixelCount": 1, "colorOrder": "RGBW", "brightness": 100, "gamma": 1}]})")));
    ASSERT_EQ(port.virtualStrings.size(), 2u);
    EXPECT_EQ(port.portNumber, 3);
    // The first string takes (1 null + 2 pixels) x 3 = 9 map entries and the second 1 x 4, which
    // makes 13.
    EXPECT_EQ(port.outputByteCount, 13);
    // mapStart points into the port's own vector, so the vector must not grow once these pointers
    // are set; a reallocation would leave them dangling.
    EXPECT_EQ(port.virtualStrings[0].mapStart, port.sourceIndexMap.data());
    EXPECT_EQ(port.virtualStrings[0].mapLength, 9);
    EXPECT_EQ(port.virtualStrings[1].mapStart, port.sourceIndexMap.data() + 9);
    EXPECT_EQ(port.virtualStrings[1].mapLength, 4);
    // There is one table pointer per output byte. Bytes 8 and 9 lie on either side of the border
    // between the strings, so an offset wrong by one shows here.
    EXPECT_EQ(port.brightnessTables[8], port.virtualStrings[0].brightnessTable);
    EXPECT_EQ(port.brightnessTables[9], port.virtualStrings[1].brightnessTable);
    // The buffer is far larger than the 13 bytes this port sends, so its size must not be taken
    // for the length of a frame; outputByteCount is that length.
    EXPECT_GE(port.outputBytes.size(), 2400u);
    ASSERT_EQ(port.switchPoints.size(), 1u);
    EXPECT_EQ(port.switchPoints[0].port, 3);
    EXPECT_EQ(port.switchPoints[0].offset, 13);
    EXPECT_EQ(port.switchPoints[0].type, 0);
}

TEST(PixelStringOutput, FramesGoThroughTheMapAndTheBrightnessTable) {
    PixelString port;
    ASSERT_TRUE(port.Init(json(R"({"portNumber": 0, "virtualStrings": [
        {"startChannel": 0, "pixelCount": 2, "nullNodes": 1, "colorOrder": "GRB", "brightness": 50, "gamma": "2.2"},
        {"startChannel": 6, "pixelCount": 1, "endNulls": 1, "colorOrder": "RGB", "brightness": 100, "gamma": 1.0}]})")));
    std::vector<uint8_t> data = channelBuffer();
    const uint8_t source[] = { 255, 128, 64, 200, 1, 0, 7, 8, 9 };
    std::copy(std::begin(source), std::end(source), data.begin());

    // The pixel 255 128 64 goes out in GRB order as 128, 255, 64, which the table turns into 28,
    // 128, 6; the pixel 200 1 0 becomes 0, 75, 0. The second string passes 7 8 9 unchanged, which
    // shows that its table is separate from the first one's. The zeros at both ends are the null
    // pixels.
    const uint8_t* out = port.prepareOutput(data.data());
    // The frame is built in the port's own buffer, so the pointer is good only while the port
    // lives, and a later call may overwrite what it points to.
    ASSERT_EQ(out, port.outputBytes.data());
    // Brightness 50 and gamma 2.2 turn 255, 200, 128, 64, 1 into 128, 75, 28, 6, 0.
    const std::vector<uint8_t> expected = { 0, 0, 0, 28, 128, 6, 0, 75, 0, 7, 8, 9, 0, 0, 0 };
    EXPECT_EQ(std::vector<uint8_t>(out, out + port.outputByteCount), expected);
}

TEST(PixelStringRead, BrightnessAndGammaAreHeldToTheirRanges) {
    struct Case {
        std::string members;
        int brightness;
        float gamma;
        std::vector<int> table; // entries 0, 128, 254, 255
    };
    // A brightness out of range is replaced by 100, not by the nearest limit: 150 and -1 both give
    // 100. Gamma goes to a limit: 75 becomes 50, while 0, a missing value and unreadable text
    // become 0.01. A table entry is brightness / 100 x 255 x (value / 255) ^ gamma, rounded. With
    // 80 and 0.01, entry 128 is 204 x 0.993 = 203; with 100 and 50, entry 254 is 255 x 0.822 =
    // 210.
    const Case cases[] = {
        { R"("brightness": 150, "gamma": "1.0")", 100, 1.0f, { 0, 128, 254, 255 } },
        { R"("brightness": -1, "gamma": 1)", 100, 1.0f, { 0, 128, 254, 255 } },
        { R"("brightness": 80, "gamma": 0)", 80, 0.01f, { 0, 203, 204, 204 } },
        { R"("brightness": 80)", 80, 0.01f, { 0, 203, 204, 204 } },
        { R"("brightness": 80, "gamma": "not a number")", 80, 0.01f, { 0, 203, 204, 204 } },
        { R"("brightness": 100, "gamma": "75")", 100, 50.0f, { 0, 0, 210, 255 } },
    };
    for (const Case& c : cases) {
        PixelString port;
        VirtualString vs;
        ASSERT_TRUE(port.ReadVirtualString(json(R"({"startChannel": 0, "pixelCount": 1, )" + c.members + "}"), vs))
            << c.members;
        EXPECT_EQ(vs.brightness, c.brightness) << c.members;
        EXPECT_FLOAT_EQ(vs.gamma, c.gamma) << c.members;
        // The outer parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments.
        EXPECT_EQ((std::vector<int>{ vs.brightnessTable[0], vs.brightnessTable[128], vs.brightnessTable[254],
                                     vs.brightnessTable[255] }),
                  c.table)
            << c.members;
    }
}

TEST(PixelStringRead, UnknownColourOrdersFallBackToRGB) {
    // An order is matched as a whole and in upper case, so rgb falls back just as XYZ does. The
    // string is still accepted: a bad order changes the colours but does not stop the port.
    for (const char* order : { "rgb", "XYZ", "RGWB", "RG", "RGBWW" }) {
        PixelString port;
        VirtualString vs;
        ASSERT_TRUE(port.ReadVirtualString(
            json(std::string(R"({"startChannel": 0, "pixelCount": 1, "colorOrder": ")") + order + "\"}"), vs))
            << order;
        EXPECT_EQ(vs.colorOrder, ZUVColorOrder::kColorOrderRGB) << order;
    }
    PixelString port;
    VirtualString vs;
    // A single letter is not an unknown order: B, like W in the map tests, means one channel per
    // node.
    ASSERT_TRUE(port.ReadVirtualString(json(R"({"startChannel": 0, "pixelCount": 1, "colorOrder": "B"})"), vs));
    EXPECT_EQ(vs.colorOrder, ZUVColorOrder::kColorOrderONE);
    EXPECT_EQ(vs.channelsPerNode(), 1);
}

TEST(PixelStringRead, InvalidStringsAreRefusedWithTheirCondition) {
    struct Case {
        std::string members;
        std::string condition;
    };
    // The condition is the text the warning must carry; an empty one marks a string that must be
    // accepted. Sums are limited too: 1598 + 2 + 1 = 1601 is refused though each count passes by
    // itself. The channel limit of 8388608 applies to the end of the source range: 8388600 + 3 x 3
    // = 8388609 is too far, 8388605 + 3 = 8388608 just fits. Two pixels in a group of 2 read one
    // source pixel, here a single channel, so 8388606 is accepted.
    const Case cases[] = {
        { R"("startChannel": 0, "pixelCount": -1)", "vs.pixelCount < 0" },
        { R"("startChannel": 0, "pixelCount": 1601)", "vs.pixelCount > MAX_PIXEL_STRING_LENGTH" },
        { R"("startChannel": -3, "pixelCount": 1)", "vs.startChannel < 0" },
        { R"("startChannel": 8388609, "pixelCount": 1)", "vs.startChannel > ZUVD_MAX_CHANNELS" },
        { R"("startChannel": 0, "pixelCount": 1, "nullNodes": -1)", "vs.startNulls < 0" },
        { R"("startChannel": 0, "pixelCount": 1, "nullNodes": 1601)", "vs.startNulls > MAX_PIXEL_STRING_LENGTH" },
        { R"("startChannel": 0, "pixelCount": 1, "endNulls": -2)", "vs.endNulls < 0" },
        { R"("startChannel": 0, "pixelCount": 1, "endNulls": 1700)", "vs.endNulls > MAX_PIXEL_STRING_LENGTH" },
        { R"("startChannel": 0, "pixelCount": 1598, "nullNodes": 2, "endNulls": 1)",
          "(vs.startNulls + vs.pixelCount + vs.endNulls) > MAX_PIXEL_STRING_LENGTH" },
        { R"("startChannel": 0, "pixelCount": 2, "reverse": -1)", "vs.reverse < 0" },
        { R"("startChannel": 0, "pixelCount": 2, "reverse": 2)", "vs.reverse > 1" },
        { R"("startChannel": 0, "pixelCount": 2, "groupCount": -1)", "vs.groupCount < 0" },
        { R"("startChannel": 0, "pixelCount": 2, "groupCount": 3)", "vs.groupCount > vs.pixelCount" },
        { R"("startChannel": 0, "pixelCount": 2, "zigZag": 3)", "vs.zigZag > vs.pixelCount" },
        { R"("startChannel": 0, "pixelCount": 2, "zigZag": -1)", "vs.zigZag < 0" },
        // Channels past the end of the channel-data buffer.
        { R"("startChannel": 8388600, "pixelCount": 3)", "(vs.startChannel + source channels) > ZUVD_MAX_CHANNELS" },
        { R"("startChannel": 8388605, "pixelCount": 1, "colorOrder": "RGBW")",
          "(vs.startChannel + source channels) > ZUVD_MAX_CHANNELS" },
        { R"("startChannel": 8388608, "pixelCount": 1)", "(vs.startChannel + source channels) > ZUVD_MAX_CHANNELS" },
        { R"("startChannel": 8388606, "pixelCount": 2, "groupCount": 2, "colorOrder": "W")",
          "" }, // one source channel: fits
        { R"("startChannel": 8388605, "pixelCount": 1)", "" },
        { R"("startChannel": "ten", "pixelCount": 1)", "'startChannel' is not a number" },
        { R"("startChannel": 0, "pixelCount": [1])", "'pixelCount' is not a number" },
        { R"("startChannel": 0, "pixelCount": 1e12)", "'pixelCount' is out of range" },
    };
    for (const Case& c : cases) {
        PixelString port;
        const bool ok = port.Init(json(onePort(c.members)));
        if (c.condition.empty()) {
            EXPECT_TRUE(ok) << c.members;
            // The accepted strings have no null pixels, so each map entry must be a real channel;
            // the highest here is 8388605 + 2 = 8388607.
            for (int index : port.sourceIndexMap) {
                EXPECT_LT(index, static_cast<int>(ZUV_MAX_CHANNELS)) << c.members;
            }
            continue;
        }
        EXPECT_FALSE(ok) << c.members;
        EXPECT_TRUE(hasWarning("Invalid PixelString Config: " + c.condition)) << c.condition;
    }
}

TEST(PixelStringRead, AnEmptyStringReadsAsNothing) {
    PixelString port;
    VirtualString vs;
    ASSERT_TRUE(port.ReadVirtualString(
        json(R"({"startChannel": 99, "pixelCount": 0, "reverse": 5, "colorOrder": "GRBW", "description": "spare"})"),
        vs));
    // With a pixel count of 0 the other settings are not used: reverse 5 would be refused in a
    // string with pixels, start channel 99 reads as 0, and GRBW leaves three channels per node and
    // no white position. The description is kept.
    EXPECT_EQ(vs.startChannel, 0);
    EXPECT_EQ(vs.reverse, 0);
    EXPECT_EQ(vs.whitePosition, -1);
    EXPECT_EQ(vs.description, "spare");
    EXPECT_EQ(vs.channelsPerNode(), 3);
}

TEST(PixelStringPort, APortWithoutStringsGetsOneEmptyString) {
    for (const char* text : { R"({"portNumber": 1})", R"({"portNumber": 1, "virtualStrings": []})",
                              R"({"portNumber": 1, "virtualStrings": [{"pixelCount": 0}]})" }) {
        PixelString port;
        ASSERT_TRUE(port.Init(json(text))) << text;
        // Whether the list is missing, empty or holds an empty string, one virtual string remains,
        // so the first element of the list can be read in each case.
        ASSERT_EQ(port.virtualStrings.size(), 1u) << text;
        EXPECT_EQ(port.outputByteCount, 0) << text;
        EXPECT_TRUE(port.switchPoints.empty()) << text;
        std::vector<uint8_t> data = channelBuffer();
        // A port with nothing to send still returns a pointer, so null cannot be used as the sign
        // of an empty frame.
        EXPECT_NE(port.prepareOutput(data.data()), nullptr);
    }
}

TEST(PixelStringPort, MalformedPortsAreRefused) {
    // Each text is valid JSON of the wrong shape: an array for the port, text for its number, an
    // object for the list, a number for a string. Init has to return false here and not let a type
    // error from the JSON library escape.
    for (const char* text : { R"([1, 2])", R"({"portNumber": "one"})", R"({"virtualStrings": {"pixelCount": 3}})",
                              R"({"virtualStrings": [7]})" }) {
        PixelString port;
        EXPECT_FALSE(port.Init(json(text))) << text;
    }
}

// The port's name for the output monitor counts from 1: numbers that cannot
// be a port are refused before anything is named after them.
TEST(PixelStringPort, PortNumbersThatCannotBeAPortAreRefused) {
    const Json::Value pins = json(R"({"row": 1})");
    const std::string highest = std::to_string(PixelString::kMaxPortNumber);
    const std::string beyond = std::to_string(PixelString::kMaxPortNumber + 1);
    // The first number is the largest int, and adding 1 to it for the name would overflow. The
    // last is one past the limit, while the port after the loop takes the limit itself, so
    // kMaxPortNumber is inclusive.
    for (const std::string& number :
         { std::string("2147483647"), std::string("-1"), std::string("-2147483648"), beyond }) {
        PixelString port;
        const std::string text = R"({"portNumber": )" + number + R"(, "virtualStrings": []})";
        EXPECT_FALSE(port.Init(json(text), &pins)) << text;
        EXPECT_TRUE(hasWarning("Invalid PixelString Config: 'portNumber' is out of range")) << text;
    }
    PixelString last;
    EXPECT_TRUE(last.Init(json(R"({"portNumber": )" + highest + R"(, "virtualStrings": []})"), &pins));
    EXPECT_EQ(last.portNumber, PixelString::kMaxPortNumber);
}

TEST(PixelStringPort, RegistersWithTheOutputMonitorWhenPinsAreGiven) {
    const int groupsBefore = OutputMonitor::INSTANCE.GetGroupCount();
    PixelString port;
    const Json::Value pins = json(R"({"group": 7})");
    ASSERT_TRUE(port.Init(json(onePort(R"("startChannel": 0, "pixelCount": 1)")), &pins));
    // Groups count from 0, so group 7 means at least 8 groups. An earlier test may have registered
    // more with the shared monitor, hence the larger of the two numbers.
    EXPECT_EQ(OutputMonitor::INSTANCE.GetGroupCount(), std::max(groupsBefore, 8));
}

// ---- smart receivers ----

namespace {

// A copy of the values the receiver tests compare. The port is gone once receiverPort() returns,
// and pointers such as mapStart would then point at freed memory.
struct ReceiverPort {
    std::vector<int> map;
    std::vector<std::vector<int>> switchPoints; // offset, type
    int receiverKind;
    bool receiversAllowed;
    std::vector<int> receiverIndices;
};

ReceiverPort receiverPort(const std::string& text, bool allowed = true) {
    PixelString port(allowed);
    // This has to be an EXPECT: the ASSERT macros return without a value and so cannot be used in
    // a function that returns one.
    EXPECT_TRUE(port.Init(json(text))) << text;
    ReceiverPort r{ port.sourceIndexMap, {}, port.receiverKind, port.receiversAllowed, {} };
    for (const GPIOCommand& g : port.switchPoints) {
        // differentialPort() writes port number 2, which each switch point has to carry.
        EXPECT_EQ(g.port, 2);
        r.switchPoints.push_back({ g.offset, g.type });
    }
    for (const VirtualString& vs : port.virtualStrings) {
        r.receiverIndices.push_back(vs.receiverIndex);
    }
    return r;
}

std::vector<int> repeat(int value, int count) {
    return std::vector<int>(count, value);
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const std::vector<int>& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

const char* kString1 = R"({"startChannel": 0, "pixelCount": 1, "brightness": 100, "gamma": 1})";
const char* kString2 = R"({"startChannel": 30, "pixelCount": 1, "brightness": 100, "gamma": 1})";

std::string differentialPort(int type, const std::string& members) {
    return R"({"portNumber": 2, "differentialType": )" + std::to_string(type) + ", " + members + "}";
}

} // namespace

TEST(PixelStringReceivers, TypeTwoPutsATenByteMarkerBeforeTheSecondReceiver) {
    // Type 5 gives two receivers of kind 2. The marker between them is a virtual string of its
    // own, so two configured strings become three.
    const ReceiverPort r = receiverPort(differentialPort(5, std::string(R"("virtualStrings": [)") + kString1 +
                                                                R"(], "virtualStringsB": [)" + kString2 + "]"));
    EXPECT_EQ(r.receiverKind, 2);
    EXPECT_TRUE(r.receiversAllowed);
    EXPECT_EQ(r.map, concat({ { 0, 1, 2 }, repeat(Z, 10), { 30, 31, 32 } }));
    // A switch point marks the end of a stretch of output: 3 ends the first string, 3 + 10 = 13
    // the marker, with type 1, and 13 + 3 = 16 the second string.
    EXPECT_EQ(r.switchPoints, (std::vector<std::vector<int>>{ { 3, 0 }, { 13, 1 }, { 16, 0 } }));
    // 255 says that the string is no marker; a marker holds the number of the receiver that
    // follows it.
    EXPECT_EQ(r.receiverIndices, (std::vector<int>{ 255, 1, 255 }));
}

TEST(PixelStringReceivers, TypeOneStartsWithAMarkerAndBracketsItsOffBlocks) {
    // Type 2 gives two receivers of kind 1. Here the first receiver has a marker as well, so the
    // first pixel byte is at offset 36.
    const ReceiverPort r = receiverPort(differentialPort(2, std::string(R"("virtualStrings": [)") + kString1 +
                                                                R"(], "virtualStringsB": [)" + kString2 + "]"));
    EXPECT_EQ(r.receiverKind, 1);
    // Receiver 0: 18 on, 18 off; receiver 1: 18 off, 36 on, 18 off.
    EXPECT_EQ(r.map, concat({ repeat(F, 18),
                              repeat(Z, 18),
                              { 0, 1, 2 },
                              repeat(Z, 18),
                              repeat(F, 36),
                              repeat(Z, 18),
                              { 30, 31, 32 } }));
    // Type 1 ends an off block and type 0 anything else, so the second marker needs three points:
    // 39 + 18 = 57, 57 + 36 = 93 and 93 + 18 = 111.
    EXPECT_EQ(r.switchPoints, (std::vector<std::vector<int>>{
                                  { 18, 0 }, { 36, 1 }, { 39, 0 }, { 57, 1 }, { 93, 0 }, { 111, 1 }, { 114, 0 } }));
    EXPECT_EQ(r.receiverIndices, (std::vector<int>{ 0, 255, 1, 255 }));
}

TEST(PixelStringReceivers, EmptyReceiversGetANullPixelOrLoseTheirMarker) {
    // Three type-2 receivers: the first and second have no strings and get a
    // null pixel; the last has none either and its marker goes again.
    const ReceiverPort none = receiverPort(differentialPort(6, R"("virtualStrings": [], "virtualStringsC": [])"));
    EXPECT_EQ(none.map.size(), 0u) << "no strings at all: one empty string";

    // Only the second receiver has a string. The null pixel of the first is a string that starts
    // at Z, so it reads Z, Z + 1 and Z + 2, where marker bytes and null nodes all read Z. Those
    // three spare bytes must be 0 for the pixel to stay dark.
    const ReceiverPort r = receiverPort(differentialPort(6, std::string(R"("virtualStringsB": [)") + kString2 + "]"));
    EXPECT_EQ(r.map, concat({ { Z, Z + 1, Z + 2 }, repeat(Z, 10), { 30, 31, 32 } }));

    const ReceiverPort middle = receiverPort(differentialPort(6, std::string(R"("virtualStrings": [)") + kString1 +
                                                                     R"(], "virtualStringsC": [)" + kString2 + "]"));
    EXPECT_EQ(middle.map, concat({ { 0, 1, 2 }, repeat(Z, 10), { Z, Z + 1, Z + 2 }, repeat(Z, 10), { 30, 31, 32 } }));
}

TEST(PixelStringReceivers, NullPixelsAndMarkersSendZeroAndFull) {
    PixelString port(true);
    ASSERT_TRUE(port.Init(json(differentialPort(1, std::string(R"("virtualStrings": [)") + kString1 + "]"))));
    // The marker gets its values through the map like any other byte: 18 bytes of 255 appear
    // because this buffer holds 255 at F. Type 1 is a single receiver, with 18 + 18 marker bytes
    // before the pixel.
    std::vector<uint8_t> data = channelBuffer();
    data[0] = 1;
    data[1] = 2;
    data[2] = 3;
    const uint8_t* out = port.prepareOutput(data.data());
    std::vector<uint8_t> expected(18, 255);
    expected.resize(36, 0);
    expected.insert(expected.end(), { 1, 2, 3 });
    EXPECT_EQ(std::vector<uint8_t>(out, out + port.outputByteCount), expected);
}

TEST(PixelStringReceivers, VersionFiveReceiversHaveNoMarkerBytes) {
    PixelString port(true);
    ASSERT_TRUE(port.Init(json(differentialPort(11, std::string(R"("virtualStrings": [)") + kString1 +
                                                        R"(], "virtualStringsB": [)" + kString2 + "]"))));
    EXPECT_EQ(port.receiverKind, 3);
    // The marker is still an entry in the list and carries its receiver number, but it maps no
    // bytes, so three entries share a map of six.
    ASSERT_EQ(port.virtualStrings.size(), 3u);
    EXPECT_TRUE(port.virtualStrings[1].isVortanV5SmartReceiver());
    EXPECT_EQ(port.virtualStrings[1].receiverIndex, 1);
    EXPECT_EQ(port.sourceIndexMap, (std::vector<int>{ 0, 1, 2, 30, 31, 32 }));
}

TEST(PixelStringReceivers, MoreReceiversThanStringKeysStopAtTheSixth) {
    PixelString port(true);
    ASSERT_TRUE(port.Init(json(differentialPort(40, std::string(R"("virtualStrings": [)") + kString1 +
                                                        R"(], "virtualStringsF": [)" + kString2 + "]"))));
    int markers = 0;
    for (const VirtualString& vs : port.virtualStrings) {
        markers += vs.isSmartReceiver();
    }
    // Reading ends with the key virtualStringsF. That makes six receivers and five markers, one
    // before each receiver after the first; the markers of the empty receivers between stay
    // because the last one has a string.
    EXPECT_EQ(markers, 5);
    EXPECT_EQ(port.virtualStrings.back().startChannel, 30);
}

TEST(PixelStringReceivers, OwnersThatAllowNoReceiversIgnoreTheType) {
    // With receivers not allowed, virtualStringsB is not used either, so the map holds the first
    // string alone.
    const ReceiverPort r = receiverPort(differentialPort(5, std::string(R"("virtualStrings": [)") + kString1 +
                                                                R"(], "virtualStringsB": [)" + kString2 + "]"),
                                        false);
    EXPECT_EQ(r.receiverKind, 0);
    EXPECT_FALSE(r.receiversAllowed);
    EXPECT_EQ(r.map, (std::vector<int>{ 0, 1, 2 }));
}

// ---- automatic overlay models ----

namespace {

// The port number is 0 for each port built here. The number in a planned name comes from the
// port's place in the list, as String-2A-1 for a second port shows.
std::unique_ptr<PixelString> portOf(const std::string& strings, bool receivers = false, int type = 0) {
    auto port = std::make_unique<PixelString>(receivers);
    std::string text = R"({"portNumber": 0, )" + strings;
    if (type) {
        text += R"(, "differentialType": )" + std::to_string(type);
    }
    EXPECT_TRUE(port->Init(json(text + "}"))) << text;
    return port;
}

std::string str(int start, int pixels, const std::string& extra = "") {
    return R"({"startChannel": )" + std::to_string(start) + R"(, "pixelCount": )" + std::to_string(pixels) +
           R"(, "brightness": 100, "gamma": 1)" + extra + "}";
}

// Puts a model on one line so that a plan can be compared as a list of texts: "String-1 0+30 cpn 3
// H BL x1" is 30 channels from channel 0, three per node, in one string.
std::string describe(const AutoOverlayModel& m) {
    return m.name + " " + std::to_string(m.startChannel) + "+" + std::to_string(m.channelCount) + " cpn " +
           std::to_string(m.channelsPerNode) + " " + m.orientation + " " + m.startCorner + " x" +
           std::to_string(m.stringCount);
}

std::vector<std::string> plan(const std::vector<std::unique_ptr<PixelString>>& ports) {
    std::vector<PixelString*> raw;
    for (const auto& p : ports) {
        raw.push_back(p.get());
    }
    std::vector<std::string> out;
    for (const AutoOverlayModel& m : PlanAutoOverlayModels(raw)) {
        out.push_back(describe(m));
    }
    return out;
}

} // namespace

TEST(PixelStringModels, UnnamedStringsAreNamedByPortLetterAndCounter) {
    std::vector<std::unique_ptr<PixelString>> ports;
    ports.push_back(portOf(R"("virtualStrings": [)" + str(0, 10) + "]"));
    ports.push_back(
        portOf(R"("virtualStrings": [)" + str(30, 5) + "," + str(45, 5, R"(, "colorOrder": "RGBW")") + "]"));
    // A string alone on its port needs no letter or counter. The channel count follows the colour
    // order: 5 pixels of RGBW make 20.
    EXPECT_EQ(plan(ports), (std::vector<std::string>{ "String-1 0+30 cpn 3 H BL x1", "String-2A-1 30+15 cpn 3 H BL x1",
                                                      "String-2A-2 45+20 cpn 4 H BL x1" }));
}

TEST(PixelStringModels, StrandSuffixesJoinStringsIntoOneModel) {
    std::vector<std::unique_ptr<PixelString>> ports;
    ports.push_back(portOf(R"("virtualStrings": [)" + str(300, 50, R"(, "description": "Arch-str-2")") + "]"));
    ports.push_back(portOf(R"("virtualStrings": [)" + str(150, 50, R"(, "description": "Arch-str-1")") + "]"));
    ports.push_back(portOf(R"("virtualStrings": [)" + str(600, 20, R"(, "description": "Mega Tree")") + "," +
                           str(700, 20, R"(, "description": "Mega Tree")") + "]"));
    ports.push_back(portOf(R"("virtualStrings": [)" + str(1000, 10, R"(, "description": "Vertical-str-x")") + "," +
                           str(1100, 10, R"(, "description": "Odd-str-0")") + "," +
                           str(1200, 10, R"(, "description": "Far-str-999999999")") + "]"));
    ports.push_back(
        portOf(R"("virtualStrings": [)" + str(2000, 10, R"(, "groupCount": 3, "description": "Grouped")") + "]"));
    // Suffixes such as -str-1 are cut off, and strings left with the same name join even across
    // ports: 150 to 299 and 300 to 449 give 150+300. Equal descriptions join too, and the model
    // covers the gap between its strings: 600 up to 700 + 60 = 760 is 160 channels. A suffix of 0
    // or of letters stays in the name. The string count is the number of strings found, so
    // -str-999999999 still gives x1. The list is in order of name.
    EXPECT_EQ(plan(ports),
              (std::vector<std::string>{ "Arch 150+300 cpn 3 H BL x2", "Far 1200+30 cpn 3 H BL x1",
                                         "Grouped 2000+10 cpn 3 H BL x1", "Mega Tree 600+160 cpn 3 V BL x2",
                                         "Odd-str-0 1100+30 cpn 3 H BL x1", "Vertical-str-x 1000+30 cpn 3 V BL x1" }));
}

TEST(PixelStringModels, ReceiverMarkersAdvanceTheLetterAndMakeNoModel) {
    std::vector<std::unique_ptr<PixelString>> ports;
    ports.push_back(portOf(R"("virtualStrings": [)" + str(0, 10) + "," + str(30, 10) + R"(], "virtualStringsB": [)" +
                               str(60, 10) + "]",
                           true, 5));
    // Port 1: String-1A-1, String-1A-2, the marker String-1A-3, then the
    // second receiver's string String-1B-1.
    EXPECT_EQ(plan(ports),
              (std::vector<std::string>{ "String-1A-1 0+30 cpn 3 H BL x1", "String-1A-2 30+30 cpn 3 H BL x1",
                                         "String-1B-1 60+30 cpn 3 H BL x1" }));

    // An empty first receiver is a null pixel: it is named, but no model
    // writes the spare bytes it reads.
    ports.clear();
    ports.push_back(portOf(R"("virtualStringsB": [)" + str(60, 10) + "]", true, 5));
    // The letter is B although this is the first string with pixels: it follows the receiver, and
    // the null pixel and the marker before it were counted.
    EXPECT_EQ(plan(ports), (std::vector<std::string>{ "String-1B-1 60+30 cpn 3 H BL x1" }));
}

TEST(PixelStringModels, EmptyStringsMakeNoModel) {
    std::vector<std::unique_ptr<PixelString>> ports;
    ports.push_back(portOf(R"("virtualStrings": [{"pixelCount": 0, "description": "Spare"}])"));
    EXPECT_TRUE(plan(ports).empty());
}

TEST(PixelStringModels, AutomaticModelsJoinTheOverlayManagerUnlessTheyExist) {
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    manager.Cleanup();
    std::vector<std::unique_ptr<PixelString>> owned;
    owned.push_back(portOf(R"("virtualStrings": [)" + str(300, 50, R"(, "description": "Arch-str-2")") + "," +
                           str(0, 10, R"(, "description": "Roof")") + "]"));
    owned.push_back(portOf(R"("virtualStrings": [)" + str(150, 50, R"(, "description": "Arch-str-1")") + "]"));
    const std::vector<PixelString*> ports = { owned[0].get(), owned[1].get() };

    // This model has to exist before the automatic step. Its start channel, 9000, differs from the
    // string's 0, so a replaced model would show.
    manager.addAutoOverlayModel("Roof", 9000, 30, 3, "H", "TL", 1, 1);
    PixelString::AutoCreateOverlayModels(ports);
    PixelOverlayModel* arch = manager.getModel("Arch");
    ASSERT_NE(arch, nullptr);
    EXPECT_EQ(arch->getStartChannel(), 150);
    EXPECT_EQ(arch->getChannelCount(), 300);
    // 300 channels / 3 per node / 2 strings = 50 nodes in a row, with one row for each string.
    EXPECT_EQ(arch->getWidth(), 50); // two strings of 50 nodes
    EXPECT_EQ(arch->getHeight(), 2);
    ASSERT_NE(manager.getModel("Roof"), nullptr);
    EXPECT_EQ(manager.getModel("Roof")->getStartChannel(), 9000) << "an existing model is kept";

    // The models made above have to go first, or the check for a missing Arch would say nothing
    // about autoCreate.
    manager.Cleanup();
    manager.autoCreate = false;
    PixelString::AutoCreateOverlayModels(ports);
    EXPECT_EQ(manager.getModel("Arch"), nullptr);
    manager.Cleanup();
}
