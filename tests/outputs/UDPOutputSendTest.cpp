// The UDP output's sending logic on recording sockets: no network, no
// privileges, nothing leaves the process. The wire tests beside it check
// the same output against the kernel in a namespace of their own.
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "E131.h"
#include "NetworkMonitor.h"
#include "TargetTestSupport.h"
#include "UDPOutput.h"
#include "common.h"
#include "settings.h"
#include "support/HoldGate.h"
#include "support/TestSupport.h"

using targettest::Byte;
using targettest::Packet;

namespace {

// Holds the thread that asks for it at its n-th allocation (or free) from
// then on, until let go: a thread kept from running at that point, as a
// loaded machine may keep one.
thread_local int t_allocationsToHold = 0; // 0: none
thread_local int t_freesToHold = 0;
std::atomic<HoldGate*> s_memoryGate{ nullptr };

void HoldIfCounted(int& toHold) {
    if (toHold > 0 && --toHold == 0) {
        if (HoldGate* gate = s_memoryGate.load()) {
            gate->arrive(std::chrono::seconds(30));
        }
    }
}

} // namespace

void* operator new(std::size_t size) {
    HoldIfCounted(t_allocationsToHold);
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    if (p) {
        HoldIfCounted(t_freesToHold);
    }
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

int Universe(const std::string& packet) {
    return (Byte(packet, 113) << 8) | Byte(packet, 114);
}

// Sockets that keep what the output sends instead of sending it. Each
// socket is an eventfd, so the output's owners have something real to
// close.
class RecordingSockets : public DatagramSockets {
public:
    struct Call {
        int socket;
        unsigned count;
    };

    // What the kernel does with a call: how many of the count datagrams
    // from the front it takes, or -1 with errno set. Takes them all when
    // empty.
    std::function<int(const mmsghdr* msgs, unsigned count)> kernel;

    FileDescriptor Open(const sockaddr_in&, bool) override { return FileDescriptor(eventfd(0, EFD_CLOEXEC)); }

    int Send(int socket, mmsghdr* msgs, unsigned count) override {
        std::lock_guard<std::mutex> l(m_lock);
        calls.push_back({ socket, count });
        int taken = kernel ? kernel(msgs, count) : static_cast<int>(count);
        for (int i = 0; i < taken; i++) {
            sent.push_back(Packet(msgs[i]));
        }
        m_sentCond.notify_all();
        return taken;
    }

    // Waits up to 5 s for at least count datagrams; then the universes of
    // all sent so far, in order.
    std::vector<int> UniversesOnceSent(size_t count) {
        std::unique_lock<std::mutex> l(m_lock);
        m_sentCond.wait_for(l, std::chrono::seconds(5), [&] { return sent.size() >= count; });
        std::vector<int> universes;
        for (const auto& p : sent) {
            universes.push_back(Universe(p));
        }
        return universes;
    }

    // Waits up to 5 s for at least count datagrams of any protocol; true
    // when they came.
    bool Sent(size_t count) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_sentCond.wait_for(l, std::chrono::seconds(5), [&] { return sent.size() >= count; });
    }

    // Read once the output is quiet.
    std::vector<Call> calls;
    std::vector<std::string> sent;

private:
    std::mutex m_lock;
    std::condition_variable m_sentCond;
};

// The kernel refusing every datagram of one universe, as sendmmsg reports
// it: the datagrams before it go, and a call starting with it fails.
std::function<int(const mmsghdr*, unsigned)> Refusing(int universe) {
    return [universe](const mmsghdr* msgs, unsigned count) {
        for (unsigned i = 0; i < count; i++) {
            if (Universe(Packet(msgs[i])) == universe) {
                if (i == 0) {
                    errno = EINVAL;
                    return -1;
                }
                return static_cast<int>(i);
            }
        }
        return static_cast<int>(count);
    };
}

std::vector<int> Range(int first, int last) {
    std::vector<int> out;
    for (int u = first; u <= last; u++) {
        out.push_back(u);
    }
    return out;
}

