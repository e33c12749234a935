#pragma once

#include <string>

#include "httpserver/http_resource.h"
#include "mainloop.h"

// GPIO inputs from gpio.json that trigger commands on edges, and the "/gpio"
// resource. No input is configured yet.
class GPIOManager : public httpserver::http_resource {
public:
    static GPIOManager INSTANCE;

    void Initialize(FDCallbackMap& callbacks);
    // Polls the inputs that have no edge descriptor; called every main-loop pass.
    void CheckGPIOInputs();
    void Cleanup();

private:
    GPIOManager() = default;
};

// External GPIO pins driven through the command socket; 0 means success.
int SetupExtGPIO(int gpio, const std::string& mode);
int ExtGPIO(int gpio, const std::string& mode, int value);
