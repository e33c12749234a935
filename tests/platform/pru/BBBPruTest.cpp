// The PRU handle on a made-up machine: the PRU subsystem and the DDR region
// in a sparse file standing in for /dev/mem, the UIO or remoteproc files in
// a system-root tree, a double that plays the cores, and program files
// written by a python3 helper from the ELF layout (and checked with readelf).
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "BBBPru.h"
#include "SystemActions.h"
#include "support/PruDouble.h"
#include "support/SystemRootTree.h"
#include "support/TestSupport.h"

using zuvtest::PruDouble;
using zuvtest::SystemRootTree;

namespace {

// Base and size of the DDR region, 4 MiB. useUIO() writes the same two numbers as text, so a
// change here has to be made there as well.
constexpr uint64_t DDR = 0x8F000000;
constexpr uint32_t DDR_SIZE = 0x400000;
// The word the tests expect below a segment's start and in the gap between two segments.
constexpr uint32_t FILL = 0x240001E2;

// Whether this process has the stand-in for /dev/mem mapped anywhere.
bool devMemMapped(const SystemRootTree& root) {
    // Each mapping of a file is listed here with the file's path, so a search for the path finds
    // it. A mapping whose file has since been removed still shows the path, with a note after it.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(root.file("/dev/mem")) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class Pru : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to exist before a test makes a handle, because the constructor does the mapping. A
        // test that wants the mapping to fail removes or shortens the file itself.
        root.makeDevMem();
        root.makeDirectory("/lib/firmware");
    }
    void useUIO() {
        root.write("/sys/class/uio/uio0/maps/map1/addr", "0x8f000000\n");
        root.write("/sys/class/uio/uio0/maps/map1/size", "0x00400000\n");
    }
    // Both cores start with the same text, newline included, so a test can tell an untouched state
    // file from one the handle wrote to.
    void useRemoteProc() {
        root.write("/sys/class/remoteproc/remoteproc0/state", "offline\n");
        root.write("/sys/class/remoteproc/remoteproc1/state", "offline\n");
    }
    // A program file from the helper; spec as the helper takes it.
    std::string program(const std::string& name, const std::string& spec) {
        // The spec goes to the shell in single quotes, which leaves the JSON's double quotes
        // alone; it must not contain a single quote itself. If the helper fails, the test is
        // marked failed but goes on with the path.
        const std::string path = dir.file(name);
        int status = -1;
        zuvtest::CommandOutput("python3 " + zuvtest::sourceDir() + "/tests/platform/pru/make_pru_elf.py " + path +
                                   " '" + spec + "'",
                               &status);
        EXPECT_EQ(status, 0) << spec;
        return path;
    }
    std::string raw(const std::string& name, size_t size, uint8_t byte) {
        const std::string path = dir.file(name);
        zuvtest::writeFile(path, std::string(size, (char)byte));
        return path;
    }
    // The index counts 32-bit words, not bytes: a segment at byte address 0x100 begins at index
    // 64.
    uint32_t iramWord(int core, uint32_t index) { return root.readWord(PruDouble::instructionRam(core) + index * 4); }

    zuvtest::TempDir dir;
    SystemRootTree root;
};

