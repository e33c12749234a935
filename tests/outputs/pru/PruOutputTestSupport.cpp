/*
 * Builds a BeagleBone Black in temporary directories and points the process at it, with shell
 * scripts in place of the PRU compilers. Tests install a pinout and a script on the machine, run
 * the code under test, then ask compileRuns and seenHeader what the script was given. Script and
 * readers meet only through files in scratch: compile.log and the seen- copies. The free functions
 * build port configurations and run a Python reference for expected results.
 */
#include "outputs/pru/PruOutputTestSupport.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <json/json.h>

#include "BBBUtils.h"
#include "PinCapabilities.h"
#include "settings.h"

namespace zuvtest {

namespace {

// The pin table belongs to the process, not to a machine, so it is set up by the first machine and
// kept for the later ones.
void ensureBoardPins() {
    static bool done = false;
    if (!done) {
        done = true;
        PinCapabilities::InitGPIO("ZUVD", new BBBPinProvider());
    }
}

} // namespace

PruStringsMachine::PruStringsMachine() {
    // The explicit length of 27 keeps the closing zero byte, as device-tree strings have one: 26
    // characters of text plus the zero. Without it the string would stop before that byte.
    root.write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black\0", 27));
    root.write("/sys/class/uio/uio0/maps/map1/addr", "0x8f000000\n");
    // 0x00400000 is 4 MiB, so the region runs from 0x8f000000 to 0x8f3fffff.
    root.write("/sys/class/uio/uio0/maps/map1/size", "0x00400000\n");
    root.makeDirectory("/tmp");
    root.makeDevMem();
    ensureBoardPins();
    // These two settings are global, so only one machine should be alive at a time; a second would
    // redirect the first.
    setZUVDDir(install.path());
    setZUVMediaDir(media.path());
    m_cores = std::make_unique<PruDouble>(root);
}

PruStringsMachine::~PruStringsMachine() {
    // The double goes while the tree it was given still exists. The directory settings outlive the
    // machine, so they must stop naming its temporary directories.
    m_cores.reset();
    setZUVDDir("");
    setZUVMediaDir("");
}

void PruStringsMachine::writePinoutText(const std::string& name, const std::string& text) const {
    root.write("/opt/zuv/capes/bbb/strings/" + name + ".json", text);
}

void PruStringsMachine::writePinout(const std::string& name, const std::vector<std::string>& pins) const {
    Json::Value pinout;
    pinout["name"] = name;
    Json::Value& outputs = pinout["outputs"];
    // Set explicitly so that an empty pin list is written as an empty array rather than null.
    outputs = Json::Value(Json::arrayValue);
    for (const std::string& pin : pins) {
        Json::Value entry(Json::objectValue);
        if (!pin.empty()) {
            entry["pin"] = pin;
        }
        // An entry is appended even without a pin, so later outputs keep their index: with
        // "P8-07", "", "P8-09" the last one stays output 2.
        outputs.append(entry);
    }
    writePinoutText(name, Json::writeString(Json::StreamWriterBuilder(), pinout));
}

void PruStringsMachine::fakeScript(const std::string& relative, const std::string& program, int status) const {
    writeFakeScript(install.path() + "/src/prustrings/" + relative, program, status, false);
}

void PruStringsMachine::fakePruScript(const std::string& name, const std::string& program, int status) const {
    writeFakeScript(install.path() + "/src/pru/" + name, program, status, true);
}

// With prebuilt, the program file is made now and a run only copies it; otherwise each run calls
// python3 itself. A status other than 0 makes no program either way.
void PruStringsMachine::writeFakeScript(const std::string& path, const std::string& program, int status,
                                        bool prebuilt) const {
    const std::string made = scratch.file("prebuilt-" + program);
    if (prebuilt && status == 0) {
        // Made once here and copied by each run: python3 takes seconds on a busy machine.
        CommandOutput("python3 '" + sourceDir() + "/tests/platform/pru/make_pru_elf.py' '" + made +
                      "' '{\"segments\": [{\"vaddr\": 0, \"words\": [1, 2, 3]}]}'");
    }
    std::ostringstream s;
    // Paths are filled in now, while $0 and $@ are left for the shell to expand at run time. Each
    // run appends one line, "run" and then every argument after a tab, which is the format
    // compileRuns splits.
    s << "# Stands in for the installation's PRU compile script.\n"
      << "{ printf 'run'; for a in \"$0\" \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> '"
      << scratch.file("compile.log") << "'\n"
      << "for h in '" << root.path() << "'/tmp/*.hp; do [ -f \"$h\" ] && cp \"$h\" '" << scratch.path()
      << "'/seen-\"$(basename \"$h\")\"; done\n";
    if (status != 0) {
        s << "echo 'pasm: error' >&2\nexit " << status << "\n";
    } else if (prebuilt) {
        // Since exec replaces the shell, the script's exit status is that of the copy.
        s << "exec cp '" << made << "' '" << root.path() << "/tmp/" << program << "'\n";
    } else {
        s << "exec python3 '" << sourceDir() << "/tests/platform/pru/make_pru_elf.py' '" << root.path() << "/tmp/"
          << program << "' '{\"segments\": [{\"vaddr\": 0, \"words\": [1, 2, 3]}]}'\n";
    }
    CommandOutput("mkdir -p \"$(dirname '" + path + "')\"");
    writeFile(path, s.str());
}

// A log line of run, /x/compile.sh and A, parted by tabs, becomes the vector {"/x/compile.sh",
// "A"}. If no script has run there is no log, and the result is empty.
std::vector<std::vector<std::string>> PruStringsMachine::compileRuns() const {
    std::vector<std::vector<std::string>> runs;
    std::ifstream log(scratch.file("compile.log"));
    std::string line;
    while (std::getline(log, line)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t')) {
            fields.push_back(field);
        }
        if (!fields.empty()) {
            fields.erase(fields.begin()); // "run"
        }
        runs.push_back(fields);
    }
    return runs;
}

