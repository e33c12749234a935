// Daemons on one segment of namespaces find each other by pings, and find
// stand-in controllers (Python web servers in another member namespace) by
// their pages; a device that never answers does not hold up the API, and a
// network of switched-off controllers does not hold up the start or a stop.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/HttpPeer.h"
#include "support/NetNamespace.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::NamespaceLan;
using zuvtest::parseJson;

namespace {

// Any answer but 200 yields a null value, which remoteRow() walks as an empty list, so a poll that
// comes too early finds no row and is simply tried again.
Json::Value systems(DaemonHarness& d) {
    std::string body;
    if (d.http("GET", "/zuvd/multiSyncSystems", body) != 200) {
        return Json::Value();
    }
    return parseJson(body);
}

// The remote row of the address, or null.
Json::Value remoteRow(DaemonHarness& d, const std::string& address) {
    const Json::Value all = systems(d);
    for (const auto& r : all["systems"]) {
        // A daemon lists itself as well, so the address alone is not enough: rows marked local are
        // passed over. A row without "local" reads as 0 and counts as remote.
        if (r["address"].asString() == address && r["local"].asInt() == 0) {
            return r;
        }
    }
    return Json::Value();
}

void stop(DaemonHarness& d) {
    if (d.running()) {
        EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
    }
}

} // namespace

// Neither daemon is given the other's address: only the host names are set, so each row checked
// here comes from what the daemons told each other over the segment.
TEST(KnownSystemsDaemons, TwoDaemonsListEachOther) {
    NamespaceLan lan{ 62, "knownsys" };
    ASSERT_TRUE(lan.ok());
    const std::string nsA = lan.addMember();
    const std::string nsB = lan.addMember();
    ASSERT_FALSE(nsA.empty());
    ASSERT_FALSE(nsB.empty());
    DaemonHarness a, b;
    a.setNetNamespace(nsA);
    b.setNetNamespace(nsB);
    a.setSetting("HostName", "alpha");
    b.setSetting("HostName", "beta");
    a.start({ "-f" });
    ASSERT_TRUE(a.waitForHttp()) << a.output() << a.errors();
    b.start({ "-f" });
    ASSERT_TRUE(b.waitForHttp()) << b.output() << b.errors();

    Json::Value seenByA, seenByB;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            // Members are numbered from 1 in the order they were added: a runs at address 1 and b
            // at 2, so each looks for the other's number. Both rows are fetched anew in every
            // round and kept outside the lambda for the checks below.
            seenByA = remoteRow(a, lan.memberAddress(2));
            seenByB = remoteRow(b, lan.memberAddress(1));
            return seenByA.isObject() && seenByB.isObject();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200)));
    EXPECT_EQ(seenByA["hostname"], "beta");
    EXPECT_EQ(seenByA["multiSyncCapable"], 1);
    EXPECT_EQ(seenByA["zuvModeString"], "player");
    EXPECT_EQ(seenByB["hostname"], "alpha");
    EXPECT_EQ(seenByB["multiSyncCapable"], 1);
    // The time differs from run to run, so only the length of its text is checked.
    EXPECT_EQ(seenByB["lastSeenStr"].asString().size(), 19u);
    stop(a);
    stop(b);
}

