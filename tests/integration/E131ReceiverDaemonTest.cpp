// What a receiver that checks E1.31 closely sees of two daemons on one
// segment of namespaces, a master and a remote, each sending universe 1 to
// the segment's hub: a python3 receiver there (e131_receiver.py) records
// every data packet with its source identifier, sequence number and channel
// values. The sequences carry their frame number in channels 1 and 2 and a
// marker in channel 3.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "VSEQFile.h"
#include "integration/DaemonHarness.h"
#include "support/ChildProcess.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

constexpr int RX_CHANNELS = 12;
constexpr uint8_t SHOW_MARKER = 0xA5;
constexpr uint8_t FALLBACK_MARKER = 0x5A;
const char* const MASTER_UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const REMOTE_UUID = "11111111-2222-3333-4444-000000abcdef";

void writeMarkedFrames(const std::string& path, uint32_t frames, uint8_t marker) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, 2, VSEQFile::CompressionType::none, 1));
    ASSERT_TRUE(file);
    file->setNumFrames(frames);
    file->setChannelCount(RX_CHANNELS);
    file->setStepTime(25);
    file->writeHeader();
    std::vector<uint8_t> data(RX_CHANNELS, 9);
    for (uint32_t f = 0; f < frames; ++f) {
        data[0] = (uint8_t)(f >> 8);
        data[1] = (uint8_t)(f & 0xFF);
        data[2] = marker;
        file->addFrame(f, data.data());
    }
    file->finalize();
}

// One data packet as the receiver recorded it.
struct RxPacket {
    double when; // ms
    std::string source;
    std::string cid; // hex
    int universe;
    int sequence;
    int frame;      // the sequence frame it carries, -1 for other data
    uint8_t marker; // channel 3
};

int hexByte(const std::string& hex, size_t index) {
    return index * 2 + 2 <= hex.size() ? std::stoi(hex.substr(index * 2, 2), nullptr, 16) : -1;
}

class E131Receiver {
public:
    explicit E131Receiver(const std::string& ns) :
        m_process({ "ip", "netns", "exec", ns, "python3", zuvtest::sourceDir() + "/tests/integration/e131_receiver.py",
                    m_dir.file("packets") },
                  m_dir.file("output")) {}

    bool ready() {
        return zuvtest::waitFor(
            [&] { return zuvtest::readFile(m_dir.file("output")).find("ready") != std::string::npos; },
            std::chrono::seconds(20));
    }
    std::string output() { return zuvtest::readFile(m_dir.file("output")); }

    std::vector<RxPacket> packets() {
        std::vector<RxPacket> out;
        const std::string text = zuvtest::readFile(m_dir.file("packets"));
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                break; // a line still being written
            }
            Json::Value v = zuvtest::parseJson(text.substr(start, end - start));
            start = end + 1;
            RxPacket p;
            p.when = v["t"].asDouble();
            p.source = v["source"].asString();
            p.cid = v["cid"].asString();
            p.universe = v["universe"].asInt();
            p.sequence = v["sequence"].asInt();
            const std::string values = v["values"].asString();
            p.marker = (uint8_t)std::max(0, hexByte(values, 2));
            p.frame = (p.marker == SHOW_MARKER || p.marker == FALLBACK_MARKER)
                          ? hexByte(values, 0) << 8 | hexByte(values, 1)
                          : -1;
            out.push_back(p);
        }
        return out;
    }

private:
    zuvtest::TempDir m_dir;
    zuvtest::ChildProcess m_process;
};

