#include "SharedMemoryBlock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// One guarded mapping. The fields the signal handler reads are written
// before `begin` is published and stay unchanged until it is cleared.
struct SharedMemoryBlock::GuardSlot {
    std::atomic<uintptr_t> begin{ 0 };
    uintptr_t end = 0;
    size_t fileSize = 0;
    dev_t device = 0;
    ino_t inode = 0;
    // The block's file, reopened by the handler; empty when the name is too
    // long to keep (a fault then falls back to private memory at once).
    char path[320] = {};
    std::atomic<unsigned> mended{ 0 };
    std::atomic<bool> privateMemory{ false };
    std::atomic<uintptr_t> lastGrownAt{ 0 };
    bool inUse = false; // under the registry lock
};

namespace {

std::string failure(const char* call) {
    return std::string(call) + ": " + strerror(errno);
}

// A descriptor that closes itself; the mapping outlives it.
class ShmDescriptor {
public:
    ShmDescriptor(const std::string& name, mode_t mode) :
        m_fd(shm_open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, mode)) {
        if (m_fd >= 0 && mode != 0) {
            // Other processes (run as other users) write the block too.
            fchmod(m_fd, mode);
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

using GuardSlot = SharedMemoryBlock::GuardSlot;

// Slots live in chunks that are never freed: the handler may walk them at
// any moment, from any thread, without a lock.
struct GuardChunk {
    GuardSlot slots[64];
    std::atomic<GuardChunk*> next{ nullptr };
};

std::atomic<GuardChunk*> s_chunks{ nullptr };
std::mutex s_registryLock;
struct sigaction s_previousAction;
uintptr_t s_pageSize = 4096;

uintptr_t roundUp(uintptr_t n) {
    return (n + s_pageSize - 1) / s_pageSize * s_pageSize;
}

// Async-signal-safe: system calls only. Gives the block back its size when
// the file under the name is still ours, else lays private memory over the
// mapping; false when neither worked.
bool mend(GuardSlot& slot, uintptr_t begin, uintptr_t address) {
    // A fault again where the last one was mended by growing the file means
    // growing does not help (a full file system): go private.
    bool grown = false;
    if (slot.path[0] != '\0' && address - begin < roundUp(slot.fileSize) && slot.lastGrownAt.load() != address) {
        const int fd = open(slot.path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_dev == slot.device && st.st_ino == slot.inode) {
                grown = (size_t)st.st_size >= slot.fileSize || ftruncate(fd, (off_t)slot.fileSize) == 0;
            }
            close(fd);
        }
    }
    if (grown) {
        slot.lastGrownAt.store(address);
    } else {
        void* p = mmap(reinterpret_cast<void*>(begin), slot.end - begin, PROT_READ | PROT_WRITE,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return false;
        }
        slot.privateMemory.store(true);
    }
    slot.mended.fetch_add(1);
    return true;
}

void passOn(int sig, siginfo_t* info, void* context) {
    const struct sigaction& previous = s_previousAction;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // No handler before ours: the fault repeats and ends the process.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
}

void onBusError(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardChunk* chunk = s_chunks.load(std::memory_order_acquire); chunk;
         chunk = chunk->next.load(std::memory_order_acquire)) {
        for (GuardSlot& slot : chunk->slots) {
            const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
            if (begin != 0 && address >= begin && address < slot.end) {
                const bool mended = mend(slot, begin, address);
                errno = savedErrno;
                if (mended) {
                    return;
                }
                passOn(sig, info, context);
                return;
            }
        }
    }
    errno = savedErrno;
    passOn(sig, info, context);
}

void installGuard() {
    static std::once_flag once;
    std::call_once(once, [] {
        const long page = sysconf(_SC_PAGESIZE);
        if (page > 0) {
            s_pageSize = (uintptr_t)page;
        }
        struct sigaction action = {};
        action.sa_sigaction = onBusError;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(SIGBUS, &action, &s_previousAction);
    });
}

GuardSlot* claimSlot() {
    std::lock_guard<std::mutex> lk(s_registryLock);
    for (GuardChunk* chunk = s_chunks.load(); chunk; chunk = chunk->next.load()) {
        for (GuardSlot& slot : chunk->slots) {
            if (!slot.inUse) {
                slot.inUse = true;
                return &slot;
            }
        }
    }
    // Never freed (see GuardChunk); reachable from s_chunks for good.
    auto* chunk = new GuardChunk();
    chunk->next.store(s_chunks.load());
    chunk->slots[0].inUse = true;
    s_chunks.store(chunk, std::memory_order_release);
    return &chunk->slots[0];
}

void releaseSlot(GuardSlot* slot) {
    std::lock_guard<std::mutex> lk(s_registryLock);
    slot->begin.store(0, std::memory_order_release);
    slot->inUse = false;
}

} // namespace

