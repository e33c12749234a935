#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

class PinCapabilitiesProvider;

// One header pin, or one line of another GPIO chip, and what it can do.
// Lookups never fail: a name that matches no pin gives a null pin, named
// "-none-", whose ptr() is null; callers test ptr() before using a pin.
//
// Per-pin operations are called from the main loop, the channel-output
// thread and output threads without locks; none of them throws.
class PinCapabilities {
public:
    PinCapabilities(const std::string& n, uint32_t k);
    virtual ~PinCapabilities();

    std::string name;
    uint32_t kernelGpio;
    uint8_t gpioChip;
    uint8_t gpioLine;
    int8_t pru = -1;
    int8_t pruPin = -1;
    int8_t pwm = -1;
    int8_t subPwm = -1;
    int8_t i2c = -1;
    std::string uart;

    // Null for the null pin and an unnamed one.
    virtual Json::Value toJSON() const;

    // mode: "gpio", "gpio_pu", "gpio_pd" or a board function; 0 on success,
    // -1 on failure.
    virtual int configPin(const std::string& mode = "gpio", bool directionOut = true) const = 0;

    virtual bool supportsPullUp() const { return true; }
    virtual bool supportsPullDown() const { return true; }
    // The GPIO input manager may request this pin's line (gpioChip, gpioLine)
    // through libgpiod itself.
    virtual bool supportsGpiod() const { return true; }

    virtual int getValue() const = 0;
    virtual void setValue(bool i) const = 0;

    virtual int setupPWM(int maxValue = 25500) const = 0;
    virtual void setPWMValue(int value) const = 0;
    virtual bool supportPWM() const = 0;
    virtual uint32_t getPWMRegisterAddress() const { return 0; }

    virtual const PinCapabilities* ptr() const { return this; }
    virtual bool isGPIOD() const { return false; }

    // Once at start, before any lookup, on the main thread. A null provider
    // gives a board without pins; the provider is kept for the rest of the
    // process. Library pins are enumerated only by the first call.
    static void InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider);

    static const PinCapabilities& getPinByName(const std::string& name);
    static const PinCapabilities& getPinByGPIO(int i);
    static const PinCapabilities& getPinByUART(const std::string& n);
    // Board pins, then library pins.
    static std::vector<std::string> getPinNames();

    static void SetMultiPinValue(const std::vector<const PinCapabilities*>& pins, int value);
    // Asks the front-panel program to let go of (enable false) or take back
    // (enable true) the display's I2C bus when it uses that bus.
    static void enableOledScreen(int i2cBus, bool enable);
};

// Chaining setters for board tables: one constructor call plus setters a row.
template <class T>
class PinCapabilitiesFluent : public PinCapabilities {
public:
    PinCapabilitiesFluent(const std::string& n, uint32_t k) : PinCapabilities(n, k) {}

    T& setPRU(int p, int pin) {
        pru = p;
        pruPin = pin;
        return static_cast<T&>(*this);
    }
    T& setPwm(int p, int sub) {
        pwm = p;
        subPwm = sub;
        return static_cast<T&>(*this);
    }
    T& setI2C(int i) {
        i2c = i;
        return static_cast<T&>(*this);
    }
    T& setUART(const std::string& u) {
        uart = u;
        return static_cast<T&>(*this);
    }
};

// The null pin: every operation does nothing and reports 0.
class NoPinCapabilities : public PinCapabilitiesFluent<NoPinCapabilities> {
public:
    NoPinCapabilities(const std::string& n, uint32_t k) : PinCapabilitiesFluent(n, k) {}

    int configPin(const std::string& mode = "gpio", bool directionOut = true) const override { return 0; }
    int getValue() const override { return 0; }
    void setValue(bool i) const override {}
    int setupPWM(int maxValue = 25500) const override { return 0; }
    void setPWMValue(int value) const override {}
    bool supportPWM() const override { return false; }
    const PinCapabilities* ptr() const override { return nullptr; }
};

// A board's own pin table, handed in by the program at start. Lookups that
// find nothing return the provider's own null pin.
class PinCapabilitiesProvider {
public:
    PinCapabilitiesProvider() {}
    virtual ~PinCapabilitiesProvider() {}

    virtual void Init() = 0;
    virtual const PinCapabilities& getPinByName(const std::string& name) = 0;
    virtual const PinCapabilities& getPinByGPIO(int i) = 0;
    virtual const PinCapabilities& getPinByUART(const std::string& n) = 0;
    // In table order.
    virtual std::vector<std::string> getPinNames() = 0;
};

// Used when a program names no board: every lookup gives the null pin.
class NoPinCapabilitiesProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override;
    const PinCapabilities& getPinByGPIO(int i) override;
    const PinCapabilities& getPinByUART(const std::string& n) override;
    std::vector<std::string> getPinNames() override { return {}; }
};
