#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Stores into memory a PRU program reads (control words, frame addresses,
// command words) become visible to it in program order: everything written
// before the store is there when the PRU sees the new word.
inline void StorePRUWord(uint32_t* word, uint32_t value) noexcept {
    std::atomic_ref<uint32_t>(*word).store(value, std::memory_order_release);
}
inline uint32_t LoadPRUWord(uint32_t* word) noexcept {
    return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
}

// One PRU core of the PRU subsystem and its memories, as mapped while a
// handle exists. Main thread only.
struct PRUCoreInfo {
    int number = 0;
    uint8_t* dataRam = nullptr;
    uint32_t dataRamAddress = 0;
    uint32_t dataRamSize = 0;
    uint8_t* sharedRam = nullptr;
    uint32_t sharedRamAddress = 0;
    uint32_t sharedRamSize = 0;
    uint8_t* instructionRam = nullptr;
    uint32_t instructionRamSize = 0;
    uint32_t* control = nullptr;

    // Starts the core at the byte address in instruction RAM; false when it
    // did not start (under remoteproc, the core's state file never came).
    bool enable(uint32_t startAddress);
    // Halts the core.
    void disable();
};

// A handle on one PRU core for an output: its data RAM, optionally the
// shared RAM and the other core's data RAM, and the DDR region shared with
// the PRU programs. The PRU subsystem and the DDR region are mapped by the
// first handle and unmapped by the last; the DDR region is cleared when it
// is mapped. Created, run and stopped on the main thread.
class BBBPru {
public:
    // pru: 0 or 1. When /dev/mem cannot be mapped the handle is empty:
    // isMapped() is false, its memories are null and run() fails.
    BBBPru(int pru, bool mapShared = false, bool mapOther = false);
    ~BBBPru();
    BBBPru(const BBBPru&) = delete;
    BBBPru& operator=(const BBBPru&) = delete;

    // Loads the program (a 32-bit ELF file, or a raw image under 8 KiB) into
    // the core and starts it: 0 when it runs, -1 with a log line when the
    // file cannot be read, is refused or the core did not start.
    int run(const std::string& program);
    // Halts the core (it keeps running after its handle is gone otherwise).
    void stop();

    bool isMapped() const noexcept { return m_mapped; }

    int pru;
    uint8_t* dataRam = nullptr;
    uint32_t dataRamSize = 0;
    uint8_t* sharedRam = nullptr;
    uint32_t sharedRamSize = 0;
    uint8_t* otherPruRam = nullptr;
    uint32_t otherPruRamSize = 0;
    uint8_t* ddr = nullptr;
    uint32_t ddrAddress = 0;
    uint32_t ddrSize = 0;

private:
    int runUIO(PRUCoreInfo& core, const std::string& program);
    int runRemoteProc(PRUCoreInfo& core, const std::string& program);

    bool m_mapped = false;
};
