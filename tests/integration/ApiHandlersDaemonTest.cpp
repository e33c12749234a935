// The daemon's HTTP API beside commands that take long, a web interface that
// never answers and a file that blocks, at a stop, and under a low limit of
// open files: its own answers never wait behind the others, a stop sends
// the answers the commands gave, gives up on those that do not end and ends
// their scripts, and clients' connections leave the show its descriptors.
// Each daemon runs in namespaces of its own (see support/zuvd-ns.sh).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "VSEQFile.h"
#include "common.h"
#include "integration/DaemonHarness.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

using namespace std::chrono_literals;

// Sends the number of requests for the path at once, each on a connection
// of its own given the seconds, a GET or, with a body, a POST of it; waits
// until the daemon has closed every one, and writes what each received
// (empty: closed unanswered, or no answer in time) to the report as a JSON
// array.
const char* ASK_AT_ONCE = R"PY(
import json, os, socket, sys, threading
count, path, report, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
body = sys.argv[5].encode() if len(sys.argv) > 5 else None
if body is None:
    request = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode()
else:
    request = ("POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
               % (path, len(body))).encode() + body
answers = [""] * count
def ask(i):
    try:
        s = socket.create_connection(("127.0.0.1", 32322), timeout=seconds)
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        answers[i] = data.decode("latin-1")
    except OSError:
        pass
threads = [threading.Thread(target=ask, args=(i,)) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
with open(report + ".tmp", "w") as f:
    json.dump(answers, f)
os.rename(report + ".tmp", report)
)PY";

// A plug-in command of the given name whose script notes its start with a
// line in <media>/<name>.started and then runs the rest of the script (sh,
// without PATH).
void addScriptCommand(DaemonHarness& d, const std::string& name, const std::string& rest) {
    const std::string commands = d.mediaDir() + "/plugins/" + name + "/commands";
    std::filesystem::create_directories(commands);
    zuvtest::writeFile(commands + "/descriptions.json", R"([{"name": ")" + name + R"(", "script": "run.sh"}])");
    zuvtest::writeFile(commands + "/run.sh",
                       "#!/bin/sh\necho started >> \"$MEDIADIR/" + name + ".started\"\n" + rest + "\n");
    std::filesystem::permissions(commands + "/run.sh", std::filesystem::perms::owner_all);
}

std::size_t linesIn(const std::string& path) {
    const std::string text = zuvtest::readFile(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The answers ASK_AT_ONCE wrote; fails the test when there are not `count`.
std::vector<std::string> answersIn(const std::string& report, std::size_t count) {
    std::vector<std::string> answers;
    const Json::Value list = zuvtest::parseJson(zuvtest::readFile(report));
    for (const Json::Value& a : list) {
        answers.push_back(a.asString());
    }
    EXPECT_EQ(answers.size(), count);
    return answers;
}

// A web interface on port 80 that takes every connection and never answers
// (as one that hangs does); a line "accepted" for each.
const char* SILENT_WEB = R"PY(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 80))
s.listen(256)
print("ready", flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    print("accepted", flush=True)
)PY";

// A mount that hangs, as a network file system whose server has gone does:
// a FUSE mount whose start is never answered, so that every look into it
// waits (killably) for ever. Mounted at argv[1] in the daemon's mount
// namespace, it says so by creating argv[2], and keeps the mount's
// descriptor until the daemon (process argv[3]) has ended.
const char* HANGING_MOUNT = R"PY(
import ctypes, os, select, sys
mountpoint, ready, daemon = sys.argv[1], sys.argv[2], int(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
os.makedirs(mountpoint, exist_ok=True)
fd = os.open("/dev/fuse", os.O_RDWR)
options = ("fd=%d,rootmode=40000,user_id=0,group_id=0" % fd).encode()
if libc.mount(b"hanging", mountpoint.encode(), b"fuse", 0, options) != 0:
    sys.exit("mount: " + os.strerror(ctypes.get_errno()))
open(ready, "w").close()
select.select([os.pidfd_open(daemon)], [], [])
)PY";

// The daemon's threads that wait for the mount that hangs.
std::size_t threadsWaitingForTheMount(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string wchan = zuvtest::readFile(task.path().string() + "/wchan");
        count += wchan == "fuse_get_req" || wchan == "request_wait_answer" || wchan == "d_alloc_parallel";
    }
    return count;
}

// The processes whose command line holds the text (a process that has ended
// and waits to be reaped has none).
std::vector<pid_t> processesNaming(const std::string& text) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (zuvtest::readFile(entry.path().string() + "/cmdline").find(text) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Asks the daemon for a restart on its command socket and waits until the
// process has executed itself again ("-r").
bool restartsItself(DaemonHarness& d) {
    const pid_t pid = d.pid();
    EXPECT_EQ(d.command("restart"), "");
    return zuvtest::waitFor(
        [&] {
            return zuvtest::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(std::string("\0-r", 3)) !=
                   std::string::npos;
        },
        60s, 20ms);
}

// Lets every reader of the named pipe go on (they read its end).
void releaseReaders(const std::string& fifo) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
}

} // namespace

