// What a sending system puts on the wire, seen from a peer namespace at the
// far end of a veth pair: unicast, multicast and broadcast, the thinning of
// position packets, the hooks, and the routing of system commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "MultiSync.h"
#include "common.h"
#include "log.h"
#include "services/commands/CommandTestSupport.h"
#include "settings.h"
#include "support/HoldGate.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "sync/SyncTestSupport.h"

using zuvtest::PeerNamespace;
using zuvtest::ReceiveUntilMarker;
using zuvtest::RecordingCommand;
using zuvtest::RecordingSyncPlugin;
using zuvtest::SyncPackets;

namespace {

class SyncSender : public ::testing::Test, public zuvtest::CommandManagerFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        rx = peer.openUdpSocket(MULTISYNC_PORT, { MULTISYNC_MULTICAST_ADDRESS });
        ASSERT_GE(rx, 0);
    }
    void TearDown() override {
        if (ms) {
            ms->ShutdownSync();
        }
        if (rx >= 0) {
            close(rx);
        }
    }

    // A sending player with the given remotes (and other settings set
    // before the call).
    void start(const std::string& remotes, bool sending = true) {
        SetSetting("MultiSyncEnabled", sending ? 1 : 0);
        SetSetting("MultiSyncRemotes", remotes);
        ms = std::make_unique<MultiSync>();
        ASSERT_TRUE(ms->Init());
        ms->addMultiSyncPlugin(&hooks);
    }

    // What the service sent so far: everything before the test's marker.
    std::vector<std::string> received() { return ReceiveUntilMarker(rx, peer.peerAddress(), MULTISYNC_PORT); }

    zuvtest::SyncSettingsGuard settings;
    PeerNamespace peer{ 71 };
    int rx = -1;
    std::unique_ptr<MultiSync> ms;
    RecordingSyncPlugin hooks;
};

std::vector<uint32_t> positionFrames(const std::vector<zuvtest::SeenSync>& seen) {
    std::vector<uint32_t> frames;
    for (const auto& s : seen) {
        if (s.action == SYNC_PKT_SYNC && s.fileType == SYNC_FILE_SEQ) {
            frames.push_back(s.frame);
        }
    }
    return frames;
}

} // namespace

TEST_F(SyncSender, SequencePositionsAreThinnedAfterAnOpen) {
    start(peer.peerAddress());
    ms->SendSeqOpenPacket("show.vseq");
    for (int f = 0; f <= 60; ++f) {
        ms->SendSeqSyncPacket("show.vseq", f, f * 0.05f);
    }
    auto seen = SyncPackets(received());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().action, SYNC_PKT_OPEN);
    EXPECT_EQ(positionFrames(seen), (std::vector<uint32_t>{ 0, 4, 8, 12, 16, 20, 24, 28, 32, 42, 52 }));
    for (const auto& s : seen) {
        if (s.action == SYNC_PKT_SYNC) {
            EXPECT_FLOAT_EQ(s.seconds, s.frame * 0.05f);
        }
    }
    auto calls = hooks.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return startsWith(c, "SeqSync "); }),
              61);
}

TEST_F(SyncSender, SeekBackIsAnnouncedAtOnce) {
    start(peer.peerAddress());
    ms->SendSeqSyncStartPacket("show.vseq");
    for (int f : { 500, 100, 101, 109, 110 }) {
        ms->SendSeqSyncPacket("show.vseq", f, f * 0.025f);
    }
    EXPECT_EQ(positionFrames(SyncPackets(received())), (std::vector<uint32_t>{ 500, 100, 110 }));
}

