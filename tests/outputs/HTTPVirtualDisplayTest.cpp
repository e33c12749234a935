// The HTTP preview display against real clients: curl and plain sockets on
// the loopback interface of the test's own network namespace.
#include "HTTPVirtualDisplay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sstream>
#include <sys/syscall.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChannelLimits.h"
#include "Warnings.h"
#include "outputs/VirtualDisplayTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "version.h"

using zuvtest::parseJson;
using zuvtest::PreviewMedia;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PORT = 32328;

// Long enough for a loaded machine running the suite under sanitizers.
constexpr std::chrono::milliseconds WAIT = std::chrono::seconds(10);

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = WAIT) {
    return zuvtest::waitFor(condition, timeout);
}

// An HTTP response in chunked encoding taken apart by hand, as it comes:
// the head, then the contents of every complete chunk. A last chunk cut
// short is left for more bytes.
class ChunkedDecoder {
public:
    void add(const char* bytes, size_t n) {
        m_raw.append(bytes, n);
        parse();
    }
    const std::string& head() const { return m_head; }
    const std::vector<std::string>& chunks() const { return m_chunks; }
    bool badFraming() const { return m_bad; }

private:
    void parse() {
        if (m_head.empty()) {
            const size_t end = m_raw.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            m_head = m_raw.substr(0, end + 4);
            m_at = end + 4;
        }
        while (!m_bad && m_at < m_raw.size()) {
            const size_t eol = m_raw.find("\r\n", m_at);
            if (eol == std::string::npos) {
                return;
            }
            const std::string size = m_raw.substr(m_at, eol - m_at);
            if (size.empty() || size.size() > 8 || size.find_first_not_of("0123456789abcdef") != std::string::npos ||
                (size.size() > 1 && size[0] == '0')) {
                m_bad = true;
                return;
            }
            const size_t length = std::stoul(size, nullptr, 16);
            if (m_raw.size() < eol + 2 + length + 2) {
                return;
            }
            if (m_raw.compare(eol + 2 + length, 2, "\r\n") != 0) {
                m_bad = true;
                return;
            }
            m_chunks.push_back(m_raw.substr(eol + 2, length));
            m_at = eol + 2 + length + 2;
        }
    }

    std::string m_raw;
    size_t m_at = 0;
    std::string m_head;
    std::vector<std::string> m_chunks;
    bool m_bad = false;
};

ChunkedDecoder decodeChunked(const std::string& raw) {
    ChunkedDecoder d;
    d.add(raw.data(), raw.size());
    return d;
}

// The id of an event; -1 when it is not one.
long eventId(const std::string& event) {
    const size_t idEnd = event.find("\r\n");
    const size_t data = event.find("\r\nevent: message\r\ndata: ");
    if (event.rfind("id: ", 0) != 0 || idEnd == std::string::npos || data != idEnd || event.size() < 4 ||
        event.compare(event.size() - 4, 4, "\r\n\r\n") != 0 ||
        event.find_first_of("\r\n", data + 25) != event.size() - 4) {
        return -1;
    }
    const std::string id = event.substr(4, idEnd - 4);
    return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos ? std::stol(id) : -1;
}

// The text after `before` up to `after`; empty when not there.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
    const size_t from = text.find(before);
    if (from == std::string::npos) {
        return std::string();
    }
    const size_t to = text.find(after, from + before.size());
    return to == std::string::npos ? std::string() : text.substr(from + before.size(), to - from - before.size());
}

std::string eventData(const std::string& event) {
    const size_t from = event.find("data: ") + 6;
    return event.substr(from, event.size() - 4 - from);
}

