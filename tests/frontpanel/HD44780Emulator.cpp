/*
 * Plays the part of an HD44780 panel behind the GPIO interface, so that a driver can be checked
 * down to its timing. The driver opens the chip by label and requests output lines; each write
 * sets levels and then looks for a falling edge on E, which latches a nibble. Nibbles are checked
 * against the busy time, paired into bytes and executed on the display RAM that row() and grid()
 * read. Chip and line objects hold a plain pointer to the emulator, so it must outlive them.
 * Broken rules are collected in faults, and the run goes on.
 */
#include "HD44780Emulator.h"

#include <algorithm>
#include <cstdio>

namespace zuvtest {

namespace {

class EmulatedOutputs : public PanelOutputLines {
public:
    EmulatedOutputs(HD44780Emulator* e, std::vector<unsigned> l) : emulator(e), lines(std::move(l)) {}
    bool setValues(const std::vector<int>& values) override {
        if (values.size() != lines.size()) {
            emulator->faults.push_back("setValues with the wrong number of values");
            return false;
        }
        // The levels are stored before the edge check, so a write that drops E latches the data
        // lines as set by that same write.
        for (size_t i = 0; i < lines.size(); ++i) {
            emulator->set(lines[i], values[i]);
        }
        emulator->afterWrite();
        return true;
    }

private:
    HD44780Emulator* emulator;
    std::vector<unsigned> lines;
};

class EmulatedChip : public PanelChip {
public:
    EmulatedChip(HD44780Emulator* e, std::string l) : emulator(e), chipLabel(std::move(l)) {}
    std::string name() override { return "gpiochip9"; }
    std::string label() override { return chipLabel; }
    unsigned numLines() override { return chipLabel == "mcp23017" ? 16 : 8; }
    std::unique_ptr<PanelLine> requestInput(unsigned, const std::string&) override { return nullptr; }
    std::unique_ptr<PanelLine> requestEdges(unsigned, PanelEdges, const std::string&) override { return nullptr; }
    std::unique_ptr<PanelOutputLines> requestOutputs(const std::vector<unsigned>& lines, const std::vector<int>& values,
                                                     const std::string&) override {
        for (unsigned l : lines) {
            if (l >= numLines()) {
                return nullptr;
            }
        }
        auto out = std::make_unique<EmulatedOutputs>(emulator, lines);
        out->setValues(values);
        return out;
    }

private:
    HD44780Emulator* emulator;
    std::string chipLabel;
};

} // namespace

HD44780Emulator::Wiring HD44780Emulator::Pcf8574() {
    return { "pcf8574", { 0, 1, 2, 4, 5, 6, 7 }, { 3 }, 1 };
}

HD44780Emulator::Wiring HD44780Emulator::Mcp23017() {
    return { "mcp23017", { 15, 14, 13, 12, 11, 10, 9 }, { 6, 7, 8 }, 0 };
}

HD44780Emulator::HD44780Emulator(Wiring w, int c, int r, std::shared_ptr<PanelClock> clk) :
    wiring(std::move(w)),
    columns(c),
    rows(r),
    clock(std::move(clk)) {
    // Power-on state: RAM holds whatever; a clear is needed.
    ram.fill('?');
    // The backlight starts off at either polarity; without this an active-low board, whose levels
    // start at 0, would begin lit.
    for (unsigned l : wiring.backlight) {
        levels[l] = wiring.backlightOn ? 0 : 1;
    }
}

std::unique_ptr<PanelChip> HD44780Emulator::openChip(const std::string& which) {
    opened.push_back(which);
    if (which != wiring.label) {
        return nullptr;
    }
    return std::make_unique<EmulatedChip>(this, wiring.label);
}

void HD44780Emulator::set(unsigned line, int level) {
    if (line < levels.size()) {
        levels[line] = level ? 1 : 0;
    }
}

void HD44780Emulator::afterWrite() {
    ++writes;
    const int e = levels[wiring.lines[2]];
    if (lastE == 1 && e == 0) {
        if (levels[wiring.lines[1]] != 0) {
            faults.push_back("RW high: a read was asked for");
        }
        uint8_t nibble = 0;
        // lines[3] to lines[6] are D4 to D7, lowest bit first: D4 and D5 high give 0x3.
        for (int b = 0; b < 4; ++b) {
            nibble = static_cast<uint8_t>(nibble | (levels[wiring.lines[3 + b]] << b));
        }
        latch(nibble, levels[wiring.lines[0]] != 0);
    }
    lastE = e;
}

void HD44780Emulator::latch(uint8_t nibble, bool rs) {
    ++nibbles;
    const uint64_t now = clock->now();
    // A nibble exactly at busyUntil is on time. An early one is recorded and still processed.
    if (now < busyUntil) {
        char text[96];
        snprintf(text, sizeof text, "nibble %d came %llu us early after %s", nibbles,
                 static_cast<unsigned long long>(busyUntil - now), busyWhy);
        faults.push_back(text);
    }
    if (!fourBit) {
        // 8-bit interface: D0-D3 are not wired and read as 0.
        const uint8_t byte = static_cast<uint8_t>(nibble << 4);
        if (rs) {
            faults.push_back("data before the 4-bit interface was set");
            return;
        }
        // Initialising by instruction: 0x3, 0x3, 0x3, then 0x2.
        if (byte == 0x30) {
            ++startNibbles;
            // This branch returns before execute(), so it sets the busy time itself: 4100 us after
            // the first 0x3, 100 after the second, 37 after later ones.
            busyUntil = now + (startNibbles == 1 ? 4100 : startNibbles == 2 ? 100 : 37);
            busyWhy = startNibbles == 1 ? "the first 0x3" : startNibbles == 2 ? "the second 0x3" : "a function set";
            instructions.push_back(byte);
            return;
        }
        if (startNibbles < 3) {
            faults.push_back("4-bit mode chosen without the three 0x3 nibbles");
        }
        // 0x20 arrives as one nibble; executing it sets fourBit, and from the next nibble on bytes
        // come in pairs.
        execute(byte, false);
        return;
    }
    // Busy time starts only when a byte is complete, so the low nibble may follow the high one at
    // once. 0x2 then 0x8 make 0x28.
    if (!haveHigh) {
        high = nibble;
        haveHigh = true;
        return;
    }
    haveHigh = false;
    execute(static_cast<uint8_t>(high << 4 | nibble), rs);
}

// With two lines, 0x27 is followed by 0x40 and 0x67 by 0x00; counting down takes the same steps
// back.
void HD44780Emulator::advance() {
    if (increment) {
        ++address;
        if (address == 0x28) {
            address = twoLines ? 0x40 : 0x00;
        } else if (address == 0x68) {
            address = 0x00;
        }
    } else {
        address = address == 0x00 ? (twoLines ? 0x67 : 0x27) : address == 0x40 ? 0x27 : uint8_t(address - 1);
    }
}

void HD44780Emulator::execute(uint8_t byte, bool rs) {
    const uint64_t now = clock->now();
    busyUntil = now + 37;
    busyWhy = rs ? "a data write" : "an instruction";
    if (rs) {
        ram[address & 0x7F] = byte;
        advance();
        return;
    }
    instructions.push_back(byte);
    // The tests go by the highest set bit, so no byte fits two of them. 0x00 and 0x40 to 0x7F fit
    // none: they are logged and cost 37 us.
    if (byte == 0x01) {
        ram.fill(' ');
        address = 0;
        increment = true;
        busyUntil = now + 1520;
        busyWhy = "a clear";
    } else if ((byte & 0xFE) == 0x02) {
        address = 0;
        busyUntil = now + 1520;
        busyWhy = "a return home";
    } else if ((byte & 0xFC) == 0x04) {
        increment = (byte & 0x02) != 0;
    } else if ((byte & 0xF8) == 0x08) {
        displayBit = (byte & 0x04) != 0;
    } else if ((byte & 0xF0) == 0x10) {
        // Cursor moves change the address; display shifts are not used.
        if (!(byte & 0x08)) {
            // advance() follows increment, so the direction is borrowed for one step and put back;
            // the entry mode must not change.
            const bool keep = increment;
            increment = (byte & 0x04) != 0;
            advance();
            increment = keep;
        }
    } else if ((byte & 0xE0) == 0x20) {
        fourBit = !(byte & 0x10);
        twoLines = (byte & 0x08) != 0;
    } else if (byte & 0x80) {
        address = byte & 0x7F;
    }
}

bool HD44780Emulator::backlightLit() const {
    // set() stores 0 or 1, so backlightOn must be one of these. On the three-line board a single
    // line at the wrong level counts as unlit.
    return std::all_of(wiring.backlight.begin(), wiring.backlight.end(),
                       [this](unsigned l) { return levels[l] == wiring.backlightOn; });
}

std::string HD44780Emulator::row(int r) const {
    // Rows 2 and 3 continue rows 0 and 1 in display RAM.
    static const uint8_t START[4] = { 0x00, 0x40, 0x14, 0x54 };
    std::string out;
    for (int c = 0; c < columns; ++c) {
        out += static_cast<char>(ram[(START[r] + c) & 0x7F]);
    }
    return out;
}

std::vector<std::string> HD44780Emulator::grid() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows; ++r) {
        out.push_back(displayBit && backlightLit() ? row(r) : std::string(static_cast<size_t>(columns), ' '));
    }
    return out;
}

} // namespace zuvtest
