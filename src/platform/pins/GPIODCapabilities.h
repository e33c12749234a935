#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gpiod.hpp>

#include "PinCapabilities.h"

// A line of a GPIO chip other than the board's own banks (port expanders
// and other add-on chips), driven through libgpiod; named after the chip's
// label and the line number.
class GPIODCapabilities : public PinCapabilitiesFluent<GPIODCapabilities> {
public:
    // kernelGpio is the full number (line base + line), not its low 8 bits,
    // so a pin on a later chip never takes a header pin's number.
    GPIODCapabilities(const std::string& n, uint32_t kernelNumber, uint8_t chip, uint8_t line);
    ~GPIODCapabilities() override;

    // Opens the chip on first use and (re-)requests the line when the
    // direction changes; -1 when the chip or line cannot be had, never a
    // library exception.
    int configPin(const std::string& mode = "gpio", bool directionOut = true) const override;
    bool supportsPullUp() const override;
    bool supportsPullDown() const override;
    int getValue() const override;
    void setValue(bool i) const override;
    int setupPWM(int maxValue = 25500) const override { return 0; }
    void setPWMValue(int value) const override {}
    bool supportPWM() const override { return false; }
    uint32_t getPWMRegisterAddress() const override { return 0; }
    bool isGPIOD() const override { return true; }

    // The library's version as major * 100 + minor, and the consumer name
    // lines are requested under; both set by InitGPIO.
    static int gpiodVersion;
    static std::string consumerName;

private:
    mutable gpiod::chip* chip = nullptr;
    mutable gpiod::line line;
    mutable int lastRequestType = 0;
};

// The open chips of the library pins by chip number, kept open until exit.
class GPIOChipHolder {
public:
    static constexpr unsigned SLOTS = 15;
    static GPIOChipHolder INSTANCE;

    // The open chip of that number; throws the library's error when it
    // does not open. Number below SLOTS.
    gpiod::chip& open(unsigned number);

private:
    std::array<gpiod::chip, SLOTS> chips;
};

// What the enumeration needs of one GPIO chip, in the library's order.
struct GPIOChipInfo {
    std::string label;
    unsigned lines = 0;
};

// "1.6.3" gives 106; an empty text 0.
int GPIODVersionCode(const std::string& text);

// Wraps every line of the chips as a pin, skipping the chips whose labels
// are on the platform ignore list (their lines still count towards the
// line base). A label met again gets "b", "c"... appended.
std::vector<std::unique_ptr<GPIODCapabilities>> MakeGPIODPins(const std::vector<GPIOChipInfo>& chips);

// The chips the library sees, in its order; none when chip 0 does not open
// (a machine without GPIO chips).
std::vector<GPIOChipInfo> ListGPIOChips();
