#pragma once

// Byte-level helpers and constants of the sequence file layout; used only
// inside the vseq library.

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace vseqformat {

constexpr uint32_t V1_FIXED_HEADER_SIZE = 28;
constexpr uint32_t V2_FIXED_HEADER_SIZE = 32;
constexpr uint32_t ESEQ_HEADER_SIZE = 20;
constexpr uint32_t ED_ENTRY_SIZE = 18;
constexpr uint32_t INDEX_SLOT_SIZE = 8;
constexpr uint32_t SPARSE_RANGE_SIZE = 6;
constexpr uint32_t MAX_HEADER_LENGTH = 0xFFFF;
// A frame may cover at most what two 24-bit range fields can address; a
// larger count is a corrupt header, not a sequence.
constexpr uint32_t MAX_CHANNEL_COUNT = 1u << 25;
// deflate never expands more than 1032:1.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;
// zstd at most 32768:1: a 4-byte run-length block stands for 128 KiB.
constexpr uint64_t ZSTD_MAX_RATIO = 32768;
constexpr uint64_t ZSTD_MAX_BLOCK = 128 * 1024;

inline uint32_t get16(const uint8_t* p) noexcept {
    return p[0] | (uint32_t(p[1]) << 8);
}
inline uint32_t get24(const uint8_t* p) noexcept {
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}
inline uint32_t get32(const uint8_t* p) noexcept {
    return get24(p) | (uint32_t(p[3]) << 24);
}
inline uint64_t get64(const uint8_t* p) noexcept {
    return get32(p) | (uint64_t(get32(p + 4)) << 32);
}

inline void put16(uint8_t* p, uint32_t v) noexcept {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
}
inline void put24(uint8_t* p, uint32_t v) noexcept {
    put16(p, v);
    p[2] = (v >> 16) & 0xFF;
}
inline void put32(uint8_t* p, uint32_t v) noexcept {
    put24(p, v);
    p[3] = (v >> 24) & 0xFF;
}
inline void put64(uint8_t* p, uint64_t v) noexcept {
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

inline uint64_t roundTo4(uint64_t v) noexcept {
    return (v + 3) & ~uint64_t(3);
}

// pread until length bytes or the end of the file; returns the bytes read.
inline uint64_t preadFully(int fd, void* data, uint64_t length, uint64_t offset) noexcept {
    uint64_t done = 0;
    auto* out = static_cast<uint8_t*>(data);
    while (done < length) {
        ssize_t r = pread(fd, out + done, length - done, offset + done);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        done += r;
    }
    return done;
}

} // namespace vseqformat
