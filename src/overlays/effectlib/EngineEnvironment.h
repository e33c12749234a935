#pragma once

#include <cstddef>
#include <cstdint>

// What the effect engine and its colour library expect from their
// surroundings.

// The index of pixel (x, y) that the two-dimensional blurs use; here x.
uint16_t XY(uint16_t x, uint16_t y) noexcept;

// CRC-16/CCITT-FALSE: polynomial 0x1021, start 0xFFFF, not reflected, no final XOR.
uint16_t crc16(const unsigned char* data, std::size_t length) noexcept;
