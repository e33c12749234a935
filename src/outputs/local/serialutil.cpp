/*
 * Opens, configures and closes serial ports. SerialOpen is the main path: it sets up the UART pin,
 * opens the device, takes it exclusively, applies speed and character format through
 * SerialGetBaudRate and SerialMakeRaw, and last sets a non-standard rate. Once the descriptor
 * exists, each failing step goes through closeFailed, so the caller gets either a fully configured
 * port or -1.
 */
#include "serialutil.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "PinCapabilities.h"
#include "SerialCustomBaud.h"
#include "SerialPortIO.h"
#include "SystemRoot.h"
#include "log.h"

namespace {

// Closes a descriptor that failed set-up without losing the errno that
// says why.
int closeFailed(int fd) {
    const int saved = errno;
    serialPortIO().close(fd);
    errno = saved;
    return -1;
}

// Derives the pin name from the device path: "/dev/ttyS1" opened for output gives "ttyS1-tx", for
// input "ttyS1-rx". A path without the /dev/ prefix is used as it stands.
void configureUARTPin(const std::string& path, bool output) {
    const std::string dev = "/dev/";
    std::string name = path.compare(0, dev.size(), dev) == 0 ? path.substr(dev.size()) : path;
    name += output ? "-tx" : "-rx";
    // A board's null pin keeps its class's operations: configuring it would
    // set up whatever line it stands for, so only a real pin is touched.
    const PinCapabilities& pin = PinCapabilities::getPinByUART(name);
    if (pin.ptr()) {
        pin.configPin("uart", true);
    }
}

} // namespace

// B38400 also stands for a rate without a constant here. SerialOpen tells the two apart by looking
// at baud again.
int SerialGetBaudRate(int baud) {
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 1000000:
        return B1000000;
    default:
        return B38400;
    }
}

void SerialMakeRaw(struct termios& tty, const std::string& mode) {
    // Raw mode first: it forces eight data bits and no parity, so the
    // character format is laid over it rather than under it.
    cfmakeraw(&tty);
    tty.c_cflag &= ~CSIZE;
    // A missing or unknown digit counts as 8 data bits; the parity and stop bit positions fall
    // back to none and one in the same way.
    switch (mode.size() > 0 ? mode[0] : '8') {
    case '5':
        tty.c_cflag |= CS5;
        break;
    case '6':
        tty.c_cflag |= CS6;
        break;
    case '7':
        tty.c_cflag |= CS7;
        break;
    default:
        tty.c_cflag |= CS8;
        break;
    }
    switch (mode.size() > 1 ? mode[1] : 'N') {
    case 'N':
        tty.c_cflag &= ~PARENB;
        break;
    case 'O':
        tty.c_cflag |= PARENB | PARODD;
        break;
    case 'E':
        tty.c_cflag |= PARENB;
        tty.c_cflag &= ~PARODD;
        break;
    // cfmakeraw has already cleared PARENB, so an unknown letter means no parity.
    default:
        break;
    }
    if (mode.size() > 2 && mode[2] == '2') {
        tty.c_cflag |= CSTOPB;
    } else {
        tty.c_cflag &= ~CSTOPB;
    }
    // With both at 0 a read returns at once, with whatever bytes are there.
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
}

int SerialOpen(const std::string& path, int baud, const std::string& mode, bool output) {
    configureUARTPin(path, output);

    if (mode.size() != 3) {
        LogErr(VB_CHANNELOUT, "%s: Invalid Serial Port Mode: %s\n", path.c_str(), mode.c_str());
        return -1;
    }

    SerialPortIO& io = serialPortIO();
    // O_NOCTTY keeps the port from becoming the daemon's controlling terminal.
    const int flags = (output ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK;
    const int fd = io.open(SystemPath(path), flags);
    if (fd < 0) {
        return -1;
    }

    // From here on, another open of the same port by an ordinary process fails until this one is
    // closed.
    if (ioctl(fd, TIOCEXCL) < 0) {
        LogErr(VB_CHANNELOUT, "%s: Error setting port to exclusive mode\n", path.c_str());
        return closeFailed(fd);
    }
    struct termios tty {};
    if (tcgetattr(fd, &tty) < 0) {
        LogErr(VB_CHANNELOUT, "%s: Error getting port attributes\n", path.c_str());
        return closeFailed(fd);
    }
    const speed_t speed = static_cast<speed_t>(SerialGetBaudRate(baud));
    if (cfsetispeed(&tty, speed) < 0 || cfsetospeed(&tty, speed) < 0) {
        LogErr(VB_CHANNELOUT, "%s: Error setting port speed\n", path.c_str());
        return closeFailed(fd);
    }

    SerialMakeRaw(tty, mode);
    if (tcsetattr(fd, TCSANOW, &tty) < 0) {
        LogErr(VB_CHANNELOUT, "%s: Error setting port attributes\n", path.c_str());
        return closeFailed(fd);
    }

    // Has to follow tcsetattr, which would otherwise put 38400 back. A baud of 250000 arrives here
    // with B38400 applied and gets its real rate now; a true 38400 skips the step.
    if (speed == B38400 && baud != 38400) {
        LogInfo(VB_CHANNELOUT, "%s: Using custom baud rate of %d\n", path.c_str(), baud);
        switch (SerialSetCustomBaud(fd, baud)) {
        case CustomBaudResult::ReadFailed:
            LogErr(VB_CHANNELOUT, "Error getting termios2 settings\n");
            return closeFailed(fd);
        case CustomBaudResult::WriteFailed:
            LogErr(VB_CHANNELOUT, "%s: Error setting custom baud rate\n", path.c_str());
            return closeFailed(fd);
        case CustomBaudResult::Set:
            break;
        }
    }
    return fd;
}

int SerialSendBreak(int fd, int microseconds) {
    SerialPortIO& io = serialPortIO();
    io.setBreak(fd, true);
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    io.setBreak(fd, false);
    return 0;
}

int SerialResetRTS(int fd) {
    if (serialPortIO().clearRTS(fd) < 0) {
        LogErr(VB_CHANNELOUT, "Error clearing RTS \n");
        return -1;
    }
    return 0;
}

int SerialClose(int fd) {
    if (fd < 0) {
        return -1;
    }
    // Flushed first, because close may otherwise wait for queued output to drain.
    tcflush(fd, TCOFLUSH);
    return serialPortIO().close(fd);
}
