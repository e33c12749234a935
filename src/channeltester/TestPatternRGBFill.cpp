/*
 * Holds the channel set at one fixed colour; there is no CycleData here, so the buffer changes
 * only when SetupTest runs again.
 */
#include "TestPatternRGBFill.h"

#include "JsonFieldReader.h"
#include "log.h"

TestPatternRGBFill::TestPatternRGBFill() {
    LogExcess(VB_CHANNELOUT, "TestPatternRGBFill::TestPatternRGBFill()\n");
    m_testPatternName = "RGBFill";
}

TestPatternRGBFill::~TestPatternRGBFill() {
    LogExcess(VB_CHANNELOUT, "TestPatternRGBFill::~TestPatternRGBFill()\n");
}

bool TestPatternRGBFill::Init(Json::Value config) {
    JsonFieldReader reader(config);
    m_configChanged = false;
    // Fields and keys are paired by position, so both lists must keep the same order.
    unsigned char* const fields[] = { &m_color1, &m_color2, &m_color3 };
    const char* const keys[] = { "color1", "color2", "color3" };
    for (int i = 0; i < 3; ++i) {
        // A missing key reads as 0 and does not keep the earlier value. The cast keeps the low
        // eight bits, so 300 becomes 44.
        const unsigned char v = static_cast<unsigned char>(reader.getInt(keys[i], 0));
        if (v != *fields[i]) {
            *fields[i] = v;
            m_configChanged = true;
        }
    }
    // Runs SetupTest if a colour or the channel set changed, so the colours must be stored before
    // this.
    return TestPatternBase::Init(config);
}

void TestPatternRGBFill::SetupTest() {
    ZeroTestData();
    const unsigned char rgb[3] = { m_color1, m_color2, m_color3 };
    FillTriplets(rgb);
    TestPatternBase::SetupTest();
}

void TestPatternRGBFill::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "TestPatternRGBFill::DumpConfig\n");
    LogDebug(VB_CHANNELOUT, "    color1 : %02x\n", m_color1);
    LogDebug(VB_CHANNELOUT, "    color2 : %02x\n", m_color2);
    LogDebug(VB_CHANNELOUT, "    color3 : %02x\n", m_color3);
    TestPatternBase::DumpConfig();
}
