// The front panel's core with a fake clock, fake GPIO lines whose event
// descriptors are pipes, an analogue value file and the in-memory display.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "MemoryPanel.h"
#include "OLEDPage.h"
#include "PanelFakes.h"
#include "PinCapabilities.h"
#include "SystemRoot.h"
#include "TmpFilePinCapabilities.h"
#include "ZUVOLEDUtils.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using namespace zuvtest;

namespace {

// The daemon's side of the record, written by hand.
class RecordPeer {
public:
    // Creates the shared memory object with 1024 bytes, which read as zero when the object is new.
    // The mapping stays valid after the descriptor is closed. If a step fails, fields stays null,
    // so get and set need a successful mapping.
    explicit RecordPeer(const std::string& n) : name(n) {
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ftruncate(fd, 1024) == 0) {
            void* m = mmap(nullptr, 1024, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            fields = m == MAP_FAILED ? nullptr : static_cast<int32_t*>(m);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    // Unlinking removes the name; a side that still has the memory mapped keeps it until it
    // unmaps.
    ~RecordPeer() {
        if (fields) {
            munmap(fields, 1024);
        }
        shm_unlink(name.c_str());
    }
    // Both sides use the same memory without a lock, so loads and stores are atomic. The index
    // counts 32-bit fields, not bytes.
    int get(int index) const { return std::atomic_ref<int32_t>(fields[index]).load(); }
    void set(int index, int v) { std::atomic_ref<int32_t>(fields[index]).store(v); }

    std::string name;
    int32_t* fields = nullptr;
};

bool FileExistsForTest(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Positions of the 32-bit fields in the record; RELEASE, for example, lies at byte 8.
constexpr int BUS = 0, DISPLAY_ON = 1, RELEASE = 2;
// A pin no other test binary uses for its files.
const char* CONTROL_PIN = "TF-19";

class PanelCoreTest : public ::testing::Test {
protected:
    // The provider is static, so it is installed once for the suite and not in SetUp. With it, a
    // pin that is on shows as a file in /tmp, which the tests look for.
    static void SetUpTestSuite() { PinCapabilities::InitGPIO("ZUVOLED", new TmpFilePinProvider()); }

    // Moves system paths into a temporary directory and makes the folders the panel reads from.
    // The JSON files are left for each test to write before start.
    void SetUp() override {
        SetSystemRoot(root.path());
        Shell("mkdir -p " + root.path() + "/home/zuv/media/config " + root.path() + "/home/zuv/media/tmp " +
              root.path() + "/sys/bus/iio/devices/iio:device0");
        chip0 = gpio->chip("0");
        OLEDPage::SetDriverFactory([this](int) {
            ++driversMade;
            // Sampled while the driver is being made, so it records whether the control pin was
            // already on at that moment. A check after start could not show the order.
            pinHighAtInit = FileExistsForTest(std::string("/tmp/GPIO-") + CONTROL_PIN);
            auto p = std::make_unique<MemoryPanel>(128, 64);
            panel = p.get();
            return p;
        });
        // The process id keeps test processes that run at the same time from sharing a record.
        peer = std::make_unique<RecordPeer>("zuvoled-test-" + std::to_string(getpid()));
    }

    // The panel goes first because it uses the display and the fakes. The pin's file lies in /tmp,
    // outside the temporary root, and the stop signal is static, so both are cleared by hand.
    void TearDown() override {
        oled.reset();
        OLEDPage::ReleaseDisplay();
        OLEDPage::SetDriverFactory(nullptr);
        ZUVOLEDUtils::stopSignal = 0;
        unlink(("/tmp/GPIO-" + std::string(CONTROL_PIN)).c_str());
        SetSystemRoot("");
    }

    std::string media(const std::string& rel) { return root.path() + "/home/zuv/media/" + rel; }

    // Input files and record values must be in place before this call. page and panel are set when
    // the two factories are called, so they stay null if that does not happen, as with type 0.
    bool start(int ledType = 1) {
        PanelEnvironment env;
        // The clock is a member of the fixture, so the shared pointer gets a deleter that does
        // nothing.
        env.clock = std::shared_ptr<PanelClock>(&clock, [](PanelClock*) {});
        env.gpio = gpio;
        env.recordName = peer->name;
        env.makeStatusPage = [this] {
            auto p = std::make_unique<RecordingPage>(&clock);
            page = p.get();
            return p;
        };
        oled = std::make_unique<ZUVOLEDUtils>(std::move(env));
        return oled->start(ledType);
    }

    // Passes also move the fake clock: the repeat test gets actions a quarter of a second apart
    // without advancing it in between.
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            oled->runPass();
        }
    }

    // gpio.json binding one edge of a pin to an action.
    std::string gpioEntry(const std::string& pin, const std::string& edge, const std::string& action) {
        // The strings are pasted in unescaped, so they must not contain quotes or backslashes.
        return "{\"enabled\": true, \"pin\": \"" + pin + "\", \"mode\": \"gpio\", \"" + edge +
               "\": {\"command\": \"OLED Navigation\", \"args\": [\"" + action + "\"]}}";
    }

    // Members are destroyed in reverse order, so the root, the clock and the GPIO fakes outlive
    // the panel that uses them.
    TempDir root;
    FakePanelClock clock;
    std::shared_ptr<FakePanelGpio> gpio = std::make_shared<FakePanelGpio>();
    std::shared_ptr<FakeChipState> chip0;
    std::unique_ptr<RecordPeer> peer;
    std::unique_ptr<ZUVOLEDUtils> oled;
    RecordingPage* page = nullptr;
    MemoryPanel* panel = nullptr;
    int driversMade = 0;
    bool pinHighAtInit = false;
};

} // namespace

TEST_F(PanelCoreTest, HeldAnalogueKeyRepeatsAtMostEveryQuarterSecond) {
    // 512 lies between 400 and 600 and gives Down. The leading zero must not make it octal, which
    // would be 330 and match neither range.
    writeFile(root.path() + "/sys/bus/iio/devices/iio:device0/in_voltage0_raw", "0512\n");
    writeFile(media("tmp/cape-inputs.json"), R"({"inputs": [{"pin": "P9-39", "mode": "ain", "input": 0,
        "actions": [{"action": "Up", "minValue": 0, "maxValue": 100},
                    {"action": "Down", "minValue": 400, "maxValue": 600}]}]})");
    ASSERT_TRUE(start());
    clock.advance(1000000);
    passes(30);
    ASSERT_GE(page->actions.size(), 5u);
    for (size_t i = 0; i < page->actions.size(); ++i) {
        EXPECT_EQ(page->actions[i].action, "Down");
        if (i > 0) {
            EXPECT_GE(page->actions[i].at - page->actions[i - 1].at, 250000u);
        }
    }
    // Rewritten in place, the kept descriptor reads the new value.
    const size_t downs = page->actions.size();
    int fd = open((root.path() + "/sys/bus/iio/devices/iio:device0/in_voltage0_raw").c_str(), O_WRONLY);
    // Overwrites the four digits and leaves the newline, so it is still the file the panel has
    // open. The new value shows only if reading starts at offset 0 again; 50 lies in the range of
    // Up.
    ASSERT_EQ(pwrite(fd, "0050", 4, 0), 4);
    close(fd);
    passes(5);
    ASSERT_GT(page->actions.size(), downs);
    EXPECT_EQ(page->actions.back().action, "Up");
}