// A client on a plain socket that reads what it is sent. A viewer sends its
// request first, as a browser does; an idle one sends nothing.
class StreamClient {
public:
    explicit StreamClient(int receiveBuffer = 0, int port = PORT, bool viewer = true) :
        m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer) {
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
        if (viewer && m_connected) {
            send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        }
    }
    ~StreamClient() { close(); }
    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }

    void send(const std::string& text) { ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // Reads what is there; false at the end of the stream.
    bool poll() {
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n > 0) {
                m_decoder.add(buf, static_cast<size_t>(n));
            } else {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    m_ended = true;
                }
                return !m_ended;
            }
        }
    }
    const ChunkedDecoder& decoded() const { return m_decoder; }
    // False also when the server closes the connection first.
    bool waitForHead() {
        waitFor([&] { return !poll() || !m_decoder.head().empty(); });
        return !m_decoder.head().empty();
    }
    bool waitForEvents(size_t count) {
        return waitFor([&] {
            poll();
            return m_decoder.chunks().size() >= count;
        });
    }
    // Reads until the server closes the connection.
    bool waitForEnd() {
        return waitFor([&] {
            poll();
            return m_ended;
        });
    }
    const std::vector<std::string>& events() const { return m_decoder.chunks(); }
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    // Closes with a reset instead of an orderly end.
    void reset() {
        linger l{ 1, 0 };
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close();
    }

private:
    int m_fd;
    bool m_connected = false;
    bool m_ended = false;
    ChunkedDecoder m_decoder;
};

// How a thread of this process named `name` waits now, read from the
// kernel's record of its blocking system call: -2 while it is not blocked
// in poll (or there is no such thread), -1 in poll without a timeout,
// otherwise the timeout in milliseconds it asked for.
long previewPollTimeoutOf(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        return -2;
    }
    long result = -2;
    while (dirent* e = readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm = zuvtest::readFile(task + "/comm");
        if (comm != name + "\n") {
            continue;
        }
        std::istringstream call(zuvtest::readFile(task + "/syscall"));
        long number = -1;
        std::string fds, count, third;
        if (!(call >> number >> fds >> count >> third)) {
            continue;
        }
#if defined(__NR_poll)
        if (number == __NR_poll) {
            // The timeout is an int in the third argument.
            result = static_cast<int>(std::stoull(third, nullptr, 16));
        }
#endif
        if (number == __NR_ppoll) {
            // No timespec means no timeout; a timed ppoll counts as timed.
            result = std::stoull(third, nullptr, 16) == 0 ? -1 : 1;
        }
    }
    closedir(dir);
    return result;
}

class HTTPVirtualDisplayTest : public ::testing::Test {
protected:
    // A preview of 100 x 50 with its pixels on a row at y 0 from x 3 on,
    // pixel i reading channels 3 i to 3 i + 2.
    bool start(int pixels, const std::string& config = "{}") {
        std::string map = "100,50\n";
        for (int i = 0; i < pixels; ++i) {
            map += std::to_string(3 + i % 97) + "," + std::to_string(i / 97) + "," + std::to_string(3 * i) + ",3,RGB\n";
        }
        media.writeMap(map);
        output = std::make_unique<HTTPVirtualDisplayOutput>(0, 3 * pixels);
        return output->Init(parseJson(config));
    }
    // One output frame.
    void frame(const std::vector<unsigned char>& values) {
        std::copy(values.begin(), values.end(), channels.begin());
        output->PrepData(channels.data());
        output->SendData(channels.data());
    }
    bool logged(const std::string& text) {
        return waitFor([&] { return media.logged().find(text) != std::string::npos; });
    }

    PreviewMedia media;
    std::vector<unsigned char> channels = std::vector<unsigned char>(ZUV_MAX_CHANNELS + 8, 0);
    std::unique_ptr<HTTPVirtualDisplayOutput> output;
};

} // namespace

