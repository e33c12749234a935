/*
 * Writes frames to a non-blocking descriptor and carries the unwritten tail of a frame over to
 * later calls. send first lets finish push out the tail held in m_rest; only then does writeSome
 * start the new frame, and what the port does not take becomes the next tail. Deadlines use the
 * monotonic clock, so setting the system time does not stretch or cut a wait. User warnings are
 * raised once per writer, while the write-error log line is armed again after a frame goes out
 * whole.
 */
#include "SerialFrameWriter.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <time.h>

#include "SerialPortIO.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "log.h"

namespace {

int64_t nowMicros() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Waits until the port takes data or the deadline passes.
void waitWritable(int fd, int64_t deadline) {
    const int64_t left = deadline - nowMicros();
    if (left <= 0) {
        return;
    }
    struct pollfd p = { fd, POLLOUT, 0 };
    // ppoll takes seconds and nanoseconds: 1500000 microseconds left become 1 s and 500000000 ns.
    struct timespec ts = { static_cast<time_t>(left / 1000000), static_cast<long>((left % 1000000) * 1000) };
    ppoll(&p, 1, &ts, nullptr);
}

} // namespace

// Missing or unknown characters fall back to 8 data bits, no parity and one stop bit. "7E1" gives
// 1 + 7 + 1 + 1 = 10, and an empty mode gives 1 + 8 + 0 + 1 = 10.
int SerialBitsPerChar(const std::string& mode) {
    int data = 8;
    if (!mode.empty() && mode[0] >= '5' && mode[0] <= '7') {
        data = mode[0] - '0';
    }
    const int parity = mode.size() > 1 && (mode[1] == 'O' || mode[1] == 'E') ? 1 : 0;
    const int stop = mode.size() > 2 && mode[2] == '2' ? 2 : 1;
    return 1 + data + parity + stop;
}

// A baud of zero or less is stored as 1, because wireMicros divides by it.
SerialFrameWriter::SerialFrameWriter(std::string label, int baud, const std::string& mode) :
    m_label(std::move(label)),
    m_baud(baud > 0 ? baud : 1),
    m_bitsPerChar(SerialBitsPerChar(mode)) {
}

int64_t SerialFrameWriter::wireMicros(size_t length) const noexcept {
    // Widened to 64 bits before multiplying: 513 bytes of 11 bits at 250000 baud make 5643000000 /
    // 250000 = 22572 microseconds, and that product does not fit in 32 bits.
    return static_cast<int64_t>(length) * m_bitsPerChar * 1000000 / m_baud;
}

void SerialFrameWriter::checkFrameTime(size_t length) {
    if (m_frameTimeWarned) {
        return;
    }
    const int64_t wire = wireMicros(length);
    const int frame = OutputPump::FrameIntervalUs();
    if (frame > 0 && wire > frame) {
        m_frameTimeWarned = true;
        const std::string text = m_label + ": " + std::to_string(length) + " bytes take " +
                                 std::to_string(wire / 1000) + " ms on the line at " + std::to_string(m_baud) +
                                 " baud, more than a frame (" + std::to_string(frame / 1000) +
                                 " ms); frames will be dropped";
        LogWarn(VB_CHANNELOUT, "%s\n", text.c_str());
        WarningHolder::AddWarning(text);
    }
}

size_t SerialFrameWriter::writeSome(int fd, const uint8_t* data, size_t length, int64_t deadline, bool& failed) {
    SerialPortIO& io = serialPortIO();
    size_t done = 0;
    failed = false;
    while (done < length) {
        const ssize_t n = io.write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A full port is not a failure: failed stays false and the caller deals with the rest.
        // With a wait of 0 the deadline has already passed here, so the loop ends without polling.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (nowMicros() >= deadline) {
                break;
            }
            waitWritable(fd, deadline);
            continue;
        }
        if (!m_errorLogged) {
            m_errorLogged = true;
            LogErr(VB_CHANNELOUT, "%s: write failed: %s\n", m_label.c_str(), strerror(errno));
        }
        failed = true;
        break;
    }
    return done;
}

bool SerialFrameWriter::finish(int fd, int64_t waitMicros) {
    if (m_restOffset >= m_rest.size()) {
        return true;
    }
    bool failed = false;
    m_restOffset +=
        writeSome(fd, m_rest.data() + m_restOffset, m_rest.size() - m_restOffset, nowMicros() + waitMicros, failed);
    if (failed) {
        // The device went away: what is left can never follow.
        reset();
        // True although bytes were discarded, because nothing is pending any more. send then tries
        // its own frame, and that write shows whether the port still fails.
        return true;
    }
    if (m_restOffset < m_rest.size()) {
        return false;
    }
    reset();
    return true;
}

// The first drop raises the user warning; after that a log line appears only when the total
// reaches a multiple of 1000.
void SerialFrameWriter::countDrop() {
    const uint64_t count = ++m_dropped;
    if (!m_dropWarned) {
        m_dropWarned = true;
        const std::string text = m_label + ": the device is not taking data; whole frames are dropped";
        LogWarn(VB_CHANNELOUT, "%s\n", text.c_str());
        WarningHolder::AddWarning(text);
    } else if (count % 1000 == 0) {
        LogWarn(VB_CHANNELOUT, "%s: %llu frames dropped\n", m_label.c_str(), (unsigned long long)count);
    }
}

void SerialFrameWriter::reset() noexcept {
    m_rest.clear();
    m_restOffset = 0;
}

SerialFrameWriter::Result SerialFrameWriter::send(int fd, const uint8_t* data, size_t length, int64_t waitMicros) {
    if (fd < 0) {
        return Result::Failed;
    }
    // Taken before finish runs, so time spent on the old tail counts against the new frame instead
    // of doubling the wait.
    const int64_t deadline = nowMicros() + waitMicros;
    if (!finish(fd, waitMicros)) {
        countDrop();
        return Result::Dropped;
    }
    checkFrameTime(length);
    bool failed = false;
    const size_t done = writeSome(fd, data, length, deadline, failed);
    if (failed) {
        return Result::Failed;
    }
    if (done < length) {
        // The tail is copied, so the caller may reuse its buffer at once. If 500 of 513 bytes were
        // taken, 13 are kept; if none were, the whole frame is kept and still counts as Pending,
        // not Dropped.
        m_rest.assign(data + done, data + length);
        m_restOffset = 0;
        return Result::Pending;
    }
    m_errorLogged = false;
    return Result::Sent;
}
