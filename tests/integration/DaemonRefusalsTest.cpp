// Requests a zuvd cannot carry out, over its HTTP API: each is answered
// with an error status (400 for input it cannot use, 404 for what does not
// exist) and a reason naming what was wrong, and changes nothing; the
// requests beside them that it can carry out keep their answers.
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "common.h"
#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;

namespace {

// Runs one daemon for all the tests of the suite, with its presets and playlists written before it
// starts. The tests drive it through the shared pointer: two send tables of requests and check
// each answer, and one moves a playing playlist about. Because the daemon outlives each test, a
// level, playlist or mode that one test sets is still there for the next. The first test relies on
// that within itself, reading the state back after its table, and it needs an idle daemon at that
// point, so a test that starts a playlist has to stop it.
class DaemonRefusals : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_daemon = new DaemonHarness();
        DaemonHarness& d = *s_daemon;
        zuvtest::writeFile(d.mediaDir() + "/config/commandPresets.json", R"({"commands": [
            {"name": "Quiet", "presetSlot": 3, "command": "Volume Set", "args": ["40"]}]})");
        // A playlist that loads, so that item "-1" of it is refused for the item and not for a
        // missing file.
        zuvtest::writeFile(d.mediaDir() + "/playlists/hold.json",
                           R"({"name": "hold", "mainPlaylist": [{"type": "pause", "duration": 30}]})");
        // Cut off inside its array: the file exists but does not parse, which separates the 400
        // for broken content from the 404 for a missing name.
        zuvtest::writeFile(d.mediaDir() + "/playlists/broken.json", R"({"name": "broken", "mainPlaylist": [)");
        zuvtest::writeFile(d.mediaDir() + "/playlists/empty.json", R"({"name": "empty", "mainPlaylist": []})");
        d.start({ "-f" });
        // Only stored here; SetUp asserts it, so that each test fails with the daemon's output.
        s_started = d.waitForHttp();
    }
    static void TearDownTestSuite() {
        delete s_daemon;
        s_daemon = nullptr;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no request goes to a daemon
    // that never came up.
    void SetUp() override { ASSERT_TRUE(s_started) << d.output() << d.errors(); }

    static DaemonHarness* s_daemon;
    static bool s_started;
    // Bound anew for each test object, which GoogleTest creates after SetUpTestSuite has set the
    // pointer. The static functions have no such member, hence the local of the same name above.
    DaemonHarness& d = *s_daemon;
};

DaemonHarness* DaemonRefusals::s_daemon = nullptr;
bool DaemonRefusals::s_started = false;