TEST_F(HTTPVirtualDisplayTest, CurlGetsTheExactHeadAndChunks) {
    ASSERT_TRUE(start(2));
    zuvtest::TempDir dir;
    // One curl shows the bytes as they come, the other decodes the chunks
    // itself.
    zuvtest::ChildProcess raw({ "curl", "-sN", "--raw", "-i", "http://127.0.0.1:32328/any/path?x=1" }, dir.file("raw"));
    zuvtest::ChildProcess decoded({ "curl", "-sN", "http://127.0.0.1:32328/" }, dir.file("decoded"));
    // Both requests read and discarded: both clients are there. (curl shows
    // nothing before the first chunk.)
    ASSERT_TRUE(waitFor([&] {
        std::string log = media.logged();
        size_t first = log.find("Data read from socket");
        return first != std::string::npos && log.find("Data read from socket", first + 1) != std::string::npos;
    }));

    frame({ 255, 128, 0, 0, 0, 0 }); // the known one-pixel event
    frame({ 255, 128, 0, 0, 0, 0 }); // nothing changed: no chunk, but a number used
    frame({ 255, 128, 0, 0, 0, 255 });
    ASSERT_TRUE(waitFor([&] { return decodeChunked(zuvtest::readFile(dir.file("raw"))).chunks().size() >= 2; }));
    const ChunkedDecoder d = decodeChunked(zuvtest::readFile(dir.file("raw")));
    EXPECT_FALSE(d.badFraming());
    const std::string head = d.head();
    const std::vector<std::string>& chunks = d.chunks();

    // The date is the local time, e.g. "Sat Dec 12 18:54:44 UTC 2026".
    const std::string date = between(head, "\r\nDate: ", "\r\n");
    tm parsed{};
    const char* rest = strptime(date.c_str(), "%a %b %d %H:%M:%S", &parsed);
    ASSERT_NE(rest, nullptr) << date;
    const std::string zoneAndYear = rest; // " UTC 2026"
    const size_t space = zoneAndYear.rfind(' ');
    EXPECT_TRUE(zoneAndYear.size() > 6 && zoneAndYear[0] == ' ' && space == zoneAndYear.size() - 5 && space > 1 &&
                zoneAndYear.find_first_not_of("0123456789", space + 1) == std::string::npos)
        << date;
    EXPECT_EQ(head, PreviewResponseHead(date, getZUVVersion()));

    ASSERT_EQ(chunks.size(), 2u);
    const long first = eventId(chunks[0]);
    ASSERT_GE(first, 0) << chunks[0];
    EXPECT_EQ(chunks[0], "id: " + std::to_string(first) + "\r\nevent: message\r\ndata: /W0:030o\r\n\r\n");
    EXPECT_EQ(chunks[1], "id: " + std::to_string(first + 2) + "\r\nevent: message\r\ndata: 00/:040o\r\n\r\n");

    // curl's own decoding gives the same events back to back.
    const std::string both = chunks[0] + chunks[1];
    ASSERT_TRUE(waitFor([&] { return zuvtest::readFile(dir.file("decoded")).size() >= both.size(); }));
    EXPECT_EQ(zuvtest::readFile(dir.file("decoded")), both);
}

TEST_F(HTTPVirtualDisplayTest, ANewClientGetsEveryLitPixelWithTheOthers) {
    ASSERT_TRUE(start(3));
    StreamClient a;
    ASSERT_TRUE(a.waitForHead());
    frame({ 255, 0, 0, 0, 0, 0, 0, 0, 255 });
    ASSERT_TRUE(a.waitForEvents(1));
    EXPECT_EQ(eventData(a.events()[0]), "/00:030o|00/:050o");

    StreamClient b;
    ASSERT_TRUE(b.waitForHead());
    // The first frame after the new connection carries every pixel that is
    // not black, to both; the black one stays out.
    ASSERT_TRUE(waitFor([&] {
        frame({ 255, 0, 0, 0, 0, 0, 0, 0, 255 });
        b.poll();
        return !b.events().empty();
    }));
    ASSERT_TRUE(a.waitForEvents(2));
    EXPECT_EQ(eventData(b.events()[0]), "/00:030o|00/:050o");
    EXPECT_EQ(a.events()[1], b.events()[0]);
}

TEST_F(HTTPVirtualDisplayTest, ClosedClientsAreDroppedAndWithoutClientsNothingIsCounted) {
    ASSERT_TRUE(start(1));
    long last;
    {
        StreamClient a;
        ASSERT_TRUE(a.waitForHead());
        frame({ 10, 20, 30 });
        ASSERT_TRUE(a.waitForEvents(1));
        last = eventId(a.events()[0]);
    }
    EXPECT_TRUE(logged("Closing socket "));
    for (int i = 0; i < 5; ++i) {
        frame({ static_cast<unsigned char>(40 * i), 0, 0 });
    }
    StreamClient b;
    ASSERT_TRUE(b.waitForHead());
    frame({ 10, 20, 30 });
    ASSERT_TRUE(b.waitForEvents(1));
    EXPECT_EQ(eventId(b.events()[0]), last + 1);
}