SharedMemoryBlock::~SharedMemoryBlock() {
    release();
}

void SharedMemoryBlock::release() noexcept {
    if (m_guard) {
        releaseSlot(m_guard);
        m_guard = nullptr;
    }
    if (m_shared && m_data) {
        munmap(m_data, m_size);
        if (m_unlinkWhenDone) {
            shm_unlink(m_name.c_str());
        }
    }
    m_private.reset();
    m_data = nullptr;
    m_size = 0;
    m_shared = false;
}

bool SharedMemoryBlock::takeMended() noexcept {
    if (!m_guard || m_guard->mended.exchange(0) == 0) {
        return false;
    }
    // Each new cut may be mended by growing the block again.
    m_guard->lastGrownAt.store(0);
    return true;
}

bool SharedMemoryBlock::lostSharing() const noexcept {
    return m_guard && m_guard->privateMemory.load();
}

bool SharedMemoryBlock::open(const std::string& name, size_t fileSize, size_t mapSize) {
    return open(name, fileSize, mapSize, Sharing{});
}

bool SharedMemoryBlock::open(const std::string& name, size_t fileSize, size_t mapSize, const Sharing& sharing) {
    release();
    m_name = name;
    m_error.clear();
    m_unlinkWhenDone = sharing.unlinkWhenDone;
    if (mapSize == 0) {
        mapSize = 1;
    }
    auto descriptor = std::make_unique<ShmDescriptor>(name, sharing.mode);
    if (descriptor->fd() < 0) {
        m_error = failure("shm_open");
    } else if (ftruncate(descriptor->fd(), (off_t)fileSize) != 0) {
        // A block left by another user may refuse a new size; start afresh.
        descriptor.reset();
        shm_unlink(name.c_str());
        descriptor = std::make_unique<ShmDescriptor>(name, sharing.mode);
        if (descriptor->fd() < 0) {
            m_error = failure("shm_open");
        } else if (ftruncate(descriptor->fd(), (off_t)fileSize) != 0) {
            m_error = failure("ftruncate");
        }
    }
    struct stat st = {};
    if (m_error.empty() && fstat(descriptor->fd(), &st) != 0) {
        m_error = failure("fstat");
    }
    if (m_error.empty()) {
        installGuard();
        void* p = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor->fd(), 0);
        if (p == MAP_FAILED) {
            m_error = failure("mmap");
        } else {
            m_data = static_cast<uint8_t*>(p);
            m_size = mapSize;
            m_shared = true;
            m_guard = claimSlot();
            m_guard->end = reinterpret_cast<uintptr_t>(p) + roundUp(mapSize);
            m_guard->fileSize = fileSize;
            m_guard->device = st.st_dev;
            m_guard->inode = st.st_ino;
            const std::string path = "/dev/shm" + std::string(name.empty() || name[0] != '/' ? "/" : "") + name;
            m_guard->path[0] = '\0';
            if (path.size() < sizeof(m_guard->path)) {
                memcpy(m_guard->path, path.c_str(), path.size() + 1);
            }
            m_guard->mended.store(0);
            m_guard->privateMemory.store(false);
            m_guard->lastGrownAt.store(0);
            m_guard->begin.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
            return true;
        }
    }
    // Whole 64-bit words, so header fields in the block stay aligned.
    m_private.reset(new uint64_t[(mapSize + 7) / 8]());
    m_data = reinterpret_cast<uint8_t*>(m_private.get());
    m_size = mapSize;
    m_shared = false;
    return false;
}
