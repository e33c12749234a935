// How the daemon ends: signals that ask for a crash report or a stop, those
// that must not end it, and a failure at start that ends it with status 1.
// Each daemon runs in namespaces of its own (see support/zuvd-ns.sh).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "integration/DaemonHarness.h"
#include "support/ChildProcess.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::waitFor;

namespace {

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

std::string logOf(const DaemonHarness& d) {
    return zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log");
}

// Sends the signals in turn, one each period, until stopped or until the
// process is gone. Through a descriptor of the process itself, so that no
// signal reaches another process that takes its number after it ended.
class SignalFlood {
public:
    SignalFlood(pid_t pid, std::vector<int> signals, std::chrono::milliseconds period) :
        m_pidfd((int)syscall(SYS_pidfd_open, pid, 0)) {
        if (m_pidfd < 0) {
            return;
        }
        m_thread = std::thread([this, signals, period] {
            for (size_t i = 0; !m_stop; ++i) {
                if (syscall(SYS_pidfd_send_signal, m_pidfd, signals[i % signals.size()], nullptr, 0) != 0) {
                    return;
                }
                ++m_sent;
                std::this_thread::sleep_for(period);
            }
        });
    }
    ~SignalFlood() {
        stop();
        if (m_pidfd >= 0) {
            close(m_pidfd);
        }
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool ok() const noexcept { return m_pidfd >= 0; }
    int sent() const noexcept { return m_sent; }

private:
    int m_pidfd;
    std::atomic<bool> m_stop{ false };
    std::atomic<int> m_sent{ 0 };
    std::thread m_thread;
};

} // namespace

// A flood of QUIT and USR1 makes one crash report and one orderly stop:
// the signals that come while the report is made, and during the stop,
// change nothing. A stand-in gdb first in PATH counts the reports and holds
// the first until the test has sent a good many more signals.
TEST(DaemonSignals, AFloodOfReportSignalsMakesOneReportAndOneOrderlyStop) {
    DaemonHarness d;
    const std::string bin = d.mediaDir() + "/bin";
    std::filesystem::create_directories(bin);
    zuvtest::writeFile(bin + "/gdb", "#!/bin/sh\necho report >> '" + bin + "/reports'\ni=0\nwhile [ ! -e '" + bin +
                                         "/release' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                                         "echo '#0  0x0000 in stand-in ()'\n");
    std::filesystem::permissions(bin + "/gdb", std::filesystem::perms::owner_all);
    const char* path = getenv("PATH");
    d.setEnvironment("PATH", bin + ":" + (path ? path : ""));
    d.setSetting("ShareCrashData", "0");
    d.recordPresets({ "ZUVD_STOPPED" });
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    int status = -1;
    {
        SignalFlood flood(d.pid(), { SIGUSR1, SIGQUIT }, std::chrono::milliseconds(10));
        ASSERT_TRUE(flood.ok());
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(bin + "/reports"); }, std::chrono::seconds(60)));
        const int atReport = flood.sent();
        EXPECT_TRUE(waitFor([&] { return flood.sent() >= atReport + 30; }, std::chrono::seconds(30)));
        zuvtest::writeFile(bin + "/release", "");
        // The flood goes on until the daemon has ended.
        status = d.waitForExit(120);
        EXPECT_GT(flood.sent(), atReport + 30);
    }
    EXPECT_EQ(status, 0) << logOf(d).substr(0, 4000);
    EXPECT_EQ(zuvtest::readFile(bin + "/reports"), "report\n");
    const std::string log = logOf(d);
    EXPECT_EQ(countOf(log, "Crash handler called:  "), 1u);
    EXPECT_EQ(countOf(log, "#0  0x0000 in stand-in ()"), 1u);
    EXPECT_NE(log.find("Main Loop complete, shutting down."), std::string::npos);
    EXPECT_EQ(d.recordedPresets(), std::vector<std::string>{ "ZUVD_STOPPED" });
}

