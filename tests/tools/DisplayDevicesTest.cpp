// The display list: frame buffers from the configured directory and the
// connectors of cards given by a reader in place of /dev/dri.
#include <gtest/gtest.h>

#include <map>

#include <json/json.h>

#include "DisplayDevices.h"
#include "common.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

// The first character goes into the lowest byte: R, 8, 0, 0 gives 0x3852. The casts through
// uint8_t keep a negative char from setting the higher bits.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return (uint32_t)(uint8_t)a | (uint32_t)(uint8_t)b << 8 | (uint32_t)(uint8_t)c << 16 | (uint32_t)(uint8_t)d << 24;
}

// Notes every number asked for, also those without a card, so a test can check how far the scan
// goes. A missing number gives nullopt and a present one a copy.
class FakeCards : public DisplayCardReader {
public:
    std::map<int, DisplayCard> cards;
    std::vector<int> asked;
    std::optional<DisplayCard> ReadCard(int number) override {
        asked.push_back(number);
        auto it = cards.find(number);
        return it == cards.end() ? std::nullopt : std::optional<DisplayCard>(it->second);
    }
};

class DisplayDevices : public ::testing::Test {
protected:
    void SetUp() override {
        // Only fb0 and fb3 are expected in the list. fb10 and fbx are there to be left out, as
        // more than a single digit follows or none at all.
        for (const char* name : { "fb0", "fb3", "fb10", "fbx" }) {
            zuvtest::writeFile(dir.file(name), "");
        }
        SetSetting("framebufferControlSocketPath", dir.path());
        DisplayCard first;
        // XR24 appears twice and the codes are unsorted, so the expected list shows both sorting
        // and the removal of duplicates.
        first.formats = { fourcc('X', 'R', '2', '4'), fourcc('A', 'R', '2', '4'), fourcc('X', 'R', '2', '4'),
                          fourcc('R', '8', 0, 0) };
        // Type and number make the name: 11 and 1 become HDMI-A-1. Type 42 has no name and becomes
        // unknown-2.
        first.connectors = {
            { 11, 1, { { 1920, 1080, 60, true }, { 1280, 720, 50, false } } },
            { 10, 1, {} }, // nothing connected: no modes
            { 42, 2, { { 640, 480, 75, false } } },
        };
        DisplayCard third;
        third.connectors = { { 1, 1, { { 1024, 768, 60, true } } } };
        // Number 1 is left out on purpose, so card 2 is found only if the scan goes on past a gap.
        cards.cards = { { 0, first }, { 2, third } };
    }
    void TearDown() override { SetSetting("framebufferControlSocketPath", "/dev"); }

    zuvtest::TempDir dir;
    FakeCards cards;
};

TEST_F(DisplayDevices, NamesFrameBuffersThenConnectorsWithModes) {
    Json::Value result;
    GetFrameBufferDevices(result, false, cards);
    EXPECT_EQ(SaveJsonToString(result, ""), R"(["fb0","fb3","HDMI-A-1","unknown-2","VGA-1"])");
    EXPECT_EQ(cards.asked, (std::vector<int>{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
}

// The formats belong to the card, so both connectors of card 0 repeat them. Card 2 has none and
// still gets an empty list. Frame buffers have no details and map to empty objects.
TEST_F(DisplayDevices, DetailsListModesAndTheCardsSortedFormats) {
    Json::Value result;
    GetFrameBufferDevices(result, true, cards);
    Json::Value expected = zuvtest::parseJson(R"J({
        "fb0": {}, "fb3": {},
        "HDMI-A-1": {"modes": ["1920x1080 60hz (preferred)", "1280x720 50hz"], "formats": ["AR24", "R8", "XR24"]},
        "unknown-2": {"modes": ["640x480 75hz"], "formats": ["AR24", "R8", "XR24"]},
        "VGA-1": {"modes": ["1024x768 60hz (preferred)"], "formats": []}})J");
    EXPECT_EQ(result, expected) << SaveJsonToString(result);
}

TEST_F(DisplayDevices, NothingFoundIsEmpty) {
    SetSetting("framebufferControlSocketPath", dir.file("missing"));
    cards.cards.clear();
    for (bool details : { false, true }) {
        // Starts afresh in each round, so entries from one form cannot hide in the other. empty()
        // is also true for a null value.
        Json::Value result;
        GetFrameBufferDevices(result, details, cards);
        EXPECT_TRUE(result.empty());
    }
}

TEST(DisplayNames, ConnectorTypesAndFormatCodes) {
    // Covers the edges of the table: 19 is the last named type, 20 lies just past it, and the
    // largest 32-bit value must also give unknown.
    const std::pair<uint32_t, const char*> types[] = {
        { 0, "unknown" },    { 1, "VGA" },
        { 2, "DVII" },       { 5, "Composite" },
        { 9, "9PinDIN" },    { 10, "DisplayPort" },
        { 11, "HDMI-A" },    { 12, "HDMI-B" },
        { 14, "eDP" },       { 15, "VIRTUAL" },
        { 18, "WRITEBACK" }, { 19, "SPI" },
        { 20, "unknown" },   { 0xFFFFFFFF, "unknown" },
    };
    for (const auto& [type, name] : types) {
        EXPECT_EQ(ConnectorTypeName(type), name) << type;
    }
    EXPECT_EQ(FourCharacterCode(fourcc('X', 'R', '2', '4')), "XR24");
    EXPECT_EQ(FourCharacterCode(fourcc('R', '8', 0, 0)), "R8");
    // The text ends at the first zero byte, so the 2 and 4 after it are dropped. A code of 0 gives
    // an empty string by the same rule.
    EXPECT_EQ(FourCharacterCode(fourcc('C', 0, '2', '4')), "C");
    EXPECT_EQ(FourCharacterCode(0), "");
}

} // namespace
