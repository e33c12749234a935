/*
 * Asks the process that runs the front-panel display to release or retake an I2C bus, through
 * three integer fields in shared memory. A record naming another bus gets no request, and a
 * failure to open or map the record ends the call silently.
 */
#include "DisplayBusRequest.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t RECORD_SIZE = 1024;
// Offsets of the 32-bit fields the daemon uses.
constexpr size_t BUS_OFFSET = 0;
constexpr size_t DISPLAY_ON_OFFSET = 4;
constexpr size_t RELEASE_REQUEST_OFFSET = 8;
constexpr int MAX_WAITS = 150;

// The record is shared with another process: every access goes to memory.
std::atomic_ref<int> field(void* record, size_t offset) {
    return std::atomic_ref<int>(*reinterpret_cast<int*>(static_cast<char*>(record) + offset));
}

void sleep10ms() {
    timespec t{ 0, 10 * 1000 * 1000 };
    // nanosleep leaves the unslept time in t, so a signal does not shorten the pause.
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

} // namespace

void RequestDisplayBus(const std::string& shmName, int i2cBus, bool enable) {
    int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    void* record = MAP_FAILED;
    // A newly created record has length 0 and must get its size before the mapping is touched; an
    // existing one of this size keeps its contents.
    if (ftruncate(fd, RECORD_SIZE) == 0) {
        record = mmap(nullptr, RECORD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (record == MAP_FAILED) {
        return;
    }
    if (field(record, BUS_OFFSET).load() == i2cBus) {
        printf("Signal to zuvoled to enable/disable I2C:   Bus: %d   Enable: %d\n", i2cBus, enable ? 1 : 0);
        if (enable) {
            field(record, RELEASE_REQUEST_OFFSET).store(0);
        } else {
            field(record, RELEASE_REQUEST_OFFSET).store(1);
            for (int i = 0; i < MAX_WAITS && field(record, DISPLAY_ON_OFFSET).load() != 0; ++i) {
                sleep10ms();
            }
        }
    }
    munmap(record, RECORD_SIZE);
}
