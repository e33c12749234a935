// The known-systems table: type codes and texts, the files that describe
// this machine, row updates from pings and from HTTP detection, the minute
// sweep on an injected clock, pings from a peer namespace, and the address
// lists and the time bound of HTTP discovery.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "MultiSync.h"
#include "MultiSyncPackets.h"
#include "SystemRoot.h"
#include "settings.h"
#include "support/HttpPeer.h"
#include "support/NetNamespace.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"
#include "sync/SyncTestSupport.h"

using zuvtest::PeerNamespace;

namespace {

// Points the process-wide system root at a temporary directory for the lifetime of the object, so
// that code reading paths such as /etc/os-release finds the test's files. The root is reset on
// destruction, before the directory member is destroyed.
class SystemRoot {
public:
    SystemRoot() { ::SetSystemRoot(dir.path()); }
    ~SystemRoot() { ::SetSystemRoot(""); }
    void put(const std::string& path, const std::string& contents) {
        std::filesystem::create_directories(std::filesystem::path(dir.path() + path).parent_path());
        zuvtest::writeFile(dir.path() + path, contents);
    }
    zuvtest::TempDir dir;
};

// Returns a copy of the first remote row with that address, or a null value when there is none,
// which callers tell apart with isObject(). Rows can share an address under different host names,
// so a test with several of them has to search the list itself.
Json::Value rowOf(MultiSync& ms, const std::string& address) {
    const Json::Value systems = ms.GetSystems(false, true);
    for (const auto& r : systems["systems"]) {
        if (r["address"].asString() == address && r["local"].asInt() == 0) {
            return r;
        }
    }
    return Json::Value();
}

} // namespace

TEST(KnownSystems, TypeTextsOfCodes) {
    SystemRoot root;
    // Three candidates in one file: the last NAME line wins over the earlier one and over
    // PRETTY_NAME, and blanks around the key do not matter.
    root.put("/etc/os-release", "PRETTY_NAME=\"Pretty Linux 12\"\nNAME=\"Plain\"\n NAME =\"Later Linux\"\n");
    const struct {
        int code;
        // Whether the code stands for this machine. For 0x01 it decides if os-release is
        // consulted: the local row names the distribution, the remote one says the hardware is
        // unknown.
        bool local;
        const char* text;
    } cases[] = {
        { 0x01, true, "ZUV (Later Linux)" },     { 0x01, false, "ZUV (unknown hardware)" },
        { 0x02, false, "Raspberry Pi A" },       { 0x0E, false, "Raspberry Pi Zero 2 W" },
        { 0x45, true, "PocketBeagle" },          { 0x70, false, "MacOS" },
        { 0x82, false, "Vortan Tollik2_64Mb" },  { 0x90, false, "Vortan Brask5" },
        { 0xC2, false, "ESPixelStick-ESP8266" }, { 0xFB, false, "WLED" },
        { 0xFF, false, "SanDevices" },           { 0x00, false, "Unknown System Type" },
        { 0x50, false, "Unknown System Type" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MultiSync::GetTypeString((MultiSyncSystemType)c.code, c.local), c.text) << c.code;
    }
    // An empty NAME counts as missing, so PRETTY_NAME is used, and a value without quotes is
    // accepted.
    root.put("/etc/os-release", "PRETTY_NAME=Only Pretty\nNAME=\n");
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeZUV, true), "ZUV (Only Pretty)");
    std::filesystem::remove(root.dir.path() + "/etc/os-release");
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeZUV, true), "ZUV (unknown hardware)");
}

// Sources are added from the weakest to the strongest, so each step shows the new file taking over
// from the one before: no file, then the firmware product name, then the device tree model.
TEST(KnownSystems, HardwareModelFromTheDeviceTreeElseTheFirmwareTable) {
    SystemRoot root;
    EXPECT_EQ(MultiSync::GetHardwareModel(), "Unknown Hardware Platform");
    root.put("/sys/class/dmi/id/product_name", "  Bench PC \n");
    EXPECT_EQ(MultiSync::GetHardwareModel(), "Bench PC");
    // The explicit length of 23 keeps the terminating zero byte in the file, as device tree
    // strings have one. The 22 characters before it are what must come back.
    root.put("/sys/firmware/devicetree/base/model", std::string("TI AM335x PocketBeagle\0", 23));
    EXPECT_EQ(MultiSync::GetHardwareModel(), "TI AM335x PocketBeagle");
    // An overlong model is cut to 126 characters rather than refused.
    root.put("/sys/firmware/devicetree/base/model", std::string(300, 'M') + "\n");
    EXPECT_EQ(MultiSync::GetHardwareModel(), std::string(126, 'M'));
}

