// The smart-receiver support: the configuration packets of receiver chains
// through the stub codec, and a listener on a pseudo-terminal that a python3
// peer writes to and hangs up, read through the main loop's callbacks.
#include "VortanV5Support.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PixelString.h"
#include "VortanV5Codec.h"
#include "log.h"
#include "mainloop.h"
#include "outputs/pru/PruOutputTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ScopedState.h"

namespace {

Json::Value receiverPort(int portNumber) {
    return zuvtest::parseJson(R"({"portNumber": )" + std::to_string(portNumber) +
                              R"(, "differentialType": 12, "virtualStrings": [],
        "virtualStringsB": [{"startChannel": 0, "pixelCount": 100, "colorOrder": "RGB", "brightness": 100, "gamma": "1"}],
        "virtualStringsC": [{"startChannel": 300, "pixelCount": 50, "colorOrder": "RGB", "brightness": 100, "gamma": "1"}]})");
}

TEST(VortanV5Chains, ThePacketListsEachMembersReceiverStartsAndTheStubCodecCarriesIt) {
    PixelString head(true);
    ASSERT_TRUE(head.Init(receiverPort(0)));
    PixelString plain(true);
    ASSERT_TRUE(plain.Init(zuvtest::PortWithString(1, R"("startChannel": 0, "pixelCount": 5, "colorOrder": "RGB")")));
    VortanV5Support support;
    VortanV5Support::ReceiverChain* chain = support.addReceiverChain(&head, nullptr, nullptr, nullptr, 0);
    const Json::Value expected = zuvtest::parseJson(R"({"type": "config", "ports": [
        {"startChannels": [0, 0, 300, 450]}, {"startChannels": [0]}, {"startChannels": [0]}, {"startChannels": [0]}]})");
    EXPECT_EQ(chain->configPacket(), expected);
    uint8_t area[4 * 60] = {};
    ASSERT_TRUE(chain->generateConfigPacket(area));
    Json::Value decoded;
    ASSERT_TRUE(decodeVortanV5Packet(area, VORTAN_V5_PACKET_BYTES, decoded));
    EXPECT_EQ(decoded, expected);
    EXPECT_TRUE(std::all_of(area + VORTAN_V5_PACKET_BYTES, area + sizeof(area), [](uint8_t b) { return b == 0; }))
        << "the packet stays within the bytes that are sent";

    // No v5 member: nothing is encoded and the area is left as it was.
    uint8_t untouched[60] = {};
    VortanV5Support::ReceiverChain* none = support.addReceiverChain(&plain, nullptr, nullptr, nullptr, 0);
    EXPECT_FALSE(none->generateConfigPacket(untouched));
    EXPECT_TRUE(std::all_of(untouched, untouched + 60, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(support.chains().size(), 2u);

    // A damaged packet does not decode.
    area[5] ^= 1;
    EXPECT_FALSE(decodeVortanV5Packet(area, VORTAN_V5_PACKET_BYTES, decoded));
    EXPECT_FALSE(decodeVortanV5Packet(area, 2, decoded));
}

// A listener on the machine's ttyS4, the far end a python3 peer that
// writes data (count times) and hangs up when told; the main loop's way of
// waking it (level-triggered epoll over the callback map) is played here.
class ListenerLine {
public:
    explicit ListenerLine(const std::string& hex, int count = 1) :
        peer({ "python3", zuvtest::sourceDir() + "/tests/outputs/pru/pty_peer.py", peerDir.path(), hex,
               std::to_string(count) },
             peerDir.file("peer.log")) {}
    ~ListenerLine() {
        if (epollFd >= 0) {
            close(epollFd);
        }
    }

    // Opens the listeners and puts their callbacks in the loop's set.
    void start(VortanV5Support& support) {
        ASSERT_TRUE(zuvtest::waitFor([&] { return access(peerDir.file("slave").c_str(), F_OK) == 0; },
                                     std::chrono::seconds(20)));
        const std::string slave = zuvtest::readFile(peerDir.file("slave"));
        machine.root.makeDirectory("/dev");
        ASSERT_EQ(symlink(slave.c_str(), machine.root.file("/dev/ttyS4").c_str()), 0);
        // P9-11 is the receive line of ttyS4; P9-12 has no UART.
        support.addListeners(zuvtest::parseJson(R"([{"pin": "P9-11"}, {"pin": "P9-12"}])"));
        support.addControlCallbacks(callbacks);
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        for (const auto& entry : callbacks) {
            epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.fd = entry.first;
            ASSERT_EQ(epoll_ctl(epollFd, EPOLL_CTL_ADD, entry.first, &ev), 0);
        }
    }
    // One pass of the loop; the number of descriptors that woke it.
    int pass(int timeoutMS) {
        epoll_event events[20];
        int fds[20];
        const int count = epoll_wait(epollFd, events, 20, timeoutMS);
        for (int i = 0; i < count; ++i) {
            fds[i] = events[i].data.fd;
        }
        wakeups += count > 0 ? 1 : 0;
        EXPECT_FALSE(RunFDCallbacks(callbacks, fds, std::max(count, 0)));
        return count;
    }
    void go() { zuvtest::writeFile(peerDir.file("go"), ""); }
    void hangUp() { zuvtest::writeFile(peerDir.file("close"), ""); }

    zuvtest::PruStringsMachine machine;
    zuvtest::TempDir peerDir;
    zuvtest::ChildProcess peer;
    FDCallbackMap callbacks;
    int epollFd = -1;
    int wakeups = 0;
};

// The listener's debug lines about its reads.
std::vector<std::string> readLines(const std::string& log) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = log.find("Smart receiver line ", at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end - at));
        at = end;
    }
    return lines;
}

