/*
 * Checks the point noise functions against a Python reference and against properties they must
 * have, then checks the row objects against the point functions. For the reference, makeQueries
 * builds a list that is written to the script's input; the answers are read back in the same
 * order, a raw and a scaled number for each query, and compared with what compute stores in that
 * query. Order alone ties an answer to its query. The other tests need no outside program and look
 * at scaling limits, the ignored low bit, cell borders and rows.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Noise.h"
#include "support/CurlClient.h"
#include "support/TestSupport.h"

namespace {

// One noise query: bits 16 or 8, its coordinates, and what we computed.
struct Query {
    int bits;
    std::vector<uint32_t> coords;
    int raw = 0;
    unsigned value = 0;
};

// Fills raw and value, picking the overload by the number of coordinates. The default branch
// serves one dimension and reads c[0], so coords must not be empty.
void compute(Query& q) {
    const auto& c = q.coords;
    if (q.bits == 16) {
        switch (c.size()) {
        case 3:
            q.raw = inoise16_raw(c[0], c[1], c[2]);
            q.value = inoise16(c[0], c[1], c[2]);
            break;
        case 2:
            q.raw = inoise16_raw(c[0], c[1]);
            q.value = inoise16(c[0], c[1]);
            break;
        default:
            q.raw = inoise16_raw(c[0]);
            q.value = inoise16(c[0]);
            break;
        }
    } else {
        // The 8-bit noise takes 16-bit coordinates, hence the casts. makeQueries already keeps its
        // coordinates in that range, so the script is sent the same numbers that are used here.
        const auto x = uint16_t(c[0]);
        switch (c.size()) {
        case 3:
            q.raw = inoise8_raw(x, uint16_t(c[1]), uint16_t(c[2]));
            q.value = inoise8(x, uint16_t(c[1]), uint16_t(c[2]));
            break;
        case 2:
            q.raw = inoise8_raw(x, uint16_t(c[1]));
            q.value = inoise8(x, uint16_t(c[1]));
            break;
        default:
            q.raw = inoise8_raw(x);
            q.value = inoise8(x);
            break;
        }
    }
}

// Random coordinates in every dimension for both noises, and the corners
// of the coordinate space where cells and the hash table wrap.
std::vector<Query> makeQueries() {
    // The seed is fixed and the standard defines the sequence of mt19937, so each run asks the
    // same queries and a mismatch can be reproduced.
    std::mt19937 random(20240521);
    std::vector<Query> queries;
    const std::vector<uint32_t> edges16 = { 0,       1,        2,         0x7FFF,   0x8000,     0xFFFF,    0x10000,
                                            0x10001, 0xFFFFFF, 0x1000000, 0xFF0000, 0xFFFFFFFF, 0x80000000 };
    const std::vector<uint32_t> edges8 = { 0, 1, 2, 127, 128, 255, 256, 257, 0x7FFF, 0xFF00, 0xFFFF };
    for (int bits : { 16, 8 }) {
        const auto& edges = bits == 16 ? edges16 : edges8;
        for (std::size_t dims = 1; dims <= 3; ++dims) {
            for (int i = 0; i < 3000; ++i) {
                Query q{ bits, {} };
                for (std::size_t d = 0; d < dims; ++d) {
                    uint32_t c = random();
                    if (bits == 8) {
                        c &= 0xFFFF;
                    } else if (i % 3 == 0) {
                        // Eighteen bits are the cells 0 to 3, as a cell is 65536 wide. Coordinates
                        // drawn from the full 32 bits would hardly ever land there.
                        c &= 0x3FFFF; // near the origin, where effects start
                    }
                    q.coords.push_back(c);
                }
                queries.push_back(q);
            }
            for (uint32_t a : edges) {
                for (uint32_t b : edges) {
                    Query q{ bits, { a } };
                    if (dims >= 2) {
                        q.coords.push_back(b);
                    }
                    if (dims == 3) {
                        // Deriving the third coordinate keeps the count at 13 × 13 = 169 for the
                        // 16-bit edges, where a third loop would make 2197. Equal a and b give 0.
                        q.coords.push_back(a ^ b);
                    }
                    queries.push_back(q);
                }
            }
        }
    }
    return queries;
}

TEST(NoiseTest, MatchesThePythonReference) {
    auto queries = makeQueries();
    std::ostringstream input;
    for (const auto& q : queries) {
        // One line for each query: the bits, the number of coordinates, then the coordinates.
        input << q.bits << ' ' << q.coords.size();
        for (uint32_t c : q.coords) {
            input << ' ' << c;
        }
        input << '\n';
    }
    int status = -1;
    const std::string output = zuvtest::runProgram(
        { "python3", zuvtest::sourceDir() + "/tests/fixtures/noise_reference.py" }, &status, input.str());
    ASSERT_EQ(status, 0);

    std::istringstream lines(output);
    int mismatches = 0;
    std::size_t compared = 0;
    for (auto& q : queries) {
        int raw = 0;
        unsigned value = 0;
        // Stops at the first missing answer, since no later query would have one to compare with.
        ASSERT_TRUE(lines >> raw >> value) << "reference answered " << compared << " of " << queries.size();
        compute(q);
        ++compared;
        // The counter rises on each mismatch but only the first ten are printed; the order of the
        // tests matters, as ++mismatches must not run for a match. The total is checked after the
        // loop.
        if ((q.raw != raw || q.value != value) && ++mismatches <= 10) {
            std::ostringstream where;
            for (uint32_t c : q.coords) {
                where << ' ' << c;
            }
            ADD_FAILURE() << q.bits << "-bit noise at" << where.str() << ": " << q.raw << "/" << q.value
                          << ", reference " << raw << "/" << value;
        }
    }
    EXPECT_EQ(compared, queries.size());
    EXPECT_EQ(mismatches, 0);
}

TEST(NoiseTest, ScaledValuesAtTheirLimits) {
    // Search the 8-bit noise for the raw values the scaling treats specially.
    bool saw64 = false, sawMinus64 = false, sawMinus65 = false;
    for (uint32_t x = 0; x < 0x10000; x += 3) {
        for (uint32_t y : { 0u, 700u, 4099u }) {
            const int raw = inoise8_raw(uint16_t(x), uint16_t(y));
            const unsigned value = inoise8(uint16_t(x), uint16_t(y));
            if (raw == 64) {
                saw64 = true;
                EXPECT_EQ(value, 255u) << "128 × 2 = 256 is limited";
            } else if (raw == -64) {
                sawMinus64 = true;
                EXPECT_EQ(value, 0u);
            } else if (raw == -65) {
                sawMinus65 = true;
                EXPECT_EQ(value, 255u) << "−1 wraps to 255 before doubling";
            }
        }
    }
    // The checks above run only when their raw value turns up, so the flags prove that the search
    // met all three.
    EXPECT_TRUE(saw64 && sawMinus64 && sawMinus65);

    // The 16-bit one-dimensional noise maps raw 0 to 34616.
    bool sawZero = false;
    // Covers up to 64 cells and stops at the first hit. The step 97 is odd, so it falls on
    // different places within successive cells.
    for (uint32_t x = 0; x < 0x400000 && !sawZero; x += 97) {
        if (inoise16_raw(x) == 0) {
            sawZero = true;
            EXPECT_EQ(inoise16(x), 34616u) << x;
        }
    }
    EXPECT_TRUE(sawZero);
}

TEST(NoiseTest, EightBitNoiseIgnoresTheLowestBitOfTheFraction) {
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        // The cleared low bit means that x + 1 changes that bit alone and cannot wrap, the largest
        // case being 0xFFFE to 0xFFFF. y and z keep their low bits, as they are the same on both
        // sides.
        const uint16_t x = uint16_t(random() & 0xFFFE);
        const uint16_t y = uint16_t(random());
        const uint16_t z = uint16_t(random());
        ASSERT_EQ(inoise8(x, y), inoise8(uint16_t(x + 1), y)) << x << "," << y;
        ASSERT_EQ(inoise8(x, y, z), inoise8(uint16_t(x + 1), y, z));
        ASSERT_EQ(inoise8(x), inoise8(uint16_t(x + 1)));
    }
}

TEST(NoiseTest, SixteenBitNoiseIsContinuousAcrossCells) {
    // Interpolated noise: one step of 1/65536 of a cell moves it only a
    // little, also where the step crosses into the next cell.
    for (uint32_t cell = 0; cell < 300; ++cell) {
        const uint32_t border = cell << 16;
        for (uint32_t y : { 0x8000u, 0x12345u }) {
            // For cell 0 the border is 0 and border − 1 wraps to 0xFFFFFFFF, so the step from the
            // last cell back to the first is tested too. The loop also runs past cell 256, where
            // the hashed cells repeat.
            const int before = inoise16(border - 1, y, 0x4000);
            const int after = inoise16(border, y, 0x4000);
            ASSERT_LE(std::abs(before - after), 8) << "cell " << cell;
            const int before2 = inoise16(border - 1, y);
            const int after2 = inoise16(border, y);
            ASSERT_LE(std::abs(before2 - after2), 8) << "cell " << cell;
        }
    }
}

TEST(NoiseTest, RowsGiveThePointValues) {
    // Steps inside a cell, across cells, a step of a whole cell and more, and
    // rows that wrap past the last of the 256 hashed cells.
    struct RowCase {
        uint32_t x0, step, y, z;
    };
    const RowCase cases[] = {
        { 0, 1, 0, 0 },
        { 12345, 777, 98765, 4321 },
        { 0xFFF000, 4096, 0x12345, 0xABCDE },
        { 0x30000, 65536, 7, 9 },
        { 0xFFFE0000, 90001, 0xFFFFFFFF, 0x80000000 },
        { 5, 300000, 0x10000, 0xFFFF },
    };
    for (const RowCase& c : cases) {
        // A row fixes y, and z for Noise16Row3, and is then asked for one x after another. It
        // keeps the hashes of its current cell between calls, so one object must serve the whole
        // loop for that reuse to be tested.
        Noise16Row row(c.y);
        Noise16Row3 row3(c.y, c.z);
        uint32_t x = c.x0;
        // x wraps at 32 bits as the coordinates do: from 0xFFFE0000 with step 90001 it passes 0 on
        // the second step. The row from 0xFFF000 goes from cell 255 to 256 on its first.
        for (int i = 0; i < 600; ++i, x += c.step) {
            ASSERT_EQ(row(x), inoise16(x, c.y)) << "x " << x << " y " << c.y;
            ASSERT_EQ(row3(x), inoise16(x, c.y, c.z)) << "x " << x << " y " << c.y << " z " << c.z;
        }
        // Back into a cell left before: the hashes are worked out again.
        ASSERT_EQ(row(c.x0), inoise16(c.x0, c.y));
        ASSERT_EQ(row3(c.x0), inoise16(c.x0, c.y, c.z));
    }
}

} // namespace
