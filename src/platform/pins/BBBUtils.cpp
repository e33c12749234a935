/*
 * Drives BeagleBone header pins: the device-tree model selects a pin table, the provider looks
 * pins up in it, and a pin is set up through sysfs. configPin selects the pin's function and comes
 * before digital use; afterwards getValue and setValue go straight to the mapped GPIO registers.
 * setupPWM prepares an output and publishes its open duty file in bbbPWMDutyFiles, which
 * setPWMValue then writes without a lock. The board code, the register mapping and the duty files
 * are shared by the whole process.
 */
#include "BBBUtils.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "PhysicalMemory.h"
#include "SystemRoot.h"
#include "common.h"
#include "log.h"

namespace {

// ------------------------------------------------------------ board model

constexpr int BBB_TYPE_UNREAD = 6;
// The unread marker lies outside the board codes 0 to 5. Two threads may both find it and read the
// model; both then store a code worked out from the same file, so no lock is needed.
std::atomic<int> BBB_TYPE{ BBB_TYPE_UNREAD };

// The vendor prefix before the board's name, such as "TI AM335x ".
constexpr size_t VENDOR_PREFIX = 10;

// The model text: one line of at most 255 characters. The device tree
// ends it with a NUL, not a newline.
std::string readModel() {
    std::ifstream in(SystemPath("/proc/device-tree/model"), std::ios::binary);
    if (!in) {
        return std::string();
    }
    char buffer[256] = {};
    in.read(buffer, sizeof(buffer) - 1);
    return std::string(buffer, (size_t)in.gcount());
}

std::string modelText(const std::string& model) {
    // The explicit length 2 keeps the NUL in the search set; built from a plain C string the set
    // would be empty. With neither character present, find_first_of gives npos and the whole text
    // is kept.
    return model.substr(0, model.find_first_of(std::string("\0\n", 2)));
}

// ------------------------------------------------------------ registers

constexpr std::array<uint32_t, 4> GPIO_BANKS = { 0x44E07000, 0x4804C000, 0x481AC000, 0x481AE000 };
constexpr size_t GPIO_BANK_SIZE = 4096;
// Byte offsets in a bank. The base pointers address 32-bit words, so users divide by 4: 0x138
// becomes word 78.
constexpr uint32_t GPIO_DATAIN = 0x138;
constexpr uint32_t GPIO_CLEARDATAOUT = 0x190;
constexpr uint32_t GPIO_SETDATAOUT = 0x194;

constexpr std::array<const char*, 3> PWM_MODULES = { "48300200", "48302200", "48304200" };
constexpr std::array<uint32_t, 3> PWM_REGISTERS = { 0x48300200, 0x48302200, 0x48304200 };

// The four GPIO banks, mapped on first register use. A failure is logged
// once and remembered: register operations then do nothing.
struct GPIOBanks {
    std::array<PhysicalMapping, 4> maps;
    std::array<volatile uint32_t*, 4> base{};
    bool registersMemMapped = false;

    GPIOBanks() {
        for (size_t b = 0; b < GPIO_BANKS.size(); ++b) {
            std::string error;
            maps[b] = PhysicalMapping::Map(GPIO_BANKS[b], GPIO_BANK_SIZE, &error);
            if (!maps[b]) {
                LogErr(VB_GPIO, "Could not map the GPIO registers, header pins will not be read or written: %s\n",
                       error.c_str());
                for (auto& m : maps) {
                    m.reset();
                }
                return;
            }
            base[b] = reinterpret_cast<volatile uint32_t*>(maps[b].data());
        }
        registersMemMapped = true;
    }
};

// Null when the registers could not be mapped.
inline volatile uint32_t* bank(unsigned chip) {
    // Built by the first call, once even with several threads. A pin's chip is its GPIO number /
    // 32, so numbers from 128 up have no bank here and give null.
    static GPIOBanks banks;
    return chip < banks.base.size() ? banks.base[chip] : nullptr;
}

// ------------------------------------------------------------ sysfs

// Writes the text to an existing sysfs file; false when it cannot be opened.
// Write errors (an output exported twice, a value out of range) are the
// kernel's answer and are only logged.
bool writeSysfs(const std::string& path, const std::string& text) {
    // Without O_CREAT a missing file makes open fail, which is how callers learn that a pin or
    // output has no such entry.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        LogDebug(VB_GPIO, "Writing \"%s\" to %s: %s\n", text.c_str(), path.c_str(), strerror(errno));
    }
    close(fd);
    return true;
}