class UDPOutputSendFixture : public ::testing::Test {
protected:
    // Controller addresses must not depend on the addresses this machine
    // happens to have.
    void SetUp() override { SetSetting("DisableFakeNetworkBridges", 1); }
    void TearDown() override {
        if (output) {
            output->Close();
        }
        SetSetting("DisableFakeNetworkBridges", 0);
    }

    // An output on recording sockets with E1.31 universes 1.. of 8 channels
    // to one controller, sent on the calling thread or by workers.
    void Create(int universes, bool threaded, const std::string& extra = "") {
        CreateTargets(R"([{"type":1,"id":1,"channelCount":8,"startChannel":1,"monitor":0,)"
                      R"("address":"192.0.2.7","universeCount":)" +
                          std::to_string(universes) + extra + "}]",
                      threaded);
    }
    // The same with the targets given.
    void CreateTargets(const std::string& targets, bool threaded) {
        auto recording = std::make_unique<RecordingSockets>();
        network = recording.get();
        output = std::make_unique<UDPOutput>(0, 0, std::move(recording));
        ASSERT_TRUE(
            output->Init(LoadJsonFromString(R"({"type":"universes","enabled":1,"interface":"lo",)"
                                            R"("threaded":)" +
                                            std::to_string(threaded ? 1 : 0) + R"(,"universes":)" + targets + "}")));
        // Loopback leaves the network down; a broadcast socket is what marks
        // it up.
        output->ForceSocket(BROADCAST_KEY, broadcast.get());
    }
    void Frame() {
        output->PrepData(channels.data());
        output->SendData(channels.data());
    }

    std::vector<unsigned char> channels = std::vector<unsigned char>(8388608);
    FileDescriptor broadcast{ eventfd(0, EFD_CLOEXEC) };
    std::unique_ptr<UDPOutput> output;
    RecordingSockets* network = nullptr;
};

TEST_F(UDPOutputSendFixture, DeDuplicatedUniverseGoesOutEveryEleventhFrame) {
    Create(2, false, R"(,"deDuplicate":1)");
    for (int frame = 0; frame < 12; frame++) {
        channels[10] = static_cast<unsigned char>(frame); // only universe 2 changes
        Frame();
    }
    std::map<int, int> counts;
    for (int u : network->UniversesOnceSent(14)) {
        counts[u]++;
    }
    EXPECT_EQ(counts, (std::map<int, int>{ { 1, 2 }, { 2, 12 } }));
}

// Sequence numbers are stamped as the datagrams go out: a frame prepared
// again before it is sent (the end of a sequence, a new entry) skips no
// number, and a frame sent again (a forced repeat) repeats none.
TEST_F(UDPOutputSendFixture, SequenceNumbersFollowTheSendsNotThePreparations) {
    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "threaded" : "on the output thread");
        Create(2, threaded);
        output->PrepData(channels.data());
        output->PrepData(channels.data());
        output->SendData(channels.data());
        output->SendData(channels.data());
        output->PrepData(channels.data());
        output->SendData(channels.data());
        ASSERT_EQ(network->UniversesOnceSent(6).size(), 6u);
        std::vector<int> numbers;
        for (const auto& p : network->sent) {
            numbers.push_back(Byte(p, 111));
        }
        EXPECT_EQ(numbers, (std::vector<int>{ 1, 1, 2, 2, 3, 3 }));
        output->Close();
        output.reset();
    }
}

TEST_F(UDPOutputSendFixture, LongListsGoOutInOrderInCallsOfAtMost1024) {
    Create(2500, false);
    Frame();
    EXPECT_EQ(network->UniversesOnceSent(2500), Range(1, 2500));
    std::vector<unsigned> counts;
    for (const auto& c : network->calls) {
        counts.push_back(c.count);
    }
    EXPECT_EQ(counts, (std::vector<unsigned>{ 1024, 1024, 452 }));
}

