/*
 * Runs CurlManager against a local HTTP peer, through its queue and through its blocking calls.
 * Queued requests report to callbacks that write into locals of the test, so a test queues them,
 * steps the manager with runLoop and only then reads the results. doGet, doPost and doPut return
 * the answer directly and set a code. In both ways code 0 means that no complete HTTP answer came;
 * a blocking call then returns the reason as its text. Silent listeners provide requests that stay
 * open until they time out or are cancelled.
 */
#include "CurlManager.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/HttpPeer.h"
#include "support/TestSupport.h"
#include "version.h"

namespace {

using zuvtest::parseJson;

// Drives the manager like the main loop until nothing is queued.
void runLoop(CurlManager& cm) {
    // The deadline keeps a stuck request from hanging the test run. Reaching it reports nothing
    // here, so callers find out from their own checks of counts and codes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cm.doProcessCurls() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Processor time of the calling thread alone: sleeping adds almost nothing and other threads do
// not count. 1 s and 500000000 ns give 1.5.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

class CurlManagerTest : public zuvtest::HttpPeerTest {
protected:
    // gtest builds a new fixture for each test, so requests and credentials held by this object do
    // not carry over. It outlives the locals of the test body, which callbacks may therefore use
    // only while the body runs.
    CurlManager cm;
};

} // namespace

TEST(CurlManagerHost, HostOfUrl) {
    // The port stays part of the host, the path is cut off, and the scheme may be missing.
    EXPECT_EQ(CurlManager::getHost("http://10.0.0.5:8080/api/x"), "10.0.0.5:8080");
    EXPECT_EQ(CurlManager::getHost("https://host"), "host");
    EXPECT_EQ(CurlManager::getHost("host/path"), "host");
}

TEST_F(CurlManagerTest, HundredsOfRequestsCompleteOnceEachOnTheLoopThread) {
    // All are queued at once and each has the manager's 10 s limit from its
    // start: a thousand kept the python3 peer busy past that limit on a
    // loaded machine, and the last few timed out.
    constexpr int kCount = 300;
    std::vector<int> completions(kCount, 0);
    std::vector<int> codes(kCount, -1);
    const auto loopThread = std::this_thread::get_id();
    std::atomic<int> offThread{ 0 };
    for (int i = 0; i < kCount; ++i) {
        // i is captured by value because the callback runs after this loop has moved on; the
        // vectors are captured by reference and keep their size, so each request writes to its own
        // slot.
        cm.addGet(peer.url("/r" + std::to_string(i)), [&, i](int code, const std::string& body) {
            if (std::this_thread::get_id() != loopThread) {
                ++offThread;
            }
            ++completions[i];
            codes[i] = code;
            EXPECT_EQ(parseJson(body)["path"].asString(), "/r" + std::to_string(i));
        });
    }
    // Queuing alone completes nothing: all 300 requests still count until the loop runs.
    EXPECT_EQ(cm.numCurls(), kCount);
    runLoop(cm);
    EXPECT_EQ(cm.numCurls(), 0);
    EXPECT_EQ(offThread.load(), 0);
    // ASSERT stops at the first bad request, so a general failure gives one message instead of
    // hundreds.
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(completions[i], 1) << "request " << i;
        ASSERT_EQ(codes[i], 200) << "request " << i;
    }
}

// The main loop drives requests only while some are queued: one queued
// from another thread wakes it.
TEST_F(CurlManagerTest, QueuingARequestWakesTheMainLoop) {
    // Takes up a wake-up that may be left from earlier; the next line proves that none remains.
    // Without this, an old signal could pass for the one the request has to send.
    zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0));
    ASSERT_FALSE(zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0))) << "woken before any request";
    // Joined at once, so the request is queued before the wait below begins.
    std::thread([&] { cm.addGet(peer.url("/a"), [](int, const std::string&) {}); }).join();
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10)));
    runLoop(cm);
}

