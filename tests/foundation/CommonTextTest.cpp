/*
 * Exercises small text helpers: tag extraction, keyword replacement, base64, host-specific file
 * names, prefix and suffix replacement, and bit reversal. Most tests walk a table of cases, and
 * SCOPED_TRACE names the row that failed, so a new edge case is usually one more row. The file
 * name tests create real files in a temporary directory, because the answer depends on which
 * variants exist. No test relies on state left by another.
 */
#include "common.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "version.h"

TEST(SimpleTags, XmlTag) {
    EXPECT_EQ(getSimpleXMLTag("<r><a> x </a></r>", "a"), "x");
    // A closing tag counts only after the opening one, and a missing closer gives an empty string,
    // not the rest of the text.
    EXPECT_EQ(getSimpleXMLTag("</a> x <a>", "a"), "");
    EXPECT_EQ(getSimpleXMLTag("<a>x", "a"), "");
    EXPECT_EQ(getSimpleXMLTag("<a></a>", "a"), "");
    EXPECT_EQ(getSimpleXMLTag("<a>one</a><a>two</a>", "a"), "one");
}

TEST(SimpleTags, HtmlTag) {
    const std::string page = "<tr><td>Name:</td><td class=\"v\">  Porch    Tree  </td></tr>"
                             "<tr><td>SW Version:</td><td class=\"v\">1.2</td></tr>";
    // The search goes in order: the marker, the opening text after it, then the closing text after
    // that. With "SW Version:</td>" the next "\">" is the one in the second row, which gives 1.2
    // and not the first row's value. An empty marker matches at the start of the page.
    struct Case {
        const char* marker;
        const char* opening;
        const char* closing;
        const char* expected;
    } cases[] = {
        { "Name:</td>", "\">", "</td>", "Porch  Tree" }, // four blanks become two
        { "SW Version:</td>", "\">", "</td>", "1.2" },
        { "Missing", "\">", "</td>", "" },
        { "Name:</td>", "nowhere", "</td>", "" },
        { "Name:</td>", "\">", "", "" },
        { "Name:</td>", "\">", "nowhere", "" },
        { "1.2", "", "nowhere", "</td></tr>" }, // no opening: runs to the end
        { "", "<td>", "</td>", "Name:" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.marker) + " | " + c.opening + " | " + c.closing);
        EXPECT_EQ(getSimpleHTMLTTag(page, c.marker, c.opening, c.closing), c.expected);
    }
}

namespace {

// The text with every digit shown as "9", to check the shape of times and dates.
std::string shape(std::string text) {
    for (auto& c : text) {
        if (c >= '0' && c <= '9') {
            c = '9';
        }
    }
    return text;
}

} // namespace

TEST(Keywords, MapEntriesThenBuiltIns) {
    const std::string result = ReplaceKeywords("%name% at %TIME%", { { "name", "Show" } });
    // The clock differs on every run, so only the shape of the time can be compared.
    EXPECT_EQ(shape(result), "Show at 99:99:99");

    // A value may carry built-in keywords, which are then replaced too.
    const std::string dated = ReplaceKeywords("%when%", { { "when", "on %DATE%" } });
    EXPECT_EQ(shape(dated), "on 9999-99-99");

    EXPECT_EQ(ReplaceKeywords("%ZUV_VERSION%/%ZUV_SOURCE_VERSION%/%ZUV_BRANCH%", {}),
              std::string(getZUVVersionTriplet()) + "/" + getZUVVersion() + "/" + getZUVBranch());
    // Unknown names and lone percent signs stay as they are.
    EXPECT_EQ(ReplaceKeywords("100% %unknown% %", { { "a", "b" } }), "100% %unknown% %");
}

TEST(Keywords, SelfReferringValuesAreInsertedOnce) {
    struct Case {
        const char* text;
        // The map sorts its keys, so A is handled before B however the case lists them. In the
        // third case A turns "%A%" into "%B%", then B turns that into "%A%", which stays because
        // A's turn is over.
        std::map<std::string, std::string> keywords;
        const char* expected;
    } cases[] = {
        { "Playing %PLAYLIST_NAME%", { { "PLAYLIST_NAME", "%PLAYLIST_NAME%" } }, "Playing %PLAYLIST_NAME%" },
        { "%A%%A%", { { "A", "x%A%y" } }, "x%A%yx%A%y" },
        // A later key is still replaced inside an earlier key's value.
        { "%A%", { { "A", "%B%" }, { "B", "%A%" } }, "%A%" },
        { "%B%", { { "A", "1" }, { "B", "%A%" } }, "%A%" },
        { "%K%%", { { "K", "%K" } }, "%K%" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReplaceKeywords(c.text, c.keywords), c.expected);
    }
}

TEST(Base64, EncodeAndDecode) {
    struct Case {
        // A std::string built with an explicit length can hold the zero byte of the last case. Its
        // bytes 00 ff 10 split into the six-bit values 0, 15, 60 and 16, which are written A, P, 8
        // and Q.
        std::string bytes;
        std::string text;
    } cases[] = {
        { "", "" },        { "f", "Zg==" },          { "fo", "Zm8=" },
        { "foo", "Zm9v" }, { "foobar", "Zm9vYmFy" }, { std::string("\0\xff\x10", 3), "AP8Q" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.text);
        const auto decoded = base64Decode(c.text);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes);
    }
}

