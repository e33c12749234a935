#pragma once

#include <cstdint>
#include <string>

// A front-panel display as the pages draw on it. Coordinates and sizes are
// pixels (a character LCD maps 6 x 8 pixels to one cell); a colour is lit
// (true) or dark (false). Called from the front panel's one thread only.
class DisplayDriver {
public:
    DisplayDriver() = default;
    virtual ~DisplayDriver() = default;

    // Brings the display up and writes the I2C bus it used into bus;
    // false when no display answers.
    virtual bool initialize(int& bus) = 0;
    // "" selects the built-in font; false for a font the driver lacks.
    virtual bool setFont(const std::string& name) = 0;
    // normal false draws the text inverted (highlighted).
    virtual void printString(int x, int y, const std::string& text, bool normal = true) = 0;
    virtual void printStringCentered(int y, const std::string& text, bool normal = true) = 0;
    virtual void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool colour) = 0;
    virtual void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool colour) = 0;
    // Rows of ceil(w / 8) bytes, most significant bit first; set bits drawn.
    virtual void drawBitmap(int16_t x, int16_t y, const uint8_t* bits, int16_t w, int16_t h, bool colour) = 0;
    virtual void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) = 0;
    virtual void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) = 0;
    virtual void clearDisplay() = 0;
    virtual void flushDisplay() = 0;
    virtual void displayOff() = 0;
    virtual int getWidth() = 0;
    virtual int getHeight() = 0;
    // Milliseconds between redraws the display can follow.
    virtual int getMinimumRefresh() { return 1000; }
};
