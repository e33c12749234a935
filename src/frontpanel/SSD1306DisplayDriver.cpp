/*
 * Drives the I2C OLED panels by forwarding text and shapes to an OledGraphics object, which the
 * constructor sets up for the panel's size and controller. initialize() must succeed before output
 * can reach a panel, as it finds the bus and hands over the transport. Drawing calls are followed
 * by flushDisplay() to show the result.
 */
#include "SSD1306DisplayDriver.h"

#include <cstdio>

#include "PanelBoard.h"
#include "PinCapabilities.h"

// Types 3 and 4 are 32 rows high, 9 and 10 are 128, and the others keep 64. Numbers outside the
// known types also end up as a 128x64 SSD1306. A null opener is replaced here, so initialize() can
// use it unchecked.
SSD1306DisplayDriver::SSD1306DisplayDriver(int t, std::shared_ptr<I2CTransportOpener> o) :
    type(t),
    opener(o ? std::move(o) : std::shared_ptr<I2CTransportOpener>(MakeI2CDevOpener())) {
    int height = 64;
    int controller = OledGraphics::SSD1306;
    if (type == 3 || type == 4) {
        height = 32;
    } else if (type == 9 || type == 10) {
        height = 128;
        controller = OledGraphics::SSD1327;
    } else if (type == 5 || type == 6) {
        controller = OledGraphics::SH1106;
    }
    gfx.setPanel(128, height, controller);
}

// Bus 1 is tried when bus 2 opens but the init sequence reports failure with a nonzero result; if
// bus 2 cannot be opened, the search ends at once. bus is written on success alone.
bool SSD1306DisplayDriver::initialize(int& bus) {
    const char* path = "/dev/i2c-2";
    gfx.setTransport(opener->open(path, 0x3C));
    if (!gfx.hasTransport()) {
        printf("(Main)i2c: OOPS! Something Went Wrong\n");
        printf("Could not open %s for the display at 0x3C\n", path);
        return false;
    }
    if (gfx.display_Init_seq()) {
        // No panel on bus 2: route bus 1 to the header and try there.
        gfx.setTransport(nullptr);
        // The same two I2C signals sit on different header pins on the two board families, so the
        // board decides which names to configure. This must precede talking on bus 1.
        const bool pocket = IsPocketBeagle();
        PinCapabilities::getPinByName(pocket ? "P2-09" : "P9-17").configPin("i2c");
        PinCapabilities::getPinByName(pocket ? "P2-11" : "P9-18").configPin("i2c");
        path = "/dev/i2c-1";
        gfx.setTransport(opener->open(path, 0x3C));
        if (!gfx.hasTransport()) {
            printf("(Main)i2c1: OOPS! Something Went Wrong\n");
            printf("No display answered at 0x3C on /dev/i2c-2, and %s could not be opened\n", path);
            return false;
        }
        if (gfx.display_Init_seq()) {
            printf("Could not initialize display\n");
            printf("No display answered at 0x3C on /dev/i2c-2 or /dev/i2c-1\n");
            gfx.setTransport(nullptr);
            return false;
        }
    }
    // Index 9 is the digit that ends the path: "/dev/i2c-2" gives '2' - '0' = 2. This holds for
    // single-digit bus numbers.
    bus = path[9] - '0';
    gfx.setTextSize(1);
    // Rotation 2 is the half turn: type 6 gets it, type 5 does not, and an even number outside 2
    // to 10, such as 12, stays unrotated.
    gfx.setRotation(type >= 2 && type <= 10 && type % 2 == 0 ? 2 : 0);
    return true;
}

bool SSD1306DisplayDriver::setFont(const std::string& name) {
    if (name.empty()) {
        gfx.setTextFont(nullptr);
        return true;
    }
    if (name == "Roboto_Medium_14") {
        gfx.setTextFont(&Roboto_Medium_14);
        return true;
    }
    // An unknown name leaves the current font in place.
    return false;
}

void SSD1306DisplayDriver::printString(int x, int y, const std::string& text, bool normal) {
    gfx.setTextColor(normal ? OledGraphics::WHITE : OledGraphics::BLACK);
    gfx.setCursor(int16_t(x), int16_t(y));
    gfx.print_str(text);
}

void SSD1306DisplayDriver::printStringCentered(int y, const std::string& text, bool normal) {
    gfx.setTextColor(normal ? OledGraphics::WHITE : OledGraphics::BLACK);
    // 64 is the middle of the 128 columns: a text 40 wide starts at 64 - 20 = 44. One 140 wide
    // starts at -6, so it overhangs both sides equally.
    gfx.setCursor(int16_t(64 - gfx.getTextWidth(text) / 2), int16_t(y));
    gfx.print_str(text);
}

void SSD1306DisplayDriver::fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                                        bool colour) {
    gfx.fillTriangle(x0, y0, x1, y1, x2, y2, colour ? 1 : 0);
}

void SSD1306DisplayDriver::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool colour) {
    gfx.drawLine(x0, y0, x1, y1, colour ? 1 : 0);
}

void SSD1306DisplayDriver::drawBitmap(int16_t x, int16_t y, const uint8_t* bits, int16_t w, int16_t h, bool colour) {
    gfx.drawBitmap(x, y, bits, w, h, colour ? 1 : 0);
}

void SSD1306DisplayDriver::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) {
    gfx.drawRect(x, y, w, h, colour ? 1 : 0);
}

void SSD1306DisplayDriver::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) {
    gfx.fillRect(x, y, w, h, colour ? 1 : 0);
}

void SSD1306DisplayDriver::clearDisplay() {
    gfx.clearDisplay();
}

void SSD1306DisplayDriver::flushDisplay() {
    gfx.Display();
}

void SSD1306DisplayDriver::displayOff() {
    // Blanks the picture and sends it; no power-down command is issued here, so later drawing
    // needs no new initialize().
    gfx.clearDisplay();
    gfx.Display();
}

int SSD1306DisplayDriver::getWidth() {
    return gfx.panelWidth();
}

int SSD1306DisplayDriver::getHeight() {
    return gfx.panelHeight();
}
