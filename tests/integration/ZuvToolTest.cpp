// The command-line utility against a running zuvd: it runs in the daemon's
// network and mount namespaces, so it finds the daemon's socket in
// /run/zuvd and the local web interface on the daemon's loopback.
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "VSEQFile.h"
#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"
#include "version.h"

using zuvtest::DaemonHarness;

namespace {

std::string zuvPath() {
    return zuvtest::buildDir() + "/src/zuv";
}

// A status line while idle: mode, 0, volume, next playlist, its start.
const std::regex IDLE_STATUS("2,0,[0-9]+,[^,\n]*,[^,\n]*\n");

// The echoing HTTP peer of the client tests on port 80, as the local web
// interface; runs the command after it and prints that command's output.
const char* WEB_INTERFACE = R"PY(
import subprocess, sys, threading
sys.path.insert(0, sys.argv[1])
import http_peer
server = http_peer.Server(("127.0.0.1", 80), http_peer.Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdout.write(subprocess.run(sys.argv[2:], stdout=subprocess.PIPE).stdout.decode())
)PY";

class ZuvTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_daemon = new DaemonHarness();
        DaemonHarness& d = *s_daemon;
        // Frame-buffer devices in a directory of their own, named by the setting.
        std::string fakeDev = d.mediaDir() + "/fakedev";
        std::filesystem::create_directories(fakeDev);
        for (const char* name : { "fb0", "fb3", "fb12", "fbdev" }) {
            zuvtest::writeFile(fakeDev + "/" + name, "");
        }
        d.setSetting("framebufferControlSocketPath", fakeDev);
        // The mistakes users make in a presets file, beside a preset that works.
        zuvtest::writeFile(d.mediaDir() + "/config/commandPresets.json", R"({"commands": [
            {"name": "Quiet", "presetSlot": 3, "command": "Volume Set", "args": ["40"]},
            {"name": "Typo", "command": "Overlay Model Fil", "args": ["Porch", "Enabled", "#FF0000"]},
            {"name": "NoCommand", "args": ["Porch"]},
            {"name": "NoModel", "command": "Overlay Model Fill", "args": ["Tree", "Enabled", "#FF0000"]},
            {"name": "Partly", "command": "Overlay Model Fill", "args": ["Tree", "Enabled", "#00FF00"]},
            {"name": "Partly", "command": "Effects Stop"},
            {"name": "Busy", "command": "Hold"},
            {"name": "Missing", "command": "Start Playlist", "args": ["nosuch"]}]})");
        d.addHoldCommand();
        zuvtest::writeFile(d.mediaDir() + "/config/model-overlays.json",
                           R"({"models": [{"Name": "Porch", "Type": "Channel", "StartChannel": 1, "ChannelCount": 30,)"
                           R"( "StringCount": 1, "StrandsPerString": 1, "Orientation": "horizontal",)"
                           R"( "StartCorner": "TL"}]})");
        zuvtest::writeFile(d.mediaDir() + "/playlists/hold.json",
                           R"({"name": "hold", "mainPlaylist": [{"type": "pause", "duration": 30},
                                                                {"type": "pause", "duration": 30}]})");
        d.start({ "-f" });
        s_started = d.waitForHttp();
    }
    static void TearDownTestSuite() {
        delete s_daemon;
        s_daemon = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << d.output() << d.errors(); }
    // Every run removes its own socket: the daemon's socket and lock are all
    // that is left.
    void TearDown() override { EXPECT_EQ(runDirectory(), "ZUVD\nzuvd.lock\n"); }

    static std::string zuv(const std::vector<std::string>& args, int* status = nullptr) {
        std::vector<std::string> argv = { zuvPath() };
        argv.insert(argv.end(), args.begin(), args.end());
        return s_daemon->runBeside(argv, status);
    }
    static std::string shell(const std::string& script) {
        // The utility's path is the script's $0.
        return s_daemon->runBeside({ "/bin/sh", "-c", script, zuvPath() });
    }
    // A run's standard output, " " and its status on a line, then its
    // standard error.
    static std::string zuvWithErrors(const std::string& args) {
        return shell("\"$0\" " + args + " 2>/tmp/zuv-err; echo \" $?\"; cat /tmp/zuv-err");
    }
    static std::string runDirectory() { return s_daemon->runBeside({ "ls", "-A", "/run/zuvd" }); }
    // The runs (a JSON list of argument lists) against DAEMON_SOCKET_STANDIN
    // giving the reply (a text, or null for none): what it prints.
    static Json::Value againstStandIn(const Json::Value& runs, const Json::Value& reply);
    bool waitForIdle() {
        return zuvtest::waitFor([&] { return std::regex_match(d.command("s"), IDLE_STATUS); }, std::chrono::seconds(20),
                                std::chrono::milliseconds(50));
    }

    static DaemonHarness* s_daemon;
    static bool s_started;
    DaemonHarness& d = *s_daemon;
};

DaemonHarness* ZuvTool::s_daemon = nullptr;
bool ZuvTool::s_started = false;

// The daemon's settings file, put back as the test found it when it ends.
struct KeptSettings {
    explicit KeptSettings(const DaemonHarness& d) : file(d.mediaDir() + "/settings"), saved(zuvtest::readFile(file)) {}
    ~KeptSettings() { zuvtest::writeFile(file, saved); }
    KeptSettings(const KeptSettings&) = delete;
    KeptSettings& operator=(const KeptSettings&) = delete;

    const std::string file;
    const std::string saved;
};