TEST_F(UDPOutputSendFixture, APartlyTakenListGoesOnOnTheKeysOtherSockets) {
    Create(250, false);
    network->kernel = [](const mmsghdr*, unsigned count) { return static_cast<int>(std::min(count, 100u)); };
    Frame();
    EXPECT_EQ(network->UniversesOnceSent(250), Range(1, 250));
    ASSERT_EQ(network->calls.size(), 3u);
    std::set<int> sockets;
    for (const auto& c : network->calls) {
        sockets.insert(c.socket);
    }
    EXPECT_EQ(sockets.size(), 3u);
}

TEST_F(UDPOutputSendFixture, ARefusedDatagramIsSkippedAndTheRestGoOut) {
    // First, inside, at both sides of a 1024-message call, and last.
    for (bool threaded : { false, true }) {
        for (int refused : { 1, 700, 1024, 1025, 1500 }) {
            SCOPED_TRACE(std::string(threaded ? "by a worker" : "on the calling thread") + ", refusing universe " +
                         std::to_string(refused));
            Create(1500, threaded);
            network->kernel = Refusing(refused);
            Frame();
            network->UniversesOnceSent(1499);
            output->Close(); // waits for the worker
            std::vector<int> expected = Range(1, 1500);
            expected.erase(expected.begin() + refused - 1);
            EXPECT_EQ(network->UniversesOnceSent(0), expected);
            output.reset();
        }
    }
}

TEST_F(UDPOutputSendFixture, WorkersSendEveryControllersListOnce) {
    // More controllers than workers.
    auto recording = std::make_unique<RecordingSockets>();
    network = recording.get();
    output = std::make_unique<UDPOutput>(0, 0, std::move(recording));
    Json::Value config = LoadJsonFromString(R"({"type":"universes","enabled":1,"interface":"lo","threaded":1})");
    const int controllers = UDPOutput::MAX_WORKERS * 2 + 3;
    for (int i = 0; i < controllers; i++) {
        Json::Value t;
        t["type"] = 1;
        t["id"] = i + 1;
        t["channelCount"] = 8;
        t["startChannel"] = i * 8 + 1;
        t["monitor"] = 0;
        t["address"] = "192.0.2." + std::to_string(i + 1);
        config["universes"].append(t);
    }
    ASSERT_TRUE(output->Init(config));
    output->ForceSocket(BROADCAST_KEY, broadcast.get());
    Frame();
    network->UniversesOnceSent(controllers);
    output->Close(); // waits for the workers
    std::vector<int> universes = network->UniversesOnceSent(0);
    std::multiset<int> got(universes.begin(), universes.end());
    std::vector<int> all = Range(1, controllers);
    EXPECT_EQ(got, std::multiset<int>(all.begin(), all.end()));
}

// Holds the kernel's send of the recorded network until opened, so a test
// can act while a worker is in the middle of sending.
class KernelGate {
public:
    explicit KernelGate(RecordingSockets& network) {
        network.kernel = [this](const mmsghdr*, unsigned count) {
            m_gate.arrive(std::chrono::seconds(10));
            return static_cast<int>(count);
        };
    }
    bool waitEntered() { return m_gate.reached(std::chrono::seconds(5)); }
    void open() { m_gate.release(); }

private:
    HoldGate m_gate;
};

// A worker still sending when the frame's wait gives up (a slow kernel, a
// stalled socket) sends that frame's bytes, not parts of the next frame
// being written into the channel data meanwhile.
TEST_F(UDPOutputSendFixture, AWorkerLateAfterTheWaitSendsItsOwnFrame) {
    Create(2, true);
    KernelGate gate(*network);
    std::fill(channels.begin(), channels.begin() + 16, 0x11);
    Frame(); // returns once the wait has given up
    ASSERT_TRUE(gate.waitEntered());
    // The next frame is copied into the channel data while the worker sends.
    std::fill(channels.begin(), channels.begin() + 16, 0x22);
    gate.open();
    network->UniversesOnceSent(2);
    output->Close(); // waits for the worker
    ASSERT_EQ(network->sent.size(), 2u);
    for (const auto& p : network->sent) {
        ASSERT_EQ(p.size(), 126u + 8);
        EXPECT_EQ(p.substr(126), std::string(8, '\x11')) << "universe " << Universe(p);
    }
}

