// Page fetches of discovery against loopback peers: what a huge, binary,
// missing or never-answered page gives, that queued fetches wait for a free
// slot, and that a deadline ends them all.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HTTPProbe.h"
#include "MonotonicTime.h"
#include "support/HttpPeer.h"
#include "support/TestSupport.h"

namespace {

struct Fetched {
    std::map<std::string, std::string> answers;
    std::map<std::string, HTTPProbe::Result> results;
};

Fetched fetchAll(const std::vector<std::pair<std::string, std::string>>& targets, size_t maxParallel) {
    Fetched run;
    HTTPProbe probe([&](const std::string& a, const uint8_t* d, size_t n) { run.answers[a].append((const char*)d, n); },
                    maxParallel);
    for (const auto& [address, url] : targets) {
        probe.add(address, url);
    }
    while (!probe.idle()) {
        for (const auto& r : probe.drive()) {
            run.results[r.address] = r;
        }
        EXPECT_TRUE(probe.wait(100));
    }
    return run;
}

} // namespace

TEST(HTTPProbe, HugeBinaryMissingAndSilentPages) {
    zuvtest::TempDir huge, binary;
    zuvtest::writeFile(huge.file("index.html"), std::string(HTTPProbe::MAX_ANSWER_BYTES + 1, 'x'));
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
        bytes.push_back((char)(i * 7));
    }
    zuvtest::writeFile(binary.file("index.html"), bytes);
    zuvtest::HttpPeer hugePeer("tests/support/page_peer.py", { huge.path() });
    zuvtest::HttpPeer binaryPeer("tests/support/page_peer.py", { binary.path() });
    zuvtest::HttpPeer echo;
    zuvtest::SilentListener silent;

    Fetched run = fetchAll({ { "huge", hugePeer.url("/") },
                             { "binary", binaryPeer.url("/") },
                             { "missing", echo.url("/status/404") },
                             { "silent", silent.url("/") } },
                           HTTPProbe::MAX_PARALLEL);
    ASSERT_EQ(run.results.size(), 4u);
    EXPECT_EQ(run.results["huge"].code, CURLE_WRITE_ERROR);
    EXPECT_LE(run.answers["huge"].size(), HTTPProbe::MAX_ANSWER_BYTES);
    EXPECT_EQ(run.results["binary"].code, CURLE_OK);
    EXPECT_EQ(run.results["binary"].status, 200);
    EXPECT_EQ(run.answers["binary"], bytes);
    EXPECT_EQ(run.results["missing"].code, CURLE_OK);
    EXPECT_EQ(run.results["missing"].status, 404);
    EXPECT_EQ(run.results["silent"].code, CURLE_OPERATION_TIMEDOUT);
}

TEST(HTTPProbe, FetchesBeyondTheLimitWaitForAFreeSlot) {
    zuvtest::HttpPeer echo;
    std::vector<std::pair<std::string, std::string>> targets;
    for (int i = 0; i < 7; ++i) {
        targets.emplace_back("a" + std::to_string(i), echo.url("/page" + std::to_string(i)));
    }
    Fetched run = fetchAll(targets, 2);
    ASSERT_EQ(run.results.size(), 7u);
    for (const auto& [address, r] : run.results) {
        EXPECT_EQ(r.status, 200) << address;
        EXPECT_NE(run.answers[address].find("\"path\": \"/page" + address.substr(1) + "\""), std::string::npos)
            << run.answers[address];
    }
}

TEST(HTTPProbe, EveryFetchEndsByTheDeadlineRunningOrWaiting) {
    zuvtest::SilentListener silent;
    std::map<std::string, HTTPProbe::Result> results;
    // One at a time: the first fetch runs into the deadline while the
    // others still wait for its slot.
    HTTPProbe probe([](const std::string&, const uint8_t*, size_t) {}, 1);
    for (int i = 0; i < 3; ++i) {
        probe.add("s" + std::to_string(i), silent.url("/" + std::to_string(i)));
    }
    const int64_t started = MonotonicMS();
    probe.endBy(started + 1000);
    while (!probe.idle()) {
        for (const auto& r : probe.drive()) {
            results[r.address] = r;
        }
        ASSERT_TRUE(probe.wait(100));
    }
    const int64_t took = MonotonicMS() - started;

    ASSERT_EQ(results.size(), 3u);
    for (const auto& [address, r] : results) {
        EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << address;
    }
    EXPECT_GE(probe.expired(), 1u) << "a fetch still waiting at the deadline is dropped, not started";
    // Without the deadline the silent page holds the first fetch for its own
    // total time-out, and each waiting one for as long again after it.
    EXPECT_LT(took, HTTPProbe::TOTAL_TIMEOUT_MS);
}
