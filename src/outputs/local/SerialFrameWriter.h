#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Sends frames to a non-blocking serial port whole or not at all.
//
// A port takes only what fits in its buffer: at 9600 baud, or when the
// device stops reading, one write may take part of a frame. Cutting there
// and starting the next frame would put half a command on the line, which
// the controller reads as garbage. So a frame, once started, is always
// finished before anything else is written: the rest is kept and written
// as the port takes it, and frames that come meanwhile are dropped whole
// and counted.
//
// One writer per port; its operations are called by one thread at a time
// (the thread that sends the output's frames). droppedFrames may be read
// from any thread.
class SerialFrameWriter {
public:
    enum class Result {
        Sent,    // the whole frame is on its way
        Pending, // started; the rest goes out with later calls
        Dropped, // nothing of it was written: the port still holds the last one
        Failed,  // the port refused the write (not open, device gone)
    };

    // label names the output and port in log lines and warnings, such as
    // "LOR /dev/ttyUSB0"; baud and mode give the wire time of a byte.
    SerialFrameWriter(std::string label, int baud, const std::string& mode);

    // Writes a frame. waitMicros: how long the call may wait for the port
    // (0 on the channel-output thread, which must not block).
    Result send(int fd, const uint8_t* data, size_t length, int64_t waitMicros = 0);
    // Finishes a started frame within waitMicros; true when nothing is left.
    bool finish(int fd, int64_t waitMicros = 0);
    // Counts a frame the caller could not start because finish() was false.
    void countDrop();
    // Forgets a started frame (the port was closed and its queue flushed).
    void reset() noexcept;

    uint64_t droppedFrames() const noexcept { return m_dropped.load(); }
    // Microseconds that length bytes take on the wire.
    int64_t wireMicros(size_t length) const noexcept;

private:
    // Writes data until done, an error or the deadline; the bytes written.
    size_t writeSome(int fd, const uint8_t* data, size_t length, int64_t deadline, bool& failed);
    void checkFrameTime(size_t length);

    std::string m_label;
    int m_baud;
    int m_bitsPerChar;
    std::vector<uint8_t> m_rest;
    size_t m_restOffset = 0;
    std::atomic<uint64_t> m_dropped{ 0 };
    bool m_dropWarned = false;
    bool m_frameTimeWarned = false;
    bool m_errorLogged = false;
};

// Bits one character takes on the wire in the format mode ("8N2": start bit,
// 8 data bits, two stop bits = 11).
int SerialBitsPerChar(const std::string& mode);
