// The OLED driver and its drawing library against panel emulators written
// from the controllers' command sets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "OledGraphics.h"
#include "PanelEmulators.h"
#include "SSD1306DisplayDriver.h"

using namespace zuvtest;

namespace {

// Holds a driver together with the emulator behind its bus, so that a test can call the driver and
// then look at what reached the panel.
struct Panel {
    std::shared_ptr<PanelEmulator> emulator;
    std::shared_ptr<EmulatedI2COpener> opener = std::make_shared<EmulatedI2COpener>();
    std::unique_ptr<SSD1306DisplayDriver> driver;
    // Filled in by initialize(); 0 is neither of the buses used here, so a bus number that was
    // never set shows up.
    int bus = 0;
};

// Driver and emulator get the same type. The emulator answers only on the given path, which lets a
// test place the panel on another bus.
Panel makePanel(int type, const char* path = "/dev/i2c-2") {
    Panel p;
    p.emulator = MakePanelEmulator(type);
    p.opener->attach(path, 0x3C, p.emulator);
    p.driver = std::make_unique<SSD1306DisplayDriver>(type, p.opener);
    return p;
}

// The expected command bytes in sending order, kept apart from the driver so the two can disagree.
// The height matters for controller 0 alone: 64 gives 0x3F, 0x12 and 0xCF, 32 gives 0x1F, 0x02 and
// 0x8F. Any controller other than 0 or 1 gets the third list.
std::vector<uint8_t> initCommands(int height, int controller) {
    std::vector<uint8_t> c;
    const uint8_t h = static_cast<uint8_t>(height);
    if (controller == 0) {
        c = { 0xAE, 0xA8, uint8_t(h - 1), 0xD5, 0x80, 0xD3, 0x00, 0x40,
              0x8D, 0x14, 0x20,           0x00, 0xA1, 0xC8, 0xDA, uint8_t(h == 32 ? 0x02 : 0x12),
              0xD9, 0xF1, 0xDB,           0x40, 0xA4, 0xA6, 0x81, uint8_t(h == 32 ? 0x8F : 0xCF) };
    } else if (controller == 1) {
        c = { 0xAE, 0xA8, 0x3F, 0x02, 0x10, 0xD3, 0x00, 0x40, 0xB0, 0xA1, 0xA6, 0xAD, 0x8B,
              0x30, 0xC8, 0xD5, 0x80, 0xD9, 0x1F, 0xDA, 0x12, 0xDB, 0x40, 0x81, 0x80 };
    } else {
        c = { 0xAE, 0x15, 0x00, 0x7F, 0x75, 0x00, 0x7F, 0x81, 0x80, 0xA0, 0x51, 0xA1, 0x00,
              0xA2, 0x00, 0xA4, 0xA8, 0x7F, 0xB1, 0xF1, 0xB3, 0x00, 0xAB, 0x01, 0xB6, 0x0F,
              0xBE, 0x0F, 0xBC, 0x08, 0xD5, 0x62, 0xFD, 0x12, 0xB9, 0x81, 0x80 };
    }
    // These two bytes close the list for all three controllers.
    c.push_back(0x2E);
    c.push_back(0xAF);
    return c;
}

} // namespace

TEST(OledDriver, InitialisationSendsEachControllersListOneCommandPerTransfer) {
    struct Case {
        int type;
        int height;
        int controller;
    };
    // Types 1 and 4 share a controller and differ in height, which covers both forms of its list.
    for (const Case& c : { Case{ 1, 64, 0 }, Case{ 4, 32, 0 }, Case{ 5, 64, 1 }, Case{ 9, 128, 2 } }) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        Panel p = makePanel(c.type);
        ASSERT_TRUE(p.driver->initialize(p.bus));
        EXPECT_EQ(p.bus, 2);
        EXPECT_EQ(p.emulator->commands(), initCommands(c.height, c.controller));
        for (const auto& t : p.emulator->transfers()) {
            // An ASSERT, since t[0] below must exist. Each transfer is a control byte 0x00 and a
            // single command byte.
            ASSERT_EQ(t.size(), 2u);
            EXPECT_EQ(t[0], 0x00);
        }
        EXPECT_EQ(p.driver->getWidth(), 128);
        EXPECT_EQ(p.driver->getHeight(), c.height);
    }
}

