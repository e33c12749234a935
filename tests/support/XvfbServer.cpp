/*
 * Starts Xvfb as a child process and learns its display number through a pipe. The constructor
 * blocks until a full line arrives, the pipe ends or about twenty seconds pass, and the destructor
 * ends the child through the same stop() a test may call earlier.
 */
#include "support/XvfbServer.h"

#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zuvtest {

XvfbServer::XvfbServer(const std::string& screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // Only the write end goes to the server, which writes the display
    // number on it once it accepts clients.
    fcntl(fds[1], F_SETFD, 0);
    m_process = std::make_unique<ChildProcess>(std::vector<std::string>{ "Xvfb", "-displayfd", std::to_string(fds[1]),
                                                                         "-screen", "0", screen, "-nolisten", "tcp",
                                                                         "-noreset" },
                                               m_dir.file("xvfb.log"));
    // The parent has to drop its own write end, or read() would not report end of file when the
    // server exits early.
    close(fds[1]);

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{ fds[0], POLLIN, 0 };
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break; // the server ended before it was ready
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    const size_t end = text.find('\n');
    // Digits without their newline may be cut short, so they are not taken and the display stays
    // empty.
    if (end != std::string::npos && end > 0) {
        m_display = ":" + text.substr(0, end);
    }
}

XvfbServer::~XvfbServer() {
    stop();
}

void XvfbServer::stop() {
    if (m_process) {
        m_process->stop();
    }
}

} // namespace zuvtest
