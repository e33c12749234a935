// The BeagleBone header pins on a made-up machine: the board model and the
// sysfs files in a system-root tree, the GPIO banks in a sparse file standing
// in for /dev/mem (the process maps the banks once, so the whole binary
// shares one tree), and the front panel's display-bus record in a private
// /dev/shm with the python3 stand-in for the front-panel program.
#include <filesystem>
#include <future>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "BBBUtils.h"
#include "SystemRoot.h"
#include "log.h"
#include "support/SystemRootTree.h"
#include "support/TestSupport.h"

using zuvtest::SystemRootTree;

namespace {

// Becomes true only when every step in PrivateShmEnvironment::SetUp worked, which takes mount
// privileges. The display-bus test reads it and skips when it is false.
bool privateShm = false;

// The record "zuvoled" must be this binary's own: another program's test may
// use the same name at the same time.
class PrivateShmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The order matters, and the chain stops at the first failure. The process first gets its
        // own mount namespace, then marks all mounts private so that nothing done here spreads to
        // the rest of the machine, and only then covers /dev/shm with an empty tmpfs. Without the
        // second step the tmpfs could appear in the parent namespace too.
        privateShm = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
    }
};
// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it itself.
const auto* const shmEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateShmEnvironment);

const SystemRootTree& root() {
    static SystemRootTree* tree = [] {
        auto* t = new SystemRootTree();
        t->makeDevMem();
        return t;
    }();
    return *tree;
}

// Writing the file is not enough, because the board type is cached after the first read. The
// forced reread makes the new model take effect.
void setModel(const std::string& model) {
    root().write("/proc/device-tree/model", model);
    RereadBeagleBoneType();
}

// -------------------------------------------------------------- board type

TEST(BeagleBoneType, ModelTextGivesTheBoardCode) {
    // The two strings with an explicit length keep their trailing NUL, as device-tree text carries
    // one: 35 characters plus the NUL make 36. A plain literal would lose it in the conversion to
    // std::string. Models outside the known list, such as the Blue or a Raspberry Pi, fall back to
    // code 0.
    const std::pair<std::string, int> cases[] = {
        { "TI AM335x BeagleBone Black", 0 },
        { std::string("TI AM335x BeagleBone Black Wireless\0", 36), 1 },
        { "TI AM335x BeagleBone Green", 2 },
        { "TI AM335x BeagleBone Green Wireless\n", 3 },
        { std::string("TI AM335x PocketBeagle\0", 23), 4 },
        { "SanCloud BeagleBone Enhanced", 5 },
        { "TI AM335x BeagleBone Blue", 0 },
        { "Raspberry Pi 4 Model B Rev 1.4", 0 },
        // Too short for the vendor prefix: a Black, not a throw.
        { "Pocket", 0 },
        { "TI AM335x ", 0 },
        { "", 0 },
    };
    // Each text is tried twice: handed straight to the parser, then through the model file and the
    // cached type.
    for (const auto& [model, code] : cases) {
        EXPECT_EQ(BeagleBoneTypeOfModel(model), code) << model;
        setModel(model);
        EXPECT_EQ(getBeagleBoneType(), code) << model;
    }
    // A missing model file also gives code 0, the same as a Black. Only IsBeagleBoneBoard tells
    // the two apart.
    root().remove("/proc/device-tree/model");
    RereadBeagleBoneType();
    EXPECT_EQ(getBeagleBoneType(), 0);
    EXPECT_FALSE(IsBeagleBoneBoard());
}

TEST(BeagleBoneType, IsReadOnceAndCached) {
    setModel("TI AM335x PocketBeagle");
    ASSERT_EQ(getBeagleBoneType(), 4);
    // Written directly and not through setModel, so no reread happens. The type stays 4 although
    // the file now names a Green, which would be 2.
    root().write("/proc/device-tree/model", "TI AM335x BeagleBone Green");
    EXPECT_EQ(getBeagleBoneType(), 4);
}

