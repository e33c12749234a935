#pragma once

// A board of pins held in memory, for unit tests of code that configures,
// drives and reads pins: "M-1" to "M-20". Outputs are seen, inputs are set,
// through the pin objects; the machine's files and GPIO chips are never
// touched, so tests may run side by side.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "PinCapabilities.h"
#include "PinListProvider.h"

namespace zuvtest {

class MemoryPin : public PinCapabilitiesFluent<MemoryPin> {
public:
    MemoryPin(const std::string& n, uint32_t k) : PinCapabilitiesFluent(n, k) {}

    int configPin(const std::string& m = "gpio", bool out = true) const override {
        mode = m;
        output = out;
        ++configs;
        return 0;
    }
    bool supportsGpiod() const override { return false; }
    int getValue() const override { return value.load(); }
    void setValue(bool v) const override {
        value = v ? 1 : 0;
        ++writes;
    }
    int setupPWM(int) const override { return 0; }
    void setPWMValue(int) const override {}
    bool supportPWM() const override { return false; }

    mutable std::string mode;
    mutable bool output = false;
    mutable std::atomic<int> value{ 0 };
    mutable std::atomic<int> writes{ 0 };
    mutable std::atomic<int> configs{ 0 };
};

class MemoryPinProvider : public PinListProvider<MemoryPin> {
public:
    void Init() override {
        if (pins.empty()) {
            for (int i = 1; i <= 20; ++i) {
                pins.push_back(std::make_unique<MemoryPin>("M-" + std::to_string(i), (uint32_t)i));
            }
        }
    }
    MemoryPin& pin(int n) { return *pins.at(n - 1); }
    // Every pin back to low, unconfigured and uncounted.
    void reset() {
        for (const auto& p : pins) {
            p->value = 0;
            p->writes = 0;
            p->configs = 0;
            p->mode.clear();
            p->output = false;
        }
    }
};

// The process's board for the test program: installed once (the pin layer
// keeps its provider for the rest of the process).
inline MemoryPinProvider& MemoryBoard() {
    static MemoryPinProvider* board = [] {
        auto* p = new MemoryPinProvider();
        PinCapabilities::InitGPIO("ZUVTEST", p);
        return p;
    }();
    return *board;
}

} // namespace zuvtest
