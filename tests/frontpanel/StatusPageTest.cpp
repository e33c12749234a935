// The status page end to end, in a network namespace of its own: python3
// stand-ins for the daemon's API (:32322) and the web interface (:80), a
// veth "eth0" with 10.0.0.5, and the page drawn on the in-memory display or
// through the OLED driver onto a panel emulator.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "MemoryPanel.h"
#include "MenuRequests.h"
#include "OLEDPage.h"
#include "OledFonts.h"
#include "PanelEmulators.h"
#include "SSD1306DisplayDriver.h"
#include "SystemRoot.h"
#include "ZUVStatusOLEDPage.h"
#include "common.h"
#include "support/HttpPeer.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using namespace zuvtest;

namespace {

const char* HOST = "zuvpanel";

const char* PLAYING = R"({"mode_name": "player", "status_name": "playing", "current_sequence": "Intro.vseq",
    "current_song": "Intro.mp3", "time_elapsed": "00:05", "time_remaining": "03:10",
    "current_playlist": {"playlist": "Main"}, "sensors": []})";

// Whether the 5x7 glyphs of text are lit at (x, y) of the picture, with the
// cells' blank pixels dark.
bool textAt(const PanelPicture& p, int x, int y, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* glyph = &ssd1306_font5x7[static_cast<unsigned char>(text[i]) * 5];
        for (int col = 0; col < 5; ++col) {
            for (int row = 0; row < 8; ++row) {
                const int px = x + static_cast<int>(i) * 6 + col, py = y + row;
                if (px >= p.width || py >= p.height) {
                    continue;
                }
                if (p.lit(px, py) != static_cast<bool>((glyph[col] >> row) & 1)) {
                    return false;
                }
            }
        }
    }
    return true;
}

class StatusPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A host name of our own, so the top line is known.
        if (unshare(CLONE_NEWUTS) == 0) {
            sethostname(HOST, strlen(HOST));
        }
        Shell("ip link add eth0 type veth peer name eth0-peer && ip addr add 10.0.0.5/24 dev eth0 && "
              "ip link set eth0 up && ip link set eth0-peer up");
        peerDir = new TempDir();
        daemon = new HttpPeer("tests/frontpanel/panel_peer.py", { "32322", peerDir->path() });
        web = new HttpPeer("tests/frontpanel/panel_peer.py", { "80", peerDir->path() });
    }
    static void TearDownTestSuite() {
        delete web;
        delete daemon;
        delete peerDir;
    }

    void SetUp() override {
        SetSystemRoot(root.path());
        Shell("mkdir -p " + root.path() + "/home/zuv/media/tmp");
        status(PLAYING);
        unlink(peerDir->file("requests").c_str());
        unlink(peerDir->file("delay").c_str());
    }
    void TearDown() override {
        page.reset();
        OLEDPage::ReleaseDisplay();
        OLEDPage::SetDriverFactory(nullptr);
        SetSystemRoot("");
    }

    void status(const std::string& doc) { writeFile(peerDir->file("status"), doc); }

    MemoryPanel& memoryPanel(int type = 1, int height = 64) {
        OLEDPage::SetDriverFactory([this, height](int) {
            auto p = std::make_unique<MemoryPanel>(128, height);
            memory = p.get();
            return p;
        });
        EXPECT_TRUE(OLEDPage::InitializeDisplay(type));
        return *memory;
    }

    PanelEmulator& emulatedPanel(int type) {
        emulator = MakePanelEmulator(type);
        auto opener = std::make_shared<EmulatedI2COpener>();
        opener->attach("/dev/i2c-2", 0x3C, emulator);
        OLEDPage::SetDriverFactory([opener](int t) { return std::make_unique<SSD1306DisplayDriver>(t, opener); });
        EXPECT_TRUE(OLEDPage::InitializeDisplay(type));
        return *emulator;
    }

    ZUVStatusOLEDPage& showPage() {
        page = std::make_unique<ZUVStatusOLEDPage>();
        OLEDPage::SetCurrentPage(page.get());
        return *page;
    }

    void iterate(int n) {
        for (int i = 0; i < n; ++i) {
            bool on = true;
            page->doIteration(on);
        }
    }

    // Each pass asks the web stand-in for the status with a 50 ms limit, which
    // a busy machine can miss; the page then shows what a later pass gets.
    bool iterateUntil(const std::function<bool()>& shown) {
        return waitFor([&] {
            iterate(1);
            return shown();
        });
    }

    // Passes the page again until what it printed, added to `out`, holds
    // `message`: a pass whose status request ran out says nothing of the
    // document.
    bool iterateUntilPrinted(std::string& out, const std::string& message) {
        return waitFor([&] {
            if (out.find(message) != std::string::npos) {
                return true;
            }
            testing::internal::CaptureStdout();
            iterate(1);
            out += testing::internal::GetCapturedStdout();
            return false;
        });
    }

    // Presses until a POST that `wanted` accepts has come, within 20 s. The
    // page gives a POST 50 ms and, when that runs out, drops it without a
    // word (the stand-in may not even have read it): on a busy machine a
    // press whose POST has not come within a second is made again, with
    // `again` set. A POST given up on can still come late beside its
    // repeat, so callers check every POST that came, not how many.
    ::testing::AssertionResult pressUntilPosted(const std::function<void(bool again)>& press,
                                                const std::function<bool(const Json::Value&)>& wanted) {
        if (repeatUntil(press, [&] {
                const auto sent = posts();
                return std::any_of(sent.begin(), sent.end(), wanted);
            })) {
            return ::testing::AssertionSuccess();
        }
        auto failure = ::testing::AssertionFailure() << "no such POST in 20 s; these came:";
        for (const Json::Value& post : posts()) {
            failure << "\n" << SaveJsonToString(post, "");
        }
        return failure;
    }

    // The POSTs the web stand-in received, as JSON bodies.
    std::vector<Json::Value> posts() {
        std::vector<Json::Value> out;
        for (const std::string& line : split(readFileIfAny(peerDir->file("requests")), '\n')) {
            if (line.empty()) {
                continue;
            }
            Json::Value request = parseJson(line);
            EXPECT_EQ(request["path"].asString(), "/api/command");
            out.push_back(parseJson(request["body"].asString()));
        }
        return out;
    }

    static std::string readFileIfAny(const std::string& path) { return FileExists(path) ? readFile(path) : ""; }

    static TempDir* peerDir;
    static HttpPeer* daemon;
    static HttpPeer* web;
    TempDir root;
    MemoryPanel* memory = nullptr;
    std::shared_ptr<PanelEmulator> emulator;
    std::unique_ptr<ZUVStatusOLEDPage> page;
};