// The packets a worker still sends are the output's own: the next frame,
// prepared and sent meanwhile, waits for the worker before it writes them,
// so neither frame goes out torn or with the other's channels.
TEST_F(UDPOutputSendFixture, TheNextFrameWaitsForTheWorkerStillSendingThePackets) {
    Create(2, true);
    KernelGate gate(*network);
    std::fill(channels.begin(), channels.begin() + 16, 0x11);
    Frame(); // returns once the wait has given up
    ASSERT_TRUE(gate.waitEntered());
    std::fill(channels.begin(), channels.begin() + 16, 0x22);
    std::atomic<pid_t> tid{ 0 };
    std::atomic<bool> done{ false };
    std::thread next([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        Frame();
        done = true;
    });
    // Until the next frame is held up (or, wrongly, done).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && (tid == 0 || !zuvtest::threadIsBlocked(tid)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.open();
    next.join();
    network->UniversesOnceSent(4);
    output->Close();
    ASSERT_EQ(network->sent.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        const auto& p = network->sent[i];
        ASSERT_EQ(p.size(), 126u + 8);
        EXPECT_EQ(p.substr(126), std::string(8, i < 2 ? '\x11' : '\x22')) << "datagram " << i;
        EXPECT_EQ(Byte(p, 111), i < 2 ? 1 : 2) << "datagram " << i;
    }
}

// Channels written after the frame was prepared and before it is sent go
// out with it, on the output thread or by the workers alike: a controller's
// configuration passed through the channel data is sent that way.
TEST_F(UDPOutputSendFixture, ChannelsWrittenBetweenPreparingAndSendingGoOut) {
    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "threaded" : "on the output thread");
        Create(2, threaded);
        std::fill(channels.begin(), channels.begin() + 16, 0x11);
        output->PrepData(channels.data());
        std::fill(channels.begin(), channels.begin() + 16, 0x33);
        output->SendData(channels.data());
        ASSERT_EQ(network->UniversesOnceSent(2).size(), 2u);
        output->Close();
        for (const auto& p : network->sent) {
            EXPECT_EQ(p.substr(126), std::string(8, '\x33')) << "universe " << Universe(p);
        }
        output.reset();
    }
}

// Each universe goes out as one vector, header and channels in one piece
// (the packets are the output's own and rewritten for every frame): frame
// after frame, each carries that frame's channels and the next sequence
// number, and none keeps a stale part of the one before.
TEST_F(UDPOutputSendFixture, EachFrameGoesOutInOnePieceAUniverseWithItsOwnChannels) {
    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "threaded" : "on the output thread");
        Create(3, threaded);
        std::vector<unsigned> vectors;
        network->kernel = [&vectors](const mmsghdr* msgs, unsigned count) {
            for (unsigned i = 0; i < count; i++) {
                vectors.push_back(static_cast<unsigned>(msgs[i].msg_hdr.msg_iovlen));
            }
            return static_cast<int>(count);
        };
        for (int frame = 0; frame < 4; frame++) {
            for (int c = 0; c < 24; c++) {
                channels[c] = static_cast<unsigned char>(frame * 40 + c);
            }
            Frame();
            ASSERT_EQ(network->UniversesOnceSent((frame + 1) * 3).size(), (frame + 1) * 3u);
        }
        output->Close();
        EXPECT_EQ(vectors, std::vector<unsigned>(12, 1u));
        for (size_t i = 0; i < network->sent.size(); i++) {
            const std::string& p = network->sent[i];
            const int frame = static_cast<int>(i / 3), u = static_cast<int>(i % 3);
            ASSERT_EQ(p.size(), 126u + 8);
            EXPECT_EQ(Universe(p), u + 1);
            EXPECT_EQ(Byte(p, 111), frame + 1) << "datagram " << i;
            for (int c = 0; c < 8; c++) {
                EXPECT_EQ(Byte(p, 126 + c), frame * 40 + u * 8 + c) << "datagram " << i << ", channel " << c;
            }
        }
        output.reset();
    }
}