TEST_F(ZuvTool, StatusPrintsTheDaemonsStatusLine) {
    int status = -1;
    std::string out = zuv({ "-s" }, &status);
    EXPECT_TRUE(std::regex_match(out, IDLE_STATUS)) << out;
    EXPECT_EQ(status, 0);
    // Two characters select the option.
    out = zuv({ "-status" });
    EXPECT_TRUE(std::regex_match(out, IDLE_STATUS)) << out;
}

TEST_F(ZuvTool, StartsAndStopsAPlaylistByName) {
    // Repeating, without a start item: the empty item starts at the top.
    EXPECT_EQ(zuv({ "-p", "hold" }), "2,1,Playlist Started,,,,,,,,,,\n");
    std::string status = zuv({ "-s" });
    EXPECT_EQ(status.compare(0, 4, "2,1,"), 0) << status;
    EXPECT_NE(status.find(",hold,pause,,,1,2,"), std::string::npos) << status;
    EXPECT_EQ(status.substr(status.size() - 3), ",1\n") << status;
    EXPECT_EQ(zuv({ "-d" }), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    ASSERT_TRUE(waitForIdle());

    // Once, from the second entry, then stopped gracefully and at once.
    EXPECT_EQ(zuv({ "-P", "hold", "1" }), "2,1,Playlist Started,,,,,,,,,,\n");
    status = zuv({ "-s" });
    EXPECT_NE(status.find(",hold,pause,,,2,2,"), std::string::npos) << status;
    EXPECT_EQ(status.substr(status.size() - 3), ",0\n") << status;
    EXPECT_EQ(zuv({ "-S" }), "2,1,Playlist Stopping Gracefully,,,,,,,,,,\n");
    EXPECT_EQ(zuv({ "-c", "stop" }), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(zuv({ "-P", "nosuch" }), "2,0,Error Starting Playlist,,,,,,,,,,\n");
    EXPECT_EQ(zuv({ "-d" }), "2,0,Not playing,,,,,,,,,,\n");
}

// A start that cannot start, asked for while a show plays, leaves the show
// playing where it was: a typo, a playlist file that is no valid JSON, a
// preset that starts a playlist that is not there, and the same over HTTP.
// The answer or the log names the failure and says that nothing was changed.
TEST_F(ZuvTool, AStartThatCannotStartLeavesTheShowPlaying) {
    zuvtest::writeFile(d.mediaDir() + "/playlists/broken.json", R"({"name": "broken", "mainPlaylist": [)");
    zuvtest::writeFile(d.mediaDir() + "/playlists/long.json",
                       R"({"name": "long", "mainPlaylist": [{"type": "pause", "duration": 3600},
                                                            {"type": "pause", "duration": 3600}]})");
    ASSERT_EQ(zuv({ "-P", "long", "1" }), "2,1,Playlist Started,,,,,,,,,,\n");
    auto times = [&](const std::string& text) {
        const std::string out = d.output();
        int n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            n++;
        }
        return n;
    };
    const std::string nosuch = "Playlist nosuch does not exist; nothing was changed";
    const struct {
        std::vector<std::string> args; // of zuv, or an HTTP path
        std::string answer;
        std::string logged;
    } cases[] = {
        { { "-P", "nosuch" }, "2,0,Error Starting Playlist,,,,,,,,,,\n", nosuch },
        { { "-p", "broken" },
          "2,0,Error Starting Playlist,,,,,,,,,,\n",
          "broken.json is not valid JSON; nothing was changed" },
        { { "-t", "Missing" },
          "2,0,Command Preset Failed,1,Command preset \"Missing\" (entry 8 in commandPresets.json): \"Start "
          "Playlist\" failed: " +
              nosuch + ",,,,,,,,\n",
          nosuch },
        { { "/command/Start%20Playlist/nosuch" }, nosuch, nosuch },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const int loggedBefore = times(c.logged);
        if (c.args[0][0] == '/') {
            std::string body;
            EXPECT_EQ(d.http("GET", c.args[0], body), 404);
            EXPECT_EQ(body, c.answer);
        } else {
            int status = -1;
            EXPECT_EQ(zuv(c.args, &status), c.answer);
            EXPECT_EQ(status, 1);
        }
        const std::string playing = d.command("s");
        EXPECT_EQ(playing.compare(0, 4, "2,1,"), 0) << playing;
        EXPECT_NE(playing.find(",long,pause,,,2,2,"), std::string::npos) << "the same entry plays on\n" << playing;
        EXPECT_TRUE(zuvtest::waitFor([&] { return times(c.logged) > loggedBefore; }, std::chrono::seconds(20),
                                     std::chrono::milliseconds(50)))
            << c.logged;
    }
    EXPECT_EQ(zuv({ "-d" }), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    ASSERT_TRUE(waitForIdle());
}

