// The character-LCD driver on the HD44780 emulator behind the GPIO seam,
// with i2cdetect stand-ins on PATH (and the real one for a missing bus) and
// the bus's new_device file in a system root of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "HD44780Emulator.h"
#include "I2C1602_2004_DisplayDriver.h"
#include "OLEDPage.h"
#include "PanelFakes.h"
#include "SystemRoot.h"
#include "support/TestSupport.h"

using namespace zuvtest;

namespace {

// Each test gets its own system root and a PATH directory searched first, so the bus scan and the
// new_device writes stay in temporary files the test can read back. Driver and emulator share one
// fake clock, which is how the driver's sleeps count as waits on the controller.
class CharacterLcdTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSystemRoot(root.path());
        // new_device exists and is empty on both buses from the start, so an empty read later
        // means that the driver left that bus alone.
        for (int bus : { 1, 2 }) {
            const std::string dir = root.path() + "/sys/bus/i2c/devices/i2c-" + std::to_string(bus);
            ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
            writeFile(dir + "/new_device", "");
        }
        savedPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (bin.path() + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        SetSystemRoot("");
    }

    // An i2cdetect that answers the one-address scan of bus 1 and bus 2
    // with the cells given ("3f", "UU" or "--"), laid out as i2c-tools
    // prints it.
    void i2cdetect(int address, const std::string& bus1, const std::string& bus2) {
        char row[8];
        snprintf(row, sizeof row, "%02x:", address & 0xF0);
        // Each cell is three characters wide, so the answer must sit under its own column. Address
        // 0x27 gives row "20:", 7 * 3 = 21 spaces before the cell and 8 * 3 = 24 after it; 0x3F
        // gives 45 and none.
        const std::string before(3 * static_cast<size_t>(address & 0x0F), ' ');
        const std::string after(3 * static_cast<size_t>(15 - (address & 0x0F)), ' ');
        const std::string script = "#!/bin/sh\n"
                                   "[ \"$1 $2\" = \"-y -r\" ] || exit 2\n"
                                   "case $3 in 1) c='" +
                                   bus1 + "';; 2) c='" + bus2 +
                                   "';; *) exit 1;; esac\n"
                                   "echo '     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f'\n"
                                   "echo \"" +
                                   std::string(row) + " " + before + "$c " + after + "\"\n";
        writeFile(bin.file("i2cdetect"), script);
        chmod(bin.file("i2cdetect").c_str(), 0755);
    }

    // Types 11, 12 and 14 get a 16x2 panel, the others 20x4. Each call replaces the emulator
    // member, so later checks look at the newest panel.
    std::unique_ptr<I2C1602_2004_DisplayDriver> lcd(int type, HD44780Emulator::Wiring wiring) {
        const bool small = type == 11 || type == 12 || type == 14;
        emulator = std::make_shared<HD44780Emulator>(std::move(wiring), small ? 16 : 20, small ? 2 : 4, clock);
        return std::make_unique<I2C1602_2004_DisplayDriver>(type, emulator, clock);
    }

    std::string newDevice(int bus) {
        return readFile(root.path() + "/sys/bus/i2c/devices/i2c-" + std::to_string(bus) + "/new_device");
    }

    TempDir root;
    TempDir bin;
    std::string savedPath;
    std::shared_ptr<FakePanelClock> clock = std::make_shared<FakePanelClock>();
    std::shared_ptr<HD44780Emulator> emulator;
};

} // namespace

TEST_F(CharacterLcdTest, StartsInFourBitModeWithTheControllersWaits) {
    i2cdetect(0x3F, "--", "3f");
    auto d = lcd(13, HD44780Emulator::Pcf8574());
    int bus = 0;
    ASSERT_TRUE(d->initialize(bus));
    EXPECT_EQ(bus, 2);
    EXPECT_EQ(newDevice(2), "pcf8574 0x3F");
    EXPECT_EQ(newDevice(1), "");
    // The text after << is evaluated only when the check fails, so faults[0] is not read from an
    // empty list.
    EXPECT_TRUE(emulator->faults.empty()) << emulator->faults[0];
    // The first four entries are single nibbles, recorded as the high half of a byte; from 0x28 on
    // each byte is a pair. 0x14 moves the cursor one cell right, and the clear that follows sets
    // the address back to 0.
    EXPECT_EQ(emulator->instructions, (std::vector<uint8_t>{ 0x30, 0x30, 0x30, 0x20, 0x28, 0x0C, 0x14, 0x01, 0x06 }));
    EXPECT_TRUE(emulator->displayOn());
    EXPECT_TRUE(emulator->backlightLit());
    EXPECT_EQ(emulator->grid(), std::vector<std::string>(4, std::string(20, ' ')));
}

