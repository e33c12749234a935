#include "channeltester/ChannelTester.h"

ChannelTester ChannelTester::INSTANCE;

bool ChannelTester::SetupTest(const Json::Value& config) {
    return false;
}

bool ChannelTester::SetupTest(const std::string& config) {
    return false;
}

void ChannelTester::StopTest() {
}

void ChannelTester::OverlayTestData(unsigned char* channelData) {
}

std::string ChannelTester::GetConfig() {
    return "{ \"enabled\": 0 }";
}

void ChannelTester::RegisterCommands() {
}
