#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A window of physical memory (the GPIO banks, the PRU subsystem, the DDR
// region shared with the PRU programs) mapped read-write and shared through
// /dev/mem under the system root; unmapped with its owner.
class PhysicalMapping {
public:
    PhysicalMapping() noexcept = default;
    ~PhysicalMapping() { reset(); }
    PhysicalMapping(PhysicalMapping&& o) noexcept;
    PhysicalMapping& operator=(PhysicalMapping&& o) noexcept;
    PhysicalMapping(const PhysicalMapping&) = delete;
    PhysicalMapping& operator=(const PhysicalMapping&) = delete;

    // Maps length bytes from the page-aligned physical address. An empty
    // mapping when /dev/mem cannot be opened or mapped (or, for a plain file
    // standing in for it, does not reach that far); error then says why.
    static PhysicalMapping Map(uint64_t address, size_t length, std::string* error = nullptr);

    uint8_t* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }
    uint64_t address() const noexcept { return m_address; }
    explicit operator bool() const noexcept { return m_data != nullptr; }
    void reset() noexcept;

private:
    PhysicalMapping(uint8_t* data, size_t size, uint64_t address) noexcept :
        m_data(data),
        m_size(size),
        m_address(address) {}

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    uint64_t m_address = 0;
};
