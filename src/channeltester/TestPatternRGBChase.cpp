#include "TestPatternRGBChase.h"

#include <cstring>

#include "log.h"

TestPatternRGBChase::TestPatternRGBChase() {
    LogExcess(VB_CHANNELOUT, "TestPatternRGBChase::TestPatternRGBChase()\n");
    m_testPatternName = "RGBChase";
}

TestPatternRGBChase::~TestPatternRGBChase() {
    LogExcess(VB_CHANNELOUT, "TestPatternRGBChase::~TestPatternRGBChase()\n");
}

void TestPatternRGBChase::SetupTest() {
    // A chase needs a second triplet to move into, even over fewer channels;
    // raised before filling so no stale bytes are left in it.
    if (m_channelCount < 6) {
        m_channelCount = 6;
    }
    ZeroTestData();
    LoadColors();
    if (!m_colors.empty()) {
        unsigned char* d = m_testData.get();
        size_t c = 0;
        for (int i = 0; i < m_channelCount; i += 3) {
            memcpy(d + i, m_colors.data() + c, 3);
            c += 3;
            if (c >= m_colors.size()) {
                c = 0;
            }
        }
    }
    TestPatternBase::SetupTest();
}

void TestPatternRGBChase::CycleData() {
    if (m_colors.empty()) {
        return;
    }
    unsigned char* d = m_testData.get();
    memmove(d + 3, d, static_cast<size_t>(m_channelCount - 3));
    m_colorIndex -= 3;
    if (m_colorIndex < 0) {
        m_colorIndex = static_cast<int>(m_colors.size()) - 3;
    }
    memcpy(d, m_colors.data() + m_colorIndex, 3);
}
