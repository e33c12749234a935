#include "VortanHardware.h"

bool DetectVortanHardware(bool configure) {
    // No SPI daughterboard support yet: nothing answers.
    return false;
}
