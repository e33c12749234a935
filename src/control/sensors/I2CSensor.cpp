/*
 * Turns an I2C chip's reading into a sensor value, taken from the file its kernel driver publishes
 * or, for an LM75 without one, from the chip itself. The constructor opens the file if it exists
 * and otherwise marks the sensor pending. DetectI2CSensors later handles the pending sensors as a
 * group: it probes their addresses with i2cdetect, declares answering chips to the kernel, waits
 * for the files and falls back to a direct handle. getValue reads whichever source was set up, so
 * a pending sensor has no reading until detection has dealt with it.
 */
#include "I2CSensor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ChildSpawn.h"
#include "I2CUtils.h"
#include "MonotonicTime.h"
#include "SensorJson.h"
#include "SensorReadBudget.h"
#include "SystemRoot.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"

using namespace sensorjson;

namespace {

// i2cdetect lives in sbin, which a daemon's PATH may lack.
std::string findProgram(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = getenv("PATH")) {
        dirs = split(path, ':');
    }
    dirs.push_back("/usr/sbin");
    dirs.push_back("/sbin");
    for (const std::string& dir : dirs) {
        // An empty PATH entry traditionally means the current directory; it is skipped, not
        // searched.
        if (dir.empty()) {
            continue;
        }
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

// What i2cdetect shows of the addresses of one bus, each probed alone and
// once: a probe reads a byte from every address it covers, which can upset
// a chip that only takes writes. A bus whose probe did not end is not
// probed again; each probe would wait out the limit anew.
class BusProbes {
public:
    explicit BusProbes(int bus) : m_bus(bus) {}

    // Each answer is remembered, a negative one too, so DetectI2CSensors can ask again at every
    // stage without touching the bus.
    bool shows(const std::string& addressText, int address) {
        const auto known = m_shown.find(address);
        if (known != m_shown.end()) {
            return known->second;
        }
        bool shown = false;
        if (!m_stalled && !SensorReadBudget::StopRequested()) {
            const std::optional<std::string> output = RunI2cDetect(m_bus, addressText);
            // Only a probe that did not end marks the bus as stalled. An empty output, as when the
            // tool is missing, just means that this address is not shown.
            m_stalled = !output;
            shown = output && I2cDetectShows(*output, address);
        }
        m_shown[address] = shown;
        return shown;
    }

private:
    int m_bus;
    bool m_stalled = false;
    std::map<int, bool> m_shown;
};

// The text goes out in one write, because a sysfs attribute handles each write as a complete
// request. A short write counts as failure.
bool writeText(const std::string& path, const std::string& text) {
    FileDescriptor fd(OpenDeviceFile(path, O_WRONLY));
    if (!fd.valid()) {
        return false;
    }
    return ::write(fd.get(), text.data(), text.size()) == (ssize_t)text.size();
}

} // namespace

// Leaves address untouched when it returns false. "0x48" and "48" both give 4 * 16 + 8 = 72, while
// "80" is refused because 0x80 is above 0x7F.
bool ParseI2CAddress(const std::string& text, int& address) {
    size_t i = 0;
    // Needs more than two characters, so a bare "0x" keeps its x as a digit and is refused in the
    // loop.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        i = 2;
    }
    const size_t digits = text.size() - i;
    if (digits < 1 || digits > 2) {
        return false;
    }
    int value = 0;
    for (; i < text.size(); ++i) {
        const int d = HexDigitValue(text[i]);
        if (d < 0) {
            return false;
        }
        value = value * 16 + d;
    }
    if (value > 0x7F) {
        return false;
    }
    address = value;
    return true;
}

