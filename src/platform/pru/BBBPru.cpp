/*
 * Loads programs into the two PRU cores, starts and stops them, and gives each handle pointers
 * into their memories. The first handle maps the PRU subsystem and a DDR region, later handles
 * share those mappings under a use count, and the last one to go unmaps them. Whether a UIO map
 * file exists at that first mapping decides how cores are driven afterwards: with UIO, run()
 * copies the program into instruction RAM and writes the control register; without it, run()
 * installs the file as firmware and writes to the remoteproc state file. A handle whose
 * constructor could not map refuses to run programs.
 */
#include "BBBPru.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "PRUProgram.h"
#include "PhysicalMemory.h"
#include "SystemActions.h"
#include "SystemHandles.h"
#include "SystemRoot.h"
#include "common.h"
#include "log.h"

namespace {

constexpr uint32_t PRUSS_ADDRESS = 0x4A300000;
constexpr size_t PRUSS_SIZE = 0x40000;
// Offsets from PRUSS_ADDRESS, indexed by core number: core 1's data RAM is at 0x4A300000 + 0x2000
// = 0x4A302000.
constexpr uint32_t PRU_DATA_RAM[2] = { 0x0, 0x2000 };
constexpr uint32_t PRU_SHARED_RAM = 0x10000;
constexpr uint32_t PRU_INSTRUCTION_RAM[2] = { 0x34000, 0x38000 };
constexpr uint32_t PRU_CONTROL[2] = { 0x22000, 0x24000 };
constexpr uint32_t PRU_RAM_SIZE = 8192;
constexpr uint32_t PRU_SHARED_RAM_SIZE = 0x3000;

// Without UIO the kernel's remoteproc driver keeps the PRUs' DDR region here.
constexpr uint32_t REMOTEPROC_DDR_ADDRESS = 0x8F000000;
constexpr uint32_t REMOTEPROC_DDR_SIZE = 0x400000;

// Control register: bit 1 runs the core, bit 0 clear holds it in reset;
// the upper half is the program counter the core starts from (in words).
constexpr uint32_t CONTROL_HALT = 1;
constexpr uint32_t CONTROL_RUN = 2;

// How long a core's remoteproc state file may take to appear (the module
// may just have been loaded). Output set-up on the main thread waits for it.
constexpr auto REMOTEPROC_WAIT = std::chrono::seconds(3);

// The mappings every handle shares, with the number of live handles.
struct PRUSubsystem {
    // Held while the use count and the mappings change, so two handles made at once cannot both
    // map.
    std::mutex lock;
    int prussUseCount = 0;
    PhysicalMapping base_memory_location; // PRU-ICSS
    PhysicalMapping ddr_mem_loc;
    uint32_t ddr_phy_mem_loc = 0;
    uint32_t ddr_filelen = 0;
    bool hasUIO = false;
    PRUCoreInfo prus[2];
};

PRUSubsystem& subsystem() {
    static PRUSubsystem s;
    return s;
}

std::string remoteProcState(int core) {
    return SystemPath("/sys/class/remoteproc/remoteproc" + std::to_string(core) + "/state");
}

// A hexadecimal number from a UIO map file, 0 when there is none.
uint32_t readHex(const std::string& path) {
    // The base 16 parse takes an optional 0x prefix and ignores what follows the digits, such as a
    // newline. Missing text, or a value past 32 bits, gives 0, which mapSubsystem() treats as
    // unusable.
    const std::string text = GetSystemFileContents(path);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 16);
    if (errno != 0 || end == text.c_str() || v > 0xFFFFFFFFull) {
        return 0;
    }
    return (uint32_t)v;
}

bool writeFileText(const std::string& path, const char* text, size_t length) {
    // Without O_CREAT a missing file is a failure rather than a new file. A short write counts as
    // failure too.
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    return fd.valid() && write(fd.get(), text, length) == (ssize_t)length;
}

