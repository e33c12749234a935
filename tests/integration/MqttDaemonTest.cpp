// A real zuvd with a mosquitto broker in its network namespace: the state
// topics, requests over MQTT, bad input, broker outages, TLS with
// credentials and the MQTT channel output.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/CurlClient.h"
#include "support/MosquittoBroker.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::MosquittoBroker;
using zuvtest::MqttPublish;
using zuvtest::MqttSubscriber;
using zuvtest::parseJson;

namespace {

using namespace std::chrono_literals;

// The last part is the HostName that SetUp() gives the daemon, so the two must change together;
// every expected topic below is built from this prefix.
const std::string BASE = "vortan/player/stage";
// The daemon's namespace is new, so the usual ports are free in it.
constexpr int PLAIN_PORT = 1883;
constexpr int TLS_PORT = 8883;

// Passing 0 to rfind() allows a match at the first character only, which makes it a prefix test.
// It looks at the lines received so far and does not wait, so callers that may be early wrap it in
// waitFor().
bool hasLineStarting(const MqttSubscriber& sub, const std::string& start) {
    for (const auto& line : sub.lines()) {
        if (line.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

class MqttDaemon : public ::testing::Test {
protected:
    // The loopback address is the one inside the daemon's own namespace, which is why the broker
    // has to be started in there too.
    void SetUp() override {
        d.setSetting("HostName", "stage");
        d.setSetting("MQTTHost", "127.0.0.1");
    }
    // A daemon that still runs must exit with status 0 when told to terminate. The check on
    // running() skips tests that ended before they started one.
    void TearDown() override {
        if (d.running()) {
            EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
        }
    }

    // Settings and config files have to be in place before this call. It returns void because
    // ASSERT_TRUE needs that.
    void startDaemon() {
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }
    // Needs the pid of a running daemon, so call it after startDaemon(). The broker comes back not
    // yet started: the caller runs start() and keeps the pointer for as long as the broker is
    // needed.
    std::unique_ptr<MosquittoBroker> brokerInDaemonNamespace(int port, const std::string& listenerConfig = "") {
        MosquittoBroker::Options options;
        options.port = port;
        options.namespaceOf = d.pid();
        options.listenerConfig = listenerConfig;
        return std::make_unique<MosquittoBroker>(options);
    }

    // Uses EXPECT_EQ because the ASSERT macros cannot be used in a function that returns a value.
    Json::Value status() {
        std::string body;
        EXPECT_EQ(d.http("GET", "/zuvd/status", body), 200);
        return parseJson(body);
    }
    // Polls the daemon's own view of the connection, in either direction: true waits for a
    // connect, false for the loss to be noticed.
    bool waitConnected(bool connected) {
        return zuvtest::waitFor([&] { return status()["MQTT"]["connected"].asBool() == connected; }, 20s);
    }
    // The whole text of a warning must match, not a part of it.
    bool hasWarning(const std::string& text) {
        std::string body;
        if (d.http("GET", "/zuvd/warnings", body) != 200) {
            return false;
        }
        for (const auto& w : parseJson(body)) {
            if (w.asString() == text) {
                return true;
            }
        }
        return false;
    }

    // GoogleTest builds a new fixture for each test, so settings made in one test do not reach the
    // next.
    DaemonHarness d;
};

} // namespace

TEST_F(MqttDaemon, ReachesALateBrokerPublishesItsStateAndServesRequestsWhateverArrives) {
    d.setSetting("MQTTPort", std::to_string(PLAIN_PORT));
    d.setSetting("MQTTStatusFrequency", "1");
    d.setSetting("MQTTFrequency", "1");
    // The pause is long enough that the playlist is still running when the end of this test polls
    // for it.
    zuvtest::writeFile(d.mediaDir() + "/playlists/hold.json",
                       R"({"name": "hold", "mainPlaylist": [{"type": "pause", "duration": 30}]})");
    startDaemon();

    // The broker is not up yet: configured, not connected.
    Json::Value mqttState = status()["MQTT"];
    EXPECT_TRUE(mqttState["configured"].asBool());
    EXPECT_FALSE(mqttState["connected"].asBool());

    auto broker = brokerInDaemonNamespace(PLAIN_PORT);
    ASSERT_TRUE(broker->start()) << broker->log();
    ASSERT_TRUE(waitConnected(true)) << d.output();

    // The format prints the retain flag, topic and payload. A leading "1" is a stored message
    // handed over on subscribing, a "0" one that was sent while subscribed. "echo" lies outside
    // the base topic and so needs its own subscription.
    MqttSubscriber sub(*broker, { BASE + "/#", "echo" }, "%r %t %p");
    ASSERT_TRUE(sub.waitSubscribed());
    EXPECT_TRUE(sub.waitForLine("1 " + BASE + "/ready 1"));
    std::string version;
    ASSERT_EQ(d.http("GET", "/zuvd/version", version), 200);
    EXPECT_TRUE(sub.waitForLine("1 " + BASE + "/version " + parseJson(version)["version"].asString()));
    EXPECT_TRUE(hasLineStarting(sub, "1 " + BASE + "/branch "));
    // The warnings go out when they change (the connect itself clears
    // one), from the warnings thread, so they may come after this client
    // subscribed; once they are out, a client that subscribes is given them
    // as retained.
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            return hasLineStarting(sub, "1 " + BASE + "/warnings [") ||
                   hasLineStarting(sub, "0 " + BASE + "/warnings [");
        },
        20s));
    MqttSubscriber late(*broker, { BASE + "/warnings" }, "%r %t %p");
    ASSERT_TRUE(late.waitSubscribed());
    EXPECT_TRUE(zuvtest::waitFor([&] { return hasLineStarting(late, "1 " + BASE + "/warnings ["); }, 20s));
    // The periodic status documents.
    EXPECT_TRUE(zuvtest::waitFor([&] { return hasLineStarting(sub, "0 " + BASE + "/zuvd_status {"); }, 20s));
    EXPECT_TRUE(zuvtest::waitFor([&] { return hasLineStarting(sub, "0 " + BASE + "/playlist_details {"); }, 20s));

