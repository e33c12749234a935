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
#include "mainloop.h"
#include "support/ChildProcess.h"
#include "outputs/pru/PruOutputTestSupport.h"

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

TEST(VortanV5Listeners, AListenerReadsItsLineAndLeavesTheLoopWhenTheLineHangsUp) {
    zuvtest::PruStringsMachine machine;
    zuvtest::TempDir peerDir;
    zuvtest::ChildProcess peer({ "python3", zuvtest::sourceDir() + "/tests/outputs/pru/pty_peer.py", peerDir.path(),
                                 "a501010000a5" },
                               peerDir.file("peer.log"));
    ASSERT_TRUE(zuvtest::waitFor([&] { return access(peerDir.file("slave").c_str(), F_OK) == 0; },
                                 std::chrono::seconds(20)));
    const std::string slave = zuvtest::readFile(peerDir.file("slave"));
    machine.root.makeDirectory("/dev");
    ASSERT_EQ(symlink(slave.c_str(), machine.root.file("/dev/ttyS4").c_str()), 0);

    VortanV5Support support;
    // P9-11 is the receive line of ttyS4; P9-12 has no UART.
    support.addListeners(zuvtest::parseJson(R"([{"pin": "P9-11"}, {"pin": "P9-12"}])"));
    ASSERT_EQ(support.listeners().size(), 2u);
    VortanV5Listener& listener = *support.listeners()[0];
    ASSERT_GE(listener.fd, 0);
    EXPECT_EQ(support.listeners()[1]->fd, -1);
    FDCallbackMap callbacks;
    support.addControlCallbacks(callbacks);
    ASSERT_EQ(callbacks.size(), 1u);
    ASSERT_EQ(callbacks.begin()->first, listener.fd);

    // The main loop's way: level-triggered epoll over the map.
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    for (const auto& entry : callbacks) {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = entry.first;
        ASSERT_EQ(epoll_ctl(epollFd, EPOLL_CTL_ADD, entry.first, &ev), 0);
    }
    int wakeups = 0;
    auto pass = [&](int timeoutMS) {
        epoll_event events[20];
        int fds[20];
        const int count = epoll_wait(epollFd, events, 20, timeoutMS);
        for (int i = 0; i < count; ++i) {
            fds[i] = events[i].data.fd;
        }
        wakeups += count > 0 ? 1 : 0;
        EXPECT_FALSE(RunFDCallbacks(callbacks, fds, std::max(count, 0)));
        return count;
    };

    testing::internal::CaptureStdout();
    zuvtest::writeFile(peerDir.file("go"), "");
    for (int i = 0; i < 400 && wakeups == 0; ++i) {
        pass(50);
    }
    const std::string read = testing::internal::GetCapturedStdout();
    EXPECT_NE(read.find("About to read\n   Read 6\n"), std::string::npos) << read;

    zuvtest::writeFile(peerDir.file("close"), "");
    for (int i = 0; i < 400 && listener.fd >= 0; ++i) {
        pass(50);
    }
    EXPECT_EQ(listener.fd, -1) << "the hung-up line is closed";
    // Nothing wakes the loop any more.
    wakeups = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pass(20), 0);
    }
    EXPECT_EQ(wakeups, 0);
    close(epollFd);
}

} // namespace