class MasterAndRemoteOnALan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lan.ok());
        const std::string masterNs = lan.addMember();
        const std::string remoteNs = lan.addMember();
        ASSERT_FALSE(masterNs.empty());
        ASSERT_FALSE(remoteNs.empty());
        receiver = std::make_unique<E131Receiver>(lan.hub());
        ASSERT_TRUE(receiver->ready()) << receiver->output();

        prepare(master, masterNs, "rx-master", MASTER_UUID);
        prepare(remote, remoteNs, "rx-remote", REMOTE_UUID);
        master.setSetting("MultiSyncRemotes", lan.memberAddress(2));
        remote.setSetting("remoteOffset", "0");
        // The master's sequences; the remote has only its fallback.
        writeMarkedFrames(master.mediaDir() + "/sequences/extra.vseq", 4000, SHOW_MARKER);
        writeMarkedFrames(master.mediaDir() + "/sequences/loop.vseq", 40, SHOW_MARKER);
        zuvtest::writeFile(
            master.mediaDir() + "/playlists/extra.json",
            R"({"name": "extra", "mainPlaylist": [{"type": "sequence", "sequenceName": "extra.vseq"}]})");
        zuvtest::writeFile(master.mediaDir() + "/playlists/loop.json",
                           R"({"name": "loop", "mainPlaylist": [{"type": "sequence", "sequenceName": "loop.vseq"}]})");
        writeMarkedFrames(remote.mediaDir() + "/sequences/fallback.vseq", 4000, FALLBACK_MARKER);

        master.start({ "-f", "-m", "master" });
        remote.start({ "-f", "-m", "remote" });
        ASSERT_TRUE(master.waitForHttp()) << master.output() << master.errors();
        ASSERT_TRUE(remote.waitForHttp()) << remote.output() << remote.errors();
    }

    void TearDown() override {
        for (DaemonHarness* d : { &master, &remote }) {
            if (d->running()) {
                EXPECT_EQ(d->terminate(), 0) << d->output() << d->errors();
            }
        }
    }

    void prepare(DaemonHarness& d, const std::string& ns, const std::string& host, const std::string& uuid) {
        d.setNetNamespace(ns);
        d.setSetting("HostName", host);
        d.setSetting("SystemUUID", uuid);
        zuvtest::writeFile(d.mediaDir() + "/config/co-universes.json",
                           zuvtest::OneUniverseOutput(RX_CHANNELS, lan.hubAddress()));
    }

    // Waits until the condition holds for what the receiver recorded; those
    // packets.
    std::vector<RxPacket> receiveUntil(const std::function<bool(const std::vector<RxPacket>&)>& done,
                                       int seconds = 30) {
        std::vector<RxPacket> seen;
        zuvtest::waitFor(
            [&] {
                seen = receiver->packets();
                return done(seen);
            },
            std::chrono::seconds(seconds), std::chrono::milliseconds(100));
        return seen;
    }

    std::string masterAddress() const { return lan.memberAddress(1); }
    std::string remoteAddress() const { return lan.memberAddress(2); }

    zuvtest::NamespaceLan lan{ 62, "e131rx" };
    std::unique_ptr<E131Receiver> receiver;
    DaemonHarness master;
    DaemonHarness remote;
};

// The source identifier: "VORTAN ZUV", then the last six bytes of the UUID.
std::string expectedCid(const std::string& uuid) {
    std::string hex;
    for (char c : uuid) {
        if (c != '-') {
            hex += c;
        }
    }
    return "564f5254414e205a5556" + hex.substr(hex.size() - 12);
}

} // namespace

// A receiver that checks sequence numbers sees every packet of the master's
// universe numbered one after the other, from the idle frames at start
// through five loops of a one-second sequence: none missing, none repeated.
TEST_F(MasterAndRemoteOnALan, SequenceNumbersRunWithoutGapsAcrossLoops) {
    ASSERT_EQ(master.command("p,loop"), "2,1,Playlist Started,,,,,,,,,,\n");
    auto loops = [&](const std::vector<RxPacket>& seen) {
        int wraps = 0;
        int last = -1;
        for (const auto& p : seen) {
            if (p.source == masterAddress() && p.frame >= 0) {
                wraps += p.frame < last;
                last = p.frame;
            }
        }
        return wraps;
    };
    const std::vector<RxPacket> seen = receiveUntil([&](const auto& s) { return loops(s) >= 5; }, 60);
    ASSERT_GE(loops(seen), 5) << "the master did not loop five times";
    int checked = 0;
    int previous = -1;
    std::string faults;
    for (const auto& p : seen) {
        if (p.source != masterAddress() || p.universe != 1) {
            continue;
        }
        if (previous >= 0 && p.sequence != (previous + 1) % 256 && faults.size() < 400) {
            faults += std::to_string(previous) + " -> " + std::to_string(p.sequence) + " (frame " +
                      std::to_string(p.frame) + "); ";
        }
        previous = p.sequence;
        ++checked;
    }
    // A master that sends sync skips the frames a stall made it miss, to
    // keep its timeline: on a starved machine five loops can hold a few
    // frames fewer than five times forty.
    EXPECT_GT(checked, 4 * 40);
    EXPECT_EQ(faults, "");
}

