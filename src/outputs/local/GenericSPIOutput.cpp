/*
 * Streams the output's channel bytes through one SPI port. Init picks the port and clock from the
 * configuration, opens the device, cuts the channel count to what a single transfer can carry and
 * hands over to the base class last, so a refused configuration returns 0 before the base class
 * Init runs. RawSendData then makes one transfer per call, with m_received taking the bytes that
 * come back.
 */
#include "GenericSPIOutput.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "BoardOutputConfig.h"
#include "ChannelOutputPluginOf.h"
#include "SPIUtils.h"
#include "SystemRoot.h"
#include "log.h"

namespace {

// The most one spidev transfer carries: the driver's "bufsiz" parameter,
// 4096 bytes unless the machine raised it. The driver refuses a longer
// transfer whole, every frame.
unsigned int spidevTransferLimit() {
    constexpr unsigned int kDriverDefault = 4096;
    std::ifstream in(SystemPath("/sys/module/spidev/parameters/bufsiz"));
    long long size = 0;
    // A missing file or unreadable number leaves size unusable and falls through to the default.
    // The upper bound matters because the transfer length is later passed as an int.
    if (in >> size && size > 0 && size <= INT_MAX) {
        return static_cast<unsigned int>(size);
    }
    return kDriverDefault;
}

} // namespace

GenericSPIOutput::GenericSPIOutput(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::GenericSPIOutput(%u, %u)\n", startChannel, channelCount);
}

GenericSPIOutput::~GenericSPIOutput() {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::~GenericSPIOutput()\n");
}

int GenericSPIOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::Init()\n");
    const std::string device = config["device"].isString() ? config["device"].asString() : "";
    if (device == "spidev0.0") {
        m_port = 0;
    } else if (device == "spidev0.1") {
        m_port = 1;
    }
    // m_port starts at -1 and only the two names above change it, so a missing, non-text or
    // unknown device ends here.
    if (m_port < 0) {
        LogErr(VB_CHANNELOUT, "Invalid Config for SPI.  Invalid port.\n");
        BoardOutputWarning("GenericSPI", "Invalid port '" + device + "' (spidev0.0 or spidev0.1)");
        return 0;
    }
    if (config.isMember("speed")) {
        // Kilohertz, written as text.
        int khz = 0;
        if (!ReadIntOrText(config, "speed", 0, khz)) {
            BoardOutputWarning("GenericSPI", "'speed' is not a number of kHz");
            return 0;
        }
        // Widened before multiplying: 3000000 kHz is 3000000000 Hz, more than an int holds. The
        // result is then clamped, so 1 kHz becomes 1500 Hz and 60000 kHz becomes 48000000 Hz.
        const long long hz = static_cast<long long>(khz) * 1000;
        if (hz < MIN_SPEED || hz > MAX_SPEED) {
            m_speed = hz < MIN_SPEED ? MIN_SPEED : MAX_SPEED;
            BoardOutputNotice("GenericSPI", "speed " + std::to_string(khz) + " kHz is out of range, using " +
                                                std::to_string(m_speed) + " Hz");
        } else {
            m_speed = static_cast<int>(hz);
        }
    }
    LogDebug(VB_CHANNELOUT, "Using SPI Port %d\n", m_port);
    m_spi = SPIUtils::Open(m_port, m_speed);
    if (!m_spi || !m_spi->isOk()) {
        // Dropping a handle that failed to open keeps the null test in RawSendData meaningful.
        m_spi.reset();
        LogErr(VB_CHANNELOUT, "Unable to open SPI device\n");
        BoardOutputWarning("GenericSPI", "Unable to open SPI device /dev/" + device);
        return 0;
    }
    const unsigned int limit = spidevTransferLimit();
    if (m_numChannels > limit) {
        BoardOutputNotice("GenericSPI",
                          std::to_string(m_numChannels) + " channels are more than one SPI transfer carries (" +
                              std::to_string(limit) + " bytes); sending the first " + std::to_string(limit));
        // Lowered before the receive buffer is sized and the base class starts, so both see the
        // final count. With a limit of 4096, 6000 channels become 4096.
        m_numChannels = limit;
    }
    m_received.assign(m_numChannels, 0);
    return ThreadedChannelOutput::Init(config);
}

int GenericSPIOutput::Close() {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::Close()\n");
    return ThreadedChannelOutput::Close();
}

int GenericSPIOutput::RawSendData(unsigned char* channelData) {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::RawSendData(%p)\n", static_cast<void*>(channelData));
    if (!m_spi || !channelData || m_numChannels == 0) {
        return 0;
    }
    // SPI clocks one byte in for each byte out, so the receive buffer must be as long as the
    // transfer. This changes nothing while the count stays the same.
    m_received.resize(m_numChannels);
    return m_spi->xfer(channelData, m_received.data(), static_cast<int>(m_numChannels));
}

void GenericSPIOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void GenericSPIOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    port    : %d\n", m_port);
    ThreadedChannelOutput::DumpConfig();
}

ZUV_CHANNEL_OUTPUT_PLUGIN(GenericSPIPlugin, "GenericSPI", GenericSPIOutput)
