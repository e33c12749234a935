/*
 * Runs the daemon's building blocks inside the test process: restart arguments and environment,
 * command-line options, crash archives, descriptor callbacks, socket commands, the HTTP status
 * resource, shutdown and connection limits. Small helpers in unnamed namespaces turn a request
 * into a plain value that can be compared, so most tests are tables of input and expected answer.
 * Much of the code under test keeps its state in process-wide objects such as the mode, volume,
 * log levels, settings and main-loop flag. Tests that change the mode, log levels or loop flag put
 * them back themselves, because a later test in the same process would otherwise start from the
 * changed value.
 */
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "APIServer.h"
#include "Commands.h"
#include "CrashHandler.h"
#include "PlayerResource.h"
#include "Sequence.h"
#include "SystemRoot.h"
#include "ZUVDMain.h"
#include "command.h"
#include "common.h"
#include "http_request.h"
#include "http_response.h"
#include "log.h"
#include "mainloop.h"
#include "mediaoutput.h"
#include "services/commands/CommandTestSupport.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

// Gives each test its own temporary media directory. The aliases of this class further down serve
// as suite names: gtest takes the name from the text passed to TEST_F, so one fixture appears
// under several suites.
class MediaDir : public ::testing::Test {
protected:
    // The directory member is built before SetUp runs and destroyed after TearDown, so the global
    // media path is replaced before the directory it named goes away.
    void SetUp() override { setZUVMediaDir(dir.path()); }
    void TearDown() override { setZUVMediaDir(""); }
    zuvtest::TempDir dir;
};

// Builds one entry of the "systems" array. The hostname and mode are the same for each address, as
// for one machine with several network interfaces.
Json::Value systemEntry(const std::string& address) {
    Json::Value e;
    e["address"] = address;
    e["hostname"] = "show";
    e["mode"] = 2;
    return e;
}

} // namespace

using RuntimeInfoFile = MediaDir;

// Two entries become one object: the addresses are joined with a comma in array order and the
// single "address" member is dropped. The last check reads the raw text, since parsing would hide
// that members are indented with a tab.
TEST_F(RuntimeInfoFile, CopiesTheFirstLocalSystemWithAllAddresses) {
    Json::Value systems;
    systems["systems"].append(systemEntry("10.0.0.5"));
    systems["systems"].append(systemEntry("192.168.1.9"));
    WriteRuntimeInfoFile(systems);
    Json::Value info = LoadJsonFromFile(dir.file("zuv-info.json"));
    EXPECT_EQ(info["addresses"].asString(), "10.0.0.5,192.168.1.9");
    EXPECT_FALSE(info.isMember("address"));
    EXPECT_EQ(info["hostname"].asString(), "show");
    EXPECT_NE(zuvtest::readFile(dir.file("zuv-info.json")).find("\t\"hostname\""), std::string::npos);
}

TEST_F(RuntimeInfoFile, WithoutAddressesTheFileIsRemoved) {
    // An older file is put there first, so its absence afterwards shows that the call removed it
    // and did not merely skip writing.
    zuvtest::writeFile(dir.file("zuv-info.json"), "{\"old\": 1}");
    Json::Value systems;
    systems["systems"] = Json::Value(Json::arrayValue);
    WriteRuntimeInfoFile(systems);
    EXPECT_FALSE(std::filesystem::exists(dir.file("zuv-info.json")));
    // Not even a "systems" array: the same.
    WriteRuntimeInfoFile(Json::Value("garbage"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("zuv-info.json")));
}

// The first flag picks -d or -f. With the playlist flag set, position 3 is passed on as "2"; with
// it unset, neither -p nor -P appears.
TEST(RestartArguments, ResumeOnlyAScheduledPlaylistOnePositionBack) {
    EXPECT_EQ(RestartArguments(false, "info:General", true, "Evening", 3),
              (std::vector<std::string>{ "-f", "--log-level", "info:General", "-r", "-p", "Evening", "-P", "2" }));
    EXPECT_EQ(RestartArguments(true, "debug:HTTP", false, "", 0),
              (std::vector<std::string>{ "-d", "--log-level", "debug:HTTP", "-r" }));
}

TEST(RestartArguments, AMadeUpMachineIsKeptAcrossTheRestart) {
    SetSystemRoot("/srv/board");
    // The system root is process-wide, so the result is taken first and the root put back before
    // the check. The option goes at the end of the list.
    const std::vector<std::string> args = RestartArguments(false, "info:General", false, "", 0);
    SetSystemRoot("");
    EXPECT_EQ(args,
              (std::vector<std::string>{ "-f", "--log-level", "info:General", "-r", "--system-root", "/srv/board" }));
}

// The new image reads the second handed over to it, not one left in the
// environment from an earlier restart; the rest of the environment goes
// with it as it was.
TEST(RestartEnvironment, HandsOverTheLastHandledSecondInPlaceOfAnEarlierOne) {
    // The array ends in a null pointer, the layout of environ. The stale second stands in the
    // middle to show that it is taken out while its neighbours keep their order; the new one is
    // appended last. Without a second to hand over, the stale entry is still dropped.
    const char* const before[] = { "PATH=/usr/bin", "ZUVD_RESTART_HANDLED_SECOND=1000", "TZ=UTC", nullptr };
    EXPECT_EQ(RestartEnvironment(before, 1718992800),
              (std::vector<std::string>{ "PATH=/usr/bin", "TZ=UTC", "ZUVD_RESTART_HANDLED_SECOND=1718992800" }));
    EXPECT_EQ(RestartEnvironment(before, std::nullopt), (std::vector<std::string>{ "PATH=/usr/bin", "TZ=UTC" }));
}

