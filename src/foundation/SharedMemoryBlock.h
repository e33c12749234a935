#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

// A named POSIX shared-memory block mapped into this process, so that other
// processes can read and write it by name. When the system refuses the block
// it is replaced by private memory of the same size, which keeps the owner
// working though nobody else sees it. The owner unlinks the name when it is
// done (unless told to keep it), leaving any other process that still maps
// the block an orphan.
//
// Any local process may shrink the block (it is mode 0666), and a mapping
// past the end of its file faults. A guard on SIGBUS mends a fault inside a
// mapped block where it happens: the block gets its size back, or, when the
// file under the name is gone or cannot grow, the mapping is replaced by
// private zeroed memory. The access then goes on; takeMended() tells the
// owner afterwards, off the signal, so it can warn and restore a header.
class SharedMemoryBlock {
public:
    SharedMemoryBlock() = default;
    ~SharedMemoryBlock();
    SharedMemoryBlock(const SharedMemoryBlock&) = delete;
    SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;

    struct Sharing {
        // The block's permission bits; 0 leaves those of a block that exists
        // (one this process creates then has none: only root opens it).
        mode_t mode = 0666;
        // Whether the name goes when this process is done with the block.
        bool unlinkWhenDone = true;
    };

    // Opens the named block (creating it), sets its size to fileSize bytes
    // and maps mapSize bytes of it shared. On failure the block is private,
    // zeroed memory of mapSize bytes and the result false; error() then
    // names the failing call and the system's reason.
    bool open(const std::string& name, size_t fileSize, size_t mapSize);
    bool open(const std::string& name, size_t fileSize, size_t mapSize, const Sharing& sharing);

    uint8_t* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }
    bool isShared() const noexcept { return m_shared; }
    bool isOpen() const noexcept { return m_data != nullptr; }
    const std::string& error() const noexcept { return m_error; }
    const std::string& name() const noexcept { return m_name; }

    // True once after each fault the guard mended in this block (any thread).
    bool takeMended() noexcept;
    // Whether the last mend had to give up the shared file for private
    // memory (other processes no longer see this block).
    bool lostSharing() const noexcept;

    struct GuardSlot;

private:
    void release() noexcept;

    std::string m_name;
    std::string m_error;
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    bool m_shared = false;
    bool m_unlinkWhenDone = true;
    std::unique_ptr<uint64_t[]> m_private;
    GuardSlot* m_guard = nullptr;
};