TEST(VortanV5Listeners, AListenerReadsItsLineAndLeavesTheLoopWhenTheLineHangsUp) {
    ListenerLine line("a501010000a5");
    VortanV5Support support;
    ASSERT_NO_FATAL_FAILURE(line.start(support));
    ASSERT_EQ(support.listeners().size(), 2u);
    VortanV5Listener& listener = *support.listeners()[0];
    ASSERT_GE(listener.fd, 0);
    EXPECT_EQ(support.listeners()[1]->fd, -1);
    ASSERT_EQ(line.callbacks.size(), 1u);
    ASSERT_EQ(line.callbacks.begin()->first, listener.fd);

    const zuvtest::LogCapture log;
    const int level = VB_CHANNELOUT.level;
    VB_CHANNELOUT.level = LOG_DEBUG;
    testing::internal::CaptureStdout();
    line.go();
    for (int i = 0; i < 400 && line.wakeups == 0; ++i) {
        line.pass(50);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "reads are logged, not printed";
    const std::vector<std::string> lines = readLines(log.text());
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("/dev/ttyS4: read 6 bytes"), std::string::npos) << lines[0];

    line.hangUp();
    for (int i = 0; i < 400 && listener.fd >= 0; ++i) {
        line.pass(50);
    }
    VB_CHANNELOUT.level = level;
    EXPECT_EQ(listener.fd, -1) << "the hung-up line is closed";
    // Nothing wakes the loop any more.
    line.wakeups = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(line.pass(20), 0);
    }
    EXPECT_EQ(line.wakeups, 0);
}

// A peer that talks as fast as the line goes: hundreds of reads, a few log
// lines that add them up.
TEST(VortanV5Listeners, AFastLineIsLoggedAtDebugLevelAFewLinesAtATime) {
    ListenerLine line(std::string(64 * 2, 'a'), 400); // 400 x 64 bytes
    VortanV5Support support;
    ASSERT_NO_FATAL_FAILURE(line.start(support));
    VortanV5Listener& listener = *support.listeners()[0];
    ASSERT_GE(listener.fd, 0);

    const zuvtest::LogCapture log;
    const int level = VB_CHANNELOUT.level;
    VB_CHANNELOUT.level = LOG_DEBUG;
    testing::internal::CaptureStdout();
    const auto began = std::chrono::steady_clock::now();
    line.go();
    for (int i = 0; i < 4000 && listener.bytesRead() < 400 * 64 && listener.fd >= 0; ++i) {
        line.pass(50);
    }
    EXPECT_EQ(listener.bytesRead(), 400u * 64);
    line.hangUp();
    for (int i = 0; i < 400 && listener.fd >= 0; ++i) {
        line.pass(50);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string printed = testing::internal::GetCapturedStdout();
    VB_CHANNELOUT.level = level;
    ASSERT_EQ(listener.fd, -1);
    EXPECT_GE(line.wakeups, 400) << "at most 64 bytes a read";
    EXPECT_EQ(printed.size(), 0u) << printed.substr(0, 200);
    const std::vector<std::string> lines = readLines(log.text());
    ASSERT_FALSE(lines.empty()) << log.text();
    // The first read, one line a report interval, and the hang-up.
    EXPECT_LE(lines.size(), 2u + static_cast<size_t>(took / VortanV5Listener::kReportInterval)) << log.text();
    EXPECT_NE(lines.back().find("hung up after 25600 bytes in all"), std::string::npos) << lines.back();
}

} // namespace