TEST_F(PanelCoreTest, AFailedAnalogueReadIsNoKey) {
    // A read of the empty file returns no bytes. Taken as 0, that would fall in the range 0 to 100
    // and give Up without a key.
    writeFile(root.path() + "/sys/bus/iio/devices/iio:device0/in_voltage0_raw", "");
    writeFile(media("tmp/cape-inputs.json"), R"({"inputs": [{"pin": "P9-39", "mode": "ain", "input": 0,
        "actions": [{"action": "Up", "minValue": 0, "maxValue": 100}]}]})");
    ASSERT_TRUE(start());
    clock.advance(1000000);
    passes(20);
    EXPECT_TRUE(page->actions.empty());
}

TEST_F(PanelCoreTest, TwoKeysWithin70msGiveOneAction) {
    writeFile(media("config/gpio.json"),
              "[" + gpioEntry("TF-1", "falling", "Up") + "," + gpioEntry("TF-2", "falling", "Down") + "]");
    ASSERT_TRUE(start());
    ASSERT_EQ(oled->getInputs().size(), 2u);
    // The input waits on the line's own event descriptor, which is how an edge on the fake reaches
    // the loop.
    EXPECT_EQ(oled->getInputs()[0]->fd, chip0->line(1)->fds[0]);
    clock.advance(2000000);
    chip0->line(1)->edge(0);
    passes(1);
    // 50 ms after the first key is inside the 70 ms window, so this Down is dropped.
    clock.advance(50000);
    chip0->line(2)->edge(0);
    passes(1);
    EXPECT_EQ(page->names(), std::vector<std::string>{ "Up" });
    clock.advance(200000);
    // The line has to rise before it can fall again. One Down at the end also shows that the
    // earlier one was discarded and not kept for later.
    chip0->line(2)->edge(1);
    chip0->line(2)->edge(0);
    passes(2);
    EXPECT_EQ(page->names(), (std::vector<std::string>{ "Up", "Down" }));
}

