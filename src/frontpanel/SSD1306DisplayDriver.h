#pragma once

#include <memory>

#include "DisplayDriver.h"
#include "I2CTransport.h"
#include "OledGraphics.h"

// The OLED panels at 0x3C: SSD1306 (128x64, 128x32), SH1106 (128x64) and
// SSD1327 (128x128 grey), by display type 1 to 10. The even types are
// mounted upside down and drawn rotated by 180 degrees.
class SSD1306DisplayDriver : public DisplayDriver {
public:
    // The panel opener is the i2c-dev one unless a caller hands another.
    explicit SSD1306DisplayDriver(int type, std::shared_ptr<I2CTransportOpener> opener = nullptr);
    ~SSD1306DisplayDriver() override = default;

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
    int getWidth() override;
    int getHeight() override;

    OledGraphics& graphics() noexcept { return gfx; }

private:
    int type;
    std::shared_ptr<I2CTransportOpener> opener;
    OledGraphics gfx;
};
