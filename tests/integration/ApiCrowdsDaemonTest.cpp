// The daemon's HTTP API against crowds: clients that leave while their
// requests wait for the pool, a flood of connections beyond the limits, and
// an open-file limit that leaves little room. The status keeps its answers,
// a request nobody waits for is never run, refusals are counted rather than
// logged one by one, and the show keeps the descriptors it needs. Each
// daemon runs in namespaces of its own (see support/zuvd-ns.sh).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

using namespace std::chrono_literals;

std::size_t timesIn(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The lines of the text that hold the part.
std::vector<std::string> linesHolding(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
        start = end + 1;
    }
    return found;
}

// A sequence of 12 channels, 40 frames a second, for the seconds given.
void writeShowOf(const std::string& path, uint32_t seconds) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, 2, VSEQFile::CompressionType::none, 1));
    ASSERT_TRUE(file);
    const uint32_t frames = seconds * 40;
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

// Clients that each open connections from their own addresses (127.0.0.x,
// count each) and ask for the path, all at once; "<report>.sent" appears
// once every request is sent. They wait for their answers at most the
// seconds given, or until as many answers as the last argument says (when
// given) have come, and then leave (close their connections). The report is
// a JSON array of what each received: the answer's first line, or "" when
// none came.
const char* CROWD_OF_CLIENTS = R"PY(
import json, os, select, socket, sys, time
addresses, count, path, report, stay = sys.argv[1].split(","), int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
enough = int(sys.argv[6]) if len(sys.argv) > 6 else None
request = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode()
socks = []
for address in addresses:
    for i in range(count):
        s = socket.socket()
        s.bind((address, 0))
        s.connect(("127.0.0.1", 32322))
        s.sendall(request)
        socks.append(s)
open(report + ".sent", "w").close()
answers = {s: b"" for s in socks}
waiting = set(socks)
deadline = time.monotonic() + stay
while waiting and (enough is None or len(socks) - len(waiting) < enough):
    left = deadline - time.monotonic()
    if left <= 0:
        break
    ready, _, _ = select.select(list(waiting), [], [], left)
    for s in ready:
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        answers[s] += data
        if not data:
            waiting.discard(s)
for s in socks:
    s.close()
with open(report + ".tmp", "w") as f:
    json.dump([answers[s].decode("latin-1").split("\r\n")[0] for s in socks], f)
os.rename(report + ".tmp", report)
)PY";

// Asks for the status from 127.0.0.9 the number of times given, one after
// another, each on a connection of its own waiting at most five seconds;
// prints how many were answered with 200.
const char* PROBE_STATUS_ELSEWHERE = R"PY(
import socket, sys
answered = 0
for i in range(int(sys.argv[1])):
    try:
        s = socket.socket()
        s.settimeout(5)
        s.bind(("127.0.0.9", 0))
        s.connect(("127.0.0.1", 32322))
        s.sendall(b"GET /zuvd/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        answered += data.startswith(b"HTTP/1.1 200")
    except OSError:
        pass
    finally:
        s.close()
print(answered)
)PY";

// A plug-in command of the given name whose script adds a line to
// <media>/<name>.started and then, unless <media>/<name>.released exists,
// waits for the named pipe <media>/<name>.fifo to be written (sh, without
// PATH): it holds a handler thread until the test lets it go.
void addWaitingCommand(DaemonHarness& d, const std::string& name) {
    const std::string commands = d.mediaDir() + "/plugins/" + name + "/commands";
    std::filesystem::create_directories(commands);
    zuvtest::writeFile(commands + "/descriptions.json", R"([{"name": ")" + name + R"(", "script": "run.sh"}])");
    const std::string file = "\"$MEDIADIR/" + name;
    zuvtest::writeFile(commands + "/run.sh", "#!/bin/sh\necho started >> " + file + ".started\"\n[ -e " + file +
                                                 ".released\" ] || read line < " + file + ".fifo\"\n");
    std::filesystem::permissions(commands + "/run.sh", std::filesystem::perms::owner_all);
    ASSERT_EQ(mkfifo((d.mediaDir() + "/" + name + ".fifo").c_str(), 0600), 0);
}

