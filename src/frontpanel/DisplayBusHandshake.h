#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The 1024-byte shared-memory record through which the daemon borrows the
// display's I2C bus: little-endian 32-bit fields displayBus (offset 0),
// displayOn (4) and releaseRequest (8, written by the daemon only), the
// rest reserved. Each side writes whole fields and polls the other's.
class DisplayBusHandshake {
public:
    static constexpr size_t SIZE = 1024;

    DisplayBusHandshake() = default;
    ~DisplayBusHandshake();
    DisplayBusHandshake(const DisplayBusHandshake&) = delete;
    DisplayBusHandshake& operator=(const DisplayBusHandshake&) = delete;

    // Creates (when absent) and maps the named record; false with a message
    // when it cannot, and the record is then private to this process (the
    // daemon cannot borrow the bus, but the panel still works).
    bool map(const std::string& name);

    int displayBus() const noexcept { return load(0); }
    int displayOn() const noexcept { return load(4); }
    int releaseRequest() const noexcept { return load(8); }
    void setDisplayBus(int v) noexcept { store(0, v); }
    void setDisplayOn(int v) noexcept { store(4, v); }

private:
    int load(size_t offset) const noexcept;
    void store(size_t offset, int v) noexcept;

    void* record = nullptr;
    bool shared = false;
    std::unique_ptr<int32_t[]> local;
};