std::string gpioPath(uint32_t gpio, const char* file) {
    return SystemPath("/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + file);
}

// ------------------------------------------------------------ PWM

constexpr size_t PWM_OUTPUTS = 6;
// The open duty-cycle files by pwm * 2 + subPwm; set up once, read by
// every thread that sets a duty.
std::array<std::atomic<int>, PWM_OUTPUTS> bbbPWMDutyFiles = { -1, -1, -1, -1, -1, -1 };
std::mutex pwmSetupLock;

// Flattens module and output into an index, so module 2 output 1 gives 5. Pins without PWM get -1
// back, which callers must test before indexing the array.
int pwmIndex(int pwm, int subPwm) {
    if (pwm < 0 || pwm >= (int)PWM_MODULES.size() || subPwm < 0 || subPwm > 1) {
        return -1;
    }
    return pwm * 2 + subPwm;
}

// The sysfs chip number of a PWM module: the first of 0 to 9 the ehrpwm
// driver lists for it, else 0.
int getBBBPWMChipNum(int pwm) {
    for (int i = 0; i < 10; ++i) {
        const std::string dir = SystemPath(std::string("/sys/bus/platform/drivers/ehrpwm/") + PWM_MODULES[pwm] +
                                           ".pwm/pwm/pwmchip" + std::to_string(i));
        if (FileExists(dir)) {
            return i;
        }
    }
    return 0;
}

} // namespace

// ------------------------------------------------------------ board type

int BeagleBoneTypeOfModel(const std::string& model) {
    const std::string text = modelText(model);
    if (text == "SanCloud BeagleBone Enhanced") {
        return SanCloudBeagleBoneEnhanced;
    }
    // A text too short for the vendor prefix names no board we know.
    if (text.size() <= VENDOR_PREFIX) {
        return BeagleBoneBlack;
    }
    const std::string board = text.substr(VENDOR_PREFIX);
    if (board == "PocketBeagle") {
        return PocketBeagle;
    }
    if (board == "BeagleBone Black Wireless") {
        return BeagleBoneBlackWireless;
    }
    if (board == "BeagleBone Green Wireless") {
        return BeagleBoneGreenWireless;
    }
    if (board == "BeagleBone Green") {
        return BeagleBoneGreen;
    }
    return BeagleBoneBlack;
}

int getBeagleBoneType() {
    int type = BBB_TYPE.load();
    if (type == BBB_TYPE_UNREAD) {
        type = BeagleBoneTypeOfModel(readModel());
        BBB_TYPE = type;
    }
    return type;
}

void RereadBeagleBoneType() {
    BBB_TYPE = BBB_TYPE_UNREAD;
}

// Reads the model afresh instead of using the cached code, because code 0 also covers unknown
// models and cannot tell a Black from a foreign board.
bool IsBeagleBoneBoard() {
    const std::string text = modelText(readModel());
    if (text == "SanCloud BeagleBone Enhanced") {
        return true;
    }
    if (text.size() <= VENDOR_PREFIX) {
        return false;
    }
    const std::string board = text.substr(VENDOR_PREFIX);
    // rfind at position 0 is a prefix test, so a BeagleBone variant that BeagleBoneTypeOfModel
    // does not list still counts as family, with the code BeagleBoneBlack.
    return board == "PocketBeagle" || board.rfind("BeagleBone", 0) == 0;
}

// ------------------------------------------------------------ pins

BBBPinCapabilities::BBBPinCapabilities(const std::string& n, uint32_t k) : PinCapabilitiesFluent(n, k) {
    gpioChip = (uint8_t)(kernelGpio / 32);
    gpioLine = (uint8_t)(kernelGpio % 32);
}

int BBBPinCapabilities::configPin(const std::string& mode, bool directionOut) const {
    const bool busFunction = mode == "i2c" || mode == "default";
    // The display must let go of the bus before the multiplexer turns its pins to another use; the
    // hand-back at the end comes after the pin is on the bus again.
    if (!busFunction && i2c >= 0) {
        PinCapabilities::enableOledScreen(i2c, false);
    }
    std::string pinmux = name;
    if (pinmux.size() > 2 && pinmux[2] == '-') {
        pinmux[2] = '_';
    }
    // The direction file exists once the line is exported, so a second export is avoided. A failed
    // export is only a warning here; in GPIO modes the direction write below returns -1 if the
    // file is still missing.
    if (!FileExists(gpioPath(kernelGpio, "direction"))) {
        if (!writeSysfs(SystemPath("/sys/class/gpio/export"), std::to_string(kernelGpio))) {
            LogWarn(VB_GPIO, "Could not export GPIO %u for pin %s\n", kernelGpio, name.c_str());
        }
    }
    const std::string state = SystemPath("/sys/devices/platform/ocp/ocp:" + pinmux + "_pinmux/state");
    if (!writeSysfs(state, mode + "\n")) {
        LogWarn(VB_GPIO, "Could not set pin %s to \"%s\": no pin multiplexer entry %s\n", name.c_str(), mode.c_str(),
                state.c_str());
        return -1;
    }
    if (mode != "pwm" && mode != "i2c" && mode != "uart" && mode != "default") {
        if (!writeSysfs(gpioPath(kernelGpio, "direction"), directionOut ? "out\n" : "in\n")) {
            LogWarn(VB_GPIO, "Could not set the direction of pin %s (GPIO %u)\n", name.c_str(), kernelGpio);
            return -1;
        }
    }
    if (busFunction && i2c >= 0) {
        PinCapabilities::enableOledScreen(i2c, true);
    }
    return 0;
}