// The byte totals include one control byte per transfer. Type 1 sends 1024 bytes of picture in 8
// transfers of 1 + 128, so 1032; type 5 sends the same picture in 64 of 1 + 16, so 1088. Type 9
// has 4 bits a pixel: 128 * 128 / 2 = 8192, plus 64.
TEST(OledDriver, FlushFramingMatchesEachController) {
    struct Case {
        int type;
        size_t dataTransfers;
        size_t transferSize;
        size_t dataBytes;
    };
    for (const Case& c :
         { Case{ 1, 8, 129, 1032 }, Case{ 3, 4, 129, 516 }, Case{ 5, 64, 17, 1088 }, Case{ 9, 64, 129, 8256 } }) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        Panel p = makePanel(c.type);
        ASSERT_TRUE(p.driver->initialize(p.bus));
        // Leaves the set-up transfers out of the numbers, so what follows measures one flush.
        p.emulator->resetCounts();
        p.driver->flushDisplay();
        EXPECT_EQ(p.emulator->dataTransfers(), c.dataTransfers);
        EXPECT_EQ(p.emulator->dataBytes(), c.dataBytes);
        EXPECT_EQ(p.emulator->frames(), 1);
        for (const auto& t : p.emulator->transfers()) {
            // The first byte 0x40 marks picture data; command transfers have a length of their own
            // and are passed over.
            if (t[0] == 0x40) {
                EXPECT_EQ(t.size(), c.transferSize);
            }
        }
    }
}

// The RAM is 132 columns wide and the 128 visible ones start at column 2. Drawing the two opposite
// corners shows the shift at both ends.
TEST(OledDriver, SH1106PagesStartAtColumnTwoOfTheWideRam) {
    Panel p = makePanel(5);
    ASSERT_TRUE(p.driver->initialize(p.bus));
    p.emulator->resetCounts();
    p.driver->graphics().drawPixel(0, 0, 1);
    p.driver->graphics().drawPixel(127, 63, 1);
    p.driver->flushDisplay();
    // Page set-up before each page's eight 17-byte data writes.
    const std::vector<uint8_t> head = { 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07, 0x00, 0x10, 0x40, 0xB0, 0x02, 0x10 };
    // Checked first, because the comparison below builds a range of that length from the commands.
    ASSERT_GE(p.emulator->commands().size(), head.size());
    EXPECT_EQ(std::vector<uint8_t>(p.emulator->commands().begin(), p.emulator->commands().begin() + head.size()), head);
    const auto& ram = p.emulator->ram();
    EXPECT_EQ(ram[2], 0x01);
    // Row 63 is bit 7 of page 7, and x 127 lies in RAM column 129.
    EXPECT_EQ(ram[7 * 132 + 129], 0x80);
    EXPECT_EQ(ram[0], 0x00);
    PanelPicture pic = p.emulator->picture();
    EXPECT_TRUE(pic.lit(0, 0));
    EXPECT_TRUE(pic.lit(127, 63));
    EXPECT_FALSE(pic.lit(1, 0));
}

TEST(OledDriver, PixelsLandWhereEachLayoutPutsThem) {
    {
        // Flipped 128x32: (0, 0) is the panel's last pixel.
        Panel p = makePanel(4);
        ASSERT_TRUE(p.driver->initialize(p.bus));
        EXPECT_EQ(p.driver->graphics().drawPixel(0, 0, 1), 0);
        // The flip sends (0, 0) to (127, 31): page 3, so byte 3 * 128 + 127 = 511, and bit 7 of
        // it.
        EXPECT_EQ(p.driver->graphics().buffer()[511], 0x80);
        p.driver->flushDisplay();
        EXPECT_EQ(p.emulator->ram()[511], 0x80);
        EXPECT_TRUE(p.emulator->picture().lit(127, 31));
    }
    {
        Panel p = makePanel(9);
        ASSERT_TRUE(p.driver->initialize(p.bus));
        auto& g = p.driver->graphics();
        g.drawPixel(1, 0, 1);
        // Two pixels share a byte on this panel, the even x in the high half and the odd x in the
        // low half.
        EXPECT_EQ(g.buffer()[0], 0x0F);
        g.clearDisplay();
        g.drawPixel(0, 0, 1);
        EXPECT_EQ(g.buffer()[0], 0xF0);
        // Colour 2 on the pixel lit just before turns it dark again.
        g.drawPixel(0, 0, 2);
        EXPECT_EQ(g.buffer()[0], 0x00);
        g.drawPixel(127, 127, 1);
        p.driver->flushDisplay();
        // A row takes 64 bytes, so the last pixel is in byte 127 * 64 + 63, in the low half
        // because 127 is odd.
        EXPECT_EQ(p.emulator->ram()[127 * 64 + 63], 0x0F);
        EXPECT_EQ(p.emulator->picture().pixels[127 * 128 + 127], 255);
    }
}