std::optional<std::string> RunI2cDetect(int bus, const std::string& address) {
    const std::string program = findProgram("i2cdetect");
    if (program.empty()) {
        return std::string();
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::string();
    }
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    ChildSpec spec;
    spec.program = program;
    spec.arguments = { "i2cdetect", "-y", "-r", std::to_string(bus), address, address };
    spec.environment = CurrentEnvironment();
    spec.standardOutput = writeEnd.get();
    // What it starts shares its group, and ends with it.
    spec.ownGroup = true;
    const pid_t pid = SpawnChild(spec);
    // The parent's copy of the write end has to go, or the read loop would not see end of file
    // once the child closes its own.
    writeEnd.reset();
    if (pid <= 0) {
        return std::string();
    }
    // A probe that hangs (a bus that holds its clock low, a stand-in that
    // never ends) must not hold the sensors up: the output is read within
    // the limit, or what is left of the caller's budget.
    ChildWatch child(pid);
    SensorReadBudget limit(kI2cDetectLimitMS);
    std::string output;
    bool ended = false;
    bool tooLong = false;
    char buf[512];
    while (SensorReadBudget::WaitReadable(readEnd.get())) {
        const ssize_t n = ::read(readEnd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ended = true; // everything that held the output has gone
            break;
        }
        output.append(buf, (size_t)n);
        // One grid is far smaller than this; the cap keeps a program that writes without end from
        // filling memory until the limit.
        if (output.size() > 16384) {
            tooLong = true;
            break;
        }
    }
    if (ended) {
        // Its output closed; the program itself is at its end.
        ended = WaitForChild(pid, 1000);
    }
    // Reached on a timeout, a stop, too much output, or a program that closed its output but did
    // not exit. The whole group is killed first, and the child alone only if that fails.
    if (!ended) {
        if (!child.SignalGroup(SIGKILL)) {
            child.Signal(SIGKILL);
        }
        WaitForChild(pid, 1000);
        if (tooLong) {
            return std::string(); // no grid of i2cdetect's
        }
        // The warning is for a probe that ran out of time; a stop also ends the wait early but
        // says nothing about the bus.
        if (!SensorReadBudget::MayContinue() && !SensorReadBudget::StopRequested()) {
            const std::string msg = "i2cdetect (" + program + ") did not end within " +
                                    std::to_string(kI2cDetectLimitMS) + " ms on I2C bus " + std::to_string(bus) +
                                    " and was stopped; no device on I2C bus " + std::to_string(bus) +
                                    " is taken as answering";
            LogWarn(VB_GENERAL, "%s\n", msg.c_str());
            WarningHolder::AddWarning(msg);
        }
        return std::nullopt;
    }
    return output;
}

bool I2cDetectShows(const std::string& output, int address) {
    if (address < 0 || address > 0x7F) {
        return false;
    }
    char row[8];
    // The high digit picks the row and the low digit the cell: 0x48 is looked for in row "40:" at
    // column 4 + 3 * 8 = 28.
    snprintf(row, sizeof(row), "%02x:", address & 0x70);
    // Rows are "70:" and sixteen cells of " xx".
    const size_t at = 4 + 3 * (size_t)(address & 0x0F);
    for (const std::string& line : split(output, '\n')) {
        if (line.compare(0, 3, row) != 0) {
            continue;
        }
        // The row may end before the cell when nothing was printed there, and substr would throw
        // if the line were shorter than the offset.
        if (line.size() < at + 2) {
            return false;
        }
        const std::string cell = line.substr(at, 2);
        // Whatever fills both characters counts, so "UU", which i2cdetect prints for an address a
        // driver already holds, is a device as well.
        return cell != "--" && cell[0] != ' ' && cell[1] != ' ';
    }
    return false;
}

double LM75Degrees(int word) {
    // Puts the swapped bytes back in order and keeps the top 11 bits, in steps of 0.125 degrees.
    // The word 0x8019 (register 0x1980) gives 200 | 4 = 204, which is 25.5; 0x80FF gives 2044,
    // then -4, which is -0.5.
    int t = ((word << 3) & 0x7FF) | ((word >> 13) & 7);
    if (t & 0x400) {
        t -= 0x800; // 11-bit two's complement
    }
    return t * 0.125;
}

bool CheckForFile(std::string& path) {
    const size_t at = path.find("hwmon0");
    if (at == std::string::npos) {
        return FileExists(path);
    }
    // Without the parent directory none of the ten candidates can exist.
    if (!DirectoryExists(path.substr(0, at))) {
        return false;
    }
    for (char d = '0'; d <= '9'; ++d) {
        std::string candidate = path;
        // The digit is the sixth character of "hwmon0", hence the offset of 5. The lowest number
        // whose file exists wins.
        candidate[at + 5] = d;
        if (FileExists(candidate)) {
            path = candidate;
            return true;
        }
    }
    return false;
}

// Does no probing: a missing file only sets m_pending, which leaves the slow search to
// DetectI2CSensors.
I2CSensor::I2CSensor(const Json::Value& config) :
    Sensor(config),
    m_address(text(config, "address")),
    m_path(SystemPath(text(config, "path"))),
    m_driver(text(config, "driver")),
    m_multiplier(number(config, "multiplier", 1.0)) {
    // i2cdetect and the kernel read "48" as decimal; the registry took it
    // as hexadecimal, as every address of a description is.
    if (ParseI2CAddress(m_address, m_addressNumber) && m_address.compare(0, 2, "0x") != 0 &&
        m_address.compare(0, 2, "0X") != 0) {
        m_address = "0x" + m_address;
    }
    // The search runs on a copy, so m_path takes a new hwmon number only once a file was found.
    std::string probe = m_path;
    if (CheckForFile(probe)) {
        m_path = probe;
        m_file.reset(OpenDeviceFile(m_path));
    } else {
        m_pending = true;
    }
}