TempDir* StatusPageTest::peerDir = nullptr;
HttpPeer* StatusPageTest::daemon = nullptr;
HttpPeer* StatusPageTest::web = nullptr;

} // namespace

TEST_F(StatusPageTest, PlayingStatusAndTheInterfaceAppearOnTheEmulatedPanel) {
    PanelEmulator& panel = emulatedPanel(1);
    showPage();
    ASSERT_GE(panel.frames(), 1);
    // The page asks for the status with a 50 ms limit: the suite's first
    // request to a peer just started can miss it on a busy machine, and the
    // page then shows the status it gets on a later pass.
    ASSERT_TRUE(waitFor([&] {
        if (textAt(panel.picture(), 0, 17, "Player: playing")) {
            return true;
        }
        iterate(1);
        return false;
    })) << "the page never showed the playing status";
    const PanelPicture pic = panel.picture();
    EXPECT_TRUE(textAt(pic, 0, 8, "eth0:10.0.0.5"));
    EXPECT_TRUE(textAt(pic, 0, 17, "Player: playing"));
    EXPECT_TRUE(textAt(pic, 0, 17 + 5 * 8, "PL: Main"));
    EXPECT_FALSE(textAt(pic, 0, 17, "Player: stopped"));
    EXPECT_TRUE(textAt(pic, 0, 0, std::string("Host: ") + HOST));
}

TEST_F(StatusPageTest, MainLinesFollowTheStatusDocument) {
    MemoryPanel& panel = memoryPanel();
    ZUVStatusOLEDPage& p = showPage();
    ASSERT_TRUE(iterateUntil([&] { return panel.findText("Player: playing") != nullptr; }));
    EXPECT_EQ(panel.textLine().substr(panel.textLine().find("|eth0")),
              "|eth0:10.0.0.5|Player: playing|Intro.vseq|Intro.mp3|Elapsed: 00:05|Remaining: 03:10|PL: Main");
    EXPECT_EQ(p.getLastMode(), "Player");
    status(R"({"mode_name": "bridge", "status_name": "idle"})");
    ASSERT_TRUE(iterateUntil([&] { return panel.findText("Bridge") != nullptr; }));
    EXPECT_EQ(panel.findText("Bridge")->text, "Bridge");
    status(R"({"mode_name": "player", "status_name": "idle", "current_sequence": "x"})");
    ASSERT_TRUE(iterateUntil([&] { return panel.findText("Player: idle") != nullptr; }));
    EXPECT_EQ(panel.texts.back().text, "Player: idle");
    // No mode and no state: an empty first line, not a crash.
    status("{}");
    ASSERT_TRUE(iterateUntil([&] { return panel.findText(": ") != nullptr; }));
    EXPECT_EQ(panel.findText(": ")->text, ": ");
}

