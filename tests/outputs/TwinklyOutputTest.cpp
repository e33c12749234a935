// The Twinkly target against a stand-in controller in a peer namespace: its
// REST conversation, the fragments it sends and how it logs in again.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CurlManager.h"
#include "PluginManager.h"
#include "TargetTestSupport.h"
#include "Twinkly.h"
#include "UDPOutput.h"
#include "common.h"
#include "support/ChildProcess.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "version.h"

using zuvtest::PeerNamespace;
using zuvtest::waitFor;

namespace {

// tests/fixtures/twinkly_standin.py in the peer namespace.
class TwinklyStandIn {
public:
    // The script gets the path of the log it writes its events to and the directory where set()
    // leaves its control files.
    explicit TwinklyStandIn(const PeerNamespace& peer) {
        m_process = std::make_unique<zuvtest::ChildProcess>(
            std::vector<std::string>{ "ip", "netns", "exec", peer.name(), "python3",
                                      zuvtest::sourceDir() + "/tests/fixtures/twinkly_standin.py", m_dir.file("log"),
                                      m_dir.path() },
            m_dir.file("out"));
    }
    bool ready() {
        return waitFor([&] { return !events("ready").empty(); }, std::chrono::seconds(20));
    }
    // The logged events of a kind ("http", "udp"), in order.
    std::vector<Json::Value> events(const std::string& kind) {
        // Reads the whole log anew, so the result is a snapshot; a test that wants only later
        // events compares with a count taken before.
        std::vector<Json::Value> out;
        std::istringstream in(zuvtest::readFile(m_dir.file("log")));
        std::string line;
        while (std::getline(in, line)) {
            Json::Value e = zuvtest::parseJson(line);
            if (e["event"].asString() == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    // The HTTP requests as "METHOD path body".
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (auto& e : events("http")) {
            out.push_back(e["method"].asString() + " " + e["path"].asString() + " " + e["body"].asString());
        }
        return out;
    }
    size_t count(const std::string& request) {
        size_t n = 0;
        for (auto& r : requests()) {
            n += r == request;
        }
        return n;
    }
    void set(const std::string& name, const std::string& text) { zuvtest::writeFile(m_dir.file(name), text); }
    void clear(const std::string& name) { remove(m_dir.file(name).c_str()); }

private:
    // Declared before m_process, so the directory is there when the process starts and is removed
    // only after the process object is gone.
    zuvtest::TempDir m_dir;
    std::unique_ptr<zuvtest::ChildProcess> m_process;
};

const std::string LOGIN = "POST /xled/v1/login {\"challenge\": \"Qk1XeXJ0dW5vcGFzZGZnaGprbHp4Y3Zibm1xd2VydHk=\"}";
// Ends in a space because requests() puts one before the body, which is empty here.
const std::string VERIFY = "POST /xled/v1/verify ";
const std::string MODE_RT = "POST /xled/v1/led/mode {\"mode\": \"rt\"}";
const std::string MODE_OFF = "POST /xled/v1/led/mode {\"mode\": \"off\"}";
// The same path as VERIFY; only the method tells the two apart.
const std::string KEEPALIVE = "GET /xled/v1/verify ";

// The token the stand-in hands out at its n-th login, and its first 8 bytes
// in hexadecimal.
std::string TokenOf(int n) {
    const uint8_t raw[12] = { 'T', 'W', 'N', 'K', 0, 0, 0, (uint8_t)n, 'r', 'e', 's', 't' };
    return base64Encode(raw, sizeof(raw));
}
std::string TokenBytesHex(int n) {
    char hex[17];
    // 54574e4b is "TWNK" in ASCII, and n as eight digits matches the three zero bytes and n in
    // TokenOf: login 2 gives 54574e4b00000002. The 16 digits and the terminator fill hex exactly.
    snprintf(hex, sizeof(hex), "54574e4b%08x", n);
    return hex;
}

class TwinklyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, so that each test takes the next subnet number, from 110 on, instead of sharing
        // one with the test before.
        static int subnet = 110;
        peer = std::make_unique<PeerNamespace>(subnet++);
        ASSERT_TRUE(peer->ok());
        standIn = std::make_unique<TwinklyStandIn>(*peer);
        ASSERT_TRUE(standIn->ready());
        channels.assign(8388608, 0);
        for (int i = 0; i < 2000; i++) {
            channels[i] = static_cast<unsigned char>(i * 7 + 3);
        }
    }
    void TearDown() override {
        // Still null when a test ended before Create made the output.
        if (output) {
            output->Close();
            delete output;
        }
    }
    void Create(int channelCount = 2000) {
        auto* plugin = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin("UDPOutput", "zuv-co-UDPOutput"));
        ASSERT_NE(plugin, nullptr);
        output = static_cast<UDPOutput*>(plugin->createChannelOutput(0, 0));
        // Not monitored: a slow reachability check must not take it out.
        Json::Value config = LoadJsonFromString(
            "{\"type\":\"universes\",\"enabled\":1,\"threaded\":0,\"interface\":\"" + peer->localIf() +
            "\",\"universes\":[{\"type\":8,\"address\":\"" + peer->peerAddress() +
            "\",\"monitor\":0,\"startChannel\":1,\"channelCount\":" + std::to_string(channelCount) + "}]}");
        ASSERT_TRUE(output->Init(config));
        ASSERT_EQ(output->GetOutputs().size(), 1u);
        // The pointer belongs to the output's list and must not be used after the output is
        // deleted. The unchecked cast relies on the configuration above naming a single target of
        // type 8.
        twinkly = static_cast<TwinklyOutputData*>(output->GetOutputs().front());
    }
    void Frame() {
        output->PrepData(channels.data());
        output->SendData(channels.data());
    }
    // Sends frames until the stand-in has received count datagrams.
    bool FramesArrive(size_t count) {
        return waitFor(
            [&] {
                // Sends on every poll, because frames before the login completes are skipped. One
                // frame of 2000 channels makes three datagrams, so more than count may have
                // arrived on return.
                Frame();
                return standIn->events("udp").size() >= count;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(20));
    }
    // Runs the keep-alive check and completes it as the main loop would.
    void KeepAlive() {
        const size_t before = standIn->count(KEEPALIVE);
        twinkly->verifyToken();
        ASSERT_TRUE(waitFor([&] {
            // The transfer moves on only while this is called. Waiting for numCurls() to reach 0
            // as well as for the logged request means the answer has been dealt with, not just
            // that the request arrived.
            CurlManager::INSTANCE.doProcessCurls();
            return standIn->count(KEEPALIVE) > before && CurlManager::INSTANCE.numCurls() == 0;
        }));
    }

    std::unique_ptr<PeerNamespace> peer;
    std::unique_ptr<TwinklyStandIn> standIn;
    std::vector<unsigned char> channels;
    UDPOutput* output = nullptr;
    TwinklyOutputData* twinkly = nullptr;
};

TEST_F(TwinklyFixture, LogsInThenSendsTokenFragmentsAndSwitchesOffWhenStopping) {
    Create();
    output->StartingOutput();
    ASSERT_TRUE(FramesArrive(3));

    auto http = standIn->events("http");
    ASSERT_GE(http.size(), 3u);
    // Compares the whole list, so an extra login or a different order fails too.
    EXPECT_EQ(standIn->requests(), (std::vector<std::string>{ LOGIN, VERIFY, MODE_RT }));
    EXPECT_EQ(http[0]["token"].asString(), "") << "no token before the login";
    EXPECT_EQ(http[1]["token"].asString(), TokenOf(1));
    EXPECT_EQ(http[2]["token"].asString(), TokenOf(1));
    EXPECT_EQ(http[0]["agent"].asString(), std::string("ZUV/") + getZUVVersionTriplet());
    EXPECT_NE(http[0]["headers"].toStyledString().find("content-type"), std::string::npos);

    auto udp = standIn->events("udp");
    // 2000 channels split into 900, 900 and 200, each behind a 12-byte header.
    const int sizes[] = { 912, 912, 212 };
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(udp[k]["size"].asInt(), sizes[k]);
        char fragment[3];
        snprintf(fragment, sizeof(fragment), "%02x", k);
        // The 12 header bytes are 03, the token's first 8 bytes, two zero bytes and the fragment's
        // index; the last one reads 0354574e4b00000001000002.
        EXPECT_EQ(udp[k]["header"].asString(), "03" + TokenBytesHex(1) + "0000" + fragment);
    }