// Maps the PRU subsystem and the DDR region for the first handle. The
// caller holds the lock.
bool mapSubsystem(PRUSubsystem& s) {
    std::string error;
    s.base_memory_location = PhysicalMapping::Map(PRUSS_ADDRESS, PRUSS_SIZE, &error);
    if (!s.base_memory_location) {
        LogErr(VB_CHANNELOUT, "Could not map the PRU subsystem: %s\n", error.c_str());
        return false;
    }
    const std::string uioAddress = SystemPath("/sys/class/uio/uio0/maps/map1/addr");
    if (FileExists(uioAddress)) {
        s.hasUIO = true;
        s.ddr_phy_mem_loc = readHex(uioAddress);
        s.ddr_filelen = readHex(SystemPath("/sys/class/uio/uio0/maps/map1/size"));
    } else {
        s.hasUIO = false;
        // The module is loaded only when core 0 has no state file yet. Nothing waits here for that
        // file to appear; enable() does.
        if (!FileExists(remoteProcState(0))) {
            LoadKernelModule("pru_rproc");
        }
        s.ddr_phy_mem_loc = REMOTEPROC_DDR_ADDRESS;
        s.ddr_filelen = REMOTEPROC_DDR_SIZE;
    }
    if (s.ddr_phy_mem_loc == 0 || s.ddr_filelen == 0) {
        LogErr(VB_CHANNELOUT, "The PRU's DDR region from UIO is unusable: address 0x%X, %u bytes\n", s.ddr_phy_mem_loc,
               s.ddr_filelen);
        // The first mapping is released again, so a failure leaves nothing mapped and the next
        // handle starts afresh.
        s.base_memory_location.reset();
        return false;
    }
    s.ddr_mem_loc = PhysicalMapping::Map(s.ddr_phy_mem_loc, s.ddr_filelen, &error);
    if (!s.ddr_mem_loc) {
        LogErr(VB_CHANNELOUT, "Could not map the PRU's DDR region: %s\n", error.c_str());
        s.base_memory_location.reset();
        return false;
    }
    uint8_t* base = s.base_memory_location.data();
    // Each memory is recorded as a pointer for this process, and the data and shared RAM also by
    // physical address. Both cores get the same shared RAM.
    for (int i = 0; i < 2; ++i) {
        PRUCoreInfo& c = s.prus[i];
        c.number = i;
        c.dataRam = base + PRU_DATA_RAM[i];
        c.dataRamAddress = PRUSS_ADDRESS + PRU_DATA_RAM[i];
        c.dataRamSize = PRU_RAM_SIZE;
        c.sharedRam = base + PRU_SHARED_RAM;
        c.sharedRamAddress = PRUSS_ADDRESS + PRU_SHARED_RAM;
        c.sharedRamSize = PRU_SHARED_RAM_SIZE;
        c.instructionRam = base + PRU_INSTRUCTION_RAM[i];
        c.instructionRamSize = PRU_RAM_SIZE;
        c.control = reinterpret_cast<uint32_t*>(base + PRU_CONTROL[i]);
    }
    // Cleared only when the mapping is made, so a later handle does not wipe what an earlier one
    // has put there.
    memset(s.ddr_mem_loc.data(), 0, s.ddr_filelen);
    return true;
}

void unmapSubsystem(PRUSubsystem& s) {
    s.ddr_mem_loc.reset();
    s.base_memory_location.reset();
    // The core records point into the mapping just released, so they are emptied with it.
    for (PRUCoreInfo& c : s.prus) {
        c = PRUCoreInfo();
    }
}

// A program file mapped read-only, unmapped with its owner.
class MappedFile {
public:
    // Use once per object: the destructor unmaps only the last mapping stored. The mapping stays
    // valid after the descriptor closes on return.
    bool open(const std::string& path, std::string& error) {
        FileReadFailure failure;
        FileDescriptor fd = OpenFileForReading(path, &failure);
        if (!fd.valid()) {
            error = failure.notRegular ? failure.Reason() : strerror(failure.error);
            return false;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0) {
            error = strerror(errno);
            return false;
        }
        // mmap rejects a length of zero, so an empty file gets a clearer message here.
        if (st.st_size <= 0) {
            error = "empty file";
            return false;
        }
        void* p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED) {
            error = strerror(errno);
            return false;
        }
        m_data = static_cast<const uint8_t*>(p);
        m_size = (size_t)st.st_size;
        return true;
    }
    ~MappedFile() {
        if (m_data) {
            munmap(const_cast<uint8_t*>(m_data), m_size);
        }
    }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace

