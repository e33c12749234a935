#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Spare frame buffers of one file. Frames are made on the read-ahead
// thread and deleted on the output thread, so a frame hands its buffer back
// here instead of freeing it; the next frame then reuses memory that is
// already mapped rather than faulting in fresh pages. Held by shared
// pointer: a frame may outlive the file it came from.
class FrameBufferPool {
public:
    // A buffer of at least max(size, 1) bytes, contents undefined.
    std::unique_ptr<uint8_t[]> take(uint32_t size) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (size != m_size) {
                // The frame size changed (new ranges): old buffers are useless.
                m_spare.clear();
                m_size = size;
            } else if (!m_spare.empty()) {
                auto buffer = std::move(m_spare.back());
                m_spare.pop_back();
                return buffer;
            }
        }
        return std::unique_ptr<uint8_t[]>(new uint8_t[size ? size : 1]);
    }

    // Takes back a buffer that take(size) handed out.
    void give(std::unique_ptr<uint8_t[]> buffer, uint32_t size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (size == m_size && m_spare.size() < m_maxSpare) {
            m_spare.push_back(std::move(buffer));
        }
    }

    // Keeps up to count spare buffers: a reader that takes a whole block's
    // frames at once gets them back from the frames the output let go of,
    // instead of fresh memory each block.
    void keepUpTo(size_t count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (count > m_maxSpare) {
            m_maxSpare = count;
        }
    }

private:
    // Enough for the frames a player keeps queued ahead of output.
    static constexpr size_t MIN_SPARE = 8;

    std::mutex m_mutex;
    size_t m_maxSpare = MIN_SPARE;
    uint32_t m_size = 0;
    std::vector<std::unique_ptr<uint8_t[]>> m_spare;
};
