#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "SerialFrameWriter.h"

// The port a serial output sends its frames through: the descriptor and the
// writer that keeps frames whole. Closing it, or destroying it, discards what
// the port has not sent yet. An output that writes from a thread of its own
// stops that thread before the port closes.
class SerialOutputPort {
public:
    SerialOutputPort() = default;
    ~SerialOutputPort();
    SerialOutputPort(const SerialOutputPort&) = delete;
    SerialOutputPort& operator=(const SerialOutputPort&) = delete;

    // Opens path for output at baud in the character format mode, with a
    // writer whose log lines say "<name> <path>". When the port does not
    // open, logs why, raises failureWarning and returns false; the writer is
    // made all the same, so an output that stays set up sends into a port
    // that refuses the writes.
    bool open(const std::string& name, const std::string& path, int baud, const std::string& mode,
              const std::string& failureWarning);
    void close() noexcept;

    int fd() const noexcept { return m_fd; }
    const std::string& path() const noexcept { return m_path; }
    bool hasWriter() const noexcept { return m_writer != nullptr; }
    // Only after open().
    SerialFrameWriter& writer() noexcept { return *m_writer; }
    SerialFrameWriter::Result send(const uint8_t* data, size_t length, int64_t waitMicros = 0) {
        return m_writer->send(m_fd, data, length, waitMicros);
    }

private:
    std::string m_path;
    int m_fd = -1;
    std::unique_ptr<SerialFrameWriter> m_writer;
};
