#pragma once

#include "TestPatternColors.h"

// The colours of the pattern repeat along the channel set and move one
// triplet towards the end every cycle.
class TestPatternRGBChase : public TestPatternColors {
public:
    TestPatternRGBChase();
    ~TestPatternRGBChase() override;

    void SetupTest() override;
    void CycleData() override;
};
