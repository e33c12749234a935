#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <json/value.h>

#include "DescriptorLimit.h"
#include "SystemHandles.h"
#include "common.h"
#include "httpserver.h"
#include "log.h"
#include "refusal_log.h"
#include "support/CurlClient.h"
#include "support/HoldGate.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"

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
        server = std::make_unique<webserver>(
            create_webserver(0).bind_address("127.0.0.1").max_threads(10).content_size_limit(1024));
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

// A NUL that a request's path or arguments spell ("%00") reaches the
// resource as it was sent, with all that follows it: the library hands the
// path on as a C string, where a decoded NUL would end it. Every other
// escape is decoded.
TEST_F(WebserverTest, AnEscapedNulStaysAsItWasSent) {
    const std::pair<const char*, const char*> cases[] = {
        { "/echo/Stop%20Now%00REST", "GET|echo,Stop Now%00REST,||" },
        { "/echo/a%00?x=b%00c&y=%41%2f", "GET|echo,a%00,|?x=b%00c&y=A/|" },
    };
    for (const auto& [path, seen] : cases) {
        auto a = curlRequest(port, "GET", path);
        EXPECT_EQ(a.status, 201) << path;
        EXPECT_EQ(a.body, seen) << path;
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

// Holds each request until a few are inside at once, proving the server
// runs handlers side by side; all thirty must still be answered. Four can
// always be inside at once, so the limit only bounds a failure.
class gate_resource : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request&) override {
        std::unique_lock lock(m);
        int now = ++inside;
        peak = std::max(peak, now);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(15), [this] { return peak >= 4; });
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

// Holds every request until the test lets it go (or a minute has passed),
// noting the thread each one runs on.
class holding_resource : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request&) override {
        std::unique_lock lock(m_lock);
        m_threads.push_back(std::this_thread::get_id());
        ++m_inside;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::minutes(1), [this] { return m_all || m_permits > 0; });
        if (!m_all && m_permits > 0) {
            --m_permits;
        }
        --m_inside;
        return std::make_shared<string_response>("held");
    }
    // Until that many requests have reached the handler (up to the limit).
    bool arrived(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_threads.size() >= count; });
    }
    std::vector<std::thread::id> arrivals() {
        std::lock_guard lock(m_lock);
        return m_threads;
    }
    void releaseOne() {
        std::lock_guard lock(m_lock);
        ++m_permits;
        m_changed.notify_all();
    }
    void releaseAll() {
        std::lock_guard lock(m_lock);
        m_all = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::thread::id> m_threads;
    std::size_t m_inside = 0;
    int m_permits = 0;
    bool m_all = false;
};

// One connection kept open from request to request, as a browser that polls
// keeps it (libcurl).
class kept_alive_client {
public:
    struct answer {
        long status = 0; // 0: no answer within the limit
        std::string body;
        long newConnections = -1;
    };

    kept_alive_client() {
        static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        m_curl = initialised ? curl_easy_init() : nullptr;
    }
    ~kept_alive_client() { curl_easy_cleanup(m_curl); }
    kept_alive_client(const kept_alive_client&) = delete;
    kept_alive_client& operator=(const kept_alive_client&) = delete;

    answer get(int port, const std::string& path, long seconds = 20) {
        answer a;
        if (!m_curl) {
            return a;
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, seconds);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &append);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &a.body);
        if (curl_easy_perform(m_curl) == CURLE_OK) {
            curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &a.status);
            curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &a.newConnections);
        }
        return a;
    }

private:
    static size_t append(char* data, size_t size, size_t count, void* body) {
        static_cast<std::string*>(body)->append(data, size * count);
        return size * count;
    }
    CURL* m_curl;
};

