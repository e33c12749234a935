/*
 * Tests built-in commands without the API server: their replies through the command manager, the
 * URL command against a local HTTP peer, and the helper functions for effect channels, script
 * environments and host names. The URL tests follow one order: run the command, poll the result
 * until it is done, and only then read its text, error flag or content type. Two of them break
 * that order on purpose, to see what happens when a result is dropped early. The helpers are plain
 * functions checked with tables of input and expected output.
 */
#include <gtest/gtest.h>

#include "CurlManager.h"
#include "EffectCommands.h"
#include "Registrations.h"
#include "RunScriptEvent.h"
#include "URLCommand.h"
#include "common.h"
#include "services/commands/CommandTestSupport.h"
#include "support/HttpPeer.h"
#include "support/TestSupport.h"

#include <chrono>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class GeneralCommands : public ::testing::Test, public zuvtest::CommandManagerFixture {
protected:
    // The base class has emptied the registry by now, and cm is bound before this body runs, so
    // exactly the built-in commands are registered.
    GeneralCommands() { RegisterBuiltInCommands(cm); }
    CommandManager& cm = CommandManager::INSTANCE;
};

// Replies of the commands that need no effect file or script, and their
// refusals ("Not found", an error). The preset commands have their own
// tests with the presets.
TEST_F(GeneralCommands, RepliesAndRefusals) {
    // A missing required argument is refused as "Not found", while stopping an effect that is not
    // running counts as success.
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* reply;
        bool error;
    } cases[] = {
        { "Effects Stop", { "ignored" }, "Effects Stopped", false },
        { "All Lights Off", {}, "All Lights Off", false },
        { "Effect Start", {}, "Not found", true },
        { "Effect Stop", {}, "Not found", true },
        { "Effect Stop", { "not running" }, "Effect Stopped", false },
        { "VSEQ Effect Start", {}, "Not found", true },
        { "VSEQ Effect Stop", {}, "Not found", true },
        { "VSEQ Effect Stop", { "x" }, "Effect Stopped", false },
        { "Trigger Command Preset In Future", { "id", "10", "name", "extra" }, "Not found", true },
        { "Run Script", {}, "Not found", true },
        { "Run Script", { "../../etc/passwd" }, "Script Not Started", true },
        { "URL", {}, "Not found", true },
    };
    for (const auto& c : cases) {
        // Adds the command and its argument count to any failure message, since cases share the
        // same checks.
        SCOPED_TRACE(std::string(c.command) + " with " + std::to_string(c.args.size()) + " arguments");
        auto r = cm.run(c.command, c.args);
        EXPECT_EQ(r->get(), c.reply);
        EXPECT_EQ(r->isError(), c.error);
    }
}

