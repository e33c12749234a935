/*
 * Turns a program file into a checked list of copies and then carries it out on instruction RAM.
 * Parsing tells ELF from raw by the first four bytes and touches only the PRUProgram. Copying
 * checks no segment again, so it must get a program that parsed successfully, with the same image
 * and the same RAM size.
 */
#include "PRUProgram.h"

#include <algorithm>
#include <cstring>

namespace {

// ELF32 layout (little-endian, as the PRU tool chain writes it).
constexpr size_t EHDR_SIZE = 52;
constexpr size_t PHDR_SIZE = 32;
constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PF_X = 1;

uint16_t u16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign
// bit of an int. Reading by bytes also works at unaligned offsets.
uint32_t u32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

bool isElf(const uint8_t* image, size_t size) {
    return size >= 4 && image[0] == 0x7F && image[1] == 'E' && image[2] == 'L' && image[3] == 'F';
}

bool parseElf(const uint8_t* image, size_t size, uint32_t ramSize, PRUProgram& program, std::string& error) {
    if (size < EHDR_SIZE) {
        error = "truncated ELF header";
        return false;
    }
    if (image[4] != ELFCLASS32) {
        error = "not a 32-bit ELF file";
        return false;
    }
    if (image[5] != ELFDATA2LSB) {
        error = "not a little-endian ELF file";
        return false;
    }
    const uint64_t phoff = u32(image + 28);
    const uint64_t phentsize = u16(image + 42);
    const uint64_t phnum = u16(image + 44);
    if (phnum > 0 && phentsize < PHDR_SIZE) {
        error = "program headers too small";
        return false;
    }
    // Summed in 64 bits, so large header values cannot wrap round to a small number that passes
    // the check.
    if (phoff + phnum * phentsize > size) {
        error = "program headers past the end of the file";
        return false;
    }
    for (uint64_t i = 0; i < phnum; ++i) {
        const uint8_t* ph = image + phoff + i * phentsize;
        // Segments that are not both loadable and executable, such as data, are passed over and
        // never reach instruction RAM.
        if (u32(ph) != PT_LOAD || !(u32(ph + 24) & PF_X)) {
            continue;
        }
        PRUProgram::Segment s;
        const uint64_t offset = u32(ph + 4);
        const uint64_t vaddr = u32(ph + 8);
        const uint64_t filesz = u32(ph + 16);
        const uint64_t memsz = u32(ph + 20);
        // In 32 bits, address 0xFFFFFFFC plus 8 would wrap to 4 and pass; in 64 bits it is
        // refused.
        if (vaddr + memsz > ramSize) {
            error = "segment " + std::to_string(i) + " does not fit into instruction RAM";
            return false;
        }
        // Bytes beyond the memory size belong to nothing loaded.
        const uint64_t taken = std::min(filesz, memsz);
        if (offset + taken > size) {
            error = "segment " + std::to_string(i) + " lies past the end of the file";
            return false;
        }
        s.address = (uint32_t)vaddr;
        s.fileOffset = (size_t)offset;
        s.fileSize = (uint32_t)taken;
        s.memorySize = (uint32_t)memsz;
        // Below address 4 there is no room for a whole fill word. A segment at 0x20 gives eight
        // fill words, at 0 to 0x1C.
        if (s.address >= 4) {
            program.fillBelow = std::max(program.fillBelow, s.address);
        }
        program.startAddress = s.address;
        program.segments.push_back(s);
    }
    return true;
}

} // namespace

bool ParsePRUProgram(const uint8_t* image, size_t size, uint32_t ramSize, PRUProgram& program, std::string& error) {
    program = PRUProgram();
    if (isElf(image, size)) {
        program.elf = true;
        return parseElf(image, size, ramSize, program, error);
    }
    // For 8192 bytes of RAM the largest raw image accepted is 8191 bytes.
    if (size >= ramSize) {
        error = "raw image of " + std::to_string(size) + " bytes does not fit into instruction RAM";
        return false;
    }
    PRUProgram::Segment whole;
    whole.fileSize = whole.memorySize = (uint32_t)size;
    program.segments.push_back(whole);
    return true;
}

void CopyPRUProgram(const PRUProgram& program, const uint8_t* image, uint8_t* ram, uint32_t ramSize) {
    // The fill goes first: every segment's bytes survive it, whatever their
    // order in the file.
    for (uint32_t a = 0; a + 4 <= std::min(program.fillBelow, ramSize); a += 4) {
        const uint32_t word = PRU_FILL_WORD;
        memcpy(ram + a, &word, sizeof(word));
    }
    for (const PRUProgram::Segment& s : program.segments) {
        memcpy(ram + s.address, image + s.fileOffset, s.fileSize);
        // The subtraction cannot wrap, because parsing caps fileSize at memorySize. A segment with
        // 100 file bytes and 120 memory bytes gets 20 zeros.
        memset(ram + s.address + s.fileSize, 0, s.memorySize - s.fileSize);
    }
}
