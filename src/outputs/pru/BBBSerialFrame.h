#pragma once

#include <cstdint>
#include <vector>

// The frame the PRU serial program sends: one record per line, DMX (a start
// code and 512 channels) or Pixelnet (a 6-byte header and 4096 channels),
// laid out so that byte p x 8 + i holds position p of line i's record; the
// program sends all lines side by side, one position after the other.
//
// Two buffers: the one being packed and the one last handed to the PRU, so
// an unchanged frame need not be copied again. Used on the output's send
// thread only.
class BBBSerialFrame {
public:
    static constexpr int LINES = 8;
    static constexpr uint32_t DMX_VALUES = 512;
    static constexpr uint32_t PIXELNET_VALUES = 4096;

    explicit BBBSerialFrame(bool pixelnet);

    bool pixelnet() const noexcept { return m_header == PIXELNET_HEADER_BYTES; }
    // Channels a line sends, and the bytes of its record.
    uint32_t values() const noexcept { return pixelnet() ? PIXELNET_VALUES : DMX_VALUES; }
    uint32_t recordSize() const noexcept { return m_header + values(); }
    // Bytes of the whole interleaved frame.
    uint32_t size() const noexcept { return LINES * recordSize(); }

    // Line (0..7) takes its values from the packed data at offset; -1 leaves
    // the line out (its record keeps the header and zeros).
    void setLine(int line, int offset) noexcept;

    // Packs each line's values into the frame being built; data must hold
    // offset + values() bytes for every line in use.
    void pack(const uint8_t* data) noexcept;
    // Whether the frame being built differs from the last one handed over.
    bool changed() const noexcept;
    const uint8_t* next() const noexcept { return m_next.data(); }
    const uint8_t* last() const noexcept { return m_last.data(); }
    // The frame being built has been handed over: it becomes the last one.
    void handedOver() noexcept { m_next.swap(m_last); }

private:
    static constexpr uint32_t DMX_HEADER_BYTES = 1;
    static constexpr uint32_t PIXELNET_HEADER_BYTES = 6;

    uint32_t m_header;
    int m_offsets[LINES];
    std::vector<uint8_t> m_next;
    std::vector<uint8_t> m_last;
};
