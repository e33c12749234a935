/*
 * Routes the serial helpers' port operations to the system calls through an object that can be
 * replaced. serialPortIO looks the object up anew on each call and falls back to kernelIO when
 * none is set.
 */
#include "SerialPortIO.h"

#include <atomic>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {
KernelSerialPortIO kernelIO;
// Atomic because threads other than the one that sets it read it.
std::atomic<SerialPortIO*> currentIO{ nullptr };
} // namespace

int KernelSerialPortIO::open(const std::string& path, int flags) {
    // O_CLOEXEC keeps programs started by this process from inheriting the open port.
    return ::open(path.c_str(), flags | O_CLOEXEC);
}

ssize_t KernelSerialPortIO::write(int fd, const void* data, size_t length) {
    return ::write(fd, data, length);
}

int KernelSerialPortIO::setBreak(int fd, bool on) {
    return ioctl(fd, on ? TIOCSBRK : TIOCCBRK);
}

int KernelSerialPortIO::clearRTS(int fd) {
    // TIOCMBIC takes a pointer to a mask and clears just the lines in it, so DTR keeps its state.
    int bits = TIOCM_RTS;
    return ioctl(fd, TIOCMBIC, &bits);
}

int KernelSerialPortIO::drain(int fd) {
    return tcdrain(fd);
}

int KernelSerialPortIO::close(int fd) {
    return ::close(fd);
}

SerialPortIO& serialPortIO() noexcept {
    SerialPortIO* io = currentIO.load();
    return io ? *io : kernelIO;
}

void SetSerialPortIO(SerialPortIO* io) noexcept {
    currentIO = io;
}