// A hang-up stops the daemon in order, as SIGTERM does; a SIGPIPE (a write
// to a pipe or socket whose reader has gone) is no stop at all.
TEST(DaemonSignals, HangUpStopsInOrderAndBrokenPipeChangesNothing) {
    struct Case {
        int signal;
        bool stops;
    };
    for (const Case c : { Case{ SIGHUP, true }, Case{ SIGPIPE, false } }) {
        SCOPED_TRACE(strsignal(c.signal));
        DaemonHarness d;
        d.recordPresets({ "ZUVD_STOPPED" });
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        ASSERT_EQ(kill(d.pid(), c.signal), 0);
        if (c.stops) {
            EXPECT_EQ(d.waitForExit(), 0);
            EXPECT_NE(logOf(d).find("Caught signal " + std::to_string(c.signal)), std::string::npos);
        } else {
            // A signal whose action ends the process ends it as it is sent:
            // a daemon that answers afterwards was not ended by it.
            EXPECT_NE(d.command("s"), "");
            EXPECT_TRUE(d.running());
            EXPECT_EQ(d.terminate(), 0);
        }
        EXPECT_NE(logOf(d).find("Main Loop complete, shutting down."), std::string::npos);
        EXPECT_EQ(d.recordedPresets(), std::vector<std::string>{ "ZUVD_STOPPED" });
    }
}

// Whether the process ignores the signal, as /proc shows it.
static bool ignores(const std::string& status, int signal) {
    const size_t at = status.find("\nSigIgn:");
    if (at == std::string::npos) {
        return false;
    }
    const unsigned long long mask = std::stoull(status.substr(at + 8), nullptr, 16);
    return (mask >> (signal - 1)) & 1;
}

// A daemon started to ignore the hang-up (under nohup, or a service manager
// that ignores it) plays on at one, through a restart too, which keeps what
// the first start inherited; SIGTERM still stops it in order. The scripts
// it starts see the hang-up at its default action all the same.
TEST(DaemonSignals, HangUpIgnoredAtStartStaysIgnored) {
    struct Case {
        const char* what;
        bool restartFirst;
    };
    for (const Case c : { Case{ "first start", false }, Case{ "after a restart", true } }) {
        SCOPED_TRACE(c.what);
        DaemonHarness d;
        d.ignoreAtStart(SIGHUP);
        d.recordPresets({ "ZUVD_STOPPED" });
        const std::string scriptSaw = d.mediaDir() + "/script-status.txt";
        zuvtest::writeFile(d.mediaDir() + "/scripts/status.sh", "cat /proc/$$/status > '" + scriptSaw + ".tmp'\nmv '" +
                                                                    scriptSaw + ".tmp' '" + scriptSaw + "'\n");
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        if (c.restartFirst) {
            EXPECT_EQ(d.command("restart"), "");
            const std::string restarted("\0-r", 3);
            ASSERT_TRUE(waitFor(
                [&] {
                    return zuvtest::readFile("/proc/" + std::to_string(d.pid()) + "/cmdline").find(restarted) !=
                           std::string::npos;
                },
                std::chrono::seconds(60), std::chrono::milliseconds(50)));
            ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        }
        EXPECT_TRUE(ignores(zuvtest::readFile("/proc/" + std::to_string(d.pid()) + "/status"), SIGHUP));
        EXPECT_NE(logOf(d).find("Started with SIGHUP ignored: a hang-up does not stop the daemon"), std::string::npos);
        ASSERT_EQ(kill(d.pid(), SIGHUP), 0);

        std::string reply;
        EXPECT_EQ(d.http("POST", "/command/Run%20Script", reply, R"(["status.sh"])"), 200) << reply;
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(scriptSaw); }, std::chrono::seconds(20)));
        const std::string script = zuvtest::readFile(scriptSaw);
        ASSERT_NE(script.find("\nSigIgn:"), std::string::npos) << script;
        EXPECT_FALSE(ignores(script, SIGHUP)) << script;

        EXPECT_NE(d.command("s"), "");
        EXPECT_TRUE(d.running());
        EXPECT_EQ(d.terminate(), 0);
        const std::string log = logOf(d);
        EXPECT_EQ(log.find("Caught signal " + std::to_string(SIGHUP) + "\n"), std::string::npos);
        EXPECT_NE(log.find("Caught signal " + std::to_string(SIGTERM) + "\n"), std::string::npos);
        // The old image's stop before the restart ran it too.
        EXPECT_EQ(d.recordedPresets(), std::vector<std::string>(c.restartFirst ? 2 : 1, "ZUVD_STOPPED"));
    }
}

