// Replies of the command socket that leave in bursts: at a stop with many
// waiting, to many clients asking at once, beside clients that have gone or
// never read. The daemon's socket sends without blocking, and the kernel
// takes only so many unread datagrams (those of a client that is not
// connected to the daemon's socket, and those of all clients together), so
// a burst is where replies get refused. Each daemon runs in namespaces of
// its own; the clients are python scripts beside it.
#include <csignal>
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

// Two clients that are not connected to the daemon's socket ask more than
// their queues take: one never reads, the other closes its socket. A third
// client asks and reads meanwhile, and again once the one that never reads
// was dropped (the daemon's log as an argument), while the other two go on
// asking. Prints what the reader got.
const char* GONE_AND_NEVER_READING = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
from command_socket import DAEMON, client, read_replies, unconnected, wait_for_text
log = sys.argv[2]
reader, never, gone = client("reader"), unconnected("never"), unconnected("gone")
def ask(s, tag, count):
    for n in range(count):
        s.sendto(b"w-%s-%d" % (tag.encode(), n), DAEMON)
def round_trip(tag):
    # Served after what the others sent before it.
    ask(reader, tag, 20)
    got = read_replies([reader], 20)[0]
    expected = ["Invalid command: 'w-%s-%d'\n" % (tag, n) for n in range(20)]
    print(tag, "answered in order" if got == expected else got)
ask(never, "never", 30)
ask(gone, "gone", 30)
round_trip("before")
gone.close()
if not wait_for_text(log, "client @zuvtest-never has taken no reply"):
    print("the client that never reads was not dropped")
ask(never, "never-again", 30)
round_trip("after")
)PY";

size_t linesWith(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (const std::string& line : split(text, '\n')) {
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace

TEST(CommandSocketBursts, AClientThatHasGoneOrNeverReadsIsDroppedWithOneLine) {
    DaemonHarness d;
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string out =
        d.runBeside({ "/usr/bin/python3", "-c", GONE_AND_NEVER_READING, zuvtest::supportDir(), d.outputFile() });
    EXPECT_EQ(out, "before answered in order\nafter answered in order\n");
    const std::string log = d.output();
    EXPECT_EQ(linesWith(log, "Command socket client @zuvtest-gone has gone; its replies are dropped"), 1u) << log;
    EXPECT_EQ(linesWith(log, "Command socket client @zuvtest-never has taken no reply for 5 s; its replies are "
                             "dropped"),
              1u)
        << log;
    EXPECT_EQ(linesWith(log, "Command socket client @zuvtest-reader"), 0u) << log;
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
}
