/*
 * Describes and drives GPIO lines through libgpiod. ListGPIOChips gathers label and line count per
 * chip, and MakeGPIODPins turns that list into pin objects, leaving out the chips in
 * PLATFORM_IGNORES. A pin touches no hardware until configPin opens its chip through the shared
 * GPIOChipHolder and requests the line; until then getValue gives 0 and setValue does nothing.
 * gpiodVersion, 0 at the start, decides whether pull-up and pull-down are offered and requested.
 */
#include "GPIODCapabilities.h"

#include <set>

#include "log.h"

int GPIODCapabilities::gpiodVersion = 0;
std::string GPIODCapabilities::consumerName = "ZUVD";
GPIOChipHolder GPIOChipHolder::INSTANCE;

namespace {

// The SoC and firmware GPIO of the Raspberry Pi and the four AM335x banks:
// the board table already describes these lines.
const std::set<std::string> PLATFORM_IGNORES = {
    "pinctrl-bcm2835", "pinctrl-bcm2711", "raspberrypi-exp-gpio", "brcmvirt-gpio",
    "gpio-0-31",       "gpio-32-63",      "gpio-64-95",           "gpio-96-127",
};

// Stops at the first character that is not a digit; no digits give 0. The end may be npos, since
// the text's own length also bounds the loop. Stopping above 100000 keeps a long run of digits
// from overflowing n.
int leadingNumber(const std::string& text, size_t from, size_t to) {
    int n = 0;
    for (size_t i = from; i < to && i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > 100000) {
            break;
        }
    }
    return n;
}

} // namespace

// "1.6.3" gives 1 * 100 + 6 = 106 and "2" gives 200; the third part is ignored.
int GPIODVersionCode(const std::string& text) {
    size_t firstPoint = text.find('.');
    int major = leadingNumber(text, 0, firstPoint);
    int minor =
        firstPoint == std::string::npos ? 0 : leadingNumber(text, firstPoint + 1, text.find('.', firstPoint + 1));
    return major * 100 + minor;
}

std::vector<std::unique_ptr<GPIODCapabilities>> MakeGPIODPins(const std::vector<GPIOChipInfo>& chips) {
    std::vector<std::unique_ptr<GPIODCapabilities>> pins;
    std::set<std::string> labels;
    uint32_t lineBase = 0;
    unsigned chipIndex = 0;
    for (const GPIOChipInfo& chip : chips) {
        if (!PLATFORM_IGNORES.count(chip.label)) {
            std::string label = chip.label;
            // Pin names are built from the label, so a repeated label gets a letter: three chips
            // labelled "exp" become "exp", "expb" and "expc".
            for (char suffix = 'b'; labels.count(label); ++suffix) {
                label = chip.label + suffix;
            }
            labels.insert(label);
            for (unsigned n = 0; n < chip.lines; ++n) {
                pins.push_back(std::make_unique<GPIODCapabilities>(label + "-" + std::to_string(n), lineBase + n,
                                                                   static_cast<uint8_t>(chipIndex),
                                                                   static_cast<uint8_t>(n)));
            }
        }
        lineBase += chip.lines;
        ++chipIndex;
    }
    return pins;
}

std::vector<GPIOChipInfo> ListGPIOChips() {
    std::vector<GPIOChipInfo> chips;
    try {
        // Most machines without GPIO have no chip 0: nothing to enumerate.
        gpiod::chip first("0", gpiod::chip::OPEN_BY_NUMBER);
    } catch (const std::exception&) {
        return chips;
    }
    try {
        for (const gpiod::chip& chip : gpiod::make_chip_iter()) {
            chips.push_back({ chip.label(), chip.num_lines() });
        }
    } catch (const std::exception& e) {
        // Chips gathered before the error are still returned.
        LogWarn(VB_GPIO, "Could not list all GPIO chips: %s\n", e.what());
    }
    return chips;
}

gpiod::chip& GPIOChipHolder::open(unsigned number) {
    gpiod::chip& c = chips.at(number);
    // A chip is opened once and then reused for its other pins. at throws for a number beyond the
    // slots, which configPin rules out beforehand.
    if (!c) {
        c.open(std::to_string(number), gpiod::chip::OPEN_BY_NUMBER);
    }
    return c;
}

GPIODCapabilities::GPIODCapabilities(const std::string& n, uint32_t kernelNumber, uint8_t chipIndex,
                                     uint8_t lineIndex) :
    PinCapabilitiesFluent(n, kernelNumber) {
    kernelGpio = kernelNumber;
    gpioChip = chipIndex;
    gpioLine = lineIndex;
}

GPIODCapabilities::~GPIODCapabilities() {
}

bool GPIODCapabilities::supportsPullUp() const {
    // Code 105, libgpiod 1.5, is the first that passes; configPin applies the same limit before it
    // sets bias flags.
    return gpiodVersion > 104;
}

bool GPIODCapabilities::supportsPullDown() const {
    return gpiodVersion > 104;
}

int GPIODCapabilities::configPin(const std::string& mode, bool directionOut) const {
    // Callers are the main loop and output threads: a library error is
    // logged and reported, never thrown at them.
    try {
        if (!chip) {
            if (gpioChip >= GPIOChipHolder::SLOTS) {
                LogErr(VB_GPIO, "Pin %s is on GPIO chip %d; only chips below %u can be used\n", name.c_str(), gpioChip,
                       GPIOChipHolder::SLOTS);
                return -1;
            }
            gpiod::chip& c = GPIOChipHolder::INSTANCE.open(gpioChip);
            line = c.get_line(gpioLine);
            // Set last: if opening or get_line throws, chip stays null, so getValue and setValue
            // keep off the line and the next configPin tries again.
            chip = &c;
        }
        gpiod::line_request req;
        req.consumer = consumerName;
        if (directionOut) {
            req.request_type = gpiod::line_request::DIRECTION_OUTPUT;
        } else {
            req.request_type = gpiod::line_request::DIRECTION_INPUT;
            if (gpiodVersion > 104) {
                if (mode == "gpio_pu") {
                    req.flags = gpiod::line_request::FLAG_BIAS_PULL_UP;
                } else if (mode == "gpio_pd") {
                    req.flags = gpiod::line_request::FLAG_BIAS_PULL_DOWN;
                } else {
                    req.flags = gpiod::line_request::FLAG_BIAS_DISABLE;
                }
            }
        }
        if (req.request_type != lastRequestType) {
            if (line.is_requested()) {
                line.release();
            }
            // Cleared before the request so that a throw does not leave the old direction
            // recorded, which would make a later call for that direction skip the request. The 1
            // passed below makes an output start high.
            lastRequestType = 0;
            line.request(req, 1);
            lastRequestType = req.request_type;
        }
        return 0;
    } catch (const std::exception& e) {
        LogErr(VB_GPIO, "Could not configure pin %s: %s\n", name.c_str(), e.what());
        return -1;
    }
}

int GPIODCapabilities::getValue() const {
    try {
        return chip && line.get_value() ? 1 : 0;
    } catch (const std::exception& e) {
        LogDebug(VB_GPIO, "Could not read pin %s: %s\n", name.c_str(), e.what());
        return 0;
    }
}

void GPIODCapabilities::setValue(bool v) const {
    try {
        if (chip) {
            line.set_value(v ? 1 : 0);
        }
    } catch (const std::exception& e) {
        LogDebug(VB_GPIO, "Could not set pin %s: %s\n", name.c_str(), e.what());
    }
}
