/*
 * Builds the interleaved frame of the serial program in one of two buffers that start with the
 * same header, so pack rewrites nothing but the values of the lines in use. The whole-buffer
 * comparison in changed() therefore reflects only channel values.
 */
#include "BBBSerialFrame.h"

#include <cstring>

namespace {

// What starts every Pixelnet record; a DMX record starts with start code 0.
constexpr uint8_t PIXELNET_HEADER[] = { 0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D };

} // namespace

BBBSerialFrame::BBBSerialFrame(bool pixelnet) : m_header(pixelnet ? PIXELNET_HEADER_BYTES : DMX_HEADER_BYTES) {
    for (int& offset : m_offsets) {
        offset = -1;
    }
    m_next.assign(size(), 0);
    if (pixelnet) {
        for (uint32_t p = 0; p < PIXELNET_HEADER_BYTES; ++p) {
            memset(m_next.data() + p * LINES, PIXELNET_HEADER[p], LINES);
        }
    }
    m_last = m_next;
}

void BBBSerialFrame::setLine(int line, int offset) noexcept {
    if (line >= 0 && line < LINES) {
        m_offsets[line] = offset < 0 ? -1 : offset;
    }
}

void BBBSerialFrame::pack(const uint8_t* data) noexcept {
    const uint32_t count = values();
    uint8_t* firstValues = m_next.data() + m_header * LINES;
    for (int line = 0; line < LINES; ++line) {
        if (m_offsets[line] < 0) {
            continue;
        }
        const uint8_t* in = data + m_offsets[line];
        uint8_t* out = firstValues + line;
        for (uint32_t p = 0; p < count; ++p, out += LINES) {
            *out = in[p];
        }
    }
}

bool BBBSerialFrame::changed() const noexcept {
    return memcmp(m_next.data(), m_last.data(), m_next.size()) != 0;
}