TEST_F(CurlManagerTest, CompletionMayQueueAnotherRequest) {
    int first = 0, second = 0;
    cm.addGet(peer.url("/first"), [&](int, const std::string&) {
        ++first;
        cm.addGet(peer.url("/second"), [&](int code, const std::string&) {
            EXPECT_EQ(code, 200);
            ++second;
        });
        EXPECT_EQ(cm.numCurls(), 2) << "the running completion counts until it returns";
    });
    // The loop must not end between the two requests. The second is queued while the first still
    // counts, so the number goes from 1 to 2 and back to 1 before it reaches 0.
    runLoop(cm);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(CurlManagerTest, MethodsBodiesAndHeaders) {
    struct Case {
        std::string method;
        std::string body;
        std::list<std::string> headers;
    };
    const std::vector<Case> cases = {
        { "GET", "", {} },
        { "POST", "a=1", { "Content-Type: application/x-www-form-urlencoded" } },
        { "PUT", "{\"x\":1}", { "Content-Type: application/json", "X-Extra: yes" } },
        { "DELETE", "gone", {} },
        { "PATCH", "{\"y\":2}", { "Content-Type: application/json" } },
        { "DELETE", "", {} },
    };
    // Sized beforehand so that each callback can store its echo under its own index. Results then
    // match their cases in whatever order the answers arrive.
    std::vector<Json::Value> seen(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        cm.add(peer.url("/m"), cases[i].method, cases[i].body, cases[i].headers,
               [&, i](int code, const std::string& body) {
                   EXPECT_EQ(code, 200);
                   seen[i] = parseJson(body);
               });
    }
    runLoop(cm);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].method + " " + cases[i].body);
        EXPECT_EQ(seen[i]["method"].asString(), cases[i].method);
        EXPECT_EQ(seen[i]["body"].asString(), cases[i].body);
        EXPECT_EQ(seen[i]["headers"]["user-agent"].asString(), std::string("ZUV/") + getZUVVersionTriplet());
        for (const auto& h : cases[i].headers) {
            // Splits "X-Extra: yes" into the name before the colon and the value two characters
            // further on, past the space. The echo lists header names in lower case, so the name
            // becomes x-extra before the lookup.
            const auto colon = h.find(": ");
            std::string name = h.substr(0, colon);
            for (auto& ch : name) {
                ch = static_cast<char>(tolower(ch));
            }
            EXPECT_EQ(seen[i]["headers"][name].asString(), h.substr(colon + 2));
        }
    }
}

TEST_F(CurlManagerTest, PostAndPutHelpersSetTheContentType) {
    Json::Value post, put;
    cm.addPost(peer.url("/p"), "hello", "text/plain", [&](int, const std::string& b) { post = parseJson(b); });
    cm.addPut(peer.url("/q"), "{}", "application/json", [&](int, const std::string& b) { put = parseJson(b); });
    runLoop(cm);
    EXPECT_EQ(post["method"].asString(), "POST");
    EXPECT_EQ(post["headers"]["content-type"].asString(), "text/plain");
    EXPECT_EQ(post["body"].asString(), "hello");
    EXPECT_EQ(put["method"].asString(), "PUT");
    EXPECT_EQ(put["headers"]["content-type"].asString(), "application/json");
}

TEST_F(CurlManagerTest, ErrorStatusIsReportedWithItsBody) {
    int code = -1;
    std::string body;
    cm.addGet(peer.url("/status/404"), [&](int c, const std::string& b) {
        code = c;
        body = b;
    });
    runLoop(cm);
    EXPECT_EQ(code, 404);
    EXPECT_EQ(body, "status 404");

    int blockingCode = -1;
    // Needs no runLoop: doGet returns once its own request is over. An error status still gives
    // the body, with the status in the second argument.
    EXPECT_EQ(cm.doGet(peer.url("/status/503"), blockingCode), "status 503");
    EXPECT_EQ(blockingCode, 503);
}

