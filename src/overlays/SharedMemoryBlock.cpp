/*
 * Gives its owner a block of memory that other processes can open by name, and falls back to
 * private memory when that fails. open() lets go of any former block, then creates, sizes and maps
 * the named one; a recorded error leads to the private branch at its end. release() undoes either
 * form, using m_shared to tell them apart, and the destructor runs it too.
 */
#include "SharedMemoryBlock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno, so it has to run before another call can change it.
std::string failure(const char* call) {
    return std::string(call) + ": " + strerror(errno);
}

// A descriptor that closes itself; the mapping outlives it.
class ShmDescriptor {
public:
    explicit ShmDescriptor(const std::string& name) : m_fd(shm_open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
        if (m_fd >= 0) {
            // Other processes (run as other users) write the block too.
            fchmod(m_fd, 0666);
        }
    }
    ~ShmDescriptor() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    ShmDescriptor(const ShmDescriptor&) = delete;
    ShmDescriptor& operator=(const ShmDescriptor&) = delete;
    int fd() const noexcept { return m_fd; }

private:
    int m_fd;
};

} // namespace

SharedMemoryBlock::~SharedMemoryBlock() {
    release();
}

void SharedMemoryBlock::release() noexcept {
    if (m_shared && m_data) {
        munmap(m_data, m_size);
        shm_unlink(m_name.c_str());
    }
    m_private.reset();
    m_data = nullptr;
    m_size = 0;
    m_shared = false;
}

bool SharedMemoryBlock::open(const std::string& name, size_t fileSize, size_t mapSize) {
    // Has to come before m_name changes, because release() unlinks the old block by that name.
    release();
    m_name = name;
    m_error.clear();
    if (mapSize == 0) {
        // mmap() refuses a length of zero.
        mapSize = 1;
    }
    auto descriptor = std::make_unique<ShmDescriptor>(name);
    if (descriptor->fd() < 0) {
        m_error = failure("shm_open");
    } else if (ftruncate(descriptor->fd(), (off_t)fileSize) != 0) {
        // A block left by another user may refuse a new size; start afresh.
        descriptor.reset();
        shm_unlink(name.c_str());
        // With the old name gone, O_CREAT makes a new object; a process that mapped the old one
        // keeps that.
        descriptor = std::make_unique<ShmDescriptor>(name);
        if (descriptor->fd() < 0) {
            m_error = failure("shm_open");
        } else if (ftruncate(descriptor->fd(), (off_t)fileSize) != 0) {
            m_error = failure("ftruncate");
        }
    }
    if (m_error.empty()) {
        void* p = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor->fd(), 0);
        if (p == MAP_FAILED) {
            m_error = failure("mmap");
        } else {
            m_data = static_cast<uint8_t*>(p);
            m_size = mapSize;
            m_shared = true;
            return true;
        }
    }
    // Whole 64-bit words, so header fields in the block stay aligned.
    m_private.reset(new uint64_t[(mapSize + 7) / 8]());
    m_data = reinterpret_cast<uint8_t*>(m_private.get());
    // The size asked for, not the rounded one: 10 bytes take two words, 16 bytes, but size() gives
    // 10.
    m_size = mapSize;
    m_shared = false;
    return false;
}
