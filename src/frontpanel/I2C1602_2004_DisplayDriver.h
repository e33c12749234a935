#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "DisplayDriver.h"
#include "PanelSeams.h"

// Character LCDs with an HD44780 controller in 4-bit mode behind an I2C
// port expander, display types 11 to 20: 16x2 (11, 12, 14) or 20x4. The
// expander's kernel GPIO driver is bound through the bus's new_device file
// and the LCD's RS, RW, E, D4-D7 and backlight are driven as its GPIO
// lines. Pages draw text on 6 x 8 pixel cells; shapes are not drawn. Rows
// are kept in memory and only the rows that changed are sent on flush.
// Front panel thread only.
class I2C1602_2004_DisplayDriver : public DisplayDriver {
public:
    explicit I2C1602_2004_DisplayDriver(int type);
    // The GPIO chips and the clock its waits go through.
    I2C1602_2004_DisplayDriver(int type, std::shared_ptr<PanelGpio> gpio, std::shared_ptr<PanelClock> clock);
    ~I2C1602_2004_DisplayDriver() override;

    bool initialize(int& bus) override;
    bool setFont(const std::string& name) override { return false; }
    void printString(int x, int y, const std::string& text, bool normal = true) override;
    void printStringCentered(int y, const std::string& text, bool normal = true) override;
    void fillTriangle(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, bool) override {}
    void drawLine(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void drawBitmap(int16_t, int16_t, const uint8_t*, int16_t, int16_t, bool) override {}
    void drawRect(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void fillRect(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void clearDisplay() override;
    void flushDisplay() override;
    void displayOff() override;
    int getWidth() override { return columns() * 6; }
    int getHeight() override { return rows() * 8; }
    int getMinimumRefresh() override { return 3000; }

    // One nibble on D4-D7, latched by E's falling edge.
    void write4Bits(uint8_t nibble, bool isCommand);
    // High nibble, then low nibble.
    void send(uint8_t byte, bool isCommand);
    void command(uint8_t byte) { send(byte, true); }

    // The text of each row as the pages left it.
    const std::array<std::string, 4>& getLines() const noexcept { return lines; }

private:
    bool small() const noexcept { return type == 11 || type == 12 || type == 14; }
    int columns() const noexcept { return small() ? 16 : 20; }
    int rows() const noexcept { return small() ? 2 : 4; }
    void putText(int row, int column, const std::string& text);
    void setBacklight(bool on);
    void setLines();
    // At least this long, whatever interrupts the sleep.
    void wait(uint64_t micros);

    int type;
    std::array<std::string, 4> lines;
    std::array<std::string, 4> lastLines;
    std::shared_ptr<PanelGpio> gpio;
    std::shared_ptr<PanelClock> clock;
    std::unique_ptr<PanelChip> chip;
    std::unique_ptr<PanelOutputLines> control;
    std::unique_ptr<PanelOutputLines> backlight;
    // RS, RW, E, D4, D5, D6, D7.
    std::vector<int> values = std::vector<int>(7, 0);
    std::vector<int> backlightValues;
    int backlightOnValue = 1;
    uint8_t displaycontrol = 0;
    uint8_t displayshift = 0;
    uint8_t displaymode = 0;
};

// Whether i2cdetect, scanning only that address of the bus, sees a device
// there or a driver holding it: it must exit 0 and show the address (or
// "UU") in its cell. A missing bus or program is no device.
bool HasI2CDevice(int address, int bus);