TEST(BeagleBoneType, OnlyTheFamilysModelsNameABoardWithHeaderPins) {
    const std::pair<const char*, bool> cases[] = {
        { "TI AM335x BeagleBone Black", true },
        { "TI AM335x PocketBeagle", true },
        { "TI AM335x BeagleBone Green Wireless", true },
        { "SanCloud BeagleBone Enhanced", true },
        { "Raspberry Pi 4 Model B Rev 1.4", false },
        { "QEMU", false },
        { "", false },
    };
    // The Raspberry Pi text has type code 0 like the Black, yet must be refused here, so the
    // answer cannot be taken from the type code alone.
    for (const auto& [model, named] : cases) {
        setModel(model);
        EXPECT_EQ(IsBeagleBoneBoard(), named) << model;
    }
}

// -------------------------------------------------------------- tables

struct Row {
    const char* name;
    uint32_t gpio;
    // -1 means the pin lacks that role. 0 is a real module, output or bus index, so it must not be
    // read as "none".
    int pru, pruPin, pwm, subPwm, i2c;
    // Device name and direction, or an empty string for a pin without a UART role.
    const char* uart;
};

// Rows copied from the board descriptions, one or more for every kind of
// entry in each column.
const Row POCKET_ROWS[] = {
    { "P1-02", 87, 1, 9, -1, -1, -1, "" },          { "P1-08", 2, -1, -1, 0, 0, -1, "ttyS2-rx" },
    { "P1-10", 3, -1, -1, 0, 1, -1, "ttyS2-tx" },   { "P1-26", 12, -1, -1, -1, -1, 2, "" },
    { "P1-30", 43, 1, 15, -1, -1, -1, "ttyS0-tx" }, { "P1-33", 111, 0, 1, 0, 1, -1, "" },
    { "P1-36", 110, 0, 0, 0, 0, -1, "" },           { "P2-01", 50, -1, -1, 1, 0, -1, "" },
    { "P2-03", 23, -1, -1, 2, 1, -1, "" },          { "P2-09", 15, -1, -1, -1, -1, 1, "ttyS1-tx" },
    { "P2-11", 14, -1, -1, -1, -1, 1, "ttyS1-rx" }, { "P2-24", 44, 0, 14, -1, -1, -1, "" },
    { "P2-29", 7, -1, -1, -1, -1, -1, "" },         { "P2-35", 86, 1, 8, -1, -1, -1, "" },
};
// One PWM output can reach several header pins: P8-19 and P8-45 both carry module 2 output 0,
// P8-13 and P8-46 both carry output 1. A module and output pair therefore does not identify a pin.
const Row BLACK_ROWS[] = {
    { "P8-03", 38, -1, -1, -1, -1, -1, "" },
    { "P8-11", 45, 0, 15, -1, -1, -1, "" },
    { "P8-13", 23, -1, -1, 2, 1, -1, "" },
    { "P8-19", 22, -1, -1, 2, 0, -1, "" },
    { "P8-20", 63, 1, 13, -1, -1, -1, "" },
    { "P8-34", 81, -1, -1, 1, 1, -1, "" },
    { "P8-37", 78, -1, -1, -1, -1, -1, "ttyS5-tx" },
    { "P8-45", 70, 1, 0, 2, 0, -1, "" },
    { "P8-46", 71, 1, 1, 2, 1, -1, "" },
    { "P9-14", 50, -1, -1, 1, 0, -1, "" },
    { "P9-17", 5, -1, -1, -1, -1, 1, "" },
    { "P9-19", 13, -1, -1, -1, -1, 2, "" },
    { "P9-21", 3, -1, -1, 0, 1, -1, "ttyS2-tx" },
    { "P9-24", 15, -1, -1, -1, -1, -1, "ttyS1-tx" },
    { "P9-29", 111, 0, 1, 0, 1, -1, "" },
    { "P9-41", 20, -1, -1, -1, -1, -1, "" },
    { "P9-91", 116, 0, 6, -1, -1, -1, "" },
    { "P9-42", 7, -1, -1, -1, -1, -1, "ttyS3-tx" },
    { "P9-92", 114, 0, 4, -1, -1, -1, "" },
};

