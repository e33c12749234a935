// Pin lookups through the board provider and the library pins, the
// file-backed test pins, the enumeration of GPIO chips (on made-up chip
// lists: this machine has none) and the display-bus handshake against a
// python3 stand-in for the front-panel program.
#include <filesystem>
#include <future>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "DisplayBusRequest.h"
#include "GPIODCapabilities.h"
#include "TmpFilePinCapabilities.h"
#include "support/TestSupport.h"

namespace {

// The process's pins: the file-backed table, installed once.
void useTmpFilePins() {
    // The provider is shared by the whole process, and each test that needs it calls this first,
    // so a test can run alone or in any order. The flag keeps a second call from installing
    // another provider.
    static bool done = false;
    if (!done) {
        PinCapabilities::InitGPIO("ZUVD", new TmpFilePinProvider());
        done = true;
    }
}

TEST(GPIODVersion, CodeIsMajorTimesHundredPlusMinor) {
    // Anything after the minor number is dropped and a missing minor counts as 0. The minor is
    // read as a whole number: 1.10 gives 1 * 100 + 10 = 110, not 101.
    const std::pair<const char*, int> cases[] = {
        { "1.6.3", 106 }, { "1.4.1", 104 }, { "2.0", 200 }, { "1.10.2-rc1", 110 }, { "1", 100 }, { "", 0 },
    };
    for (const auto& [text, code] : cases) {
        EXPECT_EQ(GPIODVersionCode(text), code) << text;
    }
}

struct PinRow {
    std::string name;
    uint32_t gpio;
    int chip;
    int line;
};

// Copies the compared fields out in the order of the list, since the tests below look rows up by
// index.
std::vector<PinRow> rows(const std::vector<std::unique_ptr<GPIODCapabilities>>& pins) {
    std::vector<PinRow> r;
    for (const auto& p : pins) {
        r.push_back({ p->name, p->kernelGpio, p->gpioChip, p->gpioLine });
    }
    return r;
}

// The two gpio- banks give no pins but still use up chips 0 and 1 and 64 numbers, so the first
// mcp23008 line is number 64 on chip 2. The later chips start at 64 + 8 = 72, 74 and 76. The
// second and third chip of one label get b and c; the first stays bare.
TEST(GPIODEnumeration, RepeatedLabelsGetLettersAndLinesCountFromEveryChip) {
    const auto pins = MakeGPIODPins({ { "gpio-0-31", 32 },
                                      { "gpio-32-63", 32 },
                                      { "mcp23008", 8 },
                                      { "mcp23008", 2 },
                                      { "mcp23008", 2 },
                                      { "pca9555", 1 } });
    const auto r = rows(pins);
    // 8 + 2 + 2 + 1 lines remain. This must stop the test on a mismatch, because the loop below
    // indexes up to row 12.
    ASSERT_EQ(r.size(), 13u);
    const std::vector<std::pair<size_t, PinRow>> expected = {
        { 0, { "mcp23008-0", 64, 2, 0 } },  { 7, { "mcp23008-7", 71, 2, 7 } },   { 8, { "mcp23008b-0", 72, 3, 0 } },
        { 9, { "mcp23008b-1", 73, 3, 1 } }, { 11, { "mcp23008c-1", 75, 4, 1 } }, { 12, { "pca9555-0", 76, 5, 0 } },
    };
    for (const auto& [i, row] : expected) {
        EXPECT_EQ(r[i].name, row.name) << i;
        EXPECT_EQ(r[i].gpio, row.gpio) << i;
        EXPECT_EQ(r[i].chip, row.chip) << i;
        EXPECT_EQ(r[i].line, row.line) << i;
    }
}

TEST(GPIODEnumeration, OnlyPlatformBanksGiveNoPins) {
    EXPECT_TRUE(
        MakeGPIODPins({ { "gpio-0-31", 32 }, { "gpio-32-63", 32 }, { "gpio-64-95", 32 }, { "gpio-96-127", 32 } })
            .empty());
    EXPECT_TRUE(MakeGPIODPins({ { "pinctrl-bcm2711", 58 }, { "raspberrypi-exp-gpio", 8 } }).empty());
}

// The 300 skipped lines still count, so the expander's second line is 300 + 1 = 301. Held in eight
// bits it would come out as 45.
TEST(GPIODEnumeration, LinesPastTwoHundredFiftyFiveKeepTheirFullNumber) {
    const auto pins = MakeGPIODPins({ { "pinctrl-bcm2835", 300 }, { "expander", 2 } });
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[1]->name, "expander-1");
    EXPECT_EQ(pins[1]->kernelGpio, 301u);
    EXPECT_EQ(pins[1]->toJSON()["gpio"].asUInt(), 301u);
}

