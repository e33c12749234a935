#include "SPIUtils.h"

#include <string>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "OpenerSeam.h"
#include "SystemRoot.h"

SPIUtils::SPIUtils(int channel, int speed) : m_channel(channel), m_speed(speed) {
    const std::string path = SystemPath("/dev/spidev0." + std::to_string(channel));
    m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        m_fd = -1;
        return;
    }
    uint8_t mode = SPI_MODE_0;
    uint8_t bits = (uint8_t)m_bitsPerWord;
    uint32_t hz = (uint32_t)speed;
    // A device that refuses one of these still transfers with its defaults.
    ioctl(m_fd, SPI_IOC_WR_MODE, &mode);
    ioctl(m_fd, SPI_IOC_WR_BITS_PER_WORD, &bits);
    ioctl(m_fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz);
}

// -2: open as far as isOk() is concerned, but no descriptor to close.
SPIUtils::SPIUtils(int channel, int speed, StandIn) noexcept : m_fd(-2), m_channel(channel), m_speed(speed) {
}

SPIUtils::~SPIUtils() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int SPIUtils::xfer(uint8_t* tx, uint8_t* rx, int count) {
    if (!isOk() || count <= 0 || !tx) {
        return -1;
    }
    spi_ioc_transfer t{};
    t.tx_buf = (unsigned long)tx;
    t.rx_buf = (unsigned long)(rx ? rx : tx);
    t.len = (uint32_t)count;
    t.speed_hz = (uint32_t)m_speed;
    t.bits_per_word = (uint8_t)m_bitsPerWord;
    t.delay_usecs = 0;
    t.cs_change = 0;
    int rc = ioctl(m_fd, SPI_IOC_MESSAGE(1), &t);
    return rc < 0 ? -1 : rc;
}

namespace {

// Function-local: a test may install an opener from a static initialiser.
OpenerSeam<SPIUtils, int, int>& spiOpenerSeam() {
    static OpenerSeam<SPIUtils, int, int> seam;
    return seam;
}

} // namespace

std::unique_ptr<SPIUtils> SPIUtils::Open(int channel, int speed) {
    return spiOpenerSeam().Open(channel, speed);
}

void SPIUtils::SetOpener(Opener o) {
    spiOpenerSeam().Set(std::move(o));
}
