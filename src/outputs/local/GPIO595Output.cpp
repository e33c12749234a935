/*
 * Shifts one bit per channel into a register chain and shows them all at once with the latch. Init
 * resolves the three pins, sets their idle levels and limits the channel count to what one frame
 * time allows. RawSendData then drives latch, data and clock in a fixed order, with Pause between
 * the edges. The pins are either all set or all null, which lets RawSendData test just one of
 * them.
 */
#include "GPIO595Output.h"

#include <chrono>

#include "BoardOutputConfig.h"
#include "ChannelOutputPluginOf.h"
#include "PinCapabilities.h"
#include "log.h"

namespace {
const PinCapabilities* pinFor(const Json::Value& config, const char* key) {
    int gpio = -1;
    // A missing, unreadable or negative number gives null, so the caller has a single case to
    // handle.
    if (!config.isMember(key) || !ReadIntOrText(config, key, -1, gpio) || gpio < 0) {
        return nullptr;
    }
    return PinCapabilities::getPinByGPIO(gpio).ptr();
}

int gpioOf(const PinCapabilities* pin) {
    // DumpConfig may run after a failed Init, when the pins are null.
    return pin ? static_cast<int>(pin->kernelGpio) : -1;
}
} // namespace

GPIO595Output::GPIO595Output(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::GPIO595Output(%u, %u)\n", startChannel, channelCount);
}

GPIO595Output::~GPIO595Output() {
}

void GPIO595Output::Pause() noexcept {
    // The steady clock is not moved by changes of the system time, which could otherwise stretch
    // the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
    while (std::chrono::steady_clock::now() < until) {
    }
}

int GPIO595Output::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::Init()\n");
    m_clockPin = pinFor(config, "clockPin");
    m_dataPin = pinFor(config, "dataPin");
    m_latchPin = pinFor(config, "latchPin");
    if (!m_clockPin || !m_dataPin || !m_latchPin) {
        LogErr(VB_CHANNELOUT, "GPIO595 Invalid Config\n");
        std::string missing;
        for (const auto& [pin, key] : { std::pair{ m_clockPin, "clockPin" }, std::pair{ m_dataPin, "dataPin" },
                                        std::pair{ m_latchPin, "latchPin" } }) {
            if (!pin) {
                missing += std::string(missing.empty() ? "" : ", ") + key;
            }
        }
        BoardOutputWarning("GPIO595", "Invalid Config: no pin for " + missing);
        // Pins that were found are dropped too, so a later RawSendData returns at its latch test
        // and does not drive half a set.
        m_clockPin = m_dataPin = m_latchPin = nullptr;
        return 0;
    }
    for (const PinCapabilities* pin : { m_clockPin, m_dataPin, m_latchPin }) {
        pin->configPin("gpio", true);
    }
    // Clock low and latch high are the idle levels: the registers act on rising edges, so the
    // first clock pulse and the closing latch change both count.
    m_clockPin->setValue(false);
    m_dataPin->setValue(false);
    m_latchPin->setValue(true);
    // MaxChannels is (255000 - 2) / 2 = 127499. A chain of 200000 would need 400 ms, so only its
    // first 127499 channels are shifted.
    if (m_numChannels > MaxChannels) {
        const long long shiftMs = static_cast<long long>(m_numChannels) * MicrosPerChannel / 1000;
        BoardOutputNotice("GPIO595", std::to_string(m_numChannels) + " channels take at least " +
                                         std::to_string(shiftMs) + " ms to shift, longer than the longest frame (" +
                                         std::to_string(LongestFrameMicros / 1000) + " ms); shifting the first " +
                                         std::to_string(MaxChannels));
        m_numChannels = MaxChannels;
    }
    return ThreadedChannelOutput::Init(config);
}

int GPIO595Output::Close() {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::Close()\n");
    return ThreadedChannelOutput::Close();
}

int GPIO595Output::RawSendData(unsigned char* channelData) {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::RawSendData(%p)\n", static_cast<void*>(channelData));
    if (!m_latchPin || !channelData) {
        return 0;
    }
    // Lowering the latch changes nothing on the outputs; they hold the previous frame while the
    // new bits move through.
    m_latchPin->setValue(false);
    Pause();
    // The last channel goes in first: after the whole chain has shifted,
    // the first channel sits at the first output of the first register.
    for (int i = static_cast<int>(m_numChannels) - 1; i >= 0; --i) {
        // A long chain keeps this thread busy for most of a frame: a stop
        // ends the shift here, and the registers keep showing the last
        // latched frame.
        if ((i & 0xFF) == 0 && !m_keepRunning) {
            // Tested once every 256 channels, about half a millisecond of pauses. The latch stays
            // low, so the partly shifted bits never reach the outputs.
            return 0;
        }
        // The data level has to be in place before the clock rises, as that edge takes the bit in.
        m_dataPin->setValue(channelData[i] != 0);
        m_clockPin->setValue(true);
        Pause();
        m_clockPin->setValue(false);
        Pause();
    }
    // This rising edge copies the shifted bits to all outputs together.
    m_latchPin->setValue(true);
    Pause();
    return static_cast<int>(m_numChannels);
}

void GPIO595Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void GPIO595Output::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Clock Pin: %d\n", gpioOf(m_clockPin));
    LogDebug(VB_CHANNELOUT, "    Data Pin : %d\n", gpioOf(m_dataPin));
    LogDebug(VB_CHANNELOUT, "    Latch Pin: %d\n", gpioOf(m_latchPin));
    ThreadedChannelOutput::DumpConfig();
}

ZUV_CHANNEL_OUTPUT_PLUGIN(GPIO595Plugin, "GPIO595", GPIO595Output)