// The version is a static that all pins share. The one pin is built before it changes, which shows
// that support is worked out at each call and not kept from construction.
TEST(GPIODEnumeration, PullSupportFollowsTheLibraryVersion) {
    GPIODCapabilities pin("exp-0", 0, 0, 0);
    const int saved = GPIODCapabilities::gpiodVersion;
    for (const auto& [version, pulls] : { std::pair{ 104, false }, std::pair{ 106, true } }) {
        GPIODCapabilities::gpiodVersion = version;
        EXPECT_EQ(pin.supportsPullUp(), pulls) << version;
        EXPECT_EQ(pin.supportsPullDown(), pulls) << version;
        EXPECT_EQ(pin.toJSON()["supportsPullUp"].asBool(), pulls) << version;
    }
    // Put back for the tests that run later in this process. The checks above are EXPECTs, so a
    // failed one still gets here.
    GPIODCapabilities::gpiodVersion = saved;
}

// No chip opens here; a chip past the holder's slots is refused before any
// attempt. Neither may throw at the caller.
TEST(GPIODEnumeration, ConfigPinReportsFailureWithoutThrowing) {
    if (std::filesystem::exists("/dev/gpiochip0")) {
        GTEST_SKIP() << "this machine has GPIO chips";
    }
    for (int chip : { 0, 3, 14, 15, 200 }) {
        GPIODCapabilities pin("exp-1", 1, static_cast<uint8_t>(chip), 1);
        // Starts at 0, the value a successful configPin returns, so the -1 below can only have
        // come from the call.
        int result = 0;
        EXPECT_NO_THROW(result = pin.configPin("gpio_pu", false)) << chip;
        EXPECT_EQ(result, -1) << chip;
        EXPECT_NO_THROW(pin.setValue(true));
        EXPECT_EQ(pin.getValue(), 0);
    }
}

TEST(GPIODEnumeration, AMachineWithoutChipsListsNone) {
    if (std::filesystem::exists("/dev/gpiochip0")) {
        GTEST_SKIP() << "this machine has GPIO chips";
    }
    EXPECT_TRUE(ListGPIOChips().empty());
}

// A failed lookup gives back a reference to a pin whose ptr() is null, so callers test ptr()
// rather than catch an exception. Addresses are compared to show that name and number lead to the
// same object.
TEST(TmpFilePins, LookupsByNameNumberAndRole) {
    useTmpFilePins();
    const PinCapabilities& seven = PinCapabilities::getPinByGPIO(7);
    ASSERT_NE(seven.ptr(), nullptr);
    EXPECT_EQ(seven.name, "TF-7");
    EXPECT_EQ(&PinCapabilities::getPinByName("TF-7"), &seven);
    for (const PinCapabilities* missing :
         { &PinCapabilities::getPinByName("TF-21"), &PinCapabilities::getPinByGPIO(21),
           &PinCapabilities::getPinByUART("ttyS1-tx"), &PinCapabilities::getPinByName("") }) {
        EXPECT_EQ(missing->ptr(), nullptr);
        EXPECT_TRUE(missing->toJSON().isNull());
    }
    const std::vector<std::string> names = PinCapabilities::getPinNames();
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), "TF-1");
    // Number order, not text order, which would put TF-9 last.
    EXPECT_EQ(names.back(), "TF-20");
}

TEST(TmpFilePins, DescriptionHasNoRolesAndNoPulls) {
    useTmpFilePins();
    Json::Value expected;
    expected["pin"] = "TF-7";
    // JsonCpp holds signed and unsigned integers as different types and compares the type too, so
    // a plain 7 would not equal the unsigned number in the description.
    expected["gpio"] = Json::UInt(7);
    expected["gpioChip"] = 0;
    expected["gpioLine"] = 7;
    expected["supportsPullUp"] = false;
    expected["supportsPullDown"] = false;
    EXPECT_EQ(PinCapabilities::getPinByName("TF-7").toJSON(), expected);
}

