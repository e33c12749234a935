// The MQTT client against a real mosquitto broker started by each test on a
// free loopback port of the binary's own network namespace.
#include "mqtt.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Commands.h"
#include "Events.h"
#include "Timers.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "support/CurlClient.h"
#include "support/MosquittoBroker.h"
#include "support/TestSupport.h"

using zuvtest::MosquittoBroker;
using zuvtest::MqttPublish;
using zuvtest::MqttSubscriber;

namespace {

using namespace std::chrono_literals;

// The full text of the warning, since hasWarning below compares whole texts and not parts of them.
const char* const DISCONNECTED = "MQTT Disconnected";

bool hasWarning(const std::string& text) {
    const auto warnings = WarningHolder::GetWarnings();
    // Searching a local list keeps both iterators on the same container, whatever is added to the
    // warnings meanwhile.
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

// Counts occurrences that overlap too, because the search goes on one character after the last
// hit: "aa" is found twice in "aaa". The log texts counted here do not overlap themselves.
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// What the event bus handed to the callbacks: (registered topic, topic,
// payload).
class CallbackRecorder {
public:
    using Call = std::tuple<std::string, std::string, std::string>;

    // The callback holds a pointer to this recorder and its own copy of the registered topic, so
    // it can tell which registration was chosen as well as which topic arrived. The recorder must
    // therefore stay in place until its callbacks are removed.
    void add(const std::string& registered) {
        m_topics.push_back(registered);
        Events::AddCallback(registered, [this, registered](const std::string& topic, const std::string& payload) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_calls.emplace_back(registered, topic, payload);
        });
    }
    // Removes the callbacks before the members go, since they would otherwise write into a
    // destroyed list. A topic that the test has already removed is removed a second time here.
    ~CallbackRecorder() {
        for (const auto& t : m_topics) {
            Events::RemoveCallback(t);
        }
    }
    // Returns a copy made under the lock, so a test can go through it while further messages are
    // being recorded.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    // Waits for at least this many calls, not exactly this many. A test that must rule out extra
    // calls compares the list or its size afterwards.
    bool waitForCalls(size_t count) const {
        return zuvtest::waitFor([&] { return calls().size() >= count; }, 10s);
    }

private:
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
    // Needs no lock: the test itself fills it through add, and the destructor reads it, while the
    // callbacks touch m_calls alone.
    std::vector<std::string> m_topics;
};

class MosquittoClientTest : public ::testing::Test {
protected:
    // Settings belong to the whole process, so each test starts from known values: the host name
    // "stage", which the expected topics contain, and no client id or extra subscription.
    void SetUp() override {
        SetSetting("HostName", "stage");
        SetSetting("MQTTClientId", "");
        SetSetting("MQTTSubscribe", "");
    }
    void TearDown() override {
        // The event bus was given plain pointers to the clients, so they are taken off it before
        // the clients are destroyed. Clients that makeClient made without adding them to the bus
        // go through the same call.
        for (auto& c : m_clients) {
            Events::RemoveEventHandler(c.get());
        }
        m_clients.clear();
        // Once the clients are destroyed the global pointer must be null again, or later code
        // would use a client that is gone.
        EXPECT_EQ(mqtt, nullptr);
        SetSetting("HostName", "");
        SetSetting("MQTTClientId", "");
        SetSetting("MQTTSubscribe", "");
    }

