#pragma once

#include "TestPatternColors.h"

// The whole channel set shows one colour of the pattern at a time, stepping to
// the next colour every cycle.
class TestPatternRGBCycle : public TestPatternColors {
public:
    TestPatternRGBCycle();
    ~TestPatternRGBCycle() override;

    void SetupTest() override;
    void CycleData() override;
};
