#pragma once

#include <cstdint>
#include <string>

// The minimal layer over the kernel's i2c-dev interface that the OLED driver
// uses. Failures print through perror, so each message ends with ": " and
// the error text.
struct I2C_DeviceT {
    std::string path;
    int fd = -1;
    uint8_t address = 0;
};

int Open_device(const char* path, int* fd);
int Close_device(int fd);
int Set_slave_addr(int fd, uint8_t address);
// 1 or -1.
int i2c_write(int fd, uint8_t byte);
// n or -1.
int i2c_multiple_writes(int fd, int n, const uint8_t* data);
// 2 or -1.
int i2c_write_register(int fd, uint8_t reg, uint8_t value);
void config_i2c_struct(const char* path, uint8_t address, I2C_DeviceT* dev);
// Fills, opens and addresses dev; 0, or -1 with the device closed.
int init_i2c_dev(I2C_DeviceT& dev, const char* path, uint8_t address);
