#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Still pictures made ready for an overlay model: decoded, scaled to fit,
// padded in black and kept as a PNG of the model's size in a cache
// directory (through libzuv-pictures.so, opened on first use). Any thread.
namespace ImagePreparation {

// Pictures above this many pixels are refused before they are decoded: a
// small board would run out of memory (the library keeps 8 bytes a pixel).
constexpr uint64_t MAX_PIXELS = 40'000'000;

// Where the prepared picture of source is cached: "pei-" + its base name,
// and a hash of its full path so that two files of one name in different
// directories do not take each other's place.
std::string cacheFileFor(const std::string& cacheDir, const std::string& source);

// Fills rgb with width x height RGB pixels, row by row: the cached picture
// when the cache file is not older than the source and has the model's
// size, otherwise the source scaled to fit within (width + 2) x (height + 2),
// padded in black where it is too narrow or too low, cropped to the model's
// size from (1, 1) and written to the cache. False, logged, when the source
// cannot be read or is too large; rgb is then left as it was.
bool prepare(const std::string& source, const std::string& cacheDir, int width, int height, std::vector<uint8_t>& rgb);

} // namespace ImagePreparation
