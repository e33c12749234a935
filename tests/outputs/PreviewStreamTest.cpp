// The texts of the HTTP preview stream.
#include "PreviewStream.h"

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A three-channel RGB pixel reading channels 3 i to 3 i + 2 and drawn at
// bytes 3 i to 3 i + 2 of the screen buffer.
virtualDisplayPixel pixel(int i, int x, int y) {
    virtualDisplayPixel p;
    p.x = x;
    p.y = y;
    p.channel = 3 * i;
    p.r = 3 * i;
    p.g = 3 * i + 1;
    p.b = 3 * i + 2;
    return p;
}

// The index of a character is its value, 0 to 63. Value order is not byte order: + and / stand for
// 62 and 63 but sort before 0 in ASCII, which matters wherever keys are sorted as text.
const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";

struct Encoded {
    bool changed;
    std::string data;
};

// Plays one client over successive frames. The buffer of sent colours lives as long as the object,
// so each frame is encoded against those before it. It starts at zero, which stands for an
// all-black screen.
class Stream {
public:
    // The buffer is sized from the member, as the parameter has been moved from by then. This
    // relies on m_pixels being declared before m_sent.
    Stream(std::vector<virtualDisplayPixel> pixels, int previewHeight) :
        m_pixels(std::move(pixels)),
        m_sent(m_pixels.size() * 3, 0) {
        m_encoder.SetPixels(m_pixels, previewHeight);
    }
    Encoded frame(const std::vector<unsigned char>& channels) {
        Encoded e;
        // Only a bare pointer is passed on, so channels must hold three bytes for each pixel.
        e.changed = m_encoder.Encode(m_pixels, channels.data(), m_sent.data(), e.data);
        return e;
    }
    const PreviewChangeEncoder& encoder() const { return m_encoder; }

private:
    std::vector<virtualDisplayPixel> m_pixels;
    std::vector<unsigned char> m_sent;
    PreviewChangeEncoder m_encoder;
};

} // namespace

TEST(PreviewStream, OnePixelEventIsTheKnownChunk) {
    // Preview 100 x 50, a pixel at x 3, y 0 showing 255, 128, 0.
    Stream s({ pixel(0, 3, 0) }, 50);
    // Colours drop to six bits: 255 >> 2 = 63 is /, 128 >> 2 = 32 is W, 0 is 0. The position is x
    // 3 as 03 and 50 - 0 = 50 as 0o, y being counted from the preview height.
    const Encoded e = s.frame({ 255, 128, 0 });
    ASSERT_TRUE(e.changed);
    EXPECT_EQ(e.data, "/W0:030o");
    // The length 29 is hex for 41 bytes: 7 for the id line, 16 for the event line, 16 for the data
    // line and 2 for the blank line. The last line break closes the chunk and is not counted.
    EXPECT_EQ(PreviewChunk(PreviewEventText(0, e.data)), "29\r\nid: 0\r\nevent: message\r\ndata: /W0:030o\r\n\r\n\r\n");
    EXPECT_EQ(s.encoder().ChangedPixels(), 1);
    EXPECT_EQ(s.encoder().Groups(), 1);
}

TEST(PreviewStream, OnlyChangesOfTheSixBitColourAreSent) {
    Stream s({ pixel(0, 1, 1), pixel(1, 2, 1) }, 10);
    struct Step {
        std::vector<unsigned char> channels;
        const char* data; // empty: nothing to send
    };
    const Step steps[] = {
        { { 0, 0, 0, 0, 0, 0 }, "" },                  // black is what a new client has
        { { 254, 0, 0, 254, 0, 0 }, "/00:0109;0209" }, // one colour: one group, map order
        { { 255, 1, 3, 255, 0, 0 }, "" },              // 254 -> 255 and 0 -> 3 stay 63 and 0
        { { 255, 4, 0, 255, 0, 0 }, "/10:0109" },      // 4 >> 2 = 1
        { { 255, 4, 0, 255, 4, 0 }, "/10:0209" },
    };
    // The steps share one stream and depend on their order, since each expects only what differs
    // from the step before.
    for (const Step& step : steps) {
        const Encoded e = s.frame(step.channels);
        EXPECT_EQ(e.changed, *step.data != '\0') << step.data;
        EXPECT_EQ(e.data, step.data);
    }
}