TEST_F(Pru, ElfSegmentAt0x100IsLoadedAboveTheFillAndStartedThere) {
    useUIO();
    // Three words make 12 bytes in the file and memsz asks for 16, so exactly one word, at index
    // 67, has to be zeroed by the loader.
    const std::string elf =
        program("a.elf", R"({"segments": [{"vaddr": 256, "words": [287454020, 2864434397, 4], "memsz": 16}]})");
    const std::string headers = zuvtest::CommandOutput("readelf -lW " + elf);
    // Checks the helper's output before the loader is judged by it. The bytes begin at 0x54 = 84,
    // after a 52-byte ELF header and one 32-byte program header; 0xc and 0x10 are the 12 and 16
    // bytes of the spec.
    ASSERT_NE(headers.find("LOAD           0x000054 0x00000100 0x00000100 0x0000c 0x00010 R E"), std::string::npos)
        << headers;
    // What was in instruction RAM before shows whether the zeroed tail was written.
    for (uint32_t i = 0; i < 80; ++i) {
        root.writeWord(PruDouble::instructionRam(1) + i * 4, 0xDEADBEEF);
    }
    // Made before run(), so that it is there to see the core start and to keep the instruction RAM
    // of that moment.
    PruDouble cores(root);
    BBBPru pru(1, true, true);
    ASSERT_TRUE(pru.isMapped());
    ASSERT_EQ(pru.run(elf), 0);

    // The double notices a start on its own time, so the test waits. The assertion also keeps
    // back() below from being called on an empty list.
    ASSERT_TRUE(cores.waitForStarts(1, 1));
    const PruDouble::Start start = cores.starts(1).back();
    // The upper half holds the start address in words: 0x100 / 4 = 64 = 0x40. The lower half is
    // the 2 that the other tests also expect of a started core.
    EXPECT_EQ(start.control, 0x00400002u);
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(start.instructions[i], FILL) << i;
    }
    EXPECT_EQ(start.instructions[64], 287454020u);
    EXPECT_EQ(start.instructions[65], 2864434397u);
    EXPECT_EQ(start.instructions[66], 4u);
    EXPECT_EQ(start.instructions[67], 0u) << "memory past the file's bytes is zeroed";
    EXPECT_EQ(start.instructions[68], 0xDEADBEEFu) << "nothing past the segment is written";
    EXPECT_TRUE(cores.starts(0).empty());

    pru.stop();
    EXPECT_EQ(root.readWord(PruDouble::controlRegister(1)), 1u);
}

TEST_F(Pru, EarlierSegmentsSurviveTheFillOfALaterOne) {
    useUIO();
    // The second segment starts at byte 64, which is word 16, so words 2 to 15 are a gap between
    // the two.
    const std::string elf =
        program("two.elf", R"({"segments": [{"vaddr": 0, "words": [7, 8]}, {"vaddr": 64, "words": [9]}]})");
    BBBPru pru(0);
    ASSERT_EQ(pru.run(elf), 0);
    // A fill that ran from word 0 up to the second segment would replace the 7 and 8 loaded before
    // it.
    EXPECT_EQ(iramWord(0, 0), 7u);
    EXPECT_EQ(iramWord(0, 1), 8u);
    EXPECT_EQ(iramWord(0, 2), FILL);
    EXPECT_EQ(iramWord(0, 16), 9u);
    EXPECT_EQ(root.readWord(PruDouble::controlRegister(0)), (16u << 16) | 2u);
}

TEST_F(Pru, RawImageSmallerThanInstructionRAMIsCopiedAndStartedAtZero) {
    useUIO();
    BBBPru pru(0);
    // 8188 bytes are 2047 words, one short of the 8192-byte instruction RAM, so the last word
    // copied has index 2046. An image of the full 8192 bytes is refused in the next test.
    ASSERT_EQ(pru.run(raw("small.bin", 8188, 0x5A)), 0);
    EXPECT_EQ(iramWord(0, 0), 0x5A5A5A5Au);
    EXPECT_EQ(iramWord(0, 2046), 0x5A5A5A5Au);
    EXPECT_EQ(root.readWord(PruDouble::controlRegister(0)), 2u);
}

// Every file here would have written past instruction RAM, read past the end
// of the file or started a core on a program that is not there.
TEST_F(Pru, ProgramsThatCannotBeLoadedAreRefusedAndTheCoreLeftAlone) {
    useUIO();
    // The sizes sit just beyond a limit where they can. Two words at 8188 end at 8196, past 8192;
    // 4096 plus a memsz of 8192 ends at 12288, though the file holds one word. A cut at 40 falls
    // inside the 52-byte header, and a cut at 90 inside the segment, whose bytes run from 84 to
    // 100.
    const std::pair<const char*, std::string> cases[] = {
        { "raw image as large as instruction RAM", raw("full.bin", 8192, 0x5A) },
        { "segment past instruction RAM", program("big.elf", R"({"segments": [{"vaddr": 8188, "words": [1, 2]}]})") },
        { "memory size past instruction RAM",
          program("bss.elf", R"({"segments": [{"vaddr": 4096, "words": [1], "memsz": 8192}]})") },
        { "64-bit ELF", program("64.elf", R"({"class": 64})") },
        { "truncated header", program("short.elf", R"({"segments": [{"vaddr": 0, "words": [1]}], "truncate": 40})") },
        { "program headers past the end",
          program("phoff.elf", R"({"segments": [{"vaddr": 0, "words": [1]}], "phoff": 4000})") },
        { "segment bytes past the end",
          program("cut.elf", R"({"segments": [{"vaddr": 0, "words": [1, 2, 3, 4]}], "truncate": 90})") },
        { "missing file", dir.file("nothing.bin") },
        { "empty file", raw("empty.bin", 0, 0) },
    };
    // A value that neither a stop (1) nor a start at word 0 (2) would leave behind, so any such
    // write to the register shows up in the loop.
    root.writeWord(PruDouble::controlRegister(0), 0x00070002);
    BBBPru pru(0);
    for (const auto& [what, path] : cases) {
        EXPECT_EQ(pru.run(path), -1) << what;
        EXPECT_EQ(iramWord(0, 0), 0u) << what;
        EXPECT_EQ(root.readWord(PruDouble::controlRegister(0)), 0x00070002u) << what;
    }
}

