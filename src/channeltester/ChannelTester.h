#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <json/value.h>

#include "httpserver/http_resource.h"

// The daemon's test mode: lays a test pattern over every output frame.
class ChannelTester : public httpserver::http_resource {
public:
    static ChannelTester INSTANCE;

    ~ChannelTester() override = default;

    bool SetupTest(const Json::Value& config);
    bool SetupTest(const std::string& config);
    void StopTest();

    void OverlayTestData(unsigned char* channelData);
    // Whether a pattern is set; answered without the test lock.
    bool Testing() const noexcept { return m_testing.load(); }
    std::string GetConfig();

    void RegisterCommands();

private:
    ChannelTester() = default;

    std::mutex m_testLock;
    std::atomic<bool> m_testing{ false };
    std::string m_configStr;
};
