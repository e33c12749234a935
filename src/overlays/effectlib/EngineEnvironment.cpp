/*
 * Supplies pixel indices, checksums, random numbers, beat waves and calendar fields. The random
 * functions all draw through random16() from one shared seed, so the order of draws decides the
 * sequence and the same seed repeats it. beatsin8 feeds the phase from beat8 through the table of
 * sin8.
 */
#include "EngineEnvironment.h"

#include <array>
#include <cmath>

#include "FX.h"
#include "FixedPoint.h"

uint16_t XY(uint16_t x, uint16_t y) noexcept {
    (void)y;
    return x;
}

uint16_t crc16(const unsigned char* data, std::size_t length) noexcept {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // A set top bit is shifted out and the polynomial folded in; the cast drops whatever
            // passes 16 bits.
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

uint16_t rand16seed = 1337;
time_t localTime = time(nullptr);

uint16_t random16() noexcept {
    // From 1337 the first draw is 6198.
    rand16seed = static_cast<uint16_t>(rand16seed * 2053u + 13849u);
    return rand16seed;
}

uint16_t random16(uint16_t lim) noexcept {
    // Keeping the high half of the 32-bit product holds the result below lim without a division.
    return static_cast<uint16_t>((uint32_t(random16()) * lim) >> 16);
}

uint8_t random8() noexcept {
    const uint16_t seed = random16();
    // The sum wraps at 256: seed 6198 is bytes 24 and 54, giving 78.
    return static_cast<uint8_t>((seed & 0xFF) + (seed >> 8));
}

uint8_t random8(uint8_t lim) noexcept {
    return static_cast<uint8_t>((unsigned(random8()) * lim) >> 8);
}

uint8_t random8(uint8_t min, uint8_t lim) noexcept {
    // An empty or reversed range returns min without a draw, so the seed stays put.
    if (lim <= min) {
        return min;
    }
    return static_cast<uint8_t>(min + random8(static_cast<uint8_t>(lim - min)));
}

uint8_t sin8(uint8_t theta) noexcept {
    // Built once, on the first call; later calls only index it.
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const long v = std::lround(127.5 + 127.5 * std::sin(2.0 * M_PI * i / 256.0));
            t[size_t(i)] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
        return t;
    }();
    return table[theta];
}

uint8_t beat8(uint16_t bpm, uint32_t timebase) noexcept {
    // The 32-bit difference survives a wrap of the timer, and 64 bits keep the product below from
    // overflowing. At 60 bpm, 500 ms gives 128, half a beat.
    const uint64_t ms = uint32_t(get_millisecond_timer() - timebase);
    return static_cast<uint8_t>(ms * bpm * 256 / 60000);
}

uint8_t beatsin8(uint16_t bpm, uint8_t lowest, uint8_t highest, uint32_t timebase, uint8_t phaseOffset) noexcept {
    const uint8_t beat = static_cast<uint8_t>(beat8(bpm, timebase) + phaseOffset);
    const uint8_t range = highest > lowest ? static_cast<uint8_t>(highest - lowest) : 0;
    return static_cast<uint8_t>(lowest + scale8(sin8(beat), range));
}

namespace {

struct tm localFields(time_t t) noexcept {
    struct tm fields = {};
    localtime_r(&t, &fields);
    return fields;
}

} // namespace

int hour(time_t t) noexcept {
    return localFields(t).tm_hour;
}

int minute(time_t t) noexcept {
    return localFields(t).tm_min;
}

int second(time_t t) noexcept {
    return localFields(t).tm_sec;
}

int day(time_t t) noexcept {
    return localFields(t).tm_mday;
}

int month(time_t t) noexcept {
    return localFields(t).tm_mon;
}

int year(time_t t) noexcept {
    return localFields(t).tm_year;
}

const char* monthShortStr(uint8_t m) noexcept {
    static const char* const names[] = { "Err", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // Months count from 1 here but from 0 in month(), whose result needs 1 added first.
    return m < 13 ? names[m] : names[0];
}
