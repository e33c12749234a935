#include "support/TsharkCapture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/NetNamespace.h"
#include "support/TestSupport.h"

namespace zuvtest {

namespace {

// The discard port: nothing in a test listens there.
constexpr int MARKER_PORT = 9;

} // namespace

TsharkCapture::TsharkCapture(const PeerNamespace& peer, const std::string& filter, const std::string& file) :
    m_peer(peer),
    m_file(file),
    m_log(file + ".log") {
    static std::atomic<int> counter{ 0 };
    m_marker = "zuvt-capture-end-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::vector<std::string> args = {
        "ip",     "netns",
        "exec",   peer.name(),
        "tshark", "-n",
        "-i",     peer.peerIf(),
        "-f",     "(" + filter + ") or (udp dst port " + std::to_string(MARKER_PORT) + ")",
        "-w",     file
    };
    m_tshark = std::make_unique<ChildProcess>(args, m_log);
}

TsharkCapture::~TsharkCapture() = default;

bool TsharkCapture::waitStarted(int timeoutMs) {
    return waitFor([&]() { return readFile(m_log).find("Capture started") != std::string::npos; },
                   std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(50));
}

bool TsharkCapture::finish(int timeoutMs) {
    return finish("", 0, timeoutMs);
}

bool TsharkCapture::finish(const std::string& pattern, size_t count, int timeoutMs) {
    const auto whole = [&](const std::string& captured) {
        size_t seen = 0;
        for (size_t at = captured.find(pattern); seen < count && at != std::string::npos;
             at = captured.find(pattern, at + 1)) {
            seen++;
        }
        return seen >= count;
    };
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(MARKER_PORT);
    inet_pton(AF_INET, m_peer.peerAddress().c_str(), &to.sin_addr);
    // The capture child writes in blocks: markers keep coming until one of
    // them has pushed everything before it into the file.
    bool found = waitFor(
        [&]() {
            sendto(fd, m_marker.data(), m_marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            const std::string captured = readFile(m_file);
            return captured.find(m_marker) != std::string::npos && whole(captured);
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(50));
    if (fd >= 0) {
        close(fd);
    }
    m_tshark->stop(SIGINT);
    return found;
}

std::string TsharkCapture::log() const {
    return readFile(m_log);
}

} // namespace zuvtest
