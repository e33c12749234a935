#pragma once

#include <cstdint>
#include <vector>

class OutputMonitor;
class PixelString;
class VirtualString;

// Draws a test image into one pixel port's output buffer in place of the
// channel data, for outputs running an output-driven test. Called only on
// the thread that builds the test frames (the channel-output thread).
class PixelStringTester {
public:
    virtual ~PixelStringTester() = default;

    // Once a frame, before createTestData is called for each port.
    virtual void prepareTestData(int cycleCount, float percentOfCycle) {}
    // The bytes to send on the port this frame (and their number in length).
    virtual uint8_t* createTestData(PixelString* port, int cycleCount, float percentOfCycle, uint8_t* channelData,
                                    unsigned int& length) = 0;

    // The tester of a test type (1 to 7, 999), or null.
    static PixelStringTester* getPixelStringTester(int testType);

    // Copies a receiver marker's bytes as a normal frame would, so receivers
    // keep working during a test; advances outputIndex and out past them.
    static void fillInSmartReceiver(PixelString* port, VirtualString& vs, const uint8_t* channelData,
                                    unsigned int& outputIndex, uint8_t*& out);
};

// Type 1: the first portNumber + 1 pixels white, the rest one colour.
class OutputPortNumberPixelStringTester : public PixelStringTester {
public:
    static OutputPortNumberPixelStringTester INSTANCE;

    uint8_t* createTestData(PixelString* port, int cycleCount, float percentOfCycle, uint8_t* channelData,
                            unsigned int& length) override;
};

// Types 2 and 3: blocks of ten pixels in turning colours, every fiftieth
// white, counted across the port or afresh on every string.
class PixelCountPixelStringTester : public PixelStringTester {
public:
    static PixelCountPixelStringTester INSTANCE_BYPORT;
    static PixelCountPixelStringTester INSTANCE_BYSTRING;

    explicit PixelCountPixelStringTester(bool byString) noexcept : byString(byString) {}

    uint8_t* createTestData(PixelString* port, int cycleCount, float percentOfCycle, uint8_t* channelData,
                            unsigned int& length) override;

private:
    bool byString;
};

// Types 4 to 7: one colour (red, green, blue or white) fading up and down
// over a cycle.
class PixelFadeStringTester : public PixelStringTester {
public:
    static PixelFadeStringTester INSTANCE_RED;
    static PixelFadeStringTester INSTANCE_GREEN;
    static PixelFadeStringTester INSTANCE_BLUE;
    static PixelFadeStringTester INSTANCE_WHITE;

    explicit PixelFadeStringTester(int colour) noexcept : colour(colour) {}

    uint8_t* createTestData(PixelString* port, int cycleCount, float percentOfCycle, uint8_t* channelData,
                            unsigned int& length) override;

private:
    int colour; // 0 red, 1 green, 2 blue, 3 white
};

// Type 999: finds how many pixels are connected to each port by lighting
// blocks of pixels and watching the port currents the output monitor reads,
// one port group at a time. One state machine per process; a test with
// cycleCount 0 starts it again.
class CurrentBasedPixelCountPixelStringTester : public PixelStringTester {
public:
    static CurrentBasedPixelCountPixelStringTester INSTANCE;

    using Clock = int64_t (*)(); // monotonic milliseconds

    CurrentBasedPixelCountPixelStringTester(OutputMonitor& monitor, Clock clock) noexcept :
        monitor(monitor),
        clock(clock) {}

    void prepareTestData(int cycleCount, float percentOfCycle) override;
    uint8_t* createTestData(PixelString* port, int cycleCount, float percentOfCycle, uint8_t* channelData,
                            unsigned int& length) override;

    // 0 idle, 1 running, 2 finished.
    int getCurrentStatus() const noexcept;

    // A count paces the output at 20 frames a second; the output pump,
    // above this folder, installs how (before that a count leaves the rate).
    using RateSetter = void (*)(float framesPerSecond);
    static void SetOutputRateSetter(RateSetter setter) noexcept;

    // The state machine's states.
    enum : int {
        kIdle = -1,
        kWarmingUp = 0,
        kBaseLine = 2,
        kSteppingBlocks = 3,
        kRefining = 4,
        kPublishing = 998,
        kFinished = 999,
    };
    int getState() const noexcept { return state; }

private:
    void readCurrents();
    bool portKnown(int port) const noexcept { return port >= 0 && port < static_cast<int>(detected.size()); }
    float currentOf(int port) const noexcept;

    OutputMonitor& monitor;
    Clock clock;

    int state = kIdle;
    int64_t startTime = 0;
    int64_t lastTime = 0;
    int step = 0;
    int group = 0;
    // Per port, indexed by port number.
    std::vector<float> currents;
    std::vector<float> baseLine;
    std::vector<bool> inGroup;
    std::vector<int> detected;
    std::vector<int> configured;
};
