#pragma once

// Stand-ins for I2C devices this machine does not have: register models
// behind the I2CUtils seam, in process, with every SMBus transaction
// recorded in order.

#include <algorithm>
#include <cstdint>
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
    virtual int writeByte(int value) { return -1; }
    // Register, then the bytes (the chip's own address auto-increment).
    virtual int writeBlock(int command, const std::vector<uint8_t>& bytes) { return -1; }
};

// A PCA9685 PWM driver: 256 byte registers, MODE1 (0), the LEDn ON/OFF
// blocks from 6, PRESCALE (254). A block write runs through consecutive
// registers. As on the chip, PRESCALE only takes a write while MODE1's
// SLEEP bit (0x10) is set.
class PCA9685Model : public I2CDeviceModel {
public:
    PCA9685Model() {
        regs[0] = 0x11;
        regs[254] = 0x1E;
    } // the chip's reset state
    int readByteData(int command) override { return regs[command & 0xFF]; }
    int writeByteData(int command, int value) override {
        if ((command & 0xFF) != 254 || (regs[0] & 0x10)) {
            regs[command & 0xFF] = (uint8_t)value;
        }
        return 0;
    }
    int writeBlock(int command, const std::vector<uint8_t>& bytes) override {
        for (size_t i = 0; i < bytes.size(); ++i) {
            regs[(command + i) & 0xFF] = bytes[i];
        }
        return 0;
    }
    int offCount(int led) const { return regs[6 + 4 * led + 2] | ((regs[6 + 4 * led + 3] & 0x1F) << 8); }
    uint8_t regs[256] = {};
};

// A PCF8574 port expander: one quasi-bidirectional port byte, all high at
// reset.
class PCF8574Model : public I2CDeviceModel {
public:
    int writeByte(int value) override {
        port = (uint8_t)value;
        return 0;
    }
    uint8_t port = 0xFF;
};

// An MCP23017 port expander in bank-0 layout: IODIRA/B (0, 1, all inputs at
// reset), IOCON (10 and 11 both), GPIOA/B (18, 19); writes to GPIO set the
// output latches.
class MCP23017Model : public I2CDeviceModel {
public:
    MCP23017Model() { regs[0] = regs[1] = 0xFF; }
    int readByteData(int command) override { return command < 22 ? regs[command] : -1; }
    int writeByteData(int command, int value) override {
        if (command >= 22) {
            return -1;
        }
        regs[command] = (uint8_t)value;
        if (command == 10 || command == 11) {
            regs[10] = regs[11] = (uint8_t)value;
        }
        return 0;
    }
    uint8_t regs[22] = {};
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
    std::string op; // "readByteData", "readWordData", "writeByteData", "writeByte", "writeBlock"
    int command;    // the register; the value for writeByte
    int result;
    std::vector<uint8_t> data = {}; // a block write's bytes
    bool operator==(const I2CTransaction& o) const {
        return bus == o.bus && address == o.address && op == o.op && command == o.command && result == o.result &&
               data == o.data;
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
    int writeByte(int value) override {
        return record("writeByte", value, [&] { return m_model->writeByte(value & 0xFF); });
    }
    // Both block writes put the register and the bytes on the wire alike.
    int writeBlockData(int reg, const uint8_t* bytes, int count) override { return block(reg, bytes, count); }
    int writeI2CBlockData(int reg, const uint8_t* bytes, int count) override { return block(reg, bytes, count); }

private:
    int block(int reg, const uint8_t* bytes, int count) {
        if (count <= 0) {
            return -1;
        }
        std::vector<uint8_t> data(bytes, bytes + std::min(count, 32));
        return record(
            "writeBlock", reg, [&] { return m_model->writeBlock(reg & 0xFF, data); }, data);
    }
    template <typename F>
    int record(const char* op, int reg, F&& answer, std::vector<uint8_t> data = {}) {
        if (!m_model) {
            return -1;
        }
        std::lock_guard<std::mutex> l(m_buses->lock);
        const int result = answer();
        m_buses->transactions.push_back({ m_bus, m_address, op, reg & 0xFF, result, std::move(data) });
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
