#include "Noise.h"

#include <algorithm>

namespace {

// The permutation of 0 to 255 published with Ken Perlin's reference
// implementation of improved noise (SIGGRAPH 2002), followed by its first
// entry again.
constexpr uint8_t p[257] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,  69,  142,
    8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203,
    117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165,
    71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,
    55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,
    18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250,
    124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189,
    28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,
    129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114,
    67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180, 151,
};

// P(i): the table entry of an 8-bit sum.
constexpr uint8_t P(unsigned i) noexcept {
    return p[i & 255];
}

// The 16-bit noise's interpolation: a + (b − a) × f / 65536, rounded
// toward a, without overflow. Without branches: which way it goes is as
// good as random, and a mispredicted branch costs more than the sum.
inline int32_t lerp16(int32_t a, int32_t b, uint32_t f) noexcept {
    const int32_t d = b - a;
    const uint32_t magnitude = static_cast<uint32_t>(d < 0 ? -d : d);
    const int32_t step = static_cast<int32_t>((magnitude * f) >> 16);
    return d < 0 ? a - step : a + step;
}

// The sum of a gradient's two picked components, each halved.
inline int32_t combine(int32_t a, int32_t b, unsigned hash) noexcept {
    // negated by the hash bits, without branches (see lerp16)
    const int32_t signA = -static_cast<int32_t>(hash & 1);
    const int32_t signB = -static_cast<int32_t>((hash >> 1) & 1);
    a = (a ^ signA) - signA;
    b = (b ^ signB) - signB;
    return (a >> 1) + (b >> 1) + (a & 1);
}

int32_t grad16(unsigned hash, int32_t dx, int32_t dy, int32_t dz) noexcept {
    const int32_t a = (hash & 8) ? dy : dx;
    const int32_t b = (hash & 12) == 0 ? dy : ((hash & 13) == 12 ? dx : dz);
    return combine(a, b, hash);
}

int32_t grad16(unsigned hash, int32_t dx, int32_t dy) noexcept {
    // the order picked by selects, not a branch (see lerp16)
    const bool swap = hash & 4;
    return combine(swap ? dy : dx, swap ? dx : dy, hash);
}

int32_t grad16(unsigned hash, int32_t dx) noexcept {
    const unsigned h = hash & 15;
    if (h > 8) {
        return combine(dx, dx, hash);
    }
    if (h < 4) {
        return combine(dx, 1, hash);
    }
    return combine(1, dx, hash);
}

// The near and the far distance of a 16-bit fraction, in 15 bits.
int32_t nearSide(uint32_t fraction) noexcept {
    return static_cast<int32_t>(fraction >> 1);
}
int32_t farSide(uint32_t fraction) noexcept {
    return static_cast<int32_t>(fraction >> 1) - 32768;
}

uint32_t ease16(uint32_t fraction) noexcept {
    return (fraction * fraction) >> 16;
}

} // namespace

int16_t inoise16_raw(uint32_t x, uint32_t y, uint32_t z) noexcept {
    const unsigned X = (x >> 16) & 255;
    const unsigned Y = (y >> 16) & 255;
    const unsigned Z = (z >> 16) & 255;
    const uint8_t A = P(X) + Y;
    const uint8_t AA = P(A) + Z;
    const uint8_t AB = P(A + 1u) + Z;
    const uint8_t B = P(X + 1u) + Y;
    const uint8_t BA = P(B) + Z;
    const uint8_t BB = P(B + 1u) + Z;

    const uint32_t u = x & 0xFFFF;
    const uint32_t v = y & 0xFFFF;
    const uint32_t w = z & 0xFFFF;
    const int32_t x0 = nearSide(u), x1 = farSide(u);
    const int32_t y0 = nearSide(v), y1 = farSide(v);
    const int32_t z0 = nearSide(w), z1 = farSide(w);
    const uint32_t fu = ease16(u), fv = ease16(v), fw = ease16(w);

    const int32_t near = lerp16(lerp16(grad16(P(AA), x0, y0, z0), grad16(P(BA), x1, y0, z0), fu),
                                lerp16(grad16(P(AB), x0, y1, z0), grad16(P(BB), x1, y1, z0), fu), fv);
    const int32_t far = lerp16(lerp16(grad16(P(AA + 1u), x0, y0, z1), grad16(P(BA + 1u), x1, y0, z1), fu),
                               lerp16(grad16(P(AB + 1u), x0, y1, z1), grad16(P(BB + 1u), x1, y1, z1), fu), fv);
    return static_cast<int16_t>(lerp16(near, far, fw));
}