TEST(PreviewStream, GroupsStandInByteOrderOfTheirKeys) {
    // Keys, in map order: "a00" (36), "001", "/00" (63), "A00" (10), "+00"
    // (62), "0+0", "00/" and "001" again.
    const int reds[] = { 36 * 4, 0, 63 * 4, 10 * 4, 62 * 4, 0, 0, 0 };
    const int greens[] = { 0, 0, 0, 0, 0, 62 * 4, 0, 0 };
    const int blues[] = { 0, 1 * 4, 0, 0, 0, 0, 63 * 4, 1 * 4 };
    std::vector<virtualDisplayPixel> pixels;
    std::vector<unsigned char> channels;
    for (int i = 0; i < 8; ++i) {
        pixels.push_back(pixel(i, i, 0));
        // The factor 4 undoes the shift by two, so 36 * 4 = 144 becomes digit 36 again, and the
        // largest, 63 * 4 = 252, still fits a byte. Pixels 1 and 7 share a colour, which makes 7
        // groups out of 8 pixels.
        channels.insert(channels.end(), { (unsigned char)reds[i], (unsigned char)greens[i], (unsigned char)blues[i] });
    }
    Stream s(pixels, 1);
    EXPECT_EQ(s.frame(channels).data, "+00:0401|/00:0201|0+0:0501|00/:0601|001:0101;0701|A00:0301|a00:0001");
    EXPECT_EQ(s.encoder().Groups(), 7);
}

TEST(PreviewStream, ManyColoursMatchAPlainSortByKeyText) {
    // The fixed seed gives the same frames on every run. The reference below lists all pixels, so
    // it equals the encoder's text only while every pixel's six-bit colour differs from the
    // previous frame, or from black in the first round.
    std::mt19937 random(7);
    std::vector<virtualDisplayPixel> pixels;
    for (int i = 0; i < 5000; ++i) {
        pixels.push_back(pixel(i, i % 300, i / 300));
    }
    Stream s(pixels, 40);
    for (int round = 0; round < 3; ++round) {
        std::vector<unsigned char> channels(pixels.size() * 3);
        for (auto& c : channels) {
            c = static_cast<unsigned char>(random() % 256);
        }
        // The reference: keys as texts in a sorted map, positions in order.
        std::map<std::string, std::string> groups;
        for (size_t i = 0; i < pixels.size(); ++i) {
            const std::string key = { kDigits[channels[3 * i] >> 2], kDigits[channels[3 * i + 1] >> 2],
                                      kDigits[channels[3 * i + 2] >> 2] };
            std::string& g = groups[key];
            g += (g.empty() ? "" : ";") + PreviewPositionText(pixels[i].x, 40 - pixels[i].y);
        }
        std::string expected;
        for (const auto& [key, positions] : groups) {
            expected += (expected.empty() ? "" : "|") + key + ":" + positions;
        }
        EXPECT_EQ(s.frame(channels).data, expected);
        EXPECT_EQ(s.encoder().Groups(), static_cast<int>(groups.size()));
    }
}

// Two base-64 digits reach 4095 and three reach 262143. Both coordinates take the same width, so
// one that needs three digits widens the other: 4100 = 4096 + 4 is 104, and 10 beside it becomes
// 00A.
TEST(PreviewStream, PositionsTakeFourOrSixDigits) {
    struct Case {
        int x, y;
        const char* text;
    };
    const Case table[] = {
        { 3, 50, "030o" },
        { 0, 4095, "00//" },   // y fills the short form
        { 4094, 1, "/+01" },   // the largest x of the short form
        { 4095, 1, "0//001" }, // from here x takes three digits
        { 4100, 10, "10400A" },
        { 5, 4096, "005100" }, // a y the short form cannot hold
        { 262143, 262143, "//////" },
    };
    for (const Case& c : table) {
        EXPECT_EQ(PreviewPositionText(c.x, c.y), c.text) << c.x << "," << c.y;
    }
}

TEST(PreviewStream, ChunkLengthIsLowercaseHexWithoutLeadingZeros) {
    for (auto [size, prefix] :
         { std::pair<size_t, const char*>{ 9, "9\r\n" }, { 255, "ff\r\n" }, { 4096, "1000\r\n" } }) {
        const std::string chunk = PreviewChunk(std::string(size, 'x'));
        EXPECT_EQ(chunk.substr(0, strlen(prefix)), prefix);
        // The prefix gives the payload size alone; the 2 is the closing line break.
        EXPECT_EQ(chunk.size(), strlen(prefix) + size + 2);
        EXPECT_EQ(chunk.substr(chunk.size() - 2), "\r\n");
    }
}

// Date and version are passed in, which makes an exact comparison possible. The final empty line
// ends the head.
TEST(PreviewStream, ResponseHeadIsExact) {
    EXPECT_EQ(PreviewResponseHead("Sat Dec 12 18:54:44 UTC 2026", "1.0-gabc"),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/event-stream;charset=UTF-8\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Connection: close\r\n"
              "Date: Sat Dec 12 18:54:44 UTC 2026\r\n"
              "Server: zuvd\r\n"
              "X-Powered-By: ZUV/1.0-gabc\r\n"
              "Cache-Control: no-cache, private\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Credentials: true\r\n"
              "\r\n");
}
