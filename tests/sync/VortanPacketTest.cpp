// The pixel controllers' configuration and pass-through packets sent from a
// peer namespace, and the SPI daughterboard's detection, against a
// recording stand-in for the SPI device.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ChannelOutputSetup.h"
#include "MultiSync.h"
#include "Sequence.h"
#include "VortanHardware.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "support/NetNamespace.h"
#include "support/RecordedFrames.h"
#include "support/RecordingSpi.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"
#include "sync/SyncTestSupport.h"

using zuvtest::LogCapture;
using zuvtest::PeerNamespace;
using zuvtest::SpiScript;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kRecordedChannels = 4200;

// One media directory with a recording output over the first channels, and
// the sequence object, for the whole program, as the daemon has them.
class VortanEnvironment : public ::testing::Environment {
public:
    // The steps depend on each other: the output configuration must lie in the media directory
    // before InitializeChannelOutputs runs, and the recording file named there belongs to the same
    // directory.
    void SetUp() override {
        dir = std::make_unique<zuvtest::TempDir>();
        setZUVMediaDir(dir->path());
        zuvtest::WriteRecordingOutputConfig(dir->path(), kRecordedChannels, dir->file("frames.rec"));
        InitializeChannelOutputs();
        sequence = new Sequence();
    }
    // Stops the output thread before the outputs are closed and the sequence is deleted, so it
    // cannot run on with either gone. The directory goes last because the recording lies in it.
    void TearDown() override {
        StopChannelOutputThread();
        CloseChannelOutputs();
        delete sequence;
        sequence = nullptr;
        dir.reset();
    }
    static std::unique_ptr<zuvtest::TempDir> dir;
};
std::unique_ptr<zuvtest::TempDir> VortanEnvironment::dir;
// GoogleTest takes ownership of the environment, so nothing here deletes it. Registration happens
// during static initialization, while SetUp waits until the tests are run.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new VortanEnvironment());

std::string configFile(const std::string& name) {
    return VortanEnvironment::dir->path() + "/config/" + name;
}

std::string recordingPath() {
    return VortanEnvironment::dir->file("frames.rec");
}

// The Settings facility at a level for one scope.
class LogLevelScope {
public:
    // The old level is kept in the object and put back on every way out of the scope, including
    // the early return of a failed ASSERT.
    explicit LogLevelScope(int level) : m_old(ZUVLogger::INSTANCE.Settings.level) {
        ZUVLogger::INSTANCE.Settings.level = level;
    }
    ~LogLevelScope() { ZUVLogger::INSTANCE.Settings.level = m_old; }

private:
    int m_old;
};

// Builds at least 8 bytes first, so that the header writes stay inside the buffer, and cuts to the
// wanted length last. A length of 6 therefore leaves the five 0x55 bytes and the selector, with no
// action byte.
Bytes configPacket(uint8_t selector, uint8_t action, size_t length = 8) {
    Bytes p(std::max<size_t>(length, 8), 0);
    memset(p.data(), 0x55, 5);
    p[5] = selector;
    p[6] = action;
    p.resize(length);
    return p;
}

// A 1,024-byte configuration packet whose content bytes count up from seed.
Bytes setDataPacket(uint8_t selector, uint8_t seed, uint8_t force = 0) {
    Bytes p = configPacket(selector, 1, 1024);
    p[7] = force;
    for (size_t i = 8; i < p.size(); i++) {
        // The cast wraps at 256: with seed 0xCC (204), byte 8 is 212 and byte 52 is 0 again.
        // Different seeds give different contents, so one selector's file cannot pass for the
        // other's.
        p[i] = (uint8_t)(seed + i);
    }
    return p;
}

// The length must be at least 8, as the header is written without a check. The offset goes low
// byte first: 16 becomes 0x10, 0x00.
Bytes passThroughPacket(uint16_t offset, size_t length = 1024) {
    Bytes p(length, 0);
    memset(p.data(), 0xCC, 5);
    p[5] = 0x55;
    p[6] = offset & 0xFF;
    p[7] = offset >> 8;
    for (size_t i = 8; i < length; i++) {
        // Values run from 1 to 250 and repeat, so no data byte is 0 and a cleared channel cannot
        // be mistaken for data. A full packet carries 1,016 of them, the last being 16.
        p[i] = (uint8_t)(1 + (i - 8) % 250);
    }
    return p;
}

