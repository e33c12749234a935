#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DisplayDriver.h"

namespace zuvtest {

// A display driver that draws into memory: every call is recorded (text
// runs with where they went), and shapes and text land on a 1-bit canvas
// drawn with the 5x7 font table, so a page can be compared with a golden
// picture. Sizes as the panel it stands for.
class MemoryPanel : public DisplayDriver {
public:
    struct TextRun {
        int x;
        int y;
        std::string text;
        bool normal;
        bool centred;
        std::string font;
    };
    struct Shape {
        std::string kind; // "fillRect", "drawRect", "drawLine", "fillTriangle", "drawBitmap"
        std::vector<int> args;
    };

    MemoryPanel(int width, int height, int bus = 2, bool answers = true);

    bool initialize(int& bus) override;
    bool setFont(const std::string& name) override;
    void printString(int x, int y, const std::string& text, bool normal = true) override;
    void printStringCentered(int y, const std::string& text, bool normal = true) override;
    void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool colour) override;
    void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool colour) override;
    void drawBitmap(int16_t x, int16_t y, const uint8_t* bits, int16_t w, int16_t h, bool colour) override;
    void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) override;
    void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) override;
    void clearDisplay() override;
    void flushDisplay() override;
    void displayOff() override;
    int getWidth() override { return m_width; }
    int getHeight() override { return m_height; }

    // Since the last clear.
    std::vector<TextRun> texts;
    std::vector<Shape> shapes;
    int clears = 0;
    int flushes = 0;
    int offs = 0;
    // Every call of any kind, in order, since construction.
    int calls = 0;

    bool pixel(int x, int y) const;
    // The canvas as a plain PBM ("P1"), as on the panel.
    std::string pbm() const;
    // Texts joined by "|" in drawing order.
    std::string textLine() const;
    // The text run starting with prefix, or null.
    const TextRun* findText(const std::string& prefix) const;

private:
    void set(int x, int y, bool on);
    void line(int x0, int y0, int x1, int y1, bool on);
    void text(int x, int y, const std::string& s, bool normal);

    int m_width;
    int m_height;
    int m_bus;
    bool m_answers;
    std::string m_font;
    std::vector<uint8_t> m_canvas;
};

} // namespace zuvtest
