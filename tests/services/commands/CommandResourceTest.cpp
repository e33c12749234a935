/*
 * Runs one API server on a loopback port and checks over real HTTP what the command, preset and
 * mounted subsystem routes answer. The server is shared by the whole suite, while the command
 * registry, the media directory and the recording command are set up afresh for each test. A
 * request goes from curl through the server to the shared command manager, and the test then
 * compares the answer, the recorded runs, or both. JSON answers pass through jq first, so key
 * order and spacing do not matter. Two tests bypass HTTP and feed event topics to the manager
 * instead.
 */
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

#include "APIServer.h"
#include "Events.h"
#include "Registrations.h"
#include "common.h"
#include "services/commands/CommandTestSupport.h"
#include "settings.h"
#include "support/CurlClient.h"
#include "support/TestSupport.h"
#include "version.h"

using zuvtest::curlRequest;
using zuvtest::RecordingCommand;

namespace {

// A result whose work never completes.
class NeverDoneCommand : public Command {
public:
    NeverDoneCommand() : Command("Never") {}
    // Since isDone() stays false, a caller that polls this result can end only by its own timeout.
    struct Pending : Result {
        Pending() : Result("") {}
        bool isDone() override { return false; }
    };
    std::unique_ptr<Result> run(const std::vector<std::string>&) override { return std::make_unique<Pending>(); }
};

// Finishes with an ErrorResult, which the server turns into status 500 with the error text as the
// body.
class FailingCommand : public Command {
public:
    FailingCommand() : Command("Fail") {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        return std::make_unique<ErrorResult>("it failed");
    }
};

class JsonResultCommand : public Command {
public:
    JsonResultCommand() : Command("Json") {}
    struct JsonResult : Result {
        // The type is set on the result, not on the command, so it shows whether a request method
        // passes a result's own content type on.
        JsonResult() : Result("{}") { m_contentType = "application/json"; }
    };
    std::unique_ptr<Result> run(const std::vector<std::string>&) override { return std::make_unique<JsonResult>(); }
};

// The CommandManagerFixture base empties the registry before SetUp fills it and again after the
// test, so commands and presets do not leak from one test into the next through the shared
// manager.
class CommandResourceTest : public ::testing::Test, public zuvtest::CommandManagerFixture {
protected:
    static void SetUpTestSuite() {
        // Port 0 lets the system choose a free port, so the tests must ask port() for the real one
        // after Start().
        server = std::make_unique<APIServer>(0, "127.0.0.1");
        server->Init();
        server->Start();
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no request is sent when the
        // server has no port.
        ASSERT_GT(port(), 0);
        setZUVMediaDir(media.path());
        // The presets file lives in this directory, both when writePresets() writes it and when
        // the manager converts old event files.
        mkdir(media.file("config").c_str(), 0755);
        RegisterBuiltInCommands(cm);
        // The manager takes ownership on the next line. The raw pointer is kept only to read the
        // recorded runs, and is valid only while this command stays registered.
        echo = new RecordingCommand("Echo");
        cm.addCommand(std::unique_ptr<Command>(echo));
        cm.addCommand(std::make_unique<NeverDoneCommand>());
        cm.addCommand(std::make_unique<FailingCommand>());
        cm.addCommand(std::make_unique<JsonResultCommand>());
    }
    static int port() { return server->GetPort(); }
    void writePresets(const std::string& json) {
        zuvtest::writeFile(media.file("config/commandPresets.json"), json);
        // The manager has to load again after the write, or requests would still see the presets
        // it held before.
        cm.LoadPresets();
    }
    // Pipes text through jq with a filter and returns its output, compact
    // and with object keys sorted.
    static std::string jq(const std::string& filter, const std::string& text) {
        // Starting at -1 makes the check below fail if the program never reports an exit status.
        // jq ends its output with a newline, which is why the expected strings in the tests end in
        // "\n".
        int status = -1;
        std::string out = zuvtest::runProgram({ "jq", "-c", "-S", filter }, &status, text);
        EXPECT_EQ(status, 0) << "jq failed on: " << text;
        return out;
    }