TEST(KnownSystemsDaemons, ControllersOfTheConfiguredSubnetsAreListedWithTheirTypes) {
    NamespaceLan lan{ 63, "knownsys" };
    ASSERT_TRUE(lan.ok());
    const std::string daemonNs = lan.addMember();
    const std::string devicesNs = lan.addMember();
    ASSERT_FALSE(daemonNs.empty());
    ASSERT_FALSE(devicesNs.empty());
    auto at = [&](int n) { return "10.99.63." + std::to_string(n); };
    for (int n = 101; n <= 110; ++n) {
        ASSERT_TRUE(zuvtest::Shell("ip -n " + devicesNs + " addr add " + at(n) + "/24 dev eth0"));
    }

    zuvtest::TempDir pages;
    // Writes one page of device n below a directory named after it: serve(102, "/json/info", ...)
    // fills <pages>/102/json/info. The parent directories are made first because some paths are
    // nested.
    auto serve = [&](int n, const std::string& path, const std::string& contents) {
        const std::string file = pages.path() + "/" + std::to_string(n) + path;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        zuvtest::writeFile(file, contents);
    };
    // A device with nothing but an index page gives no host name, so the expected row shows its
    // address instead, as for 101, 106, 107 and 110.
    serve(101, "/index.html", "<title>HinksPix Config</title>");
    serve(102, "/index.html", "<title>WLED UI</title>");
    serve(102, "/json/info", R"({"ver":"0.14.0","arch":"esp32"})");
    serve(103, "/index.html",
          "<link href=\"css/vortan.css\"><td>Name:</td><td class=\"v\">Garage</td>"
          "<td>SW Version:</td><td class=\"v\">Garage - 2.01</td>");
    serve(103, "/status.xml", "<r><p>1</p><fv>2.01</fv></r>");
    serve(104, "/index.html", "<title>Vortan Player - ZUV</title>");
    serve(104, "/api/system/info", R"({"HostName":"stage","Version":"7.2","Variant":"Pi 4","Mode":"remote",
        "majorVersion":7,"minorVersion":2})");
    serve(105, "/index.html", "<script src=\"esps.js\"></script>");
    serve(105, "/conf", R"({"network":{"hostname":"pixelstick"}})");
    serve(106, "/index.html", "Controller Model E682 Firmware Version:</th></td><td>4.07</td>");
    serve(107, "/index.html", "<html>a printer</html>");
    serve(109, "/index.html", "<html>a printer</html>");
    serve(110, "/index.html", "DIYLEDExpress E1.31 Bridge Configuration Page Firmware Rev: 2.30");

    std::vector<std::string> args = { "netns=" + devicesNs, "events=" + pages.path() + "/events", "silent=" + at(108) };
    // 108 is left out here, as it has no pages: it is passed as "silent" above and takes a
    // connection without answering.
    for (int n : { 101, 102, 103, 104, 105, 106, 107, 109, 110 }) {
        args.push_back(at(n) + "=" + pages.path() + "/" + std::to_string(n));
    }
    // Started before the daemon, so that the pages are up when the first fetch arrives.
    zuvtest::HttpPeer devices("tests/support/controller_pages.py", args);

    DaemonHarness d;
    d.setNetNamespace(daemonNs);
    d.setSetting("HostName", "finder");
    // Mixes the accepted forms: a range, single addresses, a /32 network and a list with a range
    // in it. No device has the addresses 5 to 7 and 9. 110 is not named here, so its row can only
    // come from the output file written next.
    d.setSetting(
        "MultiSyncHTTPSubnets",
        "10.99.63.[101-106], 10.99.63.107, 10.99.63.108, 10.99.63.109/32, 10.99.63.[5-7,9], 127.0.0.1, 10.1.0.0/0");
    // The output is disabled, yet the address of its universe is still looked up: 110 is expected
    // in the table below.
    zuvtest::writeFile(d.mediaDir() + "/config/co-universes.json",
                       R"({"channelOutputs":[{"type":"universes","enabled":0,"startChannel":1,"channelCount":3,
                           "universes":[{"type":1,"id":1,"channelCount":3,"startChannel":1,"address":")" +
                           at(110) + R"("}]}]})");
    d.start({ "-f" });

    // While the fetch of the silent device is open, the table is served.
    ASSERT_TRUE(zuvtest::waitFor(
        [&] { return zuvtest::readFile(pages.path() + "/events").find("accepted") != std::string::npos; },
        std::chrono::seconds(60), std::chrono::milliseconds(20)))
        << d.output() << d.errors();
    std::string body;
    EXPECT_EQ(d.http("GET", "/zuvd/multiSyncSystems", body), 200);
    // The events are read after the answer has arrived. If "closed" is still missing then, the
    // silent connection was open all the while the table was served.
    EXPECT_EQ(zuvtest::readFile(pages.path() + "/events").find("closed"), std::string::npos)
        << "the table was served only after the silent device was given up";

    const struct {
        int n;
        int typeId;
        const char* type;
        const char* hostname;
        const char* model;
    } expected[] = {
        { 101, 0xFD, "HinksPix", "10.99.63.101", "HinksPix" },
        { 102, 0xFB, "WLED", "10.99.63.102", "esp32" },
        { 103, 0x81, "Vortan Brask2", "Garage", "Vortan Brask2" },
        { 104, 0x0D, "Raspberry Pi 4", "stage", "Raspberry Pi 4" },
        { 105, 0xC2, "ESPixelStick-ESP8266", "pixelstick", "ESPixelStick" },
        { 106, 0xFF, "SanDevices", "10.99.63.106", "E682" },
        { 107, 0x00, "Unknown System Type", "10.99.63.107", "Unknown" },
        { 110, 0xFC, "DIYLEDExpress", "10.99.63.110", "E1.31 Bridge" },
    };
    // Only the row of 110 is waited for. The rows after it are read once each, without a retry, so
    // they have to be in the table by the time 110 is.
    ASSERT_TRUE(zuvtest::waitFor([&] { return remoteRow(d, at(110)).isObject(); }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(200)))
        << d.output() << d.errors();
    for (const auto& e : expected) {
        const Json::Value r = remoteRow(d, at(e.n));
        ASSERT_TRUE(r.isObject()) << e.n;
        EXPECT_EQ(r["typeId"], e.typeId) << e.n;
        EXPECT_EQ(r["type"], e.type) << e.n;
        EXPECT_EQ(r["hostname"], e.hostname) << e.n;
        EXPECT_EQ(r["model"], e.model) << e.n;
        EXPECT_EQ(r["multiSyncCapable"], 0) << e.n;
    }
    // The page of 104 gives its mode as the word "remote"; the table holds it as the number 8.
    EXPECT_EQ(remoteRow(d, at(104))["zuvMode"], 8);
    EXPECT_EQ(remoteRow(d, at(107))["uuid"], "");
    // The two absent rows are checked last, when the table is known to be filled; at the start
    // they would be missing in any case.
    EXPECT_FALSE(remoteRow(d, at(108)).isObject()) << "a device that never answered";
    EXPECT_FALSE(remoteRow(d, at(109)).isObject()) << "an unknown page of a network item";
    stop(d);
}