// A client's own socket, for a request whose sending the test must know of,
// and for a connection the server closes.
class raw_connection {
public:
    // From the loopback address given (127.0.0.1 when none).
    explicit raw_connection(int port, const char* from = nullptr) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && from != nullptr) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
                bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
                close(m_fd);
                m_fd = -1;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~raw_connection() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    bool connected() const noexcept { return m_fd >= 0; }
    bool send_text(const std::string& text) {
        return m_fd >= 0 && ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Whether something (data or the end) arrives within the limit.
    bool readable(std::chrono::milliseconds limit) {
        pollfd p{ m_fd, POLLIN, 0 };
        return m_fd >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    // Everything until the server ends the connection or the limit passes.
    std::string read_until_closed(std::chrono::seconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (readable(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
            const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                // An end or a reset.
                m_closed = n == 0 || errno == ECONNRESET;
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    bool closed() const noexcept { return m_closed; }

private:
    int m_fd = -1;
    bool m_closed = false;
};

// The threads of this process, and how many of them bear the name.
std::size_t threadCount(const std::string& named = "") {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        count += named.empty() || zuvtest::readFile(task.path().string() + "/comm") == named + "\n";
    }
    return count;
}

// While it lives, this process's log goes to a file of its own, with the
// HTTP facility at the level given.
class captured_log {
public:
    explicit captured_log(LogLevel level) : m_saved(VB_HTTP.level.load()) {
        SetLogFile(m_dir.file("log"), false);
        VB_HTTP.level = level;
        zuvtest::writeFile(m_dir.file("log"), "");
        m_reader.reset(::open(m_dir.file("log").c_str(), O_RDONLY | O_CLOEXEC));
    }
    ~captured_log() {
        VB_HTTP.level = m_saved;
        SetLogFile("stderr", false);
    }
    captured_log(const captured_log&) = delete;
    captured_log& operator=(const captured_log&) = delete;

    // The lines that hold the text. Read through a descriptor opened at the
    // start, so that it reads when the process has none left.
    std::vector<std::string> lines(const std::string& holding) const {
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = pread(m_reader.get(), buf, sizeof(buf), static_cast<off_t>(all.size()))) > 0;) {
            all.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> found;
        std::istringstream text(all);
        for (std::string line; std::getline(text, line);) {
            if (line.find(holding) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    zuvtest::TempDir m_dir;
    int m_saved;
    FileDescriptor m_reader;
};

// The server's connections on the port that their clients have closed while
// the server keeps its end (CLOSE_WAIT), as the kernel lists them.
std::size_t leftByTheirClients(int port) {
    char local[16];
    snprintf(local, sizeof(local), ":%04X", port);
    std::size_t count = 0;
    std::istringstream table(zuvtest::readFile("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        if (fields >> slot >> address >> remote >> state && endsWith(address, local) && state == "08") {
            ++count;
        }
    }
    return count;
}

// A server with a "/slow" resource that holds its requests, a "/fast" one
// that may take long but does not, and a "/quick" one that is quick. At
// the end of a test, however it ends, every held request is let go and the
// server stopped, so that no handler thread is left inside a resource.
class HeldHandlers : public ::testing::Test {
protected:
    void start(int threads, int idleSeconds = 180) {
        startWith(create_webserver(0).bind_address("127.0.0.1").max_threads(threads).connection_timeout(idleSeconds));
    }
    void startWith(const create_webserver& params) {
        server = std::make_unique<webserver>(params);
        ASSERT_TRUE(server->register_resource("/slow", &slow, true));
        ASSERT_TRUE(server->register_resource("/fast", &fast, true));
        ASSERT_TRUE(server->register_resource("/quick", &quick, true, answer_time::quick));
        ASSERT_TRUE(server->start());
        port = server->get_port();
    }
    // One more request to "/slow" on a connection of its own; true once it
    // is held in its handler.
    bool holdOneMore() {
        held.push_back(std::async(std::launch::async, [this] { return curlRequest(port, "GET", "/slow"); }));
        return slow.arrived(held.size());
    }
    // Lets the held requests go: each is answered.
    void releaseAndCheckTheHeld() {
        slow.releaseAll();
        for (auto& f : held) {
            auto a = f.get();
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(a.body, "held");
        }
        held.clear();
    }
    void TearDown() override {
        slow.releaseAll();
        if (server) {
            server->stop();
        }
    }

    holding_resource slow;
    named_resource fast{ "fast" }, quick{ "quick" };
    std::unique_ptr<webserver> server;
    int port = 0;
    std::vector<std::future<zuvtest::HttpAnswer>> held;
};

// A browser polls on a kept-alive connection while other clients' commands
// take long: its request is answered at once, on the connection it kept, as
// long as fewer than ten handlers run.
TEST_F(HeldHandlers, AKeptAliveConnectionIsAnsweredBesideSlowHandlers) {
    start(10);
    kept_alive_client poller;
    ASSERT_EQ(poller.get(port, "/fast").status, 200);
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(holdOneMore()) << "slow request " << i + 1;
    }
    auto poll = poller.get(port, "/fast");
    EXPECT_EQ(poll.status, 200) << "with " << held.size() << " slow handlers running";
    EXPECT_EQ(poll.body, "fast");
    EXPECT_EQ(poll.newConnections, 0) << "the poller kept its connection";
    releaseAndCheckTheHeld();
}

// Ten handlers at once: the eleventh request waits for one of them, its
// connection open however long that takes (past the idle limit), and is
// answered as soon as one ends; the held ones are answered too.
TEST_F(HeldHandlers, TheEleventhRequestWaitsOpenForAHandlerThread) {
    start(10, 1);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(holdOneMore()) << "slow request " << i + 1;
    }
    raw_connection eleventh(port);
    ASSERT_TRUE(eleventh.send_text("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    // An idle connection opened after the request was sent: once the idle
    // limit has closed it, the request has waited longer than that limit.
    raw_connection idle(port);
    EXPECT_EQ(idle.read_until_closed(std::chrono::seconds(20)), "");
    ASSERT_TRUE(idle.closed()) << "the idle limit closes an idle connection";
    EXPECT_FALSE(eleventh.readable(std::chrono::milliseconds(0))) << "answered or closed while ten handlers ran";
    EXPECT_EQ(slow.arrivals().size(), 10u);

    slow.releaseOne();
    const std::string answer = eleventh.read_until_closed(std::chrono::seconds(20));
    EXPECT_TRUE(startsWith(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(endsWith(answer, "\r\n\r\nfast")) << answer;
    releaseAndCheckTheHeld();
}

// A stop closes at once the requests still waiting for a handler thread,
// lets the handlers under way end, and then returns.
TEST_F(HeldHandlers, AStopClosesTheWaitingRequestsAndLetsTheHandlersEnd) {
    start(2);
    ASSERT_TRUE(holdOneMore());
    ASSERT_TRUE(holdOneMore());
    raw_connection waiting(port);
    ASSERT_TRUE(waiting.send_text("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));

    auto stopped = std::async(std::launch::async, [this] { return server->stop(); });
    EXPECT_EQ(waiting.read_until_closed(std::chrono::seconds(20)), "");
    EXPECT_TRUE(waiting.closed()) << "the waiting request is closed unanswered";
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the stop waits for the handlers under way";
    slow.releaseAll();
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(server->is_running());
    EXPECT_EQ(slow.arrivals().size(), 2u) << "the waiting request never reached a handler";
}

// The server's own quick answers never wait behind handlers that may take
// long: with ten of those running and forty more waiting for their turn, a
// quick request is answered at once; the waiting ones are answered once the
// running ones end.
TEST_F(HeldHandlers, QuickRequestsNeverWaitBehindSlowOnes) {
    start(10);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(holdOneMore()) << "slow request " << i + 1;
    }
    std::vector<std::unique_ptr<raw_connection>> waiting;
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(std::make_unique<raw_connection>(port));
        ASSERT_TRUE(waiting.back()->send_text("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
    const auto answer = curlRequest(port, "GET", "/quick");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "quick");
    EXPECT_EQ(slow.arrivals().size(), 10u) << "no more than ten slow handlers at once";

    slow.releaseAll();
    for (auto& w : waiting) {
        const std::string text = w->read_until_closed(std::chrono::seconds(30));
        EXPECT_TRUE(startsWith(text, "HTTP/1.1 200")) << text;
        EXPECT_TRUE(endsWith(text, "\r\n\r\nheld")) << text;
    }
    releaseAndCheckTheHeld();
    EXPECT_EQ(slow.arrivals().size(), 50u);
}

// The answers that handlers under way give while a stop waits for them all
// reach their clients before the server stops.
TEST_F(HeldHandlers, AStopSendsTheAnswersOfTheHandlersUnderWay) {
    start(10);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(holdOneMore()) << "slow request " << i + 1;
    }
    auto stopped = std::async(std::launch::async, [this] { return server->stop(); });
    ASSERT_TRUE(zuvtest::waitFor([&] { return !server->is_running(); }, std::chrono::seconds(20)));
    releaseAndCheckTheHeld();
    EXPECT_TRUE(stopped.get());
}

// A stop with a limit does not wait for ever for a handler that does not
// end: at the limit it closes that request's connection unanswered and
// returns, refusing new clients, and the server can go; the handler's thread
// ends with the handler.
TEST_F(HeldHandlers, AStopWithALimitGivesUpOnHandlersThatDoNotEnd) {
    start(2);
    ASSERT_TRUE(holdOneMore());
    EXPECT_FALSE(server->stop(std::chrono::milliseconds(200)));
    EXPECT_FALSE(server->is_running());
    ASSERT_EQ(held[0].wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the held request is closed while its handler still runs";
    EXPECT_EQ(held[0].get().status, 0) << "closed unanswered";
    held.clear();
    EXPECT_FALSE(raw_connection(port).connected()) << "new clients are refused";
    EXPECT_TRUE(zuvtest::waitFor([] { return threadCount("ZUV-HTTP") == 1; }, std::chrono::seconds(20)))
        << "the held handler's thread runs on, the idle one ended";
    server.reset();

    slow.releaseAll();
    EXPECT_TRUE(zuvtest::waitFor([] { return threadCount("ZUV-HTTP") == 0; }, std::chrono::seconds(20)))
        << "the held handler's thread ends with it";
}

// Requests for the handler threads beyond those that may wait are answered
// 503 at once, with a text that names the limit, on a connection that then
// closes, and told in the log with their number, address and limit; those
// that wait are answered in turn, and a quick request never waits.
TEST_F(HeldHandlers, RequestsBeyondThoseThatMayWaitAreRefusedAtOnce) {
    captured_log log(LOG_INFO);
    startWith(create_webserver(0).bind_address("127.0.0.1").max_threads(2).max_waiting(2));
    ASSERT_TRUE(holdOneMore());
    ASSERT_TRUE(holdOneMore());
    std::vector<std::unique_ptr<raw_connection>> asking;
    for (int i = 0; i < 3; ++i) {
        asking.push_back(std::make_unique<raw_connection>(port));
        ASSERT_TRUE(asking.back()->send_text("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
    // One of the three is refused; which one depends on the polling threads.
    std::size_t refused = 0;
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            refused = 0;
            for (auto& a : asking) {
                refused += a->readable(std::chrono::milliseconds(0));
            }
            return refused > 0;
        },
        std::chrono::seconds(20)));
    for (auto& a : asking) {
        if (a->readable(std::chrono::milliseconds(0))) {
            const std::string answer = a->read_until_closed(std::chrono::seconds(20));
            EXPECT_TRUE(startsWith(answer, "HTTP/1.1 503")) << answer;
            EXPECT_TRUE(endsWith(answer, "\r\n\r\nService Unavailable: 4 requests already run on or wait for a "
                                         "handler thread; try again later"))
                << answer;
            EXPECT_TRUE(a->closed()) << "the refused request's connection stays open";
        }
    }
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(curlRequest(port, "GET", "/quick").body, "quick");

    slow.releaseAll();
    for (auto& a : asking) {
        if (!a->closed()) {
            EXPECT_TRUE(endsWith(a->read_until_closed(std::chrono::seconds(20)), "\r\n\r\nfast"));
        }
    }
    releaseAndCheckTheHeld();
    std::vector<std::string> lines;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            lines = log.lines("HTTP server: refused");
            return !lines.empty();
        },
        std::chrono::seconds(20)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0], "HTTP server: refused 1 request(s) with 503 at the limit of 4 requests running "
                                   "on or waiting for a handler thread: 1 from 127.0.0.1"))
        << lines[0];
}

// What is handed to the handler threads, running or waiting, holds at most
// half of the connections: with eight, the fifth request is refused however
// many threads there are, and a quick request still finds a connection.
TEST_F(HeldHandlers, WhatIsHandedOnHoldsAtMostHalfTheConnections) {
    startWith(create_webserver(0).bind_address("127.0.0.1").max_threads(4).handler_threads(10).max_connections(8));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(holdOneMore()) << "slow request " << i + 1;
    }
    const auto fifth = curlRequest(port, "GET", "/slow");
    EXPECT_EQ(fifth.status, 503);
    EXPECT_EQ(curlRequest(port, "GET", "/quick").body, "quick");
    EXPECT_EQ(slow.arrivals().size(), 4u);
    releaseAndCheckTheHeld();
}

// A thousand clients ask for a handler thread while the only one is held,
// and leave: each request is dropped as soon as its client has gone (its
// connection closed, and a debug line says it was not run), not kept until
// the thread frees, and none of them runs.
TEST_F(HeldHandlers, RequestsWhoseClientsLeftAreDroppedAndNeverRun) {
    RaiseDescriptorLimit(4096);
    captured_log log(LOG_DEBUG);
    startWith(create_webserver(0).bind_address("127.0.0.1").max_threads(2).handler_threads(1).max_waiting(2000));
    ASSERT_TRUE(holdOneMore());
    {
        std::vector<std::unique_ptr<raw_connection>> leaving;
        for (int i = 0; i < 1000; ++i) {
            leaving.push_back(std::make_unique<raw_connection>(port));
            ASSERT_TRUE(
                leaving.back()->send_text("GET /slow/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                << i;
        }
    }
    std::size_t left = 0;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            left = leftByTheirClients(port);
            return left == 0 && log.lines("not run: its client left").size() >= 1000;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << left << " connections kept for clients that had gone";
    const auto notRun = log.lines("not run: its client left while it waited for a handler thread");
    EXPECT_EQ(notRun.size(), 1000u);
    ASSERT_FALSE(notRun.empty());
    EXPECT_NE(notRun[0].find("HTTP server: GET /slow/"), std::string::npos) << notRun[0];
    EXPECT_NE(notRun[0].find(" from 127.0.0.1 not run"), std::string::npos) << notRun[0];
    EXPECT_EQ(slow.arrivals().size(), 1u) << "only the held request reached its handler";

    releaseAndCheckTheHeld();
    EXPECT_EQ(curlRequest(port, "GET", "/fast").body, "fast");
    EXPECT_EQ(slow.arrivals().size(), 1u) << "a request whose client had gone ran once the thread freed";
}

// Answers the name of the thread that runs its handler.
class thread_name_resource : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request&) override { return name(); }
    std::shared_ptr<http_response> render_POST(const http_request&) override { return name(); }
    static std::shared_ptr<http_response> name() {
        char text[32] = {};
        pthread_getname_np(pthread_self(), text, sizeof(text));
        return std::make_shared<string_response>(text);
    }
};

answer_time quickGets(const http_request& req) {
    return req.get_method() == "GET" ? answer_time::quick : answer_time::may_take_long;
}

// A resource whose handlers differ: the function given at its registration
// decides for each request whether the polling thread answers it or a pool
// thread does.
TEST(Webserver, EachRequestGoesWhereTheResourcesFunctionSays) {
    webserver s(create_webserver(0).bind_address("127.0.0.1").max_threads(2));
    thread_name_resource names;
    ASSERT_TRUE(s.register_resource("/names", &names, true, quickGets));
    ASSERT_TRUE(s.start());
    EXPECT_EQ(curlRequest(s.get_port(), "GET", "/names/x").body, "ZUV-HTTPPoll");
    EXPECT_EQ(curlRequest(s.get_port(), "POST", "/names/x", "{}").body, "ZUV-HTTP");
    s.stop();
}

// Lets the held requests of the resources go when it goes, however the test
// ends, before anything that waits for them.
struct release_at_end {
    std::vector<holding_resource*> held;
    ~release_at_end() {
        for (holding_resource* h : held) {
            h->releaseAll();
        }
    }
};

// A quick handler that never returns holds its polling thread, and a stop
// with a limit leaves it there instead of waiting for it: the stop returns,
// new clients are refused, the server can go, and once the handler returns
// the thread ends too.
TEST(Webserver, AStopLeavesAQuickHandlerThatNeverReturns) {
    holding_resource stuck;
    auto s = std::make_unique<webserver>(create_webserver(0).bind_address("127.0.0.1").max_threads(2));
    ASSERT_TRUE(s->register_resource("/stuck", &stuck, true, answer_time::quick));
    ASSERT_TRUE(s->start());
    const int port = s->get_port();
    auto held = std::async(std::launch::async, [port] { return curlRequest(port, "GET", "/stuck"); });
    ASSERT_TRUE(stuck.arrived(1));

    auto stopped = std::async(std::launch::async, [&s] { return s->stop(std::chrono::milliseconds(200)); });
    release_at_end release{ { &stuck } };
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the stop waits for a quick handler that does not return";
    EXPECT_FALSE(stopped.get()) << "it gave up on the handler";
    EXPECT_FALSE(raw_connection(port).connected()) << "new clients are refused";
    EXPECT_EQ(threadCount("ZUV-HTTPPoll"), 1u) << "the handler's thread is left where it is";
    s.reset();

    stuck.releaseAll();
    EXPECT_EQ(held.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(zuvtest::waitFor([] { return threadCount("ZUV-HTTPPoll") == 0 && threadCount("ZUV-HTTPStop") == 0; },
                                 std::chrono::seconds(20)))
        << "the threads end once the handler has returned";
}

// Numbers each handler run it is told of, and notes the numbers handed back
// and given up; told of a stop that gives up, it lets the held handlers go,
// as ending their scripts would.
class recording_watch : public handler_watch {
public:
    struct numbered : record {
        explicit numbered(int n) : id(n) {}
        int id;
    };
    std::shared_ptr<record> entering() override {
        std::lock_guard lock(m_lock);
        return std::make_shared<numbered>(++m_entered);
    }
    void left(record& kept) override {
        std::lock_guard lock(m_lock);
        m_left.push_back(static_cast<numbered&>(kept).id);
    }
    bool given_up(const std::vector<std::shared_ptr<record>>& kept) override {
        {
            std::lock_guard lock(m_lock);
            for (const auto& k : kept) {
                m_givenUp.push_back(static_cast<numbered&>(*k).id);
            }
        }
        for (holding_resource* h : release) {
            h->releaseAll();
        }
        return true;
    }
    std::vector<int> leftIds() {
        std::lock_guard lock(m_lock);
        std::vector<int> ids = m_left;
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<int> givenUpIds() {
        std::lock_guard lock(m_lock);
        std::vector<int> ids = m_givenUp;
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<holding_resource*> release;

private:
    std::mutex m_lock;
    int m_entered = 0;
    std::vector<int> m_left;
    std::vector<int> m_givenUp;
};

// A stop that gives up tells the watcher of each handler still running, on a
// pool thread and on a polling thread alike, and of no other; once the
// watcher has ended what they wait for, the stop waits for them to return
// and joins every thread: nothing of the server is left running. Each
// handler's record comes back once it has returned.
TEST(Webserver, AStopTellsTheWatcherOfTheHandlersItGivesUpOn) {
    auto watch = std::make_shared<recording_watch>();
    holding_resource pooled, quick;
    named_resource fast("fast");
    webserver s(create_webserver(0).bind_address("127.0.0.1").max_threads(2).watch_handlers(watch));
    ASSERT_TRUE(s.register_resource("/pooled", &pooled, true));
    ASSERT_TRUE(s.register_resource("/quick", &quick, true, answer_time::quick));
    ASSERT_TRUE(s.register_resource("/fast", &fast, true, answer_time::quick));
    ASSERT_TRUE(s.start());
    const int port = s.get_port();
    EXPECT_EQ(curlRequest(port, "GET", "/fast").body, "fast");
    // The pooled request first: a quick handler that is held holds every
    // connection its polling thread serves, which may be the other's. The
    // handlers are let go before the requests are waited for.
    std::future<zuvtest::HttpAnswer> a, b;
    release_at_end release{ { &pooled, &quick } };
    a = std::async(std::launch::async, [port] { return curlRequest(port, "GET", "/pooled"); });
    ASSERT_TRUE(pooled.arrived(1));
    b = std::async(std::launch::async, [port] { return curlRequest(port, "GET", "/quick"); });
    ASSERT_TRUE(quick.arrived(1));
    watch->release = { &pooled, &quick };

    EXPECT_FALSE(s.stop(std::chrono::milliseconds(200)));
    EXPECT_EQ(threadCount("ZUV-HTTP"), 0u) << "the pool's threads are joined";
    EXPECT_EQ(threadCount("ZUV-HTTPPoll"), 0u) << "the polling threads are joined";
    EXPECT_EQ(threadCount("ZUV-HTTPStop"), 0u);
    EXPECT_EQ(watch->givenUpIds(), (std::vector<int>{ 2, 3 })) << "the two held handlers, not the one that returned";
    EXPECT_EQ(watch->leftIds(), (std::vector<int>{ 1, 2, 3 }));
    EXPECT_EQ(a.get().status, 0) << "the pool's request was closed unanswered";
    b.get();
}

// Idle connections take no thread of the server's, whether it took them or
// not (beyond its limit), and the server answers once they go.
TEST(Webserver, IdleConnectionsTakeNoThreads) {
    webserver s(create_webserver(0).bind_address("127.0.0.1").max_threads(2).max_connections(20));
    named_resource r("x");
    ASSERT_TRUE(s.register_resource("/x", &r, true, answer_time::quick));
    ASSERT_TRUE(s.start());
    const int port = s.get_port();
    const std::size_t before = threadCount();

    std::vector<std::unique_ptr<raw_connection>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<raw_connection>(port));
        ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    }
    // A request on one of the connections it took: once that is answered
    // the server has had the others for a while.
    ASSERT_TRUE(idle.front()->send_text("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(idle.front()->readable(std::chrono::seconds(20)));
    EXPECT_EQ(threadCount(), before);

    idle.clear();
    const auto answer = curlRequest(port, "GET", "/x");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "x");
    s.stop();
}

// Connections from an address that has as many open as it may are refused
// at once, counted and told in a line a second at most that names the
// address and the limit; another address still connects, and once the
// first closes one of its connections it connects again.
TEST(Webserver, ConnectionsBeyondAnAddressLimitAreCountedAndToldOnceASecond) {
    captured_log log(LOG_INFO);
    webserver s(create_webserver(0).bind_address("127.0.0.1").max_threads(2).per_IP_connection_limit(3));
    named_resource r("x");
    ASSERT_TRUE(s.register_resource("/x", &r, true, answer_time::quick));
    ASSERT_TRUE(s.start());
    const int port = s.get_port();
    const std::string ask = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<raw_connection>> kept;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(std::make_unique<raw_connection>(port));
        ASSERT_TRUE(kept.back()->send_text(ask));
        ASSERT_TRUE(kept.back()->readable(std::chrono::seconds(20))) << "connection " << i;
    }
    const auto floodStarts = std::chrono::steady_clock::now();
    std::size_t refused = 0;
    for (int i = 0; i < 2000; ++i) {
        raw_connection more(port);
        more.send_text(ask);
        refused += more.read_until_closed(std::chrono::seconds(20)).empty() && more.closed();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStarts).count();
    EXPECT_EQ(refused, 2000u);
    raw_connection elsewhere(port, "127.0.0.2");
    ASSERT_TRUE(elsewhere.send_text(ask));
    EXPECT_TRUE(endsWith(elsewhere.read_until_closed(std::chrono::seconds(2)), "\r\n\r\nx"))
        << "another address is refused too";

    std::vector<std::string> lines;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            lines = log.lines("at the limit of 3 connections from one address");
            return zuvtest::refusedIn(lines) >= 2000;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(zuvtest::refusedIn(lines), 2000u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("HTTP server: refused "), std::string::npos) << line;
        EXPECT_TRUE(endsWith(line, " from 127.0.0.1")) << line;
    }

    kept.pop_back();
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            raw_connection again(port);
            again.send_text(ask);
            return endsWith(again.read_until_closed(std::chrono::seconds(2)), "\r\n\r\nx");
        },
        std::chrono::seconds(20)))
        << "a closed connection is not counted any more";
    s.stop();
}

// Out of descriptors while a client waits, the library fails to take it on
// every turn of its loop: the log counts those failures once a second
// instead of a line for each, and the client is answered once a descriptor
// is free again. (It asks for a path that is not there: the answer calls no
// resource, whose virtual call the sanitizers would check with a pipe while
// descriptors are still short.)
TEST(Webserver, AcceptsThatFailForWantOfDescriptorsAreCountedNotLoggedEachTime) {
    captured_log log(LOG_INFO);
    webserver s(create_webserver(0).bind_address("127.0.0.1").max_threads(1));
    ASSERT_TRUE(s.start());
    const int port = s.get_port();
    // The server's threads have begun: one that begins out of descriptors
    // trips the sanitizers' own checks, which need a pipe.
    ASSERT_TRUE(zuvtest::waitFor(
        [] {
            return threadCount("ZUV-HTTP") == 1 && threadCount("ZUV-HTTPWait") == 1 &&
                   threadCount("ZUV-HTTPRefused") == 1;
        },
        std::chrono::seconds(20)));
    FileDescriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string ask = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::vector<std::string> lines;
    const auto starts = std::chrono::steady_clock::now();
    {
        const auto open =
            std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
        zuvtest::ScopedDescriptorLimit lowered(static_cast<rlim_t>(open) + 8);
        ASSERT_TRUE(lowered.ok());
        std::vector<FileDescriptor> taken;
        for (FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.valid();
             fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
            taken.push_back(std::move(fd));
        }
        ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(send(client.get(), ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        // The log's file keeps a descriptor in reserve for such times.
        EXPECT_TRUE(zuvtest::waitFor(
            [&] {
                lines = log.lines("at the limit of open files or memory");
                return !lines.empty();
            },
            std::chrono::seconds(20)));
    }
    pollfd answered{ client.get(), POLLIN, 0 };
    EXPECT_EQ(poll(&answered, 1, 20000), 1) << "no answer once descriptors were free";
    char buf[512] = {};
    const ssize_t got = recv(client.get(), buf, sizeof(buf) - 1, 0);
    EXPECT_TRUE(got > 0 && startsWith(std::string(buf, static_cast<std::size_t>(got)), "HTTP/1.1 404")) << buf;
    s.stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - starts).count();
    lines = log.lines("at the limit of open files or memory");
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2);
    std::size_t failures = 0;
    for (const std::string& line : lines) {
        const std::size_t at = line.find("HTTP server: refused ");
        ASSERT_NE(at, std::string::npos) << line;
        failures += std::stoul(line.substr(at + 21));
    }
    EXPECT_GT(failures, lines.size()) << "each failure had a line of its own";
    printf("%zu failures told in %zu lines in %.1f s\n", failures, lines.size(), seconds);
}

// Refusals from more addresses than a line names: the first refusal is told
// at once, the others when the time to tell comes (here at the stop); that
// line names the sixteen addresses refused most, most first, and sums the
// others, and the count is whole. Refusals from still more addresses are
// summed without being kept apart, so a flood from many addresses keeps
// little.
TEST(RefusalLog, ALineNamesTheAddressesRefusedMostAndSumsTheRest) {
    captured_log log(LOG_INFO);
    {
        refusal_log refusals(std::chrono::hours(1));
        // Address a is refused a + 1 times, the last address first.
        for (int a = 99; a >= 0; --a) {
            for (int i = 0; i <= a; ++i) {
                refusals.refused("thing(s) at the limit of a test", "10.0.0." + std::to_string(a));
            }
        }
        refusals.stop();
    }
    const std::vector<std::string> lines = log.lines("HTTP server: refused ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(endsWith(lines[0], "HTTP server: refused 1 thing(s) at the limit of a test: 1 from 10.0.0.99"))
        << lines[0];
    // 10.0.0.99 has 99 left, as has 10.0.0.98, told before it.
    std::string named = ": 99 from 10.0.0.99";
    std::size_t sum = 99;
    for (int a = 98; a > 83; --a) {
        named += ", " + std::to_string(a + 1) + " from 10.0.0." + std::to_string(a);
        sum += static_cast<std::size_t>(a + 1);
    }
    EXPECT_TRUE(endsWith(lines[1], "HTTP server: refused 5049 thing(s) at the limit of a test" + named + " and " +
                                       std::to_string(5049 - sum) + " from other addresses"))
        << lines[1];
    EXPECT_EQ(zuvtest::refusedIn(lines), 5050u);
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
    webserver ownThreads(
        create_webserver(0).bind_address("127.0.0.1").start_method(http::http_utils::THREAD_PER_CONNECTION));
    EXPECT_FALSE(ownThreads.start());
    EXPECT_EQ(ownThreads.start_failure(), "thread-per-connection is not supported");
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