// Fifty commands whose scripts never end: ten run, forty wait for their
// turn. The daemon's own answers do not wait behind them: the status and a
// shutdown are answered at once, and the stop waits for the running
// commands only so long, closes them and the waiting ones with one log line,
// and ends the daemon in order.
TEST(ApiBesideLongCommands, StatusAndShutdownAreAnsweredAndTheStopGivesUpOnCommandsThatNeverEnd) {
    DaemonHarness d;
    addScriptCommand(d, "Wait", "read line < \"$MEDIADIR/Wait.fifo\"");
    const std::string fifo = d.mediaDir() + "/Wait.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    const std::string report = d.mediaDir() + "/answers.json";
    std::thread clients([&] { d.runBeside({ "python3", "-c", ASK_AT_ONCE, "50", "/command/Wait", report, "300" }); });
    const std::string started = d.mediaDir() + "/Wait.started";
    const bool tenRun = zuvtest::waitFor([&] { return linesIn(started) >= 10; }, 60s);

    std::string body;
    const auto asked = std::chrono::steady_clock::now();
    const int status = d.http("GET", "/zuvd/status", body, "", nullptr, 10);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(status, 200) << "the status waited behind the commands";
    EXPECT_EQ(zuvtest::parseJson(body)["zuvd"].asString(), "running") << body;
    EXPECT_EQ(d.http("POST", "/zuvd/shutdown", body, "", nullptr, 10), 200) << body;
    EXPECT_NE(body.find("Shutting down zuvd"), std::string::npos) << body;
    printf("status answered in %lld ms beside 50 commands\n",
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());

    const int exitStatus = d.waitForExit(90);
    // Their scripts are ended with the commands the stop gave up on.
    const std::string scripts = d.mediaDir() + "/plugins/";
    const bool noScriptLeft = zuvtest::waitFor([&] { return processesNaming(scripts).empty(); }, 10s);
    releaseReaders(fifo);
    clients.join();
    ASSERT_TRUE(tenRun) << linesIn(started) << " commands started\n" << d.output();
    EXPECT_EQ(exitStatus, 0) << "the stop waited for commands that never end\n" << d.output() << d.errors();
    EXPECT_EQ(linesIn(started), 10u) << "ten commands at once, and none started by the stop";
    EXPECT_EQ(occurrences(d.output(), "still being answered"), 1u) << d.output();
    EXPECT_TRUE(noScriptLeft) << "the scripts of the commands outlived the daemon";
    EXPECT_EQ(occurrences(d.output(), "Ended " + scripts + "Wait/commands//run.sh (process group "), 10u) << d.output();
    for (const std::string& answer : answersIn(report, 50)) {
        EXPECT_EQ(answer, "") << "a command that did not end was answered";
    }
}