// A reply that says the request failed is printed and the utility exits 1;
// replies of success, the status line and a stop with nothing to stop exit 0.
TEST_F(ZuvTool, ExitsNonZeroWhenTheDaemonSaysTheRequestFailed) {
    ASSERT_TRUE(waitForIdle());
    struct Case {
        std::vector<std::string> args;
        std::string reply;
        int status;
    } cases[] = {
        { { "-P", "nosuch" }, "2,0,Error Starting Playlist,,,,,,,,,,\n", 1 },
        { { "-t", "99" }, "2,0,Command Preset Not Found,0,,,,,,,,,\n", 1 },
        { { "-t", "Nope" }, "2,0,Command Preset Not Found,0,,,,,,,,,\n", 1 },
        { { "-t", "3" }, "2,1,Command Preset Triggered,1,,,,,,,,,\n", 0 },
        { { "-t", "Quiet" }, "2,1,Command Preset Triggered,1,,,,,,,,,\n", 0 },
        { { "-c", "next" }, "2,0,No playlist running\n", 1 },
        { { "--log-mask", "a" }, "Invalid command: 'LogMask'\n", 1 },
        { { "-d" }, "2,0,Not playing,,,,,,,,,,\n", 0 },
        { { "-p", "hold" }, "2,1,Playlist Started,,,,,,,,,,\n", 0 },
        { { "-d" }, "2,1,Playlist Stopping Now,,,,,,,,,,\n", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        int status = -1;
        EXPECT_EQ(zuv(c.args, &status), c.reply);
        EXPECT_EQ(status, c.status);
    }
    ASSERT_TRUE(waitForIdle());
    int status = -1;
    EXPECT_TRUE(std::regex_match(zuv({ "-s" }, &status), IDLE_STATUS));
    EXPECT_EQ(status, 0) << "the idle status line is no failure";
}

// Each mistake of the presets file is a warning that names the file, the
// preset and the entry, from the start (a misspelt or missing command) or
// from the trigger (a command that refuses, here for a model that is not
// there). A preset none of whose commands could run is no success, on the
// socket and over HTTP; one of whose commands ran is, with a warning for
// the other.
TEST_F(ZuvTool, PresetMistakesAreWarnedAndAPresetThatCanDoNothingFails) {
    auto warnings = [&] {
        std::string body;
        EXPECT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
        return body;
    };
    auto hasWarning = [&](const std::string& text) {
        const Json::Value list = zuvtest::parseJson(warnings());
        for (const auto& w : list) {
            if (w.asString() == text) {
                return true;
            }
        }
        return false;
    };
    const std::string in = " in commandPresets.json)";
    const std::string typo = "Command preset \"Typo\" (entry 2" + in +
                             ": unknown command \"Overlay Model Fil\" (did you mean \"Overlay Model Fill\"?)";
    const std::string noCommand = "Command preset \"NoCommand\" (entry 3" + in + ": no \"command\"";
    for (const std::string& w : { typo, noCommand }) {
        EXPECT_TRUE(hasWarning(w + "; the entry is skipped")) << w << "\n" << warnings();
    }

    struct Case {
        std::vector<std::string> args;
        std::string reply;
        int status;
    } cases[] = {
        { { "-t", "Typo" }, "2,0,Command Preset Failed,1," + typo + ",,,,,,,,\n", 1 },
        { { "-t", "NoCommand" }, "2,0,Command Preset Failed,1," + noCommand + ",,,,,,,,\n", 1 },
        { { "-t", "NoModel" },
          "2,0,Command Preset Failed,1,Command preset \"NoModel\" (entry 4" + in +
              ": \"Overlay Model Fill\" failed: No model found: Tree,,,,,,,,\n",
          1 },
        { { "-t", "Partly" }, "2,1,Command Preset Triggered,1,,,,,,,,,\n", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        int status = -1;
        EXPECT_EQ(zuv(c.args, &status), c.reply);
        EXPECT_EQ(status, c.status);
    }
    std::string body;
    EXPECT_EQ(d.http("GET", "/command/Trigger%20Command%20Preset/Typo", body), 500);
    EXPECT_EQ(body, typo);
    EXPECT_EQ(d.http("GET", "/command/Trigger%20Command%20Preset/Partly", body), 200);
    EXPECT_EQ(body, "Preset Triggered");
    for (const char* preset : { "NoModel\" (entry 4", "Partly\" (entry 5" }) {
        const std::string w =
            std::string("Command preset \"") + preset + in + ": \"Overlay Model Fill\" failed: No model found: Tree";
        EXPECT_TRUE(
            zuvtest::waitFor([&] { return hasWarning(w); }, std::chrono::seconds(20), std::chrono::milliseconds(50)))
            << w << "\n"
            << warnings();
    }
}

// A trigger whose outcome waits for a busy preset thread does not hold the
// main loop: a status asked for right after it is answered first, and the
// trigger's own reply follows once its command was refused.
const char* BUSY_PRESETS = R"PY(
import select, sys
sys.path.insert(0, sys.argv[1])
from command_socket import client, PresetThreadHold
hold = PresetThreadHold(sys.argv[2])
busy, trigger, status = client("busy"), client("trigger"), client("status")
hold.hold(busy)
trigger.send(b"t,NoModel")
status.send(b"s")
names = {trigger: "trigger", status: "status"}
ready, _, _ = select.select([trigger, status], [], [], 30)
first = ready[0] if ready else None
print("first:", names.get(first, "none"))
hold.release()
for s in (trigger, status):
    if select.select([s], [], [], 30)[0]:
        print(names[s] + ":", s.recv(1500).decode(), end="")
)PY";

TEST_F(ZuvTool, ATriggerWaitingForABusyPresetThreadHoldsNothingElse) {
    const std::string out =
        s_daemon->runBeside({ "/usr/bin/python3", "-c", BUSY_PRESETS, zuvtest::supportDir(), d.mediaDir() });
    EXPECT_NE(out.find("first: status\n"), std::string::npos) << out;
    EXPECT_NE(out.find("trigger: 2,0,Command Preset Failed,1,Command preset \"NoModel\" (entry 4 in "
                       "commandPresets.json): \"Overlay Model Fill\" failed: No model found: Tree,,,,,,,,\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("status: 2,0,"), std::string::npos) << out;
}

// Clients that each send a trigger and a status request at once on one
// socket (a busy preset thread holds every trigger's outcome back, an idle
// one only for a moment), then read two replies: the trigger's comes
// first. Prints each client's order.
const char* PIPELINING_CLIENTS = R"PY(
import select, sys
sys.path.insert(0, sys.argv[1])
from command_socket import client, PresetThreadHold
hold = PresetThreadHold(sys.argv[2])
busy = sys.argv[3] == "busy"
if busy:
    hold.hold(client("holder"))
clients = [client("pipelining-" + str(i)) for i in range(20)]
for c in clients:
    c.send(b"t,NoModel")
    c.send(b"s")
if busy:
    hold.release()
def kind(reply):
    if b"Command Preset" in reply:
        return "trigger"
    return "status" if reply.startswith(b"2,0,") else repr(reply)
for c in clients:
    print(",".join(kind(c.recv(1500)) for _ in range(2) if select.select([c], [], [], 30)[0]))
)PY";

TEST_F(ZuvTool, EachClientReadsItsRepliesInTheOrderItAsked) {
    for (const char* preset : { "busy", "idle" }) {
        SCOPED_TRACE(std::string(preset) + " preset thread");
        const std::string out = s_daemon->runBeside(
            { "/usr/bin/python3", "-c", PIPELINING_CLIENTS, zuvtest::supportDir(), d.mediaDir(), preset });
        std::string expected;
        for (int i = 0; i < 20; ++i) {
            expected += "trigger,status\n";
        }
        EXPECT_EQ(out, expected);
    }
}

// A volume that is not a number is refused and the volume kept, as the
// "Volume Set" command does.
TEST_F(ZuvTool, AVolumeThatIsNotANumberIsRefused) {
    EXPECT_EQ(zuv({ "-v", "55" }), "2,1,Setting Volume,,,,,,,,,,\n");
    for (const char* word : { "loud", "50%" }) {
        int status = -1;
        EXPECT_EQ(zuv({ "-v", word }, &status), "2,0,Invalid Volume,,,,,,,,,,\n") << word;
        EXPECT_EQ(status, 1) << word;
    }
    const std::string line = zuv({ "-s" });
    EXPECT_EQ(line.compare(0, 7, "2,0,55,"), 0) << line;
}

// An action the daemon has no word for is refused by the utility itself,
// with the actions it knows, instead of waiting for a reply that cannot come.
TEST_F(ZuvTool, AnUnknownPlaylistActionIsRefusedWithTheKnownOnes) {
    EXPECT_EQ(shell("\"$0\" -c rewind 2>&1; echo \" $?\""),
              "zuv: unknown playlist action 'rewind'; the actions are next, prev, stop, graceful, pause, step, "
              "stepback\n 1\n");
}

TEST_F(ZuvTool, StopsEffectsAllOrByName) {
    EXPECT_EQ(zuv({ "-E", "ALL" }), "2,1,All Effects Stopped,,,,,,,,,,\n");
    EXPECT_EQ(zuv({ "-E", "Blink*" }), "2,1,Stopping Effect,Blink*,,,,,,,,,\n");
    // A word the daemon does not know is answered as such.
    EXPECT_EQ(zuv({ "--log-mask", "a,b" }), "Invalid command: 'LogMask'\n");
}

// The daemon answers a pause or a step with an empty datagram, whether or
// not a sequence runs: the utility says the request was done, at once, and
// exits 0.
TEST_F(ZuvTool, RequestsAnsweredWithAnEmptyDatagramAreDone) {
    ASSERT_TRUE(waitForIdle());
    {
        // Long enough (60 s) to outlast a slow test run.
        std::unique_ptr<VSEQFile> file(
            VSEQFile::createVSEQFile(d.mediaDir() + "/sequences/steps.vseq", 2, VSEQFile::CompressionType::none, 1));
        ASSERT_TRUE(file);
        file->setNumFrames(2400);
        file->setChannelCount(8);
        file->setStepTime(25);
        file->writeHeader();
        const std::vector<uint8_t> frame(8, 0x40);
        for (uint32_t f = 0; f < 2400; ++f) {
            file->addFrame(f, frame.data());
        }
        file->finalize();
    }
    struct Case {
        std::string args;
        std::string out; // standard output, " " and the status, then standard error
    } idle[] = {
        { "-c pause", "done 0\n" },
    }, playing[] = {
        { "-c pause", "done 0\n" },    { "-c step", "done 0\n" }, { "-c stepback", "done 0\n" },
        { "-c step", "done 0\n" },     { "-c pause", "done 0\n" },
        { "-d", "2,1,Sequence Stopping Now,,,,,,,,,,\n 0\n" },
    };
    for (const Case& c : idle) {
        SCOPED_TRACE("idle: " + c.args);
        EXPECT_EQ(zuvWithErrors(c.args), c.out);
    }
    ASSERT_EQ(d.command("StartSequence,steps.vseq,0"), "");
    ASSERT_NE(d.command("s").find(",steps.vseq,"), std::string::npos) << "the sequence plays";
    for (const Case& c : playing) {
        SCOPED_TRACE("playing: " + c.args);
        EXPECT_EQ(zuvWithErrors(c.args), c.out);
    }
    EXPECT_TRUE(waitForIdle());
}

// Runs the utility once for each list of arguments given (a JSON list of
// lists) against a stand-in for the daemon's socket in a run directory of
// its own: it answers every datagram with the reply given (JSON: a text,
// which may be empty, or null for no answer at all) and prints, for each
// run, its status, its output, its errors and the datagrams that reached
// the socket, as a JSON list.
const char* DAEMON_SOCKET_STANDIN = R"PY(
import json, select, socket, subprocess, sys
zuv, runs, reply = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
daemon = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
daemon.bind("/run/zuvd/ZUVD")
results = []
for args in runs:
    run = subprocess.Popen([zuv] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    received = []
    # Until the run ends, and then what it left: a datagram is queued on
    # the socket before its send returns.
    while True:
        ended = run.poll() is not None
        while select.select([daemon], [], [], 0 if ended else 0.05)[0]:
            data, sender = daemon.recvfrom(8192)
            received.append(data.decode(errors="replace"))
            if sender and reply is not None:
                daemon.sendto(reply.encode(), sender)
        if ended:
            break
    out, err = run.communicate()
    results.append({"status": run.returncode, "out": out.decode(errors="replace"),
                    "err": err.decode(errors="replace"), "received": received})
print(json.dumps(results))
)PY";

Json::Value ZuvTool::againstStandIn(const Json::Value& runs, const Json::Value& reply) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    const std::string out = s_daemon->runBeside(
        { "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
          "mount -t tmpfs -o mode=0777 tmpfs /run/zuvd && exec /usr/bin/python3 -c \"$0\" \"$1\" \"$2\" \"$3\"",
          DAEMON_SOCKET_STANDIN, zuvPath(), Json::writeString(compact, runs), Json::writeString(compact, reply) });
    const Json::Value results = zuvtest::parseJson(out);
    EXPECT_TRUE(results.isArray()) << out;
    return results.isArray() ? results : Json::Value(Json::arrayValue);
}

// An empty datagram is an answer: done, at once, for every request (a
// daemon that answers "-G 17" so is answered in kind). Only no answer at
// all within the wait is a failure.
TEST_F(ZuvTool, AnEmptyReplyIsDoneAndNoReplyAtAllIsAFailure) {
    const Json::Value done =
        againstStandIn(zuvtest::parseJson(R"([["-c", "pause"], ["-c", "stepback"], ["-G", "17"]])"), Json::Value(""));
    EXPECT_EQ(done, zuvtest::parseJson(R"([
        {"status": 0, "out": "done", "err": "", "received": ["ToggleSequencePause"]},
        {"status": 0, "out": "done", "err": "", "received": ["SingleStepSequenceBack"]},
        {"status": 0, "out": "done", "err": "", "received": ["SetupExtGPIO,17,"]}])"));
    const Json::Value silent = againstStandIn(zuvtest::parseJson(R"([["-c", "step"]])"), Json::Value());
    EXPECT_EQ(silent, zuvtest::parseJson(R"([{"status": 1, "out": "false",
        "err": "zuv: no reply from zuvd within 2000 ms\n", "received": ["SingleStepSequence"]}])"));
}

