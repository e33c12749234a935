// The general commands, user scripts and plug-in commands of a running zuvd
// over its HTTP API, and the "Remote" commands between two daemons joined
// by a veth pair of their own.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

// Appends its arguments, one a line, to marks.txt in the media directory.
const char* MARK_SCRIPT = "printf '%s\\n' \"$@\" >> \"$MEDIADIR/marks.txt\"\n";

// Records what a user script sees, through the installed wrapper.
const char* RECORD_SCRIPT = R"SH(out="$MEDIADIR/script-record.txt"
{
    for a in "$@"; do printf 'arg=%s\n' "$a"; done
    printf 'cwd=%s\n' "$(pwd)"
    printf 'ZUV_SCRIPT=%s\nZUV_SCRIPTARGS=%s\nA=%s\nB=%s\n' "$ZUV_SCRIPT" "$ZUV_SCRIPTARGS" "$A" "$B"
    printf 'ZUVDIR=%s\n' "$ZUVDIR"
    ls -l /proc/$$/fd | grep -c 'socket:' | sed 's/^/sockets=/'
} > "$out.tmp"
mv "$out.tmp" "$out"
)SH";

// Waits up to 20 s for the file to exist; its contents.
std::string waitForFile(const std::string& path) {
    zuvtest::waitFor([&] { return std::filesystem::exists(path); }, std::chrono::seconds(20),
                     std::chrono::milliseconds(20));
    return zuvtest::readFile(path);
}

