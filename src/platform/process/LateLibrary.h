#pragma once

#include <atomic>
#include <mutex>
#include <string>

// A library of the installation opened the first time something needs it,
// so that a show which never does keeps the library and everything it
// links out of the process. Found like a plug-in: through the runpath of
// the core library (the directory of zuvd), then in the installation's
// "src" directory. It stays open until the process ends, as the objects it
// made may live until then. Safe from any thread.
class LateLibrary {
public:
    // entrySymbol: the extern "C" symbol whose address entry() gives.
    LateLibrary(std::string fileName, std::string entrySymbol);
    LateLibrary(const LateLibrary&) = delete;
    LateLibrary& operator=(const LateLibrary&) = delete;

    // Opens the library on the first call. The entry's address, or null
    // when the library or its entry is missing: the first failure is
    // logged as an error naming the library, later calls return null at
    // once (error() says why).
    void* entry();
    // The entry if the library is open already; never opens it (cheap
    // enough for every frame).
    void* loadedEntry() const noexcept { return m_entry.load(std::memory_order_acquire); }

    const std::string& fileName() const noexcept { return m_fileName; }
    // Why the library could not be used; empty until a load failed.
    std::string error() const;

private:
    const std::string m_fileName;
    const std::string m_entrySymbol;
    mutable std::mutex m_lock;
    bool m_tried = false; // guarded by m_lock
    std::string m_error;  // guarded by m_lock
    std::atomic<void*> m_entry{ nullptr };
};
