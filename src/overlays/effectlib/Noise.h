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
//
// Noise16Row goes further: at one y, each corner's gradient inside a cell is
// ((x0 ^ mask) + add) >> 1) + base for the near distance x0 of the place
// in the cell (the far distance and the hash's sign and order folded into
// the three constants), so a pixel costs a few additions and the three
// interpolations. Inline: modes ask for it at every pixel.
class Noise16Row {
public:
    explicit Noise16Row(uint32_t y) noexcept;
    uint16_t operator()(uint32_t x) noexcept {
        const uint32_t cell = x >> 16;
        if (cell != m_cell) {
            enterCell(cell);
        }
        const uint32_t u = x & 0xFFFF;
        const int32_t x0 = static_cast<int32_t>(u >> 1);
        const uint32_t fu = (u * u) >> 16;
        int32_t g[4];
        for (int k = 0; k < 4; ++k) {
            g[k] = (((x0 ^ m_mask[k]) + m_add[k]) >> 1) + m_base[k];
        }
        const int16_t raw = static_cast<int16_t>(lerp(lerp(g[0], g[1], fu), lerp(g[2], g[3], fu), m_fv));
        const uint32_t wide = static_cast<uint32_t>(static_cast<int32_t>(raw));
        return static_cast<uint16_t>((wide * 124928u + 2144530432u) >> 16);
    }

private:
    // a + (b − a) × f / 65536, rounded toward a (as inoise16_raw).
    static int32_t lerp(int32_t a, int32_t b, uint32_t f) noexcept {
        const int32_t d = b - a;
        const uint32_t magnitude = static_cast<uint32_t>(d < 0 ? -d : d);
        const int32_t step = static_cast<int32_t>((magnitude * f) >> 16);
        return d < 0 ? a - step : a + step;
    }
    void enterCell(uint32_t cell) noexcept;

    unsigned m_Y;
    uint32_t m_fv;
    uint32_t m_cell = UINT32_MAX;
    // Per corner (x0 y0, x1 y0, x0 y1, x1 y1) of the current cell.
    int32_t m_mask[4] = {};
    int32_t m_add[4] = {};
    int32_t m_base[4] = {};
    // The base by the low three bits of a hash (all a 2-D gradient reads),
    // for the rows y0 (0-7) and y1 (8-15): worked out once for the row.
    int32_t m_baseOf[16] = {};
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
