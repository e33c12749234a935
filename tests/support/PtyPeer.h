#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zuvtest {

// A pseudo-terminal standing in for a serial device: an output opens the
// slave by its name below /dev ("pts/N") and the peer reads the master on
// a thread of its own, keeping every byte with the monotonic time it came.
// The peer also holds the slave open, so the master never sees a hang-up
// while outputs open and close it.
class PtyPeer {
public:
    struct Chunk {
        int64_t micros; // monotonic
        std::vector<uint8_t> bytes;
    };

    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ok() const noexcept { return m_master >= 0; }
    // The device name an output is configured with, e.g. "pts/3".
    const std::string& device() const noexcept { return m_device; }
    std::string path() const { return "/dev/" + m_device; }

    // Stops reading (the peer stalls and the pty fills) or starts again.
    void setReading(bool reading);
    // Writes reply to the line whenever the byte trigger arrives.
    void answer(uint8_t trigger, uint8_t reply);

    // Waits until at least count bytes came; false at the time-out.
    bool waitForBytes(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::vector<uint8_t> bytes() const;
    std::vector<Chunk> chunks() const;
    void clear();

private:
    void run();

    int m_master = -1;
    int m_slave = -1;
    std::string m_device;
    std::map<uint8_t, uint8_t> m_answers;
    mutable std::mutex m_lock;
    std::vector<Chunk> m_chunks;
    size_t m_total = 0;
    std::atomic<bool> m_reading{ true };
    std::atomic<bool> m_stop{ false };
    std::thread m_thread;
};

// Decodes bytes with the python3 decoder of the serial protocols
// (tests/support/serial_decode.py): the decoder's JSON answer, null when it
// failed. protocol and args as the script takes them.
std::string DecodeSerialBytes(const std::vector<uint8_t>& bytes, const std::string& protocol,
                              const std::string& args = "");

} // namespace zuvtest
