#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "SerialPortIO.h"

namespace zuvtest {

// Port calls that go to the kernel (a pseudo-terminal in tests) and are
// recorded with their monotonic time, so a test sees the breaks, drains and
// RTS changes a pty does not carry. RTS always succeeds here: a pty has no
// modem lines. Installed for its lifetime.
class RecordingSerialPort : public SerialPortIO {
public:
    struct Event {
        std::string op; // "open", "write", "breakOn", "breakOff", "clearRTS", "drain", "close"
        int64_t micros;
        std::vector<uint8_t> bytes; // what a write took
    };

    RecordingSerialPort();
    ~RecordingSerialPort() override;

    int open(const std::string& path, int flags) override;
    ssize_t write(int fd, const void* data, size_t length) override;
    int setBreak(int fd, bool on) override;
    int clearRTS(int fd) override;
    int drain(int fd) override;
    int close(int fd) override;

    std::vector<Event> events() const;
    // The timeline as JSON for the line decoder: [{"op", "us", "bytes"}].
    std::string timelineJson() const;

private:
    void note(const std::string& op, const void* data = nullptr, size_t length = 0);

    KernelSerialPortIO m_kernel;
    mutable std::mutex m_lock;
    std::vector<Event> m_events;
};

} // namespace zuvtest
