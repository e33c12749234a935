/*
 * Presents an ordinary temporary directory as the root of a machine, so that code which looks
 * files up through the system root finds what a test put there. Paths of the real machine are
 * appended to the directory's path, and text files go through the shared file helpers. Physical
 * memory is one file under /dev whose offsets serve as addresses; makeDevMem must run before bytes
 * or words are read or written, because the accessors open the file without creating it.
 */
#include "support/SystemRootTree.h"

#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "SystemRoot.h"

namespace zuvtest {

namespace {

std::string devMem(const std::string& root) {
    return root + "/dev/mem";
}

} // namespace

SystemRootTree::SystemRootTree() {
    SetSystemRoot(path());
}

SystemRootTree::~SystemRootTree() {
    // Runs before the member directory is removed, so the root stops pointing there first. The
    // earlier root is not saved, so trees cannot be nested.
    SetSystemRoot("");
}

void SystemRootTree::write(const std::string& machinePath, const std::string& contents) const {
    std::filesystem::create_directories(std::filesystem::path(file(machinePath)).parent_path());
    writeFile(file(machinePath), contents);
}

std::string SystemRootTree::read(const std::string& machinePath) const {
    return readFile(file(machinePath));
}

bool SystemRootTree::exists(const std::string& machinePath) const {
    return std::filesystem::exists(file(machinePath));
}

void SystemRootTree::makeDirectory(const std::string& machinePath) const {
    std::filesystem::create_directories(file(machinePath));
}

void SystemRootTree::remove(const std::string& machinePath) const {
    std::error_code ec;
    // With the error code given, a missing path or a failed removal does not throw.
    std::filesystem::remove_all(file(machinePath), ec);
}

void SystemRootTree::makeDevMem(uint64_t size) const {
    makeDirectory("/dev");
    int fd = open(devMem(path()).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // O_TRUNC empties an earlier file, and ftruncate then extends it with zeros, so a second call
    // also clears the memory.
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
        throw std::runtime_error("cannot make the /dev/mem stand-in");
    }
    close(fd);
}

std::vector<uint8_t> SystemRootTree::readBytes(uint64_t physical, size_t count) const {
    std::vector<uint8_t> bytes(count);
    int fd = open(devMem(path()).c_str(), O_RDONLY | O_CLOEXEC);
    // A range that runs past the end gives a short count and throws: 4 bytes at offset 4094 of a
    // 4096-byte file yield only 2.
    if (fd < 0 || pread(fd, bytes.data(), count, (off_t)physical) != (ssize_t)count) {
        throw std::runtime_error("cannot read the /dev/mem stand-in");
    }
    close(fd);
    return bytes;
}

void SystemRootTree::writeBytes(uint64_t physical, const std::vector<uint8_t>& bytes) const {
    int fd = open(devMem(path()).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), (off_t)physical) != (ssize_t)bytes.size()) {
        throw std::runtime_error("cannot write the /dev/mem stand-in");
    }
    close(fd);
}

uint32_t SystemRootTree::readWord(uint64_t physical) const {
    const std::vector<uint8_t> b = readBytes(physical, 4);
    // Lowest address first, whatever the host's byte order: 78 56 34 12 reads as 0x12345678, and
    // writeWord splits it the same way.
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

void SystemRootTree::writeWord(uint64_t physical, uint32_t value) const {
    writeBytes(physical, { (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24) });
}

} // namespace zuvtest
