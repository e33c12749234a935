/*
 * Reads the colour pattern text, refuses an empty one and turns it into triplets once a derived
 * SetupTest calls LoadColors.
 */
#include "TestPatternColors.h"

#include "JsonFieldReader.h"
#include "log.h"

bool TestPatternColors::Init(Json::Value config) {
    JsonFieldReader reader(config);
    m_configChanged = false;
    const std::string pattern = reader.getString("colorPattern");
    if (pattern != m_colorPattern) {
        m_colorPattern = pattern;
        m_configChanged = true;
    }
    // Checked apart from the comparison above, since an empty pattern on a new object counts as
    // unchanged.
    if (m_colorPattern.empty()) {
        m_initProblem = "Test pattern " + m_testPatternName + " needs a colorPattern";
        LogErr(VB_CHANNELOUT, "%s\n", m_initProblem.c_str());
        return false;
    }
    m_initProblem.clear();
    return TestPatternBase::Init(config);
}

void TestPatternColors::LoadColors() {
    m_colors = ParseColorPattern(m_colorPattern);
    // Counts triplets, while m_colorIndex is a byte offset: "FF000000FF00" gives 6 bytes and a
    // size of 2.
    m_patternSize = static_cast<int>(m_colors.size() / 3);
    m_colorIndex = 0;
}

void TestPatternColors::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "TestPattern%s::DumpConfig\n", m_testPatternName.c_str());
    LogDebug(VB_CHANNELOUT, "    colorPattern    : %s\n", m_colorPattern.c_str());
    LogDebug(VB_CHANNELOUT, "    colorPatternSize: %d\n", m_patternSize);
    TestPatternBase::DumpConfig();
}