class DaemonCommands : public ::testing::Test {
protected:
    // Presets, scripts and plug-ins are read when the daemon starts.
    static void prepare(DaemonHarness& d) {
        zuvtest::writeFile(d.mediaDir() + "/config/commandPresets.json", R"({"commands": [
            {"name": "Mark", "presetSlot": 3, "command": "Run Script", "args": ["mark.sh", "preset"]},
            {"name": "First", "command": "Run Script", "args": ["mark.sh", "first"]},
            {"name": "Second", "command": "Run Script", "args": ["mark.sh", "second"]}]})");
        zuvtest::writeFile(d.mediaDir() + "/scripts/mark.sh", MARK_SCRIPT);
        zuvtest::writeFile(d.mediaDir() + "/scripts/record.sh", RECORD_SCRIPT);
        std::filesystem::create_directories(d.mediaDir() + "/plugins");
        std::filesystem::copy(zuvtest::sourceDir() + "/tests/fixtures/plugins/withcommands",
                              d.mediaDir() + "/plugins/withcommands", std::filesystem::copy_options::recursive);
    }
    static void start(DaemonHarness& d) {
        prepare(d);
        d.start({ "-f", "--log-level", "info" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }
    void SetUp() override { start(d); }

    // POSTs the arguments as a JSON array; the status code.
    static int run(DaemonHarness& d, const std::string& command, const Json::Value& args, std::string& reply) {
        std::string path = command;
        for (size_t p = path.find(' '); p != std::string::npos; p = path.find(' ')) {
            path.replace(p, 1, "%20");
        }
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return d.http("POST", "/command/" + path, reply, Json::writeString(w, args));
    }
    std::string marks() const { return zuvtest::readFile(d.mediaDir() + "/marks.txt"); }
    // Waits up to 20 s until marks.txt holds the line.
    bool waitForMark(DaemonHarness& daemon, const std::string& line) const {
        return zuvtest::waitFor(
            [&] {
                return ("\n" + zuvtest::readFile(daemon.mediaDir() + "/marks.txt")).find("\n" + line + "\n") !=
                       std::string::npos;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(20));
    }

    DaemonHarness d;
};

TEST_F(DaemonCommands, RepliesAndRefusalsOverHttp) {
    struct Case {
        const char* command;
        const char* args; // a JSON array
        int status;
        const char* reply;
    } cases[] = {
        { "Effects Stop", "[]", 200, "Effects Stopped" },
        { "All Lights Off", "[]", 200, "All Lights Off" },
        { "Effect Start", "[]", 500, "Not found" },
        { "Effect Start", R"(["nosuch", "1", "false", "false", "false", "NoSuchModel"])", 500,
          "Could not start effect nosuch" },
        { "Effect Stop", R"(["nosuch"])", 200, "Effect Stopped" },
        { "Effect Stop", "[]", 500, "Not found" },
        { "VSEQ Effect Start", "[]", 500, "Not found" },
        { "VSEQ Effect Stop", R"(["x.vseq"])", 200, "Effect Stopped" },
        { "Trigger Command Preset", R"(["Mark"])", 200, "Preset Triggered" },
        { "Trigger Command Preset", R"(["No Such Preset"])", 404,
          "Not found: no command preset is named \"No Such Preset\"" },
        { "Trigger Command Preset", R"(["Mark", "Mark"])", 500, "Not found" },
        { "Trigger Command Preset Slot", R"(["3"])", 200, "Preset Triggered" },
        { "Trigger Command Preset Slot", R"(["42"])", 404, "Not found: no command preset has slot 42" },
        { "Trigger Command Preset Slot", "[]", 500, "Not found" },
        { "Trigger Multiple Command Presets", R"(["", "", "", "", "", ""])", 200, "Presets Triggered" },
        { "Trigger Multiple Command Presets", "[]", 500, "Not found" },
        { "Trigger Multiple Command Preset Slots", R"(["", "77"])", 200, "Presets Triggered" },
        { "Trigger Multiple Command Preset Slots", "[]", 500, "Not found" },
        { "Trigger Command Preset In Future", R"(["later", "3600000", ""])", 200, "Timer Started" },
        { "Trigger Command Preset In Future", R"(["later", "10"])", 500, "Not found" },
        { "Run Script", R"(["mark.sh", "direct"])", 200, "Script Started" },
        { "Run Script", R"(["../config/commandPresets.json"])", 500, "Script Not Started" },
        { "Run Script", R"(["missing.sh"])", 500, "Script Not Started" },
        { "Run Script", "[]", 500, "Not found" },
        { "Remote Trigger Command Preset", R"(["127.0.0.1", "Mark", "extra"])", 500, "Not found" },
        { "Remote Trigger Command Preset", R"(["127.0.0.1/x?", "Mark"])", 500, "Not found" },
        { "Remote Effect Start", R"(["host name"])", 500, "Not found" },
        { "Remote Effect Start", "[]", 500, "Not found" },
        { "Remote Effect Stop", "[]", 500, "Not found" },
        { "Remote VSEQ Effect Start", "[]", 500, "Not found" },
        { "Remote Playlist Start", "[]", 500, "Not found" },
        { "Remote Run Script", "[]", 500, "Not found" },
        { "Remote Trigger Command Preset Slot", R"(["127.0.0.1"])", 500, "Not found" },
        // This player is its own remote: the reply is the one it gives itself.
        { "Remote Effect Stop", R"(["127.0.0.1", "nosuch"])", 200, "Effect Stopped" },
        { "Remote Trigger Command Preset Slot", R"(["localhost", "3"])", 200, "Preset Triggered" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        std::string reply;
        EXPECT_EQ(run(d, c.command, zuvtest::parseJson(c.args), reply), c.status);
        EXPECT_EQ(reply, c.reply);
    }
    // The presets and scripts that were run have left their marks.
    for (const char* mark : { "preset", "direct" }) {
        EXPECT_TRUE(waitForMark(d, mark)) << mark << ": " << marks();
    }
    std::string body;
    EXPECT_EQ(d.http("GET", "/zuvd/version", body), 200) << "the daemon is still there";
}

// The installed wrapper runs a script that is not executable with bash, in
// the scripts directory, with the arguments split and the variables set, and
// without any of the daemon's sockets.
TEST_F(DaemonCommands, RunScriptGoesThroughTheInstalledWrapper) {
    std::string reply;
    ASSERT_EQ(run(d, "Run Script", zuvtest::parseJson(R"(["record.sh", "one \"two three\"", "A=1,B"])"), reply), 200);
    EXPECT_EQ(reply, "Script Started");
    const std::string record = waitForFile(d.mediaDir() + "/script-record.txt");
    const std::string expected = "arg=one\narg=two three\ncwd=" + d.mediaDir() +
                                 "/scripts\nZUV_SCRIPT=record.sh\nZUV_SCRIPTARGS=one \"two three\"\nA=1\nB=B\n"
                                 "ZUVDIR=" +
                                 zuvtest::buildDir() + "\nsockets=0\n";
    EXPECT_EQ(record, expected);
}

TEST_F(DaemonCommands, PluginCommandsAreListedAndRun) {
    std::string body;
    ASSERT_EQ(d.http("GET", "/commands/Plugin%20Record", body), 200);
    EXPECT_EQ(zuvtest::parseJson(body)["description"].asString(), "Records what it was given");
    EXPECT_EQ(d.http("GET", "/commands/Plugin%20Missing%20Script", body), 404);

    std::string reply;
    ASSERT_EQ(run(d, "Plugin Record", zuvtest::parseJson(R"(["a b"])"), reply), 200);
    EXPECT_EQ(reply, "Plugin Record complete");
    const std::string directory = d.mediaDir() + "/plugins/withcommands/commands/";
    Json::Value record = zuvtest::parseJson(zuvtest::readFile(directory + "../command-record.jsonl"));
    EXPECT_EQ(record["argv"], zuvtest::parseJson("[\"" + directory + "/record.py\", \"a b\"]"));
    EXPECT_EQ(record["env"].getMemberNames(), (std::vector<std::string>{ "MEDIADIR", "SCRIPTDIR", "ZUVDIR" }));
    EXPECT_EQ(record["env"]["MEDIADIR"].asString(), d.mediaDir());
}

// A second request with the same id moves the pending timer to its own time
// and preset: only the second preset runs. The first is due well after the
// second request can arrive, however loaded the machine, and before the
// second, so it would show if it were kept.
TEST_F(DaemonCommands, PresetInFutureTwiceWithOneIdKeepsOneTimer) {
    std::string reply;
    ASSERT_EQ(run(d, "Trigger Command Preset In Future", zuvtest::parseJson(R"(["once", "4000", "First"])"), reply),
              200);
    ASSERT_EQ(run(d, "Trigger Command Preset In Future", zuvtest::parseJson(R"(["once", "4500", "Second"])"), reply),
              200);
    EXPECT_EQ(reply, "Timer Started");
    ASSERT_TRUE(waitForMark(d, "second")) << marks();
    // The first would have fired before the second.
    EXPECT_EQ(marks(), "second\n");
}

// "Remote Trigger Command Preset" posts to the other player's command API,
// which runs the preset there; its answer is the reply.
TEST_F(DaemonCommands, RemotePresetRunsOnTheOtherPlayer) {
    DaemonHarness other;
    start(other);
    ASSERT_TRUE(zuvtest::JoinProcessNamespaces(d.pid(), other.pid(), "10.98.1.1", "10.98.1.2"));

    std::string reply;
    ASSERT_EQ(run(d, "Remote Trigger Command Preset", zuvtest::parseJson(R"(["10.98.1.2", "Mark"])"), reply), 200);
    EXPECT_EQ(reply, "Preset Triggered");
    EXPECT_TRUE(waitForMark(other, "preset"));
    EXPECT_EQ(marks(), "") << "the preset ran on the other player only";

    ASSERT_EQ(run(d, "Remote Trigger Command Preset", zuvtest::parseJson(R"(["10.98.1.2", "No Such Preset"])"), reply),
              200);
    EXPECT_EQ(reply, "Not found: no command preset is named \"No Such Preset\"") << "the other player's refusal";
    ASSERT_EQ(run(d, "Remote Run Script", zuvtest::parseJson(R"(["10.98.1.2", "mark.sh", "remote"])"), reply), 200);
    EXPECT_EQ(reply, "Script Started");
    EXPECT_TRUE(waitForMark(other, "remote"));
}

} // namespace
