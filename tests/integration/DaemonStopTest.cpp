// A stop or restart asked for while the daemon rests: its main loop sleeps
// for seconds when nothing is due, and every way of asking must wake it, not
// wait for that sleep to end. Each daemon runs in namespaces of its own (see
// support/zuvd-ns.sh); the MQTT cases with a mosquitto broker in the daemon's.
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "integration/DaemonHarness.h"
#include "support/MosquittoBroker.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::MosquittoBroker;

namespace {

using namespace std::chrono_literals;

const std::string BASE = "vortan/player/stage";
// The daemon's namespace is new, so the usual port is free in it.
constexpr int MQTT_PORT = 1883;
// At rest the loop sleeps far longer than this; a stop that waited for the
// sleep to end would take at least this less the moment it took to see the
// sleep begin.
constexpr auto REST = 4000ms;
// Generous for the orderly stop of a busy machine, yet well short of REST.
constexpr auto STOP_BOUND = 2s;

struct StopCase {
    const char* name;
    bool broker;
    bool restarts;
    std::function<void(DaemonHarness&, MosquittoBroker*)> ask;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

std::string caseName(const ::testing::TestParamInfo<StopCase>& info) {
    return info.param.name;
}

// The daemon has taken the subscription of the stop and restart topics
// (the broker answered it).
bool subscribedToSystemTopics(const MosquittoBroker& broker) {
    const std::string log = broker.log();
    const size_t topic = log.find(BASE + "/system/zuvd/#");
    return topic != std::string::npos && log.find("Sending SUBACK", topic) != std::string::npos;
}

bool restartedImage(pid_t pid) {
    const std::string cmdline = zuvtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.find(std::string("\0-r\0", 4)) != std::string::npos;
}

class StopWhileResting : public ::testing::TestWithParam<StopCase> {};

} // namespace

TEST_P(StopWhileResting, TakesEffectAtOnce) {
    const StopCase& c = GetParam();
    DaemonHarness d;
    if (c.broker) {
        d.setSetting("HostName", "stage");
        d.setSetting("MQTTHost", "127.0.0.1");
        d.setSetting("MQTTPort", std::to_string(MQTT_PORT));
    }
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::unique_ptr<MosquittoBroker> broker;
    if (c.broker) {
        MosquittoBroker::Options options;
        options.port = MQTT_PORT;
        options.namespaceOf = d.pid();
        broker = std::make_unique<MosquittoBroker>(options);
        ASSERT_TRUE(broker->start()) << broker->log();
        ASSERT_TRUE(zuvtest::waitFor([&] { return subscribedToSystemTopics(*broker); }, 30s)) << broker->log();
    }
    ASSERT_TRUE(d.comeToRest(REST)) << "the main loop never rested";

    const pid_t pid = d.pid();
    const auto asked = std::chrono::steady_clock::now();
    c.ask(d, broker.get());
    const bool done = zuvtest::waitFor([&] { return c.restarts ? restartedImage(pid) : !d.running(); }, STOP_BOUND,
                                       std::chrono::milliseconds(5));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(done) << (c.restarts ? "not restarted" : "not stopped") << " " << took.count()
                      << " ms after the request\n"
                      << d.output();
    if (c.restarts) {
        // The new image serves again, and stops as it should.
        ASSERT_TRUE(d.waitForHttp()) << d.output();
        EXPECT_EQ(d.terminate(), 0);
    } else {
        EXPECT_EQ(d.waitForExit(1), 0) << d.output() << d.errors();
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayOfAsking, StopWhileResting,
    ::testing::Values(StopCase{ "HttpShutdown", false, false,
                                [](DaemonHarness& d, MosquittoBroker*) {
                                    std::string body;
                                    EXPECT_EQ(d.http("POST", "/zuvd/shutdown", body), 200);
                                    EXPECT_NE(body.find("Shutting down zuvd"), std::string::npos) << body;
                                } },
                      StopCase{ "CommandSocketQuit", false, false,
                                [](DaemonHarness& d, MosquittoBroker*) { EXPECT_EQ(d.command("q"), ""); } },
                      StopCase{ "MqttStopTopic", true, false,
                                [](DaemonHarness&, MosquittoBroker* broker) {
                                    EXPECT_TRUE(zuvtest::MqttPublish(*broker, BASE + "/system/zuvd/stop", ""));
                                } },
                      StopCase{ "MqttRestartTopic", true, true,
                                [](DaemonHarness&, MosquittoBroker* broker) {
                                    EXPECT_TRUE(zuvtest::MqttPublish(*broker, BASE + "/system/zuvd/restart", ""));
                                } },
                      StopCase{ "Sigterm", false, false,
                                [](DaemonHarness& d, MosquittoBroker*) { EXPECT_EQ(kill(d.pid(), SIGTERM), 0); } }),
    caseName);
