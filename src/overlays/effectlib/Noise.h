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

// inoise16(x, y) and inoise16(x, y, z) for many x at one y (and z): a row
// of a matrix, or a strip's pixels at one moment. The same values as the
// functions above; the lattice hashes of a cell are worked out once while
// x stays inside it, which at the usual scales is several pixels.
class Noise16Row {
public:
    explicit Noise16Row(uint32_t y) noexcept;
    uint16_t operator()(uint32_t x) noexcept;

private:
    unsigned m_Y;
    int32_t m_y0, m_y1;
    uint32_t m_fv;
    uint32_t m_cell = UINT32_MAX;
    uint8_t m_hash[4] = {};
};

class Noise16Row3 {
public:
    Noise16Row3(uint32_t y, uint32_t z) noexcept;
    uint16_t operator()(uint32_t x) noexcept;

private:
    unsigned m_Y, m_Z;
    int32_t m_y0, m_y1, m_z0, m_z1;
    uint32_t m_fv, m_fw;
    uint32_t m_cell = UINT32_MAX;
    uint8_t m_hash[8] = {};
};

// 8-bit noise takes 8.8 fixed-point coordinates. It is the gradient of the
// cell's first corner alone, without interpolation: linear inside a cell,
// with jumps at the cell borders.
int8_t inoise8_raw(uint16_t x, uint16_t y, uint16_t z) noexcept;
int8_t inoise8_raw(uint16_t x, uint16_t y) noexcept;
int8_t inoise8_raw(uint16_t x) noexcept;
uint8_t inoise8(uint16_t x, uint16_t y, uint16_t z) noexcept;
uint8_t inoise8(uint16_t x, uint16_t y) noexcept;
uint8_t inoise8(uint16_t x) noexcept;
