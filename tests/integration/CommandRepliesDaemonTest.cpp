// Replies of the command socket that leave in bursts: at a stop with many
// waiting, to many clients asking at once, beside clients that have gone or
// never read. The daemon's socket sends without blocking, and the kernel
// takes only so many unread datagrams (those of a client that is not
// connected to the daemon's socket, and those of all clients together), so
// a burst is where replies get refused. Each daemon runs in namespaces of
// its own; the clients are python scripts beside it.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common.h"
#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

// Holds the preset thread, then has each of `clients` clients send a
// trigger and `count` - 1 requests whose replies name them, so that all
// `count` replies wait behind the trigger's; a probe's reply shows that
// all were served. Then it stops the daemon (its pid as an argument) and
// reads each client's replies as they come. The clients are not connected
// to the daemon's socket, so that their queues take only a few of the
// replies sent at once. Prints "ok" for a client that got them all in the
// order it asked, else what it got.
const char* WAITING_AT_A_STOP = R"PY(
import os, signal, sys
sys.path.insert(0, sys.argv[1])
from command_socket import DAEMON, client, read_replies, unconnected, PresetThreadHold
hold = PresetThreadHold(sys.argv[2])
daemon, clients, count = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
hold.hold(client("holder"))
sockets = [unconnected("waiting-%d" % i) for i in range(clients)]
for i, s in enumerate(sockets):
    s.sendto(b"t,Late", DAEMON)
    for n in range(1, count):
        s.sendto(b"w%d-%d" % (i, n), DAEMON)
probe = client("probe")
probe.send(b"s")
read_replies([probe], 1)
os.kill(daemon, signal.SIGTERM)
for i, got in enumerate(read_replies(sockets, count)):
    expected = ["Invalid command: 'w%d-%d'\n" % (i, n) for n in range(1, count)]
    # The trigger's reply says what was known when it went: at the stop, or
    # at the end of its wait if the stop came later.
    trigger = got[:1] and "Command Preset" in got[0]
    print("ok" if trigger and got[1:] == expected else "%d replies: %r" % (len(got), got[:3] + ["..."] + got[-2:]))
hold.release()
)PY";

} // namespace

TEST(CommandSocketBursts, EveryClientGetsEachReplyWaitingAtAStopInOrder) {
    constexpr int CLIENTS = 3;
    DaemonHarness d;
    d.addHoldCommand();
    zuvtest::writeFile(d.mediaDir() + "/config/commandPresets.json", R"({"commands": [
        {"name": "Busy", "command": "Hold"},
        {"name": "Late", "command": "Volume Set", "args": ["40"]}]})");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string out = d.runBeside({ "/usr/bin/python3", "-c", WAITING_AT_A_STOP, zuvtest::supportDir(),
                                          d.mediaDir(), std::to_string(d.pid()), std::to_string(CLIENTS), "64" });
    std::string expected;
    for (int i = 0; i < CLIENTS; ++i) {
        expected += "ok\n";
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(d.waitForExit(60), 0) << d.output() << d.errors();
}

namespace {

// Clients that each send `count` requests, all clients in turn, before any
// of them reads; then each reads its replies. Prints how many clients got
// every reply in the order they asked, and what the first other one got.
const char* ASKING_AT_ONCE = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
from command_socket import client, read_replies
clients, count = int(sys.argv[2]), int(sys.argv[3])
sockets = [client("asking-%d" % i) for i in range(clients)]
for n in range(count):
    for i, s in enumerate(sockets):
        s.send(b"w%d-%d" % (i, n))
answered, wrong = 0, []
for i, got in enumerate(read_replies(sockets, count)):
    if got == ["Invalid command: 'w%d-%d'\n" % (i, n) for n in range(count)]:
        answered += 1
    else:
        wrong.append("client %d: %d replies: %r" % (i, len(got), got[:2] + ["..."] + got[-2:]))
print("%d answered in order" % answered)
print("\n".join(wrong[:1]))
)PY";

} // namespace