TEST_F(CharacterLcdTest, TheEmulatorCatchesWaitsThatAreTooShort) {
    // The oracle itself: a first nibble followed after 50 us is refused.
    emulator = std::make_shared<HD44780Emulator>(HD44780Emulator::Pcf8574(), 20, 4, clock);
    auto chip = emulator->openChip("pcf8574");
    ASSERT_TRUE(chip);
    auto lines = chip->requestOutputs({ 0, 1, 2, 4, 5, 6, 7 }, std::vector<int>(7, 0), "test");
    // Each round raises E with D4 and D5 set and drops it 50 us later, latching 0x3. The second
    // nibble arrives 50 us after the first where 4100 are needed, so its fault reads 4050 us
    // early.
    for (int i = 0; i < 2; ++i) {
        lines->setValues({ 0, 0, 1, 1, 1, 0, 0 });
        clock->advance(50);
        lines->setValues({ 0, 0, 0, 1, 1, 0, 0 });
    }
    ASSERT_EQ(emulator->faults.size(), 1u);
    EXPECT_EQ(emulator->faults[0].find("nibble 2 came"), 0u) << emulator->faults[0];
}

TEST_F(CharacterLcdTest, TextLandsInItsCellsAndMarkedTextGetsBrackets) {
    i2cdetect(0x3F, "3f", "--");
    {
        auto d = lcd(12, HD44780Emulator::Pcf8574());
        int bus = 0;
        ASSERT_TRUE(d->initialize(bus));
        EXPECT_EQ(bus, 1);
        // Coordinates are pixels with 6x8 cells: 16 * 6 = 96 wide and 2 * 8 = 16 high, so y = 8 is
        // the second row.
        EXPECT_EQ(d->getWidth(), 96);
        EXPECT_EQ(d->getHeight(), 16);
        d->clearDisplay();
        d->printString(0, 8, "Stop", false);
        d->flushDisplay();
        EXPECT_EQ(emulator->grid(), (std::vector<std::string>{ std::string(16, ' '), "<Stop>          " }));
    }
    auto d = lcd(13, HD44780Emulator::Pcf8574());
    int bus = 0;
    ASSERT_TRUE(d->initialize(bus));
    d->clearDisplay();
    d->printStringCentered(0, "Status", true);
    // Off the panel: beyond the last column, left of the first, below the
    // fourth row.
    d->printString(17 * 6, 8, "Overflow");
    d->printString(-12, 16, "abcd");
    d->printString(0, 32, "gone");
    d->printStringCentered(24, std::string(24, '#'), true);
    d->flushDisplay();
    // x = 102 is column 17, which leaves room for "Ove". x = -12 is column -2, so "ab" is cut and
    // "cd" starts at column 0. y = 32 would be a fifth row.
    EXPECT_EQ(emulator->grid(), (std::vector<std::string>{ "       Status       ", "                 Ove",
                                                           "cd                  ", std::string(20, '#') }));
    EXPECT_TRUE(emulator->faults.empty()) << emulator->faults[0];
}

TEST_F(CharacterLcdTest, OnlyChangedRowsCostWritesAndOffIsSentOnce) {
    i2cdetect(0x3F, "--", "UU");
    auto d = lcd(13, HD44780Emulator::Pcf8574());
    int bus = 0;
    ASSERT_TRUE(d->initialize(bus));
    d->clearDisplay();
    d->printString(0, 0, "Player: idle");
    d->flushDisplay();
    int writes = emulator->writes;
    // A status redraw with nothing new.
    d->clearDisplay();
    d->printString(0, 0, "Player: idle");
    d->flushDisplay();
    // clearDisplay() and printString() must only change what the driver holds in memory, and
    // flushDisplay() must skip rows equal to those already sent; otherwise the count would rise.
    EXPECT_EQ(emulator->writes, writes);
    // One row changes: its address and 20 characters, two nibbles of two
    // writes each.
    d->clearDisplay();
    d->printString(0, 0, "Player: playing");
    d->flushDisplay();
    EXPECT_EQ(emulator->writes - writes, 84);
    EXPECT_EQ(emulator->row(0), "Player: playing     ");

    writes = emulator->writes;
    d->displayOff();
    EXPECT_FALSE(emulator->displayOn());
    EXPECT_FALSE(emulator->backlightLit());
    // grid() is blank because the display is off; the RAM still holds the text, which is why it
    // returns below without a flush.
    EXPECT_EQ(emulator->grid()[0], std::string(20, ' '));
    const int afterOff = emulator->writes;
    EXPECT_GT(afterOff, writes);
    d->displayOff();
    EXPECT_EQ(emulator->writes, afterOff);
    // The next page redraw lights it again.
    d->clearDisplay();
    EXPECT_TRUE(emulator->displayOn());
    EXPECT_TRUE(emulator->backlightLit());
    EXPECT_EQ(emulator->grid()[0], "Player: playing     ");
    EXPECT_TRUE(emulator->faults.empty()) << emulator->faults[0];
}

