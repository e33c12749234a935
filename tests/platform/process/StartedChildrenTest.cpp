// The children a piece of work starts on its thread, ended with all they
// started when the work is given up; children of other threads, and of work
// that is done, are left alone.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildSpawn.h"
#include "ProcessTree.h"
#include "support/TestSupport.h"

namespace {

ChildSpec shell(const std::string& script) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = { "sh", "-c", script };
    return spec;
}

// Processes of the group that have not ended (zombies have ended).
int liveMembers(pid_t group) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string stat = zuvtest::readFile(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) {
            continue;
        }
        // After the name: state, parent, group.
        char state = 0;
        int parent = 0;
        int pgrp = 0;
        if (sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
            state != 'Z') {
            ++count;
        }
    }
    return count;
}

// Work on a thread of its own that records its children: it starts the
// child and waits for it as a plug-in command does, then tries to start one
// more (which a given-up record refuses) and ends; or it ends at once,
// leaving its child running.
class Work {
public:
    Work(ChildSpec spec, bool endAtOnce) {
        thread = std::thread([this, spec, endAtOnce] {
            record.Begin();
            int error = 0;
            const pid_t pid = SpawnChild(spec, &error);
            if (endAtOnce) {
                record.End();
                started.set_value(pid);
                return;
            }
            started.set_value(pid);
            WaitForChild(pid);
            another = SpawnChild(shell("exit 0"), &error);
            refusal = error;
            record.End();
        });
        child = started.get_future().get();
    }
    // A test that fails before the work was given up ends it here, and so
    // does not wait for it for ever.
    ~Work() {
        if (thread.joinable() && child > 0) {
            kill(-child, SIGKILL);
        }
        finish();
    }
    // Once the work has ended.
    void finish() {
        if (thread.joinable()) {
            thread.join();
        }
    }

    StartedChildren record;
    pid_t child = -1;
    pid_t another = 0;
    int refusal = 0;

private:
    std::promise<pid_t> started;
    std::thread thread;
};

} // namespace

TEST(StartedChildren, GivenUpWorkHasItsGroupsEndedAndStartsNoMore) {
    // Obeys SIGTERM.
    Work obeying(shell("exec /bin/sleep 600"), false);
    // Ignores SIGTERM, and so does all it starts.
    Work ignoring(shell("trap '' TERM; /bin/sleep 600 & while :; do /bin/sleep 1; done"), false);
    // Done before the stop: its child runs on as any other.
    Work done(shell("exec /bin/sleep 600"), true);
    // Not recorded at all.
    const pid_t other = SpawnChild(shell("exec /bin/sleep 600"));
    ASSERT_GT(obeying.child, 0);
    ASSERT_GT(ignoring.child, 0);
    ASSERT_GT(done.child, 0);
    ASSERT_GT(other, 0);
    EXPECT_EQ(getpgid(obeying.child), obeying.child) << "a recorded child leads a group of its own";
    EXPECT_EQ(getpgid(other), getpgid(0)) << "a child of a thread that records nothing stays in our group";
    ASSERT_TRUE(zuvtest::waitFor([&] { return liveMembers(ignoring.child) == 3; }, std::chrono::seconds(20)))
        << "the shell, its sleep and the loop's sleep";

    const auto endings =
        StartedChildren::EndGroups({ &obeying.record, &ignoring.record, &done.record }, std::chrono::seconds(1));
    ASSERT_EQ(endings.size(), 2u) << "the groups of the work under way";
    EXPECT_EQ(endings[0].group, obeying.child);
    EXPECT_EQ(endings[0].command, "sh -c exec /bin/sleep 600");
    EXPECT_FALSE(endings[0].tree.killed) << "it ended on SIGTERM";
    EXPECT_EQ(endings[1].group, ignoring.child);
    EXPECT_TRUE(endings[1].tree.killed) << "it outlived SIGTERM";
    for (const auto& e : endings) {
        EXPECT_TRUE(e.tree.outside.empty()) << e.command << ": all it started stayed in its group";
        EXPECT_TRUE(e.tree.left.empty()) << e.command;
    }
    EXPECT_TRUE(zuvtest::waitFor([&] { return liveMembers(ignoring.child) == 0; }, std::chrono::seconds(20)))
        << "what the child started is gone with it";
    EXPECT_EQ(liveMembers(obeying.child), 0);

    obeying.finish();
    ignoring.finish();
    EXPECT_EQ(obeying.another, -1);
    EXPECT_EQ(obeying.refusal, ECANCELED) << "work given up starts no more children";
    EXPECT_EQ(ignoring.refusal, ECANCELED);
    EXPECT_EQ(kill(done.child, 0), 0) << "the child of work that was done runs on";
    EXPECT_EQ(kill(other, 0), 0) << "a child of another thread runs on";

    // Begun again (the next piece of work on that thread), it takes children.
    obeying.record.Begin();
    const pid_t again = SpawnChild(shell("exec /bin/sleep 600"));
    obeying.record.End();
    ASSERT_GT(again, 0);
    EXPECT_EQ(getpgid(again), again);
    for (pid_t pid : { again, done.child, other }) {
        kill(pid, SIGKILL);
        WaitForChild(pid);
    }
}