int16_t inoise16_raw(uint32_t x, uint32_t y) noexcept {
    const unsigned X = (x >> 16) & 255;
    const unsigned Y = (y >> 16) & 255;
    const uint8_t A = P(X) + Y;
    const uint8_t AA = P(A);
    const uint8_t AB = P(A + 1u);
    const uint8_t B = P(X + 1u) + Y;
    const uint8_t BA = P(B);
    const uint8_t BB = P(B + 1u);

    const uint32_t u = x & 0xFFFF;
    const uint32_t v = y & 0xFFFF;
    const int32_t x0 = nearSide(u), x1 = farSide(u);
    const int32_t y0 = nearSide(v), y1 = farSide(v);
    const uint32_t fu = ease16(u), fv = ease16(v);

    return static_cast<int16_t>(lerp16(lerp16(grad16(P(AA), x0, y0), grad16(P(BA), x1, y0), fu),
                                       lerp16(grad16(P(AB), x0, y1), grad16(P(BB), x1, y1), fu), fv));
}

int16_t inoise16_raw(uint32_t x) noexcept {
    const unsigned X = (x >> 16) & 255;
    const uint8_t AA = P(P(X));
    const uint8_t BA = P(P(X + 1u));
    const uint32_t u = x & 0xFFFF;
    return static_cast<int16_t>(lerp16(grad16(P(AA), nearSide(u)), grad16(P(BA), farSide(u)), ease16(u)));
}

uint16_t inoise16(uint32_t x, uint32_t y, uint32_t z) noexcept {
    const uint32_t raw = static_cast<uint32_t>(static_cast<int32_t>(inoise16_raw(x, y, z)));
    return static_cast<uint16_t>((raw * 112640u + 2146017280u) >> 16);
}

uint16_t inoise16(uint32_t x) noexcept {
    return static_cast<uint16_t>((inoise16_raw(x) + 17308) * 2);
}

// The rows follow inoise16_raw step by step; only the hashes are kept.

namespace {

// grad16(hash, dx, dy) is (a >> 1) + (b >> 1) + (a & 1), a and b being dx
// and dy (swapped by bit 2 of the hash), negated by bits 0 and 1. Along a
// row dy is fixed and dx varies: dx goes in as ((±dx + 1) >> 1) when it is
// a ((a >> 1) + (a & 1) is (a + 1) >> 1), as (±dx >> 1) when it is b, and
// the part of dy is the corner's base. ±dx + r is (x0 ^ mask) + add for the
// near distance x0: the mask −1 negates (~x0 is −x0 − 1), and the far
// distance x0 − 32768 moves add by ∓32768. Tables by the hash's low three
// bits.
constexpr bool swapsOf(unsigned h) noexcept {
    return (h & 4) != 0;
}
constexpr bool negatesX(unsigned h) noexcept {
    return swapsOf(h) ? (h & 2) != 0 : (h & 1) != 0;
}
constexpr bool negatesY(unsigned h) noexcept {
    return swapsOf(h) ? (h & 1) != 0 : (h & 2) != 0;
}
constexpr int32_t rowMask(unsigned h) noexcept {
    return negatesX(h) ? -1 : 0;
}
constexpr int32_t rowAdd(unsigned h, bool far) noexcept {
    return (negatesX(h) ? 1 : 0) + (swapsOf(h) ? 0 : 1) + (far ? (negatesX(h) ? 32768 : -32768) : 0);
}
struct RowTables {
    int32_t mask[8];
    int32_t addNear[8];
    int32_t addFar[8];
};
constexpr RowTables makeRowTables() noexcept {
    RowTables t{};
    for (unsigned h = 0; h < 8; ++h) {
        t.mask[h] = rowMask(h);
        t.addNear[h] = rowAdd(h, false);
        t.addFar[h] = rowAdd(h, true);
    }
    return t;
}
constexpr RowTables ROW = makeRowTables();

int32_t rowBase(unsigned h, int32_t dy) noexcept {
    const int32_t signedY = negatesY(h) ? -dy : dy;
    return swapsOf(h) ? (signedY + 1) >> 1 : signedY >> 1;
}

} // namespace

Noise16Row::Noise16Row(uint32_t y) noexcept : m_Y((y >> 16) & 255), m_fv(ease16(y & 0xFFFF)) {
    const int32_t y0 = nearSide(y & 0xFFFF), y1 = farSide(y & 0xFFFF);
    for (unsigned h = 0; h < 8; ++h) {
        m_baseOf[h] = rowBase(h, y0);
        m_baseOf[8 + h] = rowBase(h, y1);
    }
}

void Noise16Row::enterCell(uint32_t cell) noexcept {
    m_cell = cell;
    const unsigned X = cell & 255;
    const uint8_t A = P(X) + m_Y;
    const uint8_t B = P(X + 1u) + m_Y;
    // Corners x0 y0, x1 y0, x0 y1, x1 y1.
    const unsigned h[4] = { P(P(A)) & 7u, P(P(B)) & 7u, P(P(A + 1u)) & 7u, P(P(B + 1u)) & 7u };
    for (int k = 0; k < 4; ++k) {
        m_mask[k] = ROW.mask[h[k]];
        m_add[k] = (k & 1) ? ROW.addFar[h[k]] : ROW.addNear[h[k]];
        m_base[k] = m_baseOf[(k < 2 ? 0 : 8) + h[k]];
    }
}

