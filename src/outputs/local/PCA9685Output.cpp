/*
 * Converts channel values into pulse widths for the 16 outputs of a PCA9685 and writes them over
 * I2C. Init validates the settings, turns each port's limits into counts and only then opens the
 * bus and sets up the chip. For each frame SendData walks the ports in order, and PortCount
 * reports both the count to output and how many channels it used, which fixes where the next
 * port's data starts. Each port remembers its last count so that unchanged outputs cause no bus
 * traffic.
 */
#include "PCA9685Output.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "BoardOutputConfig.h"
#include "ChannelOutputPluginOf.h"
#include "DeviceNames.h"
#include "I2CUtils.h"
#include "log.h"

namespace {
constexpr int MODE1 = 0;
constexpr int PRESCALE = 254;
constexpr int LED0_ON_L = 6;
constexpr int DEFAULT_FREQUENCY = 50;

void pauseMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
} // namespace

PCA9685Output::PCA9685Output(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "PCA9685Output::PCA9685Output(%u, %u)\n", startChannel, channelCount);
}

PCA9685Output::~PCA9685Output() {
    LogDebug(VB_CHANNELOUT, "PCA9685Output::~PCA9685Output()\n");
}

// Rounds to the nearest integer, then clamps: 50 Hz gives 122.07 and so 122, while 1 Hz gives
// 6104, held at 255.
int PCA9685Output::Prescale(int frequency) noexcept {
    if (frequency <= 0) {
        frequency = DEFAULT_FREQUENCY;
    }
    const int prescale = static_cast<int>(6103.5156 / frequency + 0.5);
    return std::clamp(prescale, 3, 255);
}

int64_t PCA9685Output::MicrosecondsToCounts(int frequency, int microseconds) noexcept {
    // Both factors are ints, so their product fits in 64 bits; one beyond
    // MaxCount periods is beyond the period whatever the rounding, and
    // multiplying it by 4095 could overflow.
    const int64_t product = static_cast<int64_t>(frequency) * microseconds;
    if (product > int64_t{ 1000000 } * (MaxCount + 1) || product < -int64_t{ 1000000 } * (MaxCount + 1)) {
        return product > 0 ? INT64_MAX : INT64_MIN;
    }
    // Truncates toward zero: at 50 Hz, 1500 µs is 75000 * 4095 / 1000000 = 307, and the full
    // period of 20000 µs is 4095. The check above bounds the product, so this multiplication fits
    // in 64 bits.
    return product * 4095 / 1000000;
}