// The output thread reads its position before the player stops the sequence
// and sends it after: a remote that heard that position after the stop
// would join the show again and play on alone. No position of a stopped
// sequence goes out until it opens or starts again.
TEST_F(SyncSender, NoPositionFollowsTheStopOfItsSequence) {
    start(peer.peerAddress());
    ms->SendSeqOpenPacket("show.vseq");
    ms->SendSeqSyncPacket("show.vseq", 0, 0.0f);
    ms->SendSeqSyncStopPacket("show.vseq");
    ms->SendSeqSyncPacket("show.vseq", 40, 1.0f);
    ms->SendSeqSyncPacket("other.vseq", 8, 0.2f);
    ms->SendSeqSyncStartPacket("show.vseq");
    ms->SendSeqSyncPacket("show.vseq", 2400, 60.0f);
    ms->SendSeqSyncStopPacket("show.vseq");
    ms->SendSeqOpenPacket("show.vseq");
    ms->SendSeqSyncPacket("show.vseq", 0, 0.0f);
    std::vector<std::string> order;
    for (const auto& s : SyncPackets(received())) {
        order.push_back(std::to_string(s.action) + " " + s.filename + " " + std::to_string(s.frame));
    }
    EXPECT_EQ(order, (std::vector<std::string>{ "3 show.vseq 0", "2 show.vseq 0", "1 show.vseq 0", "2 other.vseq 8",
                                                "0 show.vseq 0", "2 show.vseq 2400", "1 show.vseq 0", "3 show.vseq 0",
                                                "2 show.vseq 0" }));
}

TEST_F(SyncSender, MediaPositionsGoOutEveryHalfSecond) {
    start(peer.peerAddress());
    ms->SendMediaSyncStartPacket("song.mp3");
    for (float s : { 0.2f, 0.49f, 0.5f, 0.9f, 1.0f, 3.2f, 1.4f }) {
        ms->SendMediaSyncPacket("song.mp3", s);
    }
    std::vector<float> sent;
    for (const auto& s : SyncPackets(received())) {
        if (s.action == SYNC_PKT_SYNC && s.fileType == SYNC_FILE_MEDIA) {
            EXPECT_EQ(s.frame, 0u);
            sent.push_back(s.seconds);
        }
    }
    EXPECT_EQ(sent, (std::vector<float>{ 0.5f, 1.0f, 3.2f, 1.4f }));
}

TEST_F(SyncSender, AnnouncementsCarryActionTypeAndNoPosition) {
    start(peer.peerAddress());
    ms->SendSeqOpenPacket("a.vseq");
    ms->SendSeqSyncStartPacket("a.vseq");
    ms->SendSeqSyncStopPacket("a.vseq");
    ms->SendMediaOpenPacket("a.mp3");
    ms->SendMediaSyncStartPacket("a.mp3");
    ms->SendMediaSyncStopPacket("a.mp3");
    // Empty names send nothing and call no hook.
    ms->SendSeqOpenPacket("");
    ms->SendSeqSyncPacket("", 0, 0);
    ms->SendMediaSyncPacket("", 1.0f);
    ms->SendPluginData("", nullptr, 0);
    auto seen = SyncPackets(received());
    struct Expect {
        int action;
        int fileType;
        const char* name;
    } expected[] = { { 3, 0, "a.vseq" }, { 0, 0, "a.vseq" }, { 1, 0, "a.vseq" },
                     { 3, 1, "a.mp3" },  { 0, 1, "a.mp3" },  { 1, 1, "a.mp3" } };
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].action, expected[i].action) << i;
        EXPECT_EQ(seen[i].fileType, expected[i].fileType) << i;
        EXPECT_EQ(seen[i].filename, expected[i].name) << i;
        EXPECT_EQ(seen[i].frame, 0u) << i;
        EXPECT_EQ(seen[i].seconds, 0.0f) << i;
    }
    EXPECT_EQ(hooks.calls(), (std::vector<std::string>{ "SeqOpen a.vseq", "SeqStart a.vseq", "SeqStop a.vseq",
                                                        "MediaOpen a.mp3", "MediaStart a.mp3", "MediaStop a.mp3" }));
}

TEST_F(SyncSender, BlankingAndPluginData) {
    start(peer.peerAddress());
    ms->SendBlankingDataPacket();
    const uint8_t data[] = { 1, 2, 3 };
    ms->SendPluginData("myplugin", data, 3);
    auto got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string("ZUVD\x03\x00\x00", 7));
    EXPECT_EQ(got[1], std::string("ZUVD\x05\x0C\x00myplugin\x00\x01\x02\x03", 19));
    EXPECT_EQ(hooks.calls(), (std::vector<std::string>{ "Blank", "Plugin myplugin 3" }));
}

