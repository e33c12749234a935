#include "support/HttpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/TestSupport.h"

namespace zuvtest {

HttpPeer* HttpPeerTest::s_peer = nullptr;

HttpPeer::HttpPeer() : HttpPeer("tests/support/http_peer.py", {}) {
}

HttpPeer::HttpPeer(const std::string& script, const std::vector<std::string>& args) {
    const std::string path = sourceDir() + "/" + script;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<const char*> argv = { "python3", path.c_str() };
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        // dup2 clears close-on-exec on the copies, while the original pipe ends close at exec. So
        // the child holds no write end of its own input, and closing m_stdin reaches it as end of
        // file.
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(in[0]);
    // With this end still open here, a script that died before printing its port would leave
    // fscanf waiting for good.
    close(out[1]);
    m_stdin = in[1];
    FILE* f = fdopen(out[0], "r");
    if (!f || fscanf(f, "%d", &m_port) != 1) {
        if (f) {
            fclose(f);
        }
        throw std::runtime_error("HTTP peer did not start");
    }
    fclose(f);
}

HttpPeer::~HttpPeer() {
    if (m_stdin >= 0) {
        close(m_stdin); // the peer exits when its input closes
    }
    if (m_pid > 0) {
        int status;
        if (waitpid(m_pid, &status, 0) < 0) {
            kill(m_pid, SIGKILL);
        }
    }
}

std::string HttpPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Port 0 in the zeroed address lets the kernel choose one, and getsockname reads it back.
SilentListener::SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) || listen(m_fd, 16) ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len)) {
        throw std::runtime_error("silent listener failed");
    }
    m_port = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

std::string SilentListener::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

} // namespace zuvtest
