/*
 * Drives a character LCD whose controller pins hang on the GPIO lines of an I2C expander chip.
 * initialize must succeed first: it finds the chip, has the kernel bind a driver to it, takes the
 * lines and runs the controller's start-up sequence. Printing then only changes rows of text in
 * memory, and flushDisplay sends the rows that differ from what was last sent. Bytes reach the
 * panel through send, write4Bits and setLines, with fixed waits between the steps. Without GPIO
 * lines the calls that reach the hardware do nothing.
 */
#include "I2C1602_2004_DisplayDriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "CapeProgram.h"
#include "SystemHandles.h"
#include "SystemRoot.h"
#include "common.h"

namespace {

const char* CONSUMER = "ZUVOLED";

// Expander line numbers of RS, RW, E, D4, D5, D6, D7 and the backlight.
const std::vector<unsigned> lineOffsets0x3f = { 0, 1, 2, 4, 5, 6, 7 };
const std::vector<unsigned> lineOffset0x3fBacklight = { 3 };
const std::vector<unsigned> lineOffsets0x20 = { 15, 14, 13, 12, 11, 10, 9 };
const std::vector<unsigned> lineOffset0x20Backlight = { 7, 6, 8 };

// Indexes into values, which follows the order of the offset lists: D5 to D7 are 4 to 6, and RW is
// index 1.
constexpr int RS = 0, E = 2, D4 = 3;
// Commands that set the write position, 0x80 plus the row's start address. The third row starts at
// 0x14 (20), right behind the first row's 20 characters, so the addresses don't rise row by row.
const uint8_t ROW_ADDRESS[4] = { 0x80, 0xC0, 0x94, 0xD4 };

// Controller timings: more than 4.1 ms after the first 0x3 of the start-up
// sequence, more than 100 us after the second, 1.52 ms for a clear.
constexpr uint64_t FIRST_NIBBLE_WAIT = 5000;
constexpr uint64_t SECOND_NIBBLE_WAIT = 200;
constexpr uint64_t CLEAR_WAIT = 2000;
constexpr uint64_t ENABLE_PULSE = 50;

// i2cdetect lives in sbin, which the PATH may lack.
std::string findI2cDetect() {
    std::string program = FindProgram("i2cdetect");
    for (const char* fallback : { "/usr/sbin/i2cdetect", "/sbin/i2cdetect" }) {
        if (program.empty() && FileExists(fallback)) {
            program = fallback;
        }
    }
    return program;
}

// A kernel attribute file takes its text in one write, in place.
bool writeAttribute(const std::string& path, const std::string& text) {
    // Without O_CREAT a missing attribute is a failure and no stray file is made. A partial write
    // counts as a failure too.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Floor division, so that a text starting left of the panel loses its
// first characters instead of moving right.
int cellOf(int pixels, int size) {
    // With size 6, -3 gives -((3 + 5) / 6) = -1, where plain division would give 0 and shift the
    // text right.
    return pixels >= 0 ? pixels / size : -((-pixels + size - 1) / size);
}

} // namespace

// Probes a single address by running i2cdetect and reading the table it prints. An address held by
// a kernel driver counts as present, so a chip bound by an earlier run is still found.
bool HasI2CDevice(int address, int bus) {
    char cell[8];
    snprintf(cell, sizeof cell, "0x%02X", address);
    const std::string program = findI2cDetect();
    const ProgramRun run =
        RunProgram({ program.empty() ? "i2cdetect" : program, "-y", "-r", std::to_string(bus), cell, cell });
    if (!run.started) {
        printf("popen() failed!\n");
        return false;
    }
    if (run.exitStatus != 0) {
        return false;
    }
    // "30:" then three characters a cell: the address in hex, "UU" for one a
    // driver holds, "--" for none.
    char row[8], hex[8];
    snprintf(row, sizeof row, "%02x:", address & 0xF0);
    snprintf(hex, sizeof hex, "%02x", address);
    // For 0x3F the row is "30:" and the cell starts at 4 + 3 * 15 = 49; for 0x27 it is "20:" and
    // 25.
    const size_t at = 4 + 3 * static_cast<size_t>(address & 0x0F);
    for (const std::string& line : split(run.output, '\n')) {
        // The length check also keeps substr from throwing on a short row.
        if (line.compare(0, 3, row) == 0 && line.size() >= at + 2) {
            const std::string value = line.substr(at, 2);
            return value == hex || value == "UU";
        }
    }
    return false;
}

I2C1602_2004_DisplayDriver::I2C1602_2004_DisplayDriver(int t) :
    I2C1602_2004_DisplayDriver(t, MakeGpiodPanelGpio(), MakeSystemPanelClock()) {
}

I2C1602_2004_DisplayDriver::I2C1602_2004_DisplayDriver(int t, std::shared_ptr<PanelGpio> g,
                                                       std::shared_ptr<PanelClock> c) :
    type(t),
    gpio(std::move(g)),
    clock(std::move(c)) {
}

I2C1602_2004_DisplayDriver::~I2C1602_2004_DisplayDriver() = default;

// Sleeps again for the remainder when the clock's sleep returns early: after 3000 of 5000
// microseconds, the next sleep asks for 2000.
void I2C1602_2004_DisplayDriver::wait(uint64_t micros) {
    const uint64_t start = clock->now();
    for (uint64_t now = start; now - start < micros; now = clock->now()) {
        clock->sleep(micros - (now - start));
    }
}

// The type selects the driver, address, line offsets and backlight polarity; 14 and 15 differ from
// the default in the address alone. On failure bus is -1.
bool I2C1602_2004_DisplayDriver::initialize(int& bus) {
    std::string driver = "pcf8574";
    int address = 0x3F;
    const std::vector<unsigned>* offsets = &lineOffsets0x3f;
    const std::vector<unsigned>* backlightOffsets = &lineOffset0x3fBacklight;
    backlightOnValue = 1;
    if (type == 11) {
        driver = "mcp23017";
        address = 0x20;
        offsets = &lineOffsets0x20;
        backlightOffsets = &lineOffset0x20Backlight;
        // These backlight lines light the panel when low.
        backlightOnValue = 0;
    } else if (type == 14 || type == 15) {
        address = 0x27;
    }
    if (HasI2CDevice(address, 2)) {
        bus = 2;
    } else if (HasI2CDevice(address, 1)) {
        bus = 1;
    } else {
        printf("No %s at 0x%02X on I2C bus 2 or 1, the character display is not used\n", driver.c_str(), address);
        bus = -1;
        return false;
    }

    char path[64], device[32];
    snprintf(path, sizeof path, "/sys/bus/i2c/devices/i2c-%d/new_device", bus);
    snprintf(device, sizeof device, "%s 0x%02X", driver.c_str(), address);
    // Fails when the driver is bound already ("UU"); its chip is then there.
    if (!writeAttribute(SystemPath(path), device)) {
        printf("Could not write '%s' to %s\n", device, path);
    }
    // The kernel makes the GPIO chip.
    wait(1000000);

    chip = gpio->openChip(driver);
    if (chip) {
        control = chip->requestOutputs(*offsets, values, CONSUMER);
        // The backlight starts dark and is lit once the controller is set up.
        backlightValues.assign(backlightOffsets->size(), backlightOnValue ? 0 : 1);
        backlight = control ? chip->requestOutputs(*backlightOffsets, backlightValues, CONSUMER) : nullptr;
    }
    if (!chip || !control || !backlight) {
        printf("The %s on I2C bus %d gave no GPIO lines, the character display is not used\n", driver.c_str(), bus);
        // The lines are let go before their chip. The null pointers then make later calls return
        // early.
        backlight.reset();
        control.reset();
        chip.reset();
        bus = -1;
        return false;
    }

    // 4-bit mode by instruction: the controller may start in either mode,
    // so three 0x3 nibbles (8-bit) make it certain, then 0x2 switches.
    displayshift = 0x04;
    // The display-on bit, with cursor and blinking off. It also records whether the panel is on,
    // for clearDisplay and displayOff.
    displaycontrol = 0x04;
    displaymode = 0x02;
    write4Bits(0x3, true);
    wait(FIRST_NIBBLE_WAIT);
    write4Bits(0x3, true);
    wait(SECOND_NIBBLE_WAIT);
    write4Bits(0x3, true);
    write4Bits(0x2, true);
    command(0x28);
    command(displaycontrol | 0x08);
    command(displayshift | 0x10);
    command(0x01);
    // The controller ignores instructions while it clears, so the next command has to wait.
    wait(CLEAR_WAIT);
    command(displaymode | 0x04);
    setBacklight(true);
    setLines();
    return true;
}

void I2C1602_2004_DisplayDriver::setLines() {
    if (control) {
        control->setValues(values);
    }
}

void I2C1602_2004_DisplayDriver::setBacklight(bool on) {
    if (!backlight) {
        return;
    }
    backlightValues.assign(backlightValues.size(), on ? backlightOnValue : (backlightOnValue ? 0 : 1));
    backlight->setValues(backlightValues);
}

// The controller takes the nibble when E falls, so the data lines are set while E is high and stay
// unchanged as it drops. Nibble 0x2 sets D4 to D7 to 0, 1, 0, 0.
void I2C1602_2004_DisplayDriver::write4Bits(uint8_t nibble, bool isCommand) {
    if (!control) {
        return;
    }
    values[RS] = isCommand ? 0 : 1;
    // RW low means write. The busy flag is therefore not read, and the waits stand in for it.
    values[1] = 0;
    values[E] = 1;
    for (int b = 0; b < 4; ++b) {
        values[D4 + b] = (nibble >> b) & 1;
    }
    setLines();
    wait(ENABLE_PULSE);
    values[E] = 0;
    setLines();
    wait(1);
}

// The high nibble goes first: 0x41 is sent as 0x4, then 0x1.
void I2C1602_2004_DisplayDriver::send(uint8_t byte, bool isCommand) {
    write4Bits(byte >> 4, isCommand);
    write4Bits(byte & 0x0F, isCommand);
}

// Changes memory only and clips at both edges: "Hello" at column -2 leaves "llo" from column 0.
void I2C1602_2004_DisplayDriver::putText(int row, int column, const std::string& text) {
    // Rows beyond the fourth do not exist, not even in memory.
    if (row < 0 || row >= 4) {
        return;
    }
    std::string& line = lines[static_cast<size_t>(row)];
    const int cols = columns();
    for (size_t i = 0; i < text.size(); ++i) {
        const int c = column + static_cast<int>(i);
        if (c >= cols) {
            break;
        }
        if (c < 0) {
            continue;
        }
        if (line.size() <= static_cast<size_t>(c)) {
            line.resize(static_cast<size_t>(c) + 1, ' ');
        }
        line[static_cast<size_t>(c)] = text[i];
    }
}

void I2C1602_2004_DisplayDriver::printString(int x, int y, const std::string& text, bool normal) {
    // Needed because -1 / 8 is 0, which would put text from above the panel on the first row.
    if (y < 0) {
        return;
    }
    putText(y / 8, cellOf(x, 6), normal ? text : "<" + text + ">");
}

void I2C1602_2004_DisplayDriver::printStringCentered(int y, const std::string& text, bool normal) {
    if (y < 0) {
        return;
    }
    const std::string t = normal ? text : "<" + text + ">";
    // Five characters on 20 columns start at 7. Text that is too long loses both ends: 19
    // characters on 16 columns start at -2, dropping two on the left and one on the right.
    putText(y / 8, cellOf(columns() - static_cast<int>(t.size()), 2), t);
}

void I2C1602_2004_DisplayDriver::clearDisplay() {
    for (auto& l : lines) {
        l.assign(static_cast<size_t>(columns()), ' ');
    }
    // Drawing a new page wakes a panel that displayOff turned off. The blanked rows reach it at
    // the next flushDisplay.
    if (control && !(displaycontrol & 0x04)) {
        setBacklight(true);
        displaycontrol |= 0x04;
        command(displaycontrol | 0x08);
    }
}

void I2C1602_2004_DisplayDriver::flushDisplay() {
    if (!control) {
        return;
    }
    const size_t cols = static_cast<size_t>(columns());
    for (size_t r = 0; r < 4; ++r) {
        std::string text = lines[r];
        text.resize(cols, ' ');
        if (text == lastLines[r]) {
            continue;
        }
        // One address per row is enough, as the entry mode set in initialize advances the position
        // after every character.
        command(ROW_ADDRESS[r]);
        for (const char ch : text) {
            send(static_cast<uint8_t>(ch), false);
        }
        lastLines[r] = text;
    }
}

// Does nothing when the panel is already off. The controller keeps its text, so lastLines still
// holds true after waking.
void I2C1602_2004_DisplayDriver::displayOff() {
    if (!control || !(displaycontrol & 0x04)) {
        return;
    }
    setBacklight(false);
    displaycontrol &= static_cast<uint8_t>(~0x04);
    command(static_cast<uint8_t>((displaycontrol & 0xF3) | 0x08));
}