    output->StoppingOutput();
    ASSERT_TRUE(waitFor([&] { return standIn->count(MODE_OFF) == 1; }));
    auto last = standIn->events("http").back();
    EXPECT_EQ(last["token"].asString(), TokenOf(1));
    EXPECT_FALSE(twinkly->LoggedIn());
    // Polled, because the switch-off request still carries the token and the token is emptied only
    // after it.
    EXPECT_TRUE(waitFor([&] { return twinkly->Token().empty(); }));
}

TEST_F(TwinklyFixture, RejectedKeepAliveLogsInAgainWithTheNewToken) {
    Create();
    output->StartingOutput();
    ASSERT_TRUE(FramesArrive(3));

    // An accepted token changes nothing.
    KeepAlive();
    EXPECT_EQ(standIn->count(LOGIN), 1u);
    EXPECT_EQ(standIn->events("http").back()["token"].asString(), TokenOf(1));

    // login is both the total of logins expected and the number inside the new token: the start
    // made login 1, so the first rejection leads to 2 and the second to 3.
    struct Case {
        const char* answer;
        int login;
    } cases[] = { { "1001", 2 }, { "401", 3 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        standIn->set("keepalive", c.answer);
        KeepAlive();
        // The mode change is the last request of a login, so once it is logged the new token has
        // been accepted.
        ASSERT_TRUE(waitFor([&] { return standIn->count(MODE_RT) == (size_t)c.login; }));
        EXPECT_EQ(standIn->count(LOGIN), (size_t)c.login);
        standIn->clear("keepalive");
        const size_t before = standIn->events("udp").size();
        ASSERT_TRUE(FramesArrive(before + 3));
        // Skips the two digits of the first byte and takes the 16 digits of the 8 token bytes.
        EXPECT_EQ(standIn->events("udp").back()["header"].asString().substr(2, 16), TokenBytesHex(c.login));
    }
}

TEST_F(TwinklyFixture, PendingLoginNeverHoldsUpFramesWhichAreSkippedMeanwhile) {
    Create();
    standIn->set("hold_login", "");
    output->StartingOutput(); // returns although the controller has not answered
    ASSERT_TRUE(waitFor([&] { return standIn->count(LOGIN) == 1; }));
    // The login stays unanswered until the hold is cleared below, so a Frame that waited for it
    // would stall the test here.
    for (int i = 0; i < 5; i++) {
        Frame();
    }
    EXPECT_FALSE(twinkly->LoggedIn());
    standIn->clear("hold_login");
    ASSERT_TRUE(FramesArrive(3));
    // Nothing was sent before the token came: every fragment carries it.
    for (auto& e : standIn->events("udp")) {
        EXPECT_EQ(e["header"].asString().substr(2, 16), TokenBytesHex(1));
    }
}

TEST_F(TwinklyFixture, LoginWithoutAUsableTokenIsRetriedAndNeverVerified) {
    // In turn: no token, an empty one, one with a line break, one that is a number, and no JSON.
    // The third begins with valid base64, so checking only its start would let a second header
    // line into later requests.
    const char* answers[] = {
        "{}",
        R"({"authentication_token": ""})",
        R"({"authentication_token": "QUJD\r\nX-Injected: 1"})",
        R"({"authentication_token": 42})",
        "not json",
    };
    Create();
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        standIn->set("login", answer);
        // The log runs on through all the answers, so logins and switch-offs are counted from
        // here, while verify and mode requests must stay at zero throughout.
        const size_t before = standIn->count(LOGIN);
        const size_t offs = standIn->count(MODE_OFF);
        output->StartingOutput();
        // A failed login is tried again after a pause.
        ASSERT_TRUE(waitFor([&] { return standIn->count(LOGIN) >= before + 2; }, std::chrono::seconds(10)));
        Frame();
        EXPECT_FALSE(twinkly->LoggedIn());
        EXPECT_EQ(standIn->count(VERIFY), 0u);
        EXPECT_EQ(standIn->count(MODE_RT), 0u);
        EXPECT_TRUE(standIn->events("udp").empty());
        output->StoppingOutput();
        // The bad answer is cleared only after the switch-off has arrived, so that no retry meets
        // a usable token.
        ASSERT_TRUE(waitFor([&] { return standIn->count(MODE_OFF) > offs; }));
        standIn->clear("login");
    }
    for (auto& e : standIn->events("http")) {
        EXPECT_EQ(e["token"].asString(), "");
        EXPECT_EQ(e["headers"].toStyledString().find("x-injected"), std::string::npos);
    }
}

