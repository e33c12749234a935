// The sync service's two hot paths: the position announcement the
// channel-output thread makes every frame of a sending system, and the
// receive handler draining control packets.
//
// The program moves itself into a network namespace of its own (it must run
// as root) so that nothing it sends leaves it; packets go over that
// namespace's loopback interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "MultiSync.h"
#include "log.h"
#include "settings.h"

namespace {

bool enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req;
    memset(&req, 0, sizeof(req));
    strcpy(req.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    close(fd);
    return ok;
}

// Every frame of a sending system: hooks, thinning, and one packet in ten
// frames to one unicast remote.
void BM_SequencePositionEveryFrame(benchmark::State& state) {
    SetSetting("MultiSyncEnabled", 1);
    SetSetting("MultiSyncRemotes", "127.0.0.2");
    MultiSync ms;
    if (!ms.Init()) {
        state.SkipWithError("Init failed");
        return;
    }
    // Nobody listens on 127.0.0.2; the packets are dropped by the kernel.
    ms.SendSeqSyncStartPacket("bench.vseq");
    int frame = 0;
    for (auto _ : state) {
        ms.SendSeqSyncPacket("bench.vseq", frame, frame * 0.025f);
        ++frame;
    }
    state.SetItemsProcessed(state.iterations());
    ms.ShutdownSync();
}
BENCHMARK(BM_SequencePositionEveryFrame);

// Pings received and counted, in batches of the given size.
void BM_ReceivePings(benchmark::State& state) {
    SetSetting("MultiSyncEnabled", 0);
    MultiSync ms;
    if (!ms.Init()) {
        state.SkipWithError("Init failed");
        return;
    }
    int room = 16 * 1024 * 1024;
    setsockopt(ms.GetControlSocket(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
    PingPacket ping;
    ping.hostname = "bench";
    uint8_t packet[CTRL_PKT_BUFFER_SIZE] = {};
    const size_t length = BuildPingPacket(packet, sizeof(packet), ping);
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(MULTISYNC_PORT);
    to.sin_addr.s_addr = htonl(0x7F000002);
    const int batch = (int)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < batch; ++i) {
            sendto(tx, packet, length, 0, (sockaddr*)&to, sizeof(to));
        }
        state.ResumeTiming();
        ms.ProcessControlPacket(false);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    close(tx);
    ms.ShutdownSync();
}
BENCHMARK(BM_ReceivePings)->Arg(12)->Arg(120);

} // namespace

int main(int argc, char** argv) {
    if (!enterPrivateNetwork()) {
        fprintf(stderr, "needs a private network namespace (run as root)\n");
        return 1;
    }
    ZUVLogger::INSTANCE.SetAllLevel(LOG_ERR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