// Each player is a source of its own: the last six bytes of its source
// identifier are its UUID's.
TEST_F(MasterAndRemoteOnALan, EachDaemonIsASourceOfItsOwn) {
    ASSERT_EQ(master.command("P,extra"), "2,1,Playlist Started,,,,,,,,,,\n");
    auto from = [&](const std::vector<RxPacket>& seen, const std::string& source) {
        std::map<std::string, int> cids;
        for (const auto& p : seen) {
            if (p.source == source) {
                cids[p.cid]++;
            }
        }
        return cids;
    };
    const auto seen = receiveUntil(
        [&](const auto& s) { return !from(s, masterAddress()).empty() && !from(s, remoteAddress()).empty(); });
    const auto masterCids = from(seen, masterAddress());
    const auto remoteCids = from(seen, remoteAddress());
    ASSERT_EQ(masterCids.size(), 1u);
    ASSERT_EQ(remoteCids.size(), 1u);
    EXPECT_EQ(masterCids.begin()->first, expectedCid(MASTER_UUID));
    EXPECT_EQ(remoteCids.begin()->first, expectedCid(REMOTE_UUID));
}

// The master plays a sequence the remote lacks: the remote plays its
// fallback at the master's frame numbers, and sends it.
TEST_F(MasterAndRemoteOnALan, RemoteWithoutTheSequencePlaysItsFallbackInStep) {
    ASSERT_EQ(master.command("P,extra"), "2,1,Playlist Started,,,,,,,,,,\n");
    auto fallbackFrames = [&](const std::vector<RxPacket>& seen) {
        return std::count_if(seen.begin(), seen.end(), [&](const RxPacket& p) {
            return p.source == remoteAddress() && p.marker == FALLBACK_MARKER;
        });
    };
    // Some time to settle, then two seconds to compare.
    auto first = receiveUntil([&](const auto& s) { return fallbackFrames(s) >= 40; });
    ASSERT_GE(fallbackFrames(first), 40) << "the remote sent no fallback frames\n" << remote.output();
    const size_t from = receiveUntil([&](const auto& s) { return fallbackFrames(s) >= 80; }).size();
    const auto seen = receiveUntil([&](const auto& s) { return fallbackFrames(s) >= 160; });
    std::vector<const RxPacket*> masters;
    for (size_t i = from; i < seen.size(); ++i) {
        if (seen[i].source == masterAddress() && seen[i].marker == SHOW_MARKER) {
            masters.push_back(&seen[i]);
        }
    }
    // For each fallback frame, its distance from where the master was at
    // that moment (interpolated between the master's frames around it).
    std::vector<double> lag;
    size_t next = 0;
    for (size_t i = from; i < seen.size(); ++i) {
        const RxPacket& r = seen[i];
        if (r.source != remoteAddress() || r.marker != FALLBACK_MARKER) {
            continue;
        }
        while (next < masters.size() && masters[next]->when <= r.when) {
            ++next;
        }
        if (next == 0 || next == masters.size()) {
            continue;
        }
        const RxPacket* before = masters[next - 1];
        const RxPacket* after = masters[next];
        const double span = after->when - before->when;
        const double share = span > 0 ? (r.when - before->when) / span : 0.0;
        lag.push_back(std::abs(r.frame - (before->frame + share * (after->frame - before->frame))));
    }
    ASSERT_GT(lag.size(), 40u);
    // Both daemons' sends are timed by threads a loaded machine delays now
    // and then; a fallback playing on its own would drift without bound.
    const size_t within = std::count_if(lag.begin(), lag.end(), [](double d) { return d <= 4.0; });
    EXPECT_GE(within * 100, lag.size() * 80) << within << " of " << lag.size() << " within 4 frames";
}