TEST_F(StatusPageTest, TimesAloneDoNotWakeABlankedDisplayButANewSongDoes) {
    MemoryPanel& panel = memoryPanel();
    ZUVStatusOLEDPage& p = showPage();
    // The page keeps the lines it compares with from the second status it
    // reads (the first only brings the mode), and a busy machine can let a
    // pass's request run out: wait for two passes that drew the song.
    int read = 0;
    ASSERT_TRUE(iterateUntil([&] { return panel.findText("Intro.mp3") != nullptr && ++read == 2; }));
    bool on = false;
    status(R"({"mode_name": "player", "status_name": "playing", "current_sequence": "Intro.vseq",
        "current_song": "Intro.mp3", "time_elapsed": "00:09", "time_remaining": "03:06",
        "current_playlist": {"playlist": "Main"}, "sensors": []})");
    EXPECT_FALSE(p.doIteration(on));
    EXPECT_FALSE(on);
    status(R"({"mode_name": "player", "status_name": "playing", "current_sequence": "Next.vseq",
        "current_song": "Next.mp3", "time_elapsed": "00:01", "time_remaining": "02:00",
        "current_playlist": {"playlist": "Main"}, "sensors": []})");
    EXPECT_TRUE(waitFor([&] { return p.doIteration(on); }));
    EXPECT_TRUE(on);
}

TEST_F(StatusPageTest, TemperatureSensorsShowFahrenheitOnTheSecondPage) {
    MemoryPanel& panel = memoryPanel();
    status(R"({"mode_name": "player", "status_name": "idle", "sensors": [
        {"valueType": "Temperature", "label": "CPU: ", "formatted": "45.0", "value": 45},
        {"valueType": "Voltage", "label": "5V:", "formatted": "5.01", "value": 5.01}]})");
    ZUVStatusOLEDPage& p = showPage();
    std::vector<std::string> lines;
    EXPECT_EQ(p.getLinesPage1(lines, parseJson(readFile(peerDir->file("status"))), true), 6);
    EXPECT_EQ(lines, (std::vector<std::string>{ "CPU: 45.0C (113.0F)", "5V: 5.01" }));
    // Enter turns to the sensors only once a pass has read a status that
    // lists them, and a busy machine can let the first pass's request run
    // out.
    ASSERT_TRUE(iterateUntil([&] { return panel.findText("Player: idle") != nullptr; }));
    p.doAction("Enter");
    EXPECT_EQ(p.getPageIndex(), 1);
    EXPECT_TRUE(iterateUntil([&] { return panel.findText("CPU: 45.0C (113.0F)") != nullptr; }));
    EXPECT_EQ(p.getPageIndex(), 1);
    p.doAction("Enter");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), p.getMainMenu());
}

TEST_F(StatusPageTest, EnterWithoutSensorsOpensTheMenuAndItLeadsBack) {
    memoryPanel();
    ZUVStatusOLEDPage& p = showPage();
    p.doAction("Enter");
    ASSERT_EQ(OLEDPage::GetCurrentPage(), p.getMainMenu());
    // Up from the first item wraps to "Back".
    OLEDPage::GetCurrentPage()->doAction("Up");
    OLEDPage::GetCurrentPage()->doAction("Enter");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), &p);
}

TEST_F(StatusPageTest, TestKeyPostsTheCommandObject) {
    memoryPanel();
    const Json::Value expected = parseJson(readFile(sourceDir() + "/tests/fixtures/frontpanel/test-start.json"));
    // A repeat presses the key on a new page, as the first press did.
    ASSERT_TRUE(pressUntilPosted([&](bool) { showPage().doAction("Test"); }, [](const Json::Value&) { return true; }));
    for (const Json::Value& post : posts()) {
        EXPECT_EQ(post, expected);
    }
}