    // A client of the broker made the daemon's way; not waited for. Its
    // Init must succeed unless the caller takes the result.
    MosquittoClient& makeClient(const MosquittoBroker& b, const std::string& prefix = "", const std::string& user = "",
                                const std::string& password = "", const std::string& caFile = "",
                                bool* initResult = nullptr) {
        // The fixture owns the client until TearDown. Holding it by unique_ptr keeps the returned
        // reference valid even when the vector grows for another client.
        m_clients.push_back(std::make_unique<MosquittoClient>("127.0.0.1", b.port(), prefix));
        MosquittoClient& c = *m_clients.back();
        mqtt = &c;
        const bool ok = c.Init(user, password, caFile);
        // A caller that expects Init to fail in some cases takes the result itself, and then a
        // false is no test failure here.
        if (initResult) {
            *initResult = ok;
        } else {
            EXPECT_TRUE(ok);
        }
        return c;
    }
    // A connected client that the daemon has declared ready, as the event
    // bus does when the main loop starts.
    MosquittoClient& readyClient(const MosquittoBroker& b, const std::string& prefix = "") {
        // The order matters: the client is connected first, then the bus is given it and hands it
        // the registered callbacks, and "ready" comes last. Callbacks added to the bus before this
        // call are thus known to the client by the time it returns.
        MosquittoClient& c = makeClient(b, prefix);
        EXPECT_TRUE(waitConnected(c));
        Events::AddEventHandler(&c);
        c.Publish("ready", 1);
        // The topic is written out for the host name "stage" and an empty prefix. With a prefix
        // such as "home" the broker would log "home/vortan/player/stage/set/#", which the search
        // below does not match because it wants a tab right before the topic.
        EXPECT_TRUE(brokerSubscribed(b, "vortan/player/stage/set/#"));
        return c;
    }
    static bool waitConnected(const MosquittoClient& c) {
        return zuvtest::waitFor([&] { return c.IsConnected(); }, 10s);
    }
    // The broker logs each subscription it grants as "<topic> (QoS 0)".
    static bool brokerSubscribed(const MosquittoBroker& b, const std::string& topic, int times = 1) {
        // The tab in front and " (QoS" behind make this match a whole topic and not the end or
        // beginning of a longer one. The count covers the log from its beginning, so a test that
        // waits for a second subscription has to ask for two.
        return zuvtest::waitFor([&] { return countOf(b.log(), "\t" + topic + " (QoS") >= times; }, 10s);
    }

    std::vector<std::unique_ptr<MosquittoClient>> m_clients;
};

} // namespace

TEST_F(MosquittoClientTest, EventTopicsGoBelowTheBaseWithQos1AndOnlyStateTopicsAreRetained) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    struct Case {
        std::string prefix;
        std::string hostName;
        std::string base;
    };
    // Besides the plain base, the rows cover a prefix, which goes in front with a slash, and an
    // empty host name, for which "ZUV" stands in.
    const Case cases[] = {
        { "", "stage", "vortan/player/stage" },
        { "home", "stage", "home/vortan/player/stage" },
        { "", "", "vortan/player/ZUV" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // Set before the client is made, so that its base topic comes from this row's host name.
        SetSetting("HostName", c.hostName);
        MqttSubscriber live(broker, { c.base + "/#" }, "%r %q %t %p");
        ASSERT_TRUE(live.waitSubscribed());
        {
            // The client lives in a block of its own and is gone before the late subscriber
            // connects, so the retained lines that one gets come from the broker's store.
            MosquittoClient client("127.0.0.1", broker.port(), c.prefix);
            mqtt = &client;
            ASSERT_TRUE(client.Init("", "", ""));
            ASSERT_TRUE(waitConnected(client));
            EXPECT_TRUE(client.Publish("ready", 1));
            EXPECT_TRUE(client.Publish("version", "v1.2"));
            EXPECT_TRUE(client.Publish("branch", "main"));
            EXPECT_TRUE(client.Publish("warnings", "[\"w\"]"));
            EXPECT_TRUE(client.Publish("status", "idle"));
            EXPECT_TRUE(client.Publish("playlist/sequence/secondsTotal", -5));
            // This is the last publication, and the broker keeps the order of one client's
            // messages, so its arrival means the five before it have arrived too. The number goes
            // out as its decimal text, sign included.
            ASSERT_TRUE(live.waitForLine("0 1 " + c.base + "/playlist/sequence/secondsTotal -5"));
        }
        EXPECT_EQ(live.lines(),
                  (std::vector<std::string>{ "0 1 " + c.base + "/ready 1", "0 1 " + c.base + "/version v1.2",
                                             "0 1 " + c.base + "/branch main", "0 1 " + c.base + "/warnings [\"w\"]",
                                             "0 1 " + c.base + "/status idle",
                                             "0 1 " + c.base + "/playlist/sequence/secondsTotal -5" }));

        // A subscriber that comes later gets the state topics only; the
        // marker shows everything retained has arrived.
        MqttSubscriber late(broker, { c.base + "/#" }, "%r %t %p");
        ASSERT_TRUE(late.waitSubscribed());
        ASSERT_TRUE(MqttPublish(broker, c.base + "/marker", "end"));
        ASSERT_TRUE(late.waitForLine("0 " + c.base + "/marker end"));
        auto lines = late.lines();
        // The order in which retained messages arrive is not part of the test. Sorted, the marker
        // with its "0" flag comes before the retained lines with "1".
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{ "0 " + c.base + "/marker end", "1 " + c.base + "/branch main",
                                                    "1 " + c.base + "/ready 1", "1 " + c.base + "/version v1.2",
                                                    "1 " + c.base + "/warnings [\"w\"]" }));
    }
}