TEST_F(PanelCoreTest, BothEdgesOfOneEntryGiveTheirOwnActions) {
    // TF-4 is skipped because its command is not OLED Navigation, and TF-5 because it is disabled.
    // That leaves one input with two actions. The empty mode of TF-3 does not keep it out.
    writeFile(media("config/gpio.json"), R"([{"enabled": true, "pin": "TF-3", "mode": "",
        "rising": {"command": "OLED Navigation", "args": ["Back"]},
        "falling": {"command": "OLED Navigation", "args": ["Enter"]}},
        {"enabled": true, "pin": "TF-4", "falling": {"command": "Start Playlist", "args": ["x"]}},
        {"enabled": false, "pin": "TF-5", "falling": {"command": "OLED Navigation", "args": ["Up"]}}])");
    ASSERT_TRUE(start());
    ASSERT_EQ(oled->getInputs().size(), 1u);
    EXPECT_EQ(oled->getInputs()[0]->actions.size(), 2u);
    EXPECT_EQ(oled->getInputFlags(), 0x0C);
    clock.advance(2000000);
    chip0->line(3)->edge(0);
    passes(1);
    clock.advance(200000);
    chip0->line(3)->edge(1);
    passes(1);
    EXPECT_EQ(page->names(), (std::vector<std::string>{ "Enter", "Back" }));
}

TEST_F(PanelCoreTest, FirstKeyAfterBlankingOnlyWakesTheDisplay) {
    writeFile(media("config/gpio.json"), "[" + gpioEntry("TF-1", "falling", "Enter") + "]");
    ASSERT_TRUE(start());
    ASSERT_NE(panel, nullptr);
    // 181 seconds without a key is past the idle limit, so the next pass blanks the display and
    // notes it in the record.
    clock.advance(181000000);
    passes(1);
    EXPECT_EQ(peer->get(DISPLAY_ON), 0);
    EXPECT_EQ(panel->offs, 1);
    // Blanked once, not on every pass.
    passes(20);
    EXPECT_EQ(panel->offs, 1);
    // The waking key must show the page once more but not reach it as an action. Otherwise a press
    // on a dark display would trigger whatever was selected.
    const int shownBefore = page->shown;
    chip0->line(1)->edge(0);
    passes(1);
    EXPECT_TRUE(page->actions.empty());
    EXPECT_EQ(peer->get(DISPLAY_ON), 1);
    EXPECT_EQ(page->shown, shownBefore + 1);
    clock.advance(200000);
    chip0->line(1)->edge(1);
    chip0->line(1)->edge(0);
    passes(1);
    EXPECT_EQ(page->names(), std::vector<std::string>{ "Enter" });
}

