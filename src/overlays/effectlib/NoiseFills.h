#pragma once

#include <cstdint>

#include "ColourTypes.h"
#include "FixedPoint.h"

// Octaves of noise summed into byte arrays and colour arrays. Each further
// octave doubles the frequency and halves the weight.

// count bytes of 2-D 8-bit noise along x (step scale) at y = time, added
// octave by octave with a ceiling of 255.
void fill_raw_noise8(uint8_t* data, uint8_t count, uint8_t octaves, uint16_t x, uint16_t scale, uint16_t time) noexcept;
// The same with 16-bit noise; the bytes are the top bytes of the 16-bit sums.
void fill_raw_noise16into8(uint8_t* data, uint8_t count, uint8_t octaves, uint32_t x, int32_t scale,
                           uint32_t time) noexcept;

// width × height bytes (rows from the top) of 3-D 8-bit noise, x and y
// advancing by scalex and scaley, z = time. Each octave blends its noise
// over the coarser ones by amplitude; freq44 multiplies the coordinates
// from one octave to the next; skip fills skip × skip blocks from one value.
void fill_raw_2dnoise8(uint8_t* data, int width, int height, uint8_t octaves, q44 freq44, uint8_t amplitude, int skip,
                       uint16_t x, int16_t scalex, uint16_t y, int16_t scaley, uint16_t time) noexcept;
// freq44 2, amplitude 128, skip 1.
void fill_raw_2dnoise8(uint8_t* data, int width, int height, uint8_t octaves, uint16_t x, int16_t scalex, uint16_t y,
                       int16_t scaley, uint16_t time) noexcept;
// The same in 16 bits.
void fill_raw_2dnoise16(uint16_t* data, int width, int height, uint8_t octaves, q88 freq88, uint16_t amplitude,
                        int skip, uint32_t x, int32_t scalex, uint32_t y, int32_t scaley, uint32_t time) noexcept;
// 16-bit noise into bytes with an 8-bit amplitude.
void fill_raw_2dnoise16into8(uint8_t* data, int width, int height, uint8_t octaves, q44 freq44, uint8_t amplitude,
                             int skip, uint32_t x, int32_t scalex, uint32_t y, int32_t scaley, uint32_t time) noexcept;
// freq44 2, amplitude 171, skip 1.
void fill_raw_2dnoise16into8(uint8_t* data, int width, int height, uint8_t octaves, uint32_t x, int32_t scalex,
                             uint32_t y, int32_t scaley, uint32_t time) noexcept;

// Colours from a value noise and a hue noise (full saturation, rainbow
// hues). Long arrays are done in chunks of 255 that all start at x.
void fill_noise8(CRGB* leds, int count, uint8_t octaves, uint16_t x, uint16_t scale, uint8_t hueOctaves, uint16_t hueX,
                 uint16_t hueScale, uint16_t time) noexcept;
void fill_noise16(CRGB* leds, int count, uint8_t octaves, uint32_t x, int32_t scale, uint8_t hueOctaves, uint16_t hueX,
                  uint16_t hueScale, uint32_t time, uint8_t hueShift) noexcept;

// A width × height picture of colour noise. The hue map is read mirrored in
// both directions; serpentine writes odd rows right to left; blend averages
// the new colour with the one already there.
void fill_2dnoise8(CRGB* leds, int width, int height, bool serpentine, uint8_t octaves, uint16_t x, int16_t xscale,
                   uint16_t y, int16_t yscale, uint16_t time, uint8_t hueOctaves, uint16_t hueX, int16_t hueXscale,
                   uint16_t hueY, int16_t hueYscale, uint16_t hueTime, bool blend);
void fill_2dnoise16(CRGB* leds, int width, int height, bool serpentine, uint8_t octaves, uint32_t x, int32_t xscale,
                    uint32_t y, int32_t yscale, uint32_t time, uint8_t hueOctaves, uint16_t hueX, int16_t hueXscale,
                    uint16_t hueY, int16_t hueYscale, uint16_t hueTime, bool blend, uint8_t hueShift);
