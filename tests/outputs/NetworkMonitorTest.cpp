/*
 * Drives the process-wide network monitor in two ways: with real interfaces changed through ip
 * commands, and with calls straight into its callback and message handling. In the fixture, Init
 * places a descriptor and handler in a map, and waitFor or drain polls that descriptor and runs
 * the handler, which leads to the registered callback and so to the recorded events. The
 * assertions then read the recorded events. Because the monitor is a singleton, each test has to
 * remove its callbacks before the variables they capture go away.
 */
#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <poll.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include "NetworkMonitor.h"
#include "support/NetNamespace.h"

#include <sys/socket.h>

static bool sh(const std::string& c) {
    return zuvtest::Shell(c);
}
typedef NetworkMonitor::NetEventType Ev;

namespace {

struct Event {
    Ev type;
    int value;
    std::string name;
};

// Records events of one interface and pumps the monitor's socket as the main
// loop would.
class MonitorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        NetworkMonitor::INSTANCE.Init(reactor);
        // waitFor and drain take map.begin() without a check, so exactly one descriptor must be
        // registered here.
        ASSERT_EQ(map.size(), 1u);
        id = NetworkMonitor::INSTANCE.registerCallback([this](Ev t, int v, const std::string& n) {
            // ifName is read on every event through the captured this, so a test may assign
            // another interface after SetUp and the filter follows.
            if (n == ifName) {
                events.push_back({ t, v, n });
            }
        });
    }
    void TearDown() override {
        NetworkMonitor::INSTANCE.removeCallback(id);
        // Deleting one end of a veth pair removes the other too. The error text is dropped because
        // the interface may not exist any more, or not yet if a test stopped early.
        sh("ip link del " + ifName + " 2>/dev/null");
    }

    // Pumps until an event of the type and value arrived or 10 s passed.
    bool waitFor(Ev type, int value) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Events recorded earlier count as well, so a wait can succeed without polling. A test
            // that needs a fresh event has to clear the list first.
            for (auto& e : events) {
                if (e.type == type && e.value == value) {
                    return true;
                }
            }
            auto& [fd, cb] = *map.begin();
            pollfd p = { fd, POLLIN, 0 };
            // The short timeout lets the deadline be checked again even when nothing arrives.
            if (poll(&p, 1, 100) > 0) {
                EXPECT_FALSE(cb(fd));
            }
        }
        return false;
    }
    // Handles datagrams until the socket has been quiet for 200 ms. Run it before asserting an
    // exact count or the absence of an event, which waitFor cannot show.
    void drain() {
        auto& [fd, cb] = *map.begin();
        pollfd p = { fd, POLLIN, 0 };
        while (poll(&p, 1, 200) > 0) {
            cb(fd);
        }
    }
    int count(Ev type) const {
        int n = 0;
        for (auto& e : events) {
            n += e.type == type;
        }
        return n;
    }

    FDCallbackMap map;
    // Built from map, so map has to stay declared before it.
    MapReactor reactor{ map };
    int id = -1;
    std::string ifName = "zuvmon0";
    std::vector<Event> events;
};

TEST_F(MonitorFixture, ReportsLinksAndIPv4AddressesOfAnInterface) {
    ASSERT_TRUE(sh("ip link add " + ifName + " type veth peer name zuvmon1"));
    EXPECT_TRUE(waitFor(Ev::NEW_LINK, 0));
    // A veth end has carrier only while both ends are up, so the peer goes up first and the next
    // command can then yield value 1.
    ASSERT_TRUE(sh("ip link set zuvmon1 up"));
    ASSERT_TRUE(sh("ip link set " + ifName + " up"));
    EXPECT_TRUE(waitFor(Ev::NEW_LINK, 1));

    ASSERT_TRUE(sh("ip addr add 10.77.0.1/24 dev " + ifName));
    EXPECT_TRUE(waitFor(Ev::NEW_ADDR, 1));
    ASSERT_TRUE(sh("ip addr add 10.77.1.1/24 dev " + ifName));
    // waitFor would return at once on the first address's event, so the second one is collected by
    // draining.
    drain();
    EXPECT_EQ(count(Ev::NEW_ADDR), 2);

    // IPv6 changes are not reported.
    ASSERT_TRUE(sh("ip -6 addr add fd00:77::1/64 dev " + ifName + " nodad"));
    ASSERT_TRUE(sh("ip -6 addr del fd00:77::1/64 dev " + ifName));
    drain();
    EXPECT_EQ(count(Ev::NEW_ADDR), 2);
    EXPECT_EQ(count(Ev::DEL_ADDR), 0);

    ASSERT_TRUE(sh("ip addr del 10.77.1.1/24 dev " + ifName));
    EXPECT_TRUE(waitFor(Ev::DEL_ADDR, 0));
    EXPECT_EQ(count(Ev::DEL_ADDR), 1);

    ASSERT_TRUE(sh("ip link set " + ifName + " down"));
    // Only the last event is checked below, which leaves room for more than one link message on
    // the way down.
    drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, Ev::NEW_LINK);
    EXPECT_EQ(events.back().value, 0);
}

