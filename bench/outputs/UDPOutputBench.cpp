// CPU cost of sending 1,000 E1.31 universes a frame through the UDP output
// into a veth sink, threaded and not, and whether 1,000 universes at 40 fps
// arrive without loss. The program moves itself into a private network
// namespace first (root needed) and sends only to a peer namespace it made.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "ChannelOutput.h"
#include "Plugin.h"
#include "PluginManager.h"
#include "common.h"
#include "ping.h"

namespace {

constexpr int UNIVERSES = 1000;
// Set by SetUpNamespaces once the unshare has worked; Receiver opens the namespace by this name
// and TearDownNamespaces deletes it. Process 4321 gets zuvbench-4321, so runs side by side don't
// collide in /var/run/netns, which they share.
std::string peerName;
const std::string localIf = "zbench0";
const std::string peerIf = "zbench1";
const std::string localAddress = "10.97.0.1";
const std::string peerAddress = "10.97.0.2";

// Runs the command through a shell, so redirections and || work in it. True only for exit status
// 0.
bool Sh(const std::string& c) {
    return system(c.c_str()) == 0;
}

// The unshare has to come first: the link, address and route commands would otherwise change the
// host's own network. It moves only the calling thread, and threads started later inherit the new
// namespace, so this must run before any output starts a sender thread. The command chain stops at
// the first failure and leaves what it has made so far for TearDownNamespaces.
bool SetUpNamespaces() {
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET) (run as root)");
        return false;
    }
    peerName = "zuvbench-" + std::to_string(getpid());
    return Sh("ip link set lo up") && Sh("ip netns add " + peerName) &&
           Sh("ip link add " + localIf + " type veth peer name " + peerIf + " netns " + peerName) &&
           Sh("ip addr add " + localAddress + "/24 dev " + localIf) && Sh("ip link set " + localIf + " up") &&
           Sh("ip netns exec " + peerName + " ip addr add " + peerAddress + "/24 dev " + peerIf) &&
           Sh("ip netns exec " + peerName + " ip link set " + peerIf + " up") &&
           ping(peerAddress, 2000) > 0; // resolves the neighbour before the first frame
}

// Removing the peer namespace takes its end of the veth pair along, and with that the local end.
// Errors are hidden and ignored, because main also calls this after a setup that failed before the
// namespace existed.
void TearDownNamespaces() {
    Sh("ip netns del " + peerName + " 2>/dev/null");
}

// Sums the CPU time of all threads of the process, so work the output does on its own sender
// threads is counted too; a per-thread clock would make the threaded runs look cheaper than they
// are.
double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// type 0: every universe to its multicast group; type 1: to `controllers`
// unicast addresses (all the peer, by distinct host routes it answers for).
ChannelOutput* MakeOutput(int type, int controllers, bool threaded) {
    // Null when the plug-in is not found or is of another kind; both benchmarks then skip with an
    // error. Otherwise the caller owns the output and has to close and delete it.
    auto* plugin = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("UDPOutput", "zuv-co-UDPOutput"));
    if (!plugin) {
        return nullptr;
    }
    ChannelOutput* out = plugin->createChannelOutput(0, 0);
    Json::Value config;
    config["type"] = "universes";
    config["enabled"] = 1;
    config["threaded"] = threaded ? 1 : 0;
    config["interface"] = localIf;
    Json::Value& universes = config["universes"];
    // For unicast, `controllers` must divide 1,000 evenly, or fewer universes go out than the
    // counters divide by. With 10 controllers each entry covers 100 universes, and entry t = 3
    // starts at universe 301 and channel 153,601. Multicast makes one entry of 1,000.
    int perTarget = type == 0 ? UNIVERSES : UNIVERSES / controllers;
    for (int t = 0; t < UNIVERSES / perTarget; t++) {
        Json::Value u;
        u["type"] = type;
        u["id"] = t * perTarget + 1;
        u["universeCount"] = perTarget;
        u["channelCount"] = 512;
        u["startChannel"] = t * perTarget * 512 + 1;
        u["monitor"] = 0;
        if (type == 1) {
            u["address"] =
                t == 0 ? peerAddress : "10.97." + std::to_string(1 + t / 250) + "." + std::to_string(1 + t % 250);
        }
        universes.append(u);
    }
    out->Init(config);
    return out;
}

// Touches one channel in 64, which is 8 in each universe, and shifts them with the frame number,
// so every universe differs from the frame before at little cost.
void Fill(std::vector<unsigned char>& channels, int frame) {
    for (size_t i = 0; i < UNIVERSES * 512; i += 64) {
        channels[i] = static_cast<unsigned char>(frame + i);
    }
}

