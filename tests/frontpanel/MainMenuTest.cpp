// The main menu and its pages through the keypad, checked against the
// stand-ins' request log, the display and the system-actions recorder.
#include <algorithm>
#include <functional>

#include "MenuKeypad.h"
#include "ZUVMainMenu.h"
#include "settings.h"

using namespace zuvtest;

namespace {

using MainMenuTest = MenuKeypadTest;

} // namespace

// Walks three modes with four keys and one without them, then the menu with eth0 renamed away. In
// each round Enter on the status page opens the main menu, whose items are the mode's own entries
// followed by the shared rest.
TEST_F(MainMenuTest, FirstItemFollowsTheModeAndNetworkNeedsFourKeysAndEth0) {
    const std::vector<std::string> rest = { "Tethering", "Testing", "Reboot", "Shutdown", "Reset", "About", "Back" };
    struct Case {
        const char* mode;
        bool fourKeys;
        std::vector<std::string> first;
    };
    const Case cases[] = {
        { "bridge", true, { "Bridge Stats", "ZUV Mode", "Network" } },
        { "remote", true, { "ZUV Mode", "Network" } },
        { "player", true, { "Start Playlist", "ZUV Mode", "Network" } },
        { "master", false, { "Start Playlist", "ZUV Mode" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        status(c.mode);
        start(c.fourKeys);
        key("Enter");
        ASSERT_EQ(OLEDPage::GetCurrentPage(), statusPage()->getMainMenu());
        std::vector<std::string> expected = c.first;
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(items(), expected);
        oled.reset();
        OLEDPage::ReleaseDisplay();
    }
    // Without eth0 there is nothing to set up.
    ASSERT_TRUE(Shell("ip link set eth0 down && ip link set eth0 name eth7"));
    // The mode is still master from the last case; four keys are present this time, so only the
    // lack of eth0 can keep Network out.
    start(true);
    key("Enter");
    // The items are copied and eth0 is put back before anything is compared, so a mismatch doesn't
    // leave the machine without its network. Taking the link down drops its routes, which is why
    // the default route is added again.
    const auto menu = items();
    ASSERT_TRUE(Shell("ip link set eth7 name eth0 && ip link set eth0 up && "
                      "ip route replace default via 10.0.0.1 dev eth0"));
    std::vector<std::string> expected = { "Start Playlist", "ZUV Mode" };
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(menu, expected);
}

TEST_F(MainMenuTest, PlaylistChooserListsTheNamesAndStartsOneEscaped) {
    writeFile(peerDir->file("playable"), R"(["Main", "My Show"])");
    start();
    keys({ "Enter", "Enter" });
    ASSERT_EQ(items(), (std::vector<std::string>{ "-Stop Now-", "-Stop Gracefully-", "Main", "My Show", "Back" }));
    // Two stop items come first, so three steps down from the top reach My Show; its space goes
    // out as %20.
    keys({ "Down", "Down", "Down", "Enter" });
    EXPECT_EQ(said(), (std::vector<std::string>{ "GET /api/playlists/playable", "GET /api/playlist/My%20Show/start" }));
    EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage());
}

TEST_F(MainMenuTest, OddPlayableListsAreSkippedNotFatal) {
    struct Case {
        const char* body;
        std::vector<std::string> items; // empty: the main menu stays
        std::string started;
    };
    // Only strings count as names: 7, the object and null are left out of the first list. Its one
    // name checks the escaping: / becomes %2F, a space %20 and a quote %22. An object, or text
    // that isn't JSON, opens no chooser at all.
    const Case cases[] = {
        { R"(["a/b \"q\"", 7, {"x": 1}, null])",
          { "-Stop Now-", "-Stop Gracefully-", "a/b \"q\"", "Back" },
          "GET /api/playlist/a%2Fb%20%22q%22/start" },
        { R"({"Main": 1})", {}, "" },
        { "<html>", {}, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        writeFile(peerDir->file("playable"), c.body);
        // The log is removed so that said() holds only this case's requests: the list and the
        // start.
        unlink(peerDir->file("requests").c_str());
        start();
        testing::internal::CaptureStdout();
        keys({ "Enter", "Enter" });
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.items.empty()) {
            EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage()->getMainMenu());
            EXPECT_NE(out.find("not a JSON list"), std::string::npos) << out;
        } else {
            ASSERT_EQ(items(), c.items);
            EXPECT_NE(out.find("not a name, left out"), std::string::npos) << out;
            keys({ "Down", "Down", "Enter" });
            ASSERT_EQ(said().size(), 2u);
            EXPECT_EQ(said()[1], c.started);
        }
        oled.reset();
        OLEDPage::ReleaseDisplay();
    }
}