TEST_F(Pru, HandlesShareOneMappingClearedOnceAndRemovedByTheLast) {
    useUIO();
    // One mark near the start and one in the last word, so that clearing only part of the region
    // fails the test.
    root.writeWord(DDR + 64, 0x12345678);
    root.writeWord(DDR + DDR_SIZE - 4, 0x12345678);
    auto first = std::make_unique<BBBPru>(1, true, true);
    ASSERT_TRUE(first->isMapped());
    EXPECT_EQ(root.readWord(DDR + 64), 0u);
    EXPECT_EQ(root.readWord(DDR + DDR_SIZE - 4), 0u);
    EXPECT_EQ(first->ddrAddress, 0x8F000000u);
    EXPECT_EQ(first->ddrSize, DDR_SIZE);

    // Written after the first handle cleared the region; it is lost if the second handle clears it
    // again.
    root.writeWord(DDR + 64, 0xCAFE);
    auto second = std::make_unique<BBBPru>(0, true, true);
    EXPECT_EQ(root.readWord(DDR + 64), 0xCAFEu) << "cleared a second time";
    EXPECT_EQ(second->ddr, first->ddr);
    EXPECT_EQ(second->sharedRam, first->sharedRam);
    // Equal pointers, not just equal contents: what one handle calls the other core's RAM is the
    // very address the other handle uses as its own.
    EXPECT_EQ(second->otherPruRam, first->dataRam);
    EXPECT_EQ(first->otherPruRam, second->dataRam);

    first.reset();
    // An assertion that ends the test, because the writes below would crash if the first handle
    // had taken the mapping with it.
    ASSERT_TRUE(devMemMapped(root));
    second->ddr[128] = 0x77;
    second->dataRam[0] = 0x66;
    // Read back through the file, which shows that the pointers lead to the shared mapping and not
    // to a private copy.
    EXPECT_EQ(root.readBytes(DDR + 128, 1)[0], 0x77);
    EXPECT_EQ(root.readBytes(PruDouble::dataRam(0), 1)[0], 0x66);
    second.reset();
    EXPECT_FALSE(devMemMapped(root));
}

TEST_F(Pru, HandleWithoutSharedOrOtherRamHasNullPointers) {
    useUIO();
    // The two flags ask for the shared RAM and the other core's RAM. The core's own data RAM is
    // mapped either way.
    BBBPru pru(0, false, false);
    ASSERT_TRUE(pru.isMapped());
    EXPECT_EQ(pru.sharedRam, nullptr);
    EXPECT_EQ(pru.sharedRamSize, 0u);
    EXPECT_EQ(pru.otherPruRam, nullptr);
    EXPECT_EQ(pru.otherPruRamSize, 0u);
    EXPECT_NE(pru.dataRam, nullptr);
    EXPECT_EQ(pru.dataRamSize, 8192u);
}