// A list sent on the output thread goes out in pieces, 8 datagrams, then 32,
// 128 and so on, each piece's universes stamped just before it: the first
// datagrams of a frame leave without waiting for every universe after them
// to be copied (the datagram after a piece is not stamped yet as it goes),
// and none leaves before its own stamp. A rest shorter than the next piece
// goes with the piece before it (a call of its own would cost more than it
// saves).
TEST_F(UDPOutputSendFixture, AListSentOnTheOutputThreadGoesOutAsItIsStamped) {
    struct Case {
        int universes;
        std::vector<unsigned> pieces;
    };
    const std::vector<Case> cases = {
        { 8, { 8 } }, { 40, { 8, 32 } }, { 41, { 8, 33 } }, { 200, { 8, 32, 160 } }, { 1000, { 8, 32, 128, 832 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.universes) + " universes");
        std::string targets = "[";
        for (int u = 1; u <= c.universes; u++) {
            targets += std::string(u > 1 ? "," : "") + R"({"type":1,"id":)" + std::to_string(u) +
                       R"(,"channelCount":8,"startChannel":)" + std::to_string(u * 8 - 7) +
                       R"(,"monitor":0,"address":"192.0.2.7"})";
        }
        CreateTargets(targets + "]", false);
        // Per call: its count, and whether the last universe's packet
        // already held this frame's channels.
        std::vector<std::pair<unsigned, bool>> calls;
        // Calls after which the next datagram of the list already held this
        // frame's channels.
        int stampedAhead = 0;
        int frame = 0;
        UniverseOutputData* last = dynamic_cast<UniverseOutputData*>(output->GetOutputs().back());
        ASSERT_NE(last, nullptr);
        const unsigned char* lastPacket = last->Header(0);
        network->kernel = [&](const mmsghdr* msgs, unsigned count) {
            calls.push_back({ count, last->Header(0)[126] == frame });
            const auto* after = static_cast<const unsigned char*>(msgs[count - 1].msg_hdr.msg_iov->iov_base);
            if (after != lastPacket) {
                after = static_cast<const unsigned char*>(msgs[count].msg_hdr.msg_iov->iov_base);
                stampedAhead += after[126] == frame;
            }
            return static_cast<int>(count);
        };
        const size_t n = static_cast<size_t>(c.universes);
        for (frame = 1; frame <= 3; frame++) {
            std::fill(channels.begin(), channels.begin() + 8 * n, static_cast<unsigned char>(frame));
            Frame();
        }
        ASSERT_EQ(network->sent.size(), 3 * n);
        for (size_t i = 0; i < network->sent.size(); i++) {
            const std::string& p = network->sent[i];
            ASSERT_EQ(Universe(p), static_cast<int>(i % n) + 1);
            ASSERT_EQ(Byte(p, 111), static_cast<int>(i / n) + 1) << "datagram " << i;
            ASSERT_EQ(p.substr(126), std::string(8, static_cast<char>(i / n + 1))) << "datagram " << i;
        }
        std::vector<std::pair<unsigned, bool>> expected;
        for (int f = 0; f < 3; f++) {
            for (size_t k = 0; k < c.pieces.size(); k++) {
                expected.push_back({ c.pieces[k], k + 1 == c.pieces.size() });
            }
        }
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(stampedAhead, 0);
        output->Close();
        output.reset();
    }
}

