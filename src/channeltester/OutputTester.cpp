/*
 * Asks the channel outputs to draw their own test picture into each frame, passing a step count
 * and the elapsed fraction of the current cycle. Init chooses the outputs and the test type, and
 * the base class overlay decides when CycleData starts the next cycle.
 */
#include "OutputTester.h"

#include <algorithm>

#include "ChannelOutputSetup.h"
#include "JsonFieldReader.h"
#include "log.h"

namespace {

int64_t nowMS() {
    return TestPatternTimeMicros() / 1000;
}

} // namespace

// The fraction of the cycle handed to the outputs runs from the start of the
// test rather than from the epoch, so it stays between 0 and 1.
OutputTester::OutputTester() : m_lastCycleTime(nowMS()) {
    m_testPatternName = "Outputs";
}

OutputTester::~OutputTester() = default;

bool OutputTester::Init(Json::Value config) {
    JsonFieldReader reader(config);
    // Type and outputs are read again on every frame, so a change to them needs no SetupTest.
    m_configChanged = false;
    m_outputTypes.clear();
    m_testType = reader.getInt("type", 0);
    const std::string outputs = reader.getString("outputs");
    if (!outputs.empty() && outputs != "--ALL--") {
        m_outputTypes.insert(outputs);
    }
    return TestPatternBase::Init(config);
}

bool OutputTester::OverlayTestData(unsigned char* channelData) {
    if (m_testEnabled) {
        // 250 ms into a 1000 ms cycle gives 0.25.
        const float percentOfCycle =
            static_cast<float>(nowMS() - m_lastCycleTime) / static_cast<float>(std::max(m_cycleMS, 1));
        OverlayOutputTestData(m_outputTypes, channelData, m_cycleCount, percentOfCycle, m_testType);
    } else {
        OverlayOutputTestData(m_outputTypes, channelData, 0, 0.0f, 0);
    }
    // Runs last because it may call CycleData; the new count then first shows on the next frame.
    return TestPatternBase::OverlayTestData(channelData);
}

void OutputTester::CycleData() {
    ++m_cycleCount;
    m_lastCycleTime = nowMS();
}

void OutputTester::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "OutputTester::DumpConfig\n");
    LogDebug(VB_CHANNELOUT, "    testType     : %d\n", m_testType);
    TestPatternBase::DumpConfig();
}
