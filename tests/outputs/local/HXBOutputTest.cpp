// The pixel daughterboard output through its callback table, with the board
// behind a recording stand-in for the SPI device and the real detection.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HXBDaughterboard.h"
#include "HXBOutput.h"
#include "VortanHardware.h"
#include "common.h"
#include "settings.h"
#include "support/RecordingSpi.h"
#include "support/TestSupport.h"

using zuvtest::SpiScript;
using HXBBytes = std::vector<uint8_t>;

namespace {

HXBBytes hxbConfigPacket() {
    // Six lead-in bytes plus 32768 data bytes make 32774. The markers are the reverse of a data
    // frame's: five 0x55 then 0xCC here, five 0xCC then 0x55 there.
    HXBBytes p(32774, 0);
    memset(p.data(), 0x55, 5);
    p[5] = 0xCC;
    return p;
}

class HXBOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        setZUVMediaDir(m_media.path());
        ASSERT_EQ(mkdir(m_media.file("config").c_str(), 0775), 0);
        SetVortanSpiOpener(zuvtest::RecordingSpiOpener(spi));
        vortanSpi.reset();
        SetHXBDaughterboard(&VortanDaughterboard());
    }
    // A failed open leaves priv null, so there is nothing to close. Otherwise HXB_Close has to run
    // before free, because the test owns the block that HXB_Open handed back.
    void TearDown() override {
        if (priv) {
            HXB_Close(priv);
            free(priv);
        }
        vortanSpi.reset();
        SetVortanSpiOpener(nullptr);
        // Settings outlive the fixture, and ConfiguredOnlyWithTheSetting leaves this one at 1.
        SetSetting("HXBEnabled", "0");
    }
    // Opened with a board that does not answer the detection.
    void open() {
        ASSERT_EQ(HXB_Open("", &priv), 1);
        ASSERT_NE(priv, nullptr);
        // Opening an unanswering board records two frames, the probe and the v1.0 packet. Without
        // this clear, frames[0] in the tests below would be the probe.
        spi->sent.clear();
    }
    std::string configFile() const { return m_media.file("config/Vortan.HXBV1"); }

    zuvtest::TempDir m_media;
    std::shared_ptr<SpiScript> spi = std::make_shared<SpiScript>();
    void* priv = nullptr;
};

TEST_F(HXBOutputTest, OpenWritesThePortMapFileAndConfiguresAnUnansweringBoardAsV1) {
    ASSERT_EQ(HXB_Open("", &priv), 1);
    const std::string golden = m_media.file("golden");
    int status = -1;
    zuvtest::CommandOutput("python3 " + zuvtest::sourceDir() + "/tests/outputs/local/hxb_config.py " + golden, &status);
    ASSERT_EQ(status, 0);
    // cmp -s prints nothing and exits with 0 only when both files exist and are identical byte for
    // byte.
    EXPECT_EQ(std::system(("cmp -s " + golden + " " + configFile()).c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(configFile().c_str(), &st), 0);
    // The mask drops the file type bits. Under a common umask of 022, creating the file would give
    // at most 0755, so the group write bit has to come from an explicit mode change.
    EXPECT_EQ(st.st_mode & 0777, 0775u);

    // Detection at 8 MHz, nothing answered, so the handle is opened again
    // at 8 MHz and the v1.0 configuration packet follows the probe.
    EXPECT_EQ(spi->openedSpeeds, (std::vector<int>{ 8000000, 8000000 }));
    const auto frames = spi->sentFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], hxbConfigPacket());
}

TEST_F(HXBOutputTest, BoardThatAnswersTheDetectionGetsNoV1Packet) {
    spi->answer = { 2, 1, 0, 0, 0, 0, 0, 0 }; // an HXB v1.x
    ASSERT_EQ(HXB_Open("", &priv), 1);
    const auto frames = spi->sentFrames();
    // With no frames recorded, the loop below would pass without checking anything.
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
        EXPECT_NE(f, hxbConfigPacket());
    }
}

TEST_F(HXBOutputTest, OpenFailsWithAWarningWhenThePortMapFileCannotBeWritten) {
    zuvtest::TempDir other;
    // A plain file named config makes the path config/Vortan.HXBV1 impossible to create, even for
    // root, which a permission bit would not stop.
    zuvtest::writeFile(other.file("config"), "a file where the directory should be");
    setZUVMediaDir(other.path());
    EXPECT_EQ(HXB_Open("", &priv), 0);
    EXPECT_EQ(priv, nullptr);
    EXPECT_TRUE(spi->sentFrames().empty());
}

TEST_F(HXBOutputTest, OpenFailsWhenTheSpiDeviceDoesNotOpen) {
    spi->opens = false;
    EXPECT_EQ(HXB_Open("", &priv), 0);
    EXPECT_EQ(priv, nullptr);
}