    // Static because gtest creates a new fixture object for each test, while the server has to
    // outlive them all until TearDownTestSuite.
    static std::unique_ptr<APIServer> server;
    zuvtest::TempDir media;
    CommandManager& cm = CommandManager::INSTANCE;
    RecordingCommand* echo = nullptr;
};
std::unique_ptr<APIServer> CommandResourceTest::server;

TEST_F(CommandResourceTest, UnknownPathsAreNotFound) {
    // The list holds near misses: a real path with the wrong method, a missing or unknown name,
    // and "/commandsX", which must not match "/commands" by its leading characters alone.
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {
        { "GET", "/" },
        { "GET", "/nothing" },
        { "GET", "/command" },
        { "GET", "/command/" },
        { "GET", "/commands/Nope" },
        { "GET", "/commandsX" },
        { "GET", "/command/Nope" },
        { "POST", "/commands" },
        { "POST", "/command/Nope" },
        { "POST", "/commandPresets" },
        { "GET", "/commandPresets/Nope" },
    };
    for (const auto& c : cases) {
        auto a = curlRequest(port(), c.method, c.path, "[]");
        EXPECT_EQ(a.status, 404) << c.method << " " << c.path;
        EXPECT_EQ(a.body, "Not Found") << c.path;
    }
}

TEST_F(CommandResourceTest, CommandListAndDescriptions) {
    auto all = curlRequest(port(), "GET", "/commands");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.contentType, "application/json");
    std::string names = jq("[.[].name]", all.body);
    // The search includes the JSON quotes, so only a complete name matches and not a longer one
    // that contains it.
    EXPECT_NE(names.find("\"Trigger Command Preset Slot\""), std::string::npos) << names;
    EXPECT_NE(names.find("\"Echo\""), std::string::npos);

    // The %20 sequences must be decoded before the name is looked up, and the extra segment after
    // the name must not change the answer.
    auto one = curlRequest(port(), "GET", "/commands/Trigger%20Command%20Preset%20Slot/ignored");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(jq("[.name, .args[0].name, .args[0].type]", one.body),
              "[\"Trigger Command Preset Slot\",\"slot\",\"int\"]\n");
    // Looks at the raw body, because the compact output of jq would hide the indentation.
    EXPECT_NE(one.body.find("\n  \"name\""), std::string::npos) << "two-space indentation";
}

// The list is written once per set of registrations: a command added,
// replaced or removed after a request shows in the next one.
TEST_F(CommandResourceTest, CommandListFollowsRegistrations) {
    // Keeps only names that start with "Late", so the built-in and fixture commands do not affect
    // the comparison.
    auto names = [] {
        return jq("[.[].name | select(startswith(\"Late\"))]", curlRequest(port(), "GET", "/commands").body);
    };
    // This request comes before the first registration on purpose: a list kept from here would
    // still read "[]" in the next check.
    EXPECT_EQ(names(), "[]\n");
    cm.addCommand(std::make_unique<RecordingCommand>("Later"));
    EXPECT_EQ(names(), "[\"Later\"]\n");

    // Has the same name as the command already registered, so only the description can show that
    // the new one took its place.
    class Described : public Command {
    public:
        Described() : Command("Later", "now described") {}
        std::unique_ptr<Result> run(const std::vector<std::string>&) override { return std::make_unique<Result>(""); }
    };
    cm.addCommand(std::make_unique<Described>());
    EXPECT_EQ(jq("[.[] | select(.name == \"Later\") | .description]", curlRequest(port(), "GET", "/commands").body),
              "[\"now described\"]\n");
    cm.removeCommand("Later");
    EXPECT_EQ(names(), "[]\n");
}

// Every built-in command's description as the API serves it, against a
// golden file (keys sorted by jq on both sides).
TEST_F(CommandResourceTest, BuiltInDescriptionsMatchTheGoldenFile) {
    auto all = curlRequest(port(), "GET", "/commands");
    ASSERT_EQ(all.status, 200);
    // The commands SetUp adds are not in the golden file and are filtered out here; one more added
    // there must be named here too. "Echo" is found at index 0, which jq counts as true, so it is
    // dropped like the others.
    const std::string ours = R"(["Echo","Fail","Json","Never"])";
    std::string served = jq("[.[] | select(.name as $n | " + ours + " | index($n) | not)] | sort_by(.name)", all.body);
    // Sorting both sides by name keeps the order of registration out of the comparison.
    std::string golden = jq("sort_by(.name)", zuvtest::readFile(zuvtest::sourceDir() +
                                                                "/tests/fixtures/commands/builtin-descriptions.json"));
    EXPECT_EQ(served, golden);
}