TEST_F(StatusPageTest, TestKeysCycleThePatternsAndStop) {
    struct Key {
        const char* action;
        const char* command;
        const char* effect; // empty: no arguments
        const char* pattern;
    };
    const Key keys[] = {
        { "Test", "Test Start", "RGB Cycle", "R-G-B" },
        { "Test", "Test Start", "RGB Cycle", "R-G-B-All-None" },
        { "Test/Down", "Test Start", "RGB Chase", "R-G-B" },
        { "Test", "Test Start", "RGB Chase", "R-G-B-All-None" },
        { "Test", "Test Stop", "", "" },
    };
    const auto sentBy = [](const Key& key, const Json::Value& post) {
        if (post["command"].asString() != key.command) {
            return false;
        }
        if (*key.effect == '\0') {
            return post["args"] == Json::Value(Json::arrayValue);
        }
        return post["args"][0].asString() == "500" && post["args"][1].asString() == key.effect &&
               post["args"][3].asString() == key.pattern;
    };
    memoryPanel();
    showPage();
    // Each key waits for its own POST. Every key moves the page on to the
    // next test, so a repeat presses the keys up to this one on a new page.
    for (size_t i = 0; i < std::size(keys); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(pressUntilPosted(
            [&](bool again) {
                if (again) {
                    showPage();
                    for (size_t before = 0; before < i; ++before) {
                        page->doAction(keys[before].action);
                    }
                }
                page->doAction(keys[i].action);
            },
            [&](const Json::Value& post) { return sentBy(keys[i], post); }));
    }
    for (const Json::Value& post : posts()) {
        EXPECT_TRUE(std::any_of(std::begin(keys), std::end(keys), [&](const Key& key) { return sentBy(key, post); }))
            << "a POST no key sent: " << post.toStyledString();
    }
    EXPECT_EQ(page->getCurrentTest(), "");
}

TEST_F(StatusPageTest, SpeedKeysHalveToATenthOfASecondAndDoubleToTenSeconds) {
    memoryPanel();
    ZUVStatusOLEDPage& p = showPage();
    p.doAction("Down");
    p.doAction("Up");
    EXPECT_EQ(p.getTestSpeed(), 500) << "no test runs";
    p.doAction("Test");
    std::vector<int> speeds;
    for (int i = 0; i < 4; ++i) {
        p.doAction("Down");
        speeds.push_back(p.getTestSpeed());
    }
    EXPECT_EQ(speeds, (std::vector<int>{ 250, 125, 100, 100 }));
    for (int i = 0; i < 40; ++i) {
        p.doAction("Up");
        speeds.push_back(p.getTestSpeed());
    }
    EXPECT_EQ(p.getTestSpeed(), MAX_TEST_SPEED);
    // Each key sends the running test again at its new speed. The page
    // gives a POST 50 ms and ignores its outcome, so on a busy machine one
    // can be lost before it leaves, or logged late and out of order: what
    // arrives is at most one POST per key, each with the speed a key set.
    // Up at the top sends the top speed again: pressed until one lands.
    std::multiset<std::string> sent{ "500" };
    for (int speed : speeds) {
        sent.insert(std::to_string(speed));
    }
    const auto topSpeedArrived = [&] {
        for (const Json::Value& post : posts()) {
            if (post["args"][0].asString() == std::to_string(MAX_TEST_SPEED)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitFor(
        [&] {
            if (topSpeedArrived()) {
                return true;
            }
            p.doAction("Up");
            sent.insert(std::to_string(p.getTestSpeed()));
            return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100)));
    for (const Json::Value& post : posts()) {
        EXPECT_EQ(post["command"].asString(), "Test Start");
        EXPECT_EQ(post["args"][1].asString(), "RGB Cycle");
        const auto key = sent.find(post["args"][0].asString());
        ASSERT_NE(key, sent.end()) << "a POST no key sent: " << post.toStyledString();
        sent.erase(key);
    }
}

TEST_F(StatusPageTest, AnUnknownTestSendsNothing) {
    memoryPanel();
    ZUVStatusOLEDPage& p = showPage();
    testing::internal::CaptureStdout();
    p.runTest("Purple", false);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Unknown test Purple\n"), std::string::npos);
    // What comes is Blue's alone: nothing went out for Purple before it.
    ASSERT_TRUE(pressUntilPosted([&](bool) { p.runTest("Blue", true); }, [](const Json::Value&) { return true; }));
    for (const Json::Value& post : posts()) {
        EXPECT_EQ(post["args"][3].asString(), "#0000ff");
        EXPECT_TRUE(post["multisyncCommand"].asBool());
    }
}

TEST_F(StatusPageTest, ADaemonThatDoesNotAnswerShowsTheBootScreen) {
    struct Case {
        const char* name;
        std::string doc;
        std::string delay;
        std::string message;
    };
    const Case cases[] = {
        { "late", PLAYING, "0.5", "" },
        { "not JSON", "<html>", "", "The daemon's status is not a JSON object" },
        { "an array", "[1, 2]", "", "The daemon's status is not a JSON object" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPanel& panel = memoryPanel();
        status(c.doc);
        if (!c.delay.empty()) {
            writeFile(peerDir->file("delay"), c.delay);
        }
        testing::internal::CaptureStdout();
        showPage();
        std::string out = testing::internal::GetCapturedStdout();
        if (!c.message.empty()) {
            EXPECT_TRUE(iterateUntilPrinted(out, c.message)) << out;
        }
        EXPECT_NE(panel.findText("Booting."), nullptr) << panel.textLine();
        unlink(peerDir->file("delay").c_str());
        page.reset();
        OLEDPage::ReleaseDisplay();
    }
}

TEST_F(StatusPageTest, FieldsOfTheWrongTypeAreReportedAndTheRestDraws) {
    MemoryPanel& panel = memoryPanel();
    status(R"({"mode_name": "player", "status_name": "playing", "current_sequence": {"a": 1},
        "current_song": 7, "current_playlist": "Main", "sensors": {"x": 1}})");
    testing::internal::CaptureStdout();
    ZUVStatusOLEDPage& p = showPage();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(iterateUntilPrinted(out, "The status field 'current_sequence' is not text")) << out;
    EXPECT_NE(panel.findText("Player: playing"), nullptr);
    EXPECT_NE(panel.findText("7"), nullptr);
    p.doAction("Enter");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), p.getMainMenu()) << "no sensors";
}

