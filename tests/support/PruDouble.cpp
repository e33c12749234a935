#include "support/PruDouble.h"

#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace zuvtest {

namespace {

// Both the file offset of the mapping and the base of the offsets below. The highest range read,
// core 1's instructions, ends at 0x38000 + 8192 = 0x3A000, inside the 0x40000 mapped.
constexpr uint64_t PRUSS = 0x4A300000ull;
constexpr size_t PRUSS_SIZE = 0x40000;
constexpr uint32_t RAM_SIZE = 8192;

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The read is not atomic, so the command words are loaded separately with acquire order.
uint32_t word(const uint8_t* p) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

} // namespace

PruDouble::PruDouble(const SystemRootTree& root) : m_root(root) {
    int fd = open(root.file("/dev/mem").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("the PRU double needs the /dev/mem stand-in");
    }
    // MAP_SHARED makes writes through other mappings of the same file visible here, and the
    // answers written here visible to them. The descriptor stays open because frame data outside
    // this window is read through it.
    void* p = mmap(nullptr, PRUSS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)PRUSS);
    m_mem = fd;
    if (p == MAP_FAILED) {
        throw std::runtime_error("the PRU double cannot map the PRU subsystem");
    }
    m_pruss = static_cast<uint8_t*>(p);
    // The control words the cores hold now are where they stand: read here,
    // not on the thread, so that a start written before the thread first
    // looks is still a change it sees.
    m_lastControl[0] = word(m_pruss + 0x22000);
    m_lastControl[1] = word(m_pruss + 0x24000);
    // Started last: the thread uses the descriptor, the mapping and the two control words without
    // further checks.
    m_thread = std::thread([this] { watch(); });
}

PruDouble::~PruDouble() {
    {
        // Set under the lock so that the thread cannot miss it between testing the flag and going
        // to sleep. The join must come before the unmapping, because a pass in progress still
        // reads the mapping.
        std::lock_guard<std::mutex> l(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
    munmap(m_pruss, PRUSS_SIZE);
    close(m_mem);
}

// Takes effect at the next poll if the core has already started, otherwise once it starts. Frames
// and a stop seen earlier are kept.
void PruDouble::playStrings(int core, size_t ddrBytes, bool answerStop) {
    std::lock_guard<std::mutex> l(m_lock);
    m_strings[core].on = true;
    m_strings[core].ddrBytes = ddrBytes;
    m_strings[core].answerStop = answerStop;
}

std::vector<PruDouble::StringsFrame> PruDouble::frames(int core) const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_strings[core].frames;
}

// The count is the total recorded for the core, not the number of new frames: with 3 there
// already, waiting for one more means passing 4. The wait releases the lock, which lets the
// polling thread add frames.
bool PruDouble::waitForFrames(int core, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, timeout, [&] { return m_strings[core].frames.size() >= count; });
}

// Covers the strings and serial programs; panels have their own query. Once seen, a stop stays
// reported, even across a later start.
bool PruDouble::stopRequested(int core) const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_strings[core].stopSeen || m_serial[core].stopSeen;
}

void PruDouble::playSerial(int core, size_t ddrBytes, bool answerStop) {
    std::lock_guard<std::mutex> l(m_lock);
    m_serial[core].on = true;
    m_serial[core].ddrBytes = ddrBytes;
    m_serial[core].answerStop = answerStop;
}

// From here on the core's commands stay in its RAM untaken and stops go unanswered, as the host
// would find with a hung core. Recorded frames, starts and the halted flag are untouched, and a
// later play call revives the core.
void PruDouble::dies(int core) {
    std::lock_guard<std::mutex> l(m_lock);
    m_strings[core].on = false;
    m_serial[core].on = false;
    m_panels[core].on = false;
}

std::vector<PruDouble::SerialFrame> PruDouble::serialFrames(int core) const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_serial[core].frames;
}

bool PruDouble::waitForSerialFrames(int core, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, timeout, [&] { return m_serial[core].frames.size() >= count; });
}

