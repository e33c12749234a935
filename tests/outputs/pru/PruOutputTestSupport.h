#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "support/PruDouble.h"
#include "support/SystemRootTree.h"
#include "support/TestSupport.h"

namespace zuvtest {

// A BeagleBone Black for the PRU string outputs: a system-root tree with the
// board model, the UIO files of the PRU driver, a /dev/mem stand-in with the
// PRU double on it, and /tmp; an installation directory whose PRU compile
// scripts are stand-ins that log their arguments and the headers they find
// and leave a program file (made by the ELF writer of the PRU tests).
class PruStringsMachine {
public:
    PruStringsMachine();
    ~PruStringsMachine();
    PruStringsMachine(const PruStringsMachine&) = delete;
    PruStringsMachine& operator=(const PruStringsMachine&) = delete;

    // Installs the string pinout name with the header pins given, one output
    // each; an empty pin name leaves the entry without "pin".
    void writePinout(const std::string& name, const std::vector<std::string>& pins) const;
    void writePinoutText(const std::string& name, const std::string& text) const;
    // Installs a compile script stand-in at the installation's script path
    // (relative: "BBB48String/compileWS2811x.sh") that leaves program in the
    // machine's /tmp and exits with the status; a status other than 0 leaves
    // nothing.
    void fakeScript(const std::string& relative, const std::string& program, int status = 0) const;
    // The same for a script of the installation's src/pru directory
    // ("compileSerial.sh"); its program is made once, when the script is.
    void fakePruScript(const std::string& name, const std::string& program, int status = 0) const;

    // The arguments each script run was given, one vector per run in order
    // (argument 0: the script's path).
    std::vector<std::vector<std::string>> compileRuns() const;
    // A header as the script found it in /tmp on its last run ("" when none).
    std::string seenHeader(const std::string& name) const;

    // The PRU double; created with the machine.
    PruDouble& cores() { return *m_cores; }

    SystemRootTree root;
    TempDir install;
    TempDir media;
    TempDir scratch;

private:
    void writeFakeScript(const std::string& path, const std::string& program, int status, bool prebuilt) const;

    std::unique_ptr<PruDouble> m_cores;
};

// The header pins of the test pinout with 48 outputs: outputs 0..27 are on
// GPIO banks 1 to 3, outputs 28..47 on bank 0.
const std::vector<std::string>& FortyEightOutputPins();
constexpr int FIRST_BANK0_OUTPUT = 28;

// A port's JSON object: portNumber and single-channel strings ("W") of up to
// 1600 nodes that read channels from start on, length channels in all.
Json::Value SingleChannelPort(int portNumber, int start, int length);
// A port whose one string is given by its members.
Json::Value PortWithString(int portNumber, const std::string& stringMembers);

// Runs tests/outputs/pru/strings_reference.py with the arguments, the bytes
// in a file as its input; its standard output parsed as JSON (null when it
// failed).
Json::Value RunStringsReference(const std::string& command, const std::vector<uint8_t>& input,
                                const std::string& arguments);

} // namespace zuvtest
