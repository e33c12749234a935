// A remote zuvd against the sync packets of a master that misbehaves: a
// position far past the sequence's end, a master far behind (restarted or
// sought back), empty datagrams. The remote runs in a member namespace of a
// segment; a python3 stand-in master sends from the hub, and the remote's
// frames are read back from the "Recording" output.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "VSEQFile.h"
#include "integration/DaemonHarness.h"
#include "support/NetNamespace.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

constexpr uint32_t FOLLOW_FRAMES = 4000; // 25 ms a frame: 100 s
constexpr uint8_t FOLLOW_MARKER = 0xA5;

// The stand-in master: each argument is one step, sent in order.
//   open | start                   the sequence packets for show.vseq
//   pos FRAME SECONDS COUNT GAPMS  COUNT position packets GAPMS apart
//   empty COUNT                    COUNT empty datagrams, 50 at a time
const char* FOLLOW_MASTER = R"PY(
import socket, struct, sys, time
dest = (sys.argv[1], 32320)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
def sync(action, frame, seconds):
    body = struct.pack('<BBIf', action, 0, frame, seconds) + b'show.vseq\0'
    s.sendto(b'ZUVD' + struct.pack('<BH', 1, len(body)) + body, dest)
for step in sys.argv[2:]:
    w = step.split()
    if w[0] == 'open':
        sync(3, 0, 0.0)
    elif w[0] == 'start':
        sync(0, 0, 0.0)
    elif w[0] == 'pos':
        for i in range(int(w[3])):
            sync(2, int(w[1]), float(w[2]))
            time.sleep(int(w[4]) / 1000.0)
    elif w[0] == 'empty':
        for i in range(int(w[1])):
            s.sendto(b'', dest)
            if i % 50 == 49:
                time.sleep(0.01)
)PY";

void writeNumberedSequence(const std::string& path) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, 2, VSEQFile::CompressionType::none, 1));
    ASSERT_TRUE(file);
    file->setNumFrames(FOLLOW_FRAMES);
    file->setChannelCount(12);
    file->setStepTime(25);
    file->writeHeader();
    std::vector<uint8_t> data(12, 7);
    for (uint32_t f = 0; f < FOLLOW_FRAMES; ++f) {
        data[0] = (uint8_t)(f >> 8);
        data[1] = (uint8_t)(f & 0xFF);
        data[2] = FOLLOW_MARKER;
        file->addFrame(f, data.data());
    }
    file->finalize();
}

// The sequence frames the remote output, in order, from the recording's
// record `from` on.
std::vector<int> followedFrames(const std::string& recording, size_t from = 0) {
    std::vector<int> frames;
    const auto records = zuvtest::ReadRecordedFrames(recording);
    for (size_t i = from; i < records.size(); ++i) {
        const auto& d = records[i].data;
        if (d.size() >= 3 && d[2] == FOLLOW_MARKER) {
            frames.push_back(d[0] << 8 | d[1]);
        }
    }
    return frames;
}

class RemoteFollowDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lan.ok());
        const std::string ns = lan.addMember();
        ASSERT_FALSE(ns.empty());
        remote.setNetNamespace(ns);
        remote.setSetting("LogLevel_Sync", "debug");
        zuvtest::WriteRecordingOutputConfig(remote.mediaDir(), 12, recording(), outputMembers());
        writeNumberedSequence(remote.mediaDir() + "/sequences/show.vseq");
        remote.start({ "-f", "-m", "remote" });
        ASSERT_TRUE(remote.waitForHttp()) << remote.output() << remote.errors();
    }

    void TearDown() override {
        if (remote.running()) {
            EXPECT_EQ(remote.terminate(), 0) << remote.output() << remote.errors();
        }
    }

    std::string recording() const { return remote.mediaDir() + "/frames.rec"; }
    // Further members of the recording output's entry.
    virtual std::string outputMembers() const { return ""; }

    void master(const std::vector<std::string>& steps) {
        const std::string script = remote.mediaDir() + "/../master.py";
        zuvtest::writeFile(script, FOLLOW_MASTER);
        std::string command = "ip netns exec " + lan.hub() + " python3 " + script + " " + lan.memberAddress(1);
        for (const auto& s : steps) {
            command += " '" + s + "'";
        }
        ASSERT_TRUE(zuvtest::Shell(command));
    }

    // Starts the sequence and moves the remote to the frame; true once the
    // remote outputs it.
    bool playFrom(int frame) {
        master({ "open", "start", "pos " + std::to_string(frame) + " " + std::to_string(frame * 0.025) + " 1 0" });
        return zuvtest::waitFor(
            [&] {
                auto f = followedFrames(recording());
                return !f.empty() && f.back() >= frame;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(50));
    }

    // Waits until the remote has output `count` sequence frames from record
    // `from` on; those frames.
    std::vector<int> framesAfter(size_t from, size_t count) {
        std::vector<int> f;
        zuvtest::waitFor(
            [&] {
                f = followedFrames(recording(), from);
                return f.size() >= count;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(50));
        return f;
    }

    Json::Value masterRecord() {
        std::string body;
        EXPECT_EQ(remote.http("GET", "/zuvd/multiSyncStats", body), 200);
        lastStats = body;
        const Json::Value stats = zuvtest::parseJson(body);
        for (const auto& r : stats["systems"]) {
            if (r["sourceIP"] == lan.hubAddress()) {
                return r;
            }
        }
        return Json::Value();
    }

    std::string lastStats; // the last statistics document read
    zuvtest::NamespaceLan lan{ 61, "follow" };
    DaemonHarness remote;
};

} // namespace

// Frame 0xFFFFFFFF, or seconds so large that the frame passes the int range,
// are no place in the sequence: the remote plays on where it was.
TEST_F(RemoteFollowDaemon, PositionsPastTheSequencesEndAreRefused) {
    ASSERT_TRUE(playFrom(200)) << remote.output();
    const size_t from = zuvtest::ReadRecordedFrames(recording()).size();
    const int before = followedFrames(recording()).back();
    master({ "pos 4294967295 0 1 60", "pos 0 54000000 1 60", "pos 4000 100.0 1 60" });
    const std::vector<int> after = framesAfter(from, 60);
    ASSERT_GE(after.size(), 60u) << "the remote stopped sending\n" << remote.output() << remote.errors();
    EXPECT_GE(*std::min_element(after.begin(), after.end()), before - 2) << "the remote jumped back";
    EXPECT_TRUE(remote.running());
}

// A master far behind (restarted, or sought back) may not freeze the
// remote's output nor keep it from stopping: the remote waits for it with
// ticks of at most twice the nominal length.
TEST_F(RemoteFollowDaemon, MasterFarBehindNeitherFreezesTheOutputNorHoldsTheStop) {
    ASSERT_TRUE(playFrom(1600)) << remote.output();
    master({ "pos 0 0 200 2" });
    const size_t from = zuvtest::ReadRecordedFrames(recording()).size();
    const std::vector<int> after = framesAfter(from, 40);
    ASSERT_GE(after.size(), 40u) << "the remote's output froze\n" << remote.output();
    EXPECT_EQ(remote.terminate(10), 0) << remote.output() << remote.errors();
}

namespace {

// A remote whose output takes longer to start than a master's position
// stays fresh (a device that opens slowly, or a loaded machine).
class RemoteWithSlowOutputs : public RemoteFollowDaemon {
protected:
    std::string outputMembers() const override { return R"(,"startingMs":2500)"; }
};

} // namespace

// The master names its place once, with the start: the remote goes there
// once its output has started, however long that took.
TEST_F(RemoteWithSlowOutputs, APlaceTheMasterSentOnceWithTheStartIsFollowed) {
    ASSERT_TRUE(playFrom(1600)) << remote.output();
}

// Empty datagrams are bad packets: counted for their sender, logged at error
// level only a few times, never as a failed read. (A busy machine may drop
// some of the flood before the remote reads it.)
TEST_F(RemoteFollowDaemon, EmptyDatagramsAreCountedAsBadPackets) {
    master({ "empty 1000" });
    Json::Value r;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            r = masterRecord();
            return r["pktError"].asInt() >= 500;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(100)))
        << r << lastStats;
    const std::string log = remote.output();
    EXPECT_EQ(log.find("recvmsg failed"), std::string::npos);
    size_t lines = 0;
    for (size_t at = log.find("Received control packet too short"); at != std::string::npos;
         at = log.find("Received control packet too short", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u);
}