// Makes its own provider, so the caller must have set the board model first. Otherwise the rows
// are compared with another board's table.
void checkRows(const Row* rows, size_t count) {
    BBBPinProvider provider;
    for (size_t i = 0; i < count; ++i) {
        const Row& r = rows[i];
        const PinCapabilities& p = provider.getPinByName(r.name);
        // A failed lookup yields a placeholder whose fields mean nothing here, so the check stops
        // at it. The ASSERT leaves only this function; the calling test goes on.
        ASSERT_NE(p.ptr(), nullptr) << r.name;
        EXPECT_EQ(p.kernelGpio, r.gpio) << r.name;
        EXPECT_EQ(p.gpioChip, r.gpio / 32) << r.name;
        EXPECT_EQ(p.gpioLine, r.gpio % 32) << r.name;
        EXPECT_EQ(p.pru, r.pru) << r.name;
        EXPECT_EQ(p.pruPin, r.pruPin) << r.name;
        EXPECT_EQ(p.pwm, r.pwm) << r.name;
        EXPECT_EQ(p.subPwm, r.subPwm) << r.name;
        EXPECT_EQ(p.i2c, r.i2c) << r.name;
        EXPECT_EQ(p.uart, r.uart) << r.name;
        // Compared with -1 and not 0, since module 0 is a valid PWM module, as on P1-08.
        EXPECT_EQ(p.supportPWM(), r.pwm != -1) << r.name;
    }
}

TEST(BBBPinTables, PocketBeagleHasItsFortyFourPins) {
    setModel("TI AM335x PocketBeagle");
    BBBPinProvider provider;
    const std::vector<std::string> names = provider.getPinNames();
    // The size has to be asserted before front() and back(), which are undefined on an empty
    // vector.
    ASSERT_EQ(names.size(), 44u);
    EXPECT_EQ(names.front(), "P1-02");
    EXPECT_EQ(names.back(), "P2-35");
    checkRows(POCKET_ROWS, std::size(POCKET_ROWS));
    EXPECT_EQ(provider.getPinByName("P9-24").ptr(), nullptr);
}

TEST(BBBPinTables, EveryOtherBoardHasTheBlacksSixtyNinePins) {
    // The three models have different type codes, 0, 2 and 5, but must all end up with the same
    // table.
    for (const char* model :
         { "TI AM335x BeagleBone Black", "TI AM335x BeagleBone Green", "SanCloud BeagleBone Enhanced" }) {
        setModel(model);
        BBBPinProvider provider;
        const std::vector<std::string> names = provider.getPinNames();
        ASSERT_EQ(names.size(), 69u) << model;
        EXPECT_EQ(names.front(), "P8-03") << model;
        EXPECT_EQ(names.back(), "P9-92") << model;
        checkRows(BLACK_ROWS, std::size(BLACK_ROWS));
        // A PocketBeagle pin is not on these headers.
        EXPECT_EQ(provider.getPinByName("P1-02").ptr(), nullptr) << model;
    }
}

