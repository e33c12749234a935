/*
 * Opens a Linux i2c-dev node, binds its descriptor to one slave address and sends bytes with plain
 * write calls. MakeI2CDevOpener gives out an opener that runs init_i2c_dev on a path below the
 * system root and wraps the descriptor in a transport. From then on the transport owns the
 * descriptor and closes it when destroyed.
 */
#include "I2CDev.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "I2CTransport.h"
#include "SystemRoot.h"

int Open_device(const char* path, int* fd) {
    *fd = open(path, O_RDWR | O_CLOEXEC);
    return *fd < 0 ? -1 : 0;
}

int Close_device(int fd) {
    return close(fd) == 0 ? 0 : -1;
}

int Set_slave_addr(int fd, uint8_t address) {
    // Later plain writes on fd go to this address. The kernel refuses I2C_SLAVE while one of its
    // drivers holds the address.
    return ioctl(fd, I2C_SLAVE, address) < 0 ? -1 : 0;
}

int i2c_write(int fd, uint8_t byte) {
    return write(fd, &byte, 1) == 1 ? 1 : -1;
}

int i2c_multiple_writes(int fd, int n, const uint8_t* data) {
    ssize_t w = write(fd, data, n);
    // A short write counts as failure: 1 byte sent of 2 gives -1.
    return w == n ? n : -1;
}

int i2c_write_register(int fd, uint8_t reg, uint8_t value) {
    // Register and value must leave in one write; two writes would be two separate transfers.
    const uint8_t bytes[2] = { reg, value };
    return i2c_multiple_writes(fd, 2, bytes) == 2 ? 2 : -1;
}

void config_i2c_struct(const char* path, uint8_t address, I2C_DeviceT* dev) {
    dev->path = path;
    dev->address = address;
    dev->fd = 0;
}

int init_i2c_dev(I2C_DeviceT& dev, const char* path, uint8_t address) {
    config_i2c_struct(path, address, &dev);
    if (Open_device(dev.path.c_str(), &dev.fd) == -1) {
        perror("I2C: Failed to open device |");
        dev.fd = -1;
        return -1;
    }
    if (Set_slave_addr(dev.fd, dev.address) == -1) {
        perror("I2C: Failed to connect to slave device |");
        Close_device(dev.fd);
        dev.fd = -1;
        return -1;
    }
    return 0;
}

namespace {

class I2CDevTransport : public I2CTransport {
public:
    // Takes over d's descriptor, so the caller must not close it.
    explicit I2CDevTransport(const I2C_DeviceT& d) : dev(d) {}
    ~I2CDevTransport() override { Close_device(dev.fd); }
    int write(const uint8_t* data, size_t count) override {
        return i2c_multiple_writes(dev.fd, static_cast<int>(count), data);
    }

private:
    I2C_DeviceT dev;
};

class I2CDevOpener : public I2CTransportOpener {
public:
    std::unique_ptr<I2CTransport> open(const std::string& path, int address) override {
        I2C_DeviceT dev;
        if (init_i2c_dev(dev, SystemPath(path).c_str(), static_cast<uint8_t>(address)) != 0) {
            return nullptr;
        }
        return std::make_unique<I2CDevTransport>(dev);
    }
};

} // namespace

std::unique_ptr<I2CTransportOpener> MakeI2CDevOpener() {
    return std::make_unique<I2CDevOpener>();
}