// Targets that the output stamps from its table (E1.31) and targets that
// stamp themselves (KiNet's sequence of four bytes) may share one
// controller's list, in any order and across its pieces: every datagram of
// every frame carries that frame's channels and its own next sequence
// number, on the output thread or by the workers alike, whichever of two
// channel buffers the frame comes in.
TEST_F(UDPOutputSendFixture, TargetsStampedByTheOutputAndByThemselvesShareAList) {
    // Per datagram of a frame, in list order: its header's length and where
    // its sequence number lies (E1.31: a byte; KiNet: four, little-endian).
    struct Datagram {
        size_t header;
        int sequenceAt;
        bool wide;
    };
    const Datagram e131{ 126, 111, false }, kinet{ 24, 8, true };
    // E1.31 universes 1 to 9 (one target, the first piece), KiNet, E1.31
    // universe 10, then KiNet again (the second).
    const std::string targets =
        R"([{"type":1,"id":1,"channelCount":8,"startChannel":1,"monitor":0,"address":"192.0.2.7","universeCount":9},)"
        R"({"type":7,"id":1,"channelCount":8,"startChannel":73,"monitor":0,"address":"192.0.2.7"},)"
        R"({"type":1,"id":10,"channelCount":8,"startChannel":81,"monitor":0,"address":"192.0.2.7"},)"
        R"({"type":7,"id":2,"channelCount":8,"startChannel":89,"monitor":0,"address":"192.0.2.7"}])";
    std::vector<Datagram> layout(9, e131);
    layout.insert(layout.end(), { kinet, e131, kinet });
    const size_t n = layout.size();
    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "threaded" : "on the output thread");
        CreateTargets(targets, threaded);
        std::vector<unsigned char> other(channels.size());
        for (int frame = 1; frame <= 4; frame++) {
            unsigned char* buffer = frame % 2 ? channels.data() : other.data();
            for (size_t c = 0; c < 8 * n; c++) {
                buffer[c] = static_cast<unsigned char>(frame * 16 + c);
            }
            output->PrepData(buffer);
            output->SendData(buffer);
            ASSERT_TRUE(network->Sent(frame * n));
        }
        output->Close(); // waits for the workers
        ASSERT_EQ(network->sent.size(), 4 * n);
        for (size_t i = 0; i < network->sent.size(); i++) {
            SCOPED_TRACE("datagram " + std::to_string(i));
            const std::string& p = network->sent[i];
            const Datagram& d = layout[i % n];
            const int frame = static_cast<int>(i / n) + 1;
            ASSERT_EQ(p.size(), d.header + 8);
            int sequence = Byte(p, d.sequenceAt);
            if (d.wide) {
                sequence |=
                    Byte(p, d.sequenceAt + 1) << 8 | Byte(p, d.sequenceAt + 2) << 16 | Byte(p, d.sequenceAt + 3) << 24;
            }
            EXPECT_EQ(sequence, frame);
            for (size_t c = 0; c < 8; c++) {
                EXPECT_EQ(Byte(p, static_cast<int>(d.header + c)), static_cast<uint8_t>(frame * 16 + (i % n) * 8 + c))
                    << "channel " << c;
            }
        }
        output.reset();
    }
}