TEST_F(PanelCoreTest, ALineWithoutEdgeEventsFiresOnlyWhenItsLevelChanges) {
    // The request for edge events fails for this line, so the panel has to compare its level
    // between passes.
    chip0->line(6)->edgesFail = true;
    writeFile(media("config/gpio.json"), "[" + gpioEntry("TF-6", "falling", "Down") + "]");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Could not config line edge for line 6"), std::string::npos);
    clock.advance(1000000);
    passes(30);
    EXPECT_TRUE(page->actions.empty());
    // One change of level gives one action although the line stays low for 30 passes, unlike the
    // analogue key, which repeats while held.
    chip0->line(6)->level = 0;
    passes(30);
    EXPECT_EQ(page->names(), std::vector<std::string>{ "Down" });
    // With no key the display still idles.
    clock.advance(181000000);
    passes(1);
    EXPECT_EQ(peer->get(DISPLAY_ON), 0);
}

TEST_F(PanelCoreTest, PinsThatMatchNothingAreSkippedWithAMessage) {
    // Each of the three files names one unknown pin. start still succeeds, since the display alone
    // is reason enough to run.
    writeFile(media("tmp/cape-info.json"), R"({"controls": {"I2CEnable": "P9-99"}})");
    writeFile(media("config/gpio.json"), "[" + gpioEntry("P8-99", "falling", "Up") + "]");
    writeFile(media("tmp/cape-inputs.json"),
              R"({"inputs": [{"pin": "P1-01", "mode": "gpio", "edge": "falling", "type": "Down"}]})");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Control pin P9-99 does not exist"), std::string::npos) << out;
    EXPECT_NE(out.find("Pin P8-99 does not exist"), std::string::npos) << out;
    EXPECT_NE(out.find("Pin P1-01 does not exist"), std::string::npos) << out;
    EXPECT_TRUE(oled->getInputs().empty());
    // A pin that is not found must not end up as some line of chip 0, where it could claim a line
    // that belongs to another pin.
    EXPECT_TRUE(chip0->lines.empty()) << "no line of bank 0 was touched";
}

TEST_F(PanelCoreTest, BrokenInputFilesAreReportedAndTheRestRuns) {
    // gpio.json is cut off, so nothing in it can be used. In cape-inputs.json the damage stays
    // with the entry: 0 is no object and 1 has a list as its pin, while entry 2 still works and
    // gives the Test flag 0x10.
    writeFile(media("config/gpio.json"), "[{\"pin\": ");
    writeFile(media("tmp/cape-inputs.json"), R"({"inputs": [7, {"pin": ["P9-39"], "mode": "ain"},
        {"pin": "TF-8", "mode": "gpio", "edge": "falling", "type": "Test"}]})");
    writeFile(media("tmp/cape-info.json"), R"({"controls": "none"})");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("gpio.json: not valid JSON"), std::string::npos) << out;
    EXPECT_NE(out.find("Skipping input 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Skipping input 1"), std::string::npos) << out;
    ASSERT_EQ(oled->getInputs().size(), 1u);
    EXPECT_EQ(oled->getInputFlags(), 0x10);
}

TEST_F(PanelCoreTest, CapeInputsOfAPinAlreadyInGpioJsonAreSkipped) {
    writeFile(media("config/gpio.json"), "[" + gpioEntry("TF-1", "falling", "Enter") + "]");
    // gpio.json has precedence: TF-1 keeps Enter and the Down given here is refused, while TF-2 is
    // taken as usual.
    writeFile(media("tmp/cape-inputs.json"), R"({"inputs": [
        {"pin": "TF-1", "mode": "gpio", "edge": "falling", "type": "Down"},
        {"pin": "TF-2", "mode": "gpio_pu", "edge": "rising", "type": "Up"}]})");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Skipping TF-1.  Already configured for actions: Enter \n"), std::string::npos) << out;
    ASSERT_EQ(oled->getInputs().size(), 2u);
    clock.advance(1000000);
    chip0->line(2)->edge(1);
    passes(1);
    EXPECT_EQ(page->names(), std::vector<std::string>{ "Up" });
}