TEST_F(SyncSender, NotSendingSystemAnnouncesNothingButPluginHooksRun) {
    start("", false);
    EXPECT_FALSE(ms->isMultiSyncEnabled());
    ms->SendSeqOpenPacket("a.vseq");
    ms->SendMediaSyncStartPacket("a.mp3");
    const uint8_t data[] = { 7 };
    ms->SendPluginData("p", data, 1);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(hooks.calls(), (std::vector<std::string>{ "Plugin p 1" }));
}

TEST_F(SyncSender, RemoteListIsTrimmedDeduplicatedAndLookedUp) {
    SetSetting("MultiSyncExtraRemotes", "localhost, no-such-host.invalid");
    start(peer.peerAddress() + ", " + peer.peerAddress() + " ,,");
    std::vector<std::string> addresses;
    for (const auto& d : ms->GetUnicastDestinations()) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &d.sin_addr, text, sizeof(text));
        EXPECT_EQ(ntohs(d.sin_port), MULTISYNC_PORT);
        addresses.push_back(text);
    }
    // Set order: the dotted address sorts before "localhost".
    EXPECT_EQ(addresses, (std::vector<std::string>{ peer.peerAddress(), "127.0.0.1" }));
}

TEST_F(SyncSender, SendingWithoutRemotesGoesToTheMulticastGroup) {
    struct Case {
        const char* remotes;
        int multicastSetting;
        bool multicast;
    } cases[] = {
        { "", 0, true },    // nothing configured: multicast
        { "  ", 0, false }, // blanks are a setting: no destination at all
        { "192.0.2.99", 1, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("remotes '") + c.remotes + "'");
        SetSetting("MultiSyncMulticast", c.multicastSetting);
        start(c.remotes);
        ms->SendSeqOpenPacket("m.vseq");
        auto seen = SyncPackets(received());
        EXPECT_EQ(seen.size(), c.multicast ? 1u : 0u);
        ms->ShutdownSync();
        ms.reset();
    }
}

TEST_F(SyncSender, BroadcastReachesTheInterfaceBroadcastAddress) {
    SetSetting("MultiSyncBroadcast", 1);
    start("192.0.2.99");
    ms->SendSeqOpenPacket("b.vseq");
    auto seen = SyncPackets(received());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].filename, "b.vseq");
}

// A destination the kernel refuses (no route) is skipped: the send returns
// and the other remote still gets every packet.
TEST_F(SyncSender, UnreachableRemoteNeitherStallsNorStarvesTheOthers) {
    for (const std::string& remotes : { "192.0.2.1," + peer.peerAddress(), peer.peerAddress() + ",192.0.2.1" }) {
        SCOPED_TRACE(remotes);
        start(remotes);
        ASSERT_EQ(ms->GetUnicastDestinations().size(), 2u);
        ms->SendSeqOpenPacket("u.vseq");
        ms->SendSeqSyncStartPacket("u.vseq");
        EXPECT_EQ(SyncPackets(received()).size(), 2u);
        ms->ShutdownSync();
        ms.reset();
    }
}

TEST_F(SyncSender, SystemCommandsRunWhereTheyAreAddressed) {
    SetSetting("HostName", "stage-left");
    start(peer.peerAddress());
    auto* cmd = new RecordingCommand("Sync Test Command");
    CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(cmd));
    struct Case {
        std::string hosts;
        bool sent;
        bool local;
    } cases[] = {
        { "", true, true },
        { "stage-left", false, true },
        { "other,stage-left", true, true },
        { "other,nobody", true, false },
        { peer.localAddress(), false, true }, // an address of this system
        { peer.peerAddress(), true, false },  // one other host: unicast only
    };
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("hosts '" + c.hosts + "'");
        ASSERT_TRUE(ms->SendZUVCommandPacket(c.hosts, "Sync Test Command", { "a", "b" }));
        auto got = received();
        size_t commands = std::count_if(
            got.begin(), got.end(), [](const std::string& d) { return d.size() > 4 && d[4] == CTRL_PKT_ZUVCOMMAND; });
        EXPECT_EQ(commands, c.sent ? 1u : 0u);
        if (c.local) {
            ++runs;
        }
        EXPECT_EQ(cmd->waitFor(runs).size(), runs);
    }
    EXPECT_EQ(cmd->runs.size(), runs);
}