using Options = MediaDir;

namespace {

// Parses the options as zuvd's command line, then sends the log back to
// standard output.
void parseOptions(std::vector<std::string> args) {
    // The pointers refer to the characters of the strings in args. That parameter is the
    // function's own copy, so the parser gets writable text, and it must not grow or shrink once
    // the pointers are taken.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    parseArguments((int)argv.size(), argv.data());
    SetLogFile("", true);
}

} // namespace

TEST_F(Options, VolumeIsSetAtOnceAndLaterOptionsWin) {
    // Starts from a volume that differs from both option values, so that 35 can only come from
    // parsing. Options are applied from left to right: 250 is followed by 35, and -d by -f, which
    // leaves daemonize at 0.
    setVolume(70);
    parseOptions({ "zuvd", "-v", "250", "-d", "-f", "-v", "35", "-p", "Evening", "-P", "4" });
    EXPECT_EQ(getVolume(), 35);
    EXPECT_EQ(getSettingInt("daemonize"), 0);
    EXPECT_EQ(getSetting("resumePlaylist"), "Evening");
    EXPECT_EQ(getSettingInt("resumePosition"), 4);
}

// Checks the short, long and "=" spellings of the mode option. Where an option is given twice or
// contradicted, as with remote followed by player or -d followed by -f, the later one decides.
TEST_F(Options, ModesAndTheDaemonFlag) {
    struct Case {
        std::vector<std::string> args;
        int mode;
        int multiSync;
        int daemonize;
    };
    const Case cases[] = {
        // master is a player that sends sync, not mode 6.
        { { "-m", "master", "-f", "-d" }, PLAYER_MODE, 1, 1 },
        { { "--mode", "remote", "-d", "-f" }, REMOTE_MODE, 0, 0 },
        { { "-m", "remote", "--mode=player" }, PLAYER_MODE, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // Both settings outlive a case. The first case leaves them at 1, and the third names
        // neither -d nor -f, so without this reset it could see a value it did not set.
        SetSetting("MultiSyncEnabled", 0);
        SetSetting("daemonize", 0);
        std::vector<std::string> args = { "zuvd" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        parseOptions(args);
        EXPECT_EQ(getZUVmode(), c.mode);
        EXPECT_EQ(getSettingInt("MultiSyncEnabled"), c.multiSync);
        EXPECT_EQ(getSettingInt("daemonize"), c.daemonize);
    }
    SettingsConfig::Instance().mode = PLAYER_MODE;
    SetSetting("MultiSyncEnabled", 0);
}

// Letters, digits, dots, hyphens and underscores pass through. Each other character becomes one
// underscore, so the text keeps its length: the closing " /;'" turns into four underscores.
TEST(CrashArchiveName, KeepsOnlyPlainCharacters) {
    EXPECT_EQ(CrashArchiveName("1.0-g931f241", "M1-abc", "2026-12-12_13-28-03"),
              "crashes/zuv-BBB-1.0-g931f241-M1-abc-2026-12-12_13-28-03.zip");
    // A setting text cannot reach the shell or curl's form syntax.
    EXPECT_EQ(CrashArchiveName("1.0", "x';rm -rf /;'", "now"), "crashes/zuv-BBB-1.0-x__rm_-rf____-now.zip");
}

// Each level keeps the files of the level below and appends its own. Apart from the crash log and
// /etc/zuvd the names are relative, so the command depends on being run in the directory that
// holds them.
TEST(CrashZipCommand, ShareLevelsAddFiles) {
    EXPECT_EQ(CrashZipCommand("crashes/a.zip", 1), "zip -r crashes/a.zip /tmp/zuvd_crash.log");
    EXPECT_EQ(CrashZipCommand("crashes/a.zip", 2), "zip -r crashes/a.zip /tmp/zuvd_crash.log settings");
    EXPECT_EQ(CrashZipCommand("crashes/a.zip", 3),
              "zip -r crashes/a.zip /tmp/zuvd_crash.log settings config tmp logs/zuvd.log "
              "logs/apache2-error.log playlists /etc/zuvd");
}

// Fills a temporary directory with files of a chosen age, so that pruning can be tested without
// waiting for files to grow old.
class CrashDirectory : public ::testing::Test {
protected:
    // Creates the file first and then moves its access and modification times back by age seconds;
    // writing after utime would make the file new again.
    void add(const std::string& name, time_t age) {
        std::string path = dir.file(name);
        zuvtest::writeFile(path, "x");
        struct utimbuf times;
        times.actime = times.modtime = time(nullptr) - age;
        utime(path.c_str(), &times);
    }
    std::vector<std::string> names() {
        std::vector<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            n.push_back(e.path().filename().string());
        }
        // Directory iteration has no defined order, so the names are sorted to let tests compare
        // the first one.
        std::sort(n.begin(), n.end());
        return n;
    }
    zuvtest::TempDir dir;
};

TEST_F(CrashDirectory, KeepsTheTenNewestNamesAndIgnoresDotEntries) {
    // Creates twelve files, zuv-a to zuv-l, all given the same age, so the names decide which ones
    // stay. Keeping ten removes a and b, which leaves zuv-c.zip in front. The result is false
    // because an hour-old entry does not count as recent.
    for (char c = 'a'; c <= 'l'; ++c) {
        add(std::string("zuv-") + c + ".zip", 3600);
    }
    EXPECT_FALSE(PruneCrashDirectory(dir.path(), 10));
    std::vector<std::string> left = names();
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(left.front(), "zuv-c.zip");
    // Exactly ten real entries: "." and ".." must not make it drop one.
    EXPECT_FALSE(PruneCrashDirectory(dir.path(), 10));
    EXPECT_EQ(names().size(), 10u);
}

TEST_F(CrashDirectory, ARecentEntryIsReported) {
    // The limit for "recent" lies somewhere between these two ages, 5 seconds and one hour. Two
    // files are well under the ten allowed, so the result reports age and not a deletion.
    add("zuv-old.zip", 3600);
    add("zuv-new.zip", 5);
    EXPECT_TRUE(PruneCrashDirectory(dir.path(), 10));
}

// A report that faults itself (a service it reads is gone, as at exit) must
// end the process: returning from the handler would run the faulting
// instruction again for ever. The alarm ends a handler that spins instead.
TEST(CrashHandlerDeathTest, AFaultInsideTheReportEndsTheProcessAtOnce) {
    // In this style gtest starts the test binary afresh for the child process instead of
    // continuing from a plain fork, which matters when the parent may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);
            SetSetting("ShareCrashData", 0);
            setupExceptionHandlers();
            // A sequence object that is gone: the report reads it.
            sequence = reinterpret_cast<Sequence*>(alignof(Sequence));
            raise(SIGABRT);
        },
        ::testing::ExitedWithCode(255), "");
}

