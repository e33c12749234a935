#pragma once

#include <cstdint>

// Gradient noise in integer arithmetic, after the published improved
// Perlin noise.
//
// 16-bit noise takes 16.16 fixed-point coordinates: the lattice cell in the
// top 16 bits (of which the low 8 select the hash), the place in the cell
// in the low 16.
int16_t inoise16_raw(uint32_t x, uint32_t y, uint32_t z) noexcept;
int16_t inoise16_raw(uint32_t x, uint32_t y) noexcept;
int16_t inoise16_raw(uint32_t x) noexcept;
// The raw noise moved and stretched into 0 to 65535.
uint16_t inoise16(uint32_t x, uint32_t y, uint32_t z) noexcept;
// Inline: modes take a 2-D noise value for every pixel.
inline uint16_t inoise16(uint32_t x, uint32_t y) noexcept {
    const uint32_t raw = static_cast<uint32_t>(static_cast<int32_t>(inoise16_raw(x, y)));
    return static_cast<uint16_t>((raw * 124928u + 2144530432u) >> 16);
}
uint16_t inoise16(uint32_t x) noexcept;

// 8-bit noise takes 8.8 fixed-point coordinates. It is the gradient of the
// cell's first corner alone, without interpolation: linear inside a cell,
// with jumps at the cell borders.
int8_t inoise8_raw(uint16_t x, uint16_t y, uint16_t z) noexcept;
int8_t inoise8_raw(uint16_t x, uint16_t y) noexcept;
int8_t inoise8_raw(uint16_t x) noexcept;
uint8_t inoise8(uint16_t x, uint16_t y, uint16_t z) noexcept;
uint8_t inoise8(uint16_t x, uint16_t y) noexcept;
uint8_t inoise8(uint16_t x) noexcept;
