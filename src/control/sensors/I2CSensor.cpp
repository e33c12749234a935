#include "I2CSensor.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ChildSpawn.h"
#include "I2CUtils.h"
#include "MonotonicTime.h"
#include "SensorJson.h"
#include "SensorReadBudget.h"
#include "SystemRoot.h"
#include "common.h"
#include "log.h"

using namespace sensorjson;

namespace {

void sleepMs(long ms) {
    timespec left{ 0, ms * 1000000L };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// i2cdetect lives in sbin, which a daemon's PATH may lack.
std::string findProgram(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = getenv("PATH")) {
        dirs = split(path, ':');
    }
    dirs.push_back("/usr/sbin");
    dirs.push_back("/sbin");
    for (const std::string& dir : dirs) {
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

bool writeText(const std::string& path, const std::string& text) {
    FileDescriptor fd(OpenDeviceFile(path, O_WRONLY));
    if (!fd.valid()) {
        return false;
    }
    return ::write(fd.get(), text.data(), text.size()) == (ssize_t)text.size();
}

} // namespace

bool ParseI2CAddress(const std::string& text, int& address) {
    size_t i = 0;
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

std::string RunI2cDetect(int bus, const std::string& address) {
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
    const pid_t pid = SpawnChild(spec);
    writeEnd.reset();
    if (pid <= 0) {
        return std::string();
    }
    // Sensors are made before the API answers: a probe that hangs (a bus
    // that holds its clock low, a stand-in that never ends) must not hold
    // the start up.
    ChildWatch child(pid);
    const int64_t deadline = MonotonicMS() + kI2cDetectLimitMS;
    std::string output;
    char buf[512];
    for (;;) {
        const int64_t left = deadline - MonotonicMS();
        pollfd p = { readEnd.get(), POLLIN, 0 };
        const int ready = left > 0 ? poll(&p, 1, (int)left) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        ssize_t n = ::read(readEnd.get(), buf, sizeof(buf));
        if (n > 0) {
            output.append(buf, (size_t)n);
            if (output.size() > 16384) {
                break;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    const int64_t left = deadline - MonotonicMS();
    if (!WaitForChild(pid, left > 0 ? (int)left : 0)) {
        child.Signal(SIGKILL);
        WaitForChild(pid, 1000);
        LogWarn(VB_GENERAL, "i2cdetect for %s on I2C bus %d did not end within %d ms; taken as no answer\n",
                address.c_str(), bus, kI2cDetectLimitMS);
        return std::string();
    }
    return output;
}

bool I2cDetectAnswered(const std::string& output) {
    return !output.empty() && output.find("--") == std::string::npos;
}

double LM75Degrees(int word) {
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
    if (!DirectoryExists(path.substr(0, at))) {
        return false;
    }
    for (char d = '0'; d <= '9'; ++d) {
        std::string candidate = path;
        candidate[at + 5] = d;
        if (FileExists(candidate)) {
            path = candidate;
            return true;
        }
    }
    return false;
}

I2CSensor::I2CSensor(const Json::Value& config) :
    Sensor(config),
    m_address(text(config, "address")),
    m_path(text(config, "path")),
    m_driver(text(config, "driver")),
    m_multiplier(number(config, "multiplier", 1.0)) {
    std::string path = SystemPath(m_path);
    std::string probe = path;
    if (!CheckForFile(probe)) {
        if (!I2cDetectAnswered(RunI2cDetect(2, m_address))) {
            m_bus = 1;
            const size_t at = path.find("/i2c-2");
            if (at != std::string::npos) {
                path.replace(at, 6, "/i2c-1");
            }
        }
        if (I2cDetectAnswered(RunI2cDetect(m_bus, m_address)) && !m_driver.empty()) {
            const std::string newDevice =
                SystemPath("/sys/bus/i2c/devices/i2c-" + std::to_string(m_bus) + "/new_device");
            if (!writeText(newDevice, m_driver + " " + m_address)) {
                LogWarn(VB_GENERAL, "Could not declare %s at %s on I2C bus %d\n", m_driver.c_str(), m_address.c_str(),
                        m_bus);
            }
        }
    }
    // The driver publishes the file shortly after the device is declared.
    bool found = false;
    for (int i = 0; i < 6; ++i) {
        probe = path;
        if (CheckForFile(probe)) {
            found = true;
            break;
        }
        if (i < 5) {
            sleepMs(100);
        }
    }
    if (found) {
        m_path = probe;
        m_file.reset(OpenDeviceFile(m_path));
        return;
    }
    m_path = path;
    int address = 0;
    if (m_driver == "lm75" && ParseI2CAddress(m_address, address) &&
        I2cDetectAnswered(RunI2cDetect(m_bus, m_address))) {
        m_direct = I2CUtils::Open(m_bus, address);
        LogInfo(VB_GENERAL, "Reading the LM75 at %s on I2C bus %d directly\n", m_address.c_str(), m_bus);
    } else {
        LogWarn(VB_GENERAL, "Sensor \"%s\": no value file %s and no device answering at %s; it reports 0\n",
                m_label.c_str(), m_path.c_str(), m_address.c_str());
    }
}

I2CSensor::~I2CSensor() = default;

double I2CSensor::getValue() {
    if (m_direct) {
        const int word = m_direct->readWordData(0);
        return word < 0 ? 0 : LM75Degrees(word);
    }
    double v = 0;
    if (!ReadNumberAt(m_file.get(), v)) {
        return 0;
    }
    return v * m_multiplier;
}