// Ten commands whose scripts never end, each script with a child of its
// own, half of them deaf to SIGTERM, when a restart is asked for. The
// restart gives up on them at its limit: it ends the scripts and their
// children (SIGTERM, then SIGKILL), one log line for each, and hands none of
// them to the new image.
TEST(ApiBesideLongCommands, ARestartHandsOnNoScriptOfTheCommandsItGivesUpOn) {
    DaemonHarness d;
    // The script's child names the script in its command line.
    const std::string loops = "/bin/sh -c 'while :; do /bin/sleep 1; done' \"$0\" &\nwhile :; do /bin/sleep 1; done";
    addScriptCommand(d, "Never", loops);
    addScriptCommand(d, "Deaf", "trap '' TERM\n" + loops);
    const std::string theirs = d.mediaDir() + "/plugins/";
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    // Ten commands, two processes each; the clients see their requests
    // closed unanswered at the restart.
    std::vector<std::thread> clients;
    for (const char* name : { "Never", "Deaf" }) {
        const std::string report = d.mediaDir() + "/" + name + ".json";
        clients.emplace_back([&d, name, report] {
            d.runBeside({ "python3", "-c", ASK_AT_ONCE, "5", std::string("/command/") + name, report, "300" });
        });
    }
    const bool allRun = zuvtest::waitFor([&] { return processesNaming(theirs).size() >= 20; }, 60s);
    const bool restarted = restartsItself(d);
    const std::vector<pid_t> handedOn = processesNaming(theirs);
    for (pid_t pid : handedOn) {
        kill(pid, SIGKILL);
    }
    const bool answers = restarted && d.waitForHttp();
    for (auto& c : clients) {
        c.join();
    }
    ASSERT_TRUE(allRun) << processesNaming(theirs).size() << " processes\n" << d.output();
    ASSERT_TRUE(answers) << d.output() << d.errors();
    EXPECT_TRUE(handedOn.empty()) << handedOn.size() << " processes of the scripts handed to the new image";
    const std::string log = d.output();
    EXPECT_EQ(occurrences(log, "Ended " + theirs + "Never/commands//run.sh (process group "), 5u) << log;
    EXPECT_EQ(occurrences(log, "Killed " + theirs + "Deaf/commands//run.sh (process group "), 5u) << log;
    EXPECT_EQ(occurrences(log, "started by an API request the stop gave up on"), 10u) << log;
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

namespace {

// A process whose command line holds a text: its parent and its group.
struct Named {
    pid_t pid;
    pid_t parent;
    pid_t group;
};

std::vector<Named> processesWithGroupsNaming(const std::string& text) {
    std::vector<Named> found;
    for (pid_t pid : processesNaming(text)) {
        const std::string stat = zuvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        char state = 0;
        int parent = 0;
        int group = 0;
        if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) == 3) {
            found.push_back({ pid, parent, group });
        }
    }
    return found;
}

// The first line of the text that holds the part; empty when none does.
std::string lineWith(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = text.rfind('\n', at);
    const std::size_t end = text.find('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end == std::string::npos ? std::string::npos
                                                : end - (start == std::string::npos ? 0 : start + 1));
}

// A loop that names the script ($0) in its command line.
#define NAMED_LOOP "/bin/sh -c 'while :; do /bin/sleep 1; done' \"$0\""
#define SCRIPT_LOOP "while :; do /bin/sleep 1; done"

// Ways a command's script never ends: in its process group, or leaving it
// (a new session, a new group, a parent that is gone), and how many
// processes naming the script each has once it runs.
struct NeverEnding {
    const char* name;
    const char* script;
    std::size_t processes;
};
const NeverEnding NEVER_ENDING[] = {
    { "Loop", SCRIPT_LOOP, 1 },
    { "Background", NAMED_LOOP " &\nwait", 2 },
    { "Setsid", "/usr/bin/setsid " NAMED_LOOP, 2 },
    { "SetsidFork", "/usr/bin/setsid -f " NAMED_LOOP "\n" SCRIPT_LOOP, 2 },
    { "DoubleFork", "( /usr/bin/setsid " NAMED_LOOP " & )\n" SCRIPT_LOOP, 2 },
    { "PythonGroup", "/usr/bin/python3 -c 'import os, time\nos.setpgid(0, 0)\nwhile True: time.sleep(1)' \"$0\"", 2 },
    { "Nohup", "/usr/bin/nohup " NAMED_LOOP " >/dev/null 2>&1 &\n" SCRIPT_LOOP, 2 },
};

} // namespace