// The lists of a frame are kept for the frames after it; every change they
// depend on makes them anew: a target found unreachable or reachable again,
// one disabled or enabled, the sockets dropped with the network and made
// again, a target added. Each frame carries that frame's channels from the
// buffer it was handed, another one included.
TEST_F(UDPOutputSendFixture, TheKeptListsFollowEveryChangeBetweenFrames) {
    struct Case {
        const char* name;
        std::function<void()> change, undo;
        std::vector<int> changed, undone;
    };
    auto second = [this]() { return *std::next(output->GetOutputs().begin()); };
    const std::vector<Case> cases = {
        { "unreachable, then reachable again",
          [&]() { second()->valid = false; },
          [&]() { second()->valid = true; },
          { 1, 2 },
          { 1, 2, 3 } },
        { "disabled, then enabled",
          [&]() { second()->active = false; },
          [&]() { second()->active = true; },
          { 1, 2 },
          { 1, 2, 3 } },
        { "the sockets dropped with the network and made again",
          [this]() {
              output->NetworkEvent(static_cast<int>(NetworkMonitor::NetEventType::DEL_ADDR), 0, "lo");
              output->ForceSocket(BROADCAST_KEY, broadcast.get());
          },
          [] {},
          { 1, 2, 3 },
          { 1, 2, 3 } },
        { "a target added",
          [this]() {
              output->addOutput(new E131OutputData(targettest::Target(
                  R"({"type":1,"id":4,"channelCount":8,"startChannel":25,"monitor":0,"address":"192.0.2.9"})")));
          },
          [] {},
          { 1, 2, 3, 4 },
          { 1, 2, 3, 4 } },
        { "another channel buffer",
          [this]() {
              std::vector<unsigned char> other(channels.size());
              channels.swap(other);
          },
          [] {},
          { 1, 2, 3 },
          { 1, 2, 3 } },
    };
    for (bool threaded : { false, true }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (threaded ? ", threaded" : ", on the output thread"));
            // Universes 1 and 2 to one controller, 3 to another.
            CreateTargets(R"([{"type":1,"id":1,"channelCount":8,"startChannel":1,"monitor":0,)"
                          R"("address":"192.0.2.7","universeCount":2},)"
                          R"({"type":1,"id":3,"channelCount":8,"startChannel":17,"monitor":0,)"
                          R"("address":"192.0.2.8"}])",
                          threaded);
            int frame = 0;
            size_t sentBefore = 0;
            // The universes of the next frame, once as many as expected went
            // out, each with this frame's channels.
            auto next = [&](size_t expected) {
                frame++;
                std::fill(channels.begin(), channels.begin() + 32, static_cast<unsigned char>(frame));
                Frame();
                std::vector<int> universes = network->UniversesOnceSent(sentBefore + expected);
                universes.erase(universes.begin(), universes.begin() + sentBefore);
                for (size_t i = sentBefore; i < sentBefore + universes.size(); i++) {
                    EXPECT_EQ(network->sent[i].substr(126), std::string(8, static_cast<char>(frame)))
                        << "frame " << frame << ", universe " << Universe(network->sent[i]);
                }
                sentBefore += universes.size();
                std::sort(universes.begin(), universes.end());
                return universes;
            };
            EXPECT_EQ(next(3), Range(1, 3));
            EXPECT_EQ(next(3), Range(1, 3)); // the kept lists
            c.change();
            EXPECT_EQ(next(c.changed.size()), c.changed);
            EXPECT_EQ(next(c.changed.size()), c.changed);
            c.undo();
            EXPECT_EQ(next(c.undone.size()), c.undone);
            output->Close(); // waits for the workers
            EXPECT_EQ(network->sent.size(), sentBefore) << "datagrams of no frame";
            output.reset();
        }
    }
}

} // namespace

namespace {

// Which threads a frame's sendmmsg calls ran on.
std::set<std::thread::id> SendingThreads(std::mutex& lock, std::vector<std::thread::id>& seen) {
    std::lock_guard<std::mutex> l(lock);
    std::set<std::thread::id> threads(seen.begin(), seen.end());
    seen.clear();
    return threads;
}

} // namespace

