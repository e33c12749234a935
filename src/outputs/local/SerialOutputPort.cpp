/*
 * Pairs a serial descriptor with the frame writer made for it, so that both are replaced together
 * on open and cleared together on close.
 */
#include "SerialOutputPort.h"

#include <cerrno>
#include <cstring>

#include "Warnings.h"
#include "log.h"
#include "serialutil.h"

SerialOutputPort::~SerialOutputPort() {
    close();
}

bool SerialOutputPort::open(const std::string& name, const std::string& path, int baud, const std::string& mode,
                            const std::string& failureWarning) {
    close();
    m_path = path;
    m_fd = SerialOpen(path, baud, mode, true);
    // Saved at once, because building the writer and its label may change errno before it is
    // logged.
    const int err = errno;
    m_writer = std::make_unique<SerialFrameWriter>(name + " " + path, baud, mode);
    if (m_fd < 0) {
        LogErr(VB_CHANNELOUT, "Error %d opening %s: %s\n", err, path.c_str(), strerror(err));
        WarningHolder::AddWarning(failureWarning);
        return false;
    }
    return true;
}

void SerialOutputPort::close() noexcept {
    if (m_fd >= 0) {
        SerialClose(m_fd);
        m_fd = -1;
    }
    if (m_writer) {
        // The writer outlives the descriptor: a later send gets fd -1 and returns Failed, and no
        // stale tail remains.
        m_writer->reset();
    }
}