TEST_F(SyncSender, CommandOnAQuietPlayerOpensTheSocketAndRunsLocally) {
    start("", false);
    auto* cmd = new RecordingCommand("Quiet Command");
    CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(cmd));
    EXPECT_TRUE(ms->SendZUVCommandPacket("", "Quiet Command", {}));
    EXPECT_EQ(cmd->waitFor(1).size(), 1u);
    EXPECT_TRUE(received().empty());
}

TEST_F(SyncSender, HooksAreRemovedOnceAndDroppedAtShutdown) {
    start(peer.peerAddress());
    RecordingSyncPlugin second;
    ms->addMultiSyncPlugin(&second);
    ms->addMultiSyncPlugin(&second);
    ms->removeMultiSyncPlugin(&second);
    ms->SendBlankingDataPacket();
    EXPECT_EQ(second.calls(), (std::vector<std::string>{ "Blank" }));
    ms->ShutdownSync();
    EXPECT_EQ(second.calls(), (std::vector<std::string>{ "Blank", "Shutdown" }));
    ms->SendBlankingDataPacket();
    EXPECT_EQ(hooks.calls(), (std::vector<std::string>{ "Blank", "Shutdown" }));
}

namespace {

// A plug-in whose blanking hook holds the thread that calls it until let go.
class HeldBlankPlugin : public RecordingSyncPlugin {
public:
    ~HeldBlankPlugin() override { release(); }
    void SendBlankingDataPacket() override {
        RecordingSyncPlugin::SendBlankingDataPacket();
        m_gate.arrive();
    }
    bool reached() { return m_gate.reached(); }
    void release() { m_gate.release(); }

private:
    HoldGate m_gate;
};

template <typename T>
bool finishes(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

} // namespace

// A plug-in's hook that takes its time on one thread holds no other thread
// up: the output thread's position (and its hooks) goes out meanwhile. A
// removal of that plug-in waits for the hook to end, so the plug-in may be
// deleted once removed; a hook may remove its own plug-in.
TEST_F(SyncSender, AHookRunningOnOneThreadHoldsNoOtherUp) {
    start(peer.peerAddress());
    // Before the plug-in, whose end lets its hook go: a failing test does
    // not wait on them first.
    std::future<void> blanking, position, removal;
    HeldBlankPlugin slow;
    ms->addMultiSyncPlugin(&slow);
    blanking = std::async(std::launch::async, [this] { ms->SendBlankingDataPacket(); });
    const bool held = slow.reached();
    bool positionWent = false;
    bool removedEarly = false;
    if (held) {
        position = std::async(std::launch::async, [this] { ms->SendSeqSyncPacket("show.vseq", 0, 0.0f); });
        positionWent = finishes(position);
        removal = std::async(std::launch::async, [this, &slow] { ms->removeMultiSyncPlugin(&slow); });
        removedEarly = removal.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    }
    slow.release();
    blanking.get();
    ASSERT_TRUE(held);
    EXPECT_TRUE(positionWent) << "a position waited for another thread's hook";
    ASSERT_TRUE(finishes(removal));
    EXPECT_FALSE(removedEarly) << "the removal did not wait for the plug-in's running hook";
    EXPECT_EQ(slow.calls(), (std::vector<std::string>{ "Blank", "SeqSync show.vseq 0" }));
    EXPECT_EQ(hooks.calls(), (std::vector<std::string>{ "Blank", "SeqSync show.vseq 0" }));

    struct SelfRemoving : RecordingSyncPlugin {
        MultiSync* ms = nullptr;
        void SendBlankingDataPacket() override {
            RecordingSyncPlugin::SendBlankingDataPacket();
            ms->removeMultiSyncPlugin(this);
        }
    } once;
    once.ms = ms.get();
    ms->addMultiSyncPlugin(&once);
    std::future<void> twice = std::async(std::launch::async, [this] {
        ms->SendBlankingDataPacket();
        ms->SendBlankingDataPacket();
    });
    ASSERT_TRUE(finishes(twice)) << "a hook that removed its own plug-in waited for itself";
    EXPECT_EQ(once.calls(), (std::vector<std::string>{ "Blank" }));
}

namespace {

// Lets each of `parties` threads on only once all of them are there, or
// after the limit; true when all were.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : m_parties(parties) {}
    bool meet(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lk(m_lock);
        ++m_arrived;
        m_changed.notify_all();
        return m_changed.wait_for(lk, limit, [this] { return m_arrived >= m_parties; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_parties;
    int m_arrived = 0;
};

// Removes itself from the hook of the packet it is told, once the other
// threads' hooks are running too.
class MeetAndLeave : public RecordingSyncPlugin {
public:
    MeetAndLeave(MultiSync& ms, Rendezvous& all, bool onBlanking) : m_ms(ms), m_all(all), m_onBlanking(onBlanking) {}
    void SendBlankingDataPacket() override {
        RecordingSyncPlugin::SendBlankingDataPacket();
        if (m_onBlanking) {
            leave();
        }
    }
    void SendPluginData(const std::string& name, const uint8_t* data, int len) override {
        RecordingSyncPlugin::SendPluginData(name, data, len);
        if (!m_onBlanking) {
            leave();
        }
    }
    bool met = false;

private:
    void leave() {
        met = m_all.meet();
        m_ms.removeMultiSyncPlugin(this);
    }
    MultiSync& m_ms;
    Rendezvous& m_all;
    bool m_onBlanking;
};

} // namespace

// Two plug-ins leave from their own hooks on two threads at the same time:
// neither removal waits for the other thread's hook. A deadlock stops the
// whole binary rather than hang it.
TEST_F(SyncSender, PlugInsLeaveFromTheirHooksOnTwoThreadsAtOnce) {
    start(peer.peerAddress());
    Rendezvous both(2);
    MeetAndLeave blanking(*ms, both, true), data(*ms, both, false);
    ms->addMultiSyncPlugin(&blanking);
    ms->addMultiSyncPlugin(&data);
    const uint8_t byte = 7;
    auto finished = std::async(std::launch::async, [&] {
        std::thread a([&] { ms->SendBlankingDataPacket(); });
        std::thread b([&] { ms->SendPluginData("p", &byte, 1); });
        a.join();
        b.join();
    });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        fprintf(stderr, "Two plug-ins leaving from their hooks deadlocked\n");
        std::abort();
    }
    EXPECT_TRUE(blanking.met && data.met) << "the two hooks did not run at the same time";
    // Both are gone: later sends reach only the fixture's plug-in.
    const auto blankingSaw = blanking.calls();
    const auto dataSaw = data.calls();
    ms->SendBlankingDataPacket();
    ms->SendPluginData("p", &byte, 1);
    EXPECT_EQ(blanking.calls(), blankingSaw);
    EXPECT_EQ(data.calls(), dataSaw);
    EXPECT_EQ(hooks.calls().size(), 4u);
}

// A removal under a lock that another thread's hook of a different plug-in
// takes: the removal does not wait for that hook, which then gets the lock.
// And a pass that took the list before a removal calls the removed plug-in
// no more once the removal returned.
TEST_F(SyncSender, ARemovalWaitsOnlyForTheRemovedPlugInsOwnHooks) {
    start(peer.peerAddress());
    struct Locking : RecordingSyncPlugin {
        std::timed_mutex lock;
        HoldGate inside;
        std::atomic<bool> gotLock{ false };
        void SendPluginData(const std::string& name, const uint8_t* data, int len) override {
            RecordingSyncPlugin::SendPluginData(name, data, len);
            inside.arrive(std::chrono::milliseconds(0));
            // Gives up in the end: a removal that waits for this hook then
            // returns, and the test fails instead of hanging.
            if (lock.try_lock_for(std::chrono::seconds(10))) {
                gotLock = true;
                lock.unlock();
            }
        }
    } locking;
    struct Removed : RecordingSyncPlugin {
        std::atomic<bool> gone{ false };
        std::atomic<bool> calledAfter{ false };
        void SendPluginData(const std::string& name, const uint8_t* data, int len) override {
            RecordingSyncPlugin::SendPluginData(name, data, len);
            calledAfter = calledAfter || gone;
        }
    } removed;
    ms->addMultiSyncPlugin(&locking);
    ms->addMultiSyncPlugin(&removed);
    // Both leave before they go out of scope, whatever the test found.
    struct Leave {
        MultiSync& ms;
        std::vector<MultiSyncPlugin*> plugins;
        ~Leave() {
            for (MultiSyncPlugin* p : plugins) {
                ms.removeMultiSyncPlugin(p);
            }
        }
    } leave{ *ms, { &locking, &removed } };

    const uint8_t byte = 7;
    std::unique_lock<std::timed_mutex> held(locking.lock);
    auto pass = std::async(std::launch::async, [&] { ms->SendPluginData("p", &byte, 1); });
    ASSERT_TRUE(locking.inside.reached());
    ms->removeMultiSyncPlugin(&removed);
    removed.gone = true;
    held.unlock();
    ASSERT_TRUE(finishes(pass));
    EXPECT_TRUE(locking.gotLock) << "the removal waited for another plug-in's hook";
    EXPECT_FALSE(removed.calledAfter) << "a pass called the plug-in after its removal returned";
    EXPECT_EQ(locking.calls(), (std::vector<std::string>{ "Plugin p 1" }));
}

namespace {

// Holds every send to the kernel made by one thread, from the time it says
// so, until let go.
class HeldSends {
public:
    HeldSends() {
        s_gate = &m_gate;
        MultiSync::SetSendHook(&hold);
    }
    ~HeldSends() {
        release();
        MultiSync::SetSendHook(nullptr);
        s_gate = nullptr;
        s_held = std::thread::id();
    }
    HeldSends(const HeldSends&) = delete;
    HeldSends& operator=(const HeldSends&) = delete;

