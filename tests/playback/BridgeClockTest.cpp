// Bridged data expires by the monotonic clock. This binary runs under
// libfaketime with a wall clock the test steps through a timestamp file
// (ZUV_FAKETIME_FILE); the monotonic clock stays real. It moves itself into
// a private network namespace and sends to the bridge over loopback.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Sequence.h"
#include "common.h"
#include "e131bridge.h"
#include "settings.h"
#include "support/BridgePackets.h"
#include "support/TestSupport.h"

using namespace zuvtest;

namespace {

// Runs the bridge's callbacks as the main loop would until done() holds or
// the time is up.
bool pumpUntil(FDCallbackMap& map, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::vector<pollfd> fds;
        for (auto& [fd, cb] : map) {
            fds.push_back({ fd, POLLIN, 0 });
        }
        if (poll(fds.data(), fds.size(), 20) > 0) {
            for (auto& p : fds) {
                if (p.revents & POLLIN) {
                    map[p.fd](p.fd);
                }
            }
        }
    }
    return true;
}

void sendToLoopback(int port, const std::string& data) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(fd, data.data(), data.size(), 0, (sockaddr*)&a, sizeof(a)), (ssize_t)data.size());
    close(fd);
}

TEST(BridgeClock, DataExpiresWhenTheWallClockStepsBack) {
    const char* clockFile = std::getenv("ZUV_FAKETIME_FILE");
    ASSERT_NE(clockFile, nullptr) << "run under libfaketime with ZUV_FAKETIME_FILE";
    writeFile(clockFile, "+0\n");

    TempDir media;
    auto seq = std::make_unique<Sequence>();
    sequence = seq.get();
    setZUVMediaDir(media.path());
    std::filesystem::create_directories(media.path() + "/config");
    SetSetting("DisableFakeNetworkBridges", "0");
    writeFile(media.path() + "/config/ci-universes.json",
              R"({"channelInputs":[{"type":"universes","enabled":1,"timeout":5000,"universes":)"
              R"([{"active":1,"id":1,"startChannel":1,"channelCount":512,"type":1,"address":"127.0.0.1"}]}]})");
    FDCallbackMap map;
    MapReactor reactor(map);
    Bridge_Initialize(reactor);
    ASSERT_FALSE(map.empty());

    const int64_t wallBefore = GetTimeMS();
    sendToLoopback(4048, DDPPacket(1, 0, "\x41\x42", false));
    ASSERT_TRUE(pumpUntil(
        map, [] { return sequence->hasBridgeData(); }, std::chrono::seconds(5)));
    sequence->ProcessSequenceData(0);
    EXPECT_EQ(sequence->m_seqData[0], 0x41);

    // A board without a real-time clock sets its clock back at boot.
    writeFile(clockFile, "-1d\n");
    ASSERT_LT(GetTimeMS(), wallBefore - 3600 * 1000) << "the wall clock did not step";
    // The data expires the input's time-out after it came, wall clock or
    // not (five seconds, which a loaded machine's stall between receiving
    // and reading does not outlast).
    EXPECT_TRUE(waitFor(
        [] {
            sequence->ProcessSequenceData(0);
            return !sequence->hasBridgeData();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));

    writeFile(clockFile, "+0\n");
    Bridge_Shutdown();
    setZUVMediaDir("");
    sequence = nullptr;
}

} // namespace
