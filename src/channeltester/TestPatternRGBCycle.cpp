/*
 * Fills the whole channel set with the first colour, then refills it with the next one at each
 * cycle.
 */
#include "TestPatternRGBCycle.h"

#include "log.h"

TestPatternRGBCycle::TestPatternRGBCycle() {
    LogExcess(VB_CHANNELOUT, "TestPatternRGBCycle::TestPatternRGBCycle()\n");
    m_testPatternName = "RGBCycle";
}

TestPatternRGBCycle::~TestPatternRGBCycle() {
    LogExcess(VB_CHANNELOUT, "TestPatternRGBCycle::~TestPatternRGBCycle()\n");
}

void TestPatternRGBCycle::SetupTest() {
    ZeroTestData();
    LoadColors();
    // Init refuses an empty pattern, so at least one triplet is there to read.
    FillTriplets(m_colors.data());
    TestPatternBase::SetupTest();
}

void TestPatternRGBCycle::CycleData() {
    if (m_colors.empty()) {
        return;
    }
    // Two colours take 6 bytes, so the offset runs 0, 3, 0.
    m_colorIndex += 3;
    if (m_colorIndex >= static_cast<int>(m_colors.size())) {
        m_colorIndex = 0;
    }
    FillTriplets(m_colors.data() + m_colorIndex);
}