TEST_F(DaemonRefusals, RefusedRequestsSayWhyAndChangeNothing) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        // In the answer (the message of a JSON answer, else the body).
        const char* says;
    } cases[] = {
        { "POST", "/zuvd/log/level/bogus", "{}", 400, "unknown log level 'bogus'" },
        { "POST", "/zuvd/log/level/debug:Nobody", "{}", 400, "unknown log facility 'Nobody'" },
        { "POST", "/zuvd/log/level/loud:General", "{}", 400, "unknown log level 'loud'" },
        { "POST", "/zuvd/log/level/warn:Sync", "{}", 200, "Log Level Updated" },
        { "PUT", "/overlays/range/1-30/300", "", 400, "Invalid value 300" },
        { "PUT", "/overlays/range/1-30", R"({"Value": 256})", 400, "Invalid value 256" },
        { "PUT", "/overlays/range/1-30/255", "", 200, "\"OK\"" },
        { "PUT", "/overlays/range/1-30/delete", "", 200, "\"OK\"" },
        { "POST", "/command/Start%20Playlist", R"(["nosuch"])", 404, "Playlist nosuch does not exist" },
        { "POST", "/command/Start%20Playlist", R"(["broken"])", 400, "broken.json is not valid JSON" },
        { "POST", "/command/Start%20Playlist", R"(["empty"])", 400, "Playlist empty has nothing to play" },
        { "POST", "/command/Start%20Playlist", R"([""])", 400, "No playlist name was given" },
        { "POST", "/command/Toggle%20Playlist", R"(["nosuch"])", 404, "Playlist nosuch does not exist" },
        { "POST", "/command/Start%20Playlist%20At%20Random%20Item", R"(["nosuch"])", 404,
          "Playlist nosuch does not exist" },
        { "POST", "/command/Start%20Playlist%20At%20Item", R"(["hold", "-1"])", 400,
          "out of range (items count from 1)" },
        { "POST", "/command/Start%20Playlist%20At%20Item", R"(["nosuch", "2"])", 404,
          "Playlist nosuch does not exist" },
        { "POST", "/zuvd/testing", R"({"enabled": 1, "mode": "Sparkle", "channelSet": "1-3"})", 400,
          "unknown test mode 'Sparkle'" },
        { "POST", "/zuvd/testing", R"({"enabled": 1, "mode": "RGBFill", "cycleMS": -5, "channelSet": "1-3"})", 400,
          "'cycleMS' is -5" },
        { "POST", "/zuvd/testing", R"({"enabled": 1, "mode": "RGBFill")", 400, "not valid JSON" },
        { "POST", "/zuvd/testing", R"({"enabled": 0})", 200, "Test Mode Deactivated" },
        { "POST", "/command/Trigger%20Command%20Preset", R"(["Nope"])", 404, "no command preset is named \"Nope\"" },
        { "POST", "/command/Trigger%20Command%20Preset%20Slot", R"(["99"])", 404, "no command preset has slot 99" },
        { "POST", "/command/Trigger%20Command%20Preset%20Slot", R"(["3"])", 200, "Preset Triggered" },
    };
    // The rows run in order against the same daemon, and the accepted ones take effect: Sync stays
    // at "warn" for the check below, while the overlay value 255 is deleted again by the row after
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        std::string answer;
        std::string type;
        EXPECT_EQ(d.http(c.method, c.path, answer, c.body, &type), c.status);
        // A JSON message is decoded before the search because quotes inside it stand escaped in
        // the raw text: a search there for named "Nope" would miss. The type has to match exactly,
        // else the body is searched as it came.
        const std::string said = type == "application/json" ? parseJson(answer)["Message"].asString() : answer;
        EXPECT_NE(said.find(c.says), std::string::npos) << answer;
    }

    // Nothing refused took effect.
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/log", body), 200);
    const Json::Value log = parseJson(body)["log"];
    // The refused row "loud:General" named this facility. The "warn" of Sync, set by the accepted
    // row, shows that this answer does reflect changes.
    EXPECT_EQ(log["General"].asString(), "info") << body;
    EXPECT_EQ(log["Sync"].asString(), "warn") << body;
    ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
    // Had "-1" started the playlist "hold", its pause would show here as a status other than idle.
    EXPECT_EQ(parseJson(body)["status_name"].asString(), "idle") << body;
    ASSERT_EQ(d.http("GET", "/zuvd/testing", body), 200);
    EXPECT_EQ(parseJson(body)["config"]["enabled"].asInt(), 0) << body;
}

