#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "http_resource.h"

class TestPatternBase;

// The daemon's test mode: lays a test pattern over every output frame. At
// most one test runs at a time; its configuration arrives on
// "/zuvd/testing", from the command socket or from "Test Start".
class ChannelTester : public httpserver::http_resource {
public:
    static ChannelTester INSTANCE;

    ~ChannelTester() override;
    ChannelTester(const ChannelTester&) = delete;
    ChannelTester& operator=(const ChannelTester&) = delete;

    // Starts, reconfigures or ends the test; true when a test runs afterwards.
    // A configuration that asks for a test and gets none sets refusal (when
    // given) to the reason; a configuration that cannot be read (no JSON
    // object, a negative cycle time) changes nothing at all.
    bool SetupTest(const Json::Value& config, std::string* refusal = nullptr);
    bool SetupTest(const std::string& config, std::string* refusal = nullptr);
    void StopTest();

    // Called once a frame on the channel-output thread while Testing().
    void OverlayTestData(unsigned char* channelData);
    // Whether a pattern is set; answered without the test lock.
    bool Testing() const noexcept { return m_testing.load(); }
    std::string GetConfig();

    void RegisterCommands();

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;

private:
    ChannelTester();

    std::shared_ptr<httpserver::http_response> renderGet(const httpserver::http_request& req);

    std::mutex m_testLock;
    std::unique_ptr<TestPatternBase> m_testPattern;
    std::atomic<bool> m_testing{ false };
    std::string m_configStr;
    // Counts set-ups, so a wind-down that slept without the lock can tell
    // whether a newer set-up came in meanwhile and must be left alone.
    uint64_t m_setupCount = 0;
};