std::string PruStringsMachine::seenHeader(const std::string& name) const {
    const std::string path = scratch.file("seen-" + name);
    struct stat st;
    // The check lets a test ask for a header that no run has found without reading a missing file.
    return stat(path.c_str(), &st) == 0 ? readFile(path) : std::string();
}

// The order matters: the first 28 pins are outputs 0 to 27, and P8-13 at index 28 is where
// FIRST_BANK0_OUTPUT points. Adding or moving a pin across that border means changing the constant
// too.
const std::vector<std::string>& FortyEightOutputPins() {
    static const std::vector<std::string> pins = {
        "P8-03",
        "P8-04",
        "P8-05",
        "P8-06",
        "P8-07",
        "P8-08",
        "P8-09",
        "P8-10",
        "P8-11",
        "P8-12",
        "P8-15",
        "P8-16",
        "P8-18",
        "P8-20",
        "P8-21",
        "P8-22",
        "P8-23",
        "P8-24",
        "P8-25",
        "P8-26",
        "P8-27",
        "P8-28",
        "P8-29",
        "P8-30",
        "P8-34",
        "P8-36",
        "P8-37",
        "P8-38",
        // bank 0
        "P8-13",
        "P8-14",
        "P8-17",
        "P8-19",
        "P8-31",
        "P8-32",
        "P8-33",
        "P8-35",
        "P9-11",
        "P9-13",
        "P9-17",
        "P9-18",
        "P9-19",
        "P9-20",
        "P9-21",
        "P9-22",
        "P9-24",
        "P9-26",
        "P9-41",
        "P9-42",
    };
    return pins;
}

Json::Value SingleChannelPort(int portNumber, int start, int length) {
    Json::Value port;
    port["portNumber"] = portNumber;
    Json::Value& strings = port["virtualStrings"];
    strings = Json::Value(Json::arrayValue);
    for (int done = 0; done < length;) {
        // Each string takes at most 1600 channels and starts where the last one ended. Start 100
        // and length 4000 give 1600 at 100, 1600 at 1700 and 800 at 3300; a length of 0 gives no
        // strings.
        const int count = std::min(1600, length - done);
        Json::Value vs;
        vs["startChannel"] = start + done;
        vs["pixelCount"] = count;
        vs["colorOrder"] = "W";
        vs["brightness"] = 100;
        vs["gamma"] = "1.0";
        strings.append(vs);
        done += count;
    }
    return port;
}

Json::Value PortWithString(int portNumber, const std::string& stringMembers) {
    // The members are pasted in as raw JSON after a comma, so they must be at least one name and
    // value, without enclosing braces.
    return parseJson(R"({"portNumber": )" + std::to_string(portNumber) +
                     R"(, "virtualStrings": [{"brightness": 100, "gamma": "1.0", )" + stringMembers + "}]}");
}

Json::Value RunStringsReference(const std::string& command, const std::vector<uint8_t>& input,
                                const std::string& arguments) {
    TempDir dir;
    const std::string file = dir.file("input.bin");
    // Building the string from the iterators keeps zero bytes in the input.
    writeFile(file, std::string(input.begin(), input.end()));
    int status = -1;
    // The arguments are not quoted, so one string can carry several of them, parted by spaces.
    const std::string out = CommandOutput("python3 " + sourceDir() + "/tests/outputs/pru/strings_reference.py " +
                                              command + " " + file + " " + arguments,
                                          &status);
    if (status != 0) {
        return Json::Value();
    }
    return parseJson(out);
}

} // namespace zuvtest
