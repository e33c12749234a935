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

    // One frame a string program took from its control block: word 0 (the
    // DDR address) and word 1 (the length and flags) as it read them, with
    // what DDR and the RAM windows held at that moment.
    struct StringsFrame {
        uint32_t address = 0;
        uint32_t length = 0;
        std::vector<uint8_t> ddr;          // the recorded bytes from the address on
        std::vector<uint8_t> ramWindow[2]; // data RAM bytes 512..8191 of PRU 0 and PRU 1
        std::vector<uint8_t> sharedRam;    // the whole shared RAM (12 KiB)
        // Shift strings: the start masks (bytes 24..31), the offset records
        // from byte 32 up to and including the end word, and the image at
        // 4096 x core of the shared RAM when word 1 carries bit 16.
        std::vector<uint8_t> masks;
        std::vector<uint8_t> records;
        std::vector<uint8_t> image;
    };

    // One command a serial program took from its control block: the command
    // word (byte 4 and the three bytes after it) and word 0 (the frame's
    // address) as it read them, with ddrBytes of DDR from that address.
    struct SerialFrame {
        uint32_t command = 0;
        uint32_t address = 0;
        std::vector<uint8_t> ddr;
    };

    explicit PruDouble(const SystemRootTree& root);
    ~PruDouble();
    PruDouble(const PruDouble&) = delete;
    PruDouble& operator=(const PruDouble&) = delete;

    // What the core's program does as it starts, on the double's thread,
    // with the core's data RAM (8 KiB).
    void onStart(int core, std::function<void(uint8_t* dataRam)> program);

    // Makes the core, once started, play a string program: it takes each
    // frame when word 1 becomes non-zero (acquire), reads word 0 and records
    // ddrBytes of DDR from that address and the RAM windows, then clears
    // word 1. A stop request (0xFFFF in word 1) is answered with 0xFFFF in
    // word 2 unless answerStop is false (a program that hangs).
    void playStrings(int core, size_t ddrBytes, bool answerStop = true);
    std::vector<StringsFrame> frames(int core) const;
    bool waitForFrames(int core, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Makes the core, once started, play a serial program: it takes each
    // command when word 1 becomes non-zero (acquire); command 1 records the
    // frame, 255 (a stop request) is answered with 0xFFFF in word 2 unless
    // answerStop is false; then it clears bytes 4..7. A core without a
    // program never takes a command (a program that died).
    void playSerial(int core, size_t ddrBytes, bool answerStop = true);
    std::vector<SerialFrame> serialFrames(int core) const;
    bool waitForSerialFrames(int core, size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The core's program dies: it takes no further command and answers no
    // stop request.
    void dies(int core);

    // Whether the core has seen a stop request.
    bool stopRequested(int core) const;

    // One image a panel program took: the frame address it found in word 0
    // and the frame's bytes of DDR from there.
    struct PanelsFrame {
        uint32_t address = 0;
        std::vector<uint8_t> image;
    };

    // Makes the core, once started, play a panel program: when period is not
    // 0 it publishes it at byte 12 as it starts (output-enable on a PWM pin);
    // it takes each frame when the command byte (byte 4) is 1 (acquire),
    // records frameBytes of DDR from the address in word 0 and clears the
    // command byte; 255 there is a stop request.
    void playPanels(int core, size_t frameBytes, uint16_t period = 0);
    std::vector<PanelsFrame> panelFrames(int core) const;
    bool waitForPanelFrames(int core, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool panelStopRequested(int core) const;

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
    void pollStrings(int core);
    void pollSerial(int core);
    void pollPanels(int core);

    struct StringsProgram {
        bool on = false;
        size_t ddrBytes = 0;
        bool answerStop = true;
        bool stopSeen = false;
        std::vector<StringsFrame> frames;
    };

    const SystemRootTree& m_root;
    uint8_t* m_pruss = nullptr;
    // The cores' control words as last seen (the thread's own once it runs).
    uint32_t m_lastControl[2] = { 0, 0 };
    int m_mem = -1;
    StringsProgram m_strings[2];
    struct SerialProgram {
        bool on = false;
        size_t ddrBytes = 0;
        bool answerStop = true;
        bool stopSeen = false;
        std::vector<SerialFrame> frames;
    };
    SerialProgram m_serial[2];
    struct PanelsProgram {
        bool on = false;
        size_t frameBytes = 0;
        uint16_t period = 0;
        bool stopSeen = false;
        std::vector<PanelsFrame> frames;
    };
    PanelsProgram m_panels[2];
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    bool m_stop = false;
    std::vector<Start> m_starts[2];
    bool m_halted[2] = { false, false };
    std::function<void(uint8_t*)> m_programs[2];
    std::thread m_thread;
};

} // namespace zuvtest