// The daemon's standard output is a pipe whose reader goes away (a terminal
// program, a log collector that ended): each line it then copies there fails,
// and the daemon goes on, logging to its file, until it is stopped.
TEST(DaemonSignals, OutputPipeWithoutReaderIsNoStop) {
    DaemonHarness d;
    d.recordPresets({ "ZUVD_STOPPED" });
    const std::string fifo = d.outputFile();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    d.start({ "-f", "--log-level", "debug" });
    // Its first line there: the daemon writes to the pipe.
    pollfd p = { reader, POLLIN, 0 };
    const bool wrote = poll(&p, 1, 60000) == 1;
    close(reader);
    ASSERT_TRUE(wrote);
    ASSERT_TRUE(d.waitForHttp()) << d.errors() << logOf(d).substr(0, 2000);
    // Each request is logged at debug, and copied to the pipe.
    EXPECT_NE(d.command("s"), "");
    EXPECT_EQ(d.terminate(), 0);
    EXPECT_NE(logOf(d).find("Main Loop complete, shutting down."), std::string::npos);
    EXPECT_EQ(d.recordedPresets(), std::vector<std::string>{ "ZUVD_STOPPED" });
}

// Another process holds a port the network input bridge listens on: the
// daemon ends with status 1 and says why, whatever it has started by then
// (an E1.31 output's plug-in with its threads), with no crash and no
// sanitizer report.
TEST(DaemonExits, BridgePortTakenEndsTheDaemonWithStatusOne) {
    zuvtest::NamespaceLan lan{ 67, "bindfail" };
    ASSERT_TRUE(lan.ok());
    const std::string ns = lan.addMember();
    ASSERT_FALSE(ns.empty());
    const std::string e131Output = R"({"channelOutputs":[{"type":"universes","enabled":1,"interface":"eth0",
        "startChannel":1,"channelCount":12,"universes":[{"type":1,"id":1,"channelCount":12,"startChannel":1,
        "address":")" + lan.hubAddress() +
                                   R"("}]}]})";
    const std::string artnetInput = R"({"channelInputs":[{"type":"universes","enabled":1,"universes":[
        {"active":1,"id":1,"startChannel":1,"channelCount":12,"type":2}]}]})";
    struct Case {
        const char* what;
        int port;
        bool output;
        bool artnetIn;
        const char* says;
    } cases[] = {
        { "E1.31 port, E1.31 output", 5568, true, false, "e131bridge bind failed: Address already in use" },
        { "E1.31 port, nothing configured", 5568, false, false, "e131bridge bind failed: Address already in use" },
        { "DDP port, E1.31 output", 4048, true, false, "e131bridge DDP bind failed: Address already in use" },
        { "Art-Net port, Art-Net input", 6454, true, true, "ArtNet bind failed: Address already in use" },
    };
    zuvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ready = dir.file("holder-" + std::to_string(c.port));
        zuvtest::ChildProcess holder({ "ip", "netns", "exec", ns, "python3", "-c",
                                       "import socket, sys, time\n"
                                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                       "s.bind(('', int(sys.argv[1])))\n"
                                       "print('ready', flush=True)\n"
                                       "time.sleep(600)\n",
                                       std::to_string(c.port) },
                                     ready);
        ASSERT_TRUE(waitFor([&] { return zuvtest::readFile(ready) == "ready\n"; }, std::chrono::seconds(20)))
            << zuvtest::readFile(ready);

        DaemonHarness d;
        d.setNetNamespace(ns);
        if (c.output) {
            zuvtest::writeFile(d.mediaDir() + "/config/co-universes.json", e131Output);
        }
        if (c.artnetIn) {
            zuvtest::writeFile(d.mediaDir() + "/config/ci-universes.json", artnetInput);
        }
        EXPECT_EQ(d.run({ "-f", "--log-level", "debug:ChannelOut" }, 120), 1) << d.errors();
        const std::string log = logOf(d);
        EXPECT_NE(log.find(c.says), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        if (c.output) {
            // The output was up, its plug-in loaded, when the bind failed.
            EXPECT_NE(log.find("UDPLocalAddress = "), std::string::npos);
        }
        EXPECT_EQ(log.find("Crash handler called"), std::string::npos);
        EXPECT_EQ(d.errors().find("Sanitizer"), std::string::npos) << d.errors();
        EXPECT_EQ(d.errors().find("runtime error"), std::string::npos) << d.errors();
    }
}

