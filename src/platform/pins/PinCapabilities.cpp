/*
 * Keeps the process-wide pin tables and answers lookups from them. InitGPIO stores the board's
 * provider and fills the list of libgpiod pins; name and number lookups then search that list
 * before asking the provider. Before InitGPIO has run, lookups give the null pin instead of
 * failing.
 */
#include "PinCapabilities.h"

#include <gpiod.h>

#include <memory>

#include "DisplayBusRequest.h"
#include "GPIODCapabilities.h"

namespace {

// Process-wide pin state. The null pin and the library pins live as long as
// the process, so the references handed out always stay valid.
const NoPinCapabilities NULL_PIN_INSTANCE("-none-", 0);
PinCapabilitiesProvider* PIN_PROVIDER = nullptr;

// The pins are held by pointer, so their addresses do not change when the vector itself is moved
// or assigned.
std::vector<std::unique_ptr<GPIODCapabilities>>& gpiodPins() {
    static std::vector<std::unique_ptr<GPIODCapabilities>> pins;
    return pins;
}

} // namespace

// Only the low 8 bits of k are kept, as both number and line on chip 0: 300 becomes 44. A pin with
// a larger number or another chip must set these fields itself after this constructor.
PinCapabilities::PinCapabilities(const std::string& n, uint32_t k) :
    name(n),
    kernelGpio(k & 0xFF),
    gpioChip(0),
    gpioLine(static_cast<uint8_t>(k & 0xFF)) {
}

PinCapabilities::~PinCapabilities() {
}

Json::Value PinCapabilities::toJSON() const {
    if (name.empty() || name == "-none-") {
        return Json::Value();
    }
    Json::Value v(Json::objectValue);
    v["pin"] = name;
    v["gpio"] = Json::UInt(kernelGpio);
    v["gpioChip"] = gpioChip;
    v["gpioLine"] = gpioLine;
    // -1 marks a function the pin lacks; its keys are then left out rather than written as -1.
    if (pru != -1) {
        v["pru"] = pru;
        v["pruPin"] = pruPin;
    }
    if (pwm != -1) {
        v["pwm"] = pwm;
        v["subPwm"] = subPwm;
    }
    if (i2c != -1) {
        v["i2c"] = i2c;
    }
    if (!uart.empty()) {
        v["uart"] = uart;
    }
    v["supportsPullUp"] = supportsPullUp();
    v["supportsPullDown"] = supportsPullDown();
    return v;
}

void PinCapabilities::InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider) {
    GPIODCapabilities::consumerName = processName;
    if (!provider) {
        provider = new NoPinCapabilitiesProvider();
    }
    // Kept for the rest of the process: pins handed out point into it.
    PIN_PROVIDER = provider;
    const char* version = gpiod_version_string();
    GPIODCapabilities::gpiodVersion = GPIODVersionCode(version ? version : "");
    auto& pins = gpiodPins();
    // Refilling the list would destroy pins that callers still refer to, so a later call leaves
    // existing ones alone and changes only the names, version and provider.
    if (pins.empty()) {
        pins = MakeGPIODPins(ListGPIOChips());
    }
    // Runs last, so the provider can already look up library pins from its Init.
    PIN_PROVIDER->Init();
}

// An exact, case-sensitive match. A library pin hides a board pin of the same name.
const PinCapabilities& PinCapabilities::getPinByName(const std::string& name) {
    for (const auto& p : gpiodPins()) {
        if (p->name == name) {
            return *p;
        }
    }
    return PIN_PROVIDER ? PIN_PROVIDER->getPinByName(name) : NULL_PIN_INSTANCE;
}

const PinCapabilities& PinCapabilities::getPinByGPIO(int i) {
    for (const auto& p : gpiodPins()) {
        // Without the sign test, -1 would be compared as 4294967295. Negative numbers go on to the
        // provider.
        if (i >= 0 && p->kernelGpio == static_cast<uint32_t>(i)) {
            return *p;
        }
    }
    return PIN_PROVIDER ? PIN_PROVIDER->getPinByGPIO(i) : NULL_PIN_INSTANCE;
}

const PinCapabilities& PinCapabilities::getPinByUART(const std::string& n) {
    return PIN_PROVIDER ? PIN_PROVIDER->getPinByUART(n) : NULL_PIN_INSTANCE;
}

std::vector<std::string> PinCapabilities::getPinNames() {
    std::vector<std::string> names = PIN_PROVIDER ? PIN_PROVIDER->getPinNames() : std::vector<std::string>();
    for (const auto& p : gpiodPins()) {
        names.push_back(p->name);
    }
    return names;
}

// Sets the pins one after another in list order, not at one instant. The pointers must not be
// null, and any nonzero value means on.
void PinCapabilities::SetMultiPinValue(const std::vector<const PinCapabilities*>& pins, int value) {
    for (const PinCapabilities* p : pins) {
        p->setValue(value != 0);
    }
}

void PinCapabilities::enableOledScreen(int i2cBus, bool enable) {
    RequestDisplayBus("zuvoled", i2cBus, enable);
}

// Gives the same null pin that the static lookups use when there is no provider.
const PinCapabilities& NoPinCapabilitiesProvider::getPinByName(const std::string& name) {
    return NULL_PIN_INSTANCE;
}

const PinCapabilities& NoPinCapabilitiesProvider::getPinByGPIO(int i) {
    return NULL_PIN_INSTANCE;
}

const PinCapabilities& NoPinCapabilitiesProvider::getPinByUART(const std::string& n) {
    return NULL_PIN_INSTANCE;
}