namespace {

// The processes whose command line holds the text and that have not ended,
// but the one excepted; only those of that command name when one is given.
std::vector<pid_t> runningNaming(const std::string& text, pid_t except = 0, const char* command = nullptr) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        ProcessEntry e;
        if (zuvtest::readFile(entry.path().string() + "/cmdline").find(text) != std::string::npos &&
            ReadProcessEntry(std::stoi(name), e) && e.state != 'Z' && e.state != 'X' && e.pid != except &&
            (!command || e.name == command)) {
            found.push_back(e.pid);
        }
    }
    return found;
}

void killAllNaming(const std::string& text) {
    for (int round = 0; round < 10; ++round) {
        const std::vector<pid_t> left = runningNaming(text);
        if (left.empty()) {
            return;
        }
        for (pid_t pid : left) {
            kill(pid, SIGKILL);
        }
        zuvtest::waitFor([&] { return runningNaming(text).empty(); }, std::chrono::seconds(5));
    }
}

// A text no other process's command line holds: a sleep of this many
// seconds names it.
std::string uniqueSleep() {
    static int serial = 0;
    return "600." + std::to_string(getpid()) + std::to_string(++serial);
}

// The script with each SLEEP in it replaced by the sleep's argument.
std::string withSleep(std::string script, const std::string& sleep) {
    for (std::size_t at = script.find("SLEEP"); at != std::string::npos; at = script.find("SLEEP")) {
        script.replace(at, 5, sleep);
    }
    return script;
}

} // namespace