// Resident memory of this process in KiB.
long twinklyTestRssKiB() {
    std::istringstream in(zuvtest::readFile("/proc/self/status"));
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 tests for a prefix. The number starts after its 6 characters; strtol
        // skips the blanks before it and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) {
            return strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// A device that answers its login without end costs a few hundred kilobytes
// of answer, not memory without bound, and the login is tried again.
TEST_F(TwinklyFixture, LoginAnsweredWithoutEndIsCutOffAndTriedAgain) {
    standIn->set("endless_login", "1");
    Create();
    // Taken after Create, so the channel buffer and the output's own set-up do not count as
    // growth.
    const long before = twinklyTestRssKiB();
    long peak = before;
    output->StartingOutput();
    ASSERT_TRUE(waitFor(
        [&] {
            // Sampled on every poll, as the memory may have been given back by the time the second
            // login shows up.
            peak = std::max(peak, twinklyTestRssKiB());
            return standIn->count(LOGIN) >= 2;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));
    // Both sides are in KiB, so the limit is 64 MiB: wide enough for unrelated growth, yet far
    // below what an unbounded answer would reach.
    EXPECT_LT(peak - before, 64 * 1024) << "KiB more while the answer came";
    EXPECT_FALSE(twinkly->LoggedIn());
    standIn->clear("endless_login");
    output->StoppingOutput();
}

TEST(TwinklyTokenText, OnlyBase64IsAToken) {
    EXPECT_TRUE(TwinklyOutputData::IsTokenText("QUJDREVGR0g="));
    EXPECT_TRUE(TwinklyOutputData::IsTokenText("ab+/09=="));
    // Empty, a line break inside, a blank, padding in the middle, three padding characters, a
    // character outside the alphabet, and a line feed at the end.
    const char* refused[] = { "", "QUJD\r\nX: 1", "QU JD", "QU=JD", "QUJD===", "QUJD:", "QUJD\n" };
    for (const char* t : refused) {
        EXPECT_FALSE(TwinklyOutputData::IsTokenText(t)) << t;
    }
    // Every character is valid here, so only the length, one over the limit, can cause the
    // refusal.
    EXPECT_FALSE(TwinklyOutputData::IsTokenText(std::string(TwinklyOutputData::MAX_TOKEN_LENGTH + 1, 'A')));
}

TEST(TwinklyTarget, FragmentsHeadersAndRange) {
    TwinklyOutputData t(targettest::Target(
        R"({"type":8,"address":"10.1.2.3","startChannel":11,"channelCount":2000,"description":"tree"})"));
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(t.fragmentCount, 3);
    EXPECT_EQ(t.GetOutputTypeString(), "Twinkly");
    EXPECT_TRUE(t.IsPingable());
    int first = 0, last = 0;
    t.GetRequiredChannelRange(first, last);
    // startChannel counts from 1, the range from 0 with both ends included: 11 - 1 = 10 and 10 +
    // 2000 - 1 = 2009.
    EXPECT_EQ(first, 10);
    EXPECT_EQ(last, 2009);
    EXPECT_EQ(ntohs(t.destination.sin_port), 7777);
    for (int k = 0; k < 3; k++) {
        // Each fragment has two vectors, and the odd one holds its channels: entries 1, 3 and 5
        // with 900 + 900 + 200 = 2000.
        EXPECT_EQ(t.iovecs[k * 2 + 1].iov_len, k < 2 ? 900u : 200u);
        EXPECT_EQ(t.headers[k][0], 3);
        EXPECT_EQ(t.headers[k][11], k);
    }
    // Logged out: nothing is queued.
    std::vector<unsigned char> channels(4096);
    UDPOutputMessages msgs;
    t.PrepareData(channels.data(), msgs);
    EXPECT_TRUE(msgs.GetMessages(t.destination.sin_addr.s_addr).empty());
}

} // namespace