    void holdThisThread() { s_held = std::this_thread::get_id(); }
    bool reached() { return m_gate.reached(); }
    void release() { m_gate.release(); }

private:
    static void hold(const void*, size_t) {
        HoldGate* gate = s_gate.load();
        if (gate && s_held.load() == std::this_thread::get_id()) {
            gate->arrive();
        }
    }
    static inline std::atomic<HoldGate*> s_gate{ nullptr };
    static inline std::atomic<std::thread::id> s_held{};
    HoldGate m_gate;
};

} // namespace

// A packet that takes its time going out on another thread (a blank, a stop
// of another sequence) holds no position of the output thread up, whether
// it goes to remotes, the multicast group or the broadcast addresses: a
// position goes out meanwhile when it is due, or, when the other packet is
// a sequence's announcement that it must not overtake, it is left out and
// the next one goes out instead of waiting.
TEST_F(SyncSender, APacketGoingOutOnAnotherThreadHoldsNoPositionUp) {
    struct Transport {
        const char* what;
        std::string remotes;
        int broadcast;
    };
    const Transport transports[] = {
        { "unicast", peer.peerAddress(), 0 },
        { "multicast", "", 0 },
        { "broadcast", "  ", 1 },
    };
    struct Packet {
        const char* what;
        std::function<void(MultiSync&)> send;
        // The positions on the wire: 0 before, 4 while the packet is held,
        // 5 after it.
        std::vector<uint32_t> positions;
    };
    const Packet packets[] = {
        { "blank", [](MultiSync& m) { m.SendBlankingDataPacket(); }, { 0, 4 } },
        { "stop of another sequence", [](MultiSync& m) { m.SendSeqSyncStopPacket("other.vseq"); }, { 0, 5 } },
    };
    for (const auto& t : transports) {
        for (const auto& p : packets) {
            SCOPED_TRACE(std::string(t.what) + ", " + p.what);
            SetSetting("MultiSyncBroadcast", t.broadcast);
            start(t.remotes);
            ms->SendSeqOpenPacket("show.vseq");
            ms->SendSeqSyncPacket("show.vseq", 0, 0.0f);
            // Before the held sends, whose end lets them go: a failing
            // check does not wait on them first.
            std::future<void> other, position;
            HeldSends held;
            other = std::async(std::launch::async, [this, &held, &p] {
                held.holdThisThread();
                p.send(*ms);
            });
            const bool wasHeld = held.reached();
            bool positionWent = false;
            if (wasHeld) {
                position = std::async(std::launch::async, [this] { ms->SendSeqSyncPacket("show.vseq", 4, 0.2f); });
                positionWent = finishes(position);
            }
            held.release();
            other.get();
            if (position.valid()) {
                position.get();
            }
            ms->SendSeqSyncPacket("show.vseq", 5, 0.25f);
            const std::vector<uint32_t> positions = positionFrames(SyncPackets(received()));
            ms->ShutdownSync();
            ms.reset();
            ASSERT_TRUE(wasHeld) << "nothing was sent";
            EXPECT_TRUE(positionWent) << "a position waited for another thread's send";
            EXPECT_EQ(positions, p.positions);
        }
    }
}

// Each local address is announced with its own ping, carrying the host
// name, this build's version and the sending bit in the mode.
TEST_F(SyncSender, PingsAnnounceEveryLocalAddress) {
    const std::string second = "10.99.71.3";
    ASSERT_TRUE(zuvtest::Shell("ip addr add " + second + "/24 dev " + peer.localIf()));
    SetSetting("HostName", "pinger");
    start(peer.peerAddress());
    ms->Ping(0, false);
    std::vector<std::string> addresses;
    for (const auto& d : received()) {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(d.data());
        PingPacket ping;
        if (CheckControlPacket(data, d.size()) != CtrlPktCheck::Ok || ControlPacketType(data) != CTRL_PKT_PING) {
            continue;
        }
        ASSERT_EQ(d.size(), 301u);
        ASSERT_EQ(ReadPingPacket(data, d.size(), ping), PingCheck::Ok);
        EXPECT_EQ(ping.subType, 0);
        EXPECT_EQ(ping.hostname, "pinger");
        EXPECT_EQ(ping.mode, PLAYER_MODE | 0x04);
        EXPECT_FALSE(ping.version.empty());
        addresses.push_back(ping.addressText());
    }
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{ peer.localAddress(), second }));