// Starts each test with no SPI handle, no stored configuration and an empty recording, because the
// media directory and the outputs are shared by the whole program.
class VortanTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetVortanSpiOpener(zuvtest::RecordingSpiOpener(spi));
        // A handle left over would be reused by the next detection, which would then never call
        // the opener set above.
        vortanSpi.reset();
        for (const char* f : { "Vortan.HXB", "Vortan.Brask2-alpha", "Vortan.HXBV1", "Vortan.HXBV2" }) {
            unlink(configFile(f).c_str());
        }
        // The recording is emptied in place and not removed, since the outputs were set up once
        // for all tests. truncate fails on a missing file, so the file must exist by now.
        ASSERT_EQ(0, truncate(recordingPath().c_str(), 0));
    }
    // Drops the handle as well as the opener, so no later test talks to this test's script.
    // HXBEnabled goes back to 0 here for the tests that switch it on.
    void TearDown() override {
        vortanSpi.reset();
        SetVortanSpiOpener(nullptr);
        SetSetting("HXBEnabled", "0");
    }

    // Created with the fixture, so it is ready when SetUp hands it to the opener. A test may
    // change the answer afterwards through this pointer.
    std::shared_ptr<SpiScript> spi = std::make_shared<SpiScript>();
};

// The daughterboard answers with these bytes: model code, firmware major
// and minor.
void answerAs(SpiScript& spi, uint8_t model) {
    // The 2 and 7 are what the log shows as firmware 2.7. The 9 at the end lets a comparison of
    // all eight bytes notice a copy that stops early.
    spi.answer = { model, 2, 7, 0, 0, 0, 0, 9 };
}

struct ModelCase {
    uint8_t code;
    const char* text;
    int speed;
    const char* file; // null: nothing configured
};

