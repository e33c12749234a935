#pragma once

// A board for tests made of the pins it owns: looked up by name and by GPIO
// number, with no UARTs; a name or number it lacks gives the null pin.

#include <memory>
#include <string>
#include <vector>

#include "PinCapabilities.h"

namespace zuvtest {

template <typename Pin>
class PinListProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override {
        for (const auto& p : pins) {
            if (p->name == name) {
                return *p;
            }
        }
        return none;
    }
    const PinCapabilities& getPinByGPIO(int i) override {
        for (const auto& p : pins) {
            if ((int)p->kernelGpio == i) {
                return *p;
            }
        }
        return none;
    }
    const PinCapabilities& getPinByUART(const std::string&) override { return none; }
    std::vector<std::string> getPinNames() override {
        std::vector<std::string> names;
        for (const auto& p : pins) {
            names.push_back(p->name);
        }
        return names;
    }

    std::vector<std::unique_ptr<Pin>> pins;
    NoPinCapabilities none{ "-none-", 0 };
};

} // namespace zuvtest