TEST(FDCallbacks, MissingDescriptorsAreSkippedAndExceptionsLogged) {
    FDCallbackMap callbacks;
    int calls = 0;
    callbacks[5] = [&](int) {
        ++calls;
        throw std::runtime_error("bad packet");
        // Not reached, but it makes the lambda's return type bool; with the throw alone it would
        // be void.
        return true;
    };
    callbacks[7] = [&](int fd) {
        ++calls;
        return fd == 7;
    };
    const int ready[] = { 5, 6, 7 };
    // Descriptor 5 throws, 6 has no callback and 7 returns true. The pass must carry on after the
    // exception to reach 7, whose result becomes the result of the pass.
    EXPECT_TRUE(RunFDCallbacks(callbacks, ready, 3));
    EXPECT_EQ(calls, 2);
    // Looking up 6 must not create an entry for it, as operator[] on the map would do.
    EXPECT_EQ(callbacks.count(6), 0u);
    EXPECT_EQ(callbacks.size(), 2u);
}

// A reader may stop watching its own descriptor from its callback (a peer
// that hung up); the callback it captured stays alive until it returns, and
// a descriptor registered meanwhile is served from the next pass.
TEST(FDCallbacks, AReaderMayRemoveItselfAndAddAnother) {
    FDCallbackMap callbacks;
    MapReactor reactor(callbacks);
    auto owned = std::make_shared<int>(0);
    int later = 0;
    // The pointer is captured by value, so it lives inside the callback object. removeReader
    // erases the map entry that holds this callback, and the increment after it would use a
    // destroyed capture if the runner did not keep the callback alive during the call.
    reactor.addReader(5, [&reactor, owned, &later](int fd) {
        reactor.removeReader(fd);
        reactor.addReader(9, [&later](int) {
            ++later;
            return false;
        });
        ++*owned; // the capture is still alive
        return true;
    });
    // Descriptor 5 is listed twice: the second time it has no callback any more, so owned stays at
    // 1. Descriptor 9 is looked up when its turn comes, after the first callback has added it, so
    // it runs in this same pass.
    const int ready[] = { 5, 5, 9 };
    EXPECT_TRUE(RunFDCallbacks(callbacks, ready, 3));
    EXPECT_EQ(*owned, 1);
    EXPECT_EQ(callbacks.count(5), 0u);
    EXPECT_EQ(later, 1);
}

// A stop asked for by a callback (a signal, a "q" on the socket) ends the
// pass: the descriptors after it are left for a loop that no longer runs.
TEST(FDCallbacks, AStopAskedByACallbackEndsThePass) {
    FDCallbackMap callbacks;
    std::vector<int> called;
    for (int fd : { 4, 5, 6 }) {
        callbacks[fd] = [&called](int fd) {
            called.push_back(fd);
            if (fd == 5) {
                runMainZUVDLoop = 0;
            }
            return false;
        };
    }
    const int ready[] = { 4, 5, 6 };
    RunFDCallbacks(callbacks, ready, 3);
    // The flag is process-wide, so it is set running again, and the call after it with a zero wait
    // takes up a wake that may still be pending, so that later tests do not find it.
    runMainZUVDLoop = 1;
    zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0));
    EXPECT_EQ(called, (std::vector<int>{ 4, 5 }));
}

