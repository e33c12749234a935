#include "VortanHardware.h"

#include "log.h"

bool DetectVortanHardware(bool configure) {
    // No SPI daughterboard support yet: nothing answers.
    return false;
}

void ProcessVortanPacket(int sock, const sockaddr_in* sender, const in_addr* local, const uint8_t* packet,
                         int length) {
    LogDebug(VB_SETTING, "ProcessVortanPacket(%p, %p)\n", (const void*)sender, (const void*)local);
    // The configuration tools' packets are not handled yet: ignored.
}