// The usage asked for is the answer, on standard output; every mistake in
// the arguments (an option the utility does not know, a second option, a
// word the option does not take, a missing argument), wherever it stands,
// is named on standard error before the usage, the status is 1, and
// nothing reaches the daemon's socket. A request that is right does reach
// it, so the stand-in sees what the utility sends.
TEST_F(ZuvTool, UsageForHelpAndEachMistakeNamedWithNothingSentToTheDaemon) {
    std::string golden = zuvtest::readFile(zuvtest::sourceDir() + "/tests/integration/golden/zuv-usage.txt");
    golden = std::regex_replace(golden, std::regex("@PROGRAM@"), zuvPath());
    struct Case {
        std::vector<std::string> args;
        // Lines on standard error before the usage; none: the usage was asked for.
        std::vector<std::string> mistakes;
    } cases[] = {
        { { "-h" }, {} },
        { { "-Z" }, { "unknown option -Z" } },
        { { "-s", "-x" }, { "unknown option -x" } },
        { { "-x", "-s" }, { "unknown option -x" } },
        { { "-sx", "-x" }, { "unknown option -x" } },
        { { "-status", "now" }, { "unexpected argument now" } },
        { { "-q", "extra", "--foo" }, { "unexpected argument extra", "unknown option --foo" } },
        { { "-s", "-q" }, { "one option per run: -s and -q" } },
        { { "-P", "hold", "1", "extra" }, { "unexpected argument extra" } },
        { { "status" }, { "unexpected argument status" } },
        { { "-p" }, { "missing argument for -p" } },
        { { "-E" }, { "missing argument for -E" } },
        { { "--log-level" }, { "missing argument for --log-level" } },
        { { "-g", "17", "Output" }, { "-g takes GPIO alone or GPIO MODE VALUE" } },
        { { "-G", "17", "Output", "1" }, { "unexpected argument 1" } },
        { { "-C" }, { "missing argument for -C" } },
    };
    Json::Value runs(Json::arrayValue);
    for (const Case& c : cases) {
        Json::Value args(Json::arrayValue);
        for (const std::string& a : c.args) {
            args.append(a);
        }
        runs.append(args);
    }
    runs.append(Json::Value(Json::arrayValue));
    runs.append(Json::Value(Json::arrayValue)).append("-s");
    const Json::Value results = againstStandIn(runs, "stub\n");
    ASSERT_EQ(results.size(), std::size(cases) + 2) << results;

    // Without an argument nothing is sent; a status request reaches the
    // stand-in and its answer is printed.
    EXPECT_EQ(results[Json::ArrayIndex(std::size(cases))], zuvtest::parseJson(R"({"status": 0, "out": "", "err": "",
        "received": []})"));
    const Json::Value& status = results[Json::ArrayIndex(std::size(cases) + 1)];
    EXPECT_EQ(status, zuvtest::parseJson(R"({"status": 0, "out": "stub\n", "err": "", "received": ["s"]})"));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Json::Value& run = results[Json::ArrayIndex(i)];
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::string errors;
        for (const std::string& m : c.mistakes) {
            errors += "zuv: " + m + "\n";
        }
        EXPECT_EQ(run["status"].asInt(), c.mistakes.empty() ? 0 : 1);
        EXPECT_EQ(run["out"].asString(), c.mistakes.empty() ? golden : "");
        EXPECT_EQ(run["err"].asString(), c.mistakes.empty() ? "" : errors + golden);
        EXPECT_EQ(run["received"], Json::Value(Json::arrayValue)) << "nothing reaches the daemon";
    }

    // A shutdown with words left over leaves the daemon running.
    int exitStatus = -1;
    zuv({ "-q", "extra", "--foo" }, &exitStatus);
    EXPECT_EQ(exitStatus, 1);
    EXPECT_TRUE(std::regex_match(zuv({ "-s" }), IDLE_STATUS));
    EXPECT_NE(zuv({ "-V" }).find(getZUVVersion()), std::string::npos);
}

