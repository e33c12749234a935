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

namespace {

// A client whose trigger waits behind a preset that holds the preset thread
// (the media directory, the daemon's pid and its log file as arguments):
// once the trigger was served, it stops the daemon, and prints the
// trigger's reply and whether the daemon had given up waiting for its
// presets when the reply came; then it lets the preset go.
const char* REPLY_AT_STOP = R"PY(
import os, select, signal, sys
sys.path.insert(0, sys.argv[1])
from command_socket import client, PresetThreadHold
hold = PresetThreadHold(sys.argv[2])
daemon, log = int(sys.argv[3]), sys.argv[4]
trigger, probe = client("trigger"), client("probe")
hold.hold(client("holder"))
trigger.send(b"t,Late")
# Datagrams are served in the order they came: once this one is answered,
# the trigger was served and its reply waits.
probe.send(b"s")
select.select([probe], [], [], 30)
os.kill(daemon, signal.SIGTERM)
reply = trigger.recv(1500).decode() if select.select([trigger], [], [], 30)[0] else "no reply\n"
gaveUp = "Command presets still running after" in open(log).read()
print(reply, end="")
print("gave up first" if gaveUp else "answered first")
hold.release()
)PY";

} // namespace

// A reply that waits for a preset's outcome when a stop is asked for is sent
// at once, with what is known then (the preset was not run), not after the
// stop has waited for the presets under way.
TEST(StopWithAReplyWaiting, TheReplyIsSentAtOnce) {
    DaemonHarness d;
    d.addHoldCommand();
    zuvtest::writeFile(d.mediaDir() + "/config/commandPresets.json", R"({"commands": [
        {"name": "Busy", "command": "Hold"},
        {"name": "Late", "command": "Volume Set", "args": ["40"]}]})");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string out = d.runBeside({ "/usr/bin/python3", "-c", REPLY_AT_STOP, zuvtest::supportDir(), d.mediaDir(),
                                          std::to_string(d.pid()), d.outputFile() });
    EXPECT_EQ(out, "2,0,Command Preset Failed,1,Command preset \"Late\" (entry 2 in commandPresets.json): not run; "
                   "the daemon is stopping,,,,,,,,\nanswered first\n");
    EXPECT_EQ(d.waitForExit(60), 0) << d.output() << d.errors();
}

namespace {

// Sends "q" and a playlist start on one socket to a daemon that the test
// stopped (SIGSTOP), so that both wait for the same pass, continues it
// (its pid as the argument) and prints every reply that came by the time
// the daemon closed its socket.
const char* REQUESTS_AFTER_A_STOP = R"PY(
import os, select, signal, sys, time
sys.path.insert(0, sys.argv[1])
from command_socket import client
s = client("after-stop")
s.send(b"q")
s.send(b"P,wait")
os.kill(int(sys.argv[2]), signal.SIGCONT)
deadline = time.time() + 60
while os.path.exists("/run/zuvd/ZUVD") and time.time() < deadline:
    time.sleep(0.01)
while select.select([s], [], [], 0)[0]:
    print(repr(s.recv(1500)))
)PY";

} // namespace

// A stop asked for ends the main loop's pass there: a request that came with
// it is not served, and starts nothing that the stop would have to end.
TEST(StopAskedOnTheSocket, EndsThePassThere) {
    DaemonHarness d;
    zuvtest::writeFile(d.mediaDir() + "/playlists/wait.json",
                       R"({"name": "wait", "mainPlaylist": [{"type": "pause", "duration": 30}]})");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
    const std::string out = d.runBeside(
        { "/usr/bin/python3", "-c", REQUESTS_AFTER_A_STOP, zuvtest::supportDir(), std::to_string(d.pid()) });
    kill(d.pid(), SIGCONT);
    EXPECT_EQ(out, "b''\n") << "only the stop was answered";
    EXPECT_EQ(d.waitForExit(60), 0) << d.output() << d.errors();
}