TEST(BBBPinTables, LookupsByNumberAndUARTRoleFollowTheBoard) {
    // GPIO 60 and the UART role exist on both boards but sit on different header pins, so a lookup
    // in the wrong table gives a wrong name and not just a miss.
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        { "TI AM335x BeagleBone Black", "ttyS1-tx", 60, "P9-12" },
        { "TI AM335x PocketBeagle", "ttyS1-tx", 60, "P2-08" },
    };
    // Runs parallel to cases: entry i is the pin expected for the role in cases[i].
    const char* uartPin[] = { "P9-24", "P2-09" };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& [model, role, gpio, byNumber] = cases[i];
        setModel(model);
        BBBPinProvider provider;
        EXPECT_EQ(provider.getPinByUART(role).name, uartPin[i]) << model;
        EXPECT_EQ(provider.getPinByGPIO(gpio).name, byNumber) << model;
        // A miss returns a reference to a placeholder pin, never an exception. The empty role is
        // the case to watch: pins without a UART hold an empty string as their role, so a plain
        // comparison would match the first of them.
        for (const PinCapabilities* miss :
             { &provider.getPinByUART("ttyS9-tx"), &provider.getPinByUART(""), &provider.getPinByGPIO(1),
               &provider.getPinByGPIO(-1), &provider.getPinByName("P9-99") }) {
            EXPECT_EQ(miss->ptr(), nullptr) << model;
            EXPECT_EQ(miss->name, "-none-");
            EXPECT_TRUE(miss->toJSON().isNull());
        }
    }
}

TEST(BBBPinTables, DescriptionListsTheRolesAPinHas) {
    setModel("TI AM335x BeagleBone Black");
    BBBPinProvider provider;
    const Json::Value j = provider.getPinByName("P8-45").toJSON();
    EXPECT_EQ(j["pin"].asString(), "P8-45");
    EXPECT_EQ(j["gpio"].asUInt(), 70u);
    EXPECT_EQ(j["gpioChip"].asInt(), 2);
    EXPECT_EQ(j["gpioLine"].asInt(), 6);
    EXPECT_EQ(j["pru"].asInt(), 1);
    EXPECT_EQ(j["pruPin"].asInt(), 0);
    EXPECT_EQ(j["pwm"].asInt(), 2);
    EXPECT_EQ(j["subPwm"].asInt(), 0);
    EXPECT_FALSE(j.isMember("i2c"));
    EXPECT_FALSE(j.isMember("uart"));
    EXPECT_TRUE(j["supportsPullUp"].asBool());
    EXPECT_EQ(provider.getPinByName("P8-45").getPWMRegisterAddress(), 0x48304200u);
    // P9-12 has no PWM role, and address 0 says so.
    EXPECT_EQ(provider.getPinByName("P9-12").getPWMRegisterAddress(), 0u);
}

// -------------------------------------------------------------- configPin

class ConfigPin : public ::testing::Test {
protected:
    void SetUp() override {
        setModel("TI AM335x BeagleBone Black");
        // The tree is shared by the whole binary, so files left by an earlier test have to go
        // before the fresh ones are made.
        root().remove("/sys");
        root().write("/sys/class/gpio/export", "");
        // Only these three pins get a mux entry, spelled with an underscore where the pin name has
        // a dash. Tests use any other pin to reach the case of a missing entry.
        for (const char* mux : { "P9_12", "P9_14", "P9_19" }) {
            root().write(std::string("/sys/devices/platform/ocp/ocp:") + mux + "_pinmux/state", "");
        }
    }
    const PinCapabilities& pin(const char* name) { return provider.getPinByName(name); }
    std::string state(const char* mux) {
        return root().read(std::string("/sys/devices/platform/ocp/ocp:") + mux + "_pinmux/state");
    }

    BBBPinProvider provider;
};

TEST_F(ConfigPin, GpioExportsTheLineSetsTheMuxAndTheDirection) {
    // The kernel makes the direction file on export; here none appears.
    EXPECT_EQ(pin("P9-12").configPin("gpio", true), -1);
    // The call failed, yet the export and the mux state were already written: the direction comes
    // last, and nothing is rolled back.
    EXPECT_EQ(root().read("/sys/class/gpio/export"), "60");
    EXPECT_EQ(state("P9_12"), "gpio\n");
    // Plays the kernel's part by creating the direction file. Emptying the export file next lets
    // the following check show that an already exported line is not exported again.
    root().write("/sys/class/gpio/gpio60/direction", "");
    root().write("/sys/class/gpio/export", "");
    ASSERT_EQ(pin("P9-12").configPin("gpio_pu", false), 0);
    EXPECT_EQ(root().read("/sys/class/gpio/export"), "") << "exported again";
    EXPECT_EQ(state("P9_12"), "gpio_pu\n");
    // The second argument of configPin chooses the direction: false gives "in", true gives "out".
    EXPECT_EQ(root().read("/sys/class/gpio/gpio60/direction"), "in\n");
    ASSERT_EQ(pin("P9-12").configPin("gpio", true), 0);
    EXPECT_EQ(root().read("/sys/class/gpio/gpio60/direction"), "out\n");
}