TEST_F(MosquittoClientTest, ClientIdIsTheSettingOrTheHostNameWithFourDigits) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    struct Case {
        std::string hostName;
        std::string clientId;
        std::string idStart;
        size_t digits;
    };
    // With no id set, the host name (or "ZUV" when that is empty) is followed by an underscore and
    // four digits. A set id is used exactly as it is, with no digits added.
    const Case cases[] = {
        { "stage", "", "stage_", 4 },
        { "", "", "ZUV_", 4 },
        { "stage", "front-yard", "front-yard", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idStart);
        SetSetting("HostName", c.hostName);
        SetSetting("MQTTClientId", c.clientId);
        // Remembers where the log ends now, so that the search below finds this client's
        // connection and not that of an earlier row.
        const size_t before = broker.log().size();
        MosquittoClient client("127.0.0.1", broker.port(), "");
        mqtt = &client;
        ASSERT_TRUE(client.Init("", "", ""));
        ASSERT_TRUE(waitConnected(client));
        // "New client connected from <address> as <id> (p2, c1, k60)."
        std::string id;
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                const std::string log = broker.log().substr(before);
                // If "New client connected" is not there yet, the inner search gives npos, the
                // outer search from there gives npos as well, and the wait goes on.
                const size_t at = log.find(" as ", log.find("New client connected"));
                // The space after the id must have been written too, or half an id could be taken
                // from a line the broker is still writing.
                if (at == std::string::npos || log.find(" ", at + 4) == std::string::npos) {
                    return false;
                }
                // The 4 is the length of " as ". In " as stage_0042 (p2" the id begins at at + 4,
                // the next space is ten characters further on, and "stage_0042" is cut out.
                id = log.substr(at + 4, log.find(" ", at + 4) - at - 4);
                return true;
            },
            10s));
        ASSERT_EQ(id.size(), c.idStart.size() + c.digits) << id;
        EXPECT_EQ(id.substr(0, c.idStart.size()), c.idStart);
        // The search starts behind the fixed part, so any character there that is not a digit is
        // reported. For "front-yard" it starts at the end of the id and finds nothing.
        EXPECT_EQ(id.find_first_not_of("0123456789", c.idStart.size()), std::string::npos) << id;
    }
}

TEST_F(MosquittoClientTest, MessagesReachTheFirstMatchingCallbackWithTheirSubTopicAndEveryByte) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    CallbackRecorder recorder;
    // As the daemon registers them: the event bus replays its sorted topics
    // to the client, so "/set/command" is tried before "/set/command/#".
    for (const char* t : { "/set/command", "/set/command/#", "/system/zuvd/#", "/playlist/name/set" }) {
        recorder.add(t);
    }
    readyClient(broker);
    // Topics outside "/set/" are subscribed one by one.
    ASSERT_TRUE(brokerSubscribed(broker, "vortan/player/stage/system/zuvd/#"));
    // readyClient waits just for the "/set/#" subscription. Without these two waits a message
    // could be published before the broker knows that the client wants it.
    ASSERT_TRUE(brokerSubscribed(broker, "vortan/player/stage/playlist/name/set"));

    const std::string base = "vortan/player/stage";
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end after "a". The last byte, 0xff, is not valid UTF-8 either.
    const std::string binary("a\0b\xff", 4);
    const CallbackRecorder::Call expected[] = {
        { "/set/command", "/set/command", R"({"command":"Stop Now"})" },
        { "/set/command/#", "/set/command/Start Playlist/show", "" },
        { "/set/command/#", "/set/command/x", binary },
        { "/system/zuvd/#", "/system/zuvd/volume", "50" },
        { "/playlist/name/set", "/playlist/name/set", "show" },
    };
    // Under the wildcard subscription but matching no callback: dropped.
    ASSERT_TRUE(MqttPublish(broker, base + "/set/nothing", "lost"));
    for (const auto& [registered, topic, payload] : expected) {
        ASSERT_TRUE(MqttPublish(broker, base + topic, payload));
    }
    ASSERT_TRUE(recorder.waitForCalls(std::size(expected)));
    // The comparison includes the order. "/set/nothing" was published first, so if a callback had
    // taken it, it would stand at the front of this list.
    EXPECT_EQ(recorder.calls(), std::vector<CallbackRecorder::Call>(std::begin(expected), std::end(expected)));
}