TEST(CommandSocketBursts, ManyClientsAskingAtOnceGetEveryReplyInOrder) {
    DaemonHarness d;
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string out =
        d.runBeside({ "/usr/bin/python3", "-c", ASKING_AT_ONCE, zuvtest::supportDir(), "50", "20" });
    EXPECT_EQ(out, "50 answered in order\n\n");
    EXPECT_EQ(d.command("GetZUVDUptime").compare(0, 4, "2,1,"), 0) << "the daemon still answers";
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
}

namespace {

// Clients that are not connected to the daemon's socket ask more than their
// queues take: one never reads, one closes its socket, and one closes it
// while its trigger waits for the preset thread (held), as the utility does
// when it gives up on a slow answer. A fourth client asks and reads
// meanwhile, and again once the one that never reads was dropped (the
// daemon's log as an argument), while the others go on asking. Prints what
// the reader got.
const char* GONE_AND_NEVER_READING = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
from command_socket import DAEMON, client, read_replies, unconnected, wait_for_text, PresetThreadHold
log, hold = sys.argv[2], PresetThreadHold(sys.argv[3])
reader, never, gone, quitter = client("reader"), unconnected("never"), unconnected("gone"), unconnected("quitter")
def ask(s, tag, count):
    for n in range(count):
        s.sendto(b"w-%s-%d" % (tag.encode(), n), DAEMON)
def round_trip(tag):
    # Served after what the others sent before it.
    ask(reader, tag, 20)
    got = read_replies([reader], 20)[0]
    expected = ["Invalid command: 'w-%s-%d'\n" % (tag, n) for n in range(20)]
    print(tag, "answered in order" if got == expected else got)
hold.hold(client("holder"))
quitter.sendto(b"t,Late", DAEMON)
ask(never, "never", 30)
ask(gone, "gone", 30)
round_trip("before")
gone.close()
quitter.close()
if not wait_for_text(log, "client @zuvtest-never has taken no reply"):
    print("the client that never reads was not dropped")
ask(never, "never-again", 30)
round_trip("after")
hold.release()
)PY";

size_t linesWith(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (const std::string& line : split(text, '\n')) {
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace

// A client that stops reading loses its replies with one warning; one that
// has gone has nobody to lose them, and is no warning.
TEST(CommandSocketBursts, AClientThatNeverReadsIsDroppedWithOneWarningOneThatHasGoneWithNone) {
    DaemonHarness d;
    d.addHoldCommand();
    zuvtest::writeFile(d.mediaDir() + "/config/commandPresets.json", R"({"commands": [
        {"name": "Busy", "command": "Hold"},
        {"name": "Late", "command": "Volume Set", "args": ["40"]}]})");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string out = d.runBeside(
        { "/usr/bin/python3", "-c", GONE_AND_NEVER_READING, zuvtest::supportDir(), d.outputFile(), d.mediaDir() });
    EXPECT_EQ(out, "before answered in order\nafter answered in order\n");
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
    const std::string log = d.output();
    const struct {
        const char* client;
        size_t lines;
    } cases[] = { { "never", 1 }, { "gone", 0 }, { "quitter", 0 }, { "reader", 0 } };
    for (const auto& c : cases) {
        EXPECT_EQ(linesWith(log, std::string("Command socket client @zuvtest-") + c.client + " "), c.lines)
            << c.client << "\n"
            << log;
    }
    EXPECT_EQ(linesWith(log, "Command socket client @zuvtest-never has taken no reply for 5 s; its replies are "
                             "dropped"),
              1u)
        << log;
}

namespace {

std::string zuvPath() {
    return zuvtest::buildDir() + "/src/zuv";
}

// Clients that never read: forty that are not connected to the daemon's
// socket (each one's queue takes a few replies, the rest wait in the
// daemon), then twenty that are (they take datagrams from the daemon's
// socket alone, and what they leave unread is charged to it). Between and
// after them, clients that read ask for the status: one connected to the
// daemon's socket and one that is not, and the utility. Prints, as JSON,
// how long each waited for its reply (null: none came), how often the main
// loop's thread woke a second over a few seconds while the silent clients'
// replies waited, and whether the daemon then dropped each of the
// connected ones (its log as an argument), which stay open meanwhile.
const char* SILENT_CLIENTS = R"PY(
import json, select, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from command_socket import DAEMON, client, unconnected
pid, zuv, log = int(sys.argv[2]), sys.argv[3], sys.argv[4]

def wakes():
    # The main loop runs on the process's first thread.
    with open("/proc/%d/task/%d/status" % (pid, pid)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])

