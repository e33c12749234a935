/*
 * Opens a pseudo-terminal and drains its master on a background thread, storing each read as a
 * timestamped chunk and writing back any one-byte answers configured for the bytes seen. The
 * constructor starts that thread last, so a failed set-up leaves m_master at -1 and no thread to
 * join. The thread and the callers share the chunks, the running total and the answers under
 * m_lock, while the reading and stop flags are atomics. A separate function hands captured bytes
 * to a Python decoder through a temporary file.
 */
#include "support/PtyPeer.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace zuvtest {

namespace {
int64_t monotonicMicros() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
} // namespace

PtyPeer::PtyPeer() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) < 0 || unlockpt(m_master) < 0) {
        if (m_master >= 0) {
            close(m_master);
        }
        m_master = -1;
        return;
    }
    char name[128] = {};
    if (ptsname_r(m_master, name, sizeof(name)) != 0) {
        close(m_master);
        m_master = -1;
        return;
    }
    // Drops the leading "/dev/", so "/dev/pts/3" is kept as "pts/3"; path() puts the prefix back.
    m_device = std::string(name).substr(strlen("/dev/"));
    m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Non-blocking, so neither a read nor a reply written to a full pty can hold the thread and
    // stall the join in the destructor.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_thread = std::thread([this] { run(); });
}

PtyPeer::~PtyPeer() {
    // The thread polls and reads m_master, so it has to be joined before the descriptors are
    // closed.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_slave >= 0) {
        close(m_slave);
    }
    if (m_master >= 0) {
        close(m_master);
    }
}

void PtyPeer::setReading(bool reading) {
    m_reading = reading;
}

void PtyPeer::answer(uint8_t trigger, uint8_t reply) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answers[trigger] = reply;
}

void PtyPeer::run() {
    uint8_t buffer[65536];
    while (!m_stop) {
        if (!m_reading) {
            usleep(2000);
            continue;
        }
        struct pollfd p = { m_master, POLLIN, 0 };
        // The 20 ms limit bounds how long an idle line delays noticing m_stop or a change of
        // m_reading.
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
            continue;
        }
        const ssize_t n = read(m_master, buffer, sizeof(buffer));
        if (n <= 0) {
            continue;
        }
        // Replies are collected under the lock but written after it is released, one for each
        // matching byte and in arrival order.
        std::vector<uint8_t> replies;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_chunks.push_back({ monotonicMicros(), std::vector<uint8_t>(buffer, buffer + n) });
            m_total += static_cast<size_t>(n);
            for (ssize_t i = 0; i < n; ++i) {
                auto a = m_answers.find(buffer[i]);
                if (a != m_answers.end()) {
                    replies.push_back(a->second);
                }
            }
        }
        if (!replies.empty()) {
            (void)!write(m_master, replies.data(), replies.size());
        }
    }
}

bool PtyPeer::waitForBytes(size_t count, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(m_lock);
            return m_total >= count;
        },
        timeout);
}

std::vector<uint8_t> PtyPeer::bytes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<uint8_t> all;
    all.reserve(m_total);
    for (const auto& c : m_chunks) {
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    }
    return all;
}

std::vector<PtyPeer::Chunk> PtyPeer::chunks() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_chunks;
}

void PtyPeer::clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_chunks.clear();
    m_total = 0;
}

std::string DecodeSerialBytes(const std::vector<uint8_t>& bytes, const std::string& protocol, const std::string& args) {
    TempDir dir;
    const std::string input = dir.file("wire.bin");
    writeFile(input, std::string(bytes.begin(), bytes.end()));
    int status = -1;
    std::string out = CommandOutput(
        "python3 " + sourceDir() + "/tests/support/serial_decode.py " + protocol + " " + input + " " + args, &status);
    // A non-zero exit status gives an empty string, whatever the script printed.
    return status == 0 ? out : std::string();
}

} // namespace zuvtest