TEST_F(CommandResourceTest, RunningCommandsOverGetAndPost) {
    // Each path segment after the command name becomes one argument: "a%20b" and "5" arrive as "a
    // b" and "5", which Echo joins to "a b,5".
    auto g = curlRequest(port(), "GET", "/command/Echo/a%20b/5");
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "a b,5");
    EXPECT_EQ(g.contentType, "text/plain");

    // With the command in the path, the body is the argument array: numbers and booleans become
    // text, a body that is not JSON still runs the command, and a nested array or an object gives
    // 400. With the bare "/command" path, the body names the command itself, and the same bad
    // arguments give 500.
    struct Case {
        const char* path;
        const char* body;
        int status;
        const char* answer;
    } cases[] = {
        { "/command/Echo", R"(["x", 1, true])", 200, "x,1,true" },
        { "/command/Echo/ignored", "", 200, "" },
        { "/command/Echo", "not json", 200, "" },
        { "/command/Echo", R"([[1]])", 400, "Invalid arguments for command: Echo" },
        { "/command/Echo", R"({"a": 1})", 400, "Invalid arguments for command: Echo" },
        { "/command", R"({"command": "Echo", "args": ["p", 2]})", 200, "p,2" },
        { "/command", R"([1])", 500, "Invalid command object" },
        { "/command", R"("x")", 500, "Invalid command object" },
        { "/command", "", 500, "Invalid command object" },
        { "/command", R"({"command": "Echo", "multisyncCommand": "true"})", 500,
          "Invalid multisyncCommand for command: Echo" },
        { "/command", R"({"command": "Echo", "args": [[1]]})", 500, "Invalid arguments for command: Echo" },
        { "/command", R"({"command": "Echo", "multisyncCommand": true})", 200, "Command Sent" },
        { "/command", R"({"command": "Nope"})", 500, "No Command: Nope" },
        { "/command/Fail", "[]", 500, "it failed" },
    };
    for (const auto& c : cases) {
        auto a = curlRequest(port(), "POST", c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(a.body, c.answer) << c.path << " " << c.body;
    }
    // The same result keeps its own content type over POST but is served as plain text over GET.
    EXPECT_EQ(curlRequest(port(), "POST", "/command/Json", "").contentType, "application/json");
    EXPECT_EQ(curlRequest(port(), "GET", "/command/Json").contentType, "text/plain");
    EXPECT_EQ(curlRequest(port(), "GET", "/command/Fail").status, 500);
}

TEST_F(CommandResourceTest, UnfinishedResultTimesOutAfterASecond) {
    // A steady clock is used because a change of the system time during the wait must not alter
    // the measured span.
    auto start = std::chrono::steady_clock::now();
    auto a = curlRequest(port(), "GET", "/command/Never");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "Timeout running command");
    // The lower bound leaves 100 ms of slack under the one second; the upper bound is wide so that
    // a heavily loaded machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::minutes(2)) << "gives up instead of waiting for ever";
}

