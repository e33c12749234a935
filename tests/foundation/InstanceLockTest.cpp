// The lock that keeps a second copy of a program from starting: held while
// its holder lives, named by the holder's process id, free again when the
// holder is gone (a crash leaves nothing stale behind).
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "InstanceLock.h"
#include "support/TestSupport.h"

using zuvtest::TempDir;
using zuvtest::writeFile;

TEST(InstanceLock, HeldWhileItsHolderLivesAndFreeWhenItEnds) {
    TempDir dir;
    const std::string path = dir.file("run/program.lock"); // its directory is made
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        InstanceLock lock;
        const char taken = lock.take(path) == InstanceLock::Result::Taken ? 'y' : 'n';
        (void)!write(ready[1], &taken, 1);
        char c;
        (void)!read(done[0], &c, 1); // until the test is done with it
        _exit(0);
    }
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'y');

    InstanceLock second;
    EXPECT_EQ(second.take(path), InstanceLock::Result::HeldByOther);
    EXPECT_EQ(second.holder(), holder);
    EXPECT_EQ(second.refusal("prog"), "Another prog is running already (process " + std::to_string(holder) +
                                          ", holding " + path + "); this one does not start");

    // Ended without a word, as by a crash.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    InstanceLock third;
    EXPECT_EQ(third.take(path), InstanceLock::Result::Taken);
    EXPECT_EQ(std::stol(zuvtest::readFile(path)), (long)getpid());
    for (int fd : { ready[0], ready[1], done[0], done[1] }) {
        close(fd);
    }

    writeFile(dir.file("plain"), "");
    InstanceLock broken;
    EXPECT_EQ(broken.take(dir.file("plain/program.lock")), InstanceLock::Result::Failed);
    EXPECT_NE(broken.refusal("prog").find("Cannot make sure no other prog runs: cannot open"), std::string::npos);
}
