#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "outputs/pru/PruOutputTestSupport.h"

namespace zuvtest {

// A made-up panel board: controls on GPIO bank 1, output 1 on bank 2,
// output 2 on bank 0, output 3 on bank 1 with the controls.
const std::string& PanelTestPinoutText();
// The kernel GPIO numbers of its header pins (bank = n / 32, bit = n % 32).
const std::map<std::string, int>& PanelTestPinNumbers();

// The PRU machine of the string tests with a panel pinout installed and a
// stand-in for the installation's panel compile script, which logs its
// arguments and the pin header it finds, and leaves both panel programs
// (only the main one when copyProgram is false; nothing with a status).
class PanelMachine : public PruStringsMachine {
public:
    PanelMachine();
    void installPinout(const std::string& name, const std::string& text) const;
    void panelScript(int status = 0, bool copyProgram = true) const;
};

// Runs tests/outputs/pru/panels_reference.py with the arguments; its
// standard output as JSON (null when it failed).
Json::Value PanelsReference(const std::string& arguments);

} // namespace zuvtest