TEST_F(MainMenuTest, StopItemsSendTheirRequests) {
    writeFile(peerDir->file("playable"), R"([])");
    start();
    // Each run starts on the status page, where the previous choice has led. With no playlists the
    // chooser holds the two stops and Back, so Up from the top wraps round to Back, which adds no
    // request beyond fetching the list.
    keys({ "Enter", "Enter", "Enter" });
    keys({ "Enter", "Enter", "Down", "Enter" });
    keys({ "Enter", "Enter", "Up", "Enter" });
    EXPECT_EQ(said(), (std::vector<std::string>{ "GET /api/playlists/playable", "GET /api/playlists/stop",
                                                 "GET /api/playlists/playable", "GET /api/playlists/stopgracefully",
                                                 "GET /api/playlists/playable" }));
    EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage());
}

TEST_F(MainMenuTest, ModeChooserPutsTheModeRestartsAndShowsTheStatus) {
    status("remote");
    start();
    keys({ "Enter", "Enter" });
    ASSERT_EQ(items(), (std::vector<std::string>{ " Player", "*Remote", " Back" }));
    // The cursor starts at the top, not at the marked mode, so Down reaches Remote. Choosing the
    // mode already set still sends the PUT and the restart.
    keys({ "Down", "Enter" });
    EXPECT_EQ(said(), (std::vector<std::string>{ "PUT /api/settings/zuvMode remote", "GET /api/system/zuvd/restart" }));
    EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage());
    keys({ "Enter", "Enter", "Enter" });
    EXPECT_EQ(said().back(), "GET /api/system/zuvd/restart");
    EXPECT_EQ(said()[2], "PUT /api/settings/zuvMode player");
    for (const auto& r : requests()) {
        EXPECT_EQ(r["port"].asInt(), 80);
    }
}

TEST_F(MainMenuTest, TetheringChoiceIsPutWithTheRebootFlagThenPrompts) {
    // 2 is Off in the chooser, which is how the star gets there; one step down is On, sent as 1.
    SetSetting("EnableTethering", 2);
    start();
    keys({ "Enter", "Down", "Down", "Down", "Enter" });
    ASSERT_EQ(items(), (std::vector<std::string>{ " Automatic", " On", "*Off", " Back" }));
    keys({ "Down", "Enter" });
    // The setting goes back to 0 before the checks, so that a failing ASSERT below can't leave it
    // changed.
    SetSetting("EnableTethering", 0);
    EXPECT_EQ(said(),
              (std::vector<std::string>{ "PUT /api/settings/EnableTethering 1", "PUT /api/settings/rebootFlag 1" }));
    ASSERT_TRUE(dynamic_cast<RebootPromptPage*>(OLEDPage::GetCurrentPage()));
    EXPECT_NE(panel->findText("Reboot Required"), nullptr) << panel->textLine();
    EXPECT_NE(panel->findText("Reboot ZUVD?"), nullptr);
    key("Down");
    key("Enter");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage()->getMainMenu()) << "Cancel goes back";
    EXPECT_EQ(recorder.rebootPrograms, 0);
}

TEST_F(MainMenuTest, RebootOkSyncsRunsTheRebootOnceAndTheProgramGoesOn) {
    start();
    // Start Playlist, ZUV Mode, Network, Tethering, Testing, Reboot.
    keys({ "Enter", "Down", "Down", "Down", "Down", "Down" });
    ASSERT_EQ(items()[5], "Reboot");
    // The first Enter opens the prompt, the second accepts OK. The recorder counts the calls in
    // place of a real reboot, so the test can watch what follows: no page is current, the message
    // stays, and further keys start no second reboot.
    keys({ "Enter", "Enter" });
    EXPECT_EQ(recorder.syncs, 1);
    EXPECT_EQ(recorder.rebootPrograms, 1);
    EXPECT_EQ(recorder.shutdownPrograms + recorder.reboots, 0);
    EXPECT_EQ(OLEDPage::GetCurrentPage(), nullptr);
    EXPECT_EQ(panel->textLine(), "Rebooting...");
    // Keys and iterations without a current page.
    keys({ "Enter", "Down", "Up" });
    passes(20);
    EXPECT_EQ(recorder.rebootPrograms, 1);
    EXPECT_EQ(panel->textLine(), "Rebooting...");
}

