#include "DisplayBusHandshake.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "SystemHandles.h"

DisplayBusHandshake::~DisplayBusHandshake() {
    if (shared) {
        munmap(record, SIZE);
    }
}

bool DisplayBusHandshake::map(const std::string& name) {
    local = std::make_unique<int32_t[]>(SIZE / sizeof(int32_t));
    record = local.get();
    FileDescriptor fd(shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0));
    if (!fd.valid()) {
        printf("Could not open the shared record %s: %s\n", name.c_str(), strerror(errno));
        return false;
    }
    if (ftruncate(fd.get(), SIZE) != 0) {
        printf("Could not size the shared record %s: %s\n", name.c_str(), strerror(errno));
        return false;
    }
    void* m = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (m == MAP_FAILED) {
        printf("Could not map the shared record %s: %s\n", name.c_str(), strerror(errno));
        return false;
    }
    record = m;
    shared = true;
    local.reset();
    return true;
}

int DisplayBusHandshake::load(size_t offset) const noexcept {
    if (!record) {
        return 0;
    }
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(static_cast<char*>(record) + offset)).load();
}

void DisplayBusHandshake::store(size_t offset, int v) noexcept {
    if (record) {
        std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(static_cast<char*>(record) + offset)).store(v);
    }
}
