#include "BBBUtils.h"

namespace {
const NoPinCapabilities NULL_BBB_INSTANCE("-none-", 0);
}

const PinCapabilities& BBBPinProvider::getPinByName(const std::string& name) {
    return NULL_BBB_INSTANCE;
}

const PinCapabilities& BBBPinProvider::getPinByGPIO(int i) {
    return NULL_BBB_INSTANCE;
}

const PinCapabilities& BBBPinProvider::getPinByUART(const std::string& n) {
    return NULL_BBB_INSTANCE;
}