TEST(OledDriver, PixelsOutsideThePanelAreRefused) {
    Panel p = makePanel(1);
    ASSERT_TRUE(p.driver->initialize(p.bus));
    auto& g = p.driver->graphics();
    // One point just past each of the four edges. The buffer is read afterwards because a wrong
    // index could light some other pixel even when the call returns -1.
    for (auto [x, y] : { std::pair{ 128, 0 }, std::pair{ -1, 0 }, std::pair{ 0, 64 }, std::pair{ 0, -1 } }) {
        EXPECT_EQ(g.drawPixel(int16_t(x), int16_t(y), 1), -1);
    }
    for (uint8_t b : g.buffer()) {
        ASSERT_EQ(b, 0);
    }
}

TEST(OledDriver, CentredTextStartsHalfItsWidthLeftOfTheMiddle) {
    Panel p = makePanel(1);
    ASSERT_TRUE(p.driver->initialize(p.bus));
    // The width counts 5 pixels a character, but printing advances 6. Hence the start at 64 - 15 /
    // 2 = 57 and the cursor at 57 + 18 at the end.
    EXPECT_EQ(p.driver->graphics().getTextWidth("ABC"), 15);
    p.driver->printStringCentered(0, "ABC", true);
    // 'A' of the 5x7 font has lit pixels in its first column, nothing left of it.
    const auto& b = p.driver->graphics().buffer();
    int first = -1;
    // The first 128 bytes are rows 0 to 7, where text printed at y 0 lies; the scan stops at the
    // first column with a lit pixel.
    for (int x = 0; x < 128 && first < 0; ++x) {
        if (b[x]) {
            first = x;
        }
    }
    EXPECT_EQ(first, 57);
    EXPECT_EQ(p.driver->graphics().getCursorX(), 57 + 18);
}

TEST(OledDriver, FontIndexesStayInsideTheirTables) {
    OledGraphics g;
    g.setPanel(128, 64, OledGraphics::SSD1306);
    // A high byte at the end of the text is counted, nothing after it is read.
    EXPECT_EQ(g.getTextWidth(std::string("A\xC3", 2)), 10);
    // The two bytes of this UTF-8 character count as one glyph.
    EXPECT_EQ(g.getTextWidth(std::string("\xC3\xA9", 2)), 5);
    // 20 is the width of "cdef" alone: the letters before the line break and the carriage return
    // add nothing to it.
    EXPECT_EQ(g.getTextWidth("ab\ncdef\r"), 20);
    // Code 255 uses its own glyph, the table's last.
    g.drawChar(0, 0, 255, 1, 1, 1);
    g.setTextFont(&Roboto_Medium_14);
    // The glyph table starts at the space, 0x20, so '~' is entry 0x7E - 0x20 = 94.
    EXPECT_EQ(g.getTextWidth("~"), Roboto_Medium_14.glyph[0x7E - 0x20].xAdvance);
    g.setCursor(0, 0);
    g.print_str("~\x7F\x80\xFF");
    EXPECT_GT(g.getCursorX(), 0);
}

// After a quarter turn (63, 127) is the last pixel inside, while (64, 0), which fits the unturned
// panel, is refused. The half turn gives the original size back.
TEST(OledDriver, RotationSwapsTheLogicalSize) {
    OledGraphics g;
    g.setPanel(128, 64, OledGraphics::SSD1306);
    g.setRotation(1);
    EXPECT_EQ(g.width(), 64);
    EXPECT_EQ(g.height(), 128);
    EXPECT_EQ(g.drawPixel(63, 127, 1), 0);
    EXPECT_EQ(g.drawPixel(64, 0, 1), -1);
    g.setRotation(2);
    EXPECT_EQ(g.width(), 128);
    EXPECT_EQ(g.height(), 64);
    EXPECT_EQ(g.getRotation(), 2);
}

// The print calls return the number of characters, so "3.14" counts 4, "-42" counts 3 and 255 in
// base 16 counts 2. A value as large as 1e300 gives three characters and not its digits, and base
// 1 still ends with a single one.
TEST(OledDriver, NumbersAndFloatsPrintAsTheTextPrinterDoes) {
    OledGraphics g;
    g.setPanel(128, 64, OledGraphics::SSD1306);
    // Clears and goes back to the origin before each print, so no result depends on where the one
    // before ended.
    auto printed = [&](const std::function<int(OledGraphics&)>& f) {
        g.clearDisplay();
        g.setCursor(0, 0);
        return f(g);
    };
    EXPECT_EQ(printed([](OledGraphics& o) { return o.printFloat(2, 3.14159); }), 4);
    EXPECT_EQ(printed([](OledGraphics& o) { return o.printFloat(0, 2.5); }), 1);
    EXPECT_EQ(printed([](OledGraphics& o) { return o.printFloat(1, -1.25); }), 4);
    EXPECT_EQ(printed([](OledGraphics& o) { return o.printFloat(2, 1e300); }), 3);
    EXPECT_EQ(printed([](OledGraphics& o) { return o.printNumber_L(-42, 10); }), 3);
    EXPECT_EQ(printed([](OledGraphics& o) { return o.printNumber_UL(255, 16); }), 2);
    EXPECT_EQ(printed([](OledGraphics& o) { return o.printNumber(5, 1); }), 1);
}

