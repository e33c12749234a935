/*
 * Runs the blocking URL helpers against a local HTTP peer and checks what was sent and what came
 * back. Ordinary paths answer with a JSON echo of the request, which parse turns into fields to
 * compare; /status/N answers with that status and the text "status N", and /endless keeps sending.
 * A helper returns true for a completed transfer whatever its status, and false when the transfer
 * itself failed, so status and failure text are checked separately.
 */
#include "commonHttp.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common.h"
#include "support/HttpPeer.h"
#include "support/TestSupport.h"
#include "version.h"

namespace {

Json::Value parse(const std::string& text) {
    return LoadJsonFromString(text);
}

class UrlHelpers : public zuvtest::HttpPeerTest {};

} // namespace

TEST_F(UrlHelpers, MethodsBodiesAndJsonHeaders) {
    using Call = std::function<bool(const std::string&, std::string&)>;
    struct Case {
        const char* method;
        // What the peer must report as received. It repeats the literal inside call, so the two
        // have to be changed together.
        std::string body;
        Call call;
    };
    const std::vector<Case> cases = {
        { "GET", "", [](const std::string& u, std::string& r) { return urlGet(u, r); } },
        { "POST", "{\"a\":1}", [](const std::string& u, std::string& r) { return urlPost(u, "{\"a\":1}", r); } },
        { "POST", "a=1", [](const std::string& u, std::string& r) { return urlPost(u, "a=1", r); } },
        { "PUT", "{\"b\":2}", [](const std::string& u, std::string& r) { return urlPut(u, "{\"b\":2}", r); } },
        { "DELETE", "{\"c\":3}", [](const std::string& u, std::string& r) { return urlDelete(u, "{\"c\":3}", r); } },
        { "DELETE", "", [](const std::string& u, std::string& r) { return urlDelete(u, r); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        // The old text must be replaced: an answer appended to it would not parse as the echo.
        std::string resp = "stale";
        ASSERT_TRUE(c.call(peer.url("/h"), resp));
        const Json::Value echo = parse(resp);
        EXPECT_EQ(echo["method"].asString(), c.method);
        EXPECT_EQ(echo["body"].asString(), c.body);
        EXPECT_EQ(echo["headers"]["user-agent"].asString(), std::string("ZUV/") + getZUVVersionTriplet());
        // The JSON headers go by the body's first character: {"a":1} gets both, while a=1 and an
        // empty body get neither. The test for empty comes first because front() on an empty
        // string is undefined.
        const bool json = !c.body.empty() && c.body.front() == '{';
        EXPECT_EQ(echo["headers"]["accept"].asString(), json ? "application/json" : "*/*");
        EXPECT_EQ(echo["headers"]["content-type"].asString() == "application/json", json);
    }
}

TEST_F(UrlHelpers, ExtraHeadersFollowTheJsonOnesAndStatusIsVisible) {
    std::string resp;
    long status = -1;
    ASSERT_TRUE(urlHelper("PATCH", peer.url("/x"), "{}", resp, { "X-One: 1", "X-Two: 2" }, 5, &status));
    EXPECT_EQ(status, 200);
    const Json::Value echo = parse(resp);
    EXPECT_EQ(echo["method"].asString(), "PATCH");
    EXPECT_EQ(echo["body"].asString(), "{}");
    EXPECT_EQ(echo["headers"]["x-one"].asString(), "1");
    EXPECT_EQ(echo["headers"]["x-two"].asString(), "2");

    ASSERT_TRUE(urlHelper("GET", peer.url("/status/404"), "", resp, {}, 5, &status))
        << "an error status is still a completed transfer";
    EXPECT_EQ(status, 404);
    EXPECT_EQ(resp, "status 404");
}

TEST_F(UrlHelpers, TransportFailures) {
    zuvtest::SilentListener silent;
    std::string resp = "stale";
    // The peer never answers: only the time-out ends the call.
    zuvtest::expectReturns("a request to a silent host with a 1 s time-out",
                           [&] { EXPECT_FALSE(urlHelper("GET", silent.url("/"), resp, 1)); });
    EXPECT_EQ(resp, "");

    int closedPort;
    {
        // The inner scope closes the listener before the request is made. The port number is then
        // known but unattended, so the connection is refused instead of hanging until the
        // time-out.
        zuvtest::SilentListener gone;
        closedPort = gone.port();
    }
    long status = -1;
    // Why, for the user: the system's reason.
    std::string failure;
    EXPECT_FALSE(urlHelper("GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/", "", resp, {}, 5, &status,
                           HTTP_ANSWER_LIMIT, &failure));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(failure, "Connection refused");
    // failure still holds "Connection refused" from the call above, so this also shows that a
    // completed transfer clears it.
    EXPECT_TRUE(urlHelper("GET", peer.url("/status/503"), "", resp, {}, 5, &status, HTTP_ANSWER_LIMIT, &failure));
    EXPECT_EQ(failure, "") << "a completed transfer has no failure";
}

// A server that answers without end fails the request once the answer
// passes the limit, long before the time-out, and nothing of it is kept.
TEST_F(UrlHelpers, AnswersPastTheLimitFailTheRequest) {
    long status = -1;
    std::string resp;
    EXPECT_FALSE(urlHelper("GET", peer.url("/endless"), "", resp, {}, 30, &status));
    EXPECT_EQ(resp, "");
    std::string failure;
    EXPECT_FALSE(urlHelper("GET", peer.url("/endless"), "", resp, {}, 30, &status, 4096, &failure));
    EXPECT_EQ(failure, "the answer is longer than 4096 bytes");
    // A limit that the answer fits in changes nothing.
    EXPECT_TRUE(urlHelper("GET", peer.url("/status/200"), "", resp, {}, 5, &status, 10));
    EXPECT_EQ(resp, "status 200");
    // The answer "status 200" is 10 bytes long: a limit of 10 lets it through and 9 does not, so
    // the limit is the greatest length accepted.
    EXPECT_FALSE(urlHelper("GET", peer.url("/status/200"), "", resp, {}, 5, &status, 9));
}

// A stop ends the requests in progress; requests made after it run as usual.
TEST_F(UrlHelpers, AbortEndsTransfersInProgress) {
    zuvtest::SilentListener silent;
    // Stays -1 while the request is waiting; the thread stores 1 or 0 once the call returns.
    std::atomic<int> result{ -1 };
    std::thread waiting([&] {
        std::string resp;
        result = urlHelper("GET", silent.url("/"), resp, 60) ? 1 : 0;
    });
    // Aborting before the request has begun would not stop it: keep asking.
    const bool ended = zuvtest::waitFor(
        [&] {
            AbortHttpTransfers();
            return result.load() != -1;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    // Joined before the checks, because the thread uses locals of this test. If no abort took
    // effect, the join would last until the request's own 60 s time-out.
    waiting.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.load(), 0);
    std::string resp;
    EXPECT_TRUE(urlHelper("GET", peer.url("/status/200"), resp, 5));
}