// All checks come before the bus is opened, so a refused configuration leaves m_i2c null and
// SendData inactive, even if some ports were already stored.
int PCA9685Output::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "PCA9685Output::Init(JSON)\n");
    if (!ReadIntOrText(config, "deviceID", 0x40, m_deviceID) || m_deviceID < 0 || m_deviceID > 0x7F) {
        BoardOutputWarning("PCA9685", "invalid I2C address in 'deviceID'");
        return 0;
    }
    if (config.isMember("device") && config["device"].isString() && !config["device"].asString().empty()) {
        m_device = config["device"].asString();
    }
    // Checked before the name is used to open a device, so the setting cannot point outside /dev.
    if (!DeviceNameStaysInDev(m_device)) {
        BoardOutputWarning("PCA9685", "device '" + m_device + "' is not a name below /dev");
        return 0;
    }
    int frequency = 0;
    int asUsec = 0;
    if (!ReadIntOrText(config, "frequency", 0, frequency) || !ReadIntOrText(config, "asUsec", 0, asUsec)) {
        BoardOutputWarning("PCA9685", "'frequency' and 'asUsec' must be numbers");
        return 0;
    }
    if (frequency <= 0) {
        LogWarn(VB_CHANNELOUT, "PCA9685: no PWM frequency set, using %d Hz\n", DEFAULT_FREQUENCY);
        frequency = DEFAULT_FREQUENCY;
    }
    m_frequency = frequency;

    const Json::Value& ports = config["ports"];
    // Entries past the sixteenth are ignored. Ports missing from the list keep the Port defaults
    // and still take channels in SendData.
    for (int j = 0; j < PORTS && ports.isArray() && j < static_cast<int>(ports.size()); ++j) {
        const Json::Value& p = ports[j];
        Port port;
        bool ok = p.isObject();
        ok = ok && ReadIntOrText(p, "min", 0, port.min) && ReadIntOrText(p, "max", 0, port.max) &&
             ReadIntOrText(p, "dataType", 0, port.dataType) && ReadIntOrText(p, "zeroBehavior", 0, port.zeroBehavior);
        // The fallback is the midpoint, so min and max must be read first. The sum is taken in 64
        // bits because two large ints could overflow before the range check below.
        ok = ok &&
             ReadIntOrText(p, "center", static_cast<int>((static_cast<int64_t>(port.min) + port.max) / 2), port.center);
        if (!ok) {
            BoardOutputWarning("PCA9685", "port " + std::to_string(j + 1) + " has a value that is not a number");
            return 0;
        }
        if (port.dataType < 0 || port.dataType > 6) {
            BoardOutputWarning("PCA9685", "port " + std::to_string(j + 1) + " has an unknown dataType " +
                                              std::to_string(port.dataType) + " (0-6)");
            return 0;
        }
        // PortCount passes both limits to std::clamp, which requires min not to exceed max. The
        // conversion to counts below keeps their order.
        if (port.min > port.max) {
            BoardOutputWarning("PCA9685", "port " + std::to_string(j + 1) + " has min " + std::to_string(port.min) +
                                              " above max " + std::to_string(port.max));
            return 0;
        }
        // Every count must lie within the chip's 4096 steps, which also keeps
        // the per-frame arithmetic far from int's limits.
        for (const auto& [key, value] :
             { std::pair<const char*, int*>{ "min", &port.min }, std::pair<const char*, int*>{ "center", &port.center },
               std::pair<const char*, int*>{ "max", &port.max } }) {
            // From here on the port holds counts, whichever unit the configuration used. The
            // 64-bit result is checked before it is narrowed to int.
            const int64_t count = asUsec ? MicrosecondsToCounts(frequency, *value) : *value;
            if (count < 0 || count > MaxCount) {
                BoardOutputWarning("PCA9685", "port " + std::to_string(j + 1) + " has " + key + " " +
                                                  std::to_string(*value) + (asUsec ? " µs" : "") +
                                                  ", outside the PWM period (counts 0-" + std::to_string(MaxCount) +
                                                  " at " + std::to_string(frequency) + " Hz)");
                return 0;
            }
            *value = static_cast<int>(count);
        }
        m_ports[j] = port;
    }

    m_i2c = OpenI2CDevice(m_device, m_deviceID);
    if (!m_i2c->isOk()) {
        m_i2c.reset();
        BoardOutputWarning("PCA9685", "Error opening I2C device /dev/" + m_device);
        return 0;
    }
    setUpChip();
    return ChannelOutput::Init(config);
}

// Runs once the bus is open and before any frame, because SendData relies on the auto-increment
// turned on here.
void PCA9685Output::setUpChip() {
    int mode = m_i2c->readByteData(MODE1);
    // A failed read is negative; going on with 0 keeps its sign bits out of the masks below.
    if (mode < 0) {
        mode = 0;
    }
    m_i2c->writeByteData(MODE1, (mode & 0x6F) | 0x10); // sleep: the prescale is only taken while asleep
    m_i2c->writeByteData(PRESCALE, Prescale(m_frequency));
    // Puts back the mode read at the start. If its sleep bit was clear, this wakes the oscillator,
    // which needs 500 µs before a restart, hence the pause.
    m_i2c->writeByteData(MODE1, mode);
    pauseMs(1);
    // Clears sleep (0x10) and sets 0x80, 0x20 and 0x01: a mode of 0x11 becomes 0xA1. Without
    // auto-increment the four bytes SendData writes per port would not reach four successive
    // registers.
    m_i2c->writeByteData(MODE1, (mode & 0xEF) | 0xA1); // restart, auto-increment, all-call
    pauseMs(1);
    m_i2c->readByteData(MODE1);
    m_i2c->readByteData(PRESCALE);
}

int PCA9685Output::Close() {
    LogDebug(VB_CHANNELOUT, "PCA9685Output::Close()\n");
    return ChannelOutput::Close();
}