namespace {

// A daemon whose subnet setting names 1,100 addresses (1,024 are fetched)
// on a show network where every controller is switched off: the addresses
// lead to a namespace that takes the packets and answers none, so each
// fetch waits out its connect time-out. The daemon has a board's 1,024
// descriptors.
class SwitchedOffControllers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lan.ok());
        daemonNs = lan.addMember();
        darkNs = lan.addMember();
        ASSERT_FALSE(daemonNs.empty());
        ASSERT_FALSE(darkNs.empty());
        // The second member added is the dark namespace, so the order of the addMember() calls
        // matters: address 2 must be its gateway address, not the daemon's own.
        ASSERT_TRUE(zuvtest::Shell("ip -n " + daemonNs + " route add 10.200.0.0/16 via " + lan.memberAddress(2)));
        d.setNetNamespace(daemonNs);
        d.setSetting("HostName", "lonely");
        d.setSetting("MultiSyncHTTPSubnets", "10.200.0.0/22, 10.200.4.[1-78]");
        // A process inherits its descriptor limit when it is started, so the limit has to be
        // lowered before start().
        zuvtest::ScopedDescriptorLimit boardLimit(1024);
        ASSERT_TRUE(boardLimit.ok());
        d.start({ "-f" });
        // The API answers before discovery starts.
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        ASSERT_TRUE(
            zuvtest::waitFor([&] { return dropped() > 0; }, std::chrono::seconds(30), std::chrono::milliseconds(20)))
            << "no fetch reached the switched-off network";
        // The clock starts when the first packet is seen to be dropped, at most a poll or so late,
        // so the daemon's own start does not count towards the 10 s limits of the tests.
        underWay = std::chrono::steady_clock::now();
    }

    // The prefix makes the count be read inside the dark namespace, where the packets end up,
    // rather than in the test's own.
    long dropped() const { return zuvtest::PacketsDroppedForOthers("ip netns exec " + darkNs + " "); }
    std::chrono::milliseconds sinceUnderWay() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - underWay);
    }

    NamespaceLan lan{ 66, "dark" };
    std::string daemonNs, darkNs;
    // Declared after lan and so destroyed before it: the daemon's harness goes while the network
    // it runs in is still there.
    DaemonHarness d;
    std::chrono::steady_clock::time_point underWay;
};

} // namespace

// The fetches one group after another, each waiting out its connect
// time-out, kept the main loop from the command socket for 17 s.
TEST_F(SwitchedOffControllers, CommandSocketAnswersWithinTheDiscoveryTimeOut) {
    const std::string status = d.command("s");
    // Taken right after the answer, before the checks, so that only the wait for the command
    // socket is measured.
    const auto waited = sinceUnderWay();
    EXPECT_FALSE(status.empty()) << "no answer within the command's 10 s";
    EXPECT_LT(waited, std::chrono::seconds(10));
    // Counts packets, not addresses: each fetch sends at least one, and a connection attempt that
    // is repeated adds more, hence at least 1,024 and not exactly.
    EXPECT_GE(dropped(), 1024) << "not every address was fetched";
    stop(d);
}

// The signal waits for the main loop, which waited for the discovery.
TEST_F(SwitchedOffControllers, StopDuringDiscoveryEndsWithinItsTimeOut) {
    // The fixture returns as soon as the first fetch is under way, so the stop falls into the
    // discovery. Status 0 asks for an orderly exit, not just an end in time.
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
    EXPECT_LT(sinceUnderWay(), std::chrono::seconds(10));
}