TEST_F(ConfigPin, MissingDirectionFileFailsAGpioModeOnly) {
    EXPECT_EQ(pin("P9-12").configPin("gpio_pd", false), -1);
    // A mode that is not a GPIO mode never touches the direction, so the missing file does not
    // matter and the true argument has no effect.
    EXPECT_EQ(pin("P9-12").configPin("default", true), 0);
    EXPECT_EQ(state("P9_12"), "default\n");
}

TEST_F(ConfigPin, PwmWritesOnlyTheMuxState) {
    // GPIO 50 is the line behind P9-14. The marker text would be overwritten if the PWM mode set a
    // direction.
    root().write("/sys/class/gpio/gpio50/direction", "untouched");
    ASSERT_EQ(pin("P9-14").configPin("pwm", true), 0);
    EXPECT_EQ(state("P9_14"), "pwm\n");
    EXPECT_EQ(root().read("/sys/class/gpio/gpio50/direction"), "untouched");
}

TEST_F(ConfigPin, PinWithoutMuxEntryIsRefusedAfterItsExport) {
    // P8-03 is GPIO 38 and has no mux entry in this tree. The export is written before the mux is
    // tried, so it remains although the call fails.
    EXPECT_EQ(pin("P8-03").configPin("gpio", true), -1);
    EXPECT_EQ(root().read("/sys/class/gpio/export"), "38");
    const PinCapabilities& none = pin("P1-99");
    ASSERT_EQ(none.ptr(), nullptr);
    EXPECT_EQ(none.configPin("gpio", true), -1);
    EXPECT_EQ(root().read("/sys/class/gpio/export"), "0");
}

TEST_F(ConfigPin, NoSysfsAtAllIsARefusalNotACrash) {
    root().remove("/sys");
    EXPECT_EQ(pin("P9-12").configPin("gpio", true), -1);
    // P9-16 is used because it has a PWM output. On a pin without one, setupPWM returns 0 and
    // would not show the refusal.
    EXPECT_EQ(pin("P9-16").setupPWM(25500), -1);
}

// The front panel's display sits on I2C bus 2 (P9-19 and P9-20): switching
// P9-19 to a GPIO first asks it to let go of the bus, "i2c" hands it back.
TEST_F(ConfigPin, DisplayBusIsReleasedForAGpioAndHandedBackForI2C) {
    if (!privateShm) {
        GTEST_SKIP() << "needs a private /dev/shm (run as root)";
    }
    const std::string peer = zuvtest::sourceDir() + "/tests/platform/pins/display_bus_peer.py";
    // The record must exist before configPin looks for it. A result of 0 means the helper was
    // started and also exited with 0.
    ASSERT_EQ(system((peer + " zuvoled setup 2 1").c_str()), 0);
    root().write("/sys/class/gpio/gpio13/direction", "");
    // The helper has to answer while configPin is running, hence launch::async. A deferred task
    // would start only at get(), after configPin had already returned.
    auto answer = std::async(std::launch::async, [&] { return zuvtest::CommandOutput(peer + " zuvoled answer"); });
    ASSERT_EQ(pin("P9-19").configPin("gpio", true), 0);
    // Waits for the helper to finish, so the dump below sees the record in its final state.
    EXPECT_EQ(answer.get(), "released\n");
    EXPECT_EQ(zuvtest::CommandOutput(peer + " zuvoled dump"), "2 0 1\n") << "display off, bus not handed back";

    root().write("/sys/class/gpio/gpio13/direction", "in\n");
    ASSERT_EQ(pin("P9-19").configPin("i2c", false), 0);
    EXPECT_EQ(state("P9_19"), "i2c\n");
    EXPECT_EQ(root().read("/sys/class/gpio/gpio13/direction"), "in\n") << "no direction for i2c";
    EXPECT_EQ(zuvtest::CommandOutput(peer + " zuvoled dump"), "2 0 0\n") << "bus handed back";
    unlink("/dev/shm/zuvoled");
}

