/*
 * Carries signal numbers from handlers to ordinary code through a non-blocking pipe, one byte per
 * signal. Init must come first; until then Notify does nothing and Take returns -1.
 */
#include "SignalPipe.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Plain ints: read from signal handlers, written only by Init and Close.
volatile int readEnd = -1;
volatile int writeEnd = -1;
} // namespace

bool SignalPipe::Init() {
    if (readEnd >= 0) {
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

int SignalPipe::ReadFD() noexcept {
    return readEnd;
}

void SignalPipe::Notify(int signal) noexcept {
    int fd = writeEnd;
    if (fd < 0) {
        return;
    }
    // The handler may have interrupted code about to read errno, so write must not change it.
    int saved = errno;
    unsigned char b = (unsigned char)signal;
    // A full pipe drops the byte instead of blocking the handler.
    ssize_t r = write(fd, &b, 1);
    (void)r;
    errno = saved;
}

int SignalPipe::Take() noexcept {
    int fd = readEnd;
    if (fd < 0) {
        return -1;
    }
    unsigned char b;
    ssize_t r;
    do {
        r = read(fd, &b, 1);
    } while (r < 0 && errno == EINTR);
    return r == 1 ? (int)b : -1;
}

void SignalPipe::Close() noexcept {
    int w = writeEnd;
    int r = readEnd;
    // Cleared before closing, so a later handler cannot write to a closed descriptor.
    writeEnd = -1;
    readEnd = -1;
    if (w >= 0) {
        close(w);
    }
    if (r >= 0) {
        close(r);
    }
}