TEST(KnownSystems, ContainerAnnouncesTheConfiguredAddresses) {
    zuvtest::SyncSettingsGuard settings;
    SystemRoot root;
    // The marker file alone makes the process look like a container; its content does not matter
    // here.
    root.put("/.dockerenv", "");
    setenv("ZUV_DOCKER_IP", "192.0.2.7", 1);
    SetSetting("MultiSyncExternalIPAddress", "198.51.100.9");
    MultiSync ms;
    EXPECT_TRUE(ms.FillLocalSystemInfo());
    // The variable belongs to the whole process, so it is removed before the checks and cannot
    // reach later tests.
    unsetenv("ZUV_DOCKER_IP");
    std::vector<std::string> addresses;
    for (const auto& s : ms.GetLocalSystems()) {
        addresses.push_back(s.address);
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{ "192.0.2.7", "198.51.100.9" }));
    // A repeated call reports false, in contrast to the first one that filled the list.
    EXPECT_FALSE(ms.FillLocalSystemInfo());
}

// The last two arguments of UpdateSystem say whether the data came from a ping and whether
// multisync is on. The same address is updated by detection, by a ping and by detection again, to
// show which source may overwrite which fields.
TEST(KnownSystems, PingsOwnARowThatHttpDetectionOnlyStampsAfterwards) {
    MultiSync ms;
    ms.UpdateSystem((MultiSyncSystemType)0xFB, 0, 14, 1, "192.0.2.20", "porch", "0.14.0", "esp32", "0-0", "u-1", false,
                    false);
    Json::Value r = rowOf(ms, "192.0.2.20");
    ASSERT_TRUE(r.isObject());
    EXPECT_EQ(r["multiSyncCapable"], 0);
    EXPECT_EQ(r["type"], "WLED");

    // The ping takes over the row that detection made: type, version and capability change. Mode 6
    // is stored as mode 2 with the multisync flag beside it.
    ms.UpdateSystem(kSysTypeZUVPocketBeagle, 5, 2, 6, "192.0.2.20", "porch", "5.2", "PocketBeagle", "1-10", "Unknown",
                    true, true);
    r = rowOf(ms, "192.0.2.20");
    EXPECT_EQ(r["multiSyncCapable"], 1);
    EXPECT_EQ(r["zuvMode"], 2);
    EXPECT_EQ(r["multisync"], true);
    EXPECT_EQ(r["uuid"], "u-1"); // "Unknown" keeps what was known

    // Detection after a ping may still bring a new uuid, but type 0x45 and version 5.2 from the
    // ping have to survive.
    ms.UpdateSystem((MultiSyncSystemType)0xFB, 0, 14, 1, "192.0.2.20", "porch", "0.14.0", "esp32", "0-0", "u-2", false,
                    false);
    r = rowOf(ms, "192.0.2.20");
    EXPECT_EQ(r["uuid"], "u-2");
    EXPECT_EQ(r["typeId"], 0x45);
    EXPECT_EQ(r["version"], "5.2");
    EXPECT_EQ(ms.GetSystems(false, true)["systems"].size(), 1u); // no local rows here

    // Mode 8 is kept as it is, and multisync stays off.
    ms.UpdateSystem(kSysTypeZUV, 1, 0, 8, "192.0.2.21", "back", "1.0", "x", "", "", true, false);
    r = rowOf(ms, "192.0.2.21");
    EXPECT_EQ(r["zuvMode"], 8);
    EXPECT_EQ(r["multisync"], false);
    EXPECT_EQ(r["lastSeenStr"].asString().size(), 19u);
}