// -------------------------------------------------------------- registers

constexpr uint64_t BANK1 = 0x4804C000;
constexpr uint64_t BANK3 = 0x481AE000;

TEST(BBBPinRegisters, SetAndClearWriteTheLinesMaskInItsBank) {
    setModel("TI AM335x BeagleBone Black");
    BBBPinProvider provider;
    const PinCapabilities& p912 = provider.getPinByName("P9-12"); // GPIO 60: bank 1, line 28
    // Clears what earlier tests may have left in the shared file, so that the values read below
    // come from this test's calls.
    root().writeWord(BANK1 + 0x194, 0);
    root().writeWord(BANK1 + 0x190, 0);
    p912.setValue(true);
    // The file only stores what was written last, so the exact comparison shows that the mask of
    // this one line is written. The other register still being 0 shows that setting does not touch
    // the clear side.
    EXPECT_EQ(root().readWord(BANK1 + 0x194), 1u << 28);
    EXPECT_EQ(root().readWord(BANK1 + 0x190), 0u);
    p912.setValue(false);
    EXPECT_EQ(root().readWord(BANK1 + 0x190), 1u << 28);

    const PinCapabilities& p925 = provider.getPinByName("P9-25"); // GPIO 117: bank 3, line 21
    p925.setValue(true);
    // GPIO 117 is 3 * 32 + 21. A pin outside bank 1 shows that the bank is chosen from the number
    // and is not fixed.
    EXPECT_EQ(root().readWord(BANK3 + 0x194), 1u << 21);
}

TEST(BBBPinRegisters, ValueIsTheLinesBitOfTheInputRegister) {
    setModel("TI AM335x BeagleBone Black");
    BBBPinProvider provider;
    const PinCapabilities& p912 = provider.getPinByName("P9-12");
    const PinCapabilities& p915 = provider.getPinByName("P9-15"); // GPIO 48: bank 1, line 16
    root().writeWord(BANK1 + 0x138, 1u << 28);
    EXPECT_EQ(p912.getValue(), 1);
    EXPECT_EQ(p915.getValue(), 0);
    root().writeWord(BANK1 + 0x138, ~(1u << 28));
    EXPECT_EQ(p912.getValue(), 0);
    EXPECT_EQ(p915.getValue(), 1);
}

