// URL entries against the Python HTTP peer on loopback in the binary's own
// network namespace: method, body and content type as the peer saw them,
// and the connect and total time-outs, during which the playlist steps on.
#include "player/PlaylistTestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "Player.h"
#include "Playlist.h"
#include "PlaylistEntryBase.h"
#include "common.h"
#include "support/HttpPeer.h"

using zuvtest::LogCapture;
using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

using namespace std::chrono_literals;

// A loopback listener whose accept queue is full, so the kernel drops every
// further connection attempt: a peer that never completes a connect.
class FullBacklogListener {
public:
    FullBacklogListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_fd < 0 || bind(m_fd, (sockaddr*)&addr, sizeof(addr)) || listen(m_fd, 0) ||
            getsockname(m_fd, (sockaddr*)&addr, &len)) {
            throw std::runtime_error("listener failed");
        }
        m_port = ntohs(addr.sin_port);
        // A queue of length 0 takes one connection; this one fills it.
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_filler < 0 || connect(m_filler, (sockaddr*)&addr, sizeof(addr))) {
            throw std::runtime_error("filler failed");
        }
    }
    ~FullBacklogListener() {
        close(m_filler);
        close(m_fd);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    int m_fd = -1;
    int m_filler = -1;
    int m_port = 0;
};

class URLEntry : public PlaylistTest {
protected:
    static Json::Value url(const std::string& target, const char* method, const char* data = nullptr) {
        Json::Value e;
        e["type"] = "url";
        e["url"] = target;
        if (method) {
            e["method"] = method;
        }
        if (data) {
            e["data"] = data;
        }
        return e;
    }
    // Plays [entry, after] and returns the request the echoing peer saw, as
    // the entry logged its answer.
    Json::Value playAndEcho(const Json::Value& entry) {
        zuvtest::TempDir logDir;
        LogCapture log(logDir);
        clearPlayed();
        writePlaylist("u", playlistOf("u", Json::Value(), list({ entry, rec("after") }), Json::Value()));
        EXPECT_EQ(1, Player::INSTANCE.StartPlaylist("u"));
        EXPECT_TRUE(stepUntil([&] { return Player::INSTANCE.GetStatus() == 0; }));
        EXPECT_EQ((Words{ "after" }), played());
        std::string text = log.text();
        size_t at = text.find("m_resp: ");
        if (at == std::string::npos) {
            return Json::Value();
        }
        at += 8;
        return zuvtest::parseJson(text.substr(at, text.find('\n', at) - at));
    }
    // Steps the player as the main loop does until the condition holds.
    bool stepUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return zuvtest::waitFor(
            [&] {
                step();
                return done();
            },
            limit);
    }

    // One echoing peer for the whole suite: it takes a while to start.
    static void SetUpTestSuite() { s_peer = new zuvtest::HttpPeer(); }
    static void TearDownTestSuite() {
        delete s_peer;
        s_peer = nullptr;
    }
    static zuvtest::HttpPeer* s_peer;
    zuvtest::HttpPeer& peer = *s_peer;
};

zuvtest::HttpPeer* URLEntry::s_peer = nullptr;

TEST_F(URLEntry, SendsMethodBodyAndContentTypeWithTheTypeReplaced) {
    const std::string longData(5000, 'd');
    struct Case {
        const char* name;
        const char* method;
        const char* data;
        std::string method_seen;
        std::string body;
        std::string contentType;
    } cases[] = {
        { "get", "GET", nullptr, "GET", "", "" },
        { "get ignores data", "GET", "a=%t", "GET", "", "" },
        { "no method", nullptr, nullptr, "GET", "", "" },
        { "lower-case post is a get", "post", "a=%t", "GET", "", "" },
        { "post", "POST", "a=%t&b=%t", "POST", "a=url&b=url", "application/x-www-form-urlencoded" },
        { "post without data", "POST", nullptr, "POST", "", "application/x-www-form-urlencoded" },
        { "post is cut at 4096 bytes", "POST", longData.c_str(), "POST", std::string(4096, 'd'),
          "application/x-www-form-urlencoded" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value seen = playAndEcho(url(peer.url("/hook/%t?x=%t"), c.method, c.data));
        ASSERT_TRUE(seen.isObject());
        EXPECT_EQ(c.method_seen, seen["method"].asString());
        EXPECT_EQ("/hook/url?x=url", seen["path"].asString());
        EXPECT_EQ(c.body, seen["body"].asString());
        EXPECT_EQ(c.contentType, seen["headers"]["content-type"].asString());
    }
}

TEST_F(URLEntry, ConfigurationShowsTheTextsAsWritten) {
    Playlist pl(nullptr);
    auto entry = pl.LoadPlaylistEntry(url("http://host/%t", "post", "d=%t"));
    ASSERT_NE(nullptr, entry);
    Json::Value config = entry->GetConfig();
    EXPECT_EQ("http://host/%t", config["url"].asString());
    EXPECT_EQ("post", config["method"].asString());
    EXPECT_EQ("d=%t", config["data"].asString());
}

TEST_F(URLEntry, PeerThatNeverAcceptsEndsTheEntryAfterTheConnectTimeOut) {
    FullBacklogListener listener;
    LogCapture log(media);
    writePlaylist(
        "u", playlistOf("u", Json::Value(), list({ url(listener.url("/x"), "GET"), rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("u"));
    // Well below the total time-out of 30 s.
    ASSERT_TRUE(stepUntil([&] { return !played().empty(); }, 15s));
    EXPECT_EQ((Words{ "after" }), played());
    // curl words a connect time-out after the part of it that noticed the
    // time was up first, which a loaded machine changes: any of its texts.
    const std::regex connectTimeOut("curl_easy_perform\\(\\) failed: (Failed to connect to 127\\.0\\.0\\.1 port [0-9]+ "
                                    "after [0-9]+ ms: Timeout was reached|Connection timed out after [0-9]+ "
                                    "milliseconds|Connection timeout after [0-9]+ ms)\n");
    EXPECT_TRUE(std::regex_search(log.text(), connectTimeOut)) << log.text();
}

TEST_F(URLEntry, SilentPeerEndsTheEntryAfterTheTotalTimeOutWhileThePlaylistStepsOn) {
    zuvtest::SilentListener silent;
    LogCapture log(media);
    writePlaylist(
        "u", playlistOf("u", Json::Value(), list({ url(silent.url("/x"), "POST", "p"), rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("u"));
    // Every step returns while the request waits: the entry is still the
    // one playing and the status can be read meanwhile.
    int steps = 0;
    ASSERT_TRUE(stepUntil(
        [&] {
            ++steps;
            Json::Value status;
            Player::INSTANCE.GetCurrentStatus(status);
            return status["current_playlist"]["type"].asString() != "url";
        },
        60s));
    EXPECT_GT(steps, 100);
    EXPECT_EQ((Words{ "after" }), played());
    // curl counts the milliseconds in its message from a later start than
    // the time-out itself, so a loaded machine can report 29998.
    EXPECT_NE(std::string::npos, log.text().find("curl_easy_perform() failed: Operation timed out after "))
        << log.text();
}

TEST_F(URLEntry, StoppingThePlaylistAbandonsTheRequest) {
    zuvtest::SilentListener silent;
    writePlaylist("u",
                  playlistOf("u", Json::Value(), list({ url(silent.url("/x"), "GET"), rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("u"));
    step(3);
    Player::INSTANCE.StopNow(1);
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    step(3);
    EXPECT_TRUE(played().empty());
}

} // namespace
