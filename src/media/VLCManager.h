#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "VLCHandles.h"

// The process's one libvlc instance, made on first use with the options of
// the settings ("HardwareDecoding", "VLCOptions"). It lives until the
// daemon's shutdown lets it go: players keep their own reference to it.
class VLCManager {
public:
    static VLCManager INSTANCE;

    // Out of line, so that only this library calls into libvlc.
    VLCManager();
    ~VLCManager();
    VLCManager(const VLCManager&) = delete;
    VLCManager& operator=(const VLCManager&) = delete;

    // The instance, made now when there is none yet; null (with a warning
    // for the user) when libvlc cannot start. A failed start is tried again
    // only after RETRY_MS or with other options from the settings, so that
    // each use of VLC does not pay for a whole failed start; it is logged
    // once for each set of options. Any thread.
    libvlc_instance_t* Instance();
    // At shutdown, once no player is left: lets the instance go, so that
    // libvlc ends its threads (and its logging through ours) in the
    // shutdown order rather than at exit. Instance() makes a new one.
    void Release();

    static constexpr int64_t RETRY_MS = 60000;
    // How many times libvlc was asked to start.
    unsigned StartAttempts() const { return m_attempts; }

private:
    std::mutex m_lock;
    VLCInstance m_instance;
    std::atomic<unsigned> m_attempts{ 0 };
    // The options of the last failed start ("" when none failed) and when.
    std::string m_failedOptions;
    int64_t m_failedAtMS = 0;
};
