// Pixels another process writes into an overlay model's shared memory reach
// the wire: a real zuvd sends E1.31 to a controller namespace where tshark's
// dissector reads the packets. The test binary runs in a network namespace
// of its own; the daemon shares it, with private /tmp, /run/zuvd and
// /dev/shm.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ModelShmNames.h"
#include "common.h"
#include "integration/DaemonHarness.h"
#include "support/NetNamespace.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"
#include "support/TsharkCapture.h"

using zuvtest::DaemonHarness;
using zuvtest::PeerNamespace;
using zuvtest::TsharkCapture;

namespace {

constexpr int CHANNELS = 12;

// Writes the model's channels as any other program would: by mapping its
// shared-memory block (the file under /dev/shm).
const char* SHM_WRITER = R"PY(
import mmap, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
block = mmap.mmap(fd, 0)
os.close(fd)
values = bytes(int(v) for v in sys.argv[2].split(","))
block[0:len(values)] = values
block.close()
)PY";

std::string hex(const std::vector<unsigned char>& data) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : data) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

class OverlayOnTheWire : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<PeerNamespace>(86);
        ASSERT_TRUE(peer->ok());
        frames = d.mediaDir() + "/frames.rec";
        zuvtest::writeFile(d.mediaDir() + "/config/model-overlays.json",
                           R"({"models":[{"Name":"Matrix","Type":"Channel","StartChannel":1,"ChannelCount":12,)"
                           R"("StringCount":1,"StrandsPerString":1,"Orientation":"horizontal","StartCorner":"TL"}]})");
        zuvtest::writeFile(d.mediaDir() + "/config/co-universes.json",
                           R"({"channelOutputs":[{"type":"universes","enabled":1,"startChannel":1,)"
                           R"("channelCount":12,"interface":")" +
                               peer->localIf() +
                               R"(","universes":[{"type":1,"id":7,"channelCount":12,"startChannel":1,"address":")" +
                               peer->peerAddress() + R"("}]}]})");
        // The recording output shows what each frame held.
        zuvtest::writeFile(d.mediaDir() + "/config/channeloutputs.json",
                           R"({"channelOutputs":[{"type":"Recording","enabled":1,"startChannel":1,)"
                           R"("channelCount":12,"file":")" +
                               frames + R"("}]})");
        capture = std::make_unique<TsharkCapture>(*peer, "udp port 5568", d.mediaDir() + "/e131.pcapng");
        ASSERT_TRUE(capture->waitStarted()) << capture->log();
        d.shareNetworkNamespace();
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        std::string answer;
        ASSERT_EQ(d.http("PUT", "/overlays/model/Matrix/state", answer, R"({"State":1})"), 200) << answer;
    }
    void TearDown() override {
        if (d.running()) {
            EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
        }
    }

    // Waits until the daemon has output a frame that starts with the values.
    bool waitForFrame(const std::vector<unsigned char>& values) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& f : zuvtest::ReadRecordedFrames(frames)) {
                if (f.data == values) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The channel data of every E1.31 packet of universe 7, in order; a
    // packet captured but not read as E1.31 fails the test, named.
    std::vector<std::string> universePayloads() {
        const zuvtest::E131Dissection dissection =
            capture->dissectE131("acn.dmx.universe == 7", { "acn.dmx.count", "udp.payload" });
        EXPECT_TRUE(dissection.undecoded.empty()) << "captured, not read as E1.31:\n" << dissection.describeUndecoded();
        std::vector<std::string> payloads;
        for (const std::vector<std::string>& fields : dissection.rows) {
            if (fields.size() == 2 && fields[0] == std::to_string(CHANNELS + 1)) {
                std::string p = fields[1];
                p.erase(std::remove(p.begin(), p.end(), ':'), p.end());
                payloads.push_back(p.substr(p.size() - CHANNELS * 2));
            }
        }
        return payloads;
    }

    // The model's shared-memory files as this daemon names them.
    std::string dataBlock() const { return "/dev/shm" + ModelShmName("Data", "Matrix", d.mediaDir()); }
    std::string overlayBlock() const { return "/dev/shm" + ModelShmName("Overlay-Buffer", "Matrix", d.mediaDir()); }

    DaemonHarness d;
    std::unique_ptr<PeerNamespace> peer;
    std::unique_ptr<TsharkCapture> capture;
    std::string frames;
};

} // namespace

TEST_F(OverlayOnTheWire, PixelsWrittenToSharedMemoryGoOutInTheNextFrames) {
    // The enabled model lays its (still black) channels over every frame.
    const std::vector<unsigned char> black(CHANNELS, 0);
    ASSERT_TRUE(waitForFrame(black));

    const std::vector<unsigned char> pixels = { 255, 0, 0, 0, 255, 0, 0, 0, 255, 17, 34, 51 };
    std::string list;
    for (unsigned char v : pixels) {
        list += (list.empty() ? "" : ",") + std::to_string(v);
    }
    int status = -1;
    d.runBeside({ "python3", "-c", SHM_WRITER, dataBlock(), list }, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(waitForFrame(pixels)) << d.output() << d.errors();
    ASSERT_TRUE(capture->finish()) << capture->log();

    const std::vector<std::string> payloads = universePayloads();
    ASSERT_FALSE(payloads.empty()) << capture->log() << zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log");
    EXPECT_EQ(payloads.front(), hex(black));
    EXPECT_EQ(payloads.back(), hex(pixels));
    // Once written, every later frame carries the pixels.
    auto first = std::find(payloads.begin(), payloads.end(), hex(pixels));
    EXPECT_TRUE(std::all_of(first, payloads.end(), [&](const std::string& p) { return p == hex(pixels); }));
}

// The blocks are open to every local user. One that cuts them to nothing
// must not take the output thread down: the daemon gives them their size
// back, says so in its log, and other processes go on drawing through them.
TEST_F(OverlayOnTheWire, BlocksCutShortByAnotherProcessKeepTheOutputGoing) {
    ASSERT_TRUE(waitForFrame(std::vector<unsigned char>(CHANNELS, 0)));
    std::string answer;
    ASSERT_EQ(d.http("PUT", "/overlays/model/Matrix/mmap", answer), 200) << answer;
    int status = -1;
    d.runBeside(
        { "python3", "-c", "import os, sys\nfor p in sys.argv[1:]: os.truncate(p, 0)", dataBlock(), overlayBlock() },
        &status);
    ASSERT_EQ(status, 0);

    ASSERT_EQ(d.http("PUT", "/overlays/model/Matrix/fill", answer, R"({"Value": 9})"), 200) << answer;
    ASSERT_TRUE(waitForFrame(std::vector<unsigned char>(CHANNELS, 9))) << d.errors();
    const std::string log = d.mediaDir() + "/logs/zuvd.log";
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            return zuvtest::readFile(log).find("was cut short by another process; its "
                                               "size is restored") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50)))
        << zuvtest::readFile(log);

    const std::vector<unsigned char> pixels = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    d.runBeside({ "python3", "-c", SHM_WRITER, dataBlock(), "1,2,3,4,5,6,7,8,9,10,11,12" }, &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(waitForFrame(pixels)) << d.errors();
    EXPECT_TRUE(d.running());
}