// Polls the result as the command API does, for at most 10 s.
bool finishes(Command::Result& r) {
    // Returns false when the time runs out, so callers assert on it before they read the result.
    return zuvtest::waitFor([&r] { return r.isDone(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

class UrlCommand : public zuvtest::HttpPeerTest {};

TEST_F(UrlCommand, PostsOnlyForPostAndAnswersWithTheBody) {
    URLCommand url;
    // The arguments are address, method and body. The peer answers with a JSON description of the
    // request it received, so the checks see what was really sent. A body given with a method
    // other than "POST" is not sent.
    struct Case {
        std::vector<std::string> args;
        const char* method;
        const char* body;
    } cases[] = {
        { { peer.url("/a"), "POST", "[\"x\"]" }, "POST", "[\"x\"]" },
        { { peer.url("/b"), "post", "data" }, "GET", "" }, // only "POST" posts
        { { peer.url("/c"), "" }, "GET", "" },
        { { peer.url("/d") }, "GET", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = url.run(c.args);
        ASSERT_TRUE(finishes(*r));
        EXPECT_FALSE(r->isError());
        Json::Value echo = zuvtest::parseJson(r->get());
        EXPECT_EQ(echo["method"].asString(), c.method);
        EXPECT_EQ(echo["body"].asString(), c.body);
        // The expected path is cut from the address at its last slash, which works only while the
        // cases use paths of one segment.
        EXPECT_EQ(echo["path"].asString(), c.args[0].substr(c.args[0].rfind('/')));
    }

    // The status of the answer is not looked at.
    auto status = url.run({ peer.url("/status/500") });
    ASSERT_TRUE(finishes(*status));
    EXPECT_FALSE(status->isError());
    EXPECT_EQ(status->get(), "status 500");
}

TEST_F(UrlCommand, TakesTheAnswersContentType) {
    // The command is a temporary that is gone after this statement, so the result has to work
    // without it.
    auto r = URLCommand().run({ peer.url("/type/text/csv") });
    ASSERT_TRUE(finishes(*r));
    EXPECT_EQ(r->get(), "typed");
    EXPECT_EQ(r->contentType(), "text/csv");
    // Without an answer the type stays plain text.
    auto bad = URLCommand().run({ "not a url" });
    ASSERT_TRUE(finishes(*bad));
    EXPECT_TRUE(bad->isError());
    EXPECT_EQ(bad->contentType(), "text/plain");
}

// The command API gives up on a slow host after a while and drops the
// result: that must free its thread at once, not after the host answers.
TEST_F(UrlCommand, DroppingAResultWaitedForNeverWaitsForTheHost) {
    auto r = URLCommand().run({ peer.url("/sleep/30") });
    // Polling first makes this a result that somebody waited for; a result dropped without polling
    // is covered by the next test.
    EXPECT_FALSE(zuvtest::waitFor([&] { return r->isDone(); }, std::chrono::milliseconds(200)));
    // Dropping on another thread lets the test time it: 5 s is far less than the delay asked of
    // the peer. The lambda holds r by reference, which is fine because the future is destroyed
    // first and waits for its thread.
    auto dropped = std::async(std::launch::async, [&r] { r.reset(); });
    EXPECT_EQ(dropped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Presets, schedules and remote commands drop the result unread: the
// request is still sent, by the HTTP client manager on the main loop.
TEST_F(UrlCommand, AResultDroppedUnreadIsStillSent) {
    // The returned result is destroyed at the end of this statement without being polled.
    URLCommand().run({ peer.url("/remember/hook"), "POST", "fired" });
    // No main loop runs here, so the test drives the client manager itself until it reports
    // nothing left to process.
    ASSERT_TRUE(zuvtest::waitFor([] { return !CurlManager::INSTANCE.doProcessCurls(); }, std::chrono::seconds(10)));
    auto last = URLCommand().run({ peer.url("/remembered") });
    ASSERT_TRUE(finishes(*last));
    Json::Value echo = zuvtest::parseJson(last->get());
    EXPECT_EQ(echo["method"].asString(), "POST");
    EXPECT_EQ(echo["path"].asString(), "/remember/hook");
    EXPECT_EQ(echo["body"].asString(), "fired");
}

TEST(UrlCommandFailure, NoAnswerAtAllIsAnError) {
    // A loopback port nobody listens on.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, so bind picks a free one. getsockname has to read
    // it before the socket is closed.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    close(fd);
    auto r = URLCommand().run({ "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x", "POST", "[]" });
    ASSERT_TRUE(finishes(*r));
    EXPECT_TRUE(r->isError());
    // rfind with position 0 tests only the start of the text, as the reason after the prefix may
    // vary.
    EXPECT_EQ(r->get().rfind("Request failed: ", 0), 0u) << r->get();
}

TEST(EffectStartChannel, CountsFromTheModelsFirstChannel) {
    // The result is the model start plus the given channel, with anything below 1 taken as 1: 100
    // and 6 give 106, 100 and -5 give 101. A sum too large for an int stays at 2147483647.
    struct Case {
        int modelStart; // 0-based
        int given;      // 1-based
        int expected;   // 1-based
    } cases[] = {
        { 100, 1, 101 }, { 100, 0, 101 }, { 100, -5, 101 },
        { 100, 6, 106 }, { 0, 0, 1 },     { 10, 2147483647, 2147483647 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EffectStartChannelInModel(c.modelStart, c.given), c.expected) << c.modelStart << " " << c.given;
    }
}

TEST(RunScriptEnvironment, CommaSeparatedPairsWithQuotes) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Commas inside quotes do not split, and only the first "=" separates name and value, so
    // "E=a=b" gives "a=b". A piece without "=" becomes its own value, and an empty piece still
    // yields an empty pair.
    struct Case {
        const char* text;
        Pairs expected;
    } cases[] = {
        { "A=1,B", { { "A", "1" }, { "B", "B" } } },
        { "'C=x,y',D=", { { "C", "x,y" }, { "D", "" } } },
        { "E=a=b", { { "E", "a=b" } } },
        { "F=\"q\"", { { "F", "\"q\"" } } }, // only a piece quoted whole loses its quotes
        { "", { { "", "" } } },
        { "G=1,,H=2", { { "G", "1" }, { "", "" }, { "H", "2" } } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseScriptEnvironment(c.text), c.expected) << c.text;
    }
}

TEST(RemoteHosts, HostNamesAndAddressesOnly) {
    for (const char* good : { "10.0.0.2", "player", "show-2.local", "::1", "[fe80::1]", "a.b.c" }) {
        EXPECT_TRUE(IsHostNameOrAddress(good)) << good;
    }
    // Ports, paths, user names, queries and percent escapes are refused, as are empty labels and
    // hyphens at either end. Brackets are accepted around an IPv6 address but not around a name.
    for (const char* bad : { "", "host:80", "a/b", "http://x", "bad host", "-lead", "trail-", "a..b", "a.", "[x]",
                             "user@host", "host?q", "host#f", "%41" }) {
        EXPECT_FALSE(IsHostNameOrAddress(bad)) << bad;
    }
    // A label may have at most 63 characters, so 64 fail and 63 followed by another label pass.
    EXPECT_FALSE(IsHostNameOrAddress(std::string(64, 'a')));
    EXPECT_TRUE(IsHostNameOrAddress(std::string(63, 'a') + ".b"));
    // An IPv6 address needs brackets in a URL, where its colons would otherwise read as a port
    // separator; existing brackets are not doubled.
    EXPECT_EQ(HostForUrl("::1"), "[::1]");
    EXPECT_EQ(HostForUrl("[::1]"), "[::1]");
    EXPECT_EQ(HostForUrl("10.0.0.2"), "10.0.0.2");
}

} // namespace
