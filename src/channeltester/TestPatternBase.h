#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

// Base of the test patterns the channel tester lays over every frame. A
// pattern keeps the values of the channels it tests packed in its own
// buffer (the channels of the first range, then the second, ...) and copies
// them over the channel-data buffer once a frame, advancing one step every
// cycle time. Used only under the channel tester's lock.
class TestPatternBase {
public:
    // Size of the packed test data: every channel of the channel-data buffer
    // plus room for the last colour triplet a fill may write past the end.
    static constexpr uint32_t TEST_DATA_SIZE = 8388612;

    TestPatternBase();
    virtual ~TestPatternBase();
    TestPatternBase(const TestPatternBase&) = delete;
    TestPatternBase& operator=(const TestPatternBase&) = delete;

    virtual bool Init(Json::Value config);
    virtual void SetupTest();
    virtual bool OverlayTestData(unsigned char* channelData);
    virtual void DumpConfig();
    virtual void CycleData() {}

    bool Init(const std::string& configStr);
    void SetChannelSet(const std::string& channelSet);

    const std::string& GetName() const noexcept { return m_testPatternName; }
    // Why the last Init refused its configuration; empty when it did not.
    const std::string& GetInitProblem() const noexcept { return m_initProblem; }
    // The tester's wind-down: the next overlays write zeros into the ranges.
    void DisableTest() noexcept { m_testEnabled = false; }
    bool IsTestEnabled() const noexcept { return m_testEnabled; }

    int GetChannelCount() const noexcept { return m_channelCount; }
    // First and last channel of each range, 0-based and inclusive.
    const std::vector<std::pair<int, int>>& GetRanges() const noexcept { return m_testRanges; }
    const unsigned char* GetTestData() const noexcept { return m_testData.get(); }

protected:
    // Writes one colour into consecutive triplets over the channel count.
    void FillTriplets(const unsigned char* rgb);
    void ZeroTestData();

    bool m_testEnabled = false;
    std::string m_testPatternName = "basePattern";
    std::unique_ptr<unsigned char[]> m_testData;
    int64_t m_nextCycleTime = 0; // monotonic microseconds
    int m_cycleMS = 0;
    std::string m_channelSet;
    int m_channelCount = 0;
    bool m_configChanged = false;
    std::vector<std::pair<int, int>> m_testRanges;
    std::string m_initProblem;
};

// Monotonic microseconds, the clock the patterns step by.
int64_t TestPatternTimeMicros();

// Bytes of a colour pattern text: pairs of hexadecimal digits from the
// start (a last single digit is a byte of its own), padded with zero bytes
// to whole red, green, blue triplets.
std::vector<unsigned char> ParseColorPattern(const std::string& pattern);
