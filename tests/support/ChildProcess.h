#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace zuvtest {

// A program started for a test, its output sent to a file; stopped with
// SIGTERM (SIGKILL after 5 s) by stop() or the destructor, and sent SIGTERM
// when the thread that started it ends (the test process crashed, say): so
// start children on a thread that lives as long as they should.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, const std::string& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const noexcept { return m_pid > 0; }
    // Sends the signal and waits for the end; the exit status or -1.
    int stop(int signal = 15);

private:
    pid_t m_pid = -1;
};

} // namespace zuvtest