TEST_F(MosquittoClientTest, CacheHoldsTheLastPayloadOfEachTopicInsideAndOutsideTheBase) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    // Set before the client exists, so that the extra subscription is part of its first
    // connection.
    SetSetting("MQTTSubscribe", "outside/#");
    CallbackRecorder recorder;
    recorder.add("/set/command/#");
    MosquittoClient& client = readyClient(broker);
    ASSERT_TRUE(brokerSubscribed(broker, "outside/#"));

    ASSERT_TRUE(MqttPublish(broker, "outside/door", "open"));
    ASSERT_TRUE(MqttPublish(broker, "outside/door", "closed"));
    ASSERT_TRUE(MqttPublish(broker, "vortan/player/stage/set/command/x", "y"));
    ASSERT_TRUE(recorder.waitForCalls(1));
    // The wait is on the second payload. The first one may be in the cache for a moment, and
    // checking right after publishing could still see it.
    ASSERT_TRUE(zuvtest::waitFor([&] { return client.CacheCheckMessage("outside/door", "closed"); }, 10s));

    EXPECT_FALSE(client.CacheCheckMessage("outside/door", "open"));
    EXPECT_TRUE(client.CacheCheckMessage("vortan/player/stage/set/command/x", "y"));
    // A topic that was not received matches nothing, not even an empty payload, so "no message
    // yet" and "an empty message" remain different.
    EXPECT_FALSE(client.CacheCheckMessage("outside/window", ""));
    EXPECT_FALSE(client.CacheCheckMessage("outside/window", "open"));
    // Only the one callback under the base was called.
    EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST_F(MosquittoClientTest, CallbacksAddedLaterAreSubscribedAndRemovedOnesOrAShutdownStopDispatch) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    CallbackRecorder barrier;
    barrier.add("/set/command/#");
    MosquittoClient& client = readyClient(broker);
    const std::string base = "vortan/player/stage";

    CallbackRecorder late;
    // Registered after the client is connected and ready, so the subscription has to be made on
    // the running connection.
    late.add("/playlist/repeat/set");
    ASSERT_TRUE(brokerSubscribed(broker, base + "/playlist/repeat/set"));
    ASSERT_TRUE(MqttPublish(broker, base + "/playlist/repeat/set", "1"));
    ASSERT_TRUE(late.waitForCalls(1));

    Events::RemoveCallback("/playlist/repeat/set");
    // Until the broker has the UNSUBSCRIBE it may still deliver under the old subscription, so the
    // next message waits for it.
    ASSERT_TRUE(zuvtest::waitFor([&] { return contains(broker.log(), "Received UNSUBSCRIBE"); }, 10s));
    ASSERT_TRUE(MqttPublish(broker, base + "/playlist/repeat/set", "2"));
    ASSERT_TRUE(MqttPublish(broker, base + "/set/command/a", ""));
    // The barrier message was published after the "2", so once it has been dispatched a wrongly
    // delivered "2" would already have been counted.
    ASSERT_TRUE(barrier.waitForCalls(1));

    // After the shutdown step nothing more is dispatched, the wildcard
    // subscription included.
    client.PrepareForShutdown();
    ASSERT_TRUE(brokerSubscribed(broker, base + "/set/#"));
    // One UNSUBSCRIBE came from the removed callback above; the second is the one for the
    // shutdown.
    ASSERT_TRUE(zuvtest::waitFor([&] { return countOf(broker.log(), "Received UNSUBSCRIBE") == 2; }, 10s));
    ASSERT_TRUE(MqttPublish(broker, base + "/set/command/b", ""));
    // The client's own publication round-trips after the message above.
    MqttSubscriber sub(broker, { "done" });
    ASSERT_TRUE(sub.waitSubscribed());
    // PublishRaw uses the topic as given, without the base, which is why the subscriber listens to
    // plain "done".
    ASSERT_TRUE(client.PublishRaw("done", "yes", false, 1));
    ASSERT_TRUE(sub.waitForLine("done yes"));

    // Both counts are the ones from before: neither the "2" after the removal nor the message
    // after the shutdown step added a call.
    EXPECT_EQ(late.calls().size(), 1u);
    EXPECT_EQ(barrier.calls().size(), 1u);
}

