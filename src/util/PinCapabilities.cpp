/*
 * Finds pins by name, GPIO number or UART through a single process-wide provider, which InitGPIO
 * installs and initialises. Before that call the lookups return a shared null pin and the name
 * list is empty, so callers get a valid reference at any time. The fallback provider defined at
 * the end answers its lookups with the same null pin.
 */
#include "util/PinCapabilities.h"

namespace {

// Process-wide pin state; the null pin lives as long as the process, so the
// references handed out always stay valid.
const NoPinCapabilities NULL_PIN_INSTANCE("-none-", 0);
std::string PROCESS_NAME = "ZUVD";
PinCapabilitiesProvider* PIN_PROVIDER = nullptr;

} // namespace

// Only the low eight bits of the number are kept, so 300 would become 44.
PinCapabilities::PinCapabilities(const std::string& n, uint32_t k) :
    name(n), kernelGpio(k & 0xFF), gpioChip(0), gpioLine(static_cast<uint8_t>(k & 0xFF)) {}

PinCapabilities::~PinCapabilities() {}

Json::Value PinCapabilities::toJSON() const { return Json::Value(); }

void PinCapabilities::InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider) {
    PROCESS_NAME = processName;
    if (!provider) {
        // With no provider given, the fallback takes its place, so lookups still end at the null
        // pin.
        provider = new NoPinCapabilitiesProvider();
    }
    // Kept for the rest of the process: pins handed out point into it.
    PIN_PROVIDER = provider;
    PIN_PROVIDER->Init();
}

const PinCapabilities& PinCapabilities::getPinByName(const std::string& name) {
    return PIN_PROVIDER ? PIN_PROVIDER->getPinByName(name) : NULL_PIN_INSTANCE;
}

const PinCapabilities& PinCapabilities::getPinByGPIO(int i) {
    return PIN_PROVIDER ? PIN_PROVIDER->getPinByGPIO(i) : NULL_PIN_INSTANCE;
}

const PinCapabilities& PinCapabilities::getPinByUART(const std::string& n) {
    return PIN_PROVIDER ? PIN_PROVIDER->getPinByUART(n) : NULL_PIN_INSTANCE;
}

std::vector<std::string> PinCapabilities::getPinNames() {
    return PIN_PROVIDER ? PIN_PROVIDER->getPinNames() : std::vector<std::string>();
}

void PinCapabilities::SetMultiPinValue(const std::vector<const PinCapabilities*>& pins, int value) {
    for (const PinCapabilities* p : pins) {
        // Any nonzero value switches the pin on: 5 and -1 both pass true. The pointers must not be
        // null.
        p->setValue(value != 0);
    }
}

void PinCapabilities::enableOledScreen(int i2cBus, bool enable) {}

const PinCapabilities& NoPinCapabilitiesProvider::getPinByName(const std::string& name) { return NULL_PIN_INSTANCE; }

const PinCapabilities& NoPinCapabilitiesProvider::getPinByGPIO(int i) { return NULL_PIN_INSTANCE; }

const PinCapabilities& NoPinCapabilitiesProvider::getPinByUART(const std::string& n) { return NULL_PIN_INSTANCE; }
