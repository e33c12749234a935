#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

// The calls the serial helpers make on a port. They go through this one
// interface so that a test can stand between the helpers and the kernel and
// record what a pseudo-terminal does not carry (breaks and the RTS line),
// each with the monotonic time it happened. The default is the kernel's.
//
// Every operation may be called from any thread: the main thread opens and
// closes, output threads and the channel-output thread write. Results and
// errno are those of the system calls.
class SerialPortIO {
public:
    virtual ~SerialPortIO() = default;

    // open(2); path is the full path below the system root.
    virtual int open(const std::string& path, int flags) = 0;
    virtual ssize_t write(int fd, const void* data, size_t length) = 0;
    // Starts (TIOCSBRK) or ends (TIOCCBRK) a break.
    virtual int setBreak(int fd, bool on) = 0;
    // Clears the RTS modem line (TIOCMBIC).
    virtual int clearRTS(int fd) = 0;
    // Waits until what was written has left the port (tcdrain).
    virtual int drain(int fd) = 0;
    virtual int close(int fd) = 0;
};

// The kernel's port calls.
class KernelSerialPortIO : public SerialPortIO {
public:
    int open(const std::string& path, int flags) override;
    ssize_t write(int fd, const void* data, size_t length) override;
    int setBreak(int fd, bool on) override;
    int clearRTS(int fd) override;
    int drain(int fd) override;
    int close(int fd) override;
};

// The port calls in use.
SerialPortIO& serialPortIO() noexcept;
// Replaces the port calls (not owned) while no port is open; null gives the
// kernel's back. Set on the main thread before outputs are set up.
void SetSerialPortIO(SerialPortIO* io) noexcept;