TEST_F(HXBOutputTest, FrameGoesOutAfterTheDataHeaderWithAAEscaped) {
    open();
    struct Case {
        uint8_t in, out;
    } cases[] = { { 0xAA, 0xAB }, { 0xAB, 0xAB }, { 0x00, 0x00 }, { 0x55, 0x55 }, { 0xCC, 0xCC }, { 0xFF, 0xFF } };
    std::vector<char> frame(32768, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The values land at offsets 7, 1007 and so on up to 5007, with zeros between them.
        frame[i * 1000 + 7] = static_cast<char>(cases[i].in);
    }
    // Without a send thread the frame goes out on the caller's thread.
    ASSERT_EQ(HXB_SendData(priv, frame.data(), 32768), 1);
    auto frames = spi->sentFrames();
    ASSERT_EQ(frames.size(), 1u);
    const HXBBytes header = { 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x55 };
    EXPECT_EQ(HXBBytes(frames[0].begin(), frames[0].begin() + 6), header);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The six header bytes shift the data, so the 0xAA put at offset 7 is read back at index
        // 13 and must be 0xAB there.
        EXPECT_EQ(frames[0][6 + i * 1000 + 7], cases[i].out) << "value " << int(cases[i].in);
    }
    EXPECT_EQ(frame[7], static_cast<char>(0xAA)) << "the caller's frame is left as it was";

    // With the thread the same frame arrives on the board.
    ASSERT_EQ(HXB_StartOutputThread(priv), 0);
    ASSERT_EQ(HXB_SendData(priv, frame.data(), 32768), 1);
    ASSERT_TRUE(zuvtest::waitFor([&] { return spi->sentFrames().size() == 2; }));
    ASSERT_EQ(HXB_StopOutputThread(priv), 0);
    frames = spi->sentFrames();
    EXPECT_EQ(frames[1], frames[0]);
}

TEST_F(HXBOutputTest, FrameOverTheBoardsSizeIsRefused) {
    open();
    // One byte more than the 32768 the board takes. The negative length below must be refused as
    // well.
    std::vector<char> frame(32769, 1);
    EXPECT_EQ(HXB_SendData(priv, frame.data(), 32769), 0);
    EXPECT_EQ(HXB_SendData(priv, frame.data(), -1), 0);
    EXPECT_TRUE(spi->sentFrames().empty());
    EXPECT_EQ(HXB_MaxChannels(priv), 32768);
}

TEST_F(HXBOutputTest, SecondThreadStartIsRefusedAndStopWithoutThreadToo) {
    open();
    EXPECT_EQ(HXB_StopOutputThread(priv), -1);
    ASSERT_EQ(HXB_StartOutputThread(priv), 0);
    EXPECT_EQ(HXB_StartOutputThread(priv), -1);
    EXPECT_EQ(HXB_StopOutputThread(priv), 0);
    EXPECT_EQ(HXB_StopOutputThread(priv), -1);
}

TEST_F(HXBOutputTest, ConfiguredOnlyWithTheSetting) {
    SetSetting("HXBEnabled", "0");
    EXPECT_EQ(HXB_IsConfigured(), 0);
    SetSetting("HXBEnabled", "1");
    EXPECT_EQ(HXB_IsConfigured(), 1);
    EXPECT_EQ(HXB_IsActive(nullptr), 1);
}

// Starting and stopping while frames arrive must never lose the stop or
// deadlock on the join; the last frame handed over before a stop goes out.
TEST_F(HXBOutputTest, ThousandStartStopCyclesWithFramesArrivingFinish) {
    open();
    std::vector<char> frame(32768, 0x11);
    // The cycles run on their own thread so that the test can give up on them. A failed start or
    // stop returns its cycle number, which then shows up in the comparison with 1000.
    auto run = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) {
            if (HXB_StartOutputThread(priv) != 0) {
                return i;
            }
            // The first channel carries the low byte of the cycle number, so the last frame can be
            // told apart: 999 & 0xFF is 231.
            frame[0] = static_cast<char>(i);
            HXB_SendData(priv, frame.data(), 32768);
            if (HXB_StopOutputThread(priv) != 0) {
                return i;
            }
            // Clearing at cycles 50, 150 and so on up to 950 bounds the memory, as each recorded
            // frame holds about 32 KB. The frames of cycles 951 to 999 stay for the check at the
            // end.
            if (i % 100 == 50) {
                std::lock_guard<std::mutex> l(spi->lock);
                spi->sent.clear();
            }
        }
        return 1000;
    });
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "start/stop cycles hang";
        // Returning would hang too: the destructor of a future from std::async waits for its task.
        // _Exit ends the process without running destructors.
        std::_Exit(1);
    }
    EXPECT_EQ(run.get(), 1000);
    const auto frames = spi->sentFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()[6], static_cast<uint8_t>(999 & 0xFF));
}

} // namespace