TEST_F(ZuvTool, CommandIsPostedToTheLocalWebInterface) {
    std::string out = d.runBeside(
        { "python3", "-c", WEB_INTERFACE, zuvtest::supportDir(), zuvPath(), "-C", "Start Playlist", "hold", "1" });
    ASSERT_EQ(out.compare(0, 8, "Result: "), 0) << out;
    ASSERT_EQ(out.back(), '\n') << out;
    Json::Value echo = zuvtest::parseJson(out.substr(8, out.size() - 9));
    EXPECT_EQ(echo["method"].asString(), "POST");
    EXPECT_EQ(echo["path"].asString(), "/api/command");
    EXPECT_EQ(echo["headers"]["content-type"].asString(), "application/json");
    EXPECT_EQ(echo["body"].asString(), R"({"command":"Start Playlist","args":["hold","1"]})");
}

// Runs the utility once for each case given (a JSON list of objects) beside
// a stand-in for the local web interface on port 80: for a case's "status"
// it answers a POST of the case's "expected" JSON body to /api/command with
// that status and the case's "answer", anything else with 400 and what it
// got; for the status 0 nothing listens on the port. Prints, for each run,
// its standard output, its errors and its status, as a JSON list.
const char* WEB_INTERFACE_STANDIN = R"PY(
import json, subprocess, sys, threading
sys.path.insert(0, sys.argv[1])
import http_peer
zuv, cases = sys.argv[2], json.loads(sys.argv[3])
case = {}
class Handler(http_peer.QuietHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        got = [self.path, self.headers.get("Content-Type"), body]
        if got == ["/api/command", "application/json", case["expected"]]:
            self._send(case["status"], case["answer"].encode())
        else:
            self._send(400, ("unexpected request " + json.dumps(got)).encode())
server = None
results = []
for case in cases:
    if case["status"] and not server:
        server = http_peer.Server(("127.0.0.1", 80), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    elif not case["status"] and server:
        server.shutdown()
        server.server_close()
        server = None
    run = subprocess.run([zuv, "-C"] + case["args"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    results.append({"out": run.stdout.decode(), "err": run.stderr.decode(), "status": run.returncode})
print(json.dumps(results))
)PY";

// What the web interface answers is what the utility reports: its answer
// after "Result: " when it took the command; one line on standard error
// and status 1 when nothing answers on port 80 or it refuses the command,
// with the status and its message (a JSON answer's "message", else its
// text), never the HTTP client's log lines.
TEST_F(ZuvTool, ACommandPostedToTheWebInterfaceReportsItsOutcome) {
    const std::string url = "http://127.0.0.1:80/api/command";
    const std::string refused = "zuv: the local web interface at " + url + " refused the command ";
    struct Case {
        int status; // the web interface's answer; 0: nothing listens
        std::string answer;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        { 0,
          "",
          { "Volume Set", "40" },
          "",
          "zuv: could not reach the local web interface at " + url + ": Connection refused\n" },
        { 200,
          R"({"Status":"OK","Message":"Volume set"})",
          { "Volume Set", "40" },
          "Result: {\"Status\":\"OK\",\"Message\":\"Volume set\"}\n",
          "" },
        { 200, "", { "Effects Stop" }, "Result: \n", "" },
        { 500,
          R"({"status":"ERROR","message":"Unknown command 'Volume Sett'"})",
          { "Volume Sett", "40" },
          "",
          refused + "\"Volume Sett\": HTTP 500: Unknown command 'Volume Sett'\n" },
        { 404,
          "<h1>Not Found</h1>\n<p>no such page</p>\n",
          { "Volume Set", "40" },
          "",
          refused + "\"Volume Set\": HTTP 404: <h1>Not Found</h1>\\n<p>no such page</p>\n" },
        { 503, "", { "Volume Set", "40" }, "", refused + "\"Volume Set\": HTTP 503\n" },
    };
    // The body the utility must post: the command, then its arguments as
    // texts (plain words here, nothing to escape).
    auto body = [](const std::vector<std::string>& args) {
        std::string text = "{\"command\":\"" + args[0] + "\",\"args\":[";
        for (size_t i = 1; i < args.size(); ++i) {
            text += (i > 1 ? ",\"" : "\"") + args[i] + "\"";
        }
        return text + "]}";
    };
    Json::Value runs(Json::arrayValue);
    for (const Case& c : cases) {
        Json::Value& run = runs.append(Json::objectValue);
        run["status"] = c.status;
        run["answer"] = c.answer;
        run["expected"] = body(c.args);
        for (const std::string& a : c.args) {
            run["args"].append(a);
        }
    }
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    const std::string out = d.runBeside(
        { "python3", "-c", WEB_INTERFACE_STANDIN, zuvtest::supportDir(), zuvPath(), Json::writeString(compact, runs) });
    const Json::Value results = zuvtest::parseJson(out);
    ASSERT_TRUE(results.isArray()) << out;
    ASSERT_EQ(results.size(), std::size(cases)) << out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Json::Value& run = results[Json::ArrayIndex(i)];
        SCOPED_TRACE(std::to_string(c.status) + " " + c.answer);
        EXPECT_EQ(run["out"].asString(), c.out);
        EXPECT_EQ(run["err"].asString(), c.err);
        EXPECT_EQ(run["status"].asInt(), c.out.empty() ? 1 : 0);
    }
}

TEST_F(ZuvTool, ListsTheFrameBuffersOfTheConfiguredDirectory) {
    // No /dev/dri here: only the frame buffers fb0 to fb9 are listed.
    EXPECT_EQ(zuv({ "-FB" }), R"(["fb0","fb3"])");
    EXPECT_EQ(zuv({ "-FBdebug" }), R"({"fb0":{},"fb3":{}})");
}

// The mode is the daemon's business: a settings file with a mode the daemon
// would refuse keeps no option of the utility from working, and the rest of
// the file (here the frame-buffer directory after it) is still read.
TEST_F(ZuvTool, AnInvalidModeInTheSettingsDoesNotStopTheUtility) {
    const KeptSettings settings(d);
    zuvtest::writeFile(settings.file, "zuvMode = \"Player\"\n" + settings.saved);
    int status = -1;
    std::string out = zuv({ "-s" }, &status);
    EXPECT_TRUE(std::regex_match(out, IDLE_STATUS)) << out;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zuv({ "-E", "ALL" }, &status), "2,1,All Effects Stopped,,,,,,,,,,\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zuv({ "-FB" }, &status), R"(["fb0","fb3"])");
    EXPECT_EQ(status, 0);
    EXPECT_NE(zuv({ "-V" }, &status).find(getZUVVersion()), std::string::npos);
    EXPECT_EQ(status, 0);
}

// The settings file's mistakes are the daemon's to report: the utility
// reads the file on every run and writes none of its log lines, only the
// loader's own tokenizing error for a line without a value and one line
// saying where the mistakes are named. Its answer on standard output is
// untouched.
TEST_F(ZuvTool, MistakesInTheSettingsFileGiveOneLineSayingWhereToLook) {
    const KeptSettings settings(d);
    zuvtest::writeFile(settings.file, settings.saved + "Title =\nvolumme = \"50\"\nE131BridgingInterval = \"0\"\n"
                                                       "zuvMode = \"Player\"\n");
    const std::string out = zuvWithErrors("-s");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex("(2,0,[^\n]*\n) 0\n([\\s\\S]*)"))) << out;
    EXPECT_TRUE(std::regex_match(m[1].str(), IDLE_STATUS)) << out;
    EXPECT_EQ(m[2].str(), "Error tokenizing value for Title setting\n"
                          "zuv: the settings file " +
                              settings.file + " has 4 mistakes; see zuvd's warnings and log\n");

    // A file without mistakes: nothing but the answer.
    zuvtest::writeFile(settings.file, settings.saved);
    EXPECT_EQ(shell("\"$0\" -E ALL 2>&1"), "2,1,All Effects Stopped,,,,,,,,,,\n");
}

