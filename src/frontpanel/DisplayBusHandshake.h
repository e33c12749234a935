#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "SharedMemoryBlock.h"

// The 1024-byte shared-memory record through which the daemon borrows the
// display's I2C bus: little-endian 32-bit fields displayBus (offset 0),
// displayOn (4) and releaseRequest (8, written by the daemon only), the
// rest reserved. Each side writes whole fields and polls the other's.
//
// Another process may cut the record short: the access that faults is
// mended where it happens (SharedMemoryBlock), and right after it this side
// writes its fields again (a record whose name now names another one is
// mapped anew), with a message.
class DisplayBusHandshake {
public:
    static constexpr size_t SIZE = 1024;

    DisplayBusHandshake() = default;
    DisplayBusHandshake(const DisplayBusHandshake&) = delete;
    DisplayBusHandshake& operator=(const DisplayBusHandshake&) = delete;

    // Creates (when absent) and maps the named record; false with a message
    // when it cannot, and the record is then private to this process (the
    // daemon cannot borrow the bus, but the panel still works). The record
    // stays when the program ends.
    bool map(const std::string& name);

    int displayBus() noexcept { return load(0); }
    int displayOn() noexcept { return load(4); }
    int releaseRequest() noexcept { return load(8); }
    void setDisplayBus(int v) noexcept { store(0, v); }
    void setDisplayOn(int v) noexcept { store(4, v); }

private:
    int load(size_t offset) noexcept;
    void store(size_t offset, int v) noexcept;
    std::atomic_ref<int32_t> field(size_t offset) const noexcept;
    void afterMend();

    std::string name;
    SharedMemoryBlock block;
    // This side's fields as last written (displayBus, displayOn).
    int written[2] = { 0, 0 };
};
