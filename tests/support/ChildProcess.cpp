#include "support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace zuvtest {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& outputFile) {
    // Everything exec needs is built before the fork.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Ends with the test, however the test ends: a crashed one would
        // leave its peers holding ports and displays for the next. (Kept
        // across the exec of the wrappers, ip netns exec and nsenter.)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127); // the test ended before the line above
        }
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (out >= 0) {
        close(out);
    }
    m_pid = pid;
}

ChildProcess::~ChildProcess() {
    stop();
}

int ChildProcess::stop(int signal) {
    if (m_pid <= 0) {
        return -1;
    }
    kill(m_pid, signal);
    int status = 0;
    if (!waitFor([&] { return waitpid(m_pid, &status, WNOHANG) != 0; }, std::chrono::seconds(5),
                 std::chrono::milliseconds(20))) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace zuvtest