namespace {

// The reply the command socket gives to one request.
std::string runRequest(const std::string& text) {
    // ProcessCommand takes writable text, so the request is copied into a buffer of its own and
    // given the terminating zero that a vector built from a string lacks.
    std::vector<char> request(text.begin(), text.end());
    request.push_back(0);
    char response[COMMAND_REPLY_SIZE] = {};
    // A reply comes back in one of two ways: as heap memory that the caller must free, or, when
    // the result is null, in the response buffer. The buffer starts zeroed, so a command that
    // writes nothing yields an empty string, and free accepts the null pointer.
    char* allocated = ProcessCommand(request.data(), response);
    std::string reply = allocated ? std::string(allocated) : std::string(response);
    free(allocated);
    return reply;
}

} // namespace

TEST(CommandSocketRequests, MissingAndOverlongFieldsGetErrorReplies) {
    struct Case {
        std::string request;
        std::string reply;
    };
    // Most replies begin with the current mode as a number, so it is read here and not written
    // into the table.
    const std::string mode = std::to_string((int)getZUVmode());
    // The limits show in the numbers: an unknown word of 200 characters is repeated cut to 63, and
    // an argument of 1024 characters is refused as too long. A request of commas alone is treated
    // like an empty one.
    const Case cases[] = {
        { "", "Invalid command: ''\n" },
        { ",,,", "Invalid command: ''\n" },
        { "nothing,here", "Invalid command: 'nothing'\n" },
        { std::string(200, 'w'), "Invalid command: '" + std::string(63, 'w') + "'\n" },
        { "t", mode + ",0,Missing Argument,t,,,,,,,,,\n" },
        { "t,," + std::string(1024, 'p'), mode + ",0,Argument Too Long,t,,,,,,,,,\n" },
        { "LogLevel,General", mode + ",0,Missing Argument,LogLevel,,,,,,,,,\n" },
        { "SetSetting,onlyName", mode + ",0,Missing Argument,SetSetting,,,,,,,,,\n" },
        { "SetSetting," + std::string(1024, 'n') + ",v", mode + ",0,Argument Too Long,SetSetting,,,,,,,,,\n" },
        { "ExtGPIO,5,Output", mode + ",0,Missing Argument,ExtGPIO,,,,,,,,,\n" },
        { "SetupExtGPIO", mode + ",0,Missing Argument,SetupExtGPIO,,,,,,,,,\n" },
        // The length check comes before the word is looked up; the test
        // configuration is exempt from it.
        { "nothing," + std::string(1024, 'x'), mode + ",0,Argument Too Long,nothing,,,,,,,,,\n" },
        { "SetTestMode,{\"enabled\": 0, \"x\": \"" + std::string(1024, 'x') + "\"}",
          "0,1,Test Mode Deactivated,,,,,,,,,\n" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runRequest(c.request), c.reply) << c.request.substr(0, 40);
    }
}

// With nothing playing and no schedule every word answers its idle text.
TEST(CommandSocketRequests, IdleAnswers) {
    const std::string m = std::to_string((int)getZUVmode());
    // The "s" reply reports this volume, and the refused "v" requests below must leave it at 40,
    // which is checked after the loop.
    setVolume(40);
    const std::pair<std::string, std::string> cases[] = {
        { "s", m + ",0,40,,\n" },
        // The first field of S and L is always 0, and one more comma than d.
        { "S", "0,Not playing,,,,,,,,,,,\n" },
        { "StopGracefullyAfterLoop", "0,Not playing,,,,,,,,,,,\n" },
        { "d", m + ",0,Not playing,,,,,,,,,,\n" },
        { "P", m + ",0,Unknown Playlist,,,,,,,,,,\n" },
        { "p,no-such-playlist", m + ",0,Error Starting Playlist,,,,,,,,,,\n" },
        { "R", m + ",1,Reloading Schedule,,,,,,,,,,\n" },
        { "v", m + ",0,Invalid Volume,,,,,,,,,,\n" },
        // Not a number: refused as "Volume Set" refuses it, the volume kept.
        { "v,loud", m + ",0,Invalid Volume,,,,,,,,,,\n" },
        { "v,50abc", m + ",0,Invalid Volume,,,,,,,,,,\n" },
        { "e,justAName", m + ",0,Invalid Effect,,,,,,,,,,\n" },
        { "e,no-such-effect,1,0", m + ",0,Invalid Effect,,,,,,,,,,\n" },
        { "StopEffect,500", m + ",0,Stop Effect Failed,,,,,,,,,,\n" },
        { "StopEffect,3", m + ",0,Stop Effect Failed,,,,,,,,,,\n" },
        { "StopEffectByName", m + ",0,Missing Argument,StopEffectByName,,,,,,,,,\n" },
        // The fourth field is the trigger's result, never the name asked for.
        { "t,Nope", m + ",0,Command Preset Not Found,0,,,,,,,,,\n" },
        { "t,42", m + ",0,Command Preset Not Found,0,,,,,,,,,\n" },
        { "GetRunningEffects", m + ",1,Running Effects\n" },
        { "NextPlaylistItem", m + ",0,No playlist running\n" },
        { "PrevPlaylistItem", m + ",0,No playlist running\n" },
        { "GetTestMode", "{ \"enabled\": 0 }\n" },
        { "SetTestMode,{\"enabled\": 1, broken", "0,1,Test Mode Deactivated,,,,,,,,,\n" },
        { "StartSequence,onlyName", m + ",0,Missing Argument,StartSequence,,,,,,,,,\n" },
        { "StopSequence", "" },
        { "ToggleSequencePause", "" },
    };
    for (const auto& [request, reply] : cases) {
        EXPECT_EQ(runRequest(request), reply) << request;
    }
    EXPECT_EQ(getVolume(), 40);
    // The request succeeds although 150 is out of range: the volume is clamped to 100 and not
    // refused.
    EXPECT_EQ(runRequest("v,150"), m + ",1,Setting Volume,,,,,,,,,,\n");
    EXPECT_EQ(getVolume(), 100);
}

