// The peers the tests start (tshark, Xvfb, mosquitto) end with the process
// that started them: a test that dies without its destructors (a crash, an
// abort) leaves none of them holding ports, displays or interfaces for the
// tests that run after it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/MosquittoBroker.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "support/TsharkCapture.h"
#include "support/XvfbServer.h"

namespace {

// The parent process id and state of a process; false when it is gone.
bool readStat(pid_t pid, pid_t& parent, char& state) {
    const std::string stat = zuvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return false;
    }
    int ppid = 0;
    if (sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) != 2) {
        return false;
    }
    parent = ppid;
    return true;
}

// Every process below `root`.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all; // pid, parent
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            const pid_t pid = atoi(e->d_name);
            pid_t parent = 0;
            char state = 0;
            if (pid > 0 && readStat(pid, parent, state)) {
                all.emplace_back(pid, parent);
            }
        }
        closedir(d);
    }
    std::vector<pid_t> found{ root };
    for (size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, parent] : all) {
            if (parent == found[i]) {
                found.push_back(pid);
            }
        }
    }
    found.erase(found.begin());
    return found;
}

// Gone, or a zombie that only waits to be reaped.
bool ended(pid_t pid) {
    pid_t parent = 0;
    char state = 0;
    return !readStat(pid, parent, state) || state == 'Z';
}

// Runs `start` in a child process that then dies at once, as a crashed test
// does, leaving what it started behind; the processes it had started, or
// none when `start` failed.
std::vector<pid_t> startAndDie(const std::function<bool()>& start) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (start()) {
            for (pid_t pid : descendantsOf(getpid())) {
                const std::string line = std::to_string(pid) + "\n";
                (void)!write(fds[1], line.data(), line.size());
            }
        }
        _exit(0); // no destructor runs
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, (size_t)n);
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    std::vector<pid_t> pids;
    for (const char* p = text.c_str(); *p;) {
        char* end = nullptr;
        const long pid = strtol(p, &end, 10);
        if (end == p) {
            break;
        }
        pids.push_back((pid_t)pid);
        p = end;
    }
    return pids;
}

} // namespace

TEST(PeersOfADeadTest, EndWithIt) {
    zuvtest::PeerNamespace peer(40);
    ASSERT_TRUE(peer.ok());
    zuvtest::TempDir dir;
    struct Case {
        const char* what;
        std::function<bool()> start; // in the dying process: leaks what it starts
    };
    const Case cases[] = {
        { "tshark",
          [&] {
              auto* capture = new zuvtest::TsharkCapture(peer, "udp port 9", dir.file("capture.pcapng"));
              return capture->waitStarted();
          } },
        { "Xvfb", [] { return !(new zuvtest::XvfbServer())->display().empty(); } },
        { "mosquitto", [] { return (new zuvtest::MosquittoBroker())->start(); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<pid_t> left = startAndDie(c.start);
        ASSERT_FALSE(left.empty()) << "it did not start";
        const bool allEnded = zuvtest::waitFor(
            [&] {
                for (pid_t pid : left) {
                    if (!ended(pid)) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(allEnded) << "it outlived the process that started it";
        for (pid_t pid : left) {
            if (!ended(pid)) {
                kill(pid, SIGKILL);
            }
        }
    }
}