// The caller holds the lock.
void PruDouble::pollSerial(int core) {
    SerialProgram& program = m_serial[core];
    if (!program.on || m_starts[core].empty()) {
        return;
    }
    uint32_t* words = reinterpret_cast<uint32_t*>(m_pruss + (core ? 0x2000 : 0));
    // Loaded before the address with acquire order, so a host that writes the address first and
    // the command last is never paired with an old address.
    const uint32_t command = __atomic_load_n(words + 1, __ATOMIC_ACQUIRE);
    const bool stop = (command & 0xFF) == 255;
    // A stop request is seen even when the host halted the core before this
    // poll came round: the polls are not the PRU's speed.
    if (command == 0 || (m_halted[core] && !stop)) {
        return;
    }
    if (stop) {
        // The answer in word 2 is written before word 1 is cleared below, so a host that sees the
        // zero can already read it.
        if (!program.stopSeen && program.answerStop) {
            __atomic_store_n(words + 2, 0xFFFFu, __ATOMIC_RELEASE);
        }
        program.stopSeen = true;
    } else {
        SerialFrame frame;
        frame.command = command;
        frame.address = __atomic_load_n(words, __ATOMIC_ACQUIRE);
        frame.ddr.resize(program.ddrBytes);
        // The address lies outside the mapped window, so the data is read from the file at that
        // offset. A short or failed read still records the frame, but with empty data.
        if (pread(m_mem, frame.ddr.data(), frame.ddr.size(), (off_t)frame.address) != (ssize_t)frame.ddr.size()) {
            frame.ddr.clear();
        }
        program.frames.push_back(std::move(frame));
    }
    // Taken: bytes 4..7 cleared, unless the host has written a new command.
    uint32_t expected = command;
    __atomic_compare_exchange_n(words + 1, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    m_changed.notify_all();
}

// The caller holds the lock.
void PruDouble::pollStrings(int core) {
    StringsProgram& program = m_strings[core];
    if (!program.on || m_starts[core].empty()) {
        return;
    }
    uint8_t* data = m_pruss + (core ? 0x2000 : 0);
    uint32_t* words = reinterpret_cast<uint32_t*>(data);
    uint32_t length = __atomic_load_n(words + 1, __ATOMIC_ACQUIRE);
    if (length == 0 || (m_halted[core] && length != 0xFFFF)) {
        return;
    }
    // A stop request is seen even when the host halted the core before this
    // poll came round: the polls are not the PRU's speed.
    if (length == 0xFFFF) {
        // The stop word is left in place, unlike in the serial program, so later polls find it
        // again; this flag limits the answer and the wake-up to the first.
        if (!program.stopSeen) {
            program.stopSeen = true;
            if (program.answerStop) {
                __atomic_store_n(words + 2, 0xFFFFu, __ATOMIC_RELEASE);
            }
            m_changed.notify_all();
        }
        return;
    }
    // Everything is copied before word 1 is cleared, because a host that waits for the zero may
    // then overwrite the memory.
    StringsFrame frame;
    frame.length = length;
    frame.address = __atomic_load_n(words, __ATOMIC_ACQUIRE);
    frame.ddr.resize(program.ddrBytes);
    if (pread(m_mem, frame.ddr.data(), frame.ddr.size(), (off_t)frame.address) != (ssize_t)frame.ddr.size()) {
        frame.ddr.clear();
    }
    // Both cores' RAM is kept, whichever core took the frame: bytes 512 to 8191, 7680 bytes each.
    for (int c = 0; c < 2; ++c) {
        const uint8_t* ram = m_pruss + (c ? 0x2000 : 0);
        frame.ramWindow[c].assign(ram + 512, ram + RAM_SIZE);
    }
    const uint8_t* shared = m_pruss + 0x10000;
    frame.sharedRam.assign(shared, shared + 0x3000);
    frame.masks.assign(data + 24, data + 32);
    // Records are 12 bytes each and end at a word of 0xFFFF, whose 4 bytes are kept too: two
    // records at 32 and 44 with the end mark at 56 give 28 bytes. Without a mark the loop stops
    // after 680 records, as 32 + 680 * 12 = 8192.
    for (uint32_t at = 32; at + 4 <= RAM_SIZE; at += 12) {
        if (word(data + at) == 0xFFFF || at + 12 > RAM_SIZE) {
            frame.records.insert(frame.records.end(), data + at, data + at + 4);
            break;
        }
        frame.records.insert(frame.records.end(), data + at, data + at + 12);
    }
    // Bit 16 of the length says that an image lies in shared RAM, at 0 for core 0 and 4096 for
    // core 1. Without it the image stays empty.
    if (length & 0x10000) {
        frame.image.assign(shared + 4096 * core, shared + 4096 * core + 3648);
    }
    // Taken: the host's next frame sets word 1 again.
    uint32_t expected = length;
    __atomic_compare_exchange_n(words + 1, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    // Stored after the word is cleared but under the same lock, so a test that sees the zero and
    // then asks for the frames waits until this one is in.
    program.frames.push_back(std::move(frame));
    m_changed.notify_all();
}

// A non-zero period is written to the core's RAM only when a start is seen, so call this before
// starting the core.
void PruDouble::playPanels(int core, size_t frameBytes, uint16_t period) {
    std::lock_guard<std::mutex> l(m_lock);
    m_panels[core].on = true;
    m_panels[core].frameBytes = frameBytes;
    m_panels[core].period = period;
}

std::vector<PruDouble::PanelsFrame> PruDouble::panelFrames(int core) const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_panels[core].frames;
}

bool PruDouble::waitForPanelFrames(int core, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, timeout, [&] { return m_panels[core].frames.size() >= count; });
}

bool PruDouble::panelStopRequested(int core) const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_panels[core].stopSeen;
}