TEST_F(ZuvTool, ClientsAtTheSameTimeEachGetTheirOwnReply) {
    // Eight status requests and eight effect stops at once: each client
    // prints the reply to its own request.
    std::string dir = d.mediaDir() + "/replies";
    std::filesystem::create_directories(dir);
    shell("cd '" + dir + "' && for i in 1 2 3 4 5 6 7 8; do \"$0\" -s > s.$i & \"$0\" -E ALL > e.$i & done; wait");
    for (int i = 1; i <= 8; ++i) {
        std::string s = zuvtest::readFile(dir + "/s." + std::to_string(i));
        EXPECT_TRUE(std::regex_match(s, IDLE_STATUS)) << i << ": " << s;
        EXPECT_EQ(zuvtest::readFile(dir + "/e." + std::to_string(i)), "2,1,All Effects Stopped,,,,,,,,,,\n") << i;
    }
}

// A termination while the utility waits for a reply that does not come
// (a stand-in for the daemon's socket reads the request and keeps silent):
// the client's socket is removed, then the signal ends the utility.
const char* SILENT_DAEMON_SOCKET = R"PY(
import os, signal, socket, subprocess, sys
daemon = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
daemon.bind("/run/zuvd/ZUVD")
daemon.settimeout(30)
run = subprocess.Popen([sys.argv[1], "-c", "pause"])
daemon.recv(64)
clients = [n for n in os.listdir("/run/zuvd") if n.startswith("ZUV.")]
run.send_signal(signal.SIGTERM)
print(len(clients), "status", run.wait(30), sorted(os.listdir("/run/zuvd")))
)PY";

