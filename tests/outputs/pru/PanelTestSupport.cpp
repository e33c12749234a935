#include "outputs/pru/PanelTestSupport.h"

#include <sstream>

#include "support/TestSupport.h"

namespace zuvtest {

const std::string& PanelTestPinoutText() {
    static const std::string text = R"({
  "longName": "Test panel board", "timing": 0, "pru": 1, "singlePRU": false, "dataOffset": 0,
  "controls": {
    "gpio": 1,
    "latch": {"type": "gpio", "pin": "P8-12"},
    "oe": {"type": "pruout", "pin": "P8-11"},
    "clock": {"type": "gpio", "pin": "P8-20"},
    "sel0": {"type": "gpio", "pin": "P8-15"},
    "sel1": {"type": "gpio", "pin": "P8-16"},
    "sel2": {"type": "gpio", "pin": "P8-26"},
    "sel3": {"type": "gpio", "pin": "P9-12"},
    "sel4": {"type": "gpio", "pin": "P9-15"}
  },
  "outputs": [
    {"pins": {"r1": "P8-07", "g1": "P8-08", "b1": "P8-09", "r2": "P8-10", "g2": "P8-18", "b2": "P8-27"}},
    {"pins": {"r1": "P9-11", "g1": "P9-13", "b1": "P8-13", "r2": "P8-14", "g2": "P8-17", "b2": "P8-19"}},
    {"pins": {"r1": "P8-03", "g1": "P8-04", "b1": "P8-05", "r2": "P8-06", "g2": "P8-22", "b2": "P8-23"}}
  ]
})";
    return text;
}

// Covers the 18 colour pins of the three outputs; control pins such as P8-12 have no entry. For
// example P8-27 is 86, so bank 2, bit 22, and P9-11 is 30, so bank 0, bit 30.
const std::map<std::string, int>& PanelTestPinNumbers() {
    static const std::map<std::string, int> numbers = {
        { "P8-07", 66 }, { "P8-08", 67 }, { "P8-09", 69 }, { "P8-10", 68 }, { "P8-18", 65 }, { "P8-27", 86 },
        { "P9-11", 30 }, { "P9-13", 31 }, { "P8-13", 23 }, { "P8-14", 26 }, { "P8-17", 27 }, { "P8-19", 22 },
        { "P8-03", 38 }, { "P8-04", 39 }, { "P8-05", 34 }, { "P8-06", 35 }, { "P8-22", 37 }, { "P8-23", 36 },
    };
    return numbers;
}

namespace {

// A small PRU program file, written by the ELF writer of the PRU tests once
// a process: a python3 start costs seconds on a busy machine.
const std::string& panelProgramBytes() {
    // The bytes are kept in memory because the directory is local to this initialiser.
    static const std::string bytes = [] {
        TempDir dir;
        CommandOutput("python3 '" + sourceDir() + "/tests/platform/pru/make_pru_elf.py' '" + dir.file("p.out") +
                      "' '{\"segments\": [{\"vaddr\": 0, \"words\": [1, 2, 3]}]}'");
        return readFile(dir.file("p.out"));
    }();
    return bytes;
}

} // namespace

PanelMachine::PanelMachine() {
    installPinout("Pannix", PanelTestPinoutText());
    panelScript();
}

void PanelMachine::installPinout(const std::string& name, const std::string& text) const {
    root.write("/opt/zuv/capes/bbb/panels/" + name + ".json", text);
}

void PanelMachine::panelScript(int status, bool copyProgram) const {
    const std::string path = install.path() + "/src/pru/compileMatrix.sh";
    std::ostringstream s;
    s << "# Stands in for the installation's panel compile script.\n"
      << "{ printf 'run'; for a in \"$0\" \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> '"
      << scratch.file("compile.log") << "'\n"
      << "for h in '" << root.path() << "'/tmp/*.hp; do [ -f \"$h\" ] && cp \"$h\" '" << scratch.path()
      << "'/seen-\"$(basename \"$h\")\"; done\n";
    // The status is tested after the logging and header copies are in the script, so a failing run
    // still leaves both.
    if (status != 0) {
        s << "echo 'pasm: error' >&2\nexit " << status << "\n";
    } else {
        const std::string program = root.path() + "/tmp/VortanMatrix.out";
        // The program is stored when the script is installed, so a run only has to copy it.
        writeFile(scratch.file("program.out"), panelProgramBytes());
        // Without the exit, a failed copy could be hidden by the status of a later command.
        s << "cp '" << scratch.file("program.out") << "' '" << program << "' || exit 1\n";
        if (copyProgram) {
            s << "cp '" << program << "' '" << root.path() << "/tmp/VortanMatrixPRUCpy.out'\n";
        }
    }
    CommandOutput("mkdir -p \"$(dirname '" + path + "')\"");
    writeFile(path, s.str());
}

Json::Value PanelsReference(const std::string& arguments) {
    // Starting from -1 makes a status that was never filled in count as failure.
    int status = -1;
    const std::string out =
        CommandOutput("python3 " + sourceDir() + "/tests/outputs/pru/panels_reference.py " + arguments, &status);
    return status == 0 ? parseJson(out) : Json::Value();
}

} // namespace zuvtest
