#pragma once

#include "ThreadedChannelOutput.h"

class PinCapabilities;

// A chain of 74HC595-style shift registers bit-banged through three GPIO
// pins, one channel per register output (on when not 0). Shifts on its own
// thread; a frame that arrives while one is still being shifted replaces
// the one waiting, so a slow chain skips frames and never falls behind.
class GPIO595Output : public ThreadedChannelOutput {
public:
    GPIO595Output(unsigned int startChannel, unsigned int channelCount);
    ~GPIO595Output() override;

    int Init(Json::Value config) override;
    int Close() override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    int RawSendData(unsigned char* channelData) override;

    // The pause between pin changes: a busy-wait of about 1 µs, as a sleep
    // that short takes 50 µs or more and would make 512 channels longer than
    // a frame.
    static void Pause() noexcept;

    // A channel takes two pauses to clock in. The longest frame a sequence
    // can have is 255 ms (its step time is one byte of milliseconds), so a
    // chain of more channels than that clocks could never show a frame.
    static constexpr int MicrosPerChannel = 2;
    static constexpr int LongestFrameMicros = 255 * 1000;
    static constexpr unsigned int MaxChannels = (LongestFrameMicros - MicrosPerChannel) / MicrosPerChannel;

private:
    const PinCapabilities* m_clockPin = nullptr;
    const PinCapabilities* m_dataPin = nullptr;
    const PinCapabilities* m_latchPin = nullptr;
};