// Under an open-file limit too small for the show's outputs the daemon ends
// with status 1 at its first frame, and its log says why: the UDP output
// cannot open the sockets for its sixty controllers. The log's own file,
// opened for each line, still finds a descriptor for that line.
TEST(DaemonExits, TooFewDescriptorsForTheOutputsEndTheDaemonSayingWhy) {
    zuvtest::NamespaceLan lan{ 68, "fdlimit" };
    ASSERT_TRUE(lan.ok());
    const std::string ns = lan.addMember();
    ASSERT_FALSE(ns.empty());
    const std::string hub = lan.hubAddress();
    const std::string subnet = hub.substr(0, hub.rfind('.') + 1);
    std::string universes;
    for (int i = 1; i <= 60; i++) {
        universes += std::string(i > 1 ? "," : "") + R"({"type":1,"id":)" + std::to_string(i) +
                     R"(,"startChannel":1,"channelCount":3,"monitor":0,"address":")" + subnet +
                     std::to_string(100 + i) + "\"}";
    }
    DaemonHarness d;
    d.setNetNamespace(ns);
    // Room for the start (about 20: at such a limit the HTTP API takes none)
    // but not for the output's sockets too (at least 33: a pool of 32 the
    // controllers share, and the broadcast one).
    d.limitOpenFiles(44);
    zuvtest::writeFile(d.mediaDir() + "/config/co-universes.json",
                       R"({"channelOutputs":[{"type":"universes","enabled":1,"interface":"eth0","startChannel":1,)"
                       R"("channelCount":180,"universes":[)" +
                           universes + "]}]}");
    EXPECT_EQ(d.run({ "-f" }, 120), 1) << d.errors();
    const std::string log = logOf(d);
    const std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_NE(log.find("Error opening datagram socket\n"), std::string::npos) << tail;
    EXPECT_NE(log.find("The UDP output cannot open a socket: Too many open files (the open-file limit is 44)\n"),
              std::string::npos)
        << tail;
    EXPECT_EQ(log.find("Crash handler called"), std::string::npos);
    EXPECT_EQ(d.errors().find("Sanitizer"), std::string::npos) << d.errors();
}

// A command socket that cannot be bound (its path taken by a directory)
// ends the daemon with status 1; the log names the path and the reason,
// not only the standard error, which a daemon may have lost.
TEST(DaemonExits, CommandSocketBindFailureIsNamedInTheLog) {
    DaemonHarness d;
    d.beforeStart("mkdir /run/zuvd/ZUVD");
    EXPECT_EQ(d.run({ "-f" }, 120), 1) << d.errors();
    const std::string log = logOf(d);
    EXPECT_NE(log.find("Cannot bind the command socket /run/zuvd/ZUVD: Address already in use\n"), std::string::npos)
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_NE(d.errors().find("command socket bind: Address already in use"), std::string::npos) << d.errors();
}