TEST_F(Pru, UnmappableMemoryGivesAnEmptyHandleThatRefusesToRun) {
    useUIO();
    const std::string elf = program("a.elf", R"({"segments": [{"vaddr": 0, "words": [1]}]})");
    root.remove("/dev/mem");
    BBBPru pru(1, true, true);
    EXPECT_FALSE(pru.isMapped());
    EXPECT_EQ(pru.dataRam, nullptr);
    EXPECT_EQ(pru.ddr, nullptr);
    EXPECT_EQ(pru.run(elf), -1);
    // Has no result to check: on a handle without a mapping it must simply return, since there is
    // no control register to write.
    pru.stop();

    // Too short for the DDR region, and UIO naming no region: the same.
    root.makeDevMem(0x4A400000);
    // The temporary handle is gone at the end of the statement, so nothing of it is left for the
    // next case.
    EXPECT_FALSE(BBBPru(0).isMapped());
    // Full size again, so that the next refusal can only come from the unreadable size.
    root.makeDevMem();
    root.write("/sys/class/uio/uio0/maps/map1/size", "garbage");
    EXPECT_FALSE(BBBPru(0).isMapped());
    EXPECT_FALSE(devMemMapped(root));
}

TEST_F(Pru, RemoteProcGetsTheProgramAsFirmwareAndStartsTheCoreOnItsClearedRAM) {
    useRemoteProc();
    const std::string elf = program("rp.elf", R"({"segments": [{"vaddr": 0, "words": [1, 2, 3]}]})");
    // Filled with a value other than zero, so that the zeros found later prove the RAM was
    // cleared.
    std::vector<uint8_t> dirty(8192, 0xAB);
    root.writeBytes(PruDouble::dataRam(1), dirty);
    PruDouble cores(root);
    // The program sets up its data RAM as it starts; that must survive.
    cores.onStart(1, [](uint8_t* ram) { ram[16] = 0x42; });
    BBBPru pru(1, true, true);
    ASSERT_EQ(pru.run(elf), 0);
    ASSERT_TRUE(cores.waitForStarts(1, 1));
    EXPECT_EQ(cores.starts(1).back().firmware, zuvtest::readFile(elf));
    EXPECT_EQ(root.read("/sys/class/remoteproc/remoteproc1/state"), "start");
    EXPECT_EQ(root.read("/lib/firmware/am335x-pru1-fw"), zuvtest::readFile(elf));
    const std::vector<uint8_t> ram = root.readBytes(PruDouble::dataRam(1), 8192);
    // Together these fix the order: the RAM is cleared first and the core started after. Clearing
    // after the start would wipe the 0x42 that the program wrote.
    EXPECT_EQ(ram[0], 0);
    EXPECT_EQ(ram[8191], 0);
    EXPECT_EQ(ram[16], 0x42);
    EXPECT_EQ(root.read("/sys/class/remoteproc/remoteproc0/state"), "offline\n") << "the other core";

    pru.stop();
    EXPECT_EQ(root.read("/sys/class/remoteproc/remoteproc1/state"), "stop");
}

TEST_F(Pru, WithoutUIOOrRemoteProcTheDriverIsLoadedByTheFirstHandle) {
    // The load reaches the system actions: a recorder here, the machine's
    // modprobe in the daemon.
    RecordingSystemActions recorder;
    // Installed before any handle exists, since the first constructor asks for the module. Neither
    // useUIO() nor useRemoteProc() has been called here.
    SetSystemActions(&recorder);
    {
        BBBPru first(0);
        BBBPru second(1);
        ASSERT_TRUE(first.isMapped());
        EXPECT_EQ(first.ddrAddress, 0x8F000000u);
        EXPECT_EQ(first.ddrSize, DDR_SIZE);
    }
    // Taken out before the recorder goes out of scope, so that no pointer to it stays behind.
    SetSystemActions(nullptr);
    // Exactly one entry: the second handle must not ask for the module again.
    EXPECT_EQ(recorder.modules, std::vector<std::string>{ "pru_rproc" });
}

TEST_F(Pru, RemoteProcCoreWhoseStateFileNeverAppearsIsReportedNotStarted) {
    // Only core 0 gets a state file, while the handle below is for core 1. The directory tree
    // therefore shows remoteproc in use, but not for this core.
    root.write("/sys/class/remoteproc/remoteproc0/state", "offline\n");
    const std::string elf = program("rp.elf", R"({"segments": [{"vaddr": 0, "words": [1]}]})");
    BBBPru pru(1);
    ASSERT_TRUE(pru.isMapped());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(pru.run(elf), -1);
    // Generous: the bound is a few seconds, the old wait twenty.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
}

} // namespace
