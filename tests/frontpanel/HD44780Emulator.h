#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PanelSeams.h"

namespace zuvtest {

// An HD44780 character LCD wired in 4-bit mode to a port expander, behind
// the front panel's GPIO seam. Written from the controller's data sheet:
// it starts in 8-bit mode, latches D4-D7 (and RS) on every falling edge of
// E, pairs nibbles into bytes once a function set chooses 4 bits, and
// carries out instructions and data writes on its display RAM. It checks
// the waits it is given on the clock the driver sleeps on: more than 4.1 ms
// after the first nibble of the start-up sequence, 100 us after the second,
// 1.52 ms after a clear or return home and 37 us after anything else.
class HD44780Emulator : public PanelGpio {
public:
    struct Wiring {
        std::string label;               // the expander chip's label
        std::array<unsigned, 7> lines;   // RS, RW, E, D4, D5, D6, D7
        std::vector<unsigned> backlight; // every one lights the backlight at
        int backlightOn;                 // this level
    };
    // A PCF8574 adapter board and an MCP23017 RGB-backlit board.
    static Wiring Pcf8574();
    static Wiring Mcp23017();

    HD44780Emulator(Wiring wiring, int columns, int rows, std::shared_ptr<PanelClock> clock);

    std::unique_ptr<PanelChip> openChip(const std::string& which) override;

    // What a viewer sees: one string per row, blank while the display or
    // the backlight is off.
    std::vector<std::string> grid() const;
    // The characters in display RAM for a row, whatever is shown.
    std::string row(int r) const;
    bool displayOn() const noexcept { return displayBit; }
    bool backlightLit() const;

    // Writes of the expander's lines (every setValues), nibbles latched.
    int writes = 0;
    int nibbles = 0;
    std::vector<uint8_t> instructions;
    // Broken rules, in order: waits too short, reads asked for, data
    // before the start-up sequence.
    std::vector<std::string> faults;
    // The labels of chips asked for.
    std::vector<std::string> opened;

    // Called by the chip's output lines.
    void set(unsigned line, int level);
    void afterWrite();

private:
    void latch(uint8_t nibble, bool rs);
    void execute(uint8_t byte, bool rs);
    void advance();

    Wiring wiring;
    int columns;
    int rows;
    std::shared_ptr<PanelClock> clock;
    std::array<int, 32> levels{};
    int lastE = 0;
    bool fourBit = false;
    bool haveHigh = false;
    uint8_t high = 0;
    int startNibbles = 0;
    uint64_t busyUntil = 0;
    const char* busyWhy = "";
    bool displayBit = false;
    bool increment = true;
    bool twoLines = false;
    uint8_t address = 0;
    std::array<uint8_t, 128> ram{};
};

} // namespace zuvtest