// A daemon at rest must not wake: without clients both threads wait only
// for descriptors, and so does the watch thread once every client has
// spoken; a silent client makes it wait no longer than until that client
// can be dropped as idle.
TEST_F(HTTPVirtualDisplayTest, ThreadsWaitWithoutATimeoutUnlessAClientCanTurnIdle) {
    ASSERT_TRUE(start(1));
    EXPECT_TRUE(waitFor([] { return previewPollTimeoutOf("ZUV-HTTPVD-Con") == -1; }));
    EXPECT_TRUE(waitFor([] { return previewPollTimeoutOf("ZUV-HTTPVD-Sel") == -1; }));

    StreamClient viewer;
    ASSERT_TRUE(viewer.waitForHead());
    EXPECT_TRUE(logged("Data read from socket "));
    EXPECT_TRUE(waitFor([] { return previewPollTimeoutOf("ZUV-HTTPVD-Sel") == -1; }));
    EXPECT_EQ(previewPollTimeoutOf("ZUV-HTTPVD-Con"), -1);

    {
        StreamClient silent(0, PORT, false);
        ASSERT_TRUE(silent.waitForHead());
        long timeout = -2;
        EXPECT_TRUE(waitFor([&] {
            timeout = previewPollTimeoutOf("ZUV-HTTPVD-Sel");
            return timeout >= 0;
        }));
        EXPECT_LE(timeout, HTTPVirtualDisplayOutput::IDLE_CLIENT_MS);
        // Dropped as idle when due, with nothing else to wake the thread.
        EXPECT_TRUE(silent.waitForEnd());
    }
    EXPECT_TRUE(waitFor([] { return previewPollTimeoutOf("ZUV-HTTPVD-Sel") == -1; }));
    frame({ 10, 20, 30 });
    ASSERT_TRUE(viewer.waitForEvents(1));
}

TEST_F(HTTPVirtualDisplayTest, ClientsThatResetNeverKillTheProcess) {
    // A write to a reset connection raises SIGPIPE unless the sender says
    // otherwise; this process keeps the default action, which ends it.
    ASSERT_TRUE(start(50));
    StreamClient keeper;
    ASSERT_TRUE(keeper.waitForHead());
    for (int round = 0; round < 20; ++round) {
        StreamClient c;
        ASSERT_TRUE(c.waitForHead());
        c.reset();
        for (int f = 0; f < 5; ++f) {
            // Every frame differs from the one before.
            std::vector<unsigned char> values(150, static_cast<unsigned char>(4 * (round * 5 + f + 1)));
            frame(values);
        }
    }
    ASSERT_TRUE(keeper.waitForEvents(100));
    for (const std::string& e : keeper.events()) {
        ASSERT_GE(eventId(e), 0) << e;
    }
}

TEST_F(HTTPVirtualDisplayTest, AClientThatStopsReadingIsDroppedWithoutStallingFrames) {
    // Events of some 20 kB, every pixel changing every frame.
    const int pixels = 4000;
    const size_t frames = 600;
    ASSERT_TRUE(start(pixels));
    StreamClient reader;
    StreamClient stalled(4096);
    ASSERT_TRUE(reader.waitForHead());
    ASSERT_TRUE(stalled.waitForHead());

    // The reader keeps up; the frames wait for it, never for the other.
    std::atomic<size_t> received{ 0 };
    std::thread drain([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (received < frames && Clock::now() < deadline) {
            pollfd p{ reader.fd(), POLLIN, 0 };
            ::poll(&p, 1, 20);
            reader.poll();
            received = reader.events().size();
        }
    });
    for (size_t f = 0; f < frames; ++f) {
        std::vector<unsigned char> values(3 * pixels);
        for (int i = 0; i < 3 * pixels; ++i) {
            values[i] = static_cast<unsigned char>(((f + i) % 64) * 4);
        }
        frame(values);
        ASSERT_TRUE(waitFor([&] { return received + 20 >= f; }, std::chrono::seconds(30)));
    }
    drain.join();
    EXPECT_TRUE(logged("Dropping preview client on socket "));

    // Each got whole events in order; the dropped one up to where it
    // stopped, then the end of the stream.
    EXPECT_TRUE(stalled.waitForEnd());
    for (const StreamClient* c : { &reader, &stalled }) {
        EXPECT_FALSE(c->decoded().badFraming());
        const auto& events = c->events();
        ASSERT_FALSE(events.empty());
        for (size_t i = 1; i < events.size(); ++i) {
            ASSERT_EQ(eventId(events[i]), eventId(events[0]) + static_cast<long>(i)) << events[i].substr(0, 40);
        }
    }
    EXPECT_EQ(reader.events().size(), frames);
    EXPECT_LT(stalled.events().size(), frames);
}