TEST(KnownSystems, SweepPingsSilentRowsAndRemovesLostOnes) {
    MultiSync ms;
    time_t clock = 1'700'000'000;
    // The lambda holds the variable by reference, so the test moves time by assigning to clock,
    // without waiting.
    ms.SetClock([&] { return clock; });
    // Enters a row as if it had last been heard age seconds ago: the clock is wound back for the
    // update and then restored. Address and host name are the same text.
    auto add = [&](const std::string& address, bool fromPing, time_t age) {
        clock -= age;
        ms.UpdateSystem(kSysTypeZUV, 1, 0, 2, address, address, "1", "m", "", "", fromPing, false);
        clock += age;
    };
    ms.PeriodicPing(); // first call: hourly announcement, sweep clock starts
    const time_t announced = ms.GetLastPingTime();
    EXPECT_EQ(announced, clock);

    // The sweep is due once more than 60 seconds have passed since the last one, hence 61.
    clock += 61;
    // The ages lie on both sides of the two-hour limit: 7201 seconds is one second past it and
    // goes, while 81 minutes (4860 seconds) and one minute stay.
    add("192.0.2.1", true, 7201);
    add("192.0.2.2", true, 81 * 60);
    add("192.0.2.3", true, 60);
    ms.PeriodicPing();
    EXPECT_FALSE(rowOf(ms, "192.0.2.1").isObject());
    EXPECT_TRUE(rowOf(ms, "192.0.2.2").isObject());
    EXPECT_TRUE(rowOf(ms, "192.0.2.3").isObject());
    EXPECT_EQ(ms.GetLastPingTime(), announced) << "no discover ping for a row gone 2 hours";

    clock += 30; // within the minute: no sweep
    // Eleven hours is far past the limit, so the row surviving the next call proves that no sweep
    // ran.
    add("192.0.2.4", true, 11 * 3600);
    ms.PeriodicPing();
    EXPECT_TRUE(rowOf(ms, "192.0.2.4").isObject());

    // Together with the 30 seconds above this makes 61 since the last sweep, so the next one runs
    // and removes the row.
    clock += 31;
    ms.PeriodicPing();
    EXPECT_FALSE(rowOf(ms, "192.0.2.4").isObject());
    EXPECT_EQ(ms.GetLastPingTime(), clock) << "a row gone 10 hours brings a discover ping";
}

// The main loop at rest calls the periodic work only when it is next due:
// called at those seconds alone it still sweeps every minute and announces
// this system every hour on the second.
TEST(KnownSystems, PeriodicWorkIsDueAtTheNextSweepOrAnnouncement) {
    MultiSync ms;
    time_t clock = 1'700'000'000;
    ms.SetClock([&] { return clock; });
    // A fresh object is due at once, which makes the first call announce this system.
    EXPECT_EQ(ms.NextPeriodicPingTime(), clock) << "before the first call";
    ms.PeriodicPing();
    const time_t first = clock;
    EXPECT_EQ(ms.GetLastPingTime(), first);
    EXPECT_EQ(ms.NextPeriodicPingTime(), first + 61) << "the minute's sweep";

    int calls = 0;
    // The count of 200 only ends the loop should the announcement never come; 60 calls are
    // expected.
    while (ms.GetLastPingTime() == first && calls < 200) {
        const time_t due = ms.NextPeriodicPingTime();
        // A due time that is not in the future would leave the clock standing still, and a caller
        // sleeping until then would spin.
        ASSERT_GT(due, clock);
        clock = due;
        ms.PeriodicPing();
        calls++;
    }
    EXPECT_EQ(ms.GetLastPingTime(), first + 3601) << "the hourly announcement";
    // Sweeps come 61 seconds apart, so the 59th falls at 3599. The next would be at 3660, but the
    // announcement is due earlier, at 3601, and is the 60th call.
    EXPECT_EQ(calls, 60) << "59 sweeps, then the announcement";
}