TEST_F(CommandResourceTest, PresetsDocumentNamesAndTriggering) {
    // No presets file exists yet, and that is no error: the document is null and the list of names
    // is empty, both with status 200.
    auto missing = curlRequest(port(), "GET", "/commandPresets");
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(jq(".", missing.body), "null\n");
    EXPECT_EQ(jq(".", curlRequest(port(), "GET", "/commandPresets?names=true").body), "[]\n");

    // Two presets share the name "Show" and slot 2 to show how duplicates behave. The name list
    // keeps both, a lookup by name returns the first, and triggering by name runs both in file
    // order.
    writePresets(R"({"commands": [
        {"name": "Show", "presetSlot": 2, "command": "Echo", "args": ["%DATEX% show"]},
        {"name": "Other", "presetSlot": 3, "command": "Echo", "args": ["other"]},
        {"name": "Show", "presetSlot": 2, "command": "Echo", "args": ["second"]}]})");
    EXPECT_EQ(jq(".", curlRequest(port(), "GET", "/commandPresets?names=true").body),
              "[\"Show\",\"Other\",\"Show\"]\n");
    EXPECT_EQ(jq(".commands | length", curlRequest(port(), "GET", "/commandPresets").body), "3\n");
    EXPECT_EQ(jq(".args", curlRequest(port(), "GET", "/commandPresets/Show/x").body), "[\"%DATEX% show\"]\n");

    auto byName = curlRequest(port(), "GET", "/command/Trigger%20Command%20Preset/Show");
    EXPECT_EQ(byName.body, "Preset Triggered");
    auto bySlot = curlRequest(port(), "POST", "/command/Trigger%20Command%20Preset%20Slot", "[3]");
    EXPECT_EQ(bySlot.body, "Preset Triggered");
    // The first two runs come from the trigger by name and the third from slot 3. "%DATEX%" comes
    // through unchanged.
    EXPECT_EQ(echo->waitFor(3), (std::vector<std::string>{ "%DATEX% show", "second", "other" }));
    auto unknown = curlRequest(port(), "GET", "/command/Trigger%20Command%20Preset/Nope");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "Not found: no command preset is named \"Nope\"");

    // GET and POST answer alike. A path drops empty segments and splits at
    // every "/": an empty name is no argument there, a "/" makes two.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* answer;
    } cases[] = {
        { "GET", "/command/Trigger%20Command%20Preset/", "", 500, "Not found" },
        { "POST", "/command/Trigger%20Command%20Preset", R"([""])", 500, "Not found" },
        { "POST", "/command/Trigger%20Command%20Preset", "[]", 500, "Not found" },
        { "GET", "/command/Trigger%20Command%20Preset/x%2Fy", "", 500, "Not found" },
        { "POST", "/command/Trigger%20Command%20Preset", R"(["x", "y"])", 500, "Not found" },
        { "POST", "/command/Trigger%20Command%20Preset", R"(["x/y"])", 404,
          "Not found: no command preset is named \"x/y\"" },
    };
    for (const auto& c : cases) {
        auto a = curlRequest(port(), c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path << " " << c.body;
    }
}

// The first start without a presets file converts the old per-slot event
// files; the API then serves the converted file and its presets run by slot
// and by name, with the built-in keywords replaced.
TEST_F(CommandResourceTest, ConvertedEventFilesServedAndTriggered) {
    mkdir(media.file("events").c_str(), 0755);
    zuvtest::writeFile(media.file("events/01_02.fevt"), R"({"name": "Old", "majorId": 1, "minorId": 2,
        "command": "Echo", "args": ["v%ZUV_VERSION%", 7]})");
    zuvtest::writeFile(media.file("events/25_25.fevt"), R"({"name": "Last", "majorId": 25, "minorId": 25,
        "command": "Echo", "args": ["last"]})");
    // A file that does not parse is left out and does not stop the conversion of the others.
    zuvtest::writeFile(media.file("events/02_01.fevt"), "not json");
    cm.LoadPresets();

    auto file = curlRequest(port(), "GET", "/commandPresets");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.contentType, "application/json");
    // The conversion gives both presets slot 0 and drops the two ids. The keyword is stored
    // unreplaced and the number 7 stays a number; replacement happens only when the preset runs.
    EXPECT_EQ(jq(".", file.body), jq(".", R"({"commands": [
        {"name": "Old", "presetSlot": 0, "command": "Echo", "args": ["v%ZUV_VERSION%", 7]},
        {"name": "Last", "presetSlot": 0, "command": "Echo", "args": ["last"]}]})"));
    EXPECT_EQ(jq(".", curlRequest(port(), "GET", "/commandPresets?names=true").body), "[\"Old\",\"Last\"]\n");

    std::string version = std::string("v") + getZUVVersionTriplet() + ",7";
    EXPECT_EQ(curlRequest(port(), "POST", "/command/Trigger%20Command%20Preset%20Slot", "[0]").body,
              "Preset Triggered");
    // By slot, presets run in the byte order of their names.
    EXPECT_EQ(echo->waitFor(2), (std::vector<std::string>{ "last", version }));
    EXPECT_EQ(curlRequest(port(), "GET", "/command/Trigger%20Command%20Preset/Old").body, "Preset Triggered");
    // Triggering by name adds just one run, so the third record must be that of "Old".
    EXPECT_EQ(echo->waitFor(3).back(), version);
}

