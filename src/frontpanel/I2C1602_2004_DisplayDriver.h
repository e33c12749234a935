#pragma once

#include "DisplayDriver.h"

// Character LCDs (16x2 and 20x4) behind an MCP23017 or PCF8574 expander,
// display types 11 to 20. Not driven yet: no expander ever answers, so the
// front panel runs without a display on these types.
class I2C1602_2004_DisplayDriver : public DisplayDriver {
public:
    explicit I2C1602_2004_DisplayDriver(int type) : type(type) {}

    bool initialize(int& bus) override;
    bool setFont(const std::string& name) override { return name.empty(); }
    void printString(int x, int y, const std::string& text, bool normal = true) override {}
    void printStringCentered(int y, const std::string& text, bool normal = true) override {}
    void fillTriangle(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, bool) override {}
    void drawLine(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void drawBitmap(int16_t, int16_t, const uint8_t*, int16_t, int16_t, bool) override {}
    void drawRect(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void fillRect(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void clearDisplay() override {}
    void flushDisplay() override {}
    void displayOff() override {}
    int getWidth() override { return (type == 11 || type == 12 || type == 14 ? 16 : 20) * 6; }
    int getHeight() override { return (type == 11 || type == 12 || type == 14 ? 2 : 4) * 8; }
    int getMinimumRefresh() override { return 3000; }

private:
    int type;
};
