#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

// A byte buffer that keeps its storage between uses and grows on demand,
// keeping the bytes in use. Decoded blocks land here, so a hostile header
// claiming a huge block costs memory only for what really decodes.
class GrowableBuffer {
public:
    uint8_t* data() noexcept { return m_data.get(); }
    const uint8_t* data() const noexcept { return m_data.get(); }
    size_t capacity() const noexcept { return m_capacity; }

    // Makes room for needed bytes, growing at least to min(2x, limit) and
    // keeping the first keep bytes. Throws std::bad_alloc.
    void reserve(size_t needed, size_t keep, size_t limit) {
        if (needed <= m_capacity) {
            return;
        }
        size_t grown = m_capacity * 2;
        if (grown > limit) {
            grown = limit;
        }
        if (grown < needed) {
            grown = needed;
        }
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
        if (keep) {
            std::memcpy(bigger.get(), m_data.get(), keep);
        }
        m_data = std::move(bigger);
        m_capacity = grown;
    }

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_capacity = 0;
};
