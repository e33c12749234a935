#pragma once

#include <mutex>

#include "VLCHandles.h"

// The process's one libvlc instance, made on first use with the options of
// the settings ("HardwareDecoding", "VLCOptions"). It lives to process exit:
// players keep their own reference to it.
class VLCManager {
public:
    static VLCManager INSTANCE;

    // The instance, made now when there is none yet; null (with a warning
    // for the user) when libvlc cannot start. Any thread.
    libvlc_instance_t* Instance();

private:
    std::mutex m_lock;
    VLCInstance m_instance;
};