using CommandSocketPresets = MediaDir;

// A preset none of whose commands can run (a misspelt command, a command
// that refuses) fails with the first reason as one field; a preset of which
// one command ran is triggered.
TEST_F(CommandSocketPresets, APresetThatCanDoNothingFailsWithTheReason) {
    CommandManager& cm = CommandManager::INSTANCE;
    // The manager takes ownership of the command, and the raw pointer is kept to read what was
    // recorded. It must not be used once the manager has been cleaned up.
    auto* echo = new zuvtest::RecordingCommand("Echo");
    cm.addCommand(std::unique_ptr<Command>(echo));
    cm.addCommand(std::make_unique<zuvtest::RefusingCommand>());
    mkdir(dir.file("config").c_str(), 0755);
    // The error texts count entries from 1 in file order, so Typo is entry 1 and NoModel entry 3.
    // The name Half appears twice, and triggering it runs both entries: the misspelt one fails,
    // the other runs, and that is enough for success.
    zuvtest::writeFile(dir.file("config/commandPresets.json"), R"({"commands": [
        {"name": "Typo", "presetSlot": 4, "command": "Ecoh", "args": ["x"]},
        {"name": "Fine", "command": "Echo", "args": ["fine"]},
        {"name": "NoModel", "command": "Refuse", "args": ["Tree"]},
        {"name": "Half", "command": "Ecoh"},
        {"name": "Half", "command": "Echo", "args": ["half"]}]})");
    cm.LoadPresets();
    const std::string m = std::to_string((int)getZUVmode());
    const std::string typo = m + ",0,Command Preset Failed,1,Command preset \"Typo\" (entry 1 in "
                                 "commandPresets.json): unknown command \"Ecoh\" (did you mean \"Echo\"?),,,,,,,,\n";
    // Typo is asked for by name and by its slot number 4, and both must give the same reply.
    const std::pair<std::string, std::string> cases[] = {
        { "t,Typo", typo },
        { "t,4", typo },
        { "t,NoModel", m + ",0,Command Preset Failed,1,Command preset \"NoModel\" (entry 3 in commandPresets.json): "
                           "\"Refuse\" failed: No model found: Tree,,,,,,,,\n" },
        { "t,Fine", m + ",1,Command Preset Triggered,1,,,,,,,,,\n" },
        { "t,Half", m + ",1,Command Preset Triggered,1,,,,,,,,,\n" },
    };
    for (const auto& [request, reply] : cases) {
        EXPECT_EQ(runRequest(request), reply) << request;
    }
    // Waits for two recorded calls, since the reply can arrive before the command has run. Only
    // Fine and Half get through to Echo; a third entry would mean that a failed preset had run it.
    EXPECT_EQ(echo->waitFor(2), (std::vector<std::string>{ "fine", "half" }));
    // The manager is shared by the whole process, so the presets are emptied by loading an empty
    // list while the temporary directory still exists, and then the commands are cleaned up.
    zuvtest::writeFile(dir.file("config/commandPresets.json"), R"({"commands": []})");
    cm.LoadPresets();
    cm.Cleanup();
}

namespace {

// An HTTP reply reduced to what the tests compare. The body is kept next to its parsed form
// because some answers are plain text.
struct Answer {
    int code;
    std::string type;
    std::string body;
    Json::Value json;
};

// Calls the handler directly, with no server or socket. Each call uses a new PlayerResource, so
// anything that carries over between two calls lives in process-wide state. A method other than
// GET, POST or PUT ends up in render_DELETE.
Answer call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::vector<std::pair<std::string, std::string>>& args = {}) {
    PlayerResource resource;
    httpserver::http_request req(method, path);
    for (const auto& [k, v] : args) {
        req.add_arg(k, v);
    }
    req.set_content(body);
    std::shared_ptr<httpserver::http_response> r;
    if (method == "GET") {
        r = resource.render_GET(req);
    } else if (method == "POST") {
        r = resource.render_POST(req);
    } else if (method == "PUT") {
        r = resource.render_PUT(req);
    } else {
        r = resource.render_DELETE(req);
    }
    Answer a{ r->get_response_code(), r->get_content_type(), r->get_content(), Json::Value() };
    // Parsing is tried whatever the content type says, because PUT and DELETE answers hold JSON
    // but are labelled text/plain. The result is not checked, so a test of an unparsable reply
    // should look at the body.
    LoadJsonFromString(a.body, a.json);
    return a;
}

} // namespace