TEST_F(StatusPageTest, HotSpotCodeDecodesFromThePanel) {
    const std::string file = root.path() + "/home/zuv/media/tmp/wifi-L.ascii";
    ASSERT_TRUE(Shell("qrencode -t ASCII -l L -o " + file + " 'WIFI:S:zuvshow;T:nopass;;'"));
    PanelEmulator& panel = emulatedPanel(1);
    TempDir frames;
    ZUVStatusOLEDPage& p = showPage();
    (void)p;
    iterate(15);
    const PanelPicture pic = panel.picture();
    // Lit modules are ink: the picture a reader sees is the inverse, with
    // room around it.
    PanelPicture shown;
    shown.width = pic.width * 4 + 32;
    shown.height = pic.height * 4 + 32;
    shown.pixels.assign(static_cast<size_t>(shown.width * shown.height), 255);
    for (int y = 0; y < pic.height * 4; ++y) {
        for (int x = 0; x < pic.width * 4; ++x) {
            shown.pixels[static_cast<size_t>(y + 16) * shown.width + x + 16] = pic.lit(x / 4, y / 4) ? 0 : 255;
        }
    }
    ASSERT_TRUE(WritePng(shown, frames.file("qr.png")));
    WritePng(pic, frames.file("panel.png"));
    int status = -1;
    const std::string decoded = CommandOutput("zbarimg --quiet --raw " + frames.file("qr.png"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(decoded, "WIFI:S:zuvshow;T:nopass;;\n");
    // Two pixels a module: as wide as the file's lines, drawn from the top
    // when taller than the panel.
    const int width = static_cast<int>(split(readFile(file), '\n')[0].size());
    EXPECT_TRUE(textAt(pic, width + 12, 12, "WiFi"));
}

TEST_F(StatusPageTest, OddHotSpotFilesStillLoad) {
    writeFile(root.path() + "/home/zuv/media/tmp/wifi-L.ascii", "##  ##\r\n\n########  ##\n##\n");
    MemoryPanel& panel = memoryPanel();
    showPage();
    iterate(15);
    bool bitmap = false;
    for (const auto& s : panel.shapes) {
        bitmap = bitmap || (s.kind == "drawBitmap" && s.args[2] == 6 && s.args[3] == 8);
    }
    EXPECT_TRUE(bitmap) << "6 wide, 4 lines of 2 rows";
    EXPECT_TRUE(panel.pixel(2, 28) && !panel.pixel(4, 28) && panel.pixel(6, 28));
}

TEST_F(StatusPageTest, CapeLogoComesFromTheXbmFile) {
    const std::string tmp = root.path() + "/home/zuv/media/tmp/";
    writeFile(tmp + "logo.pbm", "P1\n10 2\n1000000001\n0110000000\n");
    ASSERT_TRUE(Shell("pbmtoxbm " + tmp + "logo.pbm > " + tmp + "cape-image.xbm"));
    memoryPanel();
    ZUVStatusOLEDPage& p = showPage();
    ASSERT_EQ(p.getCapeImageWidth(), 10);
    ASSERT_EQ(p.getCapeImageHeight(), 2);
    EXPECT_EQ(p.getCapeImage(), (std::vector<uint8_t>{ 0x7F, 0xBF, 0x9F, 0xFF }));
}

TEST_F(StatusPageTest, AShortOrBrokenLogoIsLeftOutWithAMessage) {
    const std::string xbm = root.path() + "/home/zuv/media/tmp/cape-image.xbm";
    const std::pair<std::string, std::string> cases[] = {
        { "#define logo_width 16\n#define logo_height 4\nstatic char logo_bits[] = {\n0x01, 0x02 };\n",
          "holds 2 bytes" },
        { "#define logo_width 8\n#define logo_height 1\nstatic char logo_bits[] = { zz };\n", "not a hexadecimal" },
        { "#define logo_width\n#define logo_height 1\nstatic char logo_bits[] = { 0x01 };\n", "width line" },
    };
    memoryPanel();
    for (const auto& [text, message] : cases) {
        writeFile(xbm, text);
        testing::internal::CaptureStdout();
        ZUVStatusOLEDPage p;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.getCapeImageWidth(), 0) << text;
        EXPECT_NE(out.find(message), std::string::npos) << out;
    }
    writeFile(xbm, "#define logo_width 8\n#define logo_height 1\nstatic char logo_bits[] = { 0x01 };\n");
    ZUVStatusOLEDPage p;
    EXPECT_EQ(p.getCapeImage(), std::vector<uint8_t>{ 0x7F });
}

TEST(SplitAndTrim, KeepsTrimmedPiecesThatAreNotEmpty) {
    EXPECT_EQ(splitAndTrim(" a , b,,c ", ','), (std::vector<std::string>{ "a", "b", "c" }));
    EXPECT_EQ(splitAndTrim("#define x_width 12", ' '), (std::vector<std::string>{ "#define", "x_width", "12" }));
    EXPECT_TRUE(splitAndTrim("", ',').empty());
}

// A daemon that answers the status with a redirect to itself: the page
// follows a few redirects a request, not as many as its time allows.
TEST_F(StatusPageTest, EndlessRedirectsOfTheStatusAreFollowedOnlyAFewTimes) {
    const std::string hops = peerDir->file("hops");
    unlink(hops.c_str());
    writeFile(peerDir->file("redirect"), "");
    struct Remove {
        std::string path;
        ~Remove() { unlink(path.c_str()); }
    } redirect{ peerDir->file("redirect") }, hopFile{ hops };
    memoryPanel();
    showPage();
    // Rounds begin at hop 0. The page gives a request little time, so on a
    // loaded machine a round may end before its first redirect is followed:
    // wait for a few rounds and for one that followed a redirect.
    auto seen = [&](size_t& rounds, int& highest) {
        rounds = 0;
        highest = -1;
        for (const std::string& line : split(readFileIfAny(hops), '\n')) {
            if (!line.empty()) {
                rounds += line == "0";
                highest = std::max(highest, std::stoi(line));
            }
        }
    };
    size_t rounds = 0;
    int highest = -1;
    ASSERT_TRUE(waitFor(
        [&] {
            iterate(1);
            seen(rounds, highest);
            return rounds >= 4 && highest >= 1;
        },
        std::chrono::seconds(60)))
        << rounds << " rounds, none followed a redirect";
    EXPECT_LE(highest, MAX_REDIRECTS);

    // The page's requests have little time, so only a request with time to
    // spare shows that the chain is cut by count, whatever the machine's
    // speed: the menus' requests go the same way.
    unlink(hops.c_str());
    doCurlGet("http://127.0.0.1:32322/zuvd/status", 10000);
    seen(rounds, highest);
    EXPECT_EQ(highest, MAX_REDIRECTS);
}
