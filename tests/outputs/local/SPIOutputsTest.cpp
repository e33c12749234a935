// The SPI outputs, loaded through their plug-ins, against a recording
// stand-in for the SPI device behind the handle seam.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelOutput.h"
#include "SPIUtils.h"
#include "log.h"
#include "outputs/local/SerialOutputTestSupport.h"
#include "support/RecordingSpi.h"
#include "support/SystemRootTree.h"
#include "support/TestSupport.h"

using zuvtest::LoadOutput;
using zuvtest::OutputConfig;
using zuvtest::SpiScript;

namespace {

class SPIOutputsTest : public ::testing::Test {
protected:
    // The opener has to be in place before load(), since Init opens the device. It is shared by
    // the whole process, which is why TearDown takes it out again.
    void SetUp() override { SPIUtils::SetOpener(zuvtest::RecordingSpiOpener(spi)); }
    void TearDown() override { SPIUtils::SetOpener(nullptr); }

    // Null means that the plug-in did not load or that Init refused the configuration. The bad
    // input test relies on this and reads the reason from the warnings.
    std::unique_ptr<ChannelOutput> load(const std::string& type, unsigned count, const std::string& json) {
        auto out = LoadOutput(type, 0, count);
        if (out && !out->Init(OutputConfig(json))) {
            out.reset();
        }
        return out;
    }

    std::shared_ptr<SpiScript> spi = std::make_shared<SpiScript>();
};

// Log lines of one facility at debug level go to a file for the test.
class SpiLogCapture {
public:
    // The old level is saved before it is raised, because VB_CHANNELOUT belongs to the whole
    // process. m_dir is declared first, so the directory exists by the time the log file is opened
    // in it.
    SpiLogCapture() : m_old(VB_CHANNELOUT.level) {
        SetLogFile(m_dir.file("log"), false);
        VB_CHANNELOUT.level = LOG_DEBUG;
    }
    // This body runs before the members are destroyed, so logging has moved away from the file by
    // the time m_dir goes.
    ~SpiLogCapture() {
        VB_CHANNELOUT.level = m_old;
        SetLogFile("", true);
    }
    std::string text() const { return zuvtest::readFile(m_dir.file("log")); }

private:
    zuvtest::TempDir m_dir;
    int m_old;
};

// ------------------------------------------------------------------ GenericSPI

TEST_F(SPIOutputsTest, GenericSPISendsTheChannelsAndLeavesThemAsTheyWere) {
    // The device answers every byte with 0xFF. The frame's values run from 0 to 63 * 3 = 189, so a
    // single answer byte written back into it would show.
    spi->answer.assign(64, 0xFF);
    auto out = load("GenericSPI", 64, "{\"device\": \"spidev0.1\", \"speed\": \"4000\"}");
    ASSERT_TRUE(out);
    std::vector<unsigned char> frame(64);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<unsigned char>(i * 3);
    }
    const std::vector<unsigned char> before = frame;
    out->SendData(frame.data());
    // Waits because the transfer need not be over when SendData returns.
    ASSERT_TRUE(zuvtest::waitFor([&] { return spi->sentFrames().size() == 1; }));
    out->Close();
    EXPECT_EQ(spi->sentFrames()[0], before);
    EXPECT_EQ(frame, before) << "the device's answer must not land in the channel data";
    // The configured 4000 is in kilohertz, while the device is opened with hertz.
    EXPECT_EQ(spi->openedSpeeds, std::vector<int>{ 4000000 });
}

// The count an output is created with before its configuration is read:
// -1 asks it to size itself, and none of its buffers may take that for
// 4,294,967,295 channels.
TEST_F(SPIOutputsTest, GenericSPIAskedToSizeItselfHoldsNoMemoryForIt) {
    // Set up before the output is loaded, so that buffers allocated on creation count as well as
    // those from Init. One byte per channel would already take 4 GB, far above the 16 MB allowed
    // below.
    const zuvtest::PeakMemoryProbe probe;
    auto out = LoadOutput("GenericSPI", 0, static_cast<unsigned int>(-1));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Init(OutputConfig(R"({"type": "GenericSPI", "channelCount": -1, "device": "spidev0.0"})")));
    EXPECT_LT(probe.grownKB(), 16 * 1024);
    EXPECT_EQ(out->GetChannelCount(), 0u);
    int ranges = 0;
    // With no channels the callback must not be called at all, not even with an empty range.
    out->GetRequiredChannelRanges([&](int, int) { ++ranges; });
    EXPECT_EQ(ranges, 0);
    out->Close();
}

