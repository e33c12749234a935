#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A named POSIX shared-memory block mapped into this process, so that other
// processes can read and write it by name. When the system refuses the block
// it is replaced by private memory of the same size, which keeps the owner
// working though nobody else sees it. The owner unlinks the name when it is
// done, leaving any other process that still maps the block an orphan.
class SharedMemoryBlock {
public:
    SharedMemoryBlock() = default;
    ~SharedMemoryBlock();
    SharedMemoryBlock(const SharedMemoryBlock&) = delete;
    SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;

    // Opens the named block (creating it, mode 0666), sets its size to
    // fileSize bytes and maps mapSize bytes of it shared. On failure the
    // block is private, zeroed memory of mapSize bytes and the result false;
    // error() then names the failing call and the system's reason.
    bool open(const std::string& name, size_t fileSize, size_t mapSize);

    uint8_t* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }
    bool isShared() const noexcept { return m_shared; }
    bool isOpen() const noexcept { return m_data != nullptr; }
    const std::string& error() const noexcept { return m_error; }

private:
    void release() noexcept;

    std::string m_name;
    std::string m_error;
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    bool m_shared = false;
    std::unique_ptr<uint64_t[]> m_private;
};
