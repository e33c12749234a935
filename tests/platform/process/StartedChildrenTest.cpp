// The children a piece of work starts on its thread, ended with all they
// started when the work is given up; children of other threads, and of work
// that is done, are left alone.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildSpawn.h"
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
    ~Work() { finish(); }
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
    EXPECT_FALSE(endings[0].killed) << "it ended on SIGTERM";
    EXPECT_EQ(endings[1].group, ignoring.child);
    EXPECT_TRUE(endings[1].killed) << "it outlived SIGTERM";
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