// One spidev transfer carries at most the driver's buffer size (its
// "bufsiz" parameter, 4096 unless raised); a longer one is refused by the
// driver every frame, so the output sends the first channels and says so.
TEST_F(SPIOutputsTest, GenericSPISendsAtMostWhatOneTransferCarries) {
    struct Case {
        const char* bufsiz; // null: the parameter cannot be read
        unsigned count;
        unsigned sent;
        std::string warning; // empty: none
    } cases[] = {
        { "64\n", 100, 64,
          "GenericSPI: 100 channels are more than one SPI transfer carries (64 bytes); sending the first 64" },
        { "64\n", 64, 64, "" },
        { nullptr, 5000, 4096,
          "GenericSPI: 5000 channels are more than one SPI transfer carries (4096 bytes); sending the first 4096" },
        { "65536\n", 5000, 5000, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // A new tree for each case keeps the bufsiz of the case before from being found. It has to
        // exist before load(), as the limit already shows in the channel count after Init.
        zuvtest::SystemRootTree root;
        if (c.bufsiz) {
            root.write("/sys/module/spidev/parameters/bufsiz", c.bufsiz);
        }
        spi->answer.clear();
        auto out = load("GenericSPI", c.count, "{\"device\": \"spidev0.0\"}");
        ASSERT_TRUE(out);
        if (!c.warning.empty()) {
            EXPECT_TRUE(zuvtest::HasWarningWith(c.warning)) << c.warning;
        }
        EXPECT_EQ(out->GetChannelCount(), c.sent);
        // The range's end is inclusive, so 64 channels end at 63. Starting from -1 makes a
        // callback that never comes fail the check.
        int last = -1;
        out->GetRequiredChannelRanges([&](int, int b) { last = b; });
        EXPECT_EQ(last, static_cast<int>(c.sent) - 1);
        // The script keeps the frames of earlier cases, so the wait is for one more than there
        // were.
        const size_t before = spi->sentFrames().size();
        // The frame has the full configured size, and only its first c.sent bytes may go out.
        std::vector<unsigned char> frame(c.count, 7);
        out->SendData(frame.data());
        ASSERT_TRUE(zuvtest::waitFor([&] { return spi->sentFrames().size() == before + 1; }));
        out->Close();
        EXPECT_EQ(spi->sentFrames().back().size(), c.sent);
    }
}

TEST_F(SPIOutputsTest, GenericSPISpeedIsKilohertzKeptInTheDevicesRange) {
    // 1 kHz is 1000 Hz and gets raised to 1500, while 100000 kHz is 100 MHz and gets cut to
    // 48000000. Exactly 48000 kHz is still in range. The speed may be a string or a number, and
    // without one the device is opened with 0.
    struct Case {
        const char* config;
        int speed;
        const char* warning; // null: none
    } cases[] = {
        { "{\"device\": \"spidev0.0\", \"speed\": \"1\"}", 1500,
          "GenericSPI: speed 1 kHz is out of range, using 1500" },
        { "{\"device\": \"spidev0.0\", \"speed\": \"100000\"}", 48000000,
          "GenericSPI: speed 100000 kHz is out of range, using 48000000" },
        { "{\"device\": \"spidev0.0\", \"speed\": \"48000\"}", 48000000, nullptr },
        { "{\"device\": \"spidev0.0\", \"speed\": 2}", 2000, nullptr },
        { "{\"device\": \"spidev0.0\"}", 0, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Without this the list would also hold the speeds of earlier cases.
        spi->openedSpeeds.clear();
        auto out = load("GenericSPI", 8, c.config);
        ASSERT_TRUE(out);
        EXPECT_EQ(spi->openedSpeeds, std::vector<int>{ c.speed });
        if (c.warning) {
            EXPECT_TRUE(zuvtest::HasWarningWith(c.warning)) << c.warning;
        }
        out->Close();
    }
}

// ------------------------------------------------------------------ SPInRF24L01

TEST_F(SPIOutputsTest, NRFSplitsAFrameIntoThirtyBytePackets) {
    auto out = load("SPInRF24L01", 64, "{\"speed\": 2, \"channel\": 10}");
    ASSERT_TRUE(out);
    std::vector<unsigned char> frame(64, 1);
    // Declared outside the block so that the text outlives the capture, whose file is gone once
    // its scope ends.
    std::string log;
    {
        SpiLogCapture capture;
        out->SendData(frame.data());
        log = capture.text();
    }
    // 64 channels make packets of 30, 30 and 4 bytes, the last one starting at offset 60. The
    // split is read from the log because no frame reaches the device.
    EXPECT_NE(log.find("Shipping off packet 0 (offset: 0/64, size: 30)"), std::string::npos) << log;
    EXPECT_NE(log.find("Shipping off packet 1 (offset: 30/64, size: 30)"), std::string::npos) << log;
    EXPECT_NE(log.find("Shipping off packet 2 (offset: 60/64, size: 4)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Shipping off packet 3"), std::string::npos) << log;
    EXPECT_TRUE(spi->sentFrames().empty()) << "no radio driver: nothing goes out";
    out->Close();
}

TEST_F(SPIOutputsTest, NRFChannelInTheRestrictedBandIsWarnedAboutAndAccepted) {
    // Channel n lies at 2400 + n MHz, so 90 gives the 2490 in the warning.
    auto out = load("SPInRF24L01", 8, "{\"channel\": 90}");
    ASSERT_TRUE(out);
    EXPECT_TRUE(zuvtest::HasWarningWith("SPInRF24L01: FCC RESTRICTED FREQUENCY RANGE OF 2490MHz"));
    out->Close();
}

// ------------------------------------------------------------------ bad input

TEST_F(SPIOutputsTest, BadConfigurationsDisableTheOutputWithAWarning) {
    // A missing channel reads as -1, which is why the case with just a speed complains about the
    // channel. The speed of 3 comes with a valid channel, so that its own check is the one that
    // refuses it.
    struct Case {
        const char* type;
        const char* config;
        const char* warning;
        bool opens = true;
    } cases[] = {
        { "GenericSPI", "{\"device\": \"spidev1.0\"}", "GenericSPI: Invalid port 'spidev1.0'" },
        { "GenericSPI", "{\"device\": \"/dev/spidev0.0\"}", "GenericSPI: Invalid port '/dev/spidev0.0'" },
        { "GenericSPI", "{}", "GenericSPI: Invalid port ''" },
        { "GenericSPI", "{\"device\": \"spidev0.0\", \"speed\": \"fast\"}", "GenericSPI: 'speed' is not" },
        { "GenericSPI", "{\"device\": \"spidev0.1\"}", "GenericSPI: Unable to open SPI device", false },
        { "SPInRF24L01", "{\"channel\": 126}", "SPInRF24L01: Invalid channel '126'" },
        { "SPInRF24L01", "{\"channel\": -3}", "SPInRF24L01: Invalid channel '-3'" },
        { "SPInRF24L01", "{\"speed\": 1}", "SPInRF24L01: Invalid channel '-1'" },
        { "SPInRF24L01", "{\"speed\": 3, \"channel\": 5}", "SPInRF24L01: Invalid speed '3'" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Set for every case, so the one device that does not open leaves nothing behind for the
        // cases after it.
        spi->opens = c.opens;
        EXPECT_FALSE(load(c.type, 8, c.config));
        EXPECT_TRUE(zuvtest::HasWarningWith(c.warning)) << c.warning;
        EXPECT_TRUE(spi->sentFrames().empty());
    }
}

} // namespace