// Commands whose scripts never end, in each of those ways, when a restart
// and then a stop give up on them: whatever the scripts started, in their
// groups or out of them, is ended before the new image runs and before the
// daemon ends, and each script's line says what of it was ended outside its
// group.
TEST(ApiBesideLongCommands, WhatTheScriptsStartedOutsideTheirGroupsIsEndedWithThem) {
    DaemonHarness d;
    for (const NeverEnding& style : NEVER_ENDING) {
        addScriptCommand(d, style.name, style.script);
    }
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string theirs = d.mediaDir() + "/plugins/";

    // The processes outside the script's group, for each way.
    const auto runAll = [&](std::vector<std::thread>& clients, std::vector<std::vector<pid_t>>& outside) {
        for (const NeverEnding& style : NEVER_ENDING) {
            const std::string report = d.mediaDir() + "/" + style.name + ".json";
            std::filesystem::remove(report);
            clients.emplace_back([&d, &style, report] {
                d.runBeside(
                    { "python3", "-c", ASK_AT_ONCE, "1", std::string("/command/") + style.name, report, "300" });
            });
        }
        for (const NeverEnding& style : NEVER_ENDING) {
            const std::string mine = theirs + style.name + "/";
            const bool runs =
                zuvtest::waitFor([&] { return processesNaming(mine).size() >= style.processes; }, 60s, 50ms);
            ASSERT_TRUE(runs) << style.name << ": " << processesNaming(mine).size() << " processes\n" << d.output();
            // The script is the daemon's child.
            const std::vector<Named> found = processesWithGroupsNaming(mine);
            const auto script =
                std::find_if(found.begin(), found.end(), [&](const Named& n) { return n.parent == d.pid(); });
            ASSERT_NE(script, found.end()) << style.name;
            std::vector<pid_t> away;
            for (const Named& n : found) {
                if (n.group != script->pid) {
                    away.push_back(n.pid);
                }
            }
            outside.push_back(away);
        }
    };
    // No process of any way is left, and each script's line names the
    // processes it had outside its group.
    const auto check = [&](const std::string& after, const std::string& log,
                           const std::vector<std::vector<pid_t>>& outside) {
        SCOPED_TRACE(after);
        std::size_t escaping = 0;
        for (std::size_t i = 0; i < std::size(NEVER_ENDING); ++i) {
            const NeverEnding& style = NEVER_ENDING[i];
            EXPECT_EQ(processesNaming(theirs + style.name + "/").size(), 0u) << style.name << " outlived the stop";
            std::string line;
            for (const char* verb : { "Ended ", "Killed " }) {
                const std::string mine =
                    lineWith(log, verb + theirs + style.name + "/commands//run.sh (process group ");
                line = line.empty() ? mine : line;
            }
            ASSERT_NE(line, "") << style.name << " has no line\n" << log;
            printf("%s\n", line.c_str());
            EXPECT_NE(line.find("started by an API request the stop gave up on"), std::string::npos) << line;
            escaping += !outside[i].empty();
            for (pid_t pid : outside[i]) {
                EXPECT_NE(line.find("outside that group: "), std::string::npos) << line;
                EXPECT_NE(line.find("process " + std::to_string(pid) + " ("), std::string::npos)
                    << style.name << ": " << pid << " is not named\n"
                    << line;
            }
            if (outside[i].empty()) {
                EXPECT_EQ(line.find("outside that group"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(escaping, 4u) << "four ways leave the script's group";
    };

    std::vector<std::thread> clients;
    std::vector<std::vector<pid_t>> outside;
    runAll(clients, outside);
    if (HasFatalFailure()) {
        for (auto& c : clients) {
            c.join();
        }
        return;
    }
    const bool restarted = restartsItself(d);
    ASSERT_TRUE(restarted) << d.output();
    const std::string firstLog = d.output();
    check("a restart", firstLog, outside);
    for (auto& c : clients) {
        c.join();
    }
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    clients.clear();
    outside.clear();
    const std::size_t logged = firstLog.size();
    runAll(clients, outside);
    EXPECT_EQ(d.terminate(60), 0) << d.output() << d.errors();
    for (auto& c : clients) {
        c.join();
    }
    if (!HasFatalFailure()) {
        // The lines of the stop, after those of the restart.
        const std::string log = d.output();
        ASSERT_GT(log.size(), logged);
        check("a stop", log.substr(logged), outside);
    }
    for (pid_t pid : processesNaming(theirs)) {
        kill(pid, SIGKILL);
    }
}

// A web interface that takes the daemon's connections and never answers.
// Thirty model saves, each asking it to set the restart flag, are answered
// as soon as their files are written; the status is answered meanwhile; the
// flag that found no answer is a debug line, no warning; and the daemon
// stops promptly whether a request or SIGTERM asks it to.
class ApiBesideASilentWebInterface : public ::testing::TestWithParam<bool> {};

TEST_P(ApiBesideASilentWebInterface, ModelSavesHoldNeitherTheStatusNorTheStop) {
    DaemonHarness d;
    d.start({ "-f", "--log-level", "debug:ChannelOut" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string webLog = d.mediaDir() + "/web.log";
    zuvtest::ChildProcess web({ "nsenter", "-t", std::to_string(d.pid()), "-n", "python3", "-c", SILENT_WEB }, webLog);
    ASSERT_TRUE(zuvtest::waitFor([&] { return zuvtest::readFile(webLog).find("ready") != std::string::npos; }, 20s));

    const std::string models = R"({"models":[{"Name":"Tree","StartChannel":1,"ChannelCount":30,)"
                               R"("StringCount":1,"StrandsPerString":1}]})";
    const std::string report = d.mediaDir() + "/answers.json";
    std::thread clients([&] { d.runBeside({ "python3", "-c", ASK_AT_ONCE, "30", "/models", report, "20", models }); });
    const bool asked =
        zuvtest::waitFor([&] { return zuvtest::readFile(webLog).find("accepted") != std::string::npos; }, 30s);
    std::size_t answered = 0;
    for (int i = 0; i < 10; ++i) {
        std::string body;
        answered += d.http("GET", "/zuvd/status", body, "", nullptr, 10) == 200;
    }
    clients.join();
    ASSERT_TRUE(asked) << "the web interface was never asked\n" << d.output();
    EXPECT_EQ(answered, 10u) << "the status waited behind the model saves";
    std::size_t saved = 0;
    for (const std::string& answer : answersIn(report, 30)) {
        saved += startsWith(answer, "HTTP/1.1 200") && endsWith(answer, R"({ "Status": "OK", "Message": ""})");
    }
    EXPECT_EQ(saved, 30u) << "saves waited for the web interface";
    EXPECT_TRUE(zuvtest::waitFor(
        [&] { return d.output().find("No answer from the web interface to the restart flag") != std::string::npos; },
        20s))
        << d.output();

    if (GetParam()) {
        kill(d.pid(), SIGTERM);
    } else {
        std::string body;
        EXPECT_EQ(d.http("POST", "/zuvd/shutdown", body, "", nullptr, 10), 200) << body;
    }
    EXPECT_EQ(d.waitForExit(20), 0) << d.output() << d.errors();
    EXPECT_EQ(d.output().find("restartFlag"), std::string::npos) << "a warning about the restart flag\n" << d.output();
}

INSTANTIATE_TEST_SUITE_P(Stops, ApiBesideASilentWebInterface, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "BySignal" : "ByRequest";
                         });

// The presets file is on a mount that hangs (a network file system whose
// server has gone): forty requests for it wait, ten at a time on the
// threads for what may take long, while the status is answered; and a stop
// gives up on them at its limit, closing the ten it finds under way.
TEST(ApiBesideAFileThatBlocks, TheStatusIsAnsweredAndTheStopKeepsItsLimit) {
    DaemonHarness d;
    const std::string mounter = d.mediaDir() + "/hanging-mount.py";
    const std::string ready = d.mediaDir() + "/hanging-mount.ready";
    zuvtest::writeFile(mounter, HANGING_MOUNT);
    d.beforeStart("python3 '" + mounter + "' /tmp/hanging '" + ready + "' $PPID >'" + d.mediaDir() +
                  "/hanging-mount.txt' 2>&1 </dev/null &");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    ASSERT_TRUE(zuvtest::waitFor([&] { return std::filesystem::exists(ready); }, 20s))
        << zuvtest::readFile(d.mediaDir() + "/hanging-mount.txt");
    // Read once at start; from now on it is on the mount.
    const std::string presets = d.mediaDir() + "/config/commandPresets.json";
    std::filesystem::remove(presets);
    std::filesystem::create_symlink("/tmp/hanging/commandPresets.json", presets);

    const std::string report = d.mediaDir() + "/answers.json";
    std::thread clients([&] { d.runBeside({ "python3", "-c", ASK_AT_ONCE, "40", "/commandPresets", report, "300" }); });
    const bool blocked = zuvtest::waitFor([&] { return threadsWaitingForTheMount(d.pid()) >= 10; }, 60s);
    std::string body;
    const int status = d.http("GET", "/zuvd/status", body, "", nullptr, 10);
    kill(d.pid(), SIGTERM);
    const int exitStatus = d.waitForExit(30);
    if (exitStatus < 0) {
        // Its clients wait until it has gone.
        kill(d.pid(), SIGKILL);
    }
    clients.join();
    ASSERT_TRUE(blocked) << threadsWaitingForTheMount(d.pid()) << " threads wait for the mount\n" << d.output();
    EXPECT_EQ(status, 200) << "the status waited behind the presets file";
    EXPECT_EQ(exitStatus, 0) << "the stop waited for the presets file\n" << d.output() << d.errors();
    EXPECT_NE(d.output().find("HTTP server: 10 request(s) still being answered after 5000 ms are closed unanswered"),
              std::string::npos)
        << d.output();
    for (const std::string& answer : answersIn(report, 40)) {
        EXPECT_EQ(answer, "");
    }
}

namespace {

// The processor this test may run on with the highest number.
int lastProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return 0;
    }
    int last = 0;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        last = CPU_ISSET(i, &allowed) ? i : last;
    }
    return last;
}

class AnswersAtAStop : public ::testing::TestWithParam<bool> {};

} // namespace

// Ten commands of two seconds each run when SIGTERM comes: each runs to its
// end and its answer reaches its client before the daemon stops, on every
// processor and on one alone.
TEST_P(AnswersAtAStop, TheAnswersOfCommandsUnderWayAreSent) {
    DaemonHarness d;
    if (GetParam()) {
        d.pinToProcessor(lastProcessor());
    }
    addScriptCommand(d, "Brief", "/bin/sleep 2");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    const std::string report = d.mediaDir() + "/answers.json";
    std::thread clients([&] { d.runBeside({ "python3", "-c", ASK_AT_ONCE, "10", "/command/Brief", report, "300" }); });
    const std::string started = d.mediaDir() + "/Brief.started";
    const bool allRun = zuvtest::waitFor([&] { return linesIn(started) >= 10; }, 60s);
    kill(d.pid(), SIGTERM);
    const int exitStatus = d.waitForExit(90);
    clients.join();
    ASSERT_TRUE(allRun) << linesIn(started) << " commands started\n" << d.output();
    EXPECT_EQ(exitStatus, 0) << d.output() << d.errors();
    std::size_t answered = 0;
    for (const std::string& answer : answersIn(report, 10)) {
        answered += startsWith(answer, "HTTP/1.1 200") && endsWith(answer, "\r\n\r\nBrief complete");
    }
    EXPECT_EQ(answered, 10u) << d.output();
}

INSTANTIATE_TEST_SUITE_P(Processors, AnswersAtAStop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OneProcessor" : "EveryProcessor";
                         });

namespace {

// Opens connections to the API from 127.0.0.2 on, 64 from each address at
// most, each asking for the version and kept once answered; a connection
// closed unanswered moves it to the next address, one left unanswered for
// five seconds ends the opening (the daemon takes no more). Writes how many
// it holds to the report, then asks again on each every four seconds, so
// that none is idle long enough to be closed, until <report>.done exists.
const char* HOLD_ANSWERED_CONNECTIONS = R"PY(
import os, resource, socket, sys, time
report = sys.argv[1]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
request = b"GET /zuvd/version HTTP/1.1\r\nHost: x\r\n\r\n"
def answered(s):
    try:
        s.sendall(request)
        return s.recv(65536).startswith(b"HTTP/1.1 200")
    except OSError:
        return False
held, full = [], False
for address in range(2, 12):
    for i in range(64):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.bind(("127.0.0.%d" % address, 0))
            s.connect(("127.0.0.1", 32322))
        except OSError:
            s.close()
            break
        try:
            s.sendall(request)
            data = s.recv(65536)
        except socket.timeout:
            s.close()
            full = True
            break
        except OSError:
            data = b""
        if not data.startswith(b"HTTP/1.1 200"):
            s.close()
            break
        held.append(s)
    if full:
        break
with open(report + ".tmp", "w") as f:
    f.write(str(len(held)))
os.rename(report + ".tmp", report)
deadline = time.time() + 300
while not os.path.exists(report + ".done") and time.time() < deadline:
    time.sleep(4)
    held = [s for s in held if answered(s)]
)PY";

} // namespace