// Two rows known only from HTTP grow old: one peer answers with a page no detector knows, the
// other never answers. The sweep must fetch both again without waiting for either.
TEST(KnownSystems, SilentHttpRowIsFetchedAgainWithoutHoldingTheTable) {
    zuvtest::TempDir pages;
    zuvtest::writeFile(pages.file("index.html"), "<html>nothing known</html>");
    zuvtest::HttpPeer peer("tests/support/page_peer.py", { pages.path() });
    zuvtest::SilentListener silent;
    const std::string answering = "127.0.0.1:" + std::to_string(peer.port());
    const std::string quiet = "127.0.0.1:" + std::to_string(silent.port());

    MultiSync ms;
    time_t clock = 1'700'000'000;
    ms.SetClock([&] { return clock; });
    ms.PeriodicPing();
    // Winds the clock back so that both rows are entered as old. After the clock is moved forward
    // again they are 4862 seconds old, and 61 seconds have passed since the first periodic call,
    // so a sweep is due.
    clock -= 4801;
    for (const auto& a : { answering, quiet }) {
        ms.UpdateSystem((MultiSyncSystemType)0xFD, 0, 0, 1, a, a, "1.0", "HinksPix", "0-0", "", false, false);
    }
    clock += 4801 + 61;
    ms.PeriodicPing();
    // The sweep only starts the fetches: fetches made on the loop would have
    // answered (and waited out the silent peer) before it returned.
    EXPECT_LT(rowOf(ms, answering)["lastSeen"].asInt64(), clock) << "fetched on the loop";
    // The clock stands still during this wait, so the repeated calls start no new sweep; they let
    // the finished fetch reach the table. The row is done when its last-seen time equals the
    // current clock.
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            ms.PeriodicPing();
            return rowOf(ms, answering)["lastSeen"].asInt64() == clock;
        },
        std::chrono::seconds(10)));
    Json::Value r = rowOf(ms, answering);
    // The page names no known controller, so the HinksPix details the row began with are replaced
    // by the unknown type.
    EXPECT_EQ(r["typeId"], 0);
    EXPECT_EQ(r["type"], "Unknown System Type");
    EXPECT_EQ(r["model"], "Unknown");
    // A peer that gives no answer must not look freshly seen.
    EXPECT_LT(rowOf(ms, quiet)["lastSeen"].asInt64(), clock);
}

// Forks two children one after the other and compares their delays. Both start as copies of this
// process, so a generator with a fixed seed would give the same numbers in each.
TEST(KnownSystems, DiscoverAnswerDelaysDifferBetweenProcesses) {
    auto delays = [] {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // Four draws instead of one make it very unlikely that two independent children agree
            // by chance.
            uint32_t d[4];
            for (auto& x : d) {
                x = DiscoverAnswerDelay(5000);
            }
            (void)!write(fds[1], d, sizeof(d));
            // Leaves the child without running exit handlers or the rest of the test program,
            // which belong to the parent.
            _exit(0);
        }
        // With this copy closed, read() reports end of file if the child dies without writing,
        // instead of blocking.
        close(fds[1]);
        std::vector<uint32_t> d(4);
        EXPECT_EQ(read(fds[0], d.data(), sizeof(uint32_t) * 4), (ssize_t)(sizeof(uint32_t) * 4));
        close(fds[0]);
        // Collects the child so that no zombie process is left.
        waitpid(pid, nullptr, 0);
        return d;
    };
    const auto a = delays();
    const auto b = delays();
    EXPECT_NE(a, b);
    for (uint32_t x : a) {
        EXPECT_LT(x, 5000u);
    }
}

