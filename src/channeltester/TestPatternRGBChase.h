#pragma once

#include <vector>

#include "channeltester/TestPatternBase.h"

// The colours of the pattern repeat along the channel set and move one
// triplet towards the end every cycle.
class TestPatternRGBChase : public TestPatternBase {
public:
    TestPatternRGBChase();
    ~TestPatternRGBChase() override;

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