Noise16Row3::Noise16Row3(uint32_t y, uint32_t z) noexcept :
    m_Y((y >> 16) & 255),
    m_Z((z >> 16) & 255),
    m_y0(nearSide(y & 0xFFFF)),
    m_y1(farSide(y & 0xFFFF)),
    m_z0(nearSide(z & 0xFFFF)),
    m_z1(farSide(z & 0xFFFF)),
    m_fv(ease16(y & 0xFFFF)),
    m_fw(ease16(z & 0xFFFF)) {
}

uint16_t Noise16Row3::operator()(uint32_t x) noexcept {
    const uint32_t cell = x >> 16;
    if (cell != m_cell) {
        m_cell = cell;
        const unsigned X = cell & 255;
        const uint8_t A = P(X) + m_Y;
        const uint8_t AA = P(A) + m_Z;
        const uint8_t AB = P(A + 1u) + m_Z;
        const uint8_t B = P(X + 1u) + m_Y;
        const uint8_t BA = P(B) + m_Z;
        const uint8_t BB = P(B + 1u) + m_Z;
        m_hash[0] = P(AA);
        m_hash[1] = P(BA);
        m_hash[2] = P(AB);
        m_hash[3] = P(BB);
        m_hash[4] = P(AA + 1u);
        m_hash[5] = P(BA + 1u);
        m_hash[6] = P(AB + 1u);
        m_hash[7] = P(BB + 1u);
    }
    const uint32_t u = x & 0xFFFF;
    const int32_t x0 = nearSide(u), x1 = farSide(u);
    const uint32_t fu = ease16(u);
    const int32_t near = lerp16(lerp16(grad16(m_hash[0], x0, m_y0, m_z0), grad16(m_hash[1], x1, m_y0, m_z0), fu),
                                lerp16(grad16(m_hash[2], x0, m_y1, m_z0), grad16(m_hash[3], x1, m_y1, m_z0), fu), m_fv);
    const int32_t far = lerp16(lerp16(grad16(m_hash[4], x0, m_y0, m_z1), grad16(m_hash[5], x1, m_y0, m_z1), fu),
                               lerp16(grad16(m_hash[6], x0, m_y1, m_z1), grad16(m_hash[7], x1, m_y1, m_z1), fu), m_fv);
    const int16_t raw = static_cast<int16_t>(lerp16(near, far, m_fw));
    const uint32_t wide = static_cast<uint32_t>(static_cast<int32_t>(raw));
    return static_cast<uint16_t>((wide * 112640u + 2146017280u) >> 16);
}

namespace {

// The gradient of one corner in 8 bits: the two picked fractions, negated by
// the hash, halved and summed.
int8_t combine8(int u, int v, unsigned hash) noexcept {
    return static_cast<int8_t>(combine(u, v, hash));
}

int fraction8(uint16_t coordinate) noexcept {
    return (coordinate >> 1) & 127;
}

uint8_t fold8(int8_t raw) noexcept {
    return static_cast<uint8_t>(std::min((static_cast<uint8_t>(raw + 64)) * 2, 255));
}

} // namespace

int8_t inoise8_raw(uint16_t x, uint16_t y, uint16_t z) noexcept {
    const unsigned hash = P(P(P(x >> 8) + (y >> 8)) + (z >> 8));
    const int dx = fraction8(x), dy = fraction8(y), dz = fraction8(z);
    const int u = (hash & 8) ? dy : dx;
    const int v = (hash & 12) == 0 ? dy : ((hash & 13) == 12 ? dx : dz);
    return combine8(u, v, hash);
}

int8_t inoise8_raw(uint16_t x, uint16_t y) noexcept {
    const unsigned hash = P(P(P(x >> 8) + (y >> 8)));
    const int dx = fraction8(x), dy = fraction8(y);
    return (hash & 4) ? combine8(dy, dx, hash) : combine8(dx, dy, hash);
}

int8_t inoise8_raw(uint16_t x) noexcept {
    const unsigned hash = P(P(P(x >> 8)));
    const int dx = fraction8(x);
    if (hash & 8) {
        return combine8(dx, dx, hash);
    }
    if (hash & 4) {
        return combine8(1, dx, hash);
    }
    return combine8(dx, 1, hash);
}

uint8_t inoise8(uint16_t x, uint16_t y, uint16_t z) noexcept {
    return fold8(inoise8_raw(x, y, z));
}

uint8_t inoise8(uint16_t x, uint16_t y) noexcept {
    return fold8(inoise8_raw(x, y));
}

uint8_t inoise8(uint16_t x) noexcept {
    return fold8(inoise8_raw(x));
}