// Checks code, content type and the Status and Message members together. An endpoint that sets no
// result gets a stock error text, with code 200 for GET but 400 for POST and PUT; an unknown
// endpoint gives 404 for each method.
TEST(StatusResource, AnswersFollowTheirRules) {
    struct Case {
        std::string method, path, body;
        int code;
        std::string type, status, message;
    };
    const Case cases[] = {
        { "GET", "/zuvd/sequence", "", 200, "application/json", "ERROR",
          "GET endpoint helper did not set result JSON" },
        { "GET", "/zuvd/nope", "", 404, "application/json", "ERROR", "endpoint zuvd/nope does not exist" },
        { "GET", "/zuvd/e131stats", "", 200, "application/json", "OK", "" },
        { "POST", "/zuvd/restart", "", 400, "application/json", "ERROR",
          "POST endpoint helper did not set result JSON" },
        { "POST", "/zuvd/playlists/Evening/start", "{}", 400, "application/json", "ERROR",
          "POST endpoint helper did not set result JSON" },
        { "POST", "/zuvd/outputs/remap", "", 400, "application/json", "ERROR", "'command' field not specified" },
        { "POST", "/zuvd/outputs/remap", "{\"command\":\"reload\"}", 200, "application/json", "OK",
          "channel remaps reloaded" },
        { "POST", "/zuvd/effects/x", "{\"command\": 5}", 200, "application/json", "OK",
          "PostEffect result would go here" },
        { "POST", "/zuvd/gpio/ext", "{}", 400, "application/json", "ERROR", "'config' field not specified" },
        { "POST", "/zuvd/log/level/info", "", 200, "application/json", "OK", "Log Level Updated" },
        { "POST", "/zuvd/nope", "", 404, "application/json", "ERROR", "endpoint zuvd/nope does not exist" },
        { "GET", "/zuvd/effects", "", 200, "application/json", "OK", "" },
        { "GET", "/zuvd/playlists", "", 200, "application/json", "OK", "" },
        { "GET", "/zuvd/playlist/filetime", "", 200, "application/json", "OK", "" },
        { "GET", "/zuvd/playlist/config", "", 200, "application/json", "OK", "" },
        { "GET", "/zuvd/schedule", "", 200, "application/json", "OK", "" },
        { "POST", "/zuvd/outputs", "{}", 400, "application/json", "ERROR", "'command' field not specified" },
        { "POST", "/zuvd/outputs", "{\"command\":\"enable\"}", 200, "application/json", "OK",
          "channel output enabled" },
        { "POST", "/zuvd/schedule", "", 400, "application/json", "ERROR", "'command' field not specified" },
        { "POST", "/zuvd/schedule", "{\"command\":\"reload\"}", 200, "application/json", "OK",
          "Schedule reload triggered" },
        // Another command word changes nothing and so sets no answer.
        { "POST", "/zuvd/schedule", "{\"command\":\"other\"}", 400, "application/json", "ERROR",
          "POST endpoint helper did not set result JSON" },
        { "PUT", "/zuvd/playlists/Evening/settings", "", 400, "text/plain", "ERROR",
          "PUT endpoint helper did not set result JSON" },
        { "PUT", "/zuvd/other", "", 404, "text/plain", "ERROR", "endpoint zuvd/other does not exist" },
        { "DELETE", "/zuvd/e131stats", "", 200, "text/plain", "OK", "Stats Cleared" },
        { "DELETE", "/zuvd/warnings", "", 404, "text/plain", "ERROR", "endpoint zuvd/warnings does not exist" },
        { "GET", "/zuvd/multiSyncSystems", "", 200, "application/json", "OK", "" },
        { "GET", "/zuvd/multiSyncStats", "", 200, "application/json", "OK", "" },
        { "POST", "/zuvd/vortan/hardware", "", 200, "application/json", "OK",
          "PostVortanHardware result would go here" },
        { "POST", "/zuvd/effects/x", "{}", 400, "application/json", "ERROR", "'command' field not specified" },
        { "POST", "/zuvd/gpio/ext", "{\"config\": {}}", 400, "application/json", "ERROR",
          "POST endpoint helper did not set result JSON" },
        { "POST", "/zuvd/outputs", "{\"command\":\"other\"}", 400, "application/json", "ERROR",
          "POST endpoint helper did not set result JSON" },
        // Accepted and logged, changing nothing.
        { "POST", "/zuvd/playlists/stop", "", 400, "application/json", "ERROR",
          "POST endpoint helper did not set result JSON" },
        { "POST", "/zuvd/sequences/show.vseq/step/3", "", 400, "application/json", "ERROR",
          "POST endpoint helper did not set result JSON" },
        { "POST", "/zuvd/settings/reload", "", 400, "application/json", "ERROR",
          "POST endpoint helper did not set result JSON" },
        { "POST", "/zuvd/settings/reload/volume", "", 400, "application/json", "ERROR",
          "POST endpoint helper did not set result JSON" },
        // A body that is not an object has no members.
        { "POST", "/zuvd/outputs", "[\"command\"]", 400, "application/json", "ERROR", "'command' field not specified" },
        // A comment in the body is allowed.
        { "POST", "/zuvd/outputs", "{/* on */ \"command\":\"enable\"}", 200, "application/json", "OK",
          "channel output enabled" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Answer a = call(c.method, c.path, c.body);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.type, c.type);
        EXPECT_EQ(a.json["Status"].asString(), c.status);
        // A missing member reads as null, and jsoncpp turns null into an empty string, so an empty
        // message in the table also matches an answer without "Message".
        EXPECT_EQ(a.json["Message"].asString(), c.message);
        EXPECT_EQ(a.body.find('\n'), std::string::npos); // compact
    }
}