    Json::Value systems = ms->GetSystems(true, false)["systems"];
    ASSERT_EQ(systems.size(), 2u);
    for (const auto& s : systems) {
        EXPECT_EQ(s["hostname"], "pinger");
        EXPECT_EQ(s["local"].asInt(), 1);
        EXPECT_EQ(s["multisync"], true);
        EXPECT_EQ(s["zuvModeString"], "player");
        EXPECT_FALSE(s.isMember("lastSeen"));
        EXPECT_TRUE(s.isMember("HostDescription"));
    }
}

TEST(MultiSyncSystems, ChannelRangesMergeTheClosestNeighboursUntilTheyFit) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        size_t max;
        std::string text;
    } cases[] = {
        { { { 0, 100 }, { 200, 100 }, { 1000, 100 } }, 999, "0-99,200-299,1000-1099" },
        { { { 0, 100 }, { 200, 100 }, { 1000, 100 } }, 20, "0-299,1000-1099" },
        { { { 0, 10 }, { 12, 88 }, { 103, 8 } }, 12, "0-99,103-110" }, // gap 3 merges before gap 4
        { { { 0, 10 }, { 12, 88 }, { 103, 8 } }, 5, "0-110" },
        { {}, 10, "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(createRanges(c.ranges, c.max), c.text) << c.max;
    }
}

