// How the daemon ends: a failure at start that ends it with status 1.
// Each daemon runs in namespaces of its own (see support/zuvd-ns.sh).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/DaemonHarness.h"
#include "support/ChildProcess.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::waitFor;

namespace {

std::string logOf(const DaemonHarness& d) {
    return zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log");
}

} // namespace

// Another process holds a port the network input bridge listens on: the
// daemon ends with status 1 and says why, whatever it has started by then
// (an E1.31 output's plug-in with its threads), with no crash and no
// sanitizer report.
TEST(DaemonExits, BridgePortTakenEndsTheDaemonWithStatusOne) {
    zuvtest::NamespaceLan lan{ 67, "bindfail" };
    ASSERT_TRUE(lan.ok());
    const std::string ns = lan.addMember();
    ASSERT_FALSE(ns.empty());
    const std::string e131Output = R"({"channelOutputs":[{"type":"universes","enabled":1,"interface":"eth0",
        "startChannel":1,"channelCount":12,"universes":[{"type":1,"id":1,"channelCount":12,"startChannel":1,
        "address":")" + lan.hubAddress() +
                                   R"("}]}]})";
    const std::string artnetInput = R"({"channelInputs":[{"type":"universes","enabled":1,"universes":[
        {"active":1,"id":1,"startChannel":1,"channelCount":12,"type":2}]}]})";
    struct Case {
        const char* what;
        int port;
        bool output;
        bool artnetIn;
        const char* says;
    } cases[] = {
        { "E1.31 port, E1.31 output", 5568, true, false, "e131bridge bind failed: Address already in use" },
        { "E1.31 port, nothing configured", 5568, false, false, "e131bridge bind failed: Address already in use" },
        { "DDP port, E1.31 output", 4048, true, false, "e131bridge DDP bind failed: Address already in use" },
        { "Art-Net port, Art-Net input", 6454, true, true, "ArtNet bind failed: Address already in use" },
    };
    zuvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ready = dir.file("holder-" + std::to_string(c.port));
        zuvtest::ChildProcess holder({ "ip", "netns", "exec", ns, "python3", "-c",
                                       "import socket, sys, time\n"
                                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                       "s.bind(('', int(sys.argv[1])))\n"
                                       "print('ready', flush=True)\n"
                                       "time.sleep(600)\n",
                                       std::to_string(c.port) },
                                     ready);
        ASSERT_TRUE(waitFor([&] { return zuvtest::readFile(ready) == "ready\n"; }, std::chrono::seconds(20)))
            << zuvtest::readFile(ready);

        DaemonHarness d;
        d.setNetNamespace(ns);
        if (c.output) {
            zuvtest::writeFile(d.mediaDir() + "/config/co-universes.json", e131Output);
        }
        if (c.artnetIn) {
            zuvtest::writeFile(d.mediaDir() + "/config/ci-universes.json", artnetInput);
        }
        EXPECT_EQ(d.run({ "-f", "--log-level", "debug:ChannelOut" }, 120), 1) << d.errors();
        const std::string log = logOf(d);
        EXPECT_NE(log.find(c.says), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        if (c.output) {
            // The output was up, its plug-in loaded, when the bind failed.
            EXPECT_NE(log.find("UDPLocalAddress = "), std::string::npos);
        }
        EXPECT_EQ(log.find("Crash handler called"), std::string::npos);
        EXPECT_EQ(d.errors().find("Sanitizer"), std::string::npos) << d.errors();
        EXPECT_EQ(d.errors().find("runtime error"), std::string::npos) << d.errors();
    }
}