    // Commands, named in the topic or as a JSON object: the "MQTT" command
    // answers on a topic of its own.
    ASSERT_TRUE(MqttPublish(*broker, BASE + "/set/command/MQTT/echo", "from-topic"));
    EXPECT_TRUE(sub.waitForLine("0 echo from-topic"));
    ASSERT_TRUE(MqttPublish(*broker, BASE + "/set/command", R"({"command":"MQTT","args":["echo","from-json"]})"));
    EXPECT_TRUE(sub.waitForLine("0 echo from-json"));

    // Bad input of every kind is logged and skipped; a payload that holds
    // a line end and a forged log line stays inside its own log line.
    const std::string stamp = "2026-01-01 00:00:00.000 (1) [General] ";
    const std::string forged = "x\n" + stamp + "FORGED";
    // The three-byte entry is given its length explicitly, since a string built from the bare
    // literal would end at the leading NUL and be empty.
    const std::pair<std::string, std::string> bad[] = {
        { "/set/command", forged },
        { "/set/command", "not json" },
        { "/set/command", std::string("\0\xff{", 3) },
        { "/set/command", "" },
        { "/set/command/No Such Command/x", "y" },
        { "/set/command/MQTT", std::string(2 * 1024 * 1024, 'z') },
        { "/set/playlist/No Such Playlist/start", "" },
        { "/set/playlist/nothing", "" },
        { "/set/effect/No Such Effect/start", "garbage" },
        { "/system/zuvd/unknown", "" },
        { "/playlist/repeat/set", "" },
    };
    for (const auto& [topic, payload] : bad) {
        ASSERT_TRUE(MqttPublish(*broker, BASE + topic, payload)) << topic;
    }
    // The answer to this last, valid command shows that requests are still served after the bad
    // ones, and the log is read only after it.
    ASSERT_TRUE(MqttPublish(*broker, BASE + "/set/command/MQTT/echo", "still-here"));
    EXPECT_TRUE(sub.waitForLine("0 echo still-here"));
    EXPECT_TRUE(d.running());
    const std::string log = zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log");
    // The line end must appear in the log as a backslash and an "n", with the real line end only
    // after FORGED. The next check is the counterpart: no line may begin with the forged stamp.
    EXPECT_NE(log.find("Invalid JSON Payload: x\\n" + stamp + "FORGED\n"), std::string::npos);
    EXPECT_EQ(log.find("\n" + stamp), std::string::npos) << "a line of its own";

    // A playlist started over MQTT plays and says so.
    ASSERT_TRUE(MqttPublish(*broker, BASE + "/set/playlist/hold/start", ""));
    EXPECT_TRUE(zuvtest::waitFor([&] { return status()["current_playlist"]["playlist"].asString() == "hold"; }, 20s));
    EXPECT_TRUE(sub.waitForLine("0 " + BASE + "/playlist/name/status hold"));
    EXPECT_TRUE(sub.waitForLine("0 " + BASE + "/status playing"));
}