TEST_F(ZuvTool, AnInterruptedWaitRemovesTheClientsSocket) {
    const std::string out =
        d.runBeside({ "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                      "mount -t tmpfs -o mode=0777 tmpfs /run/zuvd && exec /usr/bin/python3 -c \"$0\" \"$1\"",
                      SILENT_DAEMON_SOCKET, zuvPath() });
    EXPECT_EQ(out, "1 status -15 ['ZUVD']\n");
}

TEST_F(ZuvTool, NoDaemonPrintsFalseAndLeavesNothing) {
    // A run directory of its own, first empty, then with a socket file that
    // no daemon reads.
    std::string out = d.runBeside({ "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", R"SH(
        mount -t tmpfs -o mode=0777 tmpfs /run/zuvd
        "$0" -s 2>/tmp/zuv-err; echo " $? [$(ls -A /run/zuvd)] $(cat /tmp/zuv-err)"
        python3 -c 'import socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).bind("/run/zuvd/ZUVD")'
        "$0" -p hold 2>/tmp/zuv-err; echo " $? [$(ls -A /run/zuvd)] $(cat /tmp/zuv-err)"
        "$0" -q 2>/tmp/zuv-err; echo " $? [$(ls -A /run/zuvd)] $(cat /tmp/zuv-err)")SH",
                                    zuvPath() });
    EXPECT_EQ(out, "false 1 [] zuv: zuvd is not running (/run/zuvd/ZUVD: No such file or directory)\n"
                   "false 1 [ZUVD] zuv: zuvd is not running (/run/zuvd/ZUVD: Connection refused)\n"
                   "false 1 [ZUVD] zuv: zuvd is not running (/run/zuvd/ZUVD: Connection refused)\n");
}