// A list of clauses applies those that are valid; the answer names the
// first that is not. Where none is valid nothing changes.
TEST(StatusResource, LogLevelListsApplyTheirValidClauses) {
    // Semicolons separate clauses and commas separate facilities within a clause. In the first
    // case Sync goes to excess, Nothing is unknown, General goes to info, and HTTP keeps the
    // starting level warn. With two faults, as in the third case, the message names the first.
    struct Case {
        const char* text;
        int code;
        const char* message;
        int general, sync, http;
    } cases[] = {
        { "excess:Sync,Nothing;info:General", 400, "Log levels updated but for: unknown log facility 'Nothing'",
          LOG_INFO, LOG_EXCESS, LOG_WARN },
        { "loud:General;debug:HTTP", 400,
          "Log levels updated but for: unknown log level 'loud' (error, warn, info, "
          "debug or excess)",
          LOG_WARN, LOG_WARN, LOG_DEBUG },
        { "debug:Nobody;loud:Sync", 400, "Log levels not changed: unknown log facility 'Nobody'", LOG_WARN, LOG_WARN,
          LOG_WARN },
        { "bogus", 400, "Log levels not changed: unknown log level 'bogus' (error, warn, info, debug or excess)",
          LOG_WARN, LOG_WARN, LOG_WARN },
        { "debug:Sync,HTTP", 200, "Log Level Updated", LOG_WARN, LOG_DEBUG, LOG_DEBUG },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts with all facilities at warn, so a level other than warn afterwards was
        // set by that case.
        ZUVLogger::INSTANCE.SetAllLevel(LOG_WARN);
        Answer a = call("POST", std::string("/zuvd/log/level/") + c.text);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.json["Message"].asString(), c.message);
        EXPECT_EQ(VB_GENERAL.level, c.general);
        EXPECT_EQ(VB_SYNC.level, c.sync);
        EXPECT_EQ(VB_HTTP.level, c.http);
    }
    ZUVLogger::INSTANCE.SetAllLevel(LOG_INFO);
}

TEST(StatusResource, VolumeIsSetAndClamped) {
    // A GET with "set" changes the volume, and "simple" asks for the bare number as text. The next
    // request depends on it: it reads back the 50 set here.
    Answer simple = call("GET", "/zuvd/volume", "", { { "set", "50" }, { "simple", "true" } });
    EXPECT_EQ(simple.code, 200);
    EXPECT_EQ(simple.type, "text/plain");
    EXPECT_EQ(simple.body, "50");
    Answer json = call("GET", "/zuvd/volume");
    EXPECT_EQ(json.json["volume"].asInt(), 50);
    EXPECT_EQ(json.json["Status"].asString(), "OK");
    // The answer repeats the number asked for; the volume itself is clamped.
    Answer post = call("POST", "/zuvd/volume/150");
    EXPECT_EQ(post.code, 200);
    EXPECT_EQ(post.json["volume"].asInt(), 150);
    EXPECT_EQ(post.json["Message"].asString(), "Volume set");
    EXPECT_EQ(getVolume(), 100);
    Json::Value status;
    GetCurrentZUVDStatus(status);
    EXPECT_EQ(status["volume"].asInt(), 100);
    EXPECT_EQ(status["status_name"].asString(), "idle");
}

// Checks for an array as well as for the size, because a missing member also has size 0 in
// jsoncpp.
TEST(StatusResource, IdleListsAreEmpty) {
    EXPECT_TRUE(call("GET", "/zuvd/effects").json["runningEffects"].isArray());
    EXPECT_EQ(call("GET", "/zuvd/effects").json["runningEffects"].size(), 0u);
    EXPECT_EQ(call("GET", "/zuvd/playlists").json["playlists"].size(), 0u);
    EXPECT_TRUE(call("GET", "/zuvd/playlists").json["playlists"].isArray());
    EXPECT_EQ(call("GET", "/zuvd/playlist/filetime").json["fileTime"].asUInt64(), 0u);
}

TEST(StatusResource, RemoteWithNothingPlayingKeepsThePlayerStatus) {
    // The mode is global, so it is switched just for the one call and set back before the checks.
    SettingsConfig::Instance().mode = REMOTE_MODE;
    Json::Value status;
    GetCurrentZUVDStatus(status);
    SettingsConfig::Instance().mode = PLAYER_MODE;
    EXPECT_EQ(status["status"].asInt(), 0);
    EXPECT_EQ(status["playlist"].asString(), "");
    EXPECT_EQ(status["media_filename"].asString(), "");
    EXPECT_EQ(status["seconds_played"].asString(), "0");
    EXPECT_EQ(status["time_remaining"].asString(), secondsToTime(0));
    // Indexing a non-const Json::Value adds the missing member as null. A test for absence
    // therefore has to use a name that has not been indexed before.
    EXPECT_FALSE(status.isMember("next_playlist"));
    EXPECT_TRUE(status.isMember("MQTT"));
}

// The body breaks off after the colon. This differs from an empty body, which other POST tests
// show is accepted and handled as one without members.
TEST(StatusResource, UnparsablePostBodyIsPlainText400) {
    Answer a = call("POST", "/zuvd/outputs/remap", "{\"command\": ");
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.type, "text/plain");
    EXPECT_EQ(a.body, "Error parsing POST content");
}