TEST_F(MqttDaemon, LongBrokerOutageRaisesTheWarningUntilTheBrokerIsBack) {
    d.setSetting("MQTTPort", std::to_string(PLAIN_PORT));
    startDaemon();
    auto broker = brokerInDaemonNamespace(PLAIN_PORT);
    ASSERT_TRUE(broker->start()) << broker->log();
    ASSERT_TRUE(waitConnected(true));
    // The warning must be gone before the outage begins, or the check right after the disconnect
    // would find the old one.
    ASSERT_TRUE(zuvtest::waitFor([&] { return !hasWarning("MQTT Disconnected"); }, 20s));

    broker->stop();
    ASSERT_TRUE(waitConnected(false));
    EXPECT_FALSE(hasWarning("MQTT Disconnected")); // not for the first ten seconds
    // The limit leaves about twenty seconds beyond the ten in which no warning is expected.
    EXPECT_TRUE(zuvtest::waitFor([&] { return hasWarning("MQTT Disconnected"); }, 30s));

    ASSERT_TRUE(broker->start()) << broker->log();
    EXPECT_TRUE(waitConnected(true));
    EXPECT_TRUE(zuvtest::waitFor([&] { return !hasWarning("MQTT Disconnected"); }, 20s));
    // The state topics are on the restarted broker again.
    MqttSubscriber sub(*broker, { BASE + "/ready" }, "%r %t %p");
    EXPECT_TRUE(sub.waitForLine("1 " + BASE + "/ready 1"));
}

TEST_F(MqttDaemon, OutputPublishesTheTestColourOverTlsWithCredentials) {
    const std::string certs = d.mediaDir() + "/certs";
    std::filesystem::create_directories(certs);
    // Starts nonzero, so only a reported success passes the asserts. In this test the name hides
    // the fixture's status(), which waitConnected() still uses.
    int status = -1;
    zuvtest::runProgram({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", certs + "/broker.key", "-out",
                          certs + "/broker.crt" },
                        &status);
    ASSERT_EQ(status, 0);
    zuvtest::runProgram({ "mosquitto_passwd", "-b", "-c", certs + "/passwords", "show", "s3cret" }, &status);
    ASSERT_EQ(status, 0);

    d.setSetting("MQTTPort", std::to_string(TLS_PORT));
    d.setSetting("MQTTCaFile", certs + "/broker.crt");
    d.setSetting("MQTTUsername", "show");
    d.setSetting("MQTTPassword", "s3cret");
    // The placeholders are filled from channels 1 to 3: values 255, 128 and 0 become "255,128,0
    // ON", while three zeros give "0,0,0 OFF".
    zuvtest::writeFile(d.mediaDir() + "/config/co-other.json",
                       R"({"channelOutputs":[{"type":"MQTT","enabled":1,"startChannel":1,"channelCount":3,
                           "topic":"yard/light","payload":"%R%,%G%,%B% %SW%","channelType":"RGB"}]})");
    startDaemon();

    // One mosquitto directive per line. With anonymous access off, a connection also proves that
    // the daemon sent the user name and password from its settings.
    auto broker = brokerInDaemonNamespace(TLS_PORT, "certfile " + certs + "/broker.crt\nkeyfile " + certs +
                                                        "/broker.key\npassword_file " + certs +
                                                        "/passwords\nallow_anonymous false\n");
    ASSERT_TRUE(broker->start()) << broker->log();
    ASSERT_TRUE(waitConnected(true)) << broker->log() << d.output();

    // Subscribed before the test mode is switched on, so the message with the colour is not
    // missed. The retain flag is left out of the format because it does not matter here.
    MqttSubscriber sub(*broker, { "yard/#" }, "%t %p",
                       { "--cafile", certs + "/broker.crt", "-u", "show", "-P", "s3cret" });
    ASSERT_TRUE(sub.waitSubscribed());
    std::string answer;
    ASSERT_EQ(
        d.http(
            "POST", "/zuvd/testing", answer,
            R"({"enabled":1,"mode":"RGBFill","cycleMS":100,"channelSet":"1-3","color1":255,"color2":128,"color3":0})"),
        200);
    EXPECT_TRUE(sub.waitForLine("yard/light 255,128,0 ON"));
    // Ending the test mode takes the three channels back to zero, which must be published as a
    // change too.
    ASSERT_EQ(d.http("POST", "/zuvd/testing", answer, R"({"enabled":0})"), 200);
    EXPECT_TRUE(sub.waitForLine("yard/light 0,0,0 OFF"));
}