// How many of the command's scripts have started.
std::size_t startedWaiting(DaemonHarness& d, const std::string& name) {
    const std::string text = zuvtest::readFile(d.mediaDir() + "/" + name + ".started");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Lets the command's scripts go on, those that wait and those to come,
// until the clients that asked for them have their answers (their report
// exists).
void releaseWaiting(DaemonHarness& d, const std::string& name, const std::string& report) {
    zuvtest::writeFile(d.mediaDir() + "/" + name + ".released", "");
    const std::string fifo = d.mediaDir() + "/" + name + ".fifo";
    zuvtest::waitFor(
        [&] {
            // A script that looked before the file was there waits for a
            // writer to come and go.
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
            }
            return std::filesystem::exists(report);
        },
        120s, 50ms);
}

// A user script that adds its first argument as a line to <media>/marks.
void addMarkScript(DaemonHarness& d) {
    const std::string script = d.mediaDir() + "/scripts/mark.sh";
    zuvtest::writeFile(script, "#!/bin/sh\necho \"$1\" >> \"$MEDIADIR/marks\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// The daemon's connections on the API's port whose clients have closed
// their end (the daemon has not closed its own yet).
std::size_t connectionsLeftByTheirClients(DaemonHarness& d) {
    const std::string listed = d.runBeside({ "ss", "-Htn", "state", "close-wait", "( sport = :32322 )" });
    return static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n'));
}

std::vector<std::string> answersOf(const std::string& report) {
    std::vector<std::string> answers;
    for (const Json::Value& a : zuvtest::parseJson(zuvtest::readFile(report))) {
        answers.push_back(a.asString());
    }
    return answers;
}

class ApiAtAFewDescriptors : public ::testing::TestWithParam<long> {};

} // namespace

// Opens connections to the API from 127.0.0.2 on, 32 from each address at
// most, each asking for the version and kept once answered, until one is
// refused or left unanswered for three seconds; writes how many it holds to
// the report, then asks again on each every four seconds, so that none is
// idle long enough to be closed, until <report>.done exists.
const char* HOLD_EVERY_CONNECTION = R"PY(
import os, socket, sys, time
report = sys.argv[1]
request = b"GET /zuvd/version HTTP/1.1\r\nHost: x\r\n\r\n"
def answered(s):
    try:
        s.sendall(request)
        return s.recv(65536).startswith(b"HTTP/1.1 200")
    except OSError:
        return False
held, full = [], False
for address in range(2, 20):
    for i in range(32):
        s = socket.socket()
        s.settimeout(3)
        try:
            s.bind(("127.0.0.%d" % address, 0))
            s.connect(("127.0.0.1", 32322))
        except OSError:
            s.close()
            full = True
            break
        if not answered(s):
            s.close()
            full = True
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

// Under an open-file limit of a few dozen, which the daemon cannot raise,
// and with clients holding every connection the API takes, the show's
// descriptors come first: a playlist plays its sequence and a preset runs
// its command, nothing fails for want of a descriptor, and the log says once
// how many connections the API could take (none, when nothing is left).
TEST_P(ApiAtAFewDescriptors, TheShowComesFirstAndTheLogSaysWhatTheApiTook) {
    const long limit = GetParam();
    DaemonHarness d;
    d.limitOpenFiles(limit);
    writeShowOf(d.mediaDir() + "/sequences/show.vseq", 120);
    zuvtest::writeFile(d.mediaDir() + "/playlists/show.json",
                       R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");
    d.recordPresets({ "Evening" });
    d.start({ "-f", "--log-level", "info" });
    const bool up =
        zuvtest::waitFor([&] { return !d.running() || !d.command("s").empty(); }, 60s, 100ms) && d.running();
    ASSERT_TRUE(up) << d.output() << d.errors();

    const std::string report = d.mediaDir() + "/held.txt";
    std::thread holder([&] { d.runBeside({ "python3", "-c", HOLD_EVERY_CONNECTION, report }); });
    const bool holding = zuvtest::waitFor([&] { return std::filesystem::exists(report); }, 120s);
    const std::string reply = d.command("P,show");
    std::string status;
    const bool playing = zuvtest::waitFor(
        [&] {
            status = d.command("s");
            return status.find(",show.vseq,") != std::string::npos;
        },
        30s, 100ms);
    const std::string triggered = d.command("t,Evening");
    // The preset's command has run once the daemon has stopped; the
    // sequence plays on meanwhile.
    const std::string during = d.command("s");
    zuvtest::writeFile(report + ".done", "");
    holder.join();
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();

    const std::string log = d.output();
    ASSERT_TRUE(holding) << log;
    const int held = std::atoi(zuvtest::readFile(report).c_str());
    EXPECT_TRUE(playing) << "reply " << reply << ", status " << status << "\n"
                         << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << d.errors().substr(0, 4000);
    EXPECT_NE(during.find(",show.vseq,"), std::string::npos) << during;
    EXPECT_EQ(d.recordedPresets(), std::vector<std::string>{ "Evening" }) << triggered;
    EXPECT_EQ(timesIn(log, "Too many open files"), 0u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_LT(d.errors().size(), 4096u) << d.errors().substr(0, 4096);
    const std::vector<std::string> room = linesHolding(log, "leaves the HTTP API room for ");
    ASSERT_EQ(room.size(), 1u) << log.substr(0, 8000);
    const std::size_t at = room[0].find("room for ") + 9;
    const int connections = std::atoi(room[0].c_str() + at);
    printf("%s; clients held %d\n", room[0].substr(room[0].find("The open-file")).c_str(), held);
    EXPECT_LE(held, connections) << "the API took more connections than it said";
    if (connections > 0) {
        EXPECT_GE(held, 1) << "the API said it had room but took no connection";
    } else {
        EXPECT_NE(room[0].find("runs without its HTTP API"), std::string::npos) << room[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ApiAtAFewDescriptors, ::testing::Values(41L, 45L, 60L, 128L),
                         [](const ::testing::TestParamInfo<long>& info) { return std::to_string(info.param); });

// Ten clients from 127.0.0.1 each hold a handler thread in the "Wait"
// command, on `holding`, their answers going to the report; true once all
// ten wait (each in its script's read of the pipe).
bool holdEveryHandler(DaemonHarness& d, const std::string& report, std::thread& holding) {
    holding = std::thread([&d, report] {
        d.runBeside({ "python3", "-c", CROWD_OF_CLIENTS, "127.0.0.1", "10", "/command/Wait", report, "300" });
    });
    return zuvtest::waitFor([&] { return startedWaiting(d, "Wait") >= 10; }, 60s, 100ms);
}

// Ten commands whose scripts wait hold every handler thread. A crowd of 270
// clients from five addresses asks for a command, which waits for a thread,
// and leaves once the refused ones have their answers (a second on a quick
// machine). The status is answered from another address all the while;
// those beyond what may wait are refused at once with a 503, told in a line
// a second at most that names the limit; those that wait are dropped as
// soon as their clients leave, long before a thread frees; and none of
// their commands runs once the threads free.
TEST(ApiBesideAHeldPool, ACrowdThatLeavesTakesNeitherTheStatusNorAThread) {
    DaemonHarness d;
    addWaitingCommand(d, "Wait");
    addMarkScript(d);
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string holders = d.mediaDir() + "/holders.json";
    std::thread holding;
    const bool held = holdEveryHandler(d, holders, holding);

    const std::size_t logBefore = d.output().size();
    const auto crowdStarts = std::chrono::steady_clock::now();
    const std::string crowd = d.mediaDir() + "/crowd.json";
    // All but the 64 that may wait are refused; the crowd leaves once they
    // are (a second on a quick machine), before any thread frees.
    const std::size_t refusable = 270 - 64;
    std::thread crowding([&] {
        d.runBeside({ "python3", "-c", CROWD_OF_CLIENTS, "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6", "54",
                      "/command/Run%20Script/mark.sh/crowd", crowd, "60", std::to_string(refusable) });
    });
    const bool sent = zuvtest::waitFor([&] { return std::filesystem::exists(crowd + ".sent"); }, 60s, 20ms);
    const std::string probed = d.runBeside({ "python3", "-c", PROBE_STATUS_ELSEWHERE, "10" });
    crowding.join();
    const double crowdSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - crowdStarts).count();
    // What waited for a thread is let go once its client has gone, while the
    // threads are still held.
    const bool dropped = zuvtest::waitFor([&] { return connectionsLeftByTheirClients(d) == 0; }, 20s, 100ms);
    const std::size_t leftOpen = connectionsLeftByTheirClients(d);
    // The last refusals are told within a second of the crowd's end.
    const auto refused = [&] {
        return zuvtest::refusedIn(
            linesHolding(d.output().substr(logBefore), "requests running on or waiting for a handler thread"));
    };
    zuvtest::waitFor([&] { return refused() >= refusable; }, 10s, 100ms);
    const std::string log = d.output().substr(logBefore);

    releaseWaiting(d, "Wait", holders);
    holding.join();
    // A command asked for after the threads freed runs: those of the crowd
    // would have run before it.
    std::string body;
    const int after = d.http("GET", "/command/Run%20Script/mark.sh/after", body, "", nullptr, 30);
    const bool markedAfter = zuvtest::waitFor(
        [&] { return zuvtest::readFile(d.mediaDir() + "/marks").find("after") != std::string::npos; }, 20s);
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();

    ASSERT_TRUE(held) << d.output();
    ASSERT_TRUE(sent) << d.output();
    EXPECT_EQ(probed, "10\n") << "status probes answered beside the crowd";
    EXPECT_TRUE(dropped) << leftOpen << " connections kept for clients that had gone";
    const std::vector<std::string> answers = answersOf(crowd);
    ASSERT_EQ(answers.size(), 270u);
    const std::size_t busy =
        static_cast<std::size_t>(std::count(answers.begin(), answers.end(), "HTTP/1.1 503 Service Unavailable"));
    EXPECT_EQ(busy + static_cast<std::size_t>(std::count(answers.begin(), answers.end(), "")), answers.size())
        << "a request of the crowd was answered otherwise";
    EXPECT_EQ(busy, refusable) << "all but the 64 that may wait are refused";
    const std::vector<std::string> refusals = linesHolding(log, "requests running on or waiting for a handler thread");
    ASSERT_GE(refusals.size(), 1u) << log;
    printf("%zu refusal line(s) in %.1f s, the first: %s\n", refusals.size(), crowdSeconds,
           refusals[0].substr(refusals[0].find("HTTP server")).c_str());
    EXPECT_LE(refusals.size(), static_cast<std::size_t>(crowdSeconds) + 2) << log;
    EXPECT_EQ(zuvtest::refusedIn(refusals), busy) << log;
    EXPECT_EQ(after, 200) << body;
    EXPECT_TRUE(markedAfter);
    const std::string marks = zuvtest::readFile(d.mediaDir() + "/marks");
    EXPECT_EQ(timesIn(marks, "crowd"), 0u) << "commands run for clients that had gone";
    EXPECT_EQ(timesIn(marks, "\n"), 1u) << "one script ran: the one asked for after the threads freed";
}

// Twenty scripts asked for while every handler thread is held, by clients
// that leave after a second: none of them runs when the threads free, and a
// debug line says of each that it was not run.
TEST(ApiBesideAHeldPool, ACommandWhoseClientLeftBeforeItsTurnIsNotRun) {
    DaemonHarness d;
    addWaitingCommand(d, "Wait");
    addMarkScript(d);
    d.start({ "-f", "--log-level", "debug:HTTP" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string holders = d.mediaDir() + "/holders.json";
    std::thread holding;
    const bool held = holdEveryHandler(d, holders, holding);
    const std::string leavers = d.mediaDir() + "/leavers.json";
    d.runBeside(
        { "python3", "-c", CROWD_OF_CLIENTS, "127.0.0.2", "20", "/command/Run%20Script/mark.sh/gone", leavers, "1" });
    const bool dropped = zuvtest::waitFor([&] { return connectionsLeftByTheirClients(d) == 0; }, 20s, 100ms);

    releaseWaiting(d, "Wait", holders);
    holding.join();
    std::string body;
    const int after = d.http("GET", "/command/Run%20Script/mark.sh/after", body, "", nullptr, 30);
    const bool markedAfter = zuvtest::waitFor(
        [&] { return zuvtest::readFile(d.mediaDir() + "/marks").find("after") != std::string::npos; }, 20s);
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();

    ASSERT_TRUE(held) << d.output();
    EXPECT_EQ(answersOf(leavers), std::vector<std::string>(20, "")) << "answered while every thread was held";
    EXPECT_TRUE(dropped) << "connections kept for clients that had gone";
    EXPECT_EQ(after, 200) << body;
    EXPECT_TRUE(markedAfter);
    const std::string marks = zuvtest::readFile(d.mediaDir() + "/marks");
    EXPECT_EQ(timesIn(marks, "gone"), 0u) << "scripts run for clients that had gone";
    EXPECT_EQ(timesIn(marks, "\n"), 1u) << "one script ran: the one asked for after the threads freed";
    EXPECT_EQ(timesIn(d.output(), "GET /command/Run Script/mark.sh/gone from 127.0.0.2 not run: its client left"), 20u)
        << d.output();
}

// Sixty-four commands from 127.0.0.1 wait (ten run, the rest for their
// turn), which is as many connections as one address may hold; 5,000 more
// connections from there are refused, and the log tells them in a line a
// second at most, naming the address and the limit, with their number.
TEST(ApiBesideAHeldPool, RefusedConnectionsAreCountedNotLoggedOneByOne) {
    DaemonHarness d;
    addWaitingCommand(d, "Wait");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string holders = d.mediaDir() + "/holders.json";
    std::thread holding([&] {
        d.runBeside({ "python3", "-c", CROWD_OF_CLIENTS, "127.0.0.1", "64", "/command/Wait", holders, "300" });
    });
    const bool held = zuvtest::waitFor(
        [&] { return startedWaiting(d, "Wait") >= 10 && std::filesystem::exists(holders + ".sent"); }, 60s, 100ms);
    // Connections that the daemon closes at once, unanswered.
    const char* flood = R"PY(
import socket
refused = 0
for i in range(5000):
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", 32322))
        s.sendall(b"GET /zuvd/version HTTP/1.1\r\nHost: x\r\n\r\n")
        refused += s.recv(100) == b""
    except OSError:
        refused += 1
    finally:
        s.close()
print(refused)
)PY";
    const std::size_t logBefore = d.output().size();
    const auto floodStarts = std::chrono::steady_clock::now();
    const std::string refused = d.runBeside({ "python3", "-c", flood });
    const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStarts).count();
    std::vector<std::string> lines;
    const bool told = zuvtest::waitFor(
        [&] {
            lines = linesHolding(d.output().substr(logBefore), "at the limit of 64 connections from one address");
            return zuvtest::refusedIn(lines) >= 5000;
        },
        20s, 100ms);
    const std::string log = d.output().substr(logBefore);
    releaseWaiting(d, "Wait", holders);
    holding.join();
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();

    ASSERT_TRUE(held) << d.output();
    EXPECT_EQ(refused, "5000\n");
    ASSERT_TRUE(told) << log.substr(0, 4000);
    printf("%zu refusal line(s) in %.1f s, the first: %s\n", lines.size(), floodSeconds,
           lines[0].substr(lines[0].find("HTTP server")).c_str());
    EXPECT_EQ(zuvtest::refusedIn(lines), 5000u) << log.substr(0, 4000);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(floodSeconds) + 3) << log.substr(0, 4000);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("from 127.0.0.1"), std::string::npos) << line;
    }
    EXPECT_EQ(timesIn(log, "Server reached connection limit"), 0u);
    EXPECT_LT(log.size(), 8192u) << log.substr(0, 4000);
}