int PCA9685Output::PortCount(const Port& port, const unsigned char* data, int available, int& used) noexcept {
    // What a zero input does: 0 keeps the last output, 2 goes to center, 3 sends count 0, and
    // other values go to min.
    auto zero = [&port]() -> int {
        switch (port.zeroBehavior) {
        case 0:
            return -1;
        case 2:
            return port.center;
        case 3:
            return 0;
        default:
            return port.min;
        }
    };
    int out;
    if (port.dataType == 4) {
        used = 1;
        const int value = data[0];
        if (value == 0) {
            return zero();
        }
        out = port.min + value * (port.center - port.min) / 32767;
    } else {
        const bool wide = port.dataType == 2 || port.dataType == 3 || port.dataType == 5;
        used = wide ? 2 : 1;
        // A two-channel port with only one channel left uses it up and keeps its output, rather
        // than reading past the data.
        if (used > available) {
            used = available;
            return -1;
        }
        // Brings both widths to a 16-bit scale: two channels are low byte first, and a single one
        // fills the high byte, so 64 becomes 16384.
        int v = wide ? data[0] + 256 * data[1] : data[0] * 256;
        const bool reversed = port.dataType == 1 || port.dataType == 3;
        if (reversed) {
            v = 65535 - v;
        }
        // Tested after the reversal, so for dataType 3 it is an input of 65535 that counts as
        // zero. Behavior 1 needs no special case, since scaling 0 gives min.
        if (v == 0 && port.zeroBehavior != 1) {
            return zero();
        }
        // Two straight ramps meet at center for v = 32767, so center need not be midway. With
        // 1000, 1500 and 2000, a v of 16384 gives 1000 + 16384 * 500 / 32767 = 1250.
        const int64_t span = v <= 32766 ? port.center - port.min : port.max - port.center;
        const int64_t scaled = v <= 32766 ? port.min + v * span / 32767 : port.center + (v - 32767) * span / 32767;
        out = static_cast<uint16_t>(scaled);
    }
    return std::clamp(out, port.min, port.max);
}

int PCA9685Output::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "PCA9685Output::SendData(%p)\n", static_cast<void*>(channelData));
    if (!m_i2c || m_numChannels == 0) {
        return 0;
    }
    int ch = 0;
    const int count = static_cast<int>(m_numChannels);
    for (int j = 0; j < PORTS && ch < count; ++j) {
        Port& port = m_ports[j];
        int used = 1;
        const int out = PortCount(port, channelData + ch, count - ch, used);
        // Advances even when the port keeps its value; otherwise the later ports would read the
        // wrong channels.
        ch += used;
        // lastValue starts at 0xFFFF, above any count Init accepts, so the first real count of a
        // port is always written.
        if (out < 0 || static_cast<uint16_t>(out) == port.lastValue) {
            continue;
        }
        port.lastValue = static_cast<uint16_t>(out);
        // ON at count 0, OFF at count out.
        const uint8_t block[4] = { 0, 0, static_cast<uint8_t>(out & 0xFF), static_cast<uint8_t>(out >> 8) };
        // Each port has four registers: port index 3 starts at 6 + 12 = 18. A count of 1500 goes
        // out as 0, 0, 0xDC, 0x05.
        m_i2c->writeI2CBlockData(LED0_ON_L + 4 * j, block, 4);
    }
    return count;
}

void PCA9685Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void PCA9685Output::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "PCA9685Outputs::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    deviceID: %X\n", m_deviceID);
    LogDebug(VB_CHANNELOUT, "    Frequency: %d\n", m_frequency);
    for (int j = 0; j < PORTS; ++j) {
        const Port& p = m_ports[j];
        LogDebug(VB_CHANNELOUT, "    Port %d:    Min:    %d\n", j, p.min);
        LogDebug(VB_CHANNELOUT, "                Center: %d\n", p.center);
        LogDebug(VB_CHANNELOUT, "                Max:    %d\n", p.max);
        LogDebug(VB_CHANNELOUT, "                DataType: %d\n", p.dataType);
        LogDebug(VB_CHANNELOUT, "                ZeroType: %d\n", p.zeroBehavior);
    }
    ChannelOutput::DumpConfig();
}

ZUV_CHANNEL_OUTPUT_PLUGIN(PCA9685Plugin, "PCA9685", PCA9685Output)
