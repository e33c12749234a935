// Requests per second on GET /commands through the API server (a quick
// resource: the library's polling threads answer it themselves), with
// keep-alive loopback clients on several threads.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "APIServer.h"
#include "Commands.h"
#include "Registrations.h"

namespace {

APIServer* server() {
    // Built on first use. Up to 16 benchmark threads may arrive here together; initialization of a
    // local static lets one of them start the server while the others wait. Port 0 lets the kernel
    // choose a free port, which clients learn from GetPort.
    static std::unique_ptr<APIServer> s = [] {
        RegisterBuiltInCommands(CommandManager::INSTANCE);
        auto a = std::make_unique<APIServer>(0, "127.0.0.1");
        a->Init();
        a->Start();
        return a;
    }();
    return s.get();
}

class Client {
public:
    explicit Client(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        // Sends each small request at once instead of letting the kernel hold it back to merge it
        // with later data.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Client() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    bool ok() const { return m_fd >= 0; }

    // One request; false when the answer was not a complete 200.
    bool get(const std::string& path) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(m_fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            return false;
        }
        // The buffer lives for one call, so an answer must be read to its end here; leftover bytes
        // would be taken for the start of the next one.
        std::string buf;
        char tmp[65536];
        std::size_t headerEnd = std::string::npos;
        std::size_t need = 0;
        for (;;) {
            ssize_t n = recv(m_fd, tmp, sizeof(tmp), 0);
            if (n <= 0) {
                return false;
            }
            buf.append(tmp, static_cast<std::size_t>(n));
            if (headerEnd == std::string::npos) {
                headerEnd = buf.find("\r\n\r\n");
                if (headerEnd == std::string::npos) {
                    continue;
                }
                const char* cl = strcasestr(buf.c_str(), "Content-Length:");
                if (cl == nullptr) {
                    return false;
                }
                // Total size of the answer: with the blank line found at 150 and a length of 1000,
                // 150 + 4 + 1000 = 1154 bytes. The 15 skips "Content-Length:", and strtoul skips
                // the space after it. An answer without that header counts as failed.
                need = headerEnd + 4 + std::strtoul(cl + 15, nullptr, 10);
            }
            if (buf.size() >= need) {
                // The status code follows the nine characters of "HTTP/1.1 ".
                return buf.compare(9, 3, "200") == 0;
            }
        }
    }

private:
    int m_fd = -1;
};

void BM_GetCommands(benchmark::State& state) {
    Client c(server()->GetPort());
    if (!c.ok()) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (auto _ : state) {
        if (!c.get("/commands")) {
            state.SkipWithError("bad answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because a client mostly sleeps in recv while server threads do the work, which
// its own CPU time would not show.
BENCHMARK(BM_GetCommands)->ThreadRange(1, 16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
