#pragma once

#include <cstdint>

// The engine's bitmap fonts: the 95 characters 32 to 126 in code order, one
// byte a row from the top, the leftmost pixel in bit 7.
extern const uint8_t console_font_4x6[570];
extern const uint8_t console_font_5x8[760];
extern const uint8_t console_font_6x8[760];
extern const uint8_t console_font_7x9[855];
extern const uint8_t console_font_5x12[1140];
