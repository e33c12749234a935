#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "I2CTransport.h"
#include "OledFonts.h"

// The drawing library of the OLED panels: one frame buffer in memory with
// pixels, lines, shapes, bitmaps and text in the built-in 5x7 font or a
// proportional font, flushed to an SSD1306, SH1106 or SSD1327 controller.
// Used by the front panel's one thread only.
//
// Drawing functions return 0 (or -1 for a pixel outside the panel);
// command and flush functions return 0 on success and 1 when an I2C write
// failed.
class OledGraphics {
public:
    enum Controller { SSD1306 = 0, SH1106 = 1, SSD1327 = 2 };
    // Colours: dark, lit, invert; other codes draw nothing.
    enum Colour { BLACK = 0, WHITE = 1, INVERSE = 2 };

    static constexpr int SCREEN_BYTES = 8321;
    static constexpr int CHUNK_BYTES = 129;

    OledGraphics() = default;

    // Panel size and controller; the logical size follows the rotation.
    void setPanel(int width, int height, int controller);
    // The device the commands and flushes go to; null drops them (and
    // every command then fails).
    void setTransport(std::unique_ptr<I2CTransport> t) { dev = std::move(t); }
    bool hasTransport() const noexcept { return dev != nullptr; }

    int display_Init_seq();
    int Init_Col_PG_addrs(uint8_t c0, uint8_t c1, uint8_t p0, uint8_t p1);
    int Display();
    void clearDisplay();
    // One command byte as its own transfer (control byte 0x00 first).
    int command(uint8_t c);

    void setRotation(uint8_t r);
    uint8_t getRotation() const noexcept { return _rotation; }
    int invertDisplay(bool on);
    int startscrollright(uint8_t start, uint8_t stop);
    int startscrollleft(uint8_t start, uint8_t stop);
    int startscrolldiagright(uint8_t start, uint8_t stop);
    int startscrolldiagleft(uint8_t start, uint8_t stop);
    int stopscroll();

    int drawPixel(int16_t x, int16_t y, uint16_t colour);
    int drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t c);
    int drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t c);
    int fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t c);
    int drawCircle(int16_t x0, int16_t y0, int16_t r, uint16_t c);
    int fillCircle(int16_t x0, int16_t y0, int16_t r, uint16_t c);
    int drawCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, uint16_t c);
    int fillCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t halves, int16_t delta, uint16_t c);
    int drawTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t c);
    int fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t c);
    int drawRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t c);
    int fillRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t c);
    // Rows of (w + 7) / 8 bytes, most significant bit first; set bits drawn.
    int drawBitmap(int16_t x, int16_t y, const uint8_t* bits, int16_t w, int16_t h, uint16_t c);

    void setCursor(int16_t x, int16_t y) noexcept { cursor_x = x, cursor_y = y; }
    int16_t getCursorX() const noexcept { return cursor_x; }
    int16_t getCursorY() const noexcept { return cursor_y; }
    void setTextSize(uint8_t s) noexcept { textsize = s ? s : 1; }
    void setTextColor(uint16_t c) noexcept { textcolor = textbgcolor = c; }
    void setTextWrap(bool w) noexcept { wrap = w; }
    void setTextFont(const GFXfont* f) noexcept { gfxFont = f; }
    const GFXfont* getTextFont() const noexcept { return gfxFont; }
    int getTextWidth(const std::string& text) const;
    int drawChar(int16_t x, int16_t y, unsigned char c, uint16_t colour, uint16_t bg, uint8_t size);
    int oled_write(unsigned char c);
    int print_str(const std::string& s);
    int print_strln(const std::string& s);
    int println();
    int printNumber(unsigned long n, uint8_t base);
    int printNumber_UL(unsigned long n, int base);
    int printNumber_UI(unsigned int n, int base) { return printNumber_UL(n, base); }
    int printNumber_UC(unsigned char n, int base) { return printNumber_UL(n, base); }
    int printNumber_L(long n, int base);
    int printNumber_I(int n, int base) { return printNumber_L(n, base); }
    int printFloat(uint8_t digits, double x);
    int printNumber_UL_ln(unsigned long n, int base) { return printNumber_UL(n, base) + println(); }
    int printNumber_L_ln(long n, int base) { return printNumber_L(n, base) + println(); }
    int printFloat_ln(uint8_t digits, double x) { return printFloat(digits, x) + println(); }

    int width() const noexcept { return _width; }
    int height() const noexcept { return _height; }
    int panelWidth() const noexcept { return LED_DISPLAY_WIDTH; }
    int panelHeight() const noexcept { return LED_DISPLAY_HEIGHT; }
    int controller() const noexcept { return LED_DISPLAY_TYPE; }
    const std::array<uint8_t, SCREEN_BYTES>& buffer() const noexcept { return screen; }

private:
    int writeLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t c);
    int drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t c);
    int drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t c);
    int sendChunk(size_t count);
    int commands(std::initializer_list<uint8_t> list);

    std::unique_ptr<I2CTransport> dev;
    int LED_DISPLAY_WIDTH = 128;
    int LED_DISPLAY_HEIGHT = 64;
    int LED_DISPLAY_TYPE = SSD1306;
    int16_t _width = 128;
    int16_t _height = 64;
    uint8_t _rotation = 0;
    bool wrap = true;
    int16_t cursor_x = 0;
    int16_t cursor_y = 0;
    uint8_t textsize = 1;
    uint16_t textcolor = WHITE;
    uint16_t textbgcolor = WHITE;
    const GFXfont* gfxFont = nullptr;
    std::array<uint8_t, SCREEN_BYTES> screen{};
    std::array<uint8_t, CHUNK_BYTES> chunk{};
};
