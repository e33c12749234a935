// How many received E1.31 packets per second the network input bridge
// stores without losing one: 1,000 universes at 40 frames per second is
// 40,000 packets per second.
//
// The program moves itself into a network namespace of its own (it must run
// as root) so that the bridge's sockets never see the host's network; the
// datagrams go over that namespace's loopback interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "Sequence.h"
#include "common.h"
#include "e131bridge.h"
#include "log.h"
#include "settings.h"

namespace {

// One input row covers all of these universes, numbered 1 to 1000, which at 512 channels each
// makes 512,000 channels.
constexpr int UNIVERSES = 1000;
constexpr int CHANNELS = 512;

// Builds one 638-byte data packet: 126 header bytes, then the channel values. Fields not written
// stay zero from the string's fill, including the start code at offset 125. Multi-byte fields are
// big-endian, hence put16.
std::string E131Packet(int universe, int sequence) {
    std::string p(126 + CHANNELS, '\0');
    auto put16 = [&p](size_t at, int v) {
        p[at] = (char)((v >> 8) & 0xFF);
        p[at + 1] = (char)(v & 0xFF);
    };
    put16(0, 0x0010);
    memcpy(&p[4], "ASC-E1.17", 9);
    // The low 12 bits of each such field hold the length from the field itself to the packet's
    // end, under the flags 0x7. Here 638 - 16 = 622, giving 0x726E; the fields at 38 and 115 hold
    // 600 and 523 in the same way. A change to the header size must change all three.
    put16(16, 0x7000 | (CHANNELS + 110));
    p[21] = 4;
    put16(38, 0x7000 | (CHANNELS + 88));
    p[43] = 2;
    p[111] = (char)sequence;
    put16(113, universe);
    put16(115, 0x7000 | (CHANNELS + 11));
    p[117] = 2;
    p[118] = (char)0xA1;
    put16(121, 1);
    // The count includes the start code in front of the channels, so it is 513 for 512 channels.
    put16(123, CHANNELS + 1);
    for (int i = 0; i < CHANNELS; i++) {
        p[126 + i] = (char)(universe + i + sequence);
    }
    return p;
}

// Sums the bridge's own per-universe counters, skipping rows whose id is not an integer. The
// counts are read as text and parsed. They run on across benchmarks, so a caller needs the
// difference between two readings.
long TotalPackets() {
    long total = 0;
    const Json::Value stats = GetE131UniverseBytesReceived();
    for (const auto& r : stats["universes"]) {
        if (r["id"].isInt()) {
            total += std::stol(r["packetsReceived"].asString());
        }
    }
    return total;
}

struct BridgeSetup {
    BridgeSetup() {
        ZUVLogger::INSTANCE.SetAllLevel(LOG_WARN);
        dir = std::filesystem::temp_directory_path() / ("zuv-bridge-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir / "config");
        setZUVMediaDir(dir.string());
        // Unicast universes: no multicast groups to join.
        std::string rows = R"({"active":1,"id":1,"universeCount":)" + std::to_string(UNIVERSES) +
                           R"(,"startChannel":1,"channelCount":512,"type":1}])";
        // The configuration has to be on disk, and the global sequence set, before
        // Bridge_Initialize runs. The "]" that ends rows closes the universes array opened in this
        // format string.
        FILE* f = fopen((dir / "config/ci-universes.json").c_str(), "w");
        fprintf(f, R"({"channelInputs":[{"type":"universes","enabled":1,"universes":[%s}]})", rows.c_str());
        fclose(f);
        seq = std::make_unique<Sequence>();
        sequence = seq.get();
        Bridge_Initialize(reactor);
        for (int u = 1; u <= UNIVERSES; u++) {
            packets.push_back(E131Packet(u, 0));
        }
    }
    ~BridgeSetup() {
        Bridge_Shutdown();
        // The global is only a borrowed pointer to seq, so it is cleared before the members are
        // destroyed.
        sequence = nullptr;
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::unique_ptr<Sequence> seq;
    FDCallbackMap callbacks;
    // Holds a reference to callbacks and so must be declared after it.
    MapReactor reactor{ callbacks };
    std::vector<std::string> packets;
};

// Built on the first call and shared by both benchmarks. That call must come after main has
// entered the private namespace, since a socket belongs to the namespace it was created in.
BridgeSetup& Setup() {
    static BridgeSetup setup;
    return setup;
}

// The handler alone: one frame of 1,000 universes per iteration.
void BM_BridgeStoreE131Frame(benchmark::State& state) {
    BridgeSetup& s = Setup();
    uint8_t seq = 0;
    for (auto _ : state) {
        // All 1,000 packets of a frame carry the same number, so each universe sees it rise by one
        // per frame, wrapping from 255 to 0.
        seq++;
        for (auto& p : s.packets) {
            p[111] = (char)seq;
            Bridge_StoreData(reinterpret_cast<const uint8_t*>(p.data()), (int)p.size(), GetTimeMS());
        }
    }
    state.SetItemsProcessed(state.iterations() * UNIVERSES);
}
BENCHMARK(BM_BridgeStoreE131Frame)->Unit(benchmark::kMicrosecond);

// Through the socket and the receive callback, as the main loop runs it:
// each iteration sends a burst of datagrams to the bridge's E1.31 port and
// drains it; any datagram not stored fails the run.
void BM_BridgeReceiveE131(benchmark::State& state) {
    BridgeSetup& s = Setup();
    const int burst = (int)state.range(0);
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(E131_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int bridgeFd = -1;
    // The bridge's socket is found by its bound local port among the descriptors registered with
    // the reactor.
    for (auto& [fd, cb] : s.callbacks) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        if (getsockname(fd, (sockaddr*)&a, &len) == 0 && ntohs(a.sin_port) == E131_PORT) {
            bridgeFd = fd;
        }
    }
    if (bridgeFd < 0) {
        state.SkipWithError("no E1.31 socket");
        return;
    }
    // Both arrays keep their size for the whole run, because each message header points into iov,
    // which in turn points into the shared packets.
    std::vector<mmsghdr> msgs(burst);
    std::vector<iovec> iov(burst);
    long before = TotalPackets();
    long sent = 0;
    int next = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; i++) {
            std::string& p = s.packets[(next + i) % UNIVERSES];
            iov[i] = { p.data(), p.size() };
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof(to);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Bursts walk round the universes: with 256, the fourth starts at index 768 and wraps to 0
        // after 999, and the next starts at 24.
        next = (next + burst) % UNIVERSES;
        int n = sendmmsg(tx, msgs.data(), burst, 0);
        // sendmmsg may accept fewer than asked or return -1; only accepted datagrams count as
        // sent, so a short send is not taken for a loss.
        sent += n > 0 ? n : 0;
        s.callbacks[bridgeFd](bridgeFd);
    }
    close(tx);
    long stored = TotalPackets() - before;
    if (stored != sent) {
        state.SkipWithError(("lost " + std::to_string(sent - stored) + " of " + std::to_string(sent)).c_str());
    }
    state.SetItemsProcessed(stored);
    state.counters["lost"] = (double)(sent - stored);
}
BENCHMARK(BM_BridgeReceiveE131)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

// unshare moves only the calling thread, and threads started later inherit the namespace, so this
// has to run first in main.
bool EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET)");
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    strcpy(req.ifr_name, "lo");
    // A new namespace starts with its loopback interface down. The current flags are read first so
    // that setting IFF_UP keeps the others.
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (!EnterPrivateNetwork()) {
        fprintf(stderr, "bridge_bench needs a private network namespace (run as root)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