bool PRUCoreInfo::enable(uint32_t startAddress) {
    if (subsystem().hasUIO) {
        // The control register counts in 4-byte instruction words: start address 0x20 becomes word
        // 8, and the value written is 0x80002.
        StorePRUWord(control, ((startAddress / 4) << 16) | CONTROL_RUN);
        return true;
    }
    const std::string state = remoteProcState(number);
    // Polls every millisecond until the state file appears or the wait is over. The start address
    // plays no part on this path.
    const auto deadline = std::chrono::steady_clock::now() + REMOTEPROC_WAIT;
    while (!FileExists(state) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (FileExists(state) && writeFileText(state, "start", 5)) {
        return true;
    }
    LogWarn(VB_CHANNELOUT, "BBBPru::Pru::enable() - could not start PRU core %d\n", number);
    return false;
}

void PRUCoreInfo::disable() {
    if (subsystem().hasUIO) {
        StorePRUWord(control, CONTROL_HALT);
        return;
    }
    const std::string state = remoteProcState(number);
    // No wait and no result: runRemoteProc() calls this before each start, when the core may not
    // be running at all.
    if (FileExists(state)) {
        writeFileText(state, "stop", 4);
    }
}

BBBPru::BBBPru(int p, bool mapShared, bool mapOther) : pru(p) {
    // The number indexes two-element arrays, so any other value leaves the handle unmapped.
    if (pru != 0 && pru != 1) {
        LogErr(VB_CHANNELOUT, "There is no PRU %d\n", pru);
        return;
    }
    PRUSubsystem& s = subsystem();
    std::lock_guard<std::mutex> lock(s.lock);
    // A failed mapping leaves the count at 0, so the next handle tries again.
    if (s.prussUseCount == 0 && !mapSubsystem(s)) {
        return;
    }
    ddr = s.ddr_mem_loc.data();
    ddrAddress = s.ddr_phy_mem_loc;
    ddrSize = s.ddr_filelen;
    dataRam = s.prus[pru].dataRam;
    dataRamSize = s.prus[pru].dataRamSize;
    if (mapShared) {
        sharedRam = s.prus[pru].sharedRam;
        sharedRamSize = s.prus[pru].sharedRamSize;
    }
    if (mapOther) {
        // 1 - pru picks the other core: 0 gives 1, and 1 gives 0.
        otherPruRam = s.prus[1 - pru].dataRam;
        otherPruRamSize = s.prus[1 - pru].dataRamSize;
    }
    // Counted only after success; m_mapped tells the destructor whether this handle has a count to
    // give back.
    ++s.prussUseCount;
    m_mapped = true;
}

BBBPru::~BBBPru() {
    if (!m_mapped) {
        return;
    }
    PRUSubsystem& s = subsystem();
    std::lock_guard<std::mutex> lock(s.lock);
    // Only the mappings are released: a core still running is not halted here, that takes stop().
    if (--s.prussUseCount == 0) {
        unmapSubsystem(s);
    }
}

int BBBPru::run(const std::string& program) {
    LogDebug(VB_CHANNELOUT, "BBBPru[%d]::run(%s)\n", pru, program.c_str());
    if (!m_mapped) {
        LogErr(VB_CHANNELOUT, "BBBPru[%d]: cannot run %s, the PRU memory is not mapped\n", pru, program.c_str());
        return -1;
    }
    PRUCoreInfo& core = subsystem().prus[pru];
    return subsystem().hasUIO ? runUIO(core, program) : runRemoteProc(core, program);
}

int BBBPru::runUIO(PRUCoreInfo& core, const std::string& path) {
    MappedFile file;
    std::string error;
    if (!file.open(path, error)) {
        LogErr(VB_CHANNELOUT, "BBBPru[%d]: cannot read the PRU program %s: %s\n", pru, path.c_str(), error.c_str());
        return -1;
    }
    PRUProgram program;
    // Parsed before the core is halted, so a refused program leaves the one now running
    // undisturbed.
    if (!ParsePRUProgram(file.data(), file.size(), core.instructionRamSize, program, error)) {
        LogErr(VB_CHANNELOUT, "BBBPru[%d]: refusing the PRU program %s: %s\n", pru, path.c_str(), error.c_str());
        return -1;
    }
    // The core must be halted before its instruction RAM is overwritten.
    core.disable();
    if (program.elf) {
        LogDebug(VB_CHANNELOUT, "Elf: %s\n", path.c_str());
    } else {
        LogDebug(VB_CHANNELOUT, "Raw bin: %s\n", path.c_str());
    }
    // The copy reads from the mapped file, which therefore has to outlive it.
    CopyPRUProgram(program, file.data(), core.instructionRam, core.instructionRamSize);
    return core.enable(program.startAddress) ? 0 : -1;
}

int BBBPru::runRemoteProc(PRUCoreInfo& core, const std::string& path) {
    LogDebug(VB_CHANNELOUT, "Using remoteproc: %s\n", path.c_str());
    // Stopped first, as the driver loads the firmware file when the core is started. If the copy
    // then fails, the core stays stopped.
    core.disable();
    const std::string firmware = SystemPath("/lib/firmware/am335x-pru" + std::to_string(pru) + "-fw");
    if (!CopyFileContents(path, firmware)) {
        LogErr(VB_CHANNELOUT, "BBBPru[%d]: could not copy the PRU program %s to %s\n", pru, path.c_str(),
               firmware.c_str());
        return -1;
    }
    // Cleared before the core starts: the program may set up its data RAM.
    memset(core.dataRam, 0, core.dataRamSize);
    return core.enable(0) ? 0 : -1;
}

void BBBPru::stop() {
    // An unmapped handle does nothing, as it holds no share in the core records.
    if (m_mapped) {
        subsystem().prus[pru].disable();
    }
}