TEST(KnownSystems, DiscoveryAddressesFromSubnetSpecifications) {
    const struct {
        const char* spec;
        size_t count;
        const char* first;
        const char* last;
        // How many addresses were named singly. Only the plain address fills this set, and naming
        // it twice still counts once; subnets, ranges and the loopback address add nothing.
        size_t always;
    } cases[] = {
        { "192.168.1.0/24", 254, "192.168.1.1", "192.168.1.99", 0 },
        { "192.168.1.10/24", 254, "192.168.1.1", "192.168.1.99", 0 },
        { " 10.0.0.[5-7] ", 3, "10.0.0.5", "10.0.0.7", 0 },
        { "10.0.0.[7]", 1, "10.0.0.7", "10.0.0.7", 0 },
        { "10.0.0.[7-5]", 0, "", "", 0 },
        { "10.0.0.7/32", 1, "10.0.0.7", "10.0.0.7", 0 },
        { "10.0.0.7/31", 2, "10.0.0.6", "10.0.0.7", 0 },
        { "10.0.0.[5-7,9]", 3, "10.0.0.5", "10.0.0.7", 0 },
        { "10.0.0.[5", 1, "10.0.0.5", "10.0.0.5", 0 },
        { "10.0.0.[a-b]", 0, "", "", 0 },
        { "10.0.0.0/0", 0, "", "", 0 },
        { "10.0.0.0/33", 0, "", "", 0 },
        { "10.0.0.0/x", 0, "", "", 0 },
        { "10.0.0.0/16", MAX_DISCOVERY_ADDRESSES, "10.0.0.1", "10.0.4.0", 0 },
        { "127.0.0.1", 0, "", "", 0 },
        { "10.1.2.3,,10.1.2.3", 1, "10.1.2.3", "10.1.2.3", 1 },
        { "", 0, "", "", 0 },
    };
    for (const auto& c : cases) {
        std::set<std::string> always;
        const std::set<std::string> a = ExpandDiscoveryAddresses(c.spec, always);
        EXPECT_EQ(a.size(), c.count) << c.spec;
        EXPECT_EQ(always.size(), c.always) << c.spec;
        // The count check above does not stop the test, so this guard keeps begin() and rbegin()
        // of an empty set from being dereferenced.
        if (c.count && a.size()) {
            EXPECT_EQ(*a.begin(), c.first) << c.spec;
            EXPECT_EQ(*a.rbegin(), c.last) << c.spec;
        }
    }
    std::set<std::string> always;
    // Checks the numeric ends of the subnet, which the text order above does not show: .254
    // belongs to it, the network address .0 does not.
    const auto a = ExpandDiscoveryAddresses("192.168.1.10/24", always);
    EXPECT_TRUE(a.count("192.168.1.254"));
    EXPECT_FALSE(a.count("192.168.1.0"));
    EXPECT_FALSE(a.count("192.168.2.1"));
}

