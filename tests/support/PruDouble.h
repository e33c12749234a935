#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/SystemRootTree.h"

namespace zuvtest {

// Plays the two PRU cores on a system-root tree: a thread that maps the
// /dev/mem stand-in as the PRU subsystem and watches how the cores are
// started and halted, through their control registers (UIO) or their
// remoteproc state files.
class PruDouble {
public:
    // What a core was given when it was started.
    struct Start {
        uint32_t control = 0;               // UIO: the control word; 0 under remoteproc
        std::vector<uint32_t> instructions; // UIO: instruction RAM at the start
        std::string firmware;               // remoteproc: the firmware file at the start
    };

    explicit PruDouble(const SystemRootTree& root);
    ~PruDouble();
    PruDouble(const PruDouble&) = delete;
    PruDouble& operator=(const PruDouble&) = delete;

    // What the core's program does as it starts, on the double's thread,
    // with the core's data RAM (8 KiB).
    void onStart(int core, std::function<void(uint8_t* dataRam)> program);

    std::vector<Start> starts(int core) const;
    // Waits until the core has been started that many times in all.
    bool waitForStarts(int core, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Whether the core was last told to halt (control word or "stop").
    bool halted(int core) const;
    // The physical address of a core's data RAM, instruction RAM and control register.
    static uint64_t dataRam(int core) { return 0x4A300000ull + (core ? 0x2000 : 0); }
    static uint64_t instructionRam(int core) { return 0x4A300000ull + (core ? 0x38000 : 0x34000); }
    static uint64_t controlRegister(int core) { return 0x4A300000ull + (core ? 0x24000 : 0x22000); }

private:
    void watch();

    const SystemRootTree& m_root;
    uint8_t* m_pruss = nullptr;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    bool m_stop = false;
    std::vector<Start> m_starts[2];
    bool m_halted[2] = { false, false };
    std::function<void(uint8_t*)> m_programs[2];
    std::thread m_thread;
};

} // namespace zuvtest
