#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What loading a PRU program file puts into instruction RAM, worked out and
// checked before anything is written, so a bad file leaves the core alone.
struct PRUProgram {
    struct Segment {
        uint32_t address = 0;    // byte address in instruction RAM
        size_t fileOffset = 0;   // where its bytes start in the file
        uint32_t fileSize = 0;   // bytes taken from the file
        uint32_t memorySize = 0; // bytes it fills; the rest after fileSize is zeroed
    };
    bool elf = false;
    // The loadable executable segments of an ELF file in file order, or the
    // whole raw image at address 0.
    std::vector<Segment> segments;
    // Instruction RAM below this byte address is filled with the halt word
    // before the segments are copied (ELF files only).
    uint32_t fillBelow = 0;
    uint32_t startAddress = 0;
};

// The word instruction RAM below an ELF program's code is filled with.
constexpr uint32_t PRU_FILL_WORD = 0x240001E2;

// Reads a program file's image (size bytes) for an instruction RAM of
// ramSize bytes. False with the reason when the file must not be loaded: a
// raw image of ramSize bytes or more, an ELF file that is not 32-bit
// little-endian, truncated headers, program headers or segment bytes past
// the end of the file, a segment that does not fit into instruction RAM.
bool ParsePRUProgram(const uint8_t* image, size_t size, uint32_t ramSize, PRUProgram& program, std::string& error);

// Writes the parsed program into instruction RAM (ramSize bytes).
void CopyPRUProgram(const PRUProgram& program, const uint8_t* image, uint8_t* ram, uint32_t ramSize);
