#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace zuvtest {

// The Python HTTP peer of tests/support/http_peer.py on a free loopback
// port, stopped by the destructor. Another peer script (a path below the
// source tree) may take its place if it, too, prints its port first and
// serves until its standard input closes.
class HttpPeer {
public:
    HttpPeer();
    HttpPeer(const std::string& script, const std::vector<std::string>& args);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const noexcept { return m_port; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path) const;

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

// A test suite sharing one peer: started before its first test, stopped
// after its last.
class HttpPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_peer = new HttpPeer(); }
    static void TearDownTestSuite() {
        delete s_peer;
        s_peer = nullptr;
    }

    static HttpPeer* s_peer;
    HttpPeer& peer = *s_peer;
};

// A loopback TCP listener that accepts connections in the kernel but never
// answers, for time-out tests.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const noexcept { return m_port; }
    std::string url(const std::string& path) const;

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace zuvtest