TEST_F(HTTPVirtualDisplayTest, HundredsOfClientsComingAndGoing) {
    ASSERT_TRUE(start(2));
    StreamClient keeper;
    ASSERT_TRUE(keeper.waitForHead());
    // 250 staying connected: beyond the limit a connection is closed at
    // once. (One at a time: the listening queue holds only a few, and a
    // connection it drops waits a second to try again.)
    std::vector<std::unique_ptr<StreamClient>> crowd;
    size_t served = 0;
    for (int i = 0; i < 250; ++i) {
        crowd.push_back(std::make_unique<StreamClient>());
        ASSERT_TRUE(crowd.back()->connected());
        if (crowd.back()->waitForHead()) {
            ++served;
        }
    }
    EXPECT_EQ(served, HTTPVirtualDisplayOutput::MAX_CLIENTS - 1);
    EXPECT_TRUE(logged("Already 100 preview clients; closing a new connection"));

    // Some go in an orderly way, some with a reset, some after sending.
    for (size_t i = 0; i < crowd.size(); ++i) {
        if (i % 3 == 0) {
            crowd[i]->reset();
        } else if (i % 3 == 1) {
            crowd[i]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        }
    }
    frame({ 255, 255, 255, 0, 0, 0 });
    crowd.clear();

    // Room again for new viewers once the leavers are dropped, and the one
    // who stayed saw every change.
    std::unique_ptr<StreamClient> late;
    ASSERT_TRUE(waitFor([&] {
        late = std::make_unique<StreamClient>();
        return late->waitForHead();
    }));
    frame({ 255, 255, 255, 4, 0, 0 });
    ASSERT_TRUE(late->waitForEvents(1));
    EXPECT_EQ(eventData(late->events()[0]), "///:030o|100:040o");
    ASSERT_TRUE(keeper.waitForEvents(2));
    EXPECT_FALSE(keeper.decoded().badFraming());
}

