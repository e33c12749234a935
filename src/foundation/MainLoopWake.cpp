#include "MainLoopWake.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace MainLoopWake {

int Descriptor() noexcept {
    // Made once for the process (a thread-safe local static) and kept to the
    // end: a thread may still wake the loop while the daemon shuts down.
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void Wake() noexcept {
    const int fd = Descriptor();
    if (fd >= 0) {
        const uint64_t one = 1;
        // A full counter (never in practice) already means "wake up".
        [[maybe_unused]] ssize_t written = write(fd, &one, sizeof(one));
    }
}

void Drain() noexcept {
    const int fd = Descriptor();
    if (fd >= 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t taken = read(fd, &count, sizeof(count));
    }
}

} // namespace MainLoopWake
