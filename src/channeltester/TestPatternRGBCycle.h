#pragma once

#include <vector>

#include "channeltester/TestPatternBase.h"

// The whole channel set shows one colour of the pattern at a time, stepping to
// the next colour every cycle.
class TestPatternRGBCycle : public TestPatternBase {
public:
    TestPatternRGBCycle();
    ~TestPatternRGBCycle() override;

    using TestPatternBase::Init;
    // False for an empty colour pattern, which has no colour to show.
    bool Init(Json::Value config) override;
    void SetupTest() override;
    void DumpConfig() override;
    void CycleData() override;

private:
    std::string m_colorPattern;
    std::vector<unsigned char> m_colors;
    int m_patternSize = 0;
    int m_colorIndex = 0;
};
