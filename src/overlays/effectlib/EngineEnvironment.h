#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// What the effect engine and its colour library expect from their
// surroundings: the 2-D index hook, a checksum, random numbers, beats and
// the local date and time.

// The index of pixel (x, y) that the two-dimensional blurs use; here x.
uint16_t XY(uint16_t x, uint16_t y) noexcept;

// CRC-16/CCITT-FALSE: polynomial 0x1021, start 0xFFFF, not reflected, no
// final XOR (so the empty input gives the start value 0xFFFF).
uint16_t crc16(const unsigned char* data, std::size_t length) noexcept;

// The engine's random generator: every draw moves the seed to
// seed × 2053 + 13849 (16 bits). Used by the thread that serves effects,
// under the engine lock.
extern uint16_t rand16seed;
// The low byte plus the high byte of the new seed.
uint8_t random8() noexcept;
// random8() × lim / 256: 0 to lim − 1 (0 for 0).
uint8_t random8(uint8_t lim) noexcept;
// min to lim − 1.
uint8_t random8(uint8_t min, uint8_t lim) noexcept;
// The new seed.
uint16_t random16() noexcept;
// random16() × lim / 65536.
uint16_t random16(uint16_t lim) noexcept;

// A sine over the 8-bit phase theta: 128 at 0, 255 at 64, 0 at 192.
uint8_t sin8(uint8_t theta) noexcept;
// The phase of a beat at bpm beats a minute since timebase (engine ms).
uint8_t beat8(uint16_t bpm, uint32_t timebase = 0) noexcept;
// sin8 of that phase (plus phaseOffset) scaled into lowest..highest.
uint8_t beatsin8(uint16_t bpm, uint8_t lowest = 0, uint8_t highest = 255, uint32_t timebase = 0,
                 uint8_t phaseOffset = 0) noexcept;

// Local-time fields of t (seconds since 1970).
int hour(time_t t) noexcept;   // 0 to 23
int minute(time_t t) noexcept; // 0 to 59
int second(time_t t) noexcept; // 0 to 60
int day(time_t t) noexcept;    // 1 to 31
int month(time_t t) noexcept;  // 0 to 11: January is 0
int year(time_t t) noexcept;   // years since 1900
// "Err", "Jan" .. "Dec" for 0 to 12; "Err" beyond.
const char* monthShortStr(uint8_t m) noexcept;
// The time the process started, in seconds since 1970.
extern time_t localTime;