TEST(OledDriver, NoPanelOnBusTwoFallsBackToBusOne) {
    Panel p = makePanel(1, "/dev/i2c-1");
    auto absent = MakePanelEmulator(1);
    // The bus itself can be opened but its panel does not answer, so the driver must notice the
    // silence and not just a failed open.
    absent->present = false;
    p.opener->attach("/dev/i2c-2", 0x3C, absent);
    ASSERT_TRUE(p.driver->initialize(p.bus));
    EXPECT_EQ(p.bus, 1);
    EXPECT_EQ(p.opener->opened, (std::vector<std::string>{ "/dev/i2c-2", "/dev/i2c-1" }));
    // The panel on bus 1 gets the full list from its first byte, with nothing lost to the attempt
    // on bus 2.
    EXPECT_EQ(p.emulator->commands(), initCommands(64, 0));
}

// With nothing attached to the opener both buses fail; initialize() has to return false and print
// the message.
TEST(OledDriver, NoPanelAnywhereFailsTheSetUp) {
    auto opener = std::make_shared<EmulatedI2COpener>();
    SSD1306DisplayDriver driver(1, opener);
    int bus = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(driver.initialize(bus));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(Main)i2c: OOPS! Something Went Wrong"), std::string::npos);
}

TEST(OledDriver, AFailedWriteEndsTheFlushAndTheNextFlushTriesAgain) {
    Panel p = makePanel(1);
    ASSERT_TRUE(p.driver->initialize(p.bus));
    p.emulator->resetCounts();
    p.emulator->failFrom(8);
    EXPECT_EQ(p.driver->graphics().Display(), 1);
    // Transfers count from 0, so eight go through, the failing one is logged as the ninth and none
    // follow it.
    EXPECT_EQ(p.emulator->transfers().size(), 9u);
    p.emulator->failFrom(-1);
    p.emulator->resetCounts();
    EXPECT_EQ(p.driver->graphics().Display(), 0);
    // The retry sends all eight pages again instead of going on where the failed flush stopped.
    EXPECT_EQ(p.emulator->dataTransfers(), 8u);
}

// Works on the drawing buffer alone, without a driver or bus. Most checks count lit pixels, which
// catches both gaps and spills.
TEST(OledDriver, ShapesFillTheExpectedPixels) {
    OledGraphics g;
    g.setPanel(128, 64, OledGraphics::SSD1306);
    // A byte holds eight rows of one column with the top row in bit 0: (5, 10) is bit 2 of byte 5
    // + 128 = 133.
    auto lit = [&](int x, int y) { return (g.buffer()[x + (y / 8) * 128] >> (y % 8)) & 1; };
    auto count = [&] {
        int n = 0;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 128; ++x) {
                n += lit(x, y);
            }
        }
        return n;
    };
    g.fillRect(10, 10, 4, 3, 1);
    EXPECT_EQ(count(), 12);
    g.clearDisplay();
    g.drawRect(0, 0, 128, 48, 1);
    // Two full rows of 128, and two columns of 48 less the corners already counted in the rows:
    // 256 + 92 = 348.
    EXPECT_EQ(count(), 2 * 128 + 2 * 46);
    EXPECT_TRUE(lit(127, 47));
    g.clearDisplay();
    // The menu's down arrow: a 10-pixel base narrowing to its tip.
    g.fillTriangle(116, 53, 125, 53, 120, 61, 1);
    EXPECT_TRUE(lit(116, 53) && lit(125, 53) && lit(120, 61));
    EXPECT_FALSE(lit(116, 61) || lit(125, 60));
    g.clearDisplay();
    g.drawLine(0, 0, 9, 3, 1);
    // The line is longer across than down, so it lights one pixel in each of its ten columns.
    EXPECT_EQ(count(), 10);
    g.clearDisplay();
    // Nine pixels need two bytes, the leftmost pixel in the highest bit: 0x81 lights x 0 and 7,
    // 0x80 lights x 8, and the other seven bits are padding.
    const uint8_t bits[] = { 0x81, 0x80 };
    g.drawBitmap(0, 0, bits, 9, 1, 1);
    EXPECT_EQ(count(), 3);
    EXPECT_TRUE(lit(0, 0) && lit(7, 0) && lit(8, 0));
}