// Answers that quote what the client sent stay one line, whatever it held:
// a plain-text answer over HTTP holds no line end, carriage return or
// escape of its own, and a command-socket reply, which the utility and
// scripts split at commas, ends at its one line end. What was quoted is
// there, escaped.
TEST_F(DaemonRefusals, AnswersQuotingTheRequestStayOneLine) {
    // Keeps letters and digits and turns any other byte into % and two hex digits: a line end,
    // 0x0A, gives 0 and 10, so "%0A". The byte must be unsigned, since a negative char would index
    // before the table and is not valid for isalnum.
    auto encoded = [](const std::string& text) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            out += isalnum(c) ? std::string(1, (char)c) : std::string{ '%', hex[c >> 4], hex[c & 15] };
        }
        return out;
    };
    // Yields a JSON string with its surrounding quotes, ready to be put into the hand-built bodies
    // below.
    auto quoted = [](const std::string& text) { return SaveJsonToString(Json::Value(text), ""); };
    // The second member is what the answer must show: a backslash and a letter, or \x1b as four
    // visible characters, in place of the one control byte.
    const struct {
        std::string sent;
        std::string escaped;
    } texts[] = { { "x\nFORGED", "x\\nFORGED" }, { "x\rFORGED", "x\\rFORGED" }, { "x\x1b[2J", "x\\x1b[2J" } };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.escaped);
        const std::string& h = t.sent;
        const struct {
            const char* method;
            std::string path;
            std::string body;
            const char* says; // what the answer says before the quoted text
        } requests[] = {
            { "POST", "/command", "{\"command\": " + quoted(h) + "}", "No Command: " },
            { "GET", "/command/Play%20Media/" + encoded(h), "", "Could not play media " },
            { "POST", "/command/Play%20Media", "[\"a.mp3\", " + quoted(h) + "]", "Invalid loop count: " },
            { "POST", "/command/Volume%20Set", "[" + quoted(h) + "]", "Invalid volume: " },
            { "POST", "/command/Effect%20Start", "[" + quoted(h) + "]", "Could not start effect " },
            { "POST", "/command/VSEQ%20Effect%20Start", "[" + quoted(h) + "]", "Could not start sequence " },
            { "POST", "/command/Extend%20Schedule", "[" + quoted(h) + "]", "Extend Schedule: Seconds '" },
            { "POST", "/command/Extend%20Schedule", "[\"5\", " + quoted(h) + "]", "Extend Schedule: Limit '" },
            { "POST", "/command/Trigger%20Command%20Preset", "[" + quoted(h) + "]", "no command preset is named \"" },
            { "POST", "/command/Start%20Playlist", "[" + quoted(h) + "]", "Playlist " },
            { "GET", "/models/" + encoded(h), "", "Model not found: " },
            { "PUT", "/overlays/range/" + encoded(h) + "/3", "", "Invalid range " },
            { "GET", "/zuvd/testing/tests/" + encoded(h), "", "Test Pattern " },
        };
        for (const auto& r : requests) {
            // The parentheses make a std::string first; two C strings cannot be added.
            SCOPED_TRACE(r.method + (" " + r.path));
            std::string answer;
            std::string type;
            EXPECT_GE(d.http(r.method, r.path, answer, r.body, &type), 400);
            EXPECT_EQ(type, "text/plain");
            // Searches the whole answer, so even a line end at its very end fails.
            EXPECT_EQ(answer.find_first_of("\r\n\x1b"), std::string::npos) << answer;
            // The escaped text must follow the prefix directly, as in "Invalid volume: x\nFORGED"
            // with a visible backslash.
            EXPECT_NE(answer.find(r.says + t.escaped), std::string::npos) << answer;
        }
        // Replies are compared whole, including the empty fields and the final line end. In the
        // last row the argument of 1100 characters is too long, and the reply quotes only the
        // command before it.
        const struct {
            std::string request;
            std::string reply;
        } socket[] = {
            { "StopEffectByName," + h, "2,1,Stopping Effect," + t.escaped + ",,,,,,,,,\n" },
            { "LogLevel," + h + ",debug", "2,0,Error Updating Log Level," + t.escaped + ",debug,,,,,,,,,\n" },
            { "LogLevel,General," + h, "2,0,Error Updating Log Level,General," + t.escaped + ",,,,,,,,,\n" },
            { h, "Invalid command: '" + t.escaped + "'\n" },
            { h + "," + std::string(1100, 'a'), "2,0,Argument Too Long," + t.escaped + ",,,,,,,,,\n" },
        };
        for (const auto& c : socket) {
            // Cut to 40 characters to keep the overlong argument out of the trace.
            SCOPED_TRACE(c.request.substr(0, 40));
            EXPECT_EQ(d.command(c.request), c.reply);
        }
    }
}

// Item 0, like text without a number, starts a playlist at its top: it is
// no refusal.
TEST_F(DaemonRefusals, StartAtItemZeroStartsAtTheTop) {
    zuvtest::writeFile(d.mediaDir() + "/playlists/three.json", R"({"name": "three", "mainPlaylist": [
        {"type": "pause", "duration": 30}, {"type": "pause", "duration": 30}, {"type": "pause", "duration": 30}]})");
    // Uses EXPECT because ASSERT returns without a value, which a lambda returning a string cannot
    // do.
    auto index = [&] {
        std::string body;
        EXPECT_EQ(d.http("GET", "/zuvd/status", body), 200);
        return parseJson(body)["current_playlist"]["index"].asString();
    };
    std::string answer;
    for (const char* item : { "0", "abc" }) {
        SCOPED_TRACE(item);
        // Moves to item 3 first in each round. Without it the "abc" round could pass on the index
        // 1 left by the "0" round.
        ASSERT_EQ(d.http("POST", "/command/Start%20Playlist%20At%20Item", answer, R"(["three", "3"])"), 200);
        EXPECT_EQ(index(), "3");
        // Builds ["three", "0"] and then ["three", "abc"].
        EXPECT_EQ(d.http("POST", "/command/Start%20Playlist%20At%20Item", answer,
                         std::string(R"(["three", ")") + item + "\"]"),
                  200);
        EXPECT_EQ(answer, "Playlist Starting");
        EXPECT_EQ(index(), "1");
    }
    // The daemon is shared: a playlist left playing would break the idle check of the first test
    // whenever that runs later, as in a shuffled order.
    ASSERT_EQ(d.http("POST", "/command/Stop%20Now", answer, "[]"), 200);
}

} // namespace