// Connections that never send a request only hold places: the oldest makes
// room for a viewer at once, and all of them go after a few seconds.
TEST_F(HTTPVirtualDisplayTest, IdleConnectionsNeverLockViewersOut) {
    ASSERT_TRUE(start(1));
    std::vector<std::unique_ptr<StreamClient>> idle;
    for (size_t i = 0; i < HTTPVirtualDisplayOutput::MAX_CLIENTS; ++i) {
        idle.push_back(std::make_unique<StreamClient>(0, PORT, false));
        ASSERT_TRUE(idle.back()->waitForHead()) << i;
    }
    // A viewer gets in as soon as an idle connection can go (the newest ones
    // get a moment to send their request).
    std::unique_ptr<StreamClient> viewer;
    ASSERT_TRUE(waitFor(
        [&] {
            viewer = std::make_unique<StreamClient>();
            return viewer->waitForHead();
        },
        std::chrono::seconds(60)));
    frame({ 10, 20, 30 });
    ASSERT_TRUE(viewer->waitForEvents(1));

    EXPECT_TRUE(waitFor(
        [&] {
            bool allEnded = true;
            for (auto& c : idle) {
                allEnded = !c->poll() && allEnded;
            }
            return allEnded;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(logged("Dropping preview client on socket "));
    frame({ 40, 50, 60 });
    ASSERT_TRUE(viewer->waitForEvents(2));
    EXPECT_FALSE(viewer->decoded().badFraming());
}

TEST_F(HTTPVirtualDisplayTest, DescriptorsAbove1024Work) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit more = old;
    more.rlim_cur = std::min<rlim_t>(old.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    ASSERT_GE(more.rlim_cur, 2048u) << "needs a descriptor limit of at least 2048";
    std::vector<int> filler;
    while (filler.size() < 1100) {
        filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }

    ASSERT_TRUE(start(1));
    {
        StreamClient a;
        ASSERT_GT(a.fd(), 1024);
        ASSERT_TRUE(a.waitForHead());
        a.send("hello");
        ASSERT_TRUE(logged("Data read from socket "));
        frame({ 255, 0, 0 });
        ASSERT_TRUE(a.waitForEvents(1));
    }
    ASSERT_TRUE(logged("Closing socket "));
    EXPECT_GT(std::atoi(between(media.logged(), "Closing socket ", ", connection 0").c_str()), 1024);
    output.reset();
    for (int fd : filler) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST(HTTPVirtualDisplay, InitFailuresAreLogged) {
    struct Case {
        const char* map; // null: none
        const char* config;
        const char* logged;
    };
    const Case cases[] = {
        { nullptr, "{}", "Error, unable to initialize pixel map\n" },
        { "100,50\n", R"({"port":"web"})", "Invalid HTTPVirtualDisplay configuration: 'port' is not a number" },
        { "100,50\n", R"({"port":70000})", "Invalid HTTPVirtualDisplay configuration" },
        { "300000,1\n", "{}", "too large to stream" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        PreviewMedia m;
        if (c.map) {
            m.writeMap(c.map);
        }
        HTTPVirtualDisplayOutput out(0, 3);
        EXPECT_FALSE(out.Init(parseJson(c.config)));
        EXPECT_NE(m.logged().find(c.logged), std::string::npos) << m.logged();
    }
}

TEST_F(HTTPVirtualDisplayTest, ServesOnTheConfiguredPortUnlessAnotherHoldsIt) {
    // A port no other test uses, so no old connection holds it.
    ASSERT_TRUE(start(1, R"({"port":32401})"));
    {
        StreamClient c(0, 32401);
        EXPECT_TRUE(c.waitForHead());
    }
    output.reset();

    // The holder does not share the port.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(32402);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_FALSE(start(1, R"({"port":32402})"));
    EXPECT_NE(media.logged().find("Could not bind socket: Address already in use\n"), std::string::npos);
    close(holder);
}

// A port the daemon serves already is refused with a warning naming the
// output and its file: the API's (a preview there would leave the daemon
// without its API) and another preview's (the port is shared, and browsers
// would reach one of the two at random). The first preview serves on.
TEST_F(HTTPVirtualDisplayTest, PortsTheDaemonServesAlreadyAreRefusedWithAWarning) {
    ASSERT_TRUE(start(1, R"({"port":32403})"));
    struct Case {
        const char* config;
        const char* warning;
    };
    const Case cases[] = {
        { R"({"port":32322})", "HTTPVirtualDisplay output in /media/config/co-other.json: port 32322 is the port of "
                               "the daemon's HTTP API - preview not started" },
        { R"({"port":32403})", "HTTPVirtualDisplay output in /media/config/co-other.json: port 32403 is the port of "
                               "another HTTPVirtualDisplay output - preview not started" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        HTTPVirtualDisplayOutput second(0, 3);
        second.SetConfigFile("/media/config/co-other.json");
        EXPECT_FALSE(second.Init(parseJson(c.config)));
        const auto warnings = WarningHolder::GetWarnings();
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end());
        WarningHolder::RemoveWarning(c.warning);
    }
    {
        StreamClient client(0, 32403);
        EXPECT_TRUE(client.waitForHead());
        frame({ 255, 0, 0 });
        EXPECT_TRUE(client.waitForEvents(1));
    }

    // Once the first is gone its port is free again.
    output.reset();
    HTTPVirtualDisplayOutput next(0, 3);
    EXPECT_TRUE(next.Init(parseJson(R"({"port":32403})")));
}