def asked(s, send):
    start = time.monotonic()
    send()
    if not select.select([s], [], [], 10)[0]:
        return None
    s.recv(65536)
    return round((time.monotonic() - start) * 1000)

def utility():
    start = time.monotonic()
    run = subprocess.run([zuv, "-s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    if run.returncode != 0 or not run.stdout.startswith(b"2,"):
        return None
    return round((time.monotonic() - start) * 1000)

silent = []
def never_reading(name, connected, clients, each):
    for i in range(clients):
        s = client("%s-%d" % (name, i)) if connected else unconnected("%s-%d" % (name, i))
        for n in range(each):
            request = b"w%d" % n
            s.send(request) if connected else s.sendto(request, DAEMON)
        silent.append(s)

result = {}
connected, lone = client("connected"), unconnected("lone")
never_reading("silent", False, 40, 30)
result["connected"] = asked(connected, lambda: connected.send(b"s"))
result["unconnected"] = asked(lone, lambda: lone.sendto(b"s", DAEMON))
result["zuv -s"] = utility()
never_reading("silent-connected", True, 20, 60)
result["unconnected, beside connected ones"] = asked(lone, lambda: lone.sendto(b"s", DAEMON))
result["zuv -s, beside connected ones"] = utility()
result["connected, beside connected ones"] = asked(connected, lambda: connected.send(b"s"))
before, start = wakes(), time.monotonic()
time.sleep(3)
result["wakes a second"] = round((wakes() - before) / (time.monotonic() - start), 2)
deadline = time.monotonic() + 30
dropped = []
while time.monotonic() < deadline:
    with open(log, errors="replace") as f:
        text = f.read()
    dropped = [i for i in range(20) if "client @zuvtest-silent-connected-%d has taken no reply" % i in text]
    if len(dropped) == 20:
        break
    time.sleep(0.1)
result["connected ones dropped"] = len(dropped)
print(json.dumps(result))
)PY";

} // namespace

// What a client that never reads leaves unread costs it alone, however its
// socket is connected: the others (the utility among them, and a client
// connected to the daemon's socket as the silent ones are) are answered at
// once, the silent ones are dropped, and the main loop, at rest beside the
// replies waiting, sleeps as it does when nothing waits but for a look at
// them about once a second.
TEST(CommandSocketBursts, ClientsThatNeverReadLeaveTheOthersAnsweredAndTheLoopAsleep) {
    DaemonHarness d;
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string out = d.runBeside({ "/usr/bin/python3", "-c", SILENT_CLIENTS, zuvtest::supportDir(),
                                          std::to_string(d.pid()), zuvPath(), d.outputFile() });
    std::cout << "silent clients: " << out;
    const Json::Value result = zuvtest::parseJson(out);
    ASSERT_TRUE(result.isObject()) << out;
    for (const char* probe : { "connected", "unconnected", "zuv -s", "unconnected, beside connected ones",
                               "zuv -s, beside connected ones", "connected, beside connected ones" }) {
        EXPECT_TRUE(result[probe].isNumeric()) << probe << " got no reply: " << out;
    }
    // Those connected to the daemon's socket are dropped as the others are,
    // each with one line.
    EXPECT_EQ(result["connected ones dropped"].asInt(), 20) << out;
    const std::string log = d.output();
    for (int i = 0; i < 20; ++i) {
        const std::string silent = "Command socket client @zuvtest-silent-connected-" + std::to_string(i) + " ";
        EXPECT_LE(linesWith(log, silent), 1u) << silent << "\n" << log;
    }
    // Before, the loop looked at the refused replies a hundred times a second.
    // The count is of every time the thread slept, not only in the loop's
    // wait: about 2 a second on a quiet machine, and up to 12 seen where the
    // whole suite shared two cores.
    ASSERT_TRUE(result["wakes a second"].isNumeric()) << out;
    EXPECT_LT(result["wakes a second"].asDouble(), 25.0) << out;
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
}