// A master or a remote stopped for a while (its core taken away, say)
// goes on at its timeline's frame: the frame it held and the ones due while
// it stood are behind the show and never go out. At most the one frame a
// pass was already sending when the stop came may follow the pause. So it
// is after half a second and after more than two.
TEST_F(MasterAndRemoteOnALan, AStoppedDaemonGoesOnAtTheFrameOfItsTimeline) {
    ASSERT_EQ(master.command("P,extra"), "2,1,Playlist Started,,,,,,,,,,\n");
    auto framesFrom = [](const std::vector<RxPacket>& seen, const std::string& source) {
        std::vector<const RxPacket*> out;
        for (const auto& p : seen) {
            if (p.source == source && p.universe == 1 && p.frame >= 0) {
                out.push_back(&p);
            }
        }
        return out;
    };
    // Waits until `source` has sent `count` frames; how many it has.
    auto waitForFrames = [&](const std::string& source, size_t count) {
        return framesFrom(receiveUntil([&](const auto& s) { return framesFrom(s, source).size() >= count; }), source)
            .size();
    };
    ASSERT_GE(waitForFrames(remoteAddress(), 40), 40u) << "the remote sent no frames\n" << remote.output();
    struct Stop {
        const char* name;
        DaemonHarness* stopped;
        std::string stoppedAddress;
        std::string otherAddress;
        size_t otherFrames; // stopped while the other one sends these (40 a second)
    };
    for (const Stop& stop : { Stop{ "master", &master, masterAddress(), remoteAddress(), 20 },
                              Stop{ "remote", &remote, remoteAddress(), masterAddress(), 20 },
                              Stop{ "master, long", &master, masterAddress(), remoteAddress(), 100 },
                              Stop{ "remote, long", &remote, remoteAddress(), masterAddress(), 100 } }) {
        SCOPED_TRACE(stop.name);
        const auto before = receiver->packets();
        const size_t otherBefore = framesFrom(before, stop.otherAddress).size();
        // The pause is looked for from here on: each daemon is stopped twice.
        const size_t stoppedFrom = framesFrom(before, stop.stoppedAddress).size();
        ASSERT_EQ(kill(stop.stopped->pid(), SIGSTOP), 0);
        const size_t otherDuring = waitForFrames(stop.otherAddress, otherBefore + stop.otherFrames);
        ASSERT_EQ(kill(stop.stopped->pid(), SIGCONT), 0);
        ASSERT_GE(otherDuring, otherBefore + stop.otherFrames);
        const size_t sentBefore = framesFrom(receiver->packets(), stop.stoppedAddress).size();
        ASSERT_GE(waitForFrames(stop.stoppedAddress, sentBefore + 10), sentBefore + 10);
        // The pause in what the stopped one sent, and the frames either side.
        const auto seen = receiver->packets();
        const auto frames = framesFrom(seen, stop.stoppedAddress);
        size_t after = 0;
        double longest = -1.0;
        for (size_t i = std::max<size_t>(1, stoppedFrom); i < frames.size(); ++i) {
            if (frames[i]->when - frames[i - 1]->when > longest) {
                longest = frames[i]->when - frames[i - 1]->when;
                after = i;
            }
        }
        ASSERT_GT(after, 0u);
        ASSERT_LT(after + 1, frames.size());
        const int held = frames[after - 1]->frame;
        std::string around;
        for (size_t i = after >= 3 ? after - 3 : 0; i < std::min(frames.size(), after + 4); ++i) {
            around += std::to_string(frames[i]->frame) + (i + 1 == after ? " | " : " ");
        }
        // A pass that woke that late skips at least the frames the other
        // one sent meanwhile.
        const int skipped = (int)stop.otherFrames / 2;
        EXPECT_GE(frames[after + 1]->frame, held + skipped) << "frames around the pause: " << around;
        if (frames[after]->frame < held + skipped) {
            EXPECT_EQ(frames[after]->frame, held + 1) << "frames around the pause: " << around;
        }
    }
}
