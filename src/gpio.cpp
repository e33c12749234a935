#include "gpio.h"

GPIOManager GPIOManager::INSTANCE;

void GPIOManager::Initialize(FDCallbackMap& callbacks) {
}

void GPIOManager::CheckGPIOInputs() {
}

void GPIOManager::Cleanup() {
}

int SetupExtGPIO(int gpio, const std::string& mode) {
    // No external GPIO support on this board yet.
    return 1;
}

int ExtGPIO(int gpio, const std::string& mode, int value) {
    return -1;
}
