/*
 * Gives an open port an arbitrary line speed by reading its termios2 settings, changing only the
 * speed and writing them back.
 */
#include "SerialCustomBaud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

CustomBaudResult SerialSetCustomBaud(int fd, int baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) < 0) {
        return CustomBaudResult::ReadFailed;
    }
    // The old speed code must be cleared first: BOTHER takes its place and makes the kernel use
    // c_ispeed and c_ospeed.
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &tio) < 0) {
        return CustomBaudResult::WriteFailed;
    }
    return CustomBaudResult::Set;
}
