#include "overlays/effectlib/EngineEnvironment.h"

uint16_t XY(uint16_t x, uint16_t y) noexcept {
    return x;
}

uint16_t crc16(const unsigned char* data, std::size_t length) noexcept {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}