TEST(MultiSyncSystems, HardwareModelsMapToTypes) {
    struct Case {
        const char* model;
        int type;
    } cases[] = {
        { "Raspberry Pi Model B Rev 2", 0x03 },
        { "Raspberry Pi 2 Model B 1.1", 0x06 },
        { "Raspberry Pi 2 Model B Rev 1.2", 0x07 },
        { "Raspberry Pi 3 Model B Plus Rev 1.3", 0x09 },
        { "Raspberry Pi Zero 2 W Rev 1.0", 0x0E },
        { "Raspberry Pi 4 Model B Rev 1.4", 0x0D },
        { "TI AM335x BeagleBone Black Wireless", 0x42 },
        { "TI AM335x BeagleBone Green", 0x43 },
        { "TI AM335x PocketBeagle", 0x45 },
        { "Standard PC (Q35 + ICH9, 2009)", 0x01 },
        { "Raspberry Pi Model A", 0x02 },
        { "Raspberry Pi Zero W Rev 1.1", 0x0B },
        { "Raspberry Pi Compute Module 4 Rev 1.0", 0x0D },
        { "SanCloud BeagleBone Enhanced", 0x46 },
        { "Armbian", 0x60 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ((int)MultiSync::ModelStringToType(c.model), c.type) << c.model;
    }
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeZUV, false), "ZUV (unknown hardware)");
    EXPECT_EQ(MultiSync::GetTypeString((MultiSyncSystemType)0x42), "BeagleBone Black Wireless");
    EXPECT_EQ(MultiSync::GetTypeString((MultiSyncSystemType)0x33), "Unknown System Type");
}

