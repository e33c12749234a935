#pragma once

#include "PinCapabilities.h"

// The BeagleBone pin tables. This board has none of those header pins, so
// every lookup gives the null pin.
class BBBPinProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override;
    const PinCapabilities& getPinByGPIO(int i) override;
    const PinCapabilities& getPinByUART(const std::string& n) override;
    std::vector<std::string> getPinNames() override { return {}; }
};
