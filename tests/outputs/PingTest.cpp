#include <gtest/gtest.h>

#include "ping.h"
#include "support/NetNamespace.h"

namespace {

TEST(Ping, AnsweredEchoGivesAPositiveTime) {
    EXPECT_GT(ping("127.0.0.1", 500), 0);
    zuvtest::PeerNamespace peer(42);
    ASSERT_TRUE(peer.ok());
    EXPECT_GT(ping(peer.peerAddress(), 1000), 0);
}

TEST(Ping, SilenceAndErrors) {
    zuvtest::PeerNamespace peer(43);
    ASSERT_TRUE(peer.ok());
    // On the link but nobody there: no answer within the time-out.
    EXPECT_EQ(ping("10.99.43.77", 150), 0);
    // The peer is there but drops echoes.
    ASSERT_TRUE(zuvtest::Shell(peer.exec("sysctl -q -w net.ipv4.icmp_echo_ignore_all=1")));
    EXPECT_EQ(ping(peer.peerAddress(), 150), 0);
    EXPECT_EQ(ping("no-such-host.invalid", 150), -1);
}

} // namespace
