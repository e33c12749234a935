/*
 * Maps a window of physical memory and gives the mapping a single owner. Map checks the window,
 * opens the memory device and returns either a filled object or an empty one with a reason. Moving
 * passes the window on, and reset unmaps it.
 */
#include "PhysicalMemory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "SystemHandles.h"
#include "SystemRoot.h"

// The source is left empty, so its destructor does not unmap the window now owned here.
PhysicalMapping::PhysicalMapping(PhysicalMapping&& o) noexcept :
    m_data(std::exchange(o.m_data, nullptr)),
    m_size(std::exchange(o.m_size, 0)),
    m_address(std::exchange(o.m_address, 0)) {
}

PhysicalMapping& PhysicalMapping::operator=(PhysicalMapping&& o) noexcept {
    // Without this test a self-move would unmap the window it is meant to keep.
    if (this != &o) {
        reset();
        m_data = std::exchange(o.m_data, nullptr);
        m_size = std::exchange(o.m_size, 0);
        m_address = std::exchange(o.m_address, 0);
    }
    return *this;
}

void PhysicalMapping::reset() noexcept {
    if (m_data) {
        munmap(m_data, m_size);
    }
    m_data = nullptr;
    m_size = 0;
    m_address = 0;
}

PhysicalMapping PhysicalMapping::Map(uint64_t address, size_t length, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        return PhysicalMapping();
    };
    const std::string path = SystemPath("/dev/mem");
    if (length == 0 || address > (uint64_t)std::numeric_limits<off_t>::max() - length) {
        return fail("bad window for " + path);
    }
    FileDescriptor fd(open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fd.valid()) {
        return fail("cannot open " + path + ": " + strerror(errno));
    }
    // A plain file in place of the device must hold the whole window, or the
    // first access past its end would kill the process.
    struct stat st;
    // A window of 4096 bytes at address 4096 needs a file of at least 8192 bytes.
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size < address + length) {
        return fail(path + " does not reach the window");
    }
    // The mapping outlives the descriptor, so only the pointer and length need keeping.
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), (off_t)address);
    if (p == MAP_FAILED) {
        return fail("cannot map " + path + ": " + strerror(errno));
    }
    return PhysicalMapping(static_cast<uint8_t*>(p), length, address);
}