TEST_F(CurlManagerTest, CredentialsOnlyForTheirHost) {
    // The credentials belong to host and port together, written in the form that getHost returns.
    cm.setHostUsernamePassword("127.0.0.1:" + std::to_string(peer.port()), "admin", "secret");
    int code = 0;
    const std::string withCreds = cm.doGet(peer.url("/auth"), code);
    EXPECT_EQ(code, 200);
    // "admin:secret" in Base64
    EXPECT_EQ(parseJson(withCreds)["headers"]["authorization"].asString(), "Basic YWRtaW46c2VjcmV0");

    int otherCode = 0;
    std::string other;
    // localhost reaches the same peer on the same port but is a different host name, so the
    // credentials must stay behind and the peer refuses with 401.
    cm.addGet("http://localhost:" + std::to_string(peer.port()) + "/auth", [&](int c, const std::string& b) {
        otherCode = c;
        other = b;
    });
    runLoop(cm);
    EXPECT_EQ(otherCode, 401);
    EXPECT_EQ(other, "denied");
}

TEST_F(CurlManagerTest, BlockingPostAndPutSendTheirBody) {
    // The zero byte shows that the length comes from the vector: all five bytes are announced,
    // where a C string would end after three.
    const std::vector<uint8_t> data = { 'a', 'b', 'c', 0, 'd' };
    int code = 0;
    Json::Value post = parseJson(cm.doPost(peer.url("/bp"), "application/octet-stream", data, code));
    EXPECT_EQ(code, 200);
    EXPECT_EQ(post["method"].asString(), "POST");
    EXPECT_EQ(post["headers"]["content-length"].asString(), "5");
    EXPECT_EQ(post["headers"]["content-type"].asString(), "application/octet-stream");

    const std::vector<uint8_t> text = { 'x', 'y', 'z' };
    Json::Value put = parseJson(cm.doPut(peer.url("/bq"), "text/plain", text, code));
    EXPECT_EQ(code, 200);
    EXPECT_EQ(put["method"].asString(), "PUT");
    EXPECT_EQ(put["body"].asString(), "xyz");
}

TEST_F(CurlManagerTest, BlockingPutWaitsOnlyForItsOwnRequest) {
    zuvtest::SilentListener silent;
    // Remains -1 unless the callback runs, which tells an unfinished request from one that ended
    // with code 0.
    int slowCode = -1;
    cm.addGet(silent.url("/never"), [&](int c, const std::string&) { slowCode = c; });

    int code = 0;
    const std::vector<uint8_t> text = { '1' };
    cm.doPut(peer.url("/mine"), "text/plain", text, code);
    EXPECT_EQ(code, 200);
    // A call that waited for the silent request too would have seen it time
    // out and completed it.
    EXPECT_EQ(slowCode, -1) << "waited for the silent request too";
    // The silent request is still queued, neither completed nor dropped by the blocking call.
    EXPECT_EQ(cm.numCurls(), 1);
}

TEST_F(CurlManagerTest, SilentHostTimesOutWithCodeZeroAndErrorText) {
    zuvtest::SilentListener silent;
    int code = -1;
    const auto start = std::chrono::steady_clock::now();
    // Measured on this thread because it is the one that waits inside doGet.
    const double cpuStart = threadCpuSeconds();
    const std::string text = cm.doGet(silent.url("/x"), code);
    const double cpu = threadCpuSeconds() - cpuStart;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 0);
    // The first letter is left out so that "Timed out" and "timed out" both match.
    EXPECT_NE(text.find("imed out"), std::string::npos) << text;
    // One second below the manager's 10 s limit, so small timing differences do not fail the test.
    EXPECT_GE(took, std::chrono::seconds(9));
    // Only a wait without its time-out comes near this.
    EXPECT_LT(took, std::chrono::minutes(2));
    // The call sleeps on the multi handle; a loop that polls would spend
    // most of the ten seconds on the processor.
    EXPECT_LT(cpu, 2.0) << "the blocking call spun while it waited";
}