// Each family of the mount table reaches its own subsystem; below
// "/zuvd" the longer mounts win.
TEST_F(CommandResourceTest, MountTableRoutesEachFamily) {
    struct Case {
        const char* path;
        const char* filter; // jq filter whose output identifies the resource
        const char* expected;
    } cases[] = {
        { "/zuvd/ports", ".", "[]\n" },
        { "/zuvd/ports/list", ".", "[\"--ALL--\"]\n" },
        { "/zuvd/testing", "has(\"config\")", "true\n" },
        { "/zuvd/status", "has(\"zuvd\") or has(\"status_name\")", "true\n" },
        { "/player/status", "type", "\"object\"\n" },
        { "/commandPresets/Nope", nullptr, "Not Found" },
    };
    for (const auto& c : cases) {
        auto a = curlRequest(port(), "GET", c.path);
        // A case without a filter expects a body that is not JSON, which jq would reject, so the
        // raw text is compared.
        if (c.filter) {
            EXPECT_EQ(a.status, 200) << c.path;
            EXPECT_EQ(jq(c.filter, a.body), c.expected) << c.path << ": " << a.body;
        } else {
            EXPECT_EQ(a.body, c.expected) << c.path;
        }
    }
}

// Init registers the built-in commands and the "/set/command" topics of the
// event bus, which reach the command manager through the bus.
TEST_F(CommandResourceTest, InitRegistersBuiltInsAndCommandTopics) {
    // Cleanup also removes the fixture's commands, so echo must not be used from here on; the test
    // registers a recorder of its own below.
    cm.Cleanup();
    cm.Init();
    // Counted before the recorder is added, so the number covers only what Init registered and
    // changes with each built-in command added or removed.
    EXPECT_EQ(cm.getDescriptions().size(), 41u);
    EXPECT_TRUE(FileExists(media.file("config/commandPresets.json"))) << "Init loads (and so converts) presets";
    auto* topicEcho = new RecordingCommand("Echo");
    cm.addCommand(std::unique_ptr<Command>(topicEcho));
    // The arguments are the registered pattern, the actual topic and the payload. "{Payload}" is
    // replaced by "a", which gives the run "a,b".
    Events::InvokeCallback("/set/command/#", "/set/command/Echo/{Payload}/b", "a");
    Events::InvokeCallback("/set/command", "/set/command", R"({"command": "Echo", "args": ["json"]})");
    EXPECT_EQ(topicEcho->waitFor(2), (std::vector<std::string>{ "a,b", "json" }));
}

TEST_F(CommandResourceTest, ThirtyParallelRequestsAllAnswered) {
    std::vector<std::future<zuvtest::HttpAnswer>> answers;
    for (int i = 0; i < 30; i++) {
        // The async policy gives each request its own thread; the default policy could defer them
        // and run them one after another. Even values of i call Echo, which makes 15 of the 30.
        answers.push_back(std::async(std::launch::async, [i] {
            return i % 2 ? curlRequest(port(), "GET", "/commands") : curlRequest(port(), "GET", "/command/Echo/x");
        }));
    }
    for (auto& f : answers) {
        EXPECT_EQ(f.get().status, 200);
    }
    EXPECT_EQ(echo->waitFor(15).size(), 15u);
}

TEST_F(CommandResourceTest, EventTopicsRunCommands) {
    struct Case {
        const char* topic;
        const char* payload;
        const char* ran; // nullptr: nothing runs
    } cases[] = {
        { "/set/command", R"({"command": "Echo", "args": ["json"]})", "json" },
        { "/set/command/", R"({"command": "Echo", "args": ["slash"]})", "slash" },
        { "/set/command", "[1]", nullptr },
        { "/set/command", "not json", nullptr },
        { "/set/command", R"({"command": "Echo", "args": [[1]]})", nullptr },
        { "/set/command/Echo/{Payload}/true", "My Playlist", "My Playlist,true" },
        { "/set/command/Echo", "5", "5" },
        { "/set/command/Echo", "", "" },
        { "/set/command/Echo/\"a/b\"/c", "", "a/b,c" },
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        // The recorded runs are read right after this call without waiting or locking, so the
        // command must have run by the time it returns.
        cm.handleCommandTopic(c.topic, c.payload);
        if (c.ran) {
            expected++;
            // Must be fatal, because back() on an empty vector is undefined.
            ASSERT_EQ(echo->runs.size(), expected) << c.topic;
            EXPECT_EQ(echo->runs.back(), c.ran) << c.topic;
        }
        // Also covers the cases that must run nothing: the count has to stay where it was.
        EXPECT_EQ(echo->runs.size(), expected) << c.topic;
    }
}

} // namespace
