#include "channeltester/TestPatternRGBCycle.h"

#include "channeloutput/JsonFieldReader.h"
#include "log.h"

TestPatternRGBCycle::TestPatternRGBCycle() {
    LogExcess(VB_CHANNELOUT, "TestPatternRGBCycle::TestPatternRGBCycle()\n");
    m_testPatternName = "RGBCycle";
}

TestPatternRGBCycle::~TestPatternRGBCycle() {
    LogExcess(VB_CHANNELOUT, "TestPatternRGBCycle::~TestPatternRGBCycle()\n");
}

bool TestPatternRGBCycle::Init(Json::Value config) {
    JsonFieldReader reader(config);
    m_configChanged = false;
    const std::string pattern = reader.getString("colorPattern");
    if (pattern != m_colorPattern) {
        m_colorPattern = pattern;
        m_configChanged = true;
    }
    if (m_colorPattern.empty()) {
        LogErr(VB_CHANNELOUT, "Test pattern RGBCycle needs a colorPattern\n");
        return false;
    }
    return TestPatternBase::Init(config);
}

void TestPatternRGBCycle::SetupTest() {
    ZeroTestData();
    m_colors = ParseColorPattern(m_colorPattern);
    m_patternSize = static_cast<int>(m_colors.size() / 3);
    m_colorIndex = 0;
    FillTriplets(m_colors.data());
    TestPatternBase::SetupTest();
}

void TestPatternRGBCycle::CycleData() {
    if (m_colors.empty()) {
        return;
    }
    m_colorIndex += 3;
    if (m_colorIndex >= static_cast<int>(m_colors.size())) {
        m_colorIndex = 0;
    }
    FillTriplets(m_colors.data() + m_colorIndex);
}

void TestPatternRGBCycle::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "TestPatternRGBCycle::DumpConfig\n");
    LogDebug(VB_CHANNELOUT, "    colorPattern    : %s\n", m_colorPattern.c_str());
    LogDebug(VB_CHANNELOUT, "    colorPatternSize: %d\n", m_patternSize);
    TestPatternBase::DumpConfig();
}