namespace {

// Many clients that read their replies far more slowly than they ask, each
// sending many requests of a long word (which the daemon keeps with each
// reply, for its log). Each reads one reply every `read_every` seconds, so
// none ever stalls for the daemon's drop clock however slowly the daemon
// gets to the requests (on a loaded machine): their replies pile up until
// the bound on what waits for all clients drops them. Prints, as JSON, the
// daemon's resident memory before (kB), at its peak, and once the clients
// have closed their sockets and the daemon has let go of what waited for
// them (waiting up to 60 s for it to come within `slack` kB of where it
// was).
const char* SLOW_READERS = R"PY(
import json, select, socket, sys, time
sys.path.insert(0, sys.argv[1])
from command_socket import DAEMON, client, unconnected
pid, clients, each, slack = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])

def memory(key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

result = {"before": memory("VmRSS")}
sockets = [unconnected("heavy-%d" % i) for i in range(clients)]
request = b"w" * 4000
read_every = 2.0
last_read = time.monotonic()
for n in range(each):
    for s in sockets:
        s.sendto(request, DAEMON)
        if time.monotonic() - last_read >= read_every:
            last_read = time.monotonic()
            for r in sockets:
                try:
                    r.recv(65536, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    pass
probe = client("probe")
probe.send(b"s")
result["served"] = bool(select.select([probe], [], [], 120)[0])
result["peak"] = memory("VmHWM")
for s in sockets:
    s.close()
deadline = time.monotonic() + 60
while memory("VmRSS") > result["before"] + slack and time.monotonic() < deadline:
    time.sleep(0.1)
result["after"] = memory("VmRSS")
print(json.dumps(result))
)PY";

} // namespace

// What waits for all clients together is bounded, whatever their number:
// the client holding the most is dropped, with one line, when the bound is
// reached, and the memory goes back to the system once the clients are
// gone. Before, each of these clients could leave a thousand replies
// waiting.
TEST(CommandSocketBursts, RepliesWaitingForManyClientsStayWithinTheirBound) {
    constexpr int CLIENTS = 50;
    constexpr int EACH = 60;
    constexpr int SLACK_KB = 6 * 1024;
    DaemonHarness d;
    // The sanitizer's quarantine keeps freed memory from use on purpose:
    // without it, resident memory shows what the daemon holds.
    const char* sanitizer = getenv("ASAN_OPTIONS");
    d.setEnvironment("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") +
                                         ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string out =
        d.runBeside({ "/usr/bin/python3", "-c", SLOW_READERS, zuvtest::supportDir(), std::to_string(d.pid()),
                      std::to_string(CLIENTS), std::to_string(EACH), std::to_string(SLACK_KB) });
    std::cout << "resident memory (kB): " << out;
    const Json::Value result = zuvtest::parseJson(out);
    ASSERT_TRUE(result.isObject()) << out;
    EXPECT_TRUE(result["served"].asBool()) << out;
    const int before = result["before"].asInt();
    ASSERT_GT(before, 0) << out;
    EXPECT_LT(result["peak"].asInt() - before, 40 * 1024) << out;
    EXPECT_LT(result["after"].asInt() - before, SLACK_KB) << out;
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();

    // One line for each client dropped for the bound, and a client only once.
    const std::string log = d.output();
    const std::regex bound("Command socket client @zuvtest-heavy-([0-9]+) holds the most when the replies waiting "
                           "for all clients reached their bound of 4 MB; its replies are dropped");
    std::set<std::string> dropped;
    size_t lines = 0;
    for (const std::string& line : split(log, '\n')) {
        std::smatch m;
        if (std::regex_search(line, m, bound)) {
            ++lines;
            dropped.insert(m[1]);
        }
    }
    EXPECT_GT(lines, 0u) << "the bound was reached";
    EXPECT_EQ(lines, dropped.size()) << log;
}
