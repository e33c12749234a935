#pragma once

#include <string>
#include <vector>

#include "PinCapabilities.h"

// Boards of the BeagleBone family, as getBeagleBoneType() reports them.
enum BeagleBoneType {
    BeagleBoneBlack = 0, // also any model text not listed, or no model file
    BeagleBoneBlackWireless = 1,
    BeagleBoneGreen = 2,
    BeagleBoneGreenWireless = 3,
    PocketBeagle = 4,
    SanCloudBeagleBoneEnhanced = 5,
};

// The board code from the device-tree model, read once and cached.
int getBeagleBoneType();
// The code a model text gives (the text up to its first NUL or newline).
int BeagleBoneTypeOfModel(const std::string& model);
// Whether the device-tree model names a board of this family, so that the
// header-pin tables describe it.
bool IsBeagleBoneBoard();
// Forgets the cached code: the next getBeagleBoneType() reads the model
// again (after the system root changed).
void RereadBeagleBoneType();

// A header pin of a BeagleBone board: set up through the kernel's sysfs GPIO
// and pin-multiplexer files, read and written directly in the GPIO bank
// registers, PWM through sysfs.
//
// The registers are mapped on first use; when that fails, it is logged once
// and every register operation does nothing (reads give 0). setValue and
// getValue are then a single store or load, safe from any thread without a
// lock: the set and clear registers change only the addressed line.
class BBBPinCapabilities : public PinCapabilitiesFluent<BBBPinCapabilities> {
public:
    BBBPinCapabilities(const std::string& n, uint32_t k);

    // Main thread. Asks the front panel to let go of the pin's I2C bus
    // unless the mode is "i2c" or "default" (which hand it back); -1 when the
    // pin has no multiplexer entry or no direction file.
    int configPin(const std::string& mode = "gpio", bool directionOut = true) const override;
    int getValue() const override;
    void setValue(bool i) const override;
    // Main thread, during set-up. 0 when the output runs (or the pin has no
    // PWM), -1 with one log line when its sysfs files are missing.
    int setupPWM(int maxValue = 25500) const override;
    // Any thread, once setupPWM succeeded; nanoseconds like the period.
    void setPWMValue(int value) const override;
    bool supportPWM() const override { return pwm != -1; }
    uint32_t getPWMRegisterAddress() const override;

    // A read-only, non-blocking descriptor on the pin's sysfs value file, for
    // edge polling; the caller closes it. -1 when it cannot be opened.
    virtual int openValueForPoll() const;
};

// The board's null pin: ptr() is null, every other operation is the header
// pin's (on GPIO 0, which has no multiplexer entry).
class NullBBBPinCapabilities : public BBBPinCapabilities {
public:
    NullBBBPinCapabilities() : BBBPinCapabilities("-none-", 0) {}
    const PinCapabilities* ptr() const override { return nullptr; }
};

// The header pins of the board: the PocketBeagle table on a PocketBeagle,
// the Black table on every other board of the family.
class BBBPinProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override;
    const PinCapabilities& getPinByGPIO(int i) override;
    const PinCapabilities& getPinByUART(const std::string& n) override;
    std::vector<std::string> getPinNames() override;
};

// The fixed table of a board code (PocketBeagle for 4, else the Black's),
// in header order; built on first use, kept until exit.
const std::vector<BBBPinCapabilities>& BBBPinTable(int boardType);
