#pragma once

// Stand-ins for I2C devices this machine does not have: register models
// behind the I2CUtils seam, in process, with every SMBus transaction
// recorded in order.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "I2CUtils.h"

namespace zuvtest {

// One device's registers. Operations a model does not answer fail (-1), as
// a device that does not acknowledge would.
class I2CDeviceModel {
public:
    virtual ~I2CDeviceModel() = default;
    virtual int readByteData(int command) { return -1; }
    virtual int readWordData(int command) { return -1; }
    virtual int writeByteData(int command, int value) { return -1; }
};

// An LM75: register 0 holds the temperature, high byte first on the wire,
// so the SMBus word carries it in its low byte.
class LM75Model : public I2CDeviceModel {
public:
    explicit LM75Model(int word) : word(word) {}
    int readWordData(int command) override { return command == 0 ? word : -1; }
    int word;
};

// An ADS7828 (12 bits, answered as a word, high byte first) or ADS7830 (8
// bits, one byte): the reading of the single-ended input the command byte
// selects.
class ADSModel : public I2CDeviceModel {
public:
    explicit ADSModel(int bits) : bits(bits) {}
    int input(int command) const {
        // Select bits: C2 (the input's lowest bit) is bit 6, C1 C0 bits 5-4.
        return ((command >> 4) & 3) * 2 + ((command >> 6) & 1);
    }
    int readWordData(int command) override {
        if (bits != 12 || !answers) {
            return -1;
        }
        const int v = values[input(command)] & 0xFFF;
        return ((v & 0xFF) << 8) | (v >> 8);
    }
    int readByteData(int command) override { return bits == 8 ? values[input(command)] & 0xFF : -1; }
    int bits;
    int values[8] = {};
    bool answers = true; // false: the device stops acknowledging
};

struct I2CTransaction {
    int bus;
    int address;
    std::string op; // "readByteData", "readWordData", "writeByteData"
    int command;
    int result;
    bool operator==(const I2CTransaction& o) const {
        return bus == o.bus && address == o.address && op == o.op && command == o.command && result == o.result;
    }
};

// The devices on every bus and what was asked of them.
struct I2CBuses {
    std::mutex lock;
    std::map<std::pair<int, int>, std::shared_ptr<I2CDeviceModel>> devices; // (bus, address)
    std::vector<std::pair<int, int>> opened;
    std::vector<I2CTransaction> transactions;

    void add(int bus, int address, std::shared_ptr<I2CDeviceModel> model) {
        std::lock_guard<std::mutex> l(lock);
        devices[{ bus, address }] = std::move(model);
    }
    std::vector<I2CTransaction> taken() {
        std::lock_guard<std::mutex> l(lock);
        return std::exchange(transactions, {});
    }
    size_t count() {
        std::lock_guard<std::mutex> l(lock);
        return transactions.size();
    }
};

class RecordingI2C : public I2CUtils {
public:
    RecordingI2C(int bus, int address, std::shared_ptr<I2CBuses> buses, std::shared_ptr<I2CDeviceModel> model) :
        I2CUtils(StandIn{}, model != nullptr),
        m_bus(bus),
        m_address(address),
        m_buses(std::move(buses)),
        m_model(std::move(model)) {}

    int readByteData(int reg) override {
        return record("readByteData", reg, [&] { return m_model->readByteData(reg & 0xFF); });
    }
    int readWordData(int reg) override {
        return record("readWordData", reg, [&] { return m_model->readWordData(reg & 0xFF); });
    }
    int writeByteData(int reg, int value) override {
        return record("writeByteData", reg, [&] { return m_model->writeByteData(reg & 0xFF, value & 0xFF); });
    }

private:
    template <typename F>
    int record(const char* op, int reg, F&& answer) {
        if (!m_model) {
            return -1;
        }
        std::lock_guard<std::mutex> l(m_buses->lock);
        const int result = answer();
        m_buses->transactions.push_back({ m_bus, m_address, op, reg & 0xFF, result });
        return result;
    }

    int m_bus;
    int m_address;
    std::shared_ptr<I2CBuses> m_buses;
    std::shared_ptr<I2CDeviceModel> m_model;
};

// An opener for I2CUtils::SetOpener: handles on the modelled devices, and
// handles that did not open for every other address.
inline I2CUtils::Opener RecordingI2COpener(std::shared_ptr<I2CBuses> buses) {
    return [buses](int bus, int address) -> std::unique_ptr<I2CUtils> {
        std::shared_ptr<I2CDeviceModel> model;
        {
            std::lock_guard<std::mutex> l(buses->lock);
            buses->opened.emplace_back(bus, address);
            auto it = buses->devices.find({ bus, address });
            if (it != buses->devices.end()) {
                model = it->second;
            }
        }
        return std::make_unique<RecordingI2C>(bus, address, buses, model);
    };
}

// Installs the opener for one test and restores the real devices after it.
class ScopedI2COpener {
public:
    explicit ScopedI2COpener(std::shared_ptr<I2CBuses> buses) {
        I2CUtils::SetOpener(RecordingI2COpener(std::move(buses)));
    }
    ~ScopedI2COpener() { I2CUtils::SetOpener(nullptr); }
    ScopedI2COpener(const ScopedI2COpener&) = delete;
    ScopedI2COpener& operator=(const ScopedI2COpener&) = delete;
};

} // namespace zuvtest
