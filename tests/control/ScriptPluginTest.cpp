/*
 * Loads fixture plug-ins through the shared PluginManager and checks what really ran by reading
 * back the recorded script calls. Each case puts its plug-in directories in place before
 * loadUserPlugins(), because loading is what queries the callback scripts, opens libraries and
 * registers commands. Callbacks, web requests and commands are then triggered, and their recorded
 * arguments, environment or replies are compared. The manager outlives a single case, so the
 * fixture cleans it up on destruction.
 */
#include <csignal>
#include <sys/stat.h>

#include "APIServer.h"
#include "Commands.h"
#include "MediaDetails.h"
#include "PluginManager.h"
#include "ScriptZUVPlugin.h"
#include "control/ScriptTestSupport.h"
#include "scripts.h"
#include "services/commands/CommandTestSupport.h"
#include "support/CurlClient.h"

namespace {

class ScriptPlugins : public zuvtest::ScriptEnvironment, public zuvtest::CommandManagerFixture {
protected:
    // Runs before the base class destructors, so plug-ins are let go while the script environment
    // still exists. Cases that call Cleanup() themselves reach it a second time here, so it has to
    // bear repeated calls.
    ~ScriptPlugins() override { pm.Cleanup(); }

    std::string pluginDir(const std::string& name) const { return media + "/plugins/" + name; }
    // The wrapper's calls whose arguments after the callbacks script begin
    // with these.
    std::vector<Json::Value> callsWith(const std::vector<std::string>& tail) const {
        std::vector<Json::Value> out;
        for (const auto& c : calls()) {
            std::vector<std::string> argv = strings(c["argv"]);
            // argv[0] is the script, so the comparison starts at argv[1]. The size test keeps
            // std::equal in bounds: a tail of one word needs at least two entries. Only a prefix
            // is matched, so a trailing data argument does not matter.
            if (argv.size() > tail.size() && std::equal(tail.begin(), tail.end(), argv.begin() + 1)) {
                out.push_back(c);
            }
        }
        return out;
    }
    void addCppLibrary(const std::string& plugin) {
        // The plug-in's directory must exist already and hold no such library, or copy_file
        // throws; call addPlugin() first.
        std::filesystem::copy_file(zuvtest::buildDir() + "/tests/libcpponly.so",
                                   pluginDir(plugin) + "/lib" + plugin + ".so");
    }

    PluginManager& pm = PluginManager::INSTANCE;
};

TEST_F(ScriptPlugins, MediaAndPlaylistCallbacksRunTheScriptWithTheirData) {
    addPlugin("mediaplaylist");
    pm.loadUserPlugins();
    auto* plugin = dynamic_cast<ScriptZUVPlugin*>(pm.findPlugin("mediaplaylist"));
    ASSERT_NE(plugin, nullptr);
    const std::string script = pluginDir("mediaplaylist") + "/callbacks.sh";
    // Loading alone makes one call, the query for the callback types the script wants.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(strings(calls()[0]["argv"]), (std::vector<std::string>{ script, "--list" }));

    const Json::Value both = zuvtest::parseJson(R"({"name": "Show", "currentEntry": {"type": "both",
        "sequence": {"sequenceName": "show.vseq"}, "media": {"mediaFilename": "song.mp3"}}})");
    MediaDetails tagged;
    tagged.title = "Song";
    tagged.track = 3;
    pm.mediaCallback(both, tagged);
    const Json::Value plain = zuvtest::parseJson(R"({"currentEntry": {"type": "media", "mediaFilename": "a.mp3"}})");
    MediaDetails untagged;
    untagged.seconds = 5;
    pm.mediaCallback(plain, untagged);
    pm.playlistCallback(both, "start", "MainPlaylist", 2);

    // Each callback waited for its script, so all are recorded by now.
    auto media = callsWith({ "--type", "media", "--data" });
    ASSERT_EQ(media.size(), 2u);
    // Index 4 is the JSON after script, --type, media and --data. Tag values travel as strings,
    // and unset ones are left out: track 3 becomes "3" and no seconds appear. Sequence stays even
    // when empty, as the second call shows.
    EXPECT_EQ(zuvtest::parseJson(media[0]["argv"][4].asString()),
              zuvtest::parseJson(R"({"type": "both", "Sequence": "show.vseq", "Media": "song.mp3",
                                     "title": "Song", "track": "3"})"));
    EXPECT_EQ(zuvtest::parseJson(media[1]["argv"][4].asString()),
              zuvtest::parseJson(R"({"type": "media", "Sequence": "", "Media": "a.mp3", "seconds": "5"})"));
    auto playlist = callsWith({ "--type", "playlist", "--data" });
    ASSERT_EQ(playlist.size(), 1u);
    // Unlike the media callback, the playlist callback passes on the whole entry and adds three
    // keys to it.
    Json::Value expected = both;
    expected["Action"] = "start";
    expected["Section"] = "MainPlaylist";
    expected["Item"] = 2;
    EXPECT_EQ(zuvtest::parseJson(playlist[0]["argv"][4].asString()), expected);

    // Cleanup() comes first, so that a shutdown call, had one been made, would be among the
    // records searched.
    pm.Cleanup();
    EXPECT_TRUE(callsWith({ "--type", "lifecycle", "shutdown" }).empty());
    EXPECT_TRUE(callsWith({ "--type", "lifecycle", "startup" }).empty());
}

TEST_F(ScriptPlugins, LibraryAloneIsLoadedAsTheUserPlugin) {
    addPlugin("cpponly");
    addCppLibrary("cpponly");
    pm.loadUserPlugins();
    ZUVPlugins::Plugin* plugin = pm.findPlugin("cpponly");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(dynamic_cast<ScriptZUVPlugin*>(plugin), nullptr);
    // Starts at zero, so the changed value shows that the manager passed the channel buffer to the
    // library.
    uint8_t channel = 0;
    pm.modifyChannelData(0, &channel);
    EXPECT_EQ(channel, 0x5a);
}