// A stand-in for the daemon's socket that reads nothing, its queue filled
// by another client; then the utility asks. Prints, as JSON, how its run
// ended (a null status: still waiting long after its limit) and what it
// left in the run directory.
const char* FULL_DAEMON_SOCKET = R"PY(
import json, os, socket, subprocess, sys
daemon = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
daemon.bind("/run/zuvd/ZUVD")
filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
try:
    while True:
        filler.sendto(b"w", socket.MSG_DONTWAIT, "/run/zuvd/ZUVD")
except BlockingIOError:
    pass
try:
    run = subprocess.run([sys.argv[1], "-s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
    result = {"status": run.returncode, "out": run.stdout.decode(), "err": run.stderr.decode()}
except subprocess.TimeoutExpired:
    result = {"status": None}
result["left"] = sorted(os.listdir("/run/zuvd"))
print(json.dumps(result))
)PY";

// The wait for a reply has its limit, and so has the send before it: a
// daemon that takes no request leaves the utility waiting no longer.
TEST_F(ZuvTool, ADaemonThatTakesNoRequestIsGivenUpOnWithinTheLimit) {
    const std::string out =
        d.runBeside({ "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                      "mount -t tmpfs -o mode=0777 tmpfs /run/zuvd && exec /usr/bin/python3 -c \"$0\" \"$1\"",
                      FULL_DAEMON_SOCKET, zuvPath() });
    EXPECT_EQ(zuvtest::parseJson(out), zuvtest::parseJson(R"({"status": 1, "out": "false",
        "err": "zuv: zuvd took no request within 2000 ms (its queue at /run/zuvd/ZUVD is full)\n",
        "left": ["ZUVD"]})"))
        << out;
}

// Every local user may ask, the utility binding its socket beside the
// daemon's; only root may move the daemon's socket away, so that no user
// can put a socket of its own in its place to read the others' requests.
// The utility run as root leaves the directory as the daemon made it.
TEST_F(ZuvTool, EveryUserAsksButOnlyRootMovesTheDaemonsSocket) {
    EXPECT_TRUE(std::regex_match(zuv({ "-s" }), IDLE_STATUS));
    const std::string nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    const struct {
        const char* what;
        std::string command;
        std::string out;
    } cases[] = {
        { "the run directory", "stat -c %a /run/zuvd", "1777\n" },
        { "another user renames the daemon's socket", nobody + "mv /run/zuvd/ZUVD /run/zuvd/moved 2>/dev/null; echo $?",
          "1\n" },
        { "another user binds a socket beside it",
          nobody + "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX, "
                   "socket.SOCK_DGRAM).bind(\"/run/zuvd/mine\")'"
                   " && rm /run/zuvd/mine; echo $?",
          "0\n" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell(c.command), c.out) << c.what;
        // What the rename moved goes back, for the other tests.
        shell("[ -e /run/zuvd/moved ] && mv /run/zuvd/moved /run/zuvd/ZUVD");
    }
    int status = -1;
    const std::string out =
        d.runBeside({ "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", zuvPath(), "-s" }, &status);
    EXPECT_TRUE(std::regex_match(out, IDLE_STATUS)) << "another user's utility: " << out;
    EXPECT_EQ(status, 0);
}

// A shutdown is not answered: the utility waits for the daemon to go and
// says it is done.
TEST(ZuvToolQuit, ShutdownThatHappenedIsReportedAsDone) {
    DaemonHarness d;
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    int status = -1;
    EXPECT_EQ(d.runBeside({ zuvPath(), "-q" }, &status), "done");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(d.waitForExit(60), 0) << d.output() << d.errors();
}

} // namespace