TEST(Base64, DecodingStopsAtPaddingOrForeignCharacters) {
    auto decode = [](const std::string& t) {
        const auto d = base64Decode(t);
        return std::string(d.begin(), d.end());
    };
    EXPECT_EQ(decode("Zm9v\nYmFy"), "foo");
    EXPECT_EQ(decode("Zm9v YmFy"), "foo");
    // Three characters carry 18 bits, enough for two whole bytes; the text after the padding is
    // not read. Two characters, as in "Zm", carry 12 bits and give one byte.
    EXPECT_EQ(decode("Zm9=YmFy"), "fo");
    EXPECT_EQ(decode("Zm9vY"), "foo"); // a lone final character gives nothing
    EXPECT_EQ(decode("Zm"), "f");
    EXPECT_EQ(decode("!!!!"), "");
}

TEST(HostSpecificFile, PicksDashThenUnderscoreVariant) {
    // Only the variants are created, so a match does not need the plain file to exist.
    zuvtest::TempDir dir;
    zuvtest::writeFile(dir.file("show-porch.vseq"), "x");
    zuvtest::writeFile(dir.file("song_porch.mp3"), "x");
    zuvtest::writeFile(dir.file("clip-porch.webm"), "x");
    struct Case {
        std::string name;
        bool taken;
        std::string result;
    } cases[] = {
        { dir.file("show.vseq"), true, dir.file("show-porch.vseq") },
        { dir.file("song.mp3"), true, dir.file("song_porch.mp3") },
        { dir.file("clip.webm"), true, dir.file("clip-porch.webm") },
        { dir.file("other.vseq"), false, dir.file("other.vseq") },
        { "ab", false, "ab" },
        { ".mp3", false, ".mp3" },
        { "", false, "" },
        { "a.b", false, "a.b" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call rewrites its argument when a variant is found, so it gets a copy; otherwise the
        // name must come back unchanged.
        std::string name = c.name;
        EXPECT_EQ(CheckForHostSpecificFile("porch", name), c.taken);
        EXPECT_EQ(name, c.result);
    }
}

TEST(HostSpecificFile, CharacterBufferFormChecksRoom) {
    zuvtest::TempDir dir;
    zuvtest::writeFile(dir.file("show-porch.vseq"), "x");
    const std::string original = dir.file("show.vseq");
    const std::string variant = dir.file("show-porch.vseq");

    // The extra byte is for the terminating zero, which makes this the smallest buffer that fits
    // the variant.
    std::vector<char> roomy(variant.size() + 1);
    memcpy(roomy.data(), original.c_str(), original.size() + 1);
    EXPECT_TRUE(CheckForHostSpecificFile("porch", roomy.data(), roomy.size()));
    EXPECT_EQ(std::string(roomy.data()), variant);

    std::vector<char> tight(variant.size()); // one byte short of the variant
    memcpy(tight.data(), original.c_str(), original.size() + 1);
    EXPECT_FALSE(CheckForHostSpecificFile("porch", tight.data(), tight.size()));
    EXPECT_EQ(std::string(tight.data()), original);

    // The given size has to bound the search for the terminator, since a plain strlen would run
    // past the array.
    char tiny[2] = { 'a', 'b' }; // not even terminated within its size
    EXPECT_FALSE(CheckForHostSpecificFile("porch", tiny, sizeof(tiny)));
}

TEST(SmallHelpers, ReplaceStartAndEnd) {
    std::string t = "/media/music/song.mp3";
    EXPECT_TRUE(replaceStart(t, "/media/", "/mnt/"));
    EXPECT_EQ(t, "/mnt/music/song.mp3");
    EXPECT_FALSE(replaceStart(t, "/media/", "/x/"));
    EXPECT_TRUE(replaceEnd(t, ".mp3", ".ogg"));
    EXPECT_EQ(t, "/mnt/music/song.ogg");
    // Sizes are unsigned, so subtracting the longer suffix's length unchecked would wrap around.
    EXPECT_FALSE(replaceEnd(t, "a-much-longer-suffix-than-the-text-itself", ""));
    EXPECT_EQ(t, "/mnt/music/song.ogg");
}

TEST(SmallHelpers, ReverseBits) {
    EXPECT_EQ(ReverseBitsInByte(1), 128);
    EXPECT_EQ(ReverseBitsInByte(0xF0), 0x0F);
    EXPECT_EQ(ReverseBitsInByte(0xA5), 0xA5);
    // 0x12 is 00010010, which reads backwards as 01001000, or 0x48.
    EXPECT_EQ(ReverseBitsInByte(0x12), 0x48);
    // The counter is an int because a uint8_t would wrap to 0 and never reach 256.
    for (int b = 0; b < 256; ++b) {
        ASSERT_EQ(ReverseBitsInByte(ReverseBitsInByte(static_cast<uint8_t>(b))), b);
    }
}