TEST_F(CurlManagerTest, BlockingCallsFromManyThreadsBesideTheLoop) {
    std::atomic<bool> stop{ false };
    std::atomic<int> asyncDone{ 0 };
    for (int i = 0; i < 50; ++i) {
        cm.addGet(peer.url("/async"), [&](int code, const std::string&) {
            EXPECT_EQ(code, 200);
            ++asyncDone;
        });
    }
    // Unlike runLoop, this goes on when nothing is queued, since the callers may add requests at
    // any moment until stop is set.
    std::thread loop([&] {
        while (!stop) {
            cm.doProcessCurls();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> ok{ 0 };
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                int code = 0;
                const std::string path = "/b" + std::to_string(t) + "-" + std::to_string(i);
                // Each path is unique, such as /b2-7, so an answer handed to the wrong caller is
                // noticed. The call stands left of the && and so has set code before it is
                // compared. Four threads with ten requests each make the 40 expected below.
                if (parseJson(cm.doGet(peer.url(path), code))["path"].asString() == path && code == 200) {
                    ++ok;
                }
            }
        });
    }
    for (auto& c : callers) {
        c.join();
    }
    // Only after the callers are done, so the loop runs beside them throughout. The runLoop below
    // then finishes queued requests that the thread left behind.
    stop = true;
    loop.join();
    runLoop(cm);
    EXPECT_EQ(ok.load(), 40);
    EXPECT_EQ(asyncDone.load(), 50);
    EXPECT_EQ(cm.numCurls(), 0);
}

// At shutdown queued requests are dropped without their completions, a
// blocking call still waiting returns, and a later request starts afresh.
TEST_F(CurlManagerTest, CleanupDropsQueuedRequests) {
    zuvtest::SilentListener silent;
    int completions = 0;
    cm.addGet(silent.url("/a"), [&](int, const std::string&) { ++completions; });
    cm.addGet(silent.url("/b"), [&](int, const std::string&) { ++completions; });
    EXPECT_TRUE(cm.doProcessCurls());

    int blockingCode = -1;
    std::string blockingText;
    std::thread blocking([&] { blockingText = cm.doGet(silent.url("/c"), blockingCode); });
    // Two queued requests and the blocking one make three. Cleanup has to find the blocking
    // request already registered; one registered later would not be cancelled and would wait for
    // its time-out.
    zuvtest::waitFor([&] { return cm.numCurls() >= 3; }, std::chrono::seconds(5), std::chrono::milliseconds(1));
    cm.Cleanup();
    // The thread writes blockingCode and blockingText, so they may be read only after the join.
    blocking.join();
    // Cut short, not ended by the silent host's time-out.
    EXPECT_EQ(blockingCode, 0);
    EXPECT_EQ(blockingText, "Request cancelled");
    EXPECT_EQ(cm.numCurls(), 0);
    EXPECT_FALSE(cm.doProcessCurls());
    EXPECT_EQ(completions, 0);

    int code = 0;
    cm.doGet(peer.url("/after"), code);
    EXPECT_EQ(code, 200);
}

// An answer without end fails the request at the limit, queued or blocking,
// instead of filling the memory until the time-out.
TEST_F(CurlManagerTest, AnswersPastTheLimitCountAsNoAnswer) {
    int code = -1;
    // A value the manager would not deliver, so the empty body checked below must have come from
    // the callback.
    std::string body = "unset";
    cm.addGet(peer.url("/endless"), [&](int c, const std::string& b) {
        code = c;
        body = b;
    });
    runLoop(cm);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(body, "");

    int blockingCode = -1;
    // The queued request got an empty body for the same failure; the blocking call puts the reason
    // in its place.
    const std::string answer = cm.doGet(peer.url("/endless"), blockingCode);
    EXPECT_EQ(blockingCode, 0);
    EXPECT_EQ(answer, "Answer too long");
}
