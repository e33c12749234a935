/*
 * Lights channels at a regular spacing in the test buffer and moves them along it. Init stores the
 * spacing and the value and flags a change in either, SetupTest draws the first frame, and
 * CycleData derives each later frame from the one before, so it needs a buffer SetupTest has
 * filled.
 */
#include "TestPatternSingleChase.h"

#include <algorithm>
#include <cstring>

#include "JsonFieldReader.h"
#include "log.h"

TestPatternSingleChase::TestPatternSingleChase() {
    LogExcess(VB_CHANNELOUT, "TestPatternSingleChase::TestPatternSingleChase()\n");
    m_testPatternName = "SingleChase";
}

TestPatternSingleChase::~TestPatternSingleChase() {
    LogExcess(VB_CHANNELOUT, "TestPatternSingleChase::~TestPatternSingleChase()\n");
}

bool TestPatternSingleChase::Init(Json::Value config) {
    JsonFieldReader reader(config);
    m_configChanged = false;
    int chaseSize = reader.getInt("chaseSize", 0);
    if (chaseSize < 1) {
        LogWarn(VB_CHANNELOUT, "Test chase size %d raised to 1\n", chaseSize);
        chaseSize = 1;
    }
    if (chaseSize != m_chaseSize) {
        m_chaseSize = chaseSize;
        m_configChanged = true;
    }
    // The cast keeps the low 8 bits, so 256 becomes 0.
    const unsigned char chaseValue = static_cast<unsigned char>(reader.getInt("chaseValue", 0));
    if (chaseValue != m_chaseValue) {
        m_chaseValue = chaseValue;
        m_configChanged = true;
    }
    return TestPatternBase::Init(config);
}

int TestPatternSingleChase::effectiveChaseSize() const noexcept {
    // The inner max keeps the bounds in order, as std::clamp requires: with 0 channels both are 1,
    // and size 10 on 4 channels gives 4.
    return std::clamp(m_chaseSize, 1, std::max(m_channelCount, 1));
}

void TestPatternSingleChase::SetupTest() {
    ZeroTestData();
    const int step = effectiveChaseSize();
    for (int i = 0; i < m_channelCount; i += step) {
        m_testData[i] = m_chaseValue;
    }
    TestPatternBase::SetupTest();
}

void TestPatternSingleChase::CycleData() {
    if (m_channelCount < 1) {
        return;
    }
    unsigned char* d = m_testData.get();
    // The channel chase-size places behind the start, before the move, is
    // what the first channel shows after it.
    const unsigned char behind = d[effectiveChaseSize() - 1];
    memmove(d + 1, d, static_cast<size_t>(m_channelCount - 1));
    // With size 3, V00V0 has 0 at index 2 and becomes 0V00V; two cycles later V00V0 is back.
    d[0] = behind == m_chaseValue ? m_chaseValue : 0;
}

void TestPatternSingleChase::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "TestPatternSingleChase::DumpConfig\n");
    LogDebug(VB_CHANNELOUT, "    chaseSize   : %d\n", m_chaseSize);
    LogDebug(VB_CHANNELOUT, "    chaseValue  : %d (0x%x)\n", m_chaseValue, m_chaseValue);
    TestPatternBase::DumpConfig();
}
