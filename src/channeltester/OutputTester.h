#pragma once

#include <set>
#include <string>

#include "TestPatternBase.h"

// Asks the channel outputs that support testing to draw their own test
// images (port numbers, pixel counts...) into the frame.
class OutputTester : public TestPatternBase {
public:
    OutputTester();
    ~OutputTester() override;

    using TestPatternBase::Init;
    bool Init(Json::Value config) override;
    bool OverlayTestData(unsigned char* channelData) override;
    void DumpConfig() override;
    void CycleData() override;

    int GetCycleCount() const noexcept { return m_cycleCount; }
    const std::set<std::string>& GetOutputTypes() const noexcept { return m_outputTypes; }

private:
    int m_testType = 1;
    int m_cycleCount = 0;
    int64_t m_lastCycleTime = 0; // monotonic milliseconds
    // Empty means every output that supports testing.
    std::set<std::string> m_outputTypes;
};