TEST_F(MainMenuTest, ShutdownOkRunsTheShutdown) {
    start();
    // Up from the first of ten items wraps to Back (9), then About (8), Reset (7) and Shutdown
    // (6).
    keys({ "Enter", "Up", "Up", "Up", "Up" });
    ASSERT_EQ(items()[static_cast<size_t>(static_cast<MenuOLEDPage*>(list())->getSelected())], "Shutdown");
    keys({ "Enter", "Enter" });
    EXPECT_EQ(recorder.syncs, 1);
    EXPECT_EQ(recorder.shutdownPrograms, 1);
    EXPECT_EQ(recorder.rebootPrograms, 0);
    EXPECT_EQ(panel->textLine(), "Shutdown...");
}

TEST_F(MainMenuTest, ResetAllSendsEveryAreaOnceConfirmed) {
    start();
    keys({ "Enter", "Up", "Up", "Up", "Enter" });
    ASSERT_TRUE(dynamic_cast<ResetPage*>(OLEDPage::GetCurrentPage()));
    ASSERT_EQ(items(), RESET_ITEMS);
    // All, then Perform Reset and Yes.
    keys({ "Down", "Down", "Down", "Enter", "Up", "Up", "Up", "Enter" });
    // The reset page is gone while the prompt asks.
    passes(2);
    // No comes first on the prompt, so Down is needed to reach Yes. Marking All gives one request
    // with eight areas, not eight requests.
    keys({ "Down", "Enter" });
    EXPECT_EQ(said(), (std::vector<std::string>{ "GET /resetConfig.php?areas=networking,config,channeloutputs,"
                                                 "settings,sequences,media,playlists,schedule" }));
    EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage()->getMainMenu());
}

TEST_F(MainMenuTest, ResetMarksToggleAndNoOrNothingMarkedSendsNothing) {
    start();
    keys({ "Enter", "Up", "Up", "Up", "Enter" });
    // Networking twice (off again), Outputs once; then No.
    keys({ "Down", "Down", "Down", "Down", "Enter", "Enter", "Down", "Down", "Enter" });
    // Networking is at index 4: two Enters mark and unmark it. Two more steps reach Outputs at 6,
    // whose area name is channeloutputs.
    ASSERT_EQ(items()[6], "* Outputs");
    EXPECT_EQ(items()[4], "  Networking");
    EXPECT_EQ(static_cast<ResetPage*>(list())->markedAreas(), "channeloutputs");
    keys({ "Up", "Up", "Up", "Up", "Up", "Up", "Enter" });
    passes(2);
    // No is already selected, so Enter alone declines; the marked area must not be sent.
    keys({ "Enter" });
    EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage()->getMainMenu());
    // Nothing marked: Yes sends nothing either.
    keys({ "Up", "Up", "Up", "Enter", "Enter" });
    passes(2);
    keys({ "Down", "Enter" });
    EXPECT_TRUE(said().empty()) << said()[0];
    EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage()->getMainMenu());
}

TEST_F(MainMenuTest, BridgeStatsLineUpPacketsAndErrors) {
    // The third entry has an array as its id and is passed over: the Sync row directly follows
    // 1234567. A missing errors count leaves its column empty.
    writeFile(peerDir->file("e131stats"), R"({"universes": [
        {"id": 1, "startChannel": 1, "bytesReceived": 768000, "packetsReceived": 1500, "errors": 0},
        {"id": 1234567, "packetsReceived": 20, "errors": 3},
        {"id": [1], "packetsReceived": 1, "errors": 1},
        {"id": "E1.31 Sync", "packetsReceived": 4},
        {"id": "Ignored", "packetsReceived": 0}, "x"]})");
    status("bridge");
    start();
    keys({ "Enter", "Enter" });
    ASSERT_TRUE(dynamic_cast<BridgeStatsPage*>(OLEDPage::GetCurrentPage()));
    const auto lines = items();
    ASSERT_EQ(lines.size(), 5u);
    // The label field is 8 characters and the packet field 7, so errors start at column 15. "E1.31
    // Sync:" takes 11, and the packet field shrinks to 4 to keep that column.
    EXPECT_EQ(lines[0], "Univ    Pckts  Err");
    EXPECT_EQ(lines[1], "1:      1500   0");
    EXPECT_EQ(lines[1].find("1500"), 8u);
    // The search starts at 12 to pass the zeros of 1500 at columns 10 and 11.
    EXPECT_EQ(lines[1].find('0', 12), 15u);
    EXPECT_EQ(lines[2], "1234567:20     3");
    EXPECT_EQ(lines[3], "E1.31 Sync:4   ");
    // Refreshed once a second while shown; a broken document keeps the lines.
    writeFile(peerDir->file("e131stats"), R"({"universes": [{"id": 2, "packetsReceived": 7, "errors": 0}]})");
    passes(12);
    EXPECT_EQ(items()[1], "2:      7      0");
    writeFile(peerDir->file("e131stats"), R"({"universes": 5})");
    passes(12);
    EXPECT_EQ(items()[1], "2:      7      0");
    for (const auto& r : requests()) {
        EXPECT_EQ(said(r), "GET /zuvd/e131stats");
        EXPECT_EQ(r["port"].asInt(), 32322);
    }
}