TEST_F(MosquittoClientTest, OversizedPayloadIsDroppedAndLaterMessagesStillArrive) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    CallbackRecorder recorder;
    recorder.add("/set/command/#");
    MosquittoClient& client = readyClient(broker);
    const std::string base = "vortan/player/stage";

    // One byte over the limit is dropped, while the message after it has exactly the limit and
    // must pass, so the bound itself is allowed.
    ASSERT_TRUE(MqttPublish(broker, base + "/set/command/big", std::string(MosquittoClient::MaxPayloadBytes + 1, 'x')));
    const std::string largest(MosquittoClient::MaxPayloadBytes, 'y');
    ASSERT_TRUE(MqttPublish(broker, base + "/set/command/largest", largest));
    ASSERT_TRUE(recorder.waitForCalls(1));
    const auto calls = recorder.calls();
    // The big message was published first. Had it been dispatched, it would be in this list ahead
    // of the other.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<1>(calls[0]), "/set/command/largest");
    EXPECT_EQ(std::get<2>(calls[0]), largest);
    // Dropping covers the cache as well: the payload is not kept there for a later comparison.
    EXPECT_FALSE(
        client.CacheCheckMessage(base + "/set/command/big", std::string(MosquittoClient::MaxPayloadBytes + 1, 'x')));
}

TEST_F(MosquittoClientTest, MqttCommandPublishesOnExactlyItsTopic) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    MosquittoClient& client = makeClient(broker);
    ASSERT_TRUE(waitConnected(client));
    // The payload is printed in hex, so "on" appears as 6f6e and an empty payload as a line that
    // ends in the space after the topic.
    MqttSubscriber live(broker, { "lights/#" }, "%r %q %t %x");
    ASSERT_TRUE(live.waitSubscribed());

    struct Case {
        std::vector<std::string> args;
        std::string answer;
        std::string seen; // by a live subscriber; the payload in hex
    };
    // The third argument asks for a retained message, and an empty payload is a valid message. The
    // last two rows fail, one for a missing argument and one because a topic with a wildcard
    // cannot be published to.
    const Case cases[] = {
        { { "lights/porch", "on" }, "OK", "0 1 lights/porch 6f6e" },
        { { "lights/kept", "a", "true" }, "OK", "0 1 lights/kept 61" },
        { { "lights/kept1", "b", "1" }, "OK", "0 1 lights/kept1 62" },
        { { "lights/notkept", "c", "yes" }, "OK", "0 1 lights/notkept 63" },
        { { "lights/empty", "" }, "OK", "0 1 lights/empty " },
        { { "lights/porch" }, "MQTT Requires two arguments", "" },
        { { "lights/#", "wildcards are no topic" }, "MQTT message not published", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto result = CommandManager::INSTANCE.run("MQTT", c.args);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->get(), c.answer);
        EXPECT_EQ(result->isError(), c.answer != "OK");
        // Rows that end in an error have no line to wait for.
        if (!c.seen.empty()) {
            EXPECT_TRUE(live.waitForLine(c.seen));
        }
    }
    // Retained only with "true" or "1".
    MqttSubscriber late(broker, { "lights/#" }, "%r %t %p");
    ASSERT_TRUE(late.waitSubscribed());
    ASSERT_TRUE(MqttPublish(broker, "lights/marker", "end"));
    ASSERT_TRUE(late.waitForLine("0 lights/marker end"));
    auto lines = late.lines();
    std::sort(lines.begin(), lines.end());
    // "lights/notkept" was published with "yes" and is missing here, as are the topics published
    // without a third argument.
    EXPECT_EQ(lines, (std::vector<std::string>{ "0 lights/marker end", "1 lights/kept a", "1 lights/kept1 b" }));
}

TEST_F(MosquittoClientTest, PayloadsKeepEveryByte) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    MosquittoClient& client = makeClient(broker);
    ASSERT_TRUE(waitConnected(client));
    MqttSubscriber live(broker, { "bytes" }, "%t %x");
    ASSERT_TRUE(live.waitSubscribed());
    // The explicit length keeps the zero byte at the end, which the hex output shows as the last
    // 00 of 61006200.
    ASSERT_TRUE(client.PublishRaw("bytes", std::string("a\0b\0", 4), false, 0));
    EXPECT_TRUE(live.waitForLine("bytes 61006200"));
}

