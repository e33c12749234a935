#pragma once

// Pins that record every level they are set to, in order, for judging
// bit-banged protocols: the record is written as a VCD file, which a logic
// analyser's decoders (sigrok) read. Each change is one tick later than the
// one before, so the order of changes is all the record keeps of time.

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PinCapabilities.h"
#include "PinListProvider.h"

namespace zuvtest {

struct PinChange {
    std::string pin;
    int level;
};

struct PinRecord {
    std::mutex lock;
    std::vector<PinChange> changes;
    // Called after each change is recorded, on the thread that set the pin
    // and without the lock: a test may hold that thread there. Set it
    // before the pins are driven.
    std::function<void(const PinChange&)> onChange;

    std::vector<PinChange> taken() {
        std::lock_guard<std::mutex> l(lock);
        std::vector<PinChange> c;
        c.swap(changes);
        return c;
    }
    size_t count(const std::string& pin, int level) {
        std::lock_guard<std::mutex> l(lock);
        size_t n = 0;
        for (const auto& c : changes) {
            n += c.pin == pin && c.level == level;
        }
        return n;
    }
};

class RecordingPin : public PinCapabilitiesFluent<RecordingPin> {
public:
    RecordingPin(const std::string& n, uint32_t k, std::shared_ptr<PinRecord> record) :
        PinCapabilitiesFluent(n, k),
        m_record(std::move(record)) {}

    int configPin(const std::string& m = "gpio", bool out = true) const override {
        std::lock_guard<std::mutex> l(m_record->lock);
        mode = m;
        output = out;
        return 0;
    }
    bool supportsGpiod() const override { return false; }
    int getValue() const override { return m_level; }
    void setValue(bool v) const override {
        PinChange change;
        {
            std::lock_guard<std::mutex> l(m_record->lock);
            m_level = v ? 1 : 0;
            change = { name, m_level };
            m_record->changes.push_back(change);
        }
        if (m_record->onChange) {
            m_record->onChange(change);
        }
    }
    int setupPWM(int) const override { return 0; }
    void setPWMValue(int) const override {}
    bool supportPWM() const override { return false; }

    mutable std::string mode;
    mutable bool output = false;

private:
    std::shared_ptr<PinRecord> m_record;
    mutable int m_level = 0;
};

class RecordingPinProvider : public PinListProvider<RecordingPin> {
public:
    // Pins "R-1" to "R-8" with GPIO numbers 101 to 108.
    RecordingPinProvider() : record(std::make_shared<PinRecord>()) {
        for (int i = 1; i <= 8; ++i) {
            pins.push_back(std::make_unique<RecordingPin>("R-" + std::to_string(i), 100 + i, record));
        }
    }

    std::shared_ptr<PinRecord> record;
};

// Writes the changes as a VCD file with one wire per pin, named as given
// (pin name to wire name), all wires starting at their initial levels.
inline void WriteVCD(const std::string& path, const std::vector<PinChange>& changes,
                     const std::map<std::string, std::string>& wires, const std::map<std::string, int>& initial) {
    std::ofstream out(path);
    out << "$timescale 1 us $end\n$scope module pins $end\n";
    std::map<std::string, char> symbol;
    char next = '!';
    for (const auto& [pin, wire] : wires) {
        symbol[pin] = next;
        out << "$var wire 1 " << next++ << " " << wire << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n#0\n";
    for (const auto& [pin, s] : symbol) {
        auto it = initial.find(pin);
        out << (it != initial.end() ? it->second : 0) << s << "\n";
    }
    uint64_t t = 1;
    for (const auto& c : changes) {
        auto it = symbol.find(c.pin);
        if (it != symbol.end()) {
            out << "#" << t++ << "\n" << c.level << it->second << "\n";
        }
    }
    out << "#" << t << "\n";
}

} // namespace zuvtest
