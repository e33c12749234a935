#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <json/value.h>

#include "common.h"
#include "httpserver.h"
#include "support/CurlClient.h"
#include "support/HoldGate.h"

using namespace httpserver;
using zuvtest::curlRequest;

namespace {

// Answers with what it saw: method, segments, query arguments and body.
class echo_resource : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request& req) override { return echo(req); }
    std::shared_ptr<http_response> render_POST(const http_request& req) override { return echo(req); }
    std::shared_ptr<http_response> render_PUT(const http_request& req) override { return echo(req); }
    std::shared_ptr<http_response> render_PATCH(const http_request& req) override { return echo(req); }
    std::shared_ptr<http_response> render_DELETE(const http_request& req) override { return echo(req); }

    static std::shared_ptr<http_response> echo(const http_request& req) {
        std::string s = req.get_method() + "|";
        for (const auto& p : req.get_path_pieces()) {
            s += p + ",";
        }
        s += "|" + req.get_querystring() + "|" + req.get_content();
        return std::make_shared<string_response>(s, 201, "application/x-echo");
    }
};

class named_resource : public http_resource {
public:
    explicit named_resource(std::string n) : name(std::move(n)) {}
    std::shared_ptr<http_response> render_GET(const http_request&) override {
        return std::make_shared<string_response>(name);
    }
    std::string name;
};

// A compact JSON answer whose message is the text.
std::string messageJson(const std::string& text) {
    Json::Value answer(Json::objectValue);
    answer["Message"] = text;
    return SaveJsonToString(answer, "");
}

// Quotes the body in the answer form its path names: a plain-text message
// that guards its quote, JSON, JSON sent as plain text, or a plain text of
// its own that is the body as it came.
class quoting_resource : public http_resource {
public:
    std::shared_ptr<http_response> render_POST(const http_request& req) override {
        const std::string& form = req.get_path_pieces().back();
        const std::string& body = req.get_content();
        if (form == "json" || form == "plainjson") {
            return std::make_shared<string_response>(messageJson(body), 404,
                                                     form == "json" ? "application/json" : "text/plain");
        }
        return std::make_shared<string_response>("No Command: " + (form == "own" ? body : EscapeAnswer(body)), 404,
                                                 "text/plain");
    }
};

class throwing_resource : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request&) override { throw std::runtime_error("boom"); }
    std::shared_ptr<http_response> render_POST(const http_request&) override { return nullptr; }
};

class WebserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<webserver>(create_webserver(0)
                                                 .bind_address("127.0.0.1")
                                                 .start_method(http::http_utils::INTERNAL_SELECT)
                                                 .max_threads(10)
                                                 .content_size_limit(1024));
        ASSERT_TRUE(server->register_resource("/echo", &echo, true));
        ASSERT_TRUE(server->register_resource("/zuvd", &status, true));
        ASSERT_TRUE(server->register_resource("/zuvd/ports", &ports, true));
        ASSERT_TRUE(server->register_resource("/throw", &thrower, true));
        ASSERT_TRUE(server->register_resource("/plain", &plain, false));
        ASSERT_TRUE(server->register_resource("/quote", &quote, true));
        ASSERT_TRUE(server->start(false));
        port = server->get_port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override { server->stop(); }

    echo_resource echo;
    named_resource status{ "status" }, ports{ "ports" }, plain{ "plain" };
    throwing_resource thrower;
    quoting_resource quote;
    std::unique_ptr<webserver> server;
    int port = 0;
};

TEST_F(WebserverTest, NotFoundOutsideEveryFamily) {
    for (const char* path : { "/", "/nothing", "/zuv", "/plain/below", "/echoes" }) {
        auto a = curlRequest(port, "GET", path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, "Not Found") << path;
        EXPECT_EQ(a.contentType, "text/plain") << path;
    }
}

TEST_F(WebserverTest, FamiliesAnswerTheMostSpecificPath) {
    EXPECT_EQ(curlRequest(port, "GET", "/zuvd/status").body, "status");
    EXPECT_EQ(curlRequest(port, "GET", "/zuvd").body, "status");
    EXPECT_EQ(curlRequest(port, "GET", "/zuvd/ports").body, "ports");
    EXPECT_EQ(curlRequest(port, "GET", "/zuvd/ports/list").body, "ports");
    EXPECT_EQ(curlRequest(port, "GET", "/plain").body, "plain");
}

TEST_F(WebserverTest, PathQueryAndBodyReachTheResource) {
    auto a = curlRequest(port, "GET", "/echo//a%20b///c/?names=true&x=%2F");
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.contentType, "application/x-echo");
    EXPECT_EQ(a.body, "GET|echo,a b,c,|?names=true&x=/|");

    for (const char* method : { "POST", "PUT", "PATCH", "DELETE" }) {
        auto r = curlRequest(port, method, "/echo/x", "{\"command\": \"a\"}");
        EXPECT_EQ(r.body, std::string(method) + "|echo,x,||{\"command\": \"a\"}") << method;
    }
}

