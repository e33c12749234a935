#include "I2C1602_2004_DisplayDriver.h"

#include <cstdio>

bool I2C1602_2004_DisplayDriver::initialize(int& bus) {
    printf("Character LCD display type %d is not supported yet\n", type);
    bus = -1;
    return false;
}