TEST(TmpFilePins, LevelIsTheFilesExistence) {
    useTmpFilePins();
    const PinCapabilities& pin = PinCapabilities::getPinByName("TF-3");
    const std::string file = "/tmp/GPIO-TF-3";
    // A file left by an earlier run would read as a high level.
    std::filesystem::remove(file);
    EXPECT_EQ(pin.getValue(), 0);
    pin.setValue(true);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(pin.getValue(), 1);
    pin.setValue(true);
    EXPECT_EQ(pin.getValue(), 1);
    // Configuring the pin as a plain output or input without the file would prove nothing; here
    // the file exists beforehand, so its absence afterwards shows that configPin resets the level.
    EXPECT_EQ(pin.configPin("gpio", false), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    // An empty file made by someone else also reads as 1: the content does not matter.
    zuvtest::writeFile(file, "");
    EXPECT_EQ(pin.getValue(), 1);
    pin.setValue(false);
    EXPECT_EQ(pin.getValue(), 0);
}

TEST(TmpFilePins, NullPinStillHasAFile) {
    useTmpFilePins();
    const PinCapabilities& none = PinCapabilities::getPinByName("nothing");
    ASSERT_EQ(none.ptr(), nullptr);
    none.setValue(true);
    EXPECT_TRUE(std::filesystem::exists("/tmp/GPIO--none-"));
    none.setValue(false);
    EXPECT_FALSE(std::filesystem::exists("/tmp/GPIO--none-"));
}

// The record under a name of this test's own, made and answered by the
// python3 stand-in.
class DisplayBus : public ::testing::Test {
protected:
    // Shared memory outlives the process, and every test of this fixture uses the same name, so a
    // record left behind would be the next test's starting state.
    void TearDown() override { shm_unlink(name.c_str()); }
    std::string peer(const std::string& args, int* status = nullptr) {
        return zuvtest::CommandOutput("python3 " + zuvtest::sourceDir() + "/tests/platform/pins/display_bus_peer.py " +
                                          name + " " + args,
                                      status);
    }
    const std::string name = "zuvoled-test-" + std::to_string(getpid());
};

// A dump shows the record's bus, whether the display is on, and whether its release is requested.
// "2 1 0" would be a lit display on bus 2 that nobody has asked for; release takes it to "2 0 1"
// and enabling to "2 0 0".
TEST_F(DisplayBus, ReleaseWaitsForTheDisplayToGoOffAndEnableHandsItBack) {
    int status = -1;
    peer("setup 2 1", &status);
    ASSERT_EQ(status, 0);
    // The answer has to run on another thread while RequestDisplayBus waits on this one. A
    // deferred launch would start it only at get(), after the wait was over.
    auto answer = std::async(std::launch::async, [this] { return peer("answer"); });
    RequestDisplayBus(name, 2, false);
    // The display was off when the call returned, unless the wait timed out.
    EXPECT_EQ(peer("dump"), "2 0 1\n");
    EXPECT_EQ(answer.get(), "released\n");
    RequestDisplayBus(name, 2, true);
    EXPECT_EQ(peer("dump"), "2 0 0\n");
}

// With no peer answering, the call must still return by itself; the display stays on and the
// request stays set.
TEST_F(DisplayBus, ADisplayThatNeverAnswersLeavesTheRequestSet) {
    int status = -1;
    peer("setup 2 1", &status);
    ASSERT_EQ(status, 0);
    RequestDisplayBus(name, 2, false);
    EXPECT_EQ(peer("dump"), "2 1 1\n");
}

// The record names bus 1 and the request is for bus 2, so neither the display nor the request
// field changes.
TEST_F(DisplayBus, AnotherBusIsLeftAlone) {
    int status = -1;
    peer("setup 1 1", &status);
    ASSERT_EQ(status, 0);
    RequestDisplayBus(name, 2, false);
    EXPECT_EQ(peer("dump"), "1 1 0\n");
}

// No setup runs first, so the call itself makes the 1024-byte record. Its bus reads 0, not 2, and
// no request is left in it.
TEST_F(DisplayBus, WithoutAFrontPanelOnlyTheRecordIsMade) {
    RequestDisplayBus(name, 2, false);
    const std::string path = "/dev/shm/" + name;
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 1024u);
    EXPECT_EQ(peer("dump"), "0 0 0\n");
}

} // namespace
