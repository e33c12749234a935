// Whom the command socket answers: the socket that sent the request, of the
// user who sent it, and no other. Each datagram's sender is a socket bound
// to a path of /run/zuvd, which every local user may write to; a path can
// change hands between a request and its reply, or be made to lead
// elsewhere. Each daemon runs in namespaces of its own; the clients are a
// python script beside it, which acts as another user where a case says so.
#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

// Runs one case (the first argument) and prints, as JSON, which socket got
// the first datagram after the request that must be answered ("asker", or
// "other" for any other socket of the case) and what it was. The sockets
// are bound as the utility binds its own (a path of /run/zuvd, only its
// user may write to it) or as a script binds one; "nobody" is another
// local user: the script takes that user's ids for what it does as that
// user (what it binds is that user's, what it sends carries that user's
// credentials) and is root again afterwards.
const char* SENDERS = R"PY(
import json, os, select, socket, sys
sys.path.insert(0, sys.argv[1])
from command_socket import DAEMON
case = sys.argv[2]
NOBODY = 65534

class As:
    def __init__(self, uid):
        self.uid = uid
    def __enter__(self):
        if self.uid:
            os.setresgid(self.uid, self.uid, 0)
            os.setresuid(self.uid, self.uid, 0)
    def __exit__(self, *exc):
        if self.uid:
            os.setresuid(0, 0, 0)
            os.setresgid(0, 0, 0)

def bound(path, uid, mask=0o022):
    with As(uid):
        old = os.umask(mask)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(path)
        os.umask(old)
    return s

def ask(s, uid, request):
    with As(uid):
        s.sendto(request, DAEMON)

def first(asker, others):
    ready = select.select([asker] + others, [], [], 10)[0]
    if not ready:
        return {"first": None}
    s = asker if asker in ready else ready[0]
    return {"first": "asker" if s is asker else "other", "datagram": s.recv(4096).decode(errors="replace")}

if case in ("reused path", "reused path of another user"):
    # A socket asks and is answered; its path is removed while it stays
    # open, and another socket binds the path and asks.
    uid = NOBODY if case.endswith("another user") else 0
    path = "/run/zuvd/ZUV.4242"
    old = bound(path, uid)
    ask(old, uid, b"w-old")
    select.select([old], [], [], 10)
    old.recv(4096)
    with As(uid):
        os.unlink(path)
    new = bound(path, 0, 0o077)
    ask(new, 0, b"w-asker")
    result = first(new, [old])
elif case == "link to another user's socket":
    # Another user's socket asks with its path turned into a link to the
    # utility's socket, which then asks for itself.
    victim = bound("/run/zuvd/ZUV.4343", 0, 0o077)
    mine = bound("/run/zuvd/mine", NOBODY)
    with As(NOBODY):
        os.unlink("/run/zuvd/mine")
        os.symlink("/run/zuvd/ZUV.4343", "/run/zuvd/mine")
    ask(mine, NOBODY, b"w-nobody")
    ask(victim, 0, b"w-asker")
    result = first(victim, [mine])
elif case in ("link to the daemon's socket", "hard link to the daemon's socket"):
    # A socket whose path leads to the daemon's own socket asks; then
    # another asks. Only root may link the daemon's socket itself (a
    # socket file is no file another user may link).
    hard = case.startswith("hard")
    uid = 0 if hard else NOBODY
    loop = bound("/run/zuvd/loop", uid)
    with As(uid):
        os.unlink("/run/zuvd/loop")
        (os.link if hard else os.symlink)(DAEMON, "/run/zuvd/loop")
    ask(loop, uid, b"w-loop")
    probe = bound("/run/zuvd/ZUV.4444", 0, 0o077)
    ask(probe, 0, b"w-asker")
    result = first(probe, [loop])
print(json.dumps(result))
)PY";

struct SenderCase {
    const char* name;
    // The daemon's open-file limit (0: the usual one); a low one leaves no
    // room for sockets of its own for the clients: every reply goes from
    // the daemon's socket.
    long openFiles;
    // The line the daemon logs about the sender it does not answer.
    const char* refusal;
};

void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandSocketSenders : public ::testing::TestWithParam<SenderCase> {};

} // namespace

// The reply goes to the socket that asked, and only there; a sender whose
// path leads elsewhere is not answered, with a line that says why, and the
// daemon, at rest again, sleeps.
TEST_P(CommandSocketSenders, OnlyTheSocketThatAskedIsAnswered) {
    const SenderCase& c = GetParam();
    DaemonHarness d;
    if (c.openFiles) {
        d.limitOpenFiles(c.openFiles);
    }
    d.start({ "-f" });
    // At a low limit the daemon runs without its HTTP API (and keeps no
    // sockets for its clients): its command socket says it is up.
    ASSERT_TRUE(zuvtest::waitFor([&] { return !d.command("s").empty(); }, std::chrono::seconds(60)))
        << d.output() << d.errors();
    const std::string out = d.runBeside({ "/usr/bin/python3", "-c", SENDERS, zuvtest::supportDir(), c.name });
    EXPECT_EQ(zuvtest::parseJson(out),
              zuvtest::parseJson(R"({"first": "asker", "datagram": "Invalid command: 'w-asker'\n"})"))
        << out;
    EXPECT_TRUE(d.comeToRest(std::chrono::milliseconds(1000), 20)) << "the main loop never rested";
    if (*c.refusal) {
        EXPECT_NE(d.output().find(c.refusal), std::string::npos) << d.output();
    }
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandSocketSenders,
    ::testing::Values(SenderCase{ "reused path", 0, "" }, SenderCase{ "reused path of another user", 0, "" },
                      SenderCase{ "link to another user's socket", 0,
                                  "Command socket client /run/zuvd/mine is not answered: its address is a "
                                  "symbolic link" },
                      SenderCase{ "link to the daemon's socket", 80,
                                  "Command socket client /run/zuvd/loop is not answered: its address is a "
                                  "symbolic link" },
                      SenderCase{ "hard link to the daemon's socket", 80,
                                  "Command socket client /run/zuvd/loop is not answered: its address leads to the "
                                  "daemon's own socket" }),
    [](const ::testing::TestParamInfo<SenderCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p) {
            name += isalnum((unsigned char)*p) ? *p : '_';
        }
        return name;
    });