TEST_F(MosquittoClientTest, TlsWithTheCaAndCredentialsConnectsAndAnythingElseDoesNot) {
    MosquittoBroker::Options options;
    zuvtest::TempDir certs;
    // A CA made here: the broker's certificate is its own authority, valid
    // for the loopback address the client dials.
    auto makeCert = [&](const std::string& name) {
        // Starts at -1, so that nothing but a reported exit status of 0 counts as success.
        int status = -1;
        zuvtest::runProgram({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                              "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", certs.file(name + ".key"), "-out",
                              certs.file(name + ".crt") },
                            &status);
        return status == 0;
    };
    ASSERT_TRUE(makeCert("broker"));
    // A second certificate with the same subject but another key: a valid CA file that did not
    // sign the broker's certificate.
    ASSERT_TRUE(makeCert("stranger"));
    int status = -1;
    zuvtest::runProgram({ "mosquitto_passwd", "-b", "-c", certs.file("passwords"), "show", "s3cret" }, &status);
    ASSERT_EQ(status, 0);
    // With anonymous access off, a client that gives no user is refused even if its TLS handshake
    // succeeds.
    options.listenerConfig = "certfile " + certs.file("broker.crt") + "\nkeyfile " + certs.file("broker.key") +
                             "\npassword_file " + certs.file("passwords") + "\nallow_anonymous false\n";
    MosquittoBroker broker(options);
    ASSERT_TRUE(broker.start()) << broker.log();

    struct Case {
        std::string caFile;
        std::string user;
        std::string password;
        bool connects;
    };
    // Each failing row differs from the first in one respect: a wrong password, no credentials, a
    // CA that does not match, or no CA file, which means a connection without TLS.
    const Case cases[] = {
        { certs.file("broker.crt"), "show", "s3cret", true },
        { certs.file("broker.crt"), "show", "wrong", false },
        { certs.file("broker.crt"), "", "", false },
        { certs.file("stranger.crt"), "show", "s3cret", false },
        { "", "show", "s3cret", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caFile + " " + c.user + ":" + c.password);
        // The checks below look at the log from here on, so refusals written in an earlier row do
        // not count for this one.
        const size_t before = broker.log().size();
        bool initialised = false;
        MosquittoClient& client = makeClient(broker, "", c.user, c.password, c.caFile, &initialised);
        // Ready, as in the daemon: a connection would clear the warning.
        client.Publish("ready", 1);
        if (c.connects) {
            ASSERT_TRUE(initialised);
            ASSERT_TRUE(waitConnected(client)) << broker.log().substr(before);
            // The subscriber needs the CA and the login as well, since the broker applies the same
            // rules to it.
            MqttSubscriber sub(broker, { "tls" }, "%t %p",
                               { "--cafile", certs.file("broker.crt"), "-u", "show", "-P", "s3cret" });
            ASSERT_TRUE(sub.waitSubscribed());
            ASSERT_TRUE(client.PublishRaw("tls", "secret", false, 1));
            EXPECT_TRUE(sub.waitForLine("tls secret"));
        } else if (initialised) {
            // A certificate the client rejects may end Init already (the
            // handshake can finish within the connect call). Otherwise the
            // broker has turned the attempt away (a refused login twice, so
            // the client has had the first answer) before the check.
            ASSERT_TRUE(zuvtest::waitFor(
                [&] {
                    const std::string log = broker.log().substr(before);
                    // A client without TLS is turned away in the TLS
                    // library's own words ("wrong version number").
                    return countOf(log, "not authorised") >= 2 || contains(log, "OpenSSL Error") ||
                           contains(log, "SSL routines");
                },
                10s))
                << broker.log().substr(before);
        }
        if (!c.connects) {
            // Holds for both ways of failing, whether Init returned false or the broker turned the
            // client away later.
            EXPECT_FALSE(client.IsConnected());
            EXPECT_TRUE(hasWarning(DISCONNECTED));
        }
        Events::RemoveEventHandler(&client);
        // Ends the client with its row. A refused client keeps trying, and its attempts would show
        // up in the part of the log that the next row reads.
        m_clients.clear();
    }
}