TEST_F(CharacterLcdTest, ExpanderByTypeOnTheBusThatAnswers) {
    struct Case {
        int type;
        int address;
        const char* bus1;
        const char* bus2;
        int bus;
        std::string device;
        HD44780Emulator::Wiring wiring;
    };
    // A bus of -1 is the case where neither bus answers: initialize() must fail without a write to
    // the panel. For type 16 the address is already in use (UU), and new_device is still expected
    // to be written.
    const Case cases[] = {
        { 11, 0x20, "20", "--", 1, "mcp23017 0x20", HD44780Emulator::Mcp23017() },
        { 14, 0x27, "--", "27", 2, "pcf8574 0x27", HD44780Emulator::Pcf8574() },
        { 16, 0x3F, "UU", "--", 1, "pcf8574 0x3F", HD44780Emulator::Pcf8574() },
        { 11, 0x20, "--", "--", -1, "", HD44780Emulator::Mcp23017() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The root outlives the rounds, so the previous case's new_device text has to go first.
        writeFile(root.path() + "/sys/bus/i2c/devices/i2c-1/new_device", "");
        writeFile(root.path() + "/sys/bus/i2c/devices/i2c-2/new_device", "");
        i2cdetect(c.address, c.bus1, c.bus2);
        auto d = lcd(c.type, c.wiring);
        int bus = 0;
        EXPECT_EQ(d->initialize(bus), c.bus > 0);
        EXPECT_EQ(bus, c.bus);
        if (c.bus > 0) {
            EXPECT_EQ(newDevice(c.bus), c.device);
            EXPECT_TRUE(emulator->backlightLit());
            d->clearDisplay();
            d->printString(6, 0, "Hi");
            d->flushDisplay();
            EXPECT_EQ(emulator->row(0).substr(0, 4), " Hi ");
        } else {
            EXPECT_EQ(emulator->writes, 0);
        }
    }
}

TEST_F(CharacterLcdTest, MissingBusOrExpanderFailsWithBusMinusOne) {
    // The real i2cdetect, with no I2C bus on this machine: exit 1, nothing
    // printed.
    setenv("PATH", ("/usr/sbin:/sbin:" + savedPath).c_str(), 1);
    // With a real bus present the scan could succeed, so the test stops here rather than give a
    // misleading result.
    ASSERT_EQ(access("/dev/i2c-1", F_OK), -1);
    ASSERT_EQ(access("/dev/i2c-2", F_OK), -1);
    auto d = lcd(13, HD44780Emulator::Pcf8574());
    int bus = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d->initialize(bus));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bus, -1);
    EXPECT_NE(out.find("No pcf8574 at 0x3F on I2C bus 2 or 1"), std::string::npos) << out;
    EXPECT_EQ(newDevice(2), "");
    // A bus that answers but no expander chip appears (type 11 without its
    // MCP23017 driver): no display, no abort.
    i2cdetect(0x20, "--", "20");
    setenv("PATH", (bin.path() + ":" + savedPath).c_str(), 1);
    // The emulator answers only to the label pcf8574, while type 11 asks for mcp23017. openChip()
    // notes the name and returns null, so no line is written.
    auto e = lcd(11, HD44780Emulator::Pcf8574());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(e->initialize(bus));
    const std::string out2 = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bus, -1);
    EXPECT_NE(out2.find("The mcp23017 on I2C bus 2 gave no GPIO lines"), std::string::npos) << out2;
    EXPECT_EQ(emulator->opened, std::vector<std::string>{ "mcp23017" });
    // Drawing on a driver that never came up does nothing.
    e->clearDisplay();
    e->printString(0, 0, "x");
    e->flushDisplay();
    e->displayOff();
    EXPECT_EQ(emulator->writes, 0);
}

TEST_F(CharacterLcdTest, MenuPagesDrawAsTextOnTheLcd) {
    i2cdetect(0x3F, "--", "3f");
    OLEDPage::SetDriverFactory([this](int type) { return lcd(type, HD44780Emulator::Pcf8574()); });
    ASSERT_TRUE(OLEDPage::InitializeDisplay(13));
    {
        MenuOLEDPage menu("Main Menu", { "ZUV Mode", "Tethering", "Testing", "Reboot" }, nullptr);
        OLEDPage::SetCurrentPage(&menu);
        // The title with a space on each side takes 11 of 20 columns, leaving 4 and 5 for '='.
        // Three rows remain for four items, so Reboot isn't shown.
        EXPECT_EQ(emulator->grid(), (std::vector<std::string>{ "==== Main Menu =====", "<ZUV Mode>          ",
                                                               "Tethering           ", "Testing             " }));
        // menu is local, so the current page must be unset before it is destroyed.
        OLEDPage::SetCurrentPage(nullptr);
    }
    OLEDPage::ReleaseDisplay();
    OLEDPage::SetDriverFactory(nullptr);
}
