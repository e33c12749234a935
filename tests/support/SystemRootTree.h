#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace zuvtest {

// A made-up machine for the hardware code: a temporary directory installed as
// the system root while the tree lives, so /sys, /proc/device-tree,
// /lib/firmware and /dev/mem are looked up in it.
class SystemRootTree {
public:
    SystemRootTree();
    ~SystemRootTree();
    SystemRootTree(const SystemRootTree&) = delete;
    SystemRootTree& operator=(const SystemRootTree&) = delete;

    const std::string& path() const noexcept { return m_dir.path(); }
    // The file's path in the tree, for a path of the real machine.
    std::string file(const std::string& machinePath) const { return path() + machinePath; }

    // Writes the file, making its directories.
    void write(const std::string& machinePath, const std::string& contents) const;
    std::string read(const std::string& machinePath) const;
    bool exists(const std::string& machinePath) const;
    void makeDirectory(const std::string& machinePath) const;
    void remove(const std::string& machinePath) const;

    // A sparse file in place of /dev/mem, its offsets the physical addresses;
    // by default it reaches past the PRUs' DDR region (0x8F000000 + 4 MiB).
    void makeDevMem(uint64_t size = 0x8F400000ull) const;
    uint32_t readWord(uint64_t physical) const;
    void writeWord(uint64_t physical, uint32_t value) const;
    std::vector<uint8_t> readBytes(uint64_t physical, size_t count) const;
    void writeBytes(uint64_t physical, const std::vector<uint8_t>& bytes) const;

private:
    TempDir m_dir;
};

} // namespace zuvtest
