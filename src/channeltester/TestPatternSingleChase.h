#pragma once

#include "TestPatternBase.h"

// One channel in every chase-size channels is lit with the chase value; the
// lit channels step one channel towards the end every cycle.
class TestPatternSingleChase : public TestPatternBase {
public:
    TestPatternSingleChase();
    ~TestPatternSingleChase() override;

    using TestPatternBase::Init;
    bool Init(Json::Value config) override;
    void SetupTest() override;
    void DumpConfig() override;
    void CycleData() override;

private:
    // The chase size in use: at least 1 and at most the channel count, so a
    // lit channel that leaves the end comes back at the start.
    int effectiveChaseSize() const noexcept;

    int m_chaseSize = 0;
    unsigned char m_chaseValue = 0;
};