// A show network of switched-off controllers: every address of 10.201/16
// leads to a peer that takes the packets and answers none, so each fetch
// waits out its connect time-out. More addresses than the process has
// descriptors to spare, as on a board.
TEST(KnownSystems, HttpDiscoveryOfManySilentAddressesEndsByItsTimeOutAndLeavesDescriptors) {
    PeerNamespace dark{ 74 };
    ASSERT_TRUE(dark.ok());
    ASSERT_TRUE(zuvtest::Shell("ip route add 10.201.0.0/16 via " + dark.peerAddress()));
    std::set<std::string> addresses;
    for (int i = 0; i < 1000; ++i) {
        addresses.insert("10.201." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    }
    MultiSync ms;
    // The counter is cumulative, so only its growth from here on tells how many packets reached
    // the peer.
    const long droppedBefore = zuvtest::PacketsDroppedForOthers(dark.exec(""));
    const auto open =
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    // Leaves about 300 free descriptors for 1000 addresses. One socket for each address at the
    // same time would use them up.
    zuvtest::ScopedDescriptorLimit limit((rlim_t)open + 300);
    ASSERT_TRUE(limit.ok());

    // The rest of the process (the API server, the command socket) must
    // still find a descriptor while discovery runs.
    std::atomic<bool> discovering{ true };
    std::atomic<int> tries{ 0 }, refused{ 0 };
    // Stands for the rest of the process: it opens and closes a socket about every 2 ms while
    // discovery runs and counts each refusal.
    std::thread others([&] {
        while (discovering) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            fd < 0 ? ++refused : close(fd);
            ++tries;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    ms.DiscoverViaHTTP(addresses, {});
    const auto took = std::chrono::steady_clock::now() - started;
    // The flag has to be cleared before join(), or the thread would loop on and the test would
    // hang.
    discovering = false;
    others.join();

    // Without this check, addresses that fail at once for lack of a route would also end quickly
    // and let the time limit pass.
    EXPECT_GE(zuvtest::PacketsDroppedForOthers(dark.exec("")) - droppedBefore, 500)
        << "the fetches did not reach the switched-off network";
    // No refusals would mean nothing if the thread had never tried.
    ASSERT_GT(tries, 0);
    EXPECT_EQ(refused, 0) << "the fetches took every descriptor";
    // One deadline for all: a few at a time, each waiting out its connect
    // time-out, took 16 s here.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Pings from a peer on a veth pair reach a running service.
class PingExchange : public ::testing::Test {
protected:
    // The peer's socket is bound before the service starts, so what the service sends during
    // Init() can already be received. A failed assertion here skips the test body, but TearDown()
    // still runs, which is why it checks rx.
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        rx = peer.openUdpSocket(MULTISYNC_PORT);
        ASSERT_GE(rx, 0);
        SettingsConfig::Instance().mode = PLAYER_MODE;
        SetSetting("HostName", "here");
        ASSERT_TRUE(ms.Init());
    }
    void TearDown() override {
        ms.ShutdownSync();
        if (rx >= 0) {
            close(rx);
        }
    }

    // Sends one ping from the peer's socket to this side. The carried address is chosen freely and
    // may differ from the real source, which is always the peer; subtype 0 is an announcement and
    // 1 a discover.
    void send(uint8_t subType, const std::string& address, const std::string& host, uint8_t mode = 2) {
        PingPacket p;
        p.subType = subType;
        p.systemType = 0x0D;
        p.majorVersion = 7;
        p.minorVersion = 3;
        p.mode = mode;
        inet_pton(AF_INET, address.c_str(), p.address);
        p.hostname = host;
        p.version = "7.3";
        p.hardwareType = "Raspberry Pi 4";
        p.ranges = "0-511";
        uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
        const size_t n = BuildPingPacket(buffer, sizeof(buffer), p);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(MULTISYNC_PORT);
        inet_pton(AF_INET, peer.localAddress().c_str(), &to.sin_addr);
        ASSERT_EQ(sendto(rx, buffer, n, 0, (sockaddr*)&to, sizeof(to)), (ssize_t)n);
    }

    // Runs the receive handler until the source has counted that many pings.
    void handle(unsigned pings) {
        // The count is the total since the service started, so a second round in the same test
        // asks for 2, not 1. Each turn waits at most 20 ms for input. The outcome of the wait is
        // not returned; a ping that never arrives shows in the checks that follow.
        zuvtest::waitFor([&] {
            pollfd p = { ms.GetControlSocket(), POLLIN, 0 };
            poll(&p, 1, 20);
            ms.ProcessControlPacket(false);
            const Json::Value stats = ms.GetSyncStats();
            for (const auto& r : stats["systems"]) {
                if (r["sourceIP"].asString() == peer.peerAddress()) {
                    return r["pktPing"].asUInt() >= pings;
                }
            }
            return false;
        });
    }

    // Pings that reached the peer so far: (subtype, carried address).
    std::vector<std::pair<int, std::string>> received() {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& d : zuvtest::ReceiveUntilMarker(rx, peer.peerAddress(), MULTISYNC_PORT)) {
            PingPacket p;
            // The general packet check comes first, so that the type is read and the ping parsed
            // only from data that passed it.
            if (CheckControlPacket((const uint8_t*)d.data(), d.size()) == CtrlPktCheck::Ok &&
                ControlPacketType((const uint8_t*)d.data()) == CTRL_PKT_PING &&
                ReadPingPacket((const uint8_t*)d.data(), d.size(), p) == PingCheck::Ok) {
                out.emplace_back(p.subType, p.addressText());
            }
        }
        return out;
    }

    // Members are destroyed in reverse order: the service goes before the peer's namespace, and
    // the saved settings come back last.
    zuvtest::SyncSettingsGuard settings;
    PeerNamespace peer{ 73 };
    int rx = -1;
    MultiSync ms;
};

TEST_F(PingExchange, AnnouncementEntersTheSenderWithItsMode) {
    // Mode 6 is 4 + 2: the row is expected to show mode 2 with the multisync flag on.
    send(0, peer.peerAddress(), "stage", 6);
    handle(1);
    Json::Value r = rowOf(ms, peer.peerAddress());
    ASSERT_TRUE(r.isObject());
    EXPECT_EQ(r["hostname"], "stage");
    EXPECT_EQ(r["typeId"], 0x0D);
    EXPECT_EQ(r["type"], "Raspberry Pi 4");
    EXPECT_EQ(r["zuvMode"], 2);
    EXPECT_EQ(r["multisync"], true);
    EXPECT_EQ(r["multiSyncCapable"], 1);
    EXPECT_EQ(r["channelRanges"], "0-511");
    EXPECT_EQ(r["uuid"], "");
    EXPECT_TRUE(received().empty()) << "an announcement is not answered";
}

TEST_F(PingExchange, DiscoverWithoutAnAddressIsAnsweredToItsSourceOnly) {
    send(1, "0.0.0.0", "newcomer");
    handle(1);
    EXPECT_FALSE(rowOf(ms, "0.0.0.0").isObject());
    auto answers = received();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(answers.empty());
    for (const auto& [subType, carried] : answers) {
        EXPECT_EQ(subType, 0);
        EXPECT_EQ(carried, peer.localAddress());
    }
    const long sentToSelf = zuvtest::InterfacePackets("", "lo", "tx");
    send(1, "0.0.0.0", "newcomer");
    handle(2);
    EXPECT_EQ(zuvtest::InterfacePackets("", "lo", "tx"), sentToSelf) << "nothing goes to 0.0.0.0";
}

TEST_F(PingExchange, DiscoverIsAnsweredUnlessItComesFromThisHostName) {
    // The name equals the HostName set in SetUp(), so this looks like the system's own discover.
    // It gets no answer, though its row is still entered.
    send(1, peer.peerAddress(), "here");
    handle(1);
    EXPECT_TRUE(received().empty());
    send(1, peer.peerAddress(), "there");
    handle(2);
    EXPECT_FALSE(received().empty());
    const Json::Value systems = ms.GetSystems(false, false);
    std::vector<std::string> hosts;
    for (const auto& r : systems["systems"]) {
        // Both rows have the same address, so rowOf() would return only the first of them.
        if (r["address"] == peer.peerAddress()) {
            hosts.push_back(r["hostname"].asString());
        }
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{ "here", "there" })) << "rows are told apart by host name";
}

// Pings with made-up names must not grow the table without end: a new row
// beyond the bound replaces the one seen longest ago.
TEST(KnownSystems, TableKeepsItsBoundAgainstMadeUpSystems) {
    MultiSync ms;
    time_t clock = 1'700'000'000;
    ms.SetClock([&] { return clock; });
    ms.UpdateSystem(kSysTypeZUV, 1, 0, 2, "192.0.2.1", "regular", "1.0", "x", "", "", true, false);
    for (int i = 0; i < 5000; ++i) {
        // Time moves one second for every 100 made-up rows, 50 seconds in all. The regular system
        // is refreshed at each step, so it is never among the rows seen longest ago.
        if (i % 100 == 0) {
            ++clock;
            // A system that keeps answering stays.
            ms.UpdateSystem(kSysTypeZUV, 1, 0, 2, "192.0.2.1", "regular", "1.0", "x", "", "", true, false);
        }
        const std::string address = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        ms.UpdateSystem(kSysTypeZUV, 1, 0, 2, address, "forged-" + std::to_string(i), "1.0", "x", "", "", true, false);
    }
    const Json::Value systems = ms.GetSystems(false, false)["systems"];
    EXPECT_EQ(systems.size(), MultiSync::MAX_REMOTE_SYSTEMS);
    EXPECT_TRUE(rowOf(ms, "192.0.2.1").isObject());
    EXPECT_TRUE(rowOf(ms, "10.9.19.249").isObject()) << "the newest row is kept";
    EXPECT_FALSE(rowOf(ms, "10.9.0.0").isObject()) << "the oldest rows went";
}

// Anyone may send discovers; only a few a second are answered, so a flood
// cannot keep the main loop pausing for answers.
TEST_F(PingExchange, DiscoverFloodIsAnsweredAFewTimesASecond) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) {
        send(1, peer.peerAddress(), "caller-" + std::to_string(i));
    }
    // Waits until all 60 have been counted, so the discovers left unanswered have been handled as
    // well.
    handle(60);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const auto answers = received();
    ASSERT_FALSE(answers.empty());
    // Each answer is a broadcast and a ping to the caller; the windows the
    // flood took bound how many there may be.
    const size_t windows = (size_t)seconds.count() + 2;
    EXPECT_LE(answers.size(), 2 * windows * MultiSync::DISCOVER_ANSWERS_PER_SECOND);
}