// What a script starts and sends out of its group (a session of its own, a
// group of its own, an orphan of a double fork) is ended with it, and said:
// the child keeps the orphans of what it starts below it, where the ending
// finds them.
TEST(StartedChildren, WhatLeftTheGroupIsEndedWithItAndNamed) {
    struct Case {
        const char* what;
        std::string script; // SLEEP stands for a sleep that names the case
        std::size_t outside;
    };
    const std::vector<Case> cases = {
        { "a session of its own", "/usr/bin/setsid /bin/sleep SLEEP; exit 0", 1 },
        { "setsid -f", "/usr/bin/setsid -f /bin/sleep SLEEP; while :; do /bin/sleep 1; done", 1 },
        { "a double fork", "( /usr/bin/setsid /bin/sleep SLEEP & ); while :; do /bin/sleep 1; done", 1 },
        { "a group of its own",
          "/usr/bin/python3 -c 'import os, time\nos.setpgid(0, 0)\nif os.fork() == 0:\n    os.setsid()\n    "
          "os.execv(\"/bin/sleep\", [\"sleep\", \"SLEEP\"])\nos.execv(\"/bin/sleep\", [\"sleep\", \"SLEEP\"])'; "
          "exit 0",
          2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sleep = uniqueSleep();
        Work work(shell(withSleep(c.script, sleep)), false);
        ASSERT_GT(work.child, 0);
        const auto sleeps = [&] { return runningNaming(sleep, work.child, "sleep"); };
        ASSERT_TRUE(zuvtest::waitFor([&] { return sleeps().size() == c.outside; }, std::chrono::seconds(20)))
            << sleeps().size();
        const std::vector<pid_t> away = sleeps();
        for (pid_t pid : away) {
            ProcessEntry e;
            ASSERT_TRUE(ReadProcessEntry(pid, e));
            EXPECT_NE(e.group, work.child) << "it left the group";
        }

        const auto endings = StartedChildren::EndGroups({ &work.record }, std::chrono::seconds(1));
        ASSERT_EQ(endings.size(), 1u);
        EXPECT_TRUE(runningNaming(sleep).empty()) << "what left the group outlived the ending";
        std::set<pid_t> named;
        for (const EndedTree::Process& p : endings[0].tree.outside) {
            named.insert(p.pid);
            EXPECT_FALSE(p.killed) << p.pid << " " << p.name << " ended on SIGTERM";
        }
        for (pid_t pid : away) {
            EXPECT_EQ(named.count(pid), 1u) << pid << " is not named among what was outside the group";
        }
        EXPECT_TRUE(endings[0].tree.left.empty());
        EXPECT_EQ(endings[0].tree.unfollowed, 0u);
        work.finish();
        killAllNaming(sleep);
    }
}

// Scripts that fork without end, or fork again when told to end, out of
// their groups: the ending stops them before it signals, so that what they
// fork meanwhile is ended too, and returns; with too little room to follow
// them all it says how many it could not follow.
TEST(StartedChildren, ScriptsThatForkWithoutEndDoNotHoldTheEnding) {
    struct Case {
        const char* what;
        std::string script;
        std::size_t atLeast; // processes naming it before the ending
        TreeBounds bounds;
        bool allEnded;
    };
    const char* spawner = "while :; do /usr/bin/setsid -f /bin/sleep SLEEP; /bin/sleep 0.01; done";
    // Deaf to SIGTERM, and sends off a helper in a session of its own when
    // told to end.
    const char* sendsOff = "( /usr/bin/setsid /bin/sh -c 'trap \"/usr/bin/setsid -f /bin/sleep SLEEP\" TERM; "
                           "while :; do /bin/sleep 1; done' SLEEP & ); while :; do /bin/sleep 1; done";
    // Two forks at each of six levels, each child in a session of its own
    // and orphaned by a double fork: 127 processes.
    const char* tree = "/usr/bin/python3 -c 'import os, sys, time\n"
                       "for level in range(6):\n"
                       "    for side in range(2):\n"
                       "        if os.fork() == 0:\n"
                       "            os.setsid()\n"
                       "            if os.fork() != 0:\n"
                       "                os._exit(0)\n"
                       "            break\n"
                       "    else:\n"
                       "        break\n"
                       "while True: time.sleep(1)' SLEEP; while :; do /bin/sleep 1; done";
    TreeBounds narrow;
    narrow.processes = 8;
    const std::vector<Case> cases = {
        { "forking without end", spawner, 20, {}, true },
        { "sending off a helper when told to end", sendsOff, 1, {}, true },
        { "a tree of double forks", tree, 127, {}, true },
        { "more than it may follow", spawner, 20, narrow, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sleep = uniqueSleep();
        Work work(shell(withSleep(c.script, sleep)), false);
        ASSERT_GT(work.child, 0);
        ASSERT_TRUE(zuvtest::waitFor([&] { return runningNaming(sleep, work.child).size() >= c.atLeast; },
                                     std::chrono::seconds(60)))
            << runningNaming(sleep, work.child).size();

        const auto endings = StartedChildren::EndGroups({ &work.record }, std::chrono::milliseconds(500), c.bounds);
        ASSERT_EQ(endings.size(), 1u);
        const EndedTree& tree = endings[0].tree;
        const std::size_t left = runningNaming(sleep).size();
        if (c.allEnded) {
            EXPECT_EQ(left, 0u) << "processes of it outlived the ending";
            EXPECT_TRUE(tree.left.empty());
            EXPECT_EQ(tree.unfollowed, 0u);
            EXPECT_FALSE(tree.outside.empty());
        } else {
            EXPECT_GT(tree.unfollowed, 0u) << "it did not say it could not follow them all";
            EXPECT_LE(tree.outside.size(), c.bounds.processes);
        }
        work.finish();
        killAllNaming(sleep);
    }
}

// A child of work that records its children starts as any other: its
// status is its own, a failure to start is the caller's error, its output
// goes where it was asked to, it holds no descriptor but 0-2 and no handler
// or blocked signal of ours; and it keeps the orphans of what it starts.
TEST(StartedChildren, ARecordedChildStartsAsAnyOtherAndKeepsItsOrphans) {
    // Statuses are kept for us to read (other tests have the kernel reap
    // children, as the daemon does).
    struct sigaction keep = {};
    keep.sa_handler = SIG_DFL;
    sigemptyset(&keep.sa_mask);
    struct sigaction reaping = {};
    sigaction(SIGCHLD, &keep, &reaping);
    StartedChildren record;
    std::thread([&] {
        record.Begin();
        struct Status {
            const char* script;
            int status;
        };
        for (const Status& s : { Status{ "exit 0", 0 }, Status{ "exit 3", 3 },
                                 Status{ "/usr/bin/setsid -f /bin/sleep 0.2; exit 5", 5 } }) {
            SCOPED_TRACE(s.script);
            const pid_t pid = SpawnChild(shell(s.script));
            ASSERT_GT(pid, 0);
            int raw = 0;
            ASSERT_EQ(waitpid(pid, &raw, 0), pid);
            ASSERT_TRUE(WIFEXITED(raw));
            EXPECT_EQ(WEXITSTATUS(raw), s.status);
        }

        int error = 0;
        ChildSpec missing = shell("exit 0");
        missing.program = "/nonexistent/program";
        EXPECT_EQ(SpawnChild(missing, &error), -1);
        EXPECT_EQ(error, ENOENT);
        ChildSpec nowhere = shell("exit 0");
        nowhere.directory = "/nonexistent/directory";
        error = 0;
        EXPECT_EQ(SpawnChild(nowhere, &error), -1);
        EXPECT_EQ(error, ENOENT);

        // What it sees of itself: its directory, its descriptors, its
        // signals, and the parent of a process it orphaned.
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(devNull, 0);
        // Without close-on-exec, under a number no program opens by itself.
        const int stray = fcntl(devNull, F_DUPFD, 100);
        close(devNull);
        ASSERT_GE(stray, 100);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction before = {};
        sigaction(SIGUSR2, &ignore, &before);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        ChildSpec look = shell("pwd; ls /proc/self/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status; "
                               "o=$( ( /bin/sleep 5 >/dev/null 2>&1 & echo $! ) ); "
                               "echo \"orphan parent $(cut -d' ' -f4 /proc/$o/stat) self $$\"; kill $o");
        look.directory = "/tmp";
        look.standardOutput = pipeEnds[1];
        const pid_t pid = SpawnChild(look);
        pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
        sigaction(SIGUSR2, &before, nullptr);
        close(stray);
        close(pipeEnds[1]);
        ASSERT_GT(pid, 0);
        std::string seen;
        char buffer[4096];
        for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0;) {
            seen.append(buffer, (size_t)n);
        }
        close(pipeEnds[0]);
        waitpid(pid, nullptr, 0);
        record.End();
        EXPECT_EQ(seen.rfind("/tmp\n", 0), 0u) << seen;
        EXPECT_EQ(seen.find("\n" + std::to_string(stray) + "\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("SigBlk:\t0000000000000000"), std::string::npos) << seen;
        EXPECT_NE(seen.find("SigIgn:\t0000000000000000"), std::string::npos) << seen;
        EXPECT_NE(seen.find("orphan parent " + std::to_string(pid) + " self " + std::to_string(pid)), std::string::npos)
            << "the orphan was not kept below it\n"
            << seen;
    }).join();
    sigaction(SIGCHLD, &reaping, nullptr);
}

// A look at the processes keeps to its bounds.
TEST(ProcessTable, ALookKeepsToItsBounds) {
    std::vector<ProcessEntry> table;
    ASSERT_TRUE(ReadProcessTable(table, 100000, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    ASSERT_GT(table.size(), 2u);
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [](const ProcessEntry& e) {
        return e.pid == getpid() && e.parent == getppid() && e.group == getpgid(0) && e.session == getsid(0);
    })) << "this process, as it is";
    EXPECT_FALSE(ReadProcessTable(table, 2, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_FALSE(ReadProcessTable(table, 100000, std::chrono::steady_clock::now()));
    EXPECT_TRUE(table.empty());
}