// Under an open-file limit of 256 that the daemon cannot raise, clients
// holding as many connections as it will take leave the show its
// descriptors: a playlist started then plays its sequence, the log goes on,
// and the API answers again once the clients go. A warning says how many
// connections the limit leaves the API.
TEST(ApiUnderALowFileLimit, ClientsLeaveTheShowItsDescriptors) {
    DaemonHarness d;
    d.limitOpenFiles(256);
    {
        std::unique_ptr<VSEQFile> file(
            VSEQFile::createVSEQFile(d.mediaDir() + "/sequences/show.vseq", 2, VSEQFile::CompressionType::none, 1));
        ASSERT_TRUE(file);
        const uint32_t frames = 4800; // two minutes: outlasts a slow run
        file->setNumFrames(frames);
        file->setChannelCount(12);
        file->setStepTime(25);
        file->writeHeader();
        std::vector<uint8_t> data(12, 0x55);
        for (uint32_t f = 0; f < frames; ++f) {
            file->addFrame(f, data.data());
        }
        file->finalize();
    }
    zuvtest::writeFile(d.mediaDir() + "/playlists/show.json",
                       R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");
    // The playlist's start is a line of its own at debug level.
    d.start({ "-f", "--log-level", "debug:Playlist" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    const std::string report = d.mediaDir() + "/held.txt";
    std::thread holder([&] { d.runBeside({ "python3", "-c", HOLD_ANSWERED_CONNECTIONS, report }); });
    const bool holding = zuvtest::waitFor([&] { return std::filesystem::exists(report); }, 120s);
    const std::string log = d.mediaDir() + "/logs/zuvd.log";
    const std::size_t logBefore = zuvtest::readFile(log).size();

    const std::string reply = d.command("P,show");
    std::string status;
    const bool playing = zuvtest::waitFor(
        [&] {
            status = d.command("s");
            return status.find(",show.vseq,") != std::string::npos;
        },
        30s, 100ms);
    const std::string logAfter = zuvtest::readFile(log).substr(logBefore);
    zuvtest::writeFile(report + ".done", "");
    holder.join();

    ASSERT_TRUE(holding) << d.output();
    printf("held %s connections\n", zuvtest::readFile(report).c_str());
    EXPECT_TRUE(playing) << "reply " << reply << ", status " << status << "\n" << d.output();
    EXPECT_NE(logAfter.find("Playlist::Play('show'"), std::string::npos) << "the log goes on: " << logAfter;
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200) << d.output();
    EXPECT_EQ(body.find("does not exist"), std::string::npos) << body;
    EXPECT_NE(body.find("The open-file limit of 256 leaves the HTTP API room for "), std::string::npos) << body;
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}
