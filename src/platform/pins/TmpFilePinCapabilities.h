#pragma once

#include <string>

#include "PinCapabilities.h"

// A pin whose level is whether its file /tmp/GPIO-<name> exists, for
// machines without GPIO: create or delete the file to change an input,
// watch it to see an output.
class TmpFilePinCapabilities : public PinCapabilitiesFluent<TmpFilePinCapabilities> {
public:
    TmpFilePinCapabilities(const std::string& n, uint32_t k);

    // Deletes the file: the pin reads 0 afterwards.
    int configPin(const std::string& mode = "gpio", bool directionOut = true) const override;
    bool supportsPullUp() const override { return false; }
    bool supportsPullDown() const override { return false; }
    bool supportsGpiod() const override { return false; }
    int getValue() const override;
    void setValue(bool v) const override;
    int setupPWM(int maxValue = 25500) const override { return 0; }
    void setPWMValue(int value) const override {}
    bool supportPWM() const override { return false; }

    const std::string file;
};

// The file-backed null pin: its ptr() is null, but its operations still
// work on /tmp/GPIO--none-.
class NullTmpFilePinCapabilities : public TmpFilePinCapabilities {
public:
    NullTmpFilePinCapabilities() : TmpFilePinCapabilities("-none-", 0) {}
    const PinCapabilities* ptr() const override { return nullptr; }
};

// Pins "TF-1" to "TF-20" (GPIO numbers 1 to 20) backed by files in /tmp.
class TmpFilePinProvider : public PinCapabilitiesProvider {
public:
    // Appends the twenty pins to the process-wide list.
    void Init() override;
    const PinCapabilities& getPinByName(const std::string& name) override;
    const PinCapabilities& getPinByGPIO(int i) override;
    const PinCapabilities& getPinByUART(const std::string& n) override;
    std::vector<std::string> getPinNames() override;
};