// The library's own loop gives up on a TLS broker that is not up when the
// daemon starts.
TEST_F(MosquittoClientTest, TlsBrokerDownAtStartIsReachedLater) {
    zuvtest::TempDir certs;
    int status = -1;
    zuvtest::runProgram({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", certs.file("broker.key"), "-out",
                          certs.file("broker.crt") },
                        &status);
    ASSERT_EQ(status, 0);
    MosquittoBroker::Options options;
    options.listenerConfig = "certfile " + certs.file("broker.crt") + "\nkeyfile " + certs.file("broker.key") + "\n";
    // Not started yet, but its port is already fixed, so the client can be pointed at it.
    MosquittoBroker broker(options);
    // makeClient expects Init to succeed here although nothing is listening: a broker that is down
    // is no reason to give up.
    MosquittoClient& client = makeClient(broker, "", "", "", certs.file("broker.crt"));
    ASSERT_TRUE(broker.start()) << broker.log();
    EXPECT_TRUE(waitConnected(client)) << broker.log();
}

TEST_F(MosquittoClientTest, InitFailsWhenTheClientCannotWork) {
    MosquittoBroker broker; // not started: its port is only a number here
    zuvtest::TempDir dir;
    struct Case {
        std::string host;
        std::string caFile;
    };
    // Names under ".invalid" are reserved and do not resolve, and the second row names a CA file
    // that was not created. Unlike a broker that is down, neither is expected to be cured by
    // waiting, so Init reports failure.
    const Case cases[] = {
        { "no-such-broker.invalid", "" },
        { "127.0.0.1", dir.file("missing-ca.crt") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.caFile);
        MosquittoClient client(c.host, broker.port(), "");
        mqtt = &client;
        EXPECT_FALSE(client.Init("", "", c.caFile));
        EXPECT_FALSE(client.IsConnected());
        // Publishing through a client whose Init failed returns false, so the caller learns that
        // the message did not go out.
        EXPECT_FALSE(client.PublishRaw("x", "y", false, 1));
    }
}

TEST_F(MosquittoClientTest, BrokerDownAtStartIsReachedLaterAndLearnsTheStateTopics) {
    MosquittoBroker broker;
    MosquittoClient& client = makeClient(broker);
    Events::AddEventHandler(&client);
    // The daemon becomes ready while the broker is still away.
    client.Publish("ready", 1);
    // Both are state topics, so their last values have to be remembered and sent once a connection
    // exists.
    client.Publish("version", "v9");
    EXPECT_FALSE(client.IsConnected());
    // Becoming ready without a connection raises the warning at once; the ten seconds apply to
    // losing a connection that was there.
    EXPECT_TRUE(hasWarning(DISCONNECTED));

    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_TRUE(waitConnected(client));
    ASSERT_TRUE(brokerSubscribed(broker, "vortan/player/stage/set/#"));
    EXPECT_TRUE(zuvtest::waitFor([] { return !hasWarning(DISCONNECTED); }, 10s));

    MqttSubscriber late(broker, { "vortan/player/stage/#" }, "%r %t %p");
    EXPECT_TRUE(late.waitForLine("1 vortan/player/stage/ready 1"));
    EXPECT_TRUE(late.waitForLine("1 vortan/player/stage/version v9"));
}

TEST_F(MosquittoClientTest, OnlyAnOutageOfTenSecondsRaisesTheWarningAndReconnectingClearsIt) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    MosquittoClient& client = readyClient(broker);
    // Waits until the connection has cleared the warning, so that one seen further down must come
    // from the outage made here.
    ASSERT_TRUE(zuvtest::waitFor([] { return !hasWarning(DISCONNECTED); }, 10s));

    broker.stop();
    ASSERT_TRUE(zuvtest::waitFor([&] { return !client.IsConnected(); }, 10s));
    // The main loop fires the timers; here the test does, as if the time
    // had passed.
    Timers::INSTANCE.fireTimersInternal(GetTimeMS() + 5000);
    // A ten-second timer started at the loss is not yet due five seconds from now.
    EXPECT_FALSE(hasWarning(DISCONNECTED));
    // The loss lies in the past, so its ten seconds end before now plus 10.5 seconds and the timer
    // fires without a real wait.
    Timers::INSTANCE.fireTimersInternal(GetTimeMS() + 10500);
    EXPECT_TRUE(hasWarning(DISCONNECTED));

    // The broker comes back, having lost its retained values: reconnected,
    // resubscribed, told the state again, warning gone.
    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_TRUE(waitConnected(client));
    // Asks for two because the log still holds the subscription from before the outage; a count of
    // one would be met without any resubscribing.
    EXPECT_TRUE(brokerSubscribed(broker, "vortan/player/stage/set/#", 2));
    EXPECT_TRUE(zuvtest::waitFor([] { return !hasWarning(DISCONNECTED); }, 10s));
    MqttSubscriber late(broker, { "vortan/player/stage/#" }, "%r %t %p");
    EXPECT_TRUE(late.waitForLine("1 vortan/player/stage/ready 1"));
}