namespace {

// Log lines go to a file for the test to read.
class SyncLogCapture {
public:
    SyncLogCapture() { SetLogFile(m_dir.file("log"), false); }
    ~SyncLogCapture() { SetLogFile("", true); }
    std::string text() const { return zuvtest::readFile(m_dir.file("log")); }

private:
    zuvtest::TempDir m_dir;
};

} // namespace

// A system whose sync socket is closed sends nothing and says which packet
// it could not send: an open is an open, not a start.
TEST(SyncSenderClosed, TheErrorNamesThePacketThatCouldNotGoOut) {
    struct Case {
        const char* what;
        std::function<void(MultiSync&)> send;
        const char* phrase;
    };
    const Case cases[] = {
        { "sequence open", [](MultiSync& m) { m.SendSeqOpenPacket("show.vseq"); }, "send open packet" },
        { "sequence start", [](MultiSync& m) { m.SendSeqSyncStartPacket("show.vseq"); }, "send start packet" },
        { "sequence stop", [](MultiSync& m) { m.SendSeqSyncStopPacket("show.vseq"); }, "send stop packet" },
        { "sequence position", [](MultiSync& m) { m.SendSeqSyncPacket("show.vseq", 4, 0.2f); }, "send sync packet" },
        { "media open", [](MultiSync& m) { m.SendMediaOpenPacket("song.mp3"); }, "send open packet" },
        { "media start", [](MultiSync& m) { m.SendMediaSyncStartPacket("song.mp3"); }, "send start packet" },
        { "media stop", [](MultiSync& m) { m.SendMediaSyncStopPacket("song.mp3"); }, "send stop packet" },
        { "media position", [](MultiSync& m) { m.SendMediaSyncPacket("song.mp3", 1.0f); }, "send sync packet" },
    };
    for (const Case& c : cases) {
        MultiSync closed; // never initialised: no socket
        RecordingSyncPlugin hooks;
        closed.addMultiSyncPlugin(&hooks);
        std::string text;
        {
            SyncLogCapture log;
            c.send(closed);
            text = log.text();
        }
        EXPECT_NE(text.find("ERROR: Tried to " + std::string(c.phrase) + " but sync socket is not open."),
                  std::string::npos)
            << c.what << ": " << text;
        EXPECT_TRUE(hooks.calls().empty()) << c.what;
    }
}

// A command for other systems on a system that sends no sync opens the
// sockets for it; when they cannot be opened (no descriptors left), it is
// reported once, after one attempt, and nothing is sent. Runs in a child:
// ends it with 0 when so.
namespace {

[[noreturn]] void commandWithoutDescriptors(const std::string& path) {
    MultiSync closed;
    // The log goes to standard output, here a file opened before the
    // descriptors run out.
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fflush(stdout);
    dup2(out, STDOUT_FILENO);
    close(out);
    SetLogFile("", true);
    VB_SYNC.level = LOG_DEBUG;
    // The lowest free descriptor becomes the limit: no socket can be made.
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    int lowest = dup(0);
    close(lowest);
    rlimit limit{ (rlim_t)lowest, old.rlim_max };
    setrlimit(RLIMIT_NOFILE, &limit);
    const bool sent = closed.SendZUVCommandPacket("10.0.0.9", "Stop Now", {});
    setrlimit(RLIMIT_NOFILE, &old);
    fflush(stdout);
    const std::string text = zuvtest::readFile(path);
    size_t attempts = 0;
    for (size_t at = text.find("OpenControlSockets()"); at != std::string::npos;
         at = text.find("OpenControlSockets()", at + 1)) {
        ++attempts;
    }
    const bool reported = text.find("Tried to send ZUV Command packet") != std::string::npos;
    _exit(!sent && attempts == 1 && reported ? 0 : 10 + (int)attempts);
}

} // namespace

TEST(SyncSenderClosed, ACommandThatCannotOpenTheSocketsTriesOnce) {
    zuvtest::TempDir dir;
    EXPECT_EXIT(commandWithoutDescriptors(dir.file("log")), ::testing::ExitedWithCode(0), "");
}