// One controller's list, or a few datagrams, go out on the thread that sends
// the frame: a worker's wake-up would cost more and comes late on a busy
// machine. From the second frame on, since a frame's way is chosen from the
// one before it.
TEST_F(UDPOutputSendFixture, FewDatagramsGoOutOnTheSendingThread) {
    std::mutex lock;
    std::vector<std::thread::id> seen;
    auto recordThread = [&](const mmsghdr*, unsigned count) {
        std::lock_guard<std::mutex> l(lock);
        seen.push_back(std::this_thread::get_id());
        return static_cast<int>(count);
    };
    const std::set<std::thread::id> self{ std::this_thread::get_id() };

    Create(300, true); // one controller, many datagrams
    network->kernel = recordThread;
    Frame();
    network->UniversesOnceSent(300);
    SendingThreads(lock, seen);
    Frame();
    EXPECT_EQ(self, SendingThreads(lock, seen));
    output->Close();
    output.reset();

    // Many controllers with many datagrams between them: the workers.
    auto recording = std::make_unique<RecordingSockets>();
    network = recording.get();
    network->kernel = recordThread;
    output = std::make_unique<UDPOutput>(0, 0, std::move(recording));
    Json::Value config = LoadJsonFromString(R"({"type":"universes","enabled":1,"interface":"lo","threaded":1})");
    for (int i = 0; i < 4; i++) {
        Json::Value t;
        t["type"] = 1;
        t["id"] = i * 50 + 1;
        t["channelCount"] = 8;
        t["universeCount"] = 50;
        t["startChannel"] = i * 400 + 1;
        t["monitor"] = 0;
        t["address"] = "192.0.2." + std::to_string(i + 1);
        config["universes"].append(t);
    }
    ASSERT_TRUE(output->Init(config));
    output->ForceSocket(BROADCAST_KEY, broadcast.get());
    Frame();
    network->UniversesOnceSent(200);
    Frame();
    network->UniversesOnceSent(400);
    output->Close(); // waits for the workers
    EXPECT_EQ(0u, SendingThreads(lock, seen).count(std::this_thread::get_id()));
}

// Work on another thread that shares the output lock with the frames (a
// reachability pass, the network going away) does its allocations and
// frees outside it: held at any of them, as a loaded machine may hold a
// thread of normal priority, it holds no frame up. The work is held at its
// first, second... allocation (or free) until it makes fewer.
TEST_F(UDPOutputSendFixture, WorkBesideTheFramesHeldAtAnyAllocationOrFreeHoldsNoFrameUp) {
    struct Case {
        const char* name;
        std::function<void()> before, work;
    };
    const std::vector<Case> cases = {
        { "a reachability pass", [] {}, [this] { output->PingControllers(false); } },
        { "the network going away",
          [this] {
              // The sockets back, and a frame to make the rest.
              output->ForceSocket(BROADCAST_KEY, broadcast.get());
              Frame();
          },
          [this] { output->NetworkEvent(static_cast<int>(NetworkMonitor::NetEventType::DEL_ADDR), 0, "lo"); } },
    };
    std::string targets = "[";
    for (int u = 1; u <= 600; u++) {
        targets += std::string(u > 1 ? "," : "") + R"({"type":1,"id":)" + std::to_string(u) +
                   R"(,"channelCount":8,"startChannel":)" + std::to_string(u * 8 - 7) +
                   R"(,"monitor":0,"address":"192.0.2.)" + std::to_string(u % 50 + 1) + R"("})";
    }
    CreateTargets(targets + "]", true);
    for (const Case& c : cases) {
        for (bool frees : { false, true }) {
            int held = 0;
            for (int n = 1;; n++) {
                SCOPED_TRACE(std::string(c.name) + (frees ? ", free " : ", allocation ") + std::to_string(n));
                c.before();
                // Before the gate, whose end lets the work go: a failing
                // check does not wait on them first.
                std::future<void> work, frame;
                HoldGate gate;
                s_memoryGate = &gate;
                work = std::async(std::launch::async, [&c, n, frees] {
                    (frees ? t_freesToHold : t_allocationsToHold) = n;
                    c.work();
                    t_freesToHold = t_allocationsToHold = 0;
                });
                bool reached = false;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!reached && work.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
                       std::chrono::steady_clock::now() < deadline) {
                    reached = gate.reached(std::chrono::milliseconds(10));
                }
                bool frameWent = false;
                if (reached) {
                    held++;
                    frame = std::async(std::launch::async, [this] { Frame(); });
                    frameWent = frame.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                }
                gate.release();
                work.get();
                if (frame.valid()) {
                    frame.get();
                }
                s_memoryGate = nullptr;
                if (!reached) {
                    break; // the work made fewer
                }
                ASSERT_TRUE(frameWent) << "a frame waited for the work";
            }
            EXPECT_GT(held, 0) << c.name << " made none to hold it at";
        }
    }
}