int BBBPinCapabilities::getValue() const {
    volatile uint32_t* b = bank(gpioChip);
    if (!b) {
        return 0;
    }
    return (b[GPIO_DATAIN / 4] >> gpioLine) & 1;
}

void BBBPinCapabilities::setValue(bool v) const {
    volatile uint32_t* b = bank(gpioChip);
    if (b) {
        b[(v ? GPIO_SETDATAOUT : GPIO_CLEARDATAOUT) / 4] = 1u << gpioLine;
    }
}

int BBBPinCapabilities::setupPWM(int maxValue) const {
    const int index = pwmIndex(pwm, subPwm);
    if (index < 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(pwmSetupLock);
    // An output already running keeps its first period: a later call returns 0 without applying
    // its maxValue.
    if (bbbPWMDutyFiles[index].load() >= 0) {
        return 0;
    }
    bank(gpioChip);
    configPin("pwm", true);

    const std::string chip = SystemPath("/sys/class/pwm/pwmchip") + std::to_string(getBBBPWMChipNum(pwm));
    const std::string output = chip + "/pwm" + std::to_string(subPwm);
    auto missing = [&](const std::string& file) {
        LogWarn(VB_GPIO, "Could not set up PWM on pin %s: cannot open %s\n", name.c_str(), file.c_str());
        return -1;
    };
    // The export creates the output's directory, so it precedes the other writes. The period comes
    // before duty and enable, because the kernel rejects a duty longer than the period and will
    // not enable an output whose period is zero.
    if (!writeSysfs(chip + "/export", std::to_string(subPwm))) {
        return missing(chip + "/export");
    }
    if (!writeSysfs(output + "/period", std::to_string(maxValue))) {
        return missing(output + "/period");
    }
    const std::string dutyPath = output + "/duty_cycle";
    int duty = open(dutyPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (duty < 0) {
        return missing(dutyPath);
    }
    if (pwrite(duty, "0", 1, 0) != 1) {
        LogDebug(VB_GPIO, "Writing 0 to %s: %s\n", dutyPath.c_str(), strerror(errno));
    }
    if (!writeSysfs(output + "/enable", "1")) {
        close(duty);
        return missing(output + "/enable");
    }
    // Stored last: a thread in setPWMValue that sees this descriptor finds the period and enable
    // steps already done. The descriptor then stays open for later duty writes.
    bbbPWMDutyFiles[index] = duty;
    return 0;
}

void BBBPinCapabilities::setPWMValue(int value) const {
    const int index = pwmIndex(pwm, subPwm);
    if (index < 0) {
        return;
    }
    const int duty = bbbPWMDutyFiles[index].load(std::memory_order_acquire);
    if (duty < 0) {
        return;
    }
    // One whole value a write, from the start: the kernel takes each write
    // as the new duty.
    char text[16];
    // The longest int, -2147483648, takes 11 characters and a NUL, so 16 bytes suffice. With the
    // default period of 25500, a value of 5100 is a 20 % duty.
    const int n = snprintf(text, sizeof(text), "%d", value);
    if (pwrite(duty, text, (size_t)n, 0) != n) {
        LogExcess(VB_GPIO, "Could not set the PWM duty of pin %s to %d\n", name.c_str(), value);
    }
}

uint32_t BBBPinCapabilities::getPWMRegisterAddress() const {
    return pwm >= 0 && pwm < (int)PWM_REGISTERS.size() ? PWM_REGISTERS[pwm] : 0;
}

int BBBPinCapabilities::openValueForPoll() const {
    return open(gpioPath(kernelGpio, "value").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// ------------------------------------------------------------ provider

namespace {

const NullBBBPinCapabilities& nullBBBInstance() {
    static const NullBBBPinCapabilities NULL_BBB_INSTANCE;
    return NULL_BBB_INSTANCE;
}

// Scans the current board's table and returns the first match by reference, either to an element
// of a static table or to the static null pin, so callers may keep the result. They recognise a
// miss by ptr() being null.
template <class Match>
const PinCapabilities& findPin(Match match) {
    for (const BBBPinCapabilities& p : BBBPinTable(getBeagleBoneType())) {
        if (match(p)) {
            return p;
        }
    }
    return nullBBBInstance();
}

} // namespace

const PinCapabilities& BBBPinProvider::getPinByName(const std::string& name) {
    return findPin([&](const PinCapabilities& p) { return p.name == name; });
}

const PinCapabilities& BBBPinProvider::getPinByGPIO(int i) {
    // A negative i must be refused before the cast: -1 would turn into 4294967295.
    return findPin([&](const PinCapabilities& p) { return i >= 0 && p.kernelGpio == (uint32_t)i; });
}

const PinCapabilities& BBBPinProvider::getPinByUART(const std::string& n) {
    // Pins without a UART have an empty role; an empty role names none.
    return findPin([&](const PinCapabilities& p) { return !n.empty() && p.uart == n; });
}

std::vector<std::string> BBBPinProvider::getPinNames() {
    std::vector<std::string> names;
    for (const BBBPinCapabilities& p : BBBPinTable(getBeagleBoneType())) {
        names.push_back(p.name);
    }
    return names;
}
