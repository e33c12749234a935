#include "common.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

// Interface queries run in a network namespace of their own: the test binary
// runs itself again under "unshare -n" with only the cases below, which then
// set up two interfaces with addresses and a default route. The host's
// own network is never touched. Addresses are from the documentation ranges.

namespace {

bool inTestNamespace() {
    return getenv("ZUV_IN_TEST_NETNS") != nullptr;
}

std::string selfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, n) : std::string();
}

class InNamespace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!inTestNamespace()) {
            return;
        }
        // A dummy interface where the kernel has the module, else one end of
        // a veth pair: either way a link of our own in our own namespace.
        const char* setup = "set -e; ip link set lo up; "
                            "for i in 0 1; do "
                            "  ip link add zuvtest$i type dummy 2>/dev/null || "
                            "  ip link add zuvtest$i type veth peer name zuvpeer$i; "
                            "  ip link set zuvtest$i up; "
                            "done; "
                            "ip addr add 192.0.2.5/24 dev zuvtest0; "
                            "ip route add default via 192.0.2.1 dev zuvtest0; "
                            "ip addr add 198.51.100.7/25 dev zuvtest1";
        ASSERT_EQ(system(setup), 0);
    }
    void SetUp() override {
        if (!inTestNamespace()) {
            GTEST_SKIP() << "runs inside the namespace made by NetworkNamespace.InterfaceQueries";
        }
    }
};

} // namespace

TEST(NetworkNamespace, InterfaceQueries) {
    if (inTestNamespace()) {
        GTEST_SKIP();
    }
    const std::string cmd = "ZUV_IN_TEST_NETNS=1 unshare -n " + selfPath() + " --gtest_filter='InNamespace.*'";
    const int rc = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << "the cases in the namespace failed; their output is above";
}

TEST_F(InNamespace, AddressNetmaskAndGateway) {
    char address[16], netmask[16], gateway[16];
    EXPECT_EQ(GetInterfaceAddress("zuvtest0", address, netmask, gateway), 0);
    EXPECT_STREQ(address, "192.0.2.5");
    EXPECT_STREQ(netmask, "255.255.255.0");
    EXPECT_STREQ(gateway, "192.0.2.1");

    EXPECT_EQ(GetInterfaceAddress("zuvtest1", address, netmask, gateway), 0);
    EXPECT_STREQ(address, "198.51.100.7");
    EXPECT_STREQ(netmask, "255.255.255.128");
    EXPECT_STREQ(gateway, "") << "the default route belongs to zuvtest0";

    // Only the buffers given are written.
    char only[16] = "untouched";
    EXPECT_EQ(GetInterfaceAddress("zuvtest0", nullptr, nullptr, only), 0);
    EXPECT_STREQ(only, "192.0.2.1");
}

TEST_F(InNamespace, MissingInterfaceGivesFallbacks) {
    for (const char* name : { "missing0", "", "a-very-long-interface-name-beyond-the-limit" }) {
        SCOPED_TRACE(name);
        char address[16], netmask[16], gateway[16] = "x";
        EXPECT_EQ(GetInterfaceAddress(name, address, netmask, gateway), 0);
        EXPECT_STREQ(address, "127.0.0.1");
        EXPECT_STREQ(netmask, "255.255.255.255");
        EXPECT_STREQ(gateway, "");
    }
}

TEST_F(InNamespace, InterfaceForAddress) {
    const std::string first = FindInterfaceForIP("192.0.2.5");
    const std::string second = FindInterfaceForIP("198.51.100.7");
    EXPECT_EQ(first, "zuvtest0") << "each result is its own text";
    EXPECT_EQ(second, "zuvtest1");
    EXPECT_EQ(FindInterfaceForIP("127.0.0.1"), "lo");
    EXPECT_EQ(FindInterfaceForIP("203.0.113.9"), "");
    EXPECT_EQ(FindInterfaceForIP("not an address"), "");
}