TEST_F(PanelCoreTest, ExpanderButtonsAreReadWhenTheInterruptLineFires) {
    auto expander = gpio->chip("3", "mcp23017");
    expander->count = 8;
    writeFile(media("tmp/cape-inputs.json"), R"({"inputs": [{"pin": "TF-9", "mode": "gpio", "edge": "falling",
        "type": "gpiod", "chip": "mcp23017",
        "actions": [{"action": "Up", "line": 0}, {"action": "Down", "line": 1}, {"action": "Back", "line": 9}]}]})");
    ASSERT_TRUE(start());
    ASSERT_EQ(oled->getInputs().size(), 1u);
    EXPECT_EQ(oled->getInputs()[0]->actions.size(), 2u);
    EXPECT_EQ(oled->getInputFlags(), 0x03);
    clock.advance(1000000);
    // The level is set before the edge because the interrupt line does not say which button
    // changed; the panel reads the expander's lines to find the low one.
    expander->line(1)->level = 0;
    chip0->line(9)->edge(0);
    passes(1);
    EXPECT_EQ(page->names(), std::vector<std::string>{ "Down" });
    oled.reset();
    EXPECT_EQ(expander->line(1)->held, 0) << "released with the input";
}

TEST_F(PanelCoreTest, AllFourDirectionsSetTheFlag) {
    // The directions come from four separate entries, so the flag has to be worked out over the
    // inputs together.
    writeFile(media("config/gpio.json"),
              "[" + gpioEntry("TF-1", "falling", "Up") + "," + gpioEntry("TF-2", "falling", "Down") + "," +
                  gpioEntry("TF-3", "falling", "Back") + "," + gpioEntry("TF-4", "falling", "Enter") + "]");
    ASSERT_TRUE(start());
    EXPECT_TRUE(OLEDPage::has4DirectionControls);
}

TEST_F(PanelCoreTest, NothingToShowAndNothingToReadEndsAtOnce) {
    // Type 0 brings no display and no input file was written, so start returns false without
    // asking for a driver.
    EXPECT_FALSE(start(0));
    EXPECT_EQ(driversMade, 0);
}

TEST_F(PanelCoreTest, TheBusIsLentAndTakenBackWithTheControlPin) {
    writeFile(media("tmp/cape-info.json"), std::string(R"({"controls": {"I2CEnable": ")") + CONTROL_PIN + "\"}}");
    writeFile(media("config/gpio.json"),
              "[" + gpioEntry("TF-1", "falling", "Test") + "," + gpioEntry("TF-2", "falling", "Up") + "]");
    ASSERT_TRUE(start());
    const std::string pinFile = std::string("/tmp/GPIO-") + CONTROL_PIN;
    EXPECT_TRUE(pinHighAtInit) << "the bus is switched on before the display is set up";
    EXPECT_TRUE(FileExistsForTest(pinFile));
    EXPECT_EQ(peer->get(BUS), 2);
    EXPECT_EQ(peer->get(DISPLAY_ON), 1);
    EXPECT_EQ(peer->get(RELEASE), 0);
    clock.advance(1000000);
    passes(1);

    // A set RELEASE asks for the bus. Within one pass the panel reports the display as off, blocks
    // its own drawing and switches the control pin off.
    peer->set(RELEASE, 1);
    passes(1);
    EXPECT_EQ(peer->get(DISPLAY_ON), 0);
    EXPECT_TRUE(OLEDPage::oledForcedOff);
    EXPECT_FALSE(FileExistsForTest(pinFile));
    // Counted after the hand-over, because switching the display off may itself call the driver.
    const int calls = panel->calls;
    clock.advance(3000000);
    passes(5);
    chip0->line(2)->edge(0);
    passes(1);
    // 100 ms is outside the 70 ms window, so Test is not lost for following Up too closely. Up is
    // ignored because the bus is lent; Test still reaches the page.
    clock.advance(100000);
    chip0->line(1)->edge(0);
    passes(1);
    EXPECT_EQ(page->names(), std::vector<std::string>{ "Test" });
    EXPECT_EQ(panel->calls, calls) << "nothing reached the lent bus";

    peer->set(RELEASE, 0);
    const int shown = page->shown;
    // One pass takes the bus back and shows the page again, since nothing could be drawn in the
    // meantime.
    passes(1);
    EXPECT_EQ(peer->get(DISPLAY_ON), 1);
    EXPECT_FALSE(OLEDPage::oledForcedOff);
    EXPECT_TRUE(FileExistsForTest(pinFile));
    EXPECT_EQ(page->shown, shown + 1);
}