I2CSensor::~I2CSensor() = default;

void DetectI2CSensors(const std::vector<I2CSensor*>& sensors) {
    std::vector<I2CSensor*> pending;
    for (I2CSensor* s : sensors) {
        // Null entries are skipped, and so are sensors that already have their file or were looked
        // for before.
        if (s && s->m_pending) {
            pending.push_back(s);
        }
    }
    if (pending.empty()) {
        return;
    }
    // Bus 2 first; bus 1 for those that bus 2 does not show.
    BusProbes bus2(2), bus1(1);
    // Goes by the sensor's current bus, so changing m_bus is enough to send the next question to
    // the other bus.
    auto answers = [&](const I2CSensor* s) {
        return (s->m_bus == 2 ? bus2 : bus1).shows(s->m_address, s->m_addressNumber);
    };
    for (I2CSensor* s : pending) {
        if (!answers(s)) {
            // The bus stays 1 even if bus 1 does not show the device either; the value path
            // follows so that it names the same bus.
            s->m_bus = 1;
            const size_t at = s->m_path.find("/i2c-2");
            if (at != std::string::npos) {
                s->m_path.replace(at, 6, "/i2c-1");
            }
            // The result is dropped on purpose: the call makes the bus 1 probe now, so all probing
            // is over before the stop check below and later calls only look answers up.
            answers(s);
        }
    }
    // A stop makes unprobed addresses look absent, so nothing may be decided from the answers now.
    if (SensorReadBudget::StopRequested()) {
        return; // they stay unread
    }
    std::vector<I2CSensor*> waiting;
    for (I2CSensor* s : pending) {
        if (answers(s) && !s->m_driver.empty()) {
            const std::string newDevice =
                SystemPath("/sys/bus/i2c/devices/i2c-" + std::to_string(s->m_bus) + "/new_device");
            // The kernel expects the driver name and the address, such as "lm75 0x48". A failure
            // is only logged, because the value file may still appear, for example when the device
            // was declared earlier.
            if (!writeText(newDevice, s->m_driver + " " + s->m_address)) {
                LogWarn(VB_GENERAL, "Could not declare %s at %s on I2C bus %d\n", s->m_driver.c_str(),
                        s->m_address.c_str(), s->m_bus);
            }
        }
        // Sensors that did not answer wait too, as their file may turn up without our declaration.
        waiting.push_back(s);
    }
    // The driver publishes the file shortly after the device is declared.
    for (int i = 0; i < 6 && !waiting.empty(); ++i) {
        // The first look is immediate, so six looks take about 500 ms of pauses. If the pause is
        // cut short, the sensors still waiting stay pending.
        if (i > 0 && !SensorReadBudget::Pause(100)) {
            return;
        }
        for (auto it = waiting.begin(); it != waiting.end();) {
            std::string probe = (*it)->m_path;
            if (CheckForFile(probe)) {
                (*it)->m_path = probe;
                (*it)->m_file.reset(OpenDeviceFile(probe));
                (*it)->m_pending = false;
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (I2CSensor* s : waiting) {
        // The search is over for this sensor whatever the outcome, so getValue stops reporting it
        // as pending.
        s->m_pending = false;
        // Only the LM75 has a decoder here (LM75Degrees); other drivers depend on their value
        // file.
        if (s->m_driver == "lm75" && answers(s)) {
            s->m_direct = I2CUtils::Open(s->m_bus, s->m_addressNumber);
            LogInfo(VB_GENERAL, "Reading the LM75 at %s on I2C bus %d directly\n", s->m_address.c_str(), s->m_bus);
        } else {
            LogWarn(VB_GENERAL, "%s: no value file %s and no device answering at %s; it reports 0\n",
                    s->getName().c_str(), s->m_path.c_str(), s->m_address.c_str());
        }
    }
}

// The order matters: a pending sensor has neither source yet, and a direct handle exists only
// where the file never came. With neither, the value is 0.
double I2CSensor::getValue() {
    if (m_pending) {
        return notYet();
    }
    if (m_direct) {
        // Register 0 of an LM75 holds the temperature. The result is already in degrees, so the
        // multiplier is not applied.
        const int word = m_direct->readWordData(0);
        if (word < 0) {
            return notAnswering("I2C bus " + std::to_string(m_bus) + " at " + m_address);
        }
        return LM75Degrees(word);
    }
    if (!m_file.valid()) {
        return 0;
    }
    double v = 0;
    if (!ReadNumberAt(m_file.get(), v)) {
        return notAnswering(m_path);
    }
    // The multiplier scales the file's unit: 25500 with a multiplier of 0.001 gives 25.5.
    return v * m_multiplier;
}