// A plain-text answer that quotes the request stays one line: the resource
// escapes the quote's control characters and broken UTF-8 where it writes
// it, and the server sends that as it is, adding no escape of its own. So
// JSON answers, whatever their content type, and a resource's own text go
// out as they were made.
TEST_F(WebserverTest, PlainAnswersQuotingTheRequestStayOneLine) {
    const struct {
        const char* what;
        std::string body;
        std::string plain;
    } cases[] = {
        { "newline", "x\nFORGED", "x\\nFORGED" }, { "carriage return", "x\rFORGED", "x\\rFORGED" },
        { "escape", "\x1b[2Jx", "\\x1b[2Jx" },    { "broken UTF-8", "\xff\xc3(", "\\xff\\xc3(" },
        { "backslash", "a\\b", "a\\b" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plain = curlRequest(port, "POST", "/quote/plain", c.body);
        EXPECT_EQ(plain.status, 404);
        EXPECT_EQ(plain.body, "No Command: " + c.plain);
        auto own = curlRequest(port, "POST", "/quote/own", c.body);
        EXPECT_EQ(own.status, 404);
        EXPECT_EQ(own.body, "No Command: " + c.body);
        for (const char* form : { "/quote/json", "/quote/plainjson" }) {
            EXPECT_EQ(curlRequest(port, "POST", form, c.body).body, messageJson(c.body)) << form;
        }
    }
}

TEST_F(WebserverTest, UnhandledMethodsGetTheEmptyAnswer) {
    auto a = curlRequest(port, "PUT", "/zuvd/x", "data");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.contentType, "text/plain");
}

TEST_F(WebserverTest, FaultsBecomeErrorAnswers) {
    auto a = curlRequest(port, "GET", "/throw");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(curlRequest(port, "POST", "/throw", "x").status, 500) << "null response";
    auto big = curlRequest(port, "POST", "/echo", std::string(5000, 'x'));
    EXPECT_EQ(big.status, 413);
    // The server is still fine afterwards.
    EXPECT_EQ(curlRequest(port, "GET", "/zuvd").body, "status");
}

// Requests that fill the server's per-connection memory with query
// arguments get an answer (the echo, or an error), never a closed socket.
TEST_F(WebserverTest, ManyQueryArgumentsGetAnAnswer) {
    for (int count : { 500, 1000 }) {
        SCOPED_TRACE(count);
        std::string path = "/zuvd/x?";
        for (int i = 0; i < count; ++i) {
            path += "a" + std::to_string(i) + "=" + std::to_string(i) + "&";
        }
        auto a = curlRequest(port, "GET", path);
        EXPECT_TRUE(a.status == 200 || a.status >= 400) << a.status;
    }
    EXPECT_EQ(curlRequest(port, "GET", "/zuvd").body, "status");
}

// Holds each request until a few are inside at once, proving the pool
// serves requests side by side; all thirty must still be answered.
class gate_resource : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request&) override {
        std::unique_lock lock(m);
        int now = ++inside;
        peak = std::max(peak, now);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(2), [this] { return peak >= 4; });
        --inside;
        return std::make_shared<string_response>("ok");
    }
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    int peak = 0;
};

TEST_F(WebserverTest, ThirtyParallelRequestsAllAnswered) {
    gate_resource gate;
    ASSERT_TRUE(server->register_resource("/gate", &gate, true));
    std::vector<std::future<zuvtest::HttpAnswer>> answers;
    for (int i = 0; i < 30; i++) {
        answers.push_back(std::async(std::launch::async, [this] { return curlRequest(port, "GET", "/gate"); }));
    }
    for (auto& f : answers) {
        auto a = f.get();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "ok");
    }
    server->stop();
    std::lock_guard lock(gate.m);
    EXPECT_GE(gate.peak, 4);
}

TEST_F(WebserverTest, QuiesceThenStop) {
    server->sweet_kill();
    EXPECT_EQ(curlRequest(port, "GET", "/zuvd", "", { "--connect-timeout", "2" }).status, 0);
    EXPECT_TRUE(server->stop());
    EXPECT_FALSE(server->is_running());
    EXPECT_TRUE(server->stop()) << "stop twice is harmless";
}

// Holds its request until released.
class held_resource : public http_resource {
public:
    std::shared_ptr<http_response> render_POST(const http_request&) override {
        gate.arrive(std::chrono::seconds(30));
        return std::make_shared<string_response>("Stopping", 200, "text/plain");
    }
    HoldGate gate;
};

// An answer under way when the server is told to stop still reaches its
// client: the stop waits for it (up to a limit).
TEST_F(WebserverTest, AnAnswerUnderWayReachesItsClientBeforeTheStop) {
    held_resource held;
    ASSERT_TRUE(server->register_resource("/held", &held, true));
    EXPECT_TRUE(server->finish_answers(std::chrono::milliseconds(0))) << "nothing under way";
    auto answer = std::async(std::launch::async, [this] { return curlRequest(port, "POST", "/held"); });
    ASSERT_TRUE(held.gate.reached());
    server->sweet_kill();
    EXPECT_FALSE(server->finish_answers(std::chrono::milliseconds(20))) << "the held request is under way";
    held.gate.release();
    EXPECT_TRUE(server->finish_answers(std::chrono::seconds(10)));
    server->stop();
    auto a = answer.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "Stopping");
}

TEST(Webserver, StartFailsOnATakenPort) {
    webserver first(create_webserver(0).bind_address("127.0.0.1").max_threads(2));
    ASSERT_TRUE(first.start());
    webserver second(create_webserver(first.get_port()).bind_address("127.0.0.1").max_threads(2));
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.is_running());
    webserver bad(create_webserver(0).bind_address("not-an-address"));
    EXPECT_FALSE(bad.start());
}

TEST(Webserver, BlockingStartReturnsAfterStop) {
    webserver s(create_webserver(0).bind_address("127.0.0.1").max_threads(2));
    named_resource r("x");
    s.register_resource("/x", &r, true);
    auto done = std::async(std::launch::async, [&s] { return s.start(true); });
    while (!s.is_running()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(curlRequest(s.get_port(), "GET", "/x").body, "x");
    s.stop();
    EXPECT_TRUE(done.get());
}

} // namespace
