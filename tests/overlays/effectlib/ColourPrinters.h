/*
 * Prints colour components as numbers; the int casts keep the stream from writing the bytes as
 * characters.
 */
#pragma once

#include <ostream>

#include "ColourTypes.h"

// Readable colours in test failure messages.
inline void PrintTo(const CRGB& c, std::ostream* os) {
    *os << "CRGB(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ")";
}

inline void PrintTo(const CHSV& c, std::ostream* os) {
    *os << "CHSV(" << int(c.hue) << ", " << int(c.sat) << ", " << int(c.val) << ")";
}