// Any topic on the broker may reach the cache; it keeps the newest topics
// within its bounds, drops payloads no branch could compare with, and what
// it keeps still answers.
TEST(MosquittoClientCache, StaysWithinItsTopicsAndBytes) {
    // There is no Init and no connection: the cache is filled directly and works without a broker.
    MosquittoClient client("127.0.0.1", 1, "");
    const std::string kilo(1000, 'k');
    // The payloads alone come to 3,000,000 bytes in 3000 topics. The bounds are checked after
    // every insertion, so even a short overshoot fails.
    for (int i = 0; i < 3000; ++i) {
        client.CacheSetMessage("flood/" + std::to_string(i), kilo);
        const auto [topics, bytes] = client.CacheUsage();
        ASSERT_LE(topics, MosquittoClient::MaxCacheTopics) << i;
        ASSERT_LE(bytes, MosquittoClient::MaxCacheBytes) << i;
    }
    EXPECT_FALSE(client.CacheCheckMessage("flood/0", kilo)) << "the oldest topics went first";
    EXPECT_TRUE(client.CacheCheckMessage("flood/2999", kilo));

    // A topic updated again is the newest and survives the next flood.
    client.CacheSetMessage("door", "open");
    client.CacheSetMessage("door", "closed");
    for (int i = 0; i < 100; ++i) {
        client.CacheSetMessage("more/" + std::to_string(i), kilo);
    }
    // The hundred kilobyte messages since then were not enough to push out "door", because its
    // update had put it among the newest topics.
    EXPECT_TRUE(client.CacheCheckMessage("door", "closed"));
    EXPECT_FALSE(client.CacheCheckMessage("door", "open"));

    // 100 kB payloads are not kept, and replace what the topic held.
    const std::string large(100 * 1000, 'x');
    for (int i = 0; i < 50; ++i) {
        client.CacheSetMessage("big/" + std::to_string(i), large);
    }
    client.CacheSetMessage("door", large);
    // The old value must go although the new one is not kept: "closed" is no longer the topic's
    // last payload, and answering with it would be wrong.
    EXPECT_FALSE(client.CacheCheckMessage("door", "closed"));
    EXPECT_FALSE(client.CacheCheckMessage("big/0", large));
    EXPECT_LE(client.CacheUsage().second, MosquittoClient::MaxCacheBytes);
}

// A connect is news, not a warning: with the facility at warnings only, the
// loss of the connection is logged and the connect before it is not.
TEST_F(MosquittoClientTest, AConnectIsLoggedBelowWarningsAndALossAsAWarning) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    zuvtest::TempDir dir;
    const std::string logFile = dir.file("log");
    SetLogFile(logFile, false);
    const LogLevel oldLevel = VB_CONTROL.level;
    // Lowered before the client is made, so that the connect already falls under the new level.
    VB_CONTROL.level = LOG_WARN;
    MosquittoClient& client = makeClient(broker);
    // The results are kept and asserted further down. A failing ASSERT leaves the test at once and
    // would skip putting back the log level and the log file, which later tests share.
    const bool connected = waitConnected(client);
    broker.stop();
    const bool lost =
        zuvtest::waitFor([&] { return contains(zuvtest::readFile(logFile), "Mosquitto Disconnected"); }, 10s);
    // Read once the loss is in the file. The connect came earlier, so a line about it would be in
    // this text too.
    const std::string text = zuvtest::readFile(logFile);
    VB_CONTROL.level = oldLevel;
    SetLogFile("", true);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(lost) << text;
    // Means something only because the connection was asserted above; without one the line would
    // be missing anyway.
    EXPECT_FALSE(contains(text, "Mosquitto Connected")) << text;
}
