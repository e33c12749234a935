/*
 * Puts itself in place as the serial port I/O for its lifetime, logging each operation with a
 * monotonic time and passing all but clearRTS on to m_kernel. The log is shared under m_lock and
 * can be copied out as events or rendered as JSON.
 */
#include "support/RecordingSerialPort.h"

#include <time.h>

namespace zuvtest {

namespace {
int64_t monotonicMicros() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
} // namespace

RecordingSerialPort::RecordingSerialPort() {
    SetSerialPortIO(this);
}

RecordingSerialPort::~RecordingSerialPort() {
    SetSerialPortIO(nullptr);
}

// The time is taken while the lock is held, so events stay in time order even when several threads
// log. Null data gives an event with no bytes.
void RecordingSerialPort::note(const std::string& op, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back({ op, monotonicMicros(), p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>() });
}

int RecordingSerialPort::open(const std::string& path, int flags) {
    note("open");
    return m_kernel.open(path, flags);
}

// Logged after the call, unlike the other operations, because only the result tells how many bytes
// were accepted: if 3 of 10 are taken, the event holds those 3, and a failed or empty write leaves
// no event.
ssize_t RecordingSerialPort::write(int fd, const void* data, size_t length) {
    const ssize_t n = m_kernel.write(fd, data, length);
    if (n > 0) {
        note("write", data, static_cast<size_t>(n));
    }
    return n;
}

int RecordingSerialPort::setBreak(int fd, bool on) {
    note(on ? "breakOn" : "breakOff");
    return m_kernel.setBreak(fd, on);
}

// Only logged and reported as successful; the descriptor is not touched.
int RecordingSerialPort::clearRTS(int) {
    note("clearRTS");
    return 0;
}

int RecordingSerialPort::drain(int fd) {
    note("drain");
    return m_kernel.drain(fd);
}

int RecordingSerialPort::close(int fd) {
    note("close");
    return m_kernel.close(fd);
}

std::vector<RecordingSerialPort::Event> RecordingSerialPort::events() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

// Builds an array in logged order, such as [{"op":"write","us":1500,"bytes":[1,2]}]; operations
// without data get an empty bytes array.
std::string RecordingSerialPort::timelineJson() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string out = "[";
    for (size_t i = 0; i < m_events.size(); ++i) {
        const auto& e = m_events[i];
        out += (i ? "," : "") + std::string("{\"op\":\"") + e.op + "\",\"us\":" + std::to_string(e.micros) +
               ",\"bytes\":[";
        for (size_t k = 0; k < e.bytes.size(); ++k) {
            out += (k ? "," : "") + std::to_string(e.bytes[k]);
        }
        out += "]}";
    }
    return out + "]";
}

} // namespace zuvtest