// An API-provider plug-in's answer is its own: the API server sends its
// plain text byte for byte, line ends and control characters included.
TEST_F(ScriptPlugins, AnApiPluginsPlainAnswerGoesOutAsItWasGiven) {
    addPlugin("cpponly");
    addCppLibrary("cpponly");
    pm.loadUserPlugins();
    ASSERT_NE(pm.findPlugin("cpponly"), nullptr);
    // Port 0 lets the system pick a free port, so the real one must be read from GetPort() after
    // Start().
    APIServer api(0, "127.0.0.1");
    api.Init();
    api.Start();
    ASSERT_GT(api.GetPort(), 0);
    const auto answer = zuvtest::curlRequest(api.GetPort(), "GET", "/cpponly");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "text/plain");
    // The doubled backslash stands for a literal backslash and n, followed by a real newline;
    // unescaping or newline conversion on the way would make the two differ from this.
    EXPECT_EQ(answer.body, "OK\nsecond line\r\n\x1b[1mbold\x1b[0m\\n\n");
}

TEST_F(ScriptPlugins, LifecycleWithLibraryRunsOnlyTheScriptAtStartAndShutdown) {
    addPlugin("both");
    addCppLibrary("both"); // would register "cpponly" if it were loaded
    testing::internal::CaptureStdout();
    pm.loadUserPlugins();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found callback with no extension");

    EXPECT_NE(dynamic_cast<ScriptZUVPlugin*>(pm.findPlugin("both")), nullptr);
    EXPECT_EQ(pm.findPlugin("cpponly"), nullptr);
    const std::string script = pluginDir("both") + "/callbacks";
    // Taken before Cleanup(), so startup is shown to run during loading and not at shutdown.
    auto started = callsWith({ "--type", "lifecycle", "startup" });
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["argv"][0].asString(), script);
    EXPECT_EQ(callsWith({ "--list" }).size(), 1u);

    pm.Cleanup();
    EXPECT_EQ(callsWith({ "--type", "lifecycle", "shutdown" }).size(), 1u);
}

TEST_F(ScriptPlugins, BadPluginsAreSkippedAndTheirCommandsStillCount) {
    addPlugin("junk");
    addPlugin("hangs"); // the query is given up after a bounded wait
    addPlugin("nocallbacks");
    addPlugin("mediaplaylist", "dotted..name");
    pm.loadUserPlugins();
    EXPECT_FALSE(pm.hasPlugins());
    // The count also shows that the plug-in in the directory with two dots was never queried,
    // although its script is a working one elsewhere.
    EXPECT_EQ(callsWith({ "--list" }).size(), 2u); // junk and hangs; nocallbacks has no script
    EXPECT_EQ(pm.findPlugin("../plugins/mediaplaylist"), nullptr);

    // The command is registered although the manager holds no plug-in: commands do not depend on
    // usable callbacks.
    auto result = CommandManager::INSTANCE.run("Plugin Without Callbacks", std::vector<std::string>{});
    EXPECT_FALSE(result->isError());
    EXPECT_EQ(result->get(), "Plugin Without Callbacks complete");
}

TEST_F(ScriptPlugins, CommandsRunTheirScriptWithExactlyThreeVariables) {
    addPlugin("withcommands");
    pm.loadUserPlugins();
    Json::Value names(Json::arrayValue);
    for (const auto& d : CommandManager::INSTANCE.getDescriptions()) {
        names.append(d["name"]);
    }
    EXPECT_EQ(names, zuvtest::parseJson(R"(["Plugin Record"])"));
    EXPECT_EQ(CommandManager::INSTANCE.getDescriptions()[0], zuvtest::parseJson(R"({"name": "Plugin Record",
        "description": "Records what it was given",
        "args": [{"name": "first", "type": "string", "description": "First", "optional": false}]})"));

    // A long user script runs meanwhile: the command waits for its own
    // child only.
    addScript("sleeper.sh", "exec sleep 60\n");
    // exec replaces the shell with sleep, so killing the script's process leaves no separate sleep
    // behind.
    const pid_t sleeper = RunScript("sleeper.sh", "");
    ASSERT_GT(sleeper, 0);
    auto result = CommandManager::INSTANCE.run("Plugin Record", std::vector<std::string>{ "x y", "" });
    // Signal 0 delivers nothing and only tests that the process exists. Had the command waited for
    // the sleeper to end and reaped it, this would fail.
    EXPECT_EQ(kill(sleeper, 0), 0) << "the command waited for the other child";
    kill(sleeper, SIGKILL);
    EXPECT_FALSE(result->isError());
    EXPECT_EQ(result->get(), "Plugin Record complete");
    EXPECT_EQ(result->contentType(), "text/plain");

    // Ends in a slash, and the script path adds another, so the expected argv[0] contains
    // "commands//record.py". The record file lies one level up, in the plug-in's own directory.
    const std::string directory = pluginDir("withcommands") + "/commands/";
    auto records = jsonLines(directory + "../command-record.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(strings(records[0]["argv"]), (std::vector<std::string>{ directory + "/record.py", "x y", "" }));
    // Whole objects are compared, so one extra inherited variable, such as PATH, fails the check.
    EXPECT_EQ(records[0]["env"], zuvtest::parseJson("{\"MEDIADIR\": \"" + media + "\", \"ZUVDIR\": \"" + install +
                                                    "\", \"SCRIPTDIR\": \"" + directory + "\"}"));
}

} // namespace