TEST_F(PanelCoreTest, AStandingRequestAtStartKeepsOffTheBusUntilItEnds) {
    writeFile(media("tmp/cape-info.json"), std::string(R"({"controls": {"I2CEnable": ")") + CONTROL_PIN + "\"}}");
    writeFile(media("config/gpio.json"), "[" + gpioEntry("TF-1", "falling", "Test") + "]");
    // The record is filled before the panel starts, as when the daemon was there first. start must
    // not reset RELEASE, or the panel would use a bus that is lent out.
    peer->set(BUS, 2);
    peer->set(RELEASE, 1);
    ASSERT_TRUE(start());
    EXPECT_EQ(driversMade, 0);
    EXPECT_EQ(peer->get(RELEASE), 1) << "the daemon's request stands";
    EXPECT_EQ(peer->get(DISPLAY_ON), 0);
    EXPECT_FALSE(FileExistsForTest(std::string("/tmp/GPIO-") + CONTROL_PIN));
    passes(3);
    EXPECT_EQ(driversMade, 0);
    peer->set(RELEASE, 0);
    // The first pass after the request ends does the set-up that start put off, again with the pin
    // on before the driver is made.
    passes(1);
    EXPECT_EQ(driversMade, 1);
    EXPECT_TRUE(pinHighAtInit);
    EXPECT_EQ(peer->get(DISPLAY_ON), 1);
    EXPECT_EQ(peer->get(BUS), 2);
    EXPECT_TRUE(FileExistsForTest(std::string("/tmp/GPIO-") + CONTROL_PIN));
}

TEST_F(PanelCoreTest, ARecordThatCannotBeMappedLeavesThePanelWorking) {
    writeFile(media("config/gpio.json"), "[" + gpioEntry("TF-1", "falling", "Enter") + "]");
    // shm_open does not accept a name with slashes inside, so the mapping fails. The record object
    // still has to answer, and keys must work without the shared memory.
    peer->name = "no/such/record";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Could not open the shared record no/such/record"),
              std::string::npos);
    EXPECT_EQ(oled->record().displayOn(), 1);
    clock.advance(1000000);
    chip0->line(1)->edge(0);
    passes(1);
    EXPECT_EQ(page->names(), std::vector<std::string>{ "Enter" });
    // Puts the name back so that the peer's destructor unlinks the object it created.
    peer->name = "zuvoled-test-" + std::to_string(getpid());
}

TEST_F(PanelCoreTest, SignalsEndTheLoopWithTheirStatus) {
    writeFile(media("config/gpio.json"), "[" + gpioEntry("TF-1", "falling", "Test") + "]");
    PanelEnvironment env;
    env.clock = std::shared_ptr<PanelClock>(&clock, [](PanelClock*) {});
    env.gpio = gpio;
    env.recordName = peer->name;
    // run is used here because it holds the loop and returns the exit status. The signal is noted
    // beforehand, so the loop ends without a real one being sent.
    for (auto [sig, status] : { std::pair{ SIGINT, 1 }, std::pair{ SIGTERM, 0 } }) {
        ZUVOLEDUtils::stopSignal = sig;
        // The environment is copied, not moved, because the second round needs it again.
        ZUVOLEDUtils utils(env);
        EXPECT_EQ(utils.run(1), status);
        // Checked while utils still exists, so the clean-up must come from run and not from the
        // destructor.
        EXPECT_TRUE(utils.getInputs().empty()) << "cleaned up";
    }
}