TEST_F(MainMenuTest, TestMenuTogglesMultisyncAndOffReturnsToStatus) {
    start();
    keys({ "Enter", "Down", "Down", "Down", "Down", "Enter" });
    ASSERT_EQ(items(), TEST_OPTIONS);
    // Multisync starts off: two presses turn it on and off again, and the third leaves it on for
    // the commands below.
    keys({ "Enter", "Enter" });
    EXPECT_EQ(items()[0], " Enable Multisync");
    EXPECT_FALSE(statusPage()->getTestMultisync());
    key("Enter");
    EXPECT_TRUE(statusPage()->getTestMultisync());
    // Red, then Off. The status page gives a test's POST 50 ms and drops it
    // without a word when that runs out, as it can on a busy machine: a
    // choice whose POST has not come within a second is made again.
    const auto command = [](const Json::Value& request) { return parseJson(request["body"].asString()); };
    const auto came = [&](const std::function<bool(const Json::Value&)>& wanted) {
        const auto sent = requests();
        return std::any_of(sent.begin(), sent.end(), [&](const Json::Value& r) { return wanted(command(r)); });
    };
    // jsoncpp reads a missing member of a const value as null, and null as an empty string, so a
    // command without args gives false here and doesn't throw.
    const auto red = [](const Json::Value& c) { return c["args"][3].asString() == "#ff0000"; };
    const auto stop = [](const Json::Value& c) { return c["command"].asString() == "Test Stop"; };
    keys({ "Down", "Down", "Down" });
    ASSERT_TRUE(repeatUntil([&](bool) { key("Enter"); }, [&] { return came(red); }));
    EXPECT_EQ(statusPage()->getCurrentTest(), "Red");
    keys({ "Up", "Up" });
    ASSERT_TRUE(repeatUntil(
        [&](bool again) {
            if (again) {
                // Off left the menu: back to it, and down to Off.
                keys({ "Enter", "Down", "Down", "Down", "Down", "Enter", "Down" });
            }
            key("Enter");
            EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage());
        },
        [&] { return came(stop); }));
    // Repeats make the number of requests unknown, so the check is on their kind: each must be Red
    // or the stop, and each must carry the multisync flag.
    for (const auto& r : requests()) {
        const Json::Value c = command(r);
        EXPECT_TRUE(red(c) || stop(c)) << said(r);
        EXPECT_TRUE(c["multisyncCommand"].asBool()) << said(r);
    }
}

TEST_F(MainMenuTest, AboutIsMadeOnceAndLeadsBack) {
    start();
    keys({ "Enter", "Up", "Up", "Enter" });
    OLEDPage* about = OLEDPage::GetCurrentPage();
    ASSERT_EQ(items().size(), 2u);
    EXPECT_EQ(items()[0].rfind("Version: ", 0), 0u);
    EXPECT_EQ(items()[1].rfind("Branch: ", 0), 0u);
    // The main menu starts at its top item again after Back, so the same two steps up reach About.
    // The equal pointer shows that the page is kept, not rebuilt.
    keys({ "Back", "Up", "Up", "Enter" });
    EXPECT_EQ(OLEDPage::GetCurrentPage(), about);
}

TEST_F(MainMenuTest, ADaemonTakingTheBusDuringARequestGetsNoDrawing) {
    start();
    keys({ "Enter", "Down", "Enter" });
    ASSERT_EQ(items().size(), 3u) << "the mode chooser";
    // The daemon asks while the mode request blocks: nothing may be drawn
    // on the bus when the callback shows the status page.
    release(true);
    const int before = panel->calls;
    // doAction() is called directly, without passes in between, so a drawing counted here could
    // only come from the choice and its callback. Both requests are still sent.
    OLEDPage::GetCurrentPage()->doAction("Enter");
    ASSERT_EQ(said().size(), 2u);
    EXPECT_EQ(panel->calls, before) << panel->textLine();
    passes(2);
    EXPECT_TRUE(OLEDPage::oledForcedOff);
}
