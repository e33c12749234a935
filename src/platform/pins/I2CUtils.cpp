/*
 * Talks to one I2C device through the kernel's i2c-dev interface, either with plain reads and
 * writes or with SMBus transfers. Opening selects the slave address once, and the later operations
 * on that descriptor rely on it. The register operations check the handle, fill the kernel's data
 * union and go through one shared ioctl helper. Failures come back as -1, never as an exception.
 */
#include "I2CUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "OpenerSeam.h"
#include "SystemActions.h"
#include "SystemRoot.h"

namespace {

constexpr int BLOCK_MAX = I2C_SMBUS_BLOCK_MAX; // 32

int openDevice(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

// nanosleep stores the unslept time back into left, so a signal only splits the wait. Keep ms
// below 1000: the whole time goes into the nanosecond field, which must stay under one second (50
// gives 50000000).
void sleepMs(long ms) {
    timespec left{ 0, ms * 1000000L };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

I2CUtils::I2CUtils(int bus, int address) {
    open(SystemPath("/dev/i2c-" + std::to_string(bus)), address);
}

I2CUtils::I2CUtils(const char* deviceName, int address) {
    open(SystemPath(std::string("/dev/") + (deviceName ? deviceName : "")), address);
}

// -2: open as far as isOk() is concerned, but no descriptor: the base
// operations fail on it and answer -1.
I2CUtils::I2CUtils(StandIn, bool opened) noexcept : m_fd(opened ? -2 : -1) {
}

I2CUtils::~I2CUtils() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

namespace {

// Function-local: a test may install an opener from a static initialiser.
OpenerSeam<I2CUtils, int, int>& openerSeam() {
    static OpenerSeam<I2CUtils, int, int> seam;
    return seam;
}

} // namespace

// Goes through the seam, so an installed opener decides what is handed out; the constructors
// bypass it.
std::unique_ptr<I2CUtils> I2CUtils::Open(int bus, int address) {
    return openerSeam().Open(bus, address);
}

void I2CUtils::SetOpener(Opener o) {
    openerSeam().Set(std::move(o));
}

void I2CUtils::open(const std::string& path, int address) {
    m_fd = openDevice(path);
    if (m_fd < 0) {
        // The i2c-dev driver may not be loaded yet: load it once and retry.
        LoadKernelModule("i2c_dev");
        // The device node can appear slightly after the module has loaded, so the second attempt
        // waits a moment.
        sleepMs(50);
        m_fd = openDevice(path);
    }
    if (m_fd < 0) {
        m_fd = -1;
        return;
    }
    // The kernel refuses the address when one of its own drivers has claimed it. The descriptor is
    // then closed and set to -1, so isOk() reports the failure.
    if (ioctl(m_fd, I2C_SLAVE, (long)address) < 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    unsigned long funcs = 0;
    m_functions = ioctl(m_fd, I2C_FUNCS, &funcs) < 0 ? (unsigned long)-1 : funcs;
}

int I2CUtils::smbus(char readWrite, uint8_t command, int size, void* data) {
    i2c_smbus_ioctl_data args{};
    args.read_write = readWrite;
    args.command = command;
    args.size = size;
    args.data = static_cast<i2c_smbus_data*>(data);
    return ioctl(m_fd, I2C_SMBUS, &args) < 0 ? -1 : 0;
}

// Raw transfer without a register byte; it may return fewer bytes than count.
int I2CUtils::readDevice(char* buffer, int count) {
    if (!isOk() || count < 0) {
        return -1;
    }
    ssize_t n = ::read(m_fd, buffer, (size_t)count);
    return n < 0 ? -1 : (int)n;
}

int I2CUtils::writeDevice(const char* buffer, int count) {
    if (!isOk() || count < 0) {
        return -1;
    }
    ssize_t n = ::write(m_fd, buffer, (size_t)count);
    return n < 0 ? -1 : (int)n;
}

// A byte read comes back as 0 to 255, so it cannot be mistaken for -1.
int I2CUtils::readByte() {
    if (!isOk()) {
        return -1;
    }
    i2c_smbus_data data{};
    return smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data) < 0 ? -1 : data.byte;
}

int I2CUtils::writeByte(int value) {
    if (!isOk()) {
        return -1;
    }
    // For this transfer type the byte travels in the command field, so there is no data to pass.
    // Only the low 8 bits are sent: 0x1FF goes out as 0xFF.
    return smbus(I2C_SMBUS_WRITE, (uint8_t)value, I2C_SMBUS_BYTE, nullptr);
}

int I2CUtils::readByteData(int reg) {
    if (!isOk()) {
        return -1;
    }
    i2c_smbus_data data{};
    return smbus(I2C_SMBUS_READ, (uint8_t)reg, I2C_SMBUS_BYTE_DATA, &data) < 0 ? -1 : data.byte;
}

int I2CUtils::writeByteData(int reg, int value) {
    if (!isOk()) {
        return -1;
    }
    i2c_smbus_data data{};
    data.byte = (uint8_t)value;
    return smbus(I2C_SMBUS_WRITE, (uint8_t)reg, I2C_SMBUS_BYTE_DATA, &data);
}

// SMBus words travel low byte first: bytes 0x34, 0x12 on the wire read as 0x1234. A device that
// sends its high byte first needs its result swapped by the caller.
int I2CUtils::readWordData(int reg) {
    if (!isOk()) {
        return -1;
    }
    i2c_smbus_data data{};
    return smbus(I2C_SMBUS_READ, (uint8_t)reg, I2C_SMBUS_WORD_DATA, &data) < 0 ? -1 : data.word;
}

int I2CUtils::writeWordData(int reg, int value) {
    if (!isOk()) {
        return -1;
    }
    i2c_smbus_data data{};
    data.word = (uint16_t)value;
    return smbus(I2C_SMBUS_WRITE, (uint8_t)reg, I2C_SMBUS_WORD_DATA, &data);
}

namespace {

// Block data: the count byte, then the bytes; a count of 0 or less moves
// nothing.
int fillBlock(i2c_smbus_data& data, const uint8_t* bytes, int count) {
    // The kernel's block holds at most 32 data bytes, so a count of 40 is cut to 32. Both callers
    // reject counts below 1 first.
    const int n = count > BLOCK_MAX ? BLOCK_MAX : count;
    data.block[0] = (uint8_t)n;
    memcpy(&data.block[1], bytes, (size_t)n);
    return n;
}

} // namespace

// Returns 0 on success, not the number of bytes, so a caller with more than 32 bytes gets no sign
// that the rest was left out.
int I2CUtils::writeBlockData(int reg, const uint8_t* bytes, int count) {
    if (!isOk() || count <= 0 || !bytes) {
        return -1;
    }
    i2c_smbus_data data{};
    fillBlock(data, bytes, count);
    return smbus(I2C_SMBUS_WRITE, (uint8_t)reg, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

int I2CUtils::writeI2CBlockData(int reg, const uint8_t* bytes, int count) {
    if (!isOk() || count <= 0 || !bytes) {
        return -1;
    }
    i2c_smbus_data data{};
    fillBlock(data, bytes, count);
    // For writes the kernel handles this older size code like I2C_SMBUS_I2C_BLOCK_DATA, so the
    // bytes on the bus match those of writeBlockData.
    return smbus(I2C_SMBUS_WRITE, (uint8_t)reg, I2C_SMBUS_I2C_BLOCK_BROKEN, &data);
}

int I2CUtils::readI2CBlockData(int reg, uint8_t* buffer, int count) {
    if (!isOk() || count <= 0 || !buffer) {
        return -1;
    }
    i2c_smbus_data data{};
    const int n = count > BLOCK_MAX ? BLOCK_MAX : count;
    // The first block byte tells the kernel how many bytes to read.
    data.block[0] = (uint8_t)n;
    if (smbus(I2C_SMBUS_READ, (uint8_t)reg, I2C_SMBUS_I2C_BLOCK_DATA, &data) < 0) {
        return -1;
    }
    memcpy(buffer, &data.block[1], (size_t)n);
    return n;
}