TEST(StatusResource, WarningsAndLogAndVersion) {
    Answer w = call("GET", "/zuvd/warnings");
    EXPECT_EQ(w.code, 200);
    EXPECT_TRUE(w.json.isArray());
    Answer log = call("GET", "/zuvd/log");
    // The number of entries is fixed here, so adding or removing a log facility in the answer
    // means changing this line too.
    EXPECT_EQ(log.json["log"].size(), 16u);
    EXPECT_TRUE(log.json["log"]["HTTP"].isString());
    Answer v = call("GET", "/zuvd/version");
    EXPECT_EQ(v.json["zuvdAPI"].asString(), "v1");
    EXPECT_EQ(v.json["Status"].asString(), "OK");
}

TEST(StatusResource, StatusDocumentInBridgeModeStopsAfterWarnings) {
    SettingsConfig::Instance().mode = BRIDGE_MODE;
    Json::Value status;
    GetCurrentZUVDStatus(status);
    SettingsConfig::Instance().mode = PLAYER_MODE;
    EXPECT_EQ(status["mode_name"].asString(), "bridge");
    EXPECT_FALSE(status.isMember("MQTT"));
    EXPECT_EQ(status["zuvd"].asString(), "running");
    // A fresh value is used, so that "MQTT" can only come from the second call. It shows that the
    // member was left out because of the bridge mode.
    Json::Value player;
    GetCurrentZUVDStatus(player);
    EXPECT_TRUE(player.isMember("MQTT"));
}

// The shutdown path answers first, then asks the daemon to stop without
// restarting.
TEST(StatusResource, ShutdownAsksForAnOrderlyStop) {
    int calls = 0;
    // Starts as true, the opposite of what is expected, so that false proves the handler received
    // it.
    bool restart = true;
    RegisterShutdownHandler([&](bool r) {
        ++calls;
        restart = r;
    });
    Answer a = call("POST", "/zuvd/shutdown");
    // The handler refers to local variables and must be unregistered before they go out of scope.
    // The count checked below also requires the handler to have run by the time the request
    // returned.
    RegisterShutdownHandler(nullptr);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.json["Message"].asString(), "Shutting down zuvd");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(restart);
}

// The main loop sleeps until something is due: a stop or restart asked for
// on any thread (HTTP, MQTT) wakes it, whoever asks.
TEST(ShutdownHandler, AStopFromAnotherThreadWakesTheMainLoop) {
    RegisterShutdownHandler(ShutdownZUVDCallback);
    for (bool restart : { false, true }) {
        SCOPED_TRACE(restart ? "restart" : "stop");
        runMainZUVDLoop = 1;
        // The first call uses up a wake left from before, and the second confirms that none
        // remains. Without this the wake seen later might not come from the shutdown request.
        zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0));
        ASSERT_FALSE(zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0)));
        // Joining at once means the request has been made in full before the checks start. The ten
        // seconds below are an upper bound for a slow machine, not a delay.
        std::thread([restart] { ShutdownZUVD(restart); }).join();
        EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10)));
        EXPECT_EQ((int)runMainZUVDLoop, 0);
        EXPECT_EQ(restartZUVD.load(), restart);
    }
    // Puts back the handler, both flags and the wake state, since later tests share them with the
    // main loop.
    RegisterShutdownHandler(nullptr);
    runMainZUVDLoop = 1;
    restartZUVD = false;
    zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0));
}

// The API leaves the show a quarter of the open-file limit, at least 64
// descriptors, beside those open; its own descriptors (the listening socket,
// the watcher's, two for each polling thread) and its connections take what
// is left, up to ten threads and 256 connections, and nothing when too
// little is left.
TEST(ApiConnections, TheLimitLeavesTheShowItsShare) {
    // Example: with limit 1024 and 600 open, a quarter is 256, which leaves 168. Ten threads need
    // 2 + 2 * 10 = 22 descriptors, so 146 connections remain. With limit 128 a quarter is 32, so
    // the minimum of 64 applies: 128 - 22 - 64 = 42, less 12 for five threads, gives 30.
    const struct {
        std::size_t limit, open;
        int threads, connections;
    } cases[] = {
        { SIZE_MAX, 40, 10, 256 }, { 4096, 100, 10, 256 }, { 1024, 40, 10, 256 }, { 1024, 600, 10, 146 },
        { 256, 40, 10, 130 },      { 200, 20, 10, 94 },    { 128, 22, 5, 30 },    { 100, 22, 1, 10 },
        { 91, 22, 1, 1 },          { 90, 22, 0, 0 },       { 60, 22, 0, 0 },      { 45, 20, 0, 0 },
        { 256, 200, 0, 0 },        { 256, 300, 0, 0 },
    };
    // The edge is between limits 91 and 90 with 22 open: 5 descriptors left cover one thread's 4
    // and one connection, while 4 leave no connection and give zero for both. With 300 open of 256
    // the unsigned subtraction must not wrap round to a huge remainder.
    for (const auto& c : cases) {
        const APIServer::Room room = APIServer::ConnectionRoom(DescriptorUse{ c.limit, c.open });
        EXPECT_EQ(room.threads, c.threads) << c.limit << " " << c.open;
        EXPECT_EQ(room.connections, c.connections) << c.limit << " " << c.open;
    }
}