// The banks are mapped once a process: the unmappable case runs in a fresh one.
TEST(BBBPinRegistersDeathTest, WithoutDevMemRegisterAccessDoesNothing) {
    // The threadsafe style starts the binary again for the child and runs only this test there. A
    // plain fork would inherit any mapping that earlier tests had already made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty directory serves as a system root without /dev/mem. Exit code 0 shows that every
    // call returned and that both reads gave 0. The expected text is matched against the child's
    // stderr, which is why the log is sent there.
    EXPECT_EXIT(
        {
            SetLogFile("stderr", false);
            zuvtest::TempDir empty;
            SetSystemRoot(empty.path());
            BBBPinCapabilities pin("P9-12", 60);
            pin.setValue(true);
            pin.setValue(false);
            const int value = pin.getValue() + pin.getValue();
            pin.setPWMValue(100);
            std::exit(value == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Could not map the GPIO registers");
}

// -------------------------------------------------------------- PWM

class PWM : public ConfigPin {
protected:
    // The ehrpwm module 1 (P9-14, P9-16) as sysfs chip 3.
    void SetUp() override {
        // Has to run first: it removes the whole /sys tree and would delete the PWM files made
        // below.
        ConfigPin::SetUp();
        // The chip number is found only through this directory's name. It differs from the module
        // number on purpose, so code that took module 1 for chip 1 would miss the files.
        root().makeDirectory("/sys/bus/platform/drivers/ehrpwm/48302200.pwm/pwm/pwmchip3");
        // The pwm0 files are there from the start, since no kernel will create them when the
        // output is exported.
        for (const char* f : { "export", "pwm0/period", "pwm0/duty_cycle", "pwm0/enable" }) {
            root().write(std::string("/sys/class/pwm/pwmchip3/") + f, "");
        }
    }
    // Descriptors of this process open on the file.
    int openCount(const std::string& path) {
        int n = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // Each entry is a link to the open file, compared by its full path. The error_code
            // form keeps a descriptor that vanishes during the walk from throwing; the path is
            // then empty and does not match.
            if (std::filesystem::read_symlink(fd.path(), ec) == path) {
                ++n;
            }
        }
        return n;
    }
};

TEST_F(PWM, SetUpExportsTheOutputAndKeepsItsDutyFileOpen) {
    const PinCapabilities& p = pin("P9-14");
    ASSERT_EQ(p.setupPWM(25500), 0);
    EXPECT_EQ(state("P9_14"), "pwm\n");
    // The output number within the chip, 0 for P9-14, and not its GPIO number 50.
    EXPECT_EQ(root().read("/sys/class/pwm/pwmchip3/export"), "0");
    EXPECT_EQ(root().read("/sys/class/pwm/pwmchip3/pwm0/period"), "25500");
    EXPECT_EQ(root().read("/sys/class/pwm/pwmchip3/pwm0/duty_cycle"), "0");
    EXPECT_EQ(root().read("/sys/class/pwm/pwmchip3/pwm0/enable"), "1");
    const std::string duty = root().file("/sys/class/pwm/pwmchip3/pwm0/duty_cycle");
    EXPECT_EQ(openCount(duty), 1);

    root().write("/sys/class/pwm/pwmchip3/export", "");
    // A second setup must succeed without exporting again and without leaving a second descriptor
    // open on the duty file.
    ASSERT_EQ(p.setupPWM(25500), 0);
    EXPECT_EQ(openCount(duty), 1);
    EXPECT_EQ(root().read("/sys/class/pwm/pwmchip3/export"), "") << "set up twice";

    // The value goes to the file unscaled, in the same unit as the period: 12750 of 25500 is half
    // duty.
    p.setPWMValue(12750);
    EXPECT_EQ(root().read("/sys/class/pwm/pwmchip3/pwm0/duty_cycle"), "12750");
    p.setPWMValue(25500);
    // The descriptor stays open between writes, so each one must start at the beginning of the
    // file. Appending would read 1275025500 here.
    EXPECT_EQ(root().read("/sys/class/pwm/pwmchip3/pwm0/duty_cycle"), "25500");
}

TEST_F(PWM, PinsWithoutPWMOrItsFilesDoNothing) {
    const PinCapabilities& p912 = pin("P9-12");
    // Having no PWM role is not an error: setup returns 0 and the later value is ignored.
    EXPECT_EQ(p912.setupPWM(25500), 0);
    p912.setPWMValue(100);
    // Module 2 has no sysfs chip here: chip 0's files are missing.
    const PinCapabilities& p813 = pin("P8-13");
    // P8-13 does have a PWM role, module 2 output 1, so its missing sysfs files count as a
    // failure.
    EXPECT_EQ(p813.setupPWM(25500), -1);
    p813.setPWMValue(100);
    // Setting a value after the failed setup must not create the duty file either.
    EXPECT_FALSE(root().exists("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"));
}

} // namespace