TEST_F(MonitorFixture, CarrierLossOnAVethGivesALinkEventWithValueZero) {
    zuvtest::PeerNamespace peer(41);
    ASSERT_TRUE(peer.ok());
    ifName = peer.localIf();
    // Creating the pair may already have queued link events. They are drained and cleared so that
    // the waits below see only the changes made here.
    drain();
    events.clear();
    // The local end is not touched, so value 0 must come from the lost carrier and not from the
    // interface being set down.
    ASSERT_TRUE(sh(peer.exec("ip link set " + peer.peerIf() + " down")));
    EXPECT_TRUE(waitFor(Ev::NEW_LINK, 0));
    ASSERT_TRUE(sh(peer.exec("ip link set " + peer.peerIf() + " up")));
    EXPECT_TRUE(waitFor(Ev::NEW_LINK, 1));
}

TEST(NetworkMonitorCallbacks, IdsGrowAndAreNeverReused) {
    auto& mon = NetworkMonitor::INSTANCE;
    std::vector<int> calls;
    int a = mon.registerCallback([&](Ev, int, const std::string&) { calls.push_back(1); });
    int b = mon.registerCallback([&](Ev, int, const std::string&) { calls.push_back(2); });
    EXPECT_GT(b, a);
    mon.removeCallback(a);
    mon.removeCallback(12345); // unknown: nothing happens
    int c = mon.registerCallback([&](Ev, int, const std::string&) { calls.push_back(3); });
    EXPECT_GT(c, b);
    // Invokes the callbacks directly, without a socket. The removed first callback stays silent
    // and the other two run in order of registration, giving 2, 3.
    mon.callCallbacks(Ev::NEW_ADDR, 1, "x");
    EXPECT_EQ(calls, (std::vector<int>{ 2, 3 }));
    mon.removeCallback(b);
    mon.removeCallback(c);
}

// Crafted datagrams: the walk must stop at bad lengths and never read past
// the buffer (the sanitizers catch that).
TEST(NetworkMonitorMessages, MalformedDatagramsAreSafe) {
    auto& mon = NetworkMonitor::INSTANCE;
    std::vector<std::tuple<Ev, int, std::string>> seen;
    int id = mon.registerCallback([&](Ev t, int v, const std::string& n) { seen.emplace_back(t, v, n); });

    // Builds one zero-padded netlink message. A nonzero claimed replaces only the length field,
    // not the buffer size: an ifaddrmsg gives 16 + 8 = 24 bytes whatever length is claimed.
    auto message = [](uint16_t type, const void* body, size_t len, uint32_t claimed = 0) {
        std::vector<uint8_t> m(NLMSG_ALIGN(NLMSG_HDRLEN + len));
        nlmsghdr h{};
        h.nlmsg_len = claimed ? claimed : NLMSG_HDRLEN + len;
        h.nlmsg_type = type;
        memcpy(m.data(), &h, sizeof(h));
        memcpy(m.data() + NLMSG_HDRLEN, body, len);
        return m;
    };
    ifaddrmsg v4{};
    v4.ifa_family = AF_INET;
    v4.ifa_index = 1; // lo
    ifaddrmsg v6 = v4;
    v6.ifa_family = AF_INET6;
    ifinfomsg link{};
    link.ifi_index = 999999; // no such interface: empty name

    std::vector<uint8_t> dgram;
    // Four messages share one datagram but only three events are expected: the IPv6 one is skipped
    // without ending the walk.
    for (auto& part : { message(RTM_NEWADDR, &v4, sizeof(v4)), message(RTM_NEWADDR, &v6, sizeof(v6)),
                        message(RTM_DELLINK, &link, sizeof(link)), message(RTM_DELADDR, &v4, sizeof(v4)) }) {
        dgram.insert(dgram.end(), part.begin(), part.end());
    }
    mon.HandleMessages(dgram.data(), dgram.size());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_tuple(Ev::NEW_ADDR, 1, std::string("lo")));
    EXPECT_EQ(seen[1], std::make_tuple(Ev::DEL_LINK, 0, std::string()));
    EXPECT_EQ(seen[2], std::make_tuple(Ev::DEL_ADDR, 0, std::string("lo")));

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // In turn: 4000 claimed in a 24-byte buffer, 8 claimed where the header alone takes 16, and 2
    // bytes of an 8-byte body.
    std::vector<Case> cases = {
        { "length beyond the datagram", message(RTM_NEWADDR, &v4, sizeof(v4), 4000) },
        { "length below a header", message(RTM_NEWADDR, &v4, sizeof(v4), 8) },
        { "body too short for its type", message(RTM_NEWADDR, &v4, 2) },
        { "done ends the walk", message(NLMSG_DONE, &v4, sizeof(v4)) },
        { "a few stray bytes", { 1, 2, 3 } },
    };
    // A valid address message is appended behind NLMSG_DONE, so a walk that went on would record
    // an event. Index 3 depends on the order of the list above.
    auto done = cases[3].bytes;
    auto after = message(RTM_NEWADDR, &v4, sizeof(v4));
    done.insert(done.end(), after.begin(), after.end());
    cases[3].bytes = done;
    for (auto& c : cases) {
        seen.clear();
        mon.HandleMessages(c.bytes.data(), c.bytes.size());
        EXPECT_TRUE(seen.empty()) << c.what;
    }
    mon.removeCallback(id);
}

} // namespace