// The caller holds the lock.
void PruDouble::pollPanels(int core) {
    PanelsProgram& program = m_panels[core];
    if (!program.on || m_starts[core].empty()) {
        return;
    }
    uint8_t* data = m_pruss + (core ? 0x2000 : 0);
    uint32_t* words = reinterpret_cast<uint32_t*>(data);
    // Only the low byte is the command. On a little-endian machine that is the byte at data + 4
    // cleared below, so the other three bytes of the word survive.
    const uint32_t command = __atomic_load_n(words + 1, __ATOMIC_ACQUIRE) & 0xFF;
    if (command == 255) {
        if (!program.stopSeen) {
            program.stopSeen = true;
            m_changed.notify_all();
        }
        return;
    }
    if (command != 1 || m_halted[core]) {
        return;
    }
    PanelsFrame frame;
    frame.address = __atomic_load_n(words, __ATOMIC_ACQUIRE);
    frame.image.resize(program.frameBytes);
    if (pread(m_mem, frame.image.data(), frame.image.size(), (off_t)frame.address) != (ssize_t)frame.image.size()) {
        frame.image.clear();
    }
    // Taken: only the command byte is the program's to clear.
    __atomic_store_n(data + 4, (uint8_t)0, __ATOMIC_RELEASE);
    program.frames.push_back(std::move(frame));
    m_changed.notify_all();
}

// The function runs on the polling thread at each start, with the lock held, and gets the core's
// data RAM. It must not call this object's locking methods, which would deadlock, and polling of
// both cores waits until it returns.
void PruDouble::onStart(int core, std::function<void(uint8_t*)> program) {
    std::lock_guard<std::mutex> l(m_lock);
    m_programs[core] = std::move(program);
}

std::vector<PruDouble::Start> PruDouble::starts(int core) const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_starts[core];
}

bool PruDouble::waitForStarts(int core, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, timeout, [&] { return m_starts[core].size() >= count; });
}

bool PruDouble::halted(int core) const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_halted[core];
}

void PruDouble::watch() {
    uint32_t* lastControl = m_lastControl;
    std::string lastState[2];
    std::unique_lock<std::mutex> l(m_lock);
    // The lock is free only during this wait. A notification merely rechecks the stop flag; a pass
    // begins when the 200 microseconds run out.
    while (!m_changed.wait_for(l, std::chrono::microseconds(200), [&] { return m_stop; })) {
        for (int core = 0; core < 2; ++core) {
            uint8_t* data = m_pruss + (core ? 0x2000 : 0);
            // UIO: the driver writes the control register directly.
            const uint32_t control =
                __atomic_load_n(reinterpret_cast<uint32_t*>(m_pruss + (core ? 0x24000 : 0x22000)), __ATOMIC_ACQUIRE);
            bool started = false;
            Start start;
            // Only a changed value counts: 0 to 2 is a start, 2 to 0 a halt. A start also copies
            // the instruction RAM, 8192 / 4 = 2048 words, as it stands at this poll.
            if (control != lastControl[core]) {
                lastControl[core] = control;
                m_halted[core] = !(control & 2);
                if (control & 2) {
                    started = true;
                    start.control = control;
                    const uint8_t* iram = m_pruss + (core ? 0x38000 : 0x34000);
                    for (uint32_t a = 0; a < RAM_SIZE; a += 4) {
                        start.instructions.push_back(word(iram + a));
                    }
                }
            }
            // remoteproc: the kernel is asked through the core's state file.
            const std::string statePath = "/sys/class/remoteproc/remoteproc" + std::to_string(core) + "/state";
            const std::string state = m_root.exists(statePath) ? m_root.read(statePath) : std::string();
            // The last state begins empty, so a file that already says "start" at the first poll
            // counts as a start, unlike a control word set before construction.
            if (state != lastState[core]) {
                lastState[core] = state;
                if (state == "start") {
                    started = true;
                    start.firmware = m_root.read("/lib/firmware/am335x-pru" + std::to_string(core) + "-fw");
                    m_halted[core] = false;
                } else if (state == "stop") {
                    m_halted[core] = true;
                }
            }
            if (started) {
                // The start function runs before the period is stored, so the period wins at bytes
                // 12 and 13. Both precede the recording of the start, so a test woken by it finds
                // them in place.
                if (m_programs[core]) {
                    m_programs[core](data);
                }
                if (m_panels[core].on && m_panels[core].period != 0) {
                    __atomic_store_n(reinterpret_cast<uint16_t*>(data + 12), m_panels[core].period, __ATOMIC_RELEASE);
                }
                m_starts[core].push_back(std::move(start));
                m_changed.notify_all();
            }
            // Polled after the start is recorded, so a command already waiting is taken in the
            // same pass. All three programs read word 1 of the same RAM, so give a core one at a
            // time: with strings also on, it would take a serial command first.
            pollStrings(core);
            pollSerial(core);
            pollPanels(core);
        }
    }
}

} // namespace zuvtest