// The device is opened at 8 MHz to probe and again at the model's speed, even when both are equal:
// HXB v1.x records 8000000 twice. A code without a model of its own, 0x42 here, is still accepted
// and gets Vortan.HXB.
TEST_F(VortanTest, EachModelIsDetectedAndConfiguredAtItsSpeedWithItsFile) {
    const ModelCase cases[] = {
        { 1, "Brask v2.x", 16000000, "Vortan.Brask2-alpha" }, { 2, "HXB v1.x", 8000000, "Vortan.HXBV1" },
        { 3, "HXB v2.x", 8000000, "Vortan.HXBV2" },           { 0x81, "Pellmark - FPGA Pi Pixel", 16000000, nullptr },
        { 0x42, "UNKNOWN", 8000000, "Vortan.HXB" },
    };
    for (const char* f : { "Vortan.HXB", "Vortan.Brask2-alpha", "Vortan.HXBV1", "Vortan.HXBV2" }) {
        // Each file holds its own name padded with # to 1,024 bytes, so sending the wrong one
        // shows in the comparison. Vortan.HXB, for example, is 10 characters and 1,014 fillers.
        zuvtest::writeFile(configFile(f), std::string(f) + std::string(1024 - strlen(f), '#'));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh script per model keeps the recorded speeds and frames of the previous one out of
        // the counts below.
        auto script = std::make_shared<SpiScript>();
        answerAs(*script, c.code);
        SetVortanSpiOpener(zuvtest::RecordingSpiOpener(script));
        vortanSpi.reset();
        LogCapture log;
        LogLevelScope level(LOG_INFO);

        ASSERT_TRUE(DetectVortanHardware(true));
        ASSERT_TRUE(vortanSpi);
        EXPECT_EQ(vortanSpi->speed(), c.speed);
        EXPECT_EQ(script->openedSpeeds, (std::vector<int>{ 8000000, c.speed }));
        const std::string text = log.text();
        EXPECT_NE(text.find(std::string("    Model           : ") + c.text + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("    Firmware Version: 2.7\n"), std::string::npos) << text;

        const auto frames = script->sentFrames();
        ASSERT_EQ(frames.size(), c.file ? 3u : 1u); // detection, then the configuration twice
        for (const auto& f : frames) {
            EXPECT_EQ(f.size(), (size_t)VORTAN_SPI_FRAME);
        }
        if (c.file) {
            for (size_t i = 1; i < frames.size(); i++) {
                EXPECT_EQ(std::string(frames[i].begin(), frames[i].begin() + 1024),
                          zuvtest::readFile(configFile(c.file)));
                // The SPI frame is longer than the configuration, and the byte right after the
                // 1,024 copied ones must be zero.
                EXPECT_EQ(frames[i][1024], 0);
            }
        }
    }
}

// With false, detection sends its own probe frame and nothing more, although model 1 would
// otherwise move to 16 MHz. The count of one open after the second call shows that the existing
// handle was used.
TEST_F(VortanTest, DetectionWithoutConfigureKeepsTheProbeSpeedAndSendsNothing) {
    answerAs(*spi, 1);
    ASSERT_TRUE(DetectVortanHardware(false));
    EXPECT_EQ(spi->openedSpeeds, (std::vector<int>{ 8000000 }));
    EXPECT_EQ(spi->sentFrames().size(), 1u);
    // A second detection reuses the handle.
    ASSERT_TRUE(DetectVortanHardware(false));
    EXPECT_EQ(spi->openedSpeeds.size(), 1u);
}

TEST_F(VortanTest, NoDaughterboardLeavesNoHandle) {
    struct Case {
        const char* what;
        bool opens;
        uint8_t model;
        int result;
        const char* logged;
    };
    // The short transfer has a valid model code, so its refusal must come from the count of 100,
    // which is less than a frame. In the second case the device opens, but the model code is 0.
    const Case cases[] = {
        { "device missing", false, 1, -2, "Unable to set SPI speed to detect hardware\n" },
        { "nothing answers", true, 0, -2, nullptr },
        { "short transfer", true, 1, 100, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto script = std::make_shared<SpiScript>();
        script->opens = c.opens;
        answerAs(*script, c.model);
        script->result = c.result;
        SetVortanSpiOpener(zuvtest::RecordingSpiOpener(script));
        vortanSpi.reset();
        LogCapture log;
        // Configuring is asked for on purpose: a failed detection must return false and leave
        // vortanSpi empty, so that later code cannot take the probe handle for a working board.
        EXPECT_FALSE(DetectVortanHardware(true));
        EXPECT_FALSE(vortanSpi);
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
}

TEST_F(VortanTest, OnlyAConfigurationOfExactly1024BytesIsSent) {
    answerAs(*spi, 2);
    // Detection without configuring provides the open handle but leaves the file unsent, so the
    // frames counted below come from VortanConfigureHardware alone.
    ASSERT_TRUE(DetectVortanHardware(false));
    struct Case {
        size_t size;
        int result;
    };
    for (const Case c : { Case{ 1000, -1 }, Case{ 3000, -1 }, Case{ 1024, 0 } }) {
        SCOPED_TRACE(c.size);
        zuvtest::writeFile(configFile("Vortan.HXBV1"), std::string(c.size, 'c'));
        LogCapture log;
        const size_t before = spi->sentFrames().size();
        EXPECT_EQ(VortanConfigureHardware("Vortan.HXBV1"), c.result);
        // The accepted file adds two frames, as the configuration is sent twice. The refused
        // sizes, one below and one above 1,024, must add none.
        EXPECT_EQ(spi->sentFrames().size(), before + (c.result == 0 ? 2 : 0));
        if (c.result != 0) {
            EXPECT_NE(log.text().find("Invalid data in Vortan.HXBV1, unable to write Vortan config\n"),
                      std::string::npos)
                << log.text();
        }
    }
}

// Packets from a peer namespace through the sync service's receive socket.
class VortanPackets : public VortanTest {
protected:
    // The base fixture comes first, so the SPI opener is in place before any packet can be
    // handled. The packet handler is set before Init for the same reason.
    void SetUp() override {
        VortanTest::SetUp();
        ASSERT_TRUE(peer.ok());
        tx = peer.openUdpSocket(0);
        ASSERT_GE(tx, 0);
        ms = std::make_unique<MultiSync>();
        // As the daemon does.
        ms->SetControllerPacketHandler(ProcessVortanPacket);
        ASSERT_TRUE(ms->Init());
    }
    // GoogleTest calls TearDown even after a failed ASSERT in SetUp, so ms may still be null and
    // tx still -1. The service stops before the SPI state it uses is reset.
    void TearDown() override {
        if (ms) {
            ms->ShutdownSync();
        }
        if (tx >= 0) {
            close(tx);
        }
        VortanTest::TearDown();
    }

    // The ASSERT needs a function returning void and ends just this helper. The calling test runs
    // on after a failed send and then fails on the missing reply.
    void send(const Bytes& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(MULTISYNC_PORT);
        inet_pton(AF_INET, peer.localAddress().c_str(), &to.sin_addr);
        ASSERT_EQ(sendto(tx, datagram.data(), datagram.size(), 0, (sockaddr*)&to, sizeof(to)),
                  (ssize_t)datagram.size());
    }

    // Runs the receive handler until a reply reaches the peer (5 s at most).
    Bytes nextReply() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits at most 20 ms for a packet, so a quiet socket neither spins nor outlasts the
            // deadline by much. The handler is then called whether or not something arrived.
            pollfd p = { ms->GetControlSocket(), POLLIN, 0 };
            poll(&p, 1, 20);
            ms->ProcessControlPacket(false);
            uint8_t buffer[4096];
            // Must not block, because the reply may need further rounds of the handler. Without a
            // datagram recv returns -1 and the loop goes on.
            ssize_t n = recv(tx, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n >= 0) {
                return Bytes(buffer, buffer + n);
            }
        }
        // An empty result means that the time ran out, which callers notice by checking the size
        // or the whole content before they index into it.
        return {};
    }

    // Returns the first reply to reach the peer, whichever request caused it. Tests of ignored
    // packets build on this: an unwanted reply to an earlier packet would turn up here instead.
    Bytes exchange(const Bytes& request) {
        send(request);
        return nextReply();
    }

    // Copies the bytes because the address need not be aligned in the buffer. They stay in network
    // order, as in s_addr, so the two compare directly.
    static uint32_t addressAt(const Bytes& reply, size_t at) {
        uint32_t a;
        memcpy(&a, reply.data() + at, 4);
        return a;
    }

    // Members are destroyed in reverse order, so the service goes before the peer namespace, and
    // the settings are reset last, when nothing reads them any more.
    zuvtest::SyncSettingsGuard settings;
    PeerNamespace peer{ 83 };
    int tx = -1;
    std::unique_ptr<MultiSync> ms;
};

// The replies share a layout: the host name from byte 7, the address at 40 and the mask at 48. The
// query ends with the eight SPI bytes at 52, making 60 bytes, while the configure reply ends with
// a single zero there, making 53.
TEST_F(VortanPackets, QueryAndConfigureAnswerWithTheNetworkSettingsOfTheArrivalInterface) {
    answerAs(*spi, 3);
    ASSERT_TRUE(DetectVortanHardware(false));
    in_addr local{}, mask{};
    inet_pton(AF_INET, peer.localAddress().c_str(), &local);
    inet_pton(AF_INET, "255.255.255.0", &mask);
    char host[64] = "";
    gethostname(host, sizeof(host));

    for (uint8_t selector : { 0xCC, 0xCD }) {
        SCOPED_TRACE(selector);
        const Bytes query = exchange(configPacket(selector, 0));
        ASSERT_EQ(query.size(), 60u);
        // The host name begins on the header's status byte.
        EXPECT_EQ(Bytes(query.begin(), query.begin() + 7), (Bytes{ 0x55, 0x55, 0x55, 0x55, 0x55, selector, 0 }));
        // Reads up to the first zero byte. With at most 31 characters from byte 7, the name ends
        // by byte 37.
        EXPECT_EQ(std::string((const char*)query.data() + 7), std::string(host).substr(0, 31));
        EXPECT_EQ(query[39], 0);
        EXPECT_EQ(addressAt(query, 40), local.s_addr);
        EXPECT_EQ(addressAt(query, 48), mask.s_addr);
        EXPECT_EQ(Bytes(query.begin() + 52, query.end()), spi->answer);

        const Bytes configure = exchange(configPacket(selector, 3));
        ASSERT_EQ(configure.size(), 53u);
        EXPECT_EQ(Bytes(configure.begin(), configure.begin() + 6), Bytes(query.begin(), query.begin() + 6));
        EXPECT_EQ(configure[6], 3);
        EXPECT_EQ(Bytes(configure.begin() + 7, configure.begin() + 52), Bytes(query.begin() + 7, query.begin() + 52));
        EXPECT_EQ(configure[52], 0);
    }
}

// Nothing was detected, so there is no handle to read from. The query is still answered at full
// length, with the eight identification bytes zero and the failure logged.
TEST_F(VortanPackets, QueryWithoutDaughterboardReportsZeroIdentification) {
    LogCapture log;
    const Bytes query = exchange(configPacket(0xCD, 0));
    ASSERT_EQ(query.size(), 60u);
    EXPECT_EQ(Bytes(query.begin() + 52, query.end()), Bytes(8, 0));
    EXPECT_NE(log.text().find("Error retrieving hardware data via SPI\n"), std::string::npos);
}

// The selector picks the file. The whole packet is stored, header included, which is why the file
// equals the 1,024 bytes sent.
TEST_F(VortanPackets, SetDataIsStoredSentAndReadBack) {
    answerAs(*spi, 2);
    ASSERT_TRUE(DetectVortanHardware(false));
    struct Case {
        uint8_t selector;
        const char* file;
    };
    for (const Case c : { Case{ 0xCC, "Vortan.HXB" }, Case{ 0xCD, "Vortan.Brask2-alpha" } }) {
        SCOPED_TRACE(c.file);
        const Bytes set = setDataPacket(c.selector, c.selector);
        // Both cases share one script and its frames add up, so the check is on the difference:
        // two more frames for each configuration stored.
        const size_t framesBefore = spi->sentFrames().size();
        const Bytes reply = exchange(set);
        EXPECT_EQ(reply, (Bytes{ 0x55, 0x55, 0x55, 0x55, 0x55, c.selector, 1, 0 }));
        EXPECT_EQ(zuvtest::readFile(configFile(c.file)), std::string(set.begin(), set.end()));
        const auto frames = spi->sentFrames();
        ASSERT_EQ(frames.size(), framesBefore + 2);
        EXPECT_EQ(Bytes(frames.back().begin(), frames.back().begin() + 1024), set);

        Bytes expected = set;
        // The file still carries action 1 from the set packet. The answer to a read differs from
        // it in this byte alone.
        expected[6] = 2;
        EXPECT_EQ(exchange(configPacket(c.selector, 2)), expected);
    }
}

// Storing does not depend on the board: the file is written in full, and byte 7 of the reply
// carries 0xFE where a configured board gives 0.
TEST_F(VortanPackets, SetDataWithoutDaughterboardIsStoredAndAnsweredAsNotConfigured) {
    const Bytes set = setDataPacket(0xCC, 9);
    EXPECT_EQ(exchange(set), (Bytes{ 0x55, 0x55, 0x55, 0x55, 0x55, 0xCC, 1, 0xFE }));
    EXPECT_EQ(zuvtest::readFile(configFile("Vortan.HXB")), std::string(set.begin(), set.end()));
}

// With offset 16 the 1,016 data bytes fill indexes 16 to 1031. The rest of the 4,096-channel
// window, up to 4111, is cleared, and channels outside it keep their old 0x77.
TEST_F(VortanPackets, PassThroughReachesTheOutputsAndTheDaughterboardThenBlanks) {
    answerAs(*spi, 2);
    ASSERT_TRUE(DetectVortanHardware(false));
    SetSetting("HXBEnabled", "1");
    const Bytes packet = passThroughPacket(16);
    // Channels around the data hold old values that the pass-through clears.
    std::vector<uint8_t> old(kRecordedChannels, 0x77);
    sequence->SetChannelData(0, old.data(), (uint32_t)old.size(), 0);
    send(packet);
    // Keeps running the handler until two frames are recorded, the pass-through data and the blank
    // one after it. The packet itself is sent once.
    ASSERT_TRUE(zuvtest::waitFor([&] {
        ms->ProcessControlPacket(false);
        return zuvtest::ReadRecordedFrames(recordingPath()).size() >= 2;
    }));
    const auto frames = zuvtest::ReadRecordedFrames(recordingPath());
    const auto& data = frames[0].data;
    ASSERT_GE(data.size(), 4112u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), Bytes(16, 0x77)); // channels 1-16 untouched
    EXPECT_EQ(Bytes(data.begin() + 16, data.begin() + 1032), Bytes(packet.begin() + 8, packet.end()));
    EXPECT_EQ(Bytes(data.begin() + 1032, data.begin() + 4112), Bytes(4112 - 1032, 0));
    EXPECT_EQ(data[4112], 0x77);
    const auto& blank = frames.back().data;
    // The blank frame clears all 4,200 recorded channels, including the first 16 and those from
    // 4112 on, which the pass-through had left at 0x77.
    EXPECT_EQ(Bytes(blank.begin(), blank.begin() + 4200), Bytes(4200, 0));

    const auto spiFrames = spi->sentFrames();
    ASSERT_EQ(spiFrames.size(), 2u); // detection, then the pass-through
    const Bytes& f = spiFrames.back();
    ASSERT_EQ(f.size(), (size_t)VORTAN_SPI_FRAME);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{ 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x55 }));
    // The SPI frame is built apart from the channel data: the 16 bytes before the offset are zero
    // here, not 0x77. The data starts at 22, after 6 header bytes and the offset of 16.
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 22), Bytes(16, 0));
    EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 22 + 1016), Bytes(packet.begin() + 8, packet.end()));
}