void BM_E131Frame(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const int controllers = static_cast<int>(state.range(1));
    const bool threaded = state.range(2) != 0;
    ChannelOutput* out = MakeOutput(type, controllers, threaded);
    if (!out) {
        state.SkipWithError("UDP output plug-in not found");
        return;
    }
    std::vector<unsigned char> channels(8388608);
    int frame = 0;
    double cpu = 0;
    for (auto _ : state) {
        // Filled before the CPU clock is read, so the cpu counters leave it out; the library's own
        // time per iteration still includes it.
        Fill(channels, frame++);
        double before = ProcessCpuSeconds();
        out->PrepData(channels.data());
        out->SendData(channels.data());
        cpu += ProcessCpuSeconds() - before;
    }
    // 0.5 CPU seconds over 1,000 iterations gives 500 us a frame and 0.5 us a universe.
    state.counters["cpu_us_per_frame"] = benchmark::Counter(cpu * 1e6 / state.iterations());
    state.counters["cpu_us_per_universe"] = benchmark::Counter(cpu * 1e6 / state.iterations() / UNIVERSES);
    out->Close();
    delete out;
}
// (type, controllers, threaded)
BENCHMARK(BM_E131Frame)
    ->ArgNames({ "unicast", "controllers", "threaded" })
    ->Args({ 0, 1, 0 })
    ->Args({ 0, 1, 1 })
    ->Args({ 1, 1, 0 })
    ->Args({ 1, 1, 1 })
    ->Args({ 1, 10, 0 })
    ->Args({ 1, 10, 1 })
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A receiver in the peer namespace counting E1.31 datagrams.
class Receiver {
public:
    // setns moves only the calling thread, so a short-lived thread enters the peer namespace and
    // makes the socket there. A socket stays in the namespace it was created in, which lets Run
    // use it from a thread outside. The join makes sure m_fd is set and the port bound before Run
    // starts and before the first frame is sent.
    Receiver() {
        std::thread t([this]() {
            int ns = open(("/var/run/netns/" + peerName).c_str(), O_RDONLY | O_CLOEXEC);
            // m_fd then stays -1. poll ignores a negative descriptor and times out, so Run counts
            // nothing.
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
                return;
            }
            close(ns);
            m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // A frame arrives as a burst of 1,000 datagrams, which must wait here while the reader
            // is not scheduled. The FORCE option goes past the system's rmem_max limit and needs
            // CAP_NET_ADMIN.
            int size = 64 * 1024 * 1024;
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(5568);
            bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        });
        t.join();
        m_thread = std::thread([this]() { Run(); });
    }
    // Run sees the flag after at most one 50 ms poll timeout. The join has to come before the
    // close, or the thread could poll a closed descriptor.
    ~Receiver() {
        m_run = false;
        m_thread.join();
        close(m_fd);
    }
    long count() const { return m_count; }

private:
    // Takes up to 64 datagrams a call. Each slot of 700 bytes holds a full E1.31 packet of 638.
    // The message headers point into iov and buffers, so neither vector may be resized after this
    // setup.
    void Run() {
        std::vector<char> buffers(64 * 700);
        std::vector<mmsghdr> msgs(64);
        std::vector<iovec> iov(64);
        for (int i = 0; i < 64; i++) {
            iov[i] = { buffers.data() + i * 700, 700 };
            memset(&msgs[i], 0, sizeof(mmsghdr));
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (m_run) {
            pollfd p = { m_fd, POLLIN, 0 };
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int n = recvmmsg(m_fd, msgs.data(), 64, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                m_count += n;
            }
        }
    }
    int m_fd = -1;
    std::atomic<bool> m_run{ true };
    // Written by the receiver thread and read through count() while that thread is still running,
    // hence atomic.
    std::atomic<long> m_count{ 0 };
    std::thread m_thread;
};

// 1,000 unicast universes to one controller at 40 fps for 5 seconds.
void BM_E131Sustained40fps(benchmark::State& state) {
    const bool threaded = state.range(0) != 0;
    ChannelOutput* out = MakeOutput(1, 1, threaded);
    if (!out) {
        state.SkipWithError("UDP output plug-in not found");
        return;
    }
    std::vector<unsigned char> channels(8388608);
    constexpr int FRAMES = 200;
    long sent = 0, received = 0;
    double cpu = 0;
    for (auto _ : state) {
        // A new receiver for each iteration starts its count at zero.
        Receiver receiver;
        auto next = std::chrono::steady_clock::now();
        double before = ProcessCpuSeconds();
        for (int f = 0; f < FRAMES; f++) {
            Fill(channels, f);
            out->PrepData(channels.data());
            out->SendData(channels.data());
            sent += UNIVERSES;
            // Deadlines advance from the planned time, not from now, so a late frame does not push
            // back those after it: if one takes 30 ms, the next has 20 ms left. 200 steps of 25 ms
            // make the 5 seconds.
            next += std::chrono::microseconds(25000);
            std::this_thread::sleep_until(next);
        }
        cpu += ProcessCpuSeconds() - before;
        // Gives datagrams still on their way time to be counted before they pass for lost; the CPU
        // time has been taken already.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        received += receiver.count();
    }
    state.counters["sent"] = benchmark::Counter(sent);
    state.counters["received"] = benchmark::Counter(received);
    state.counters["lost"] = benchmark::Counter(sent - received);
    // Includes the receiver thread's own work.
    state.counters["cpu_ms_per_frame_incl_receiver"] = benchmark::Counter(cpu * 1e3 / (FRAMES * state.iterations()));
    out->Close();
    delete out;
}
BENCHMARK(BM_E131Sustained40fps)
    ->ArgNames({ "threaded" })
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!SetUpNamespaces()) {
        TearDownNamespaces();
        return 1;
    }
    // Further controller addresses lie behind the peer, which drops what it
    // receives for them: a sink.
    Sh("ip route add 10.97.0.0/16 via " + peerAddress + " 2>/dev/null || true");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TearDownNamespaces();
    return 0;
}