TEST_F(VortanPackets, BadPacketsGetNoReplyAndChangeNothing) {
    answerAs(*spi, 2);
    ASSERT_TRUE(DetectVortanHardware(false));
    SetSetting("HXBEnabled", "1");
    Bytes wrongMagic = configPacket(0xCC, 0);
    // Breaks one of the five leading 0x55 bytes, while the selector and action stay valid.
    wrongMagic[3] = 0x54;
    Bytes passWrongMagic = passThroughPacket(0);
    passWrongMagic[5] = 0x56;
    const Bytes cases[] = {
        wrongMagic,
        passWrongMagic,
        configPacket(0xCE, 0),       // unknown selector
        configPacket(0xCC, 4),       // unknown action
        configPacket(0xCC, 0, 6),    // no action byte
        Bytes{ 0x55, 0x55, 0x55 },   // short
        configPacket(0xCC, 1, 1023), // set data short of its 1,024 bytes
        passThroughPacket(0, 1023),  // pass-through short of its 1,016 data bytes
        passThroughPacket(0, 8),
    };
    LogCapture log;
    LogLevelScope level(LOG_DEBUG);
    // The packets are queued before the handler runs for the first time. The good query comes last
    // and uses selector 0xCD, which none of the bad packets carries, so its reply can be told
    // apart.
    for (const auto& c : cases) {
        send(c);
    }
    // A good query afterwards: its reply must be the first to arrive.
    const Bytes reply = exchange(configPacket(0xCD, 0));
    ASSERT_EQ(reply.size(), 60u);
    EXPECT_EQ(reply[5], 0xCD);
    EXPECT_FALSE(FileExists(configFile("Vortan.HXB")));
    EXPECT_EQ(zuvtest::ReadRecordedFrames(recordingPath()).size(), 0u);
    // The good query reads the board again instead of repeating the detected answer, hence the
    // second frame. None of the refused packets may add one.
    EXPECT_EQ(spi->sentFrames().size(), 2u); // detection and the good query's read
    const std::string text = log.text();
    EXPECT_NE(text.find("Vortan set data packet of 1023 bytes refused, 1024 needed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Vortan pass-through packet of 1023 bytes refused, 1024 needed\n"), std::string::npos);
    EXPECT_NE(text.find("Vortan configuration packet of 8 bytes ignored\n"), std::string::npos);
    EXPECT_NE(text.find("unknown header ignored\n"), std::string::npos);
}

TEST_F(VortanPackets, GetDataOfAMissingOrOversizedFileGetsNoReply) {
    // One byte over the limit, so the size check alone keeps this file from being returned.
    zuvtest::writeFile(configFile("Vortan.Brask2-alpha"), std::string(VORTAN_CONFIG_MAX + 1, 'x'));
    LogCapture log;
    send(configPacket(0xCC, 2)); // Vortan.HXB does not exist
    send(configPacket(0xCD, 2));
    // Neither read request may be answered, so the first reply must belong to this one. Its 53
    // bytes mark it as a configure reply, while the oversized file would have given a far longer
    // one.
    const Bytes reply = exchange(configPacket(0xCC, 3));
    ASSERT_EQ(reply.size(), 53u);
    EXPECT_NE(log.text().find("is larger than 2048 bytes, not used\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Error opening Vortan hardware config file"), std::string::npos);
}

} // namespace
