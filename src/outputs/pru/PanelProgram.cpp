/*
 * Prepares what the PRU program is built from: the pin header, the compiler defines and the
 * bit-plane times. FindPanelPinout locates the board's JSON pinout, and writeHeader walks it,
 * configuring pins while it writes their defines and fills the pin table. PanelBuildDefines then
 * turns the geometry and options into defines, calling CalcBrightnessFlags for the plane times.
 * writeHeader may lower the output count and sets pwm, and both matter to the defines, so the
 * header comes first. Pinout problems are collected as text in the configuration object and do not
 * stop the work.
 */
#include "PanelProgram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "BBBUtils.h"
#include "JsonFieldReader.h"
#include "PinCapabilities.h"
#include "SystemRoot.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// clang-format off
const PanelTimingTable psTimings = {
    { 1088, 2080, 3120, 4096, 5120, 6129, 7168, 8192, 9216, 10240, 11264, 12288, 13312, 14336, 15360, 16384 },
    { 2368, 4800, 7296, 9664, 12096, 14592, 16960, 19456, 21824, 24256, 26704, 29120, 31552, 33984, 36480, 38862 },
    { 2928, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47088 },
    { 2944, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47104 },
    { 2960, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47104 },
    { 2960, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47104 },
    { 3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
    { 3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
};

// The entries stand for panels 32 pixels wide; CalcBrightnessFlags scales them by panelWidth / 32
// and by the number of rows that share a scan address.
const PanelTimingTable v2Timings = {
    { 839, 1615, 2399, 3184, 3968, 4766, 5555, 6347, 7140, 7931, 8721, 9516, 10118, 10888, 11653, 12424 },
    { 2148, 4333, 6508, 8682, 10860, 13033, 15210, 17388, 19562, 21738, 23915, 26091, 28269, 30445, 32622, 34798 },
    { 2148, 4333, 6508, 8682, 10860, 13033, 15210, 17388, 19562, 21738, 23915, 26091, 28269, 30445, 32622, 34798 },
    { 2665, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003 },
    { 2666, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003 },
    { 3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
    { 3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
    { 3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
};

// Also the fallback: SelectPanelTimings returns this table for every timing other than 1 and 2,
// including the default 0 of PanelBuildOptions.
const PanelTimingTable v1Timings = {
    { 2661, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003 },
    { 2665, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003 },
    { 2666, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003 },
    { 3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
    { 3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
    { 3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
    { 3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
    { 3216, 6413, 9616, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213 },
};
// clang-format on

namespace {

// The interleaved orders spread a frame's light over the scan so that the
// long planes do not all come at once.
const std::map<int, std::vector<int>> BIT_ORDERS = {
    { 6, { 5, 2, 1, 4, 3, 0 } },
    { 7, { 6, 2, 1, 4, 5, 3, 0 } },
    { 8, { 7, 3, 5, 1, 2, 6, 4, 0 } },
    { 9, { 8, 3, 5, 1, 7, 2, 6, 4, 0 } },
    { 10, { 9, 4, 1, 6, 3, 8, 2, 7, 5, 0 } },
    { 11, { 10, 4, 7, 2, 3, 1, 6, 9, 8, 5, 0 } },
    { 12, { 11, 5, 8, 2, 4, 1, 7, 10, 3, 9, 6, 0 } },
};

// Reads the dimming override file: line 0 switches statistics on, lines
// 1..9 replace the on- and off-time of planes 0..8. Lines shorter than two
// characters are skipped and not counted.
void applyDimmingFile(const std::string& path, PanelBrightness& b) {
    std::istringstream in(GetFileContents(path));
    std::string line;
    int index = 0;
    while (index < 10 && std::getline(in, line)) {
        // A skipped line does not advance the index, so a first line holding just "1" is passed
        // over and the next line is read as the statistics switch. "01" is long enough to count.
        if (line.size() < 2) {
            continue;
        }
        LogDebug(VB_CHANNELOUT, "Line %d: %s\n", index, line.c_str());
        if (index == 0) {
            b.statistics = std::strtol(line.c_str(), nullptr, 10) != 0;
        } else {
            unsigned on = 0;
            unsigned off = 0;
            if (sscanf(line.c_str(), "%X %X", &on, &off) == 2) {
                b.onTimes[index - 1] = on;
                b.offTimes[index - 1] = off;
            } else {
                LogWarn(VB_CHANNELOUT, "%s: line %d is not two hexadecimal times, ignored: %s\n", path.c_str(), index,
                        line.c_str());
            }
        }
        ++index;
    }
}

std::string pinNameOf(const Json::Value& object) {
    if (!object.isObject()) {
        return std::string();
    }
    return JsonFieldReader(object).getString("pin");
}

// Returns a reference into object, or to one shared null value when object is not an object or
// lacks the key. Lookups can therefore be nested without checking each level, but the result is
// valid only as long as the object it came from.
const Json::Value& memberOf(const Json::Value& object, const char* key) {
    static const Json::Value null;
    if (!object.isObject()) {
        return null;
    }
    const Json::Value* found = object.find(key, key + strlen(key));
    return found ? *found : null;
}

} // namespace

const PanelTimingTable& SelectPanelTimings(int timing) {
    return timing == 1 ? v2Timings : (timing == 2 ? psTimings : v1Timings);
}

std::vector<int> PanelBitOrder(int colorDepth, bool outputByRow) {
    std::vector<int> order;
    if (outputByRow) {
        for (int b = colorDepth - 1; b >= 0; --b) {
            order.push_back(b);
        }
        return order;
    }
    // Each listed order starts with the highest plane and ends with plane 0. A depth outside 6 to
    // 12 gives an empty order, which would produce no brightness defines; CalcBrightnessFlags
    // clamps the depth before it asks.
    auto found = BIT_ORDERS.find(colorDepth);
    return found != BIT_ORDERS.end() ? found->second : order;
}

PanelBrightness CalcBrightnessFlags(const PanelGeometry& g, int timing, const std::string& dimmingFile,
                                    std::vector<std::string>& defines) {
    LogDebug(VB_CHANNELOUT,
             "Calc Brightness:   maxPanel:  %d    maxOutput: %d     Brightness: %d    rpo: %d    ph:  %d    pw:  %d\n",
             g.longestChain, g.outputs, g.brightness, g.panelScan, g.panelHeight, g.panelWidth);
    PanelBrightness b;
    // The clamped copies keep the timing table lookup and the plane arrays within bounds. The
    // geometry itself is left as the caller gave it.
    const int outputs = std::clamp(g.outputs, 1, PANEL_MAX_OUTPUTS);
    const int chain = std::clamp(g.longestChain, 1, PANEL_MAX_CHAIN);
    const int depth = std::clamp(g.colorDepth, PANEL_MIN_DEPTH, PANEL_MAX_DEPTH);
    const unsigned t = SelectPanelTimings(timing)[outputs - 1][chain - 1];
    // Height / (2 x scan) is how many rows of a half share one address, and so how much longer
    // each shifted row is. One 32x16 panel with scan 8 on v1Timings keeps its 2661; a height of 32
    // with the same scan doubles it.
    const unsigned T =
        ((t * (unsigned)g.panelWidth) / 32) * (unsigned)g.panelHeight / (2 * (unsigned)std::max(g.panelScan, 1));

    // Deeper images need a longer first plane because each further plane gets half the time of the
    // one before. From 0x4500, the eighth plane still gets 17664 >> 7 = 138.
    unsigned minimum = 0x4500;
    if (depth >= 11) {
        minimum = 0x9000;
    } else if (depth == 10) {
        minimum = 0x8000;
    } else if (depth == 9) {
        minimum = 0x6800;
    }
    const bool raised = T < minimum;
    const unsigned base = raised ? minimum : T;
    const unsigned G = base * (unsigned)g.brightness / 10;
    // Normally on and off add up to base for the first plane. When base was raised but the dimmed
    // on-time is still below T, they add up to T instead, which avoids needless waiting. With T =
    // 2661, depth 8 and brightness 1, G is 1766 and off is 895; at brightness 5, G is 8832 and off
    // is 8832.
    const unsigned off = (raised && T > G) ? T - G : base - G;

    // Index 0 is the most significant plane and has the longest on-time. The off-time is the same
    // for all planes.
    const int planes = std::max(depth, 8);
    for (int i = 0; i < planes; ++i) {
        b.onTimes[i] = G >> i;
        b.offTimes[i] = off;
        LogDebug(VB_CHANNELOUT, "Brightness %d:  %X\n", i, b.onTimes[i]);
    }
    // Repeated halving can leave almost nothing for the last plane. At depth 12 and full
    // brightness with the raised base, 36864 >> 11 is 18, which becomes 20.
    if (b.onTimes[planes - 1] < 20) {
        b.onTimes[planes - 1] = 20;
    }
    if (b.onTimes[planes - 2] < b.onTimes[planes - 1]) {
        b.onTimes[planes - 2] += 5;
    }
    // Applied after the minimum on-times, so values from the file are taken as written, and before
    // the defines, so that they reach the PRU program.
    if (FileExists(dimmingFile)) {
        applyDimmingFile(dimmingFile, b);
    }

    b.bitOrder = PanelBitOrder(depth, g.outputByRow);
    // The number in a define is the position in the image, counted down from depth to 1, not the
    // bit. At depth 8 the order starts 7, 3, so BRIGHTNESS8 takes onTimes[0] and BRIGHTNESS7 takes
    // onTimes[4].
    int index = depth;
    for (int bit : b.bitOrder) {
        defines.push_back("-DBRIGHTNESS" + std::to_string(index) + "=" +
                          std::to_string((int)b.onTimes[depth - 1 - bit]));
        defines.push_back("-DDELAY" + std::to_string(index) + "=" + std::to_string((int)b.offTimes[depth - 1 - bit]));
        --index;
    }
    return b;
}

std::array<uint16_t, 8> PanelPWMOnTimes(uint32_t period, int brightness) {
    std::array<uint16_t, 8> times{};
    // Brightness below 1 counts as 1, so the output never goes fully dark by this setting. A
    // period of 10000 at brightness 5 gives 5000, 2500, 1250, 625, 312 and so on, each halving
    // rounded down.
    uint32_t value = period * (uint32_t)std::clamp(brightness, 1, 10) / 10;
    for (int k = 0; k < 8; ++k) {
        times[k] = (uint16_t)value;
        value /= 2;
    }
    return times;
}

std::array<uint16_t, 256> PanelGammaTable(float gamma, int colorDepth) {
    std::array<uint16_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        float x = (float)v / 255.0f;
        bool special = false;
        if (colorDepth == 6 && (v == 2 || v == 3)) {
            // The lowest values would vanish at this depth: they take the
            // first one that still lights.
            x = 4.0f / 255.0f;
            special = true;
        } else if (colorDepth == 7 && v == 1) {
            x = 2.0f / 255.0f;
            special = true;
        }
        double r;
        // Depths 9 to 12 spread the values over the full range of the depth, the others over 0 to
        // 255. With gamma 1, value 51 becomes 205 at depth 10 and stays 51 at depth 8.
        if (!special && colorDepth >= 9 && colorDepth <= 12) {
            const double m = (double)((1 << colorDepth) - 1);
            r = std::min(m * std::pow((double)x, (double)gamma), m);
        } else {
            r = 255.0 * std::pow((double)x, (double)gamma);
            if (r > 255.0) {
                r = 255.0;
            }
        }
        // Written as a negated comparison so that NaN, which fails every comparison, also ends as
        // 0 instead of reaching lround.
        if (!(r >= 0.0)) {
            table[v] = 0;
            continue;
        }
        long rounded = std::lround(r);
        // Keeps dim values visible: results above 0.25 that would round to 0 light the lowest
        // step. At depth 8 and gamma 2.2, value 12 gives about 0.31 and becomes 1.
        if (rounded == 0 && r > 0.25) {
            rounded = 1;
        }
        table[v] = (uint16_t)rounded;
    }
    return table;
}

PanelPinoutLocation FindPanelPinout(const std::string& wiringPinout) {
    const bool pocket = getBeagleBoneType() == PocketBeagle;
    const std::string platform = pocket ? "pb" : "bbb";
    PanelPinoutLocation where;
    where.name = pocket ? "Pannet" : "Pannix";
    if (wiringPinout == "v2") {
        where.name += "-v2";
    } else if (wiringPinout == "v3") {
        where.name += "-v3";
    }
    where.path = getZUVMediaDir("/tmp/panels/" + where.name + ".json");
    if (!FileExists(where.path)) {
        where.path = getZUVMediaDir("/tmp/panels/CapePanels.json");
        // The name changes only if the shared file exists, because the installation path below is
        // built from the board's own name.
        if (FileExists(where.path)) {
            where.name = "CapePanels";
        }
    }
    if (!FileExists(where.path)) {
        where.path = SystemPath("/opt/zuv/capes/" + platform + "/panels/" + where.name + ".json");
    }
    where.found = FileExists(where.path);
    return where;
}

PanelPinConfiguration::PanelPinConfiguration(PinLookup lookup) : m_lookup(std::move(lookup)) {
}

// Hands back a reference, so a custom lookup must return pins that outlive the call and must also
// cope with an empty name, which is what an absent pinout entry leads to.
const PinCapabilities& PanelPinConfiguration::pin(const std::string& name) const {
    return m_lookup ? m_lookup(name) : PinCapabilities::getPinByName(name);
}

bool PanelPinConfiguration::configureControlPin(const std::string& name, const Json::Value& pinout,
                                                std::string& header) {
    const Json::Value& control = memberOf(memberOf(pinout, "controls"), name.c_str());
    const std::string type = control.isObject() ? JsonFieldReader(control).getString("type") : std::string();
    // A control marked "none" writes no define, claims no pin and is not reported as a problem.
    if (type == "none") {
        return false;
    }
    const std::string pinName = pinNameOf(control);
    const PinCapabilities& p = pin(pinName);
    if (!p.ptr()) {
        problems.push_back("control " + name + ": no header pin '" + pinName + "'");
    }
    // Kept as the program expects it: no board pin has a PWM number this high,
    // so output-enable is always driven as a plain pin.
    if (name == "oe" && p.pwm > 98) {
        header += "#define oe_pwm_address " + std::to_string(p.getPWMRegisterAddress()) + "\n";
        header += "#define oe_pwm_output " + std::to_string(p.subPwm) + "\n";
        p.setupPWM(76500);
        p.setPWMValue(0);
        return true;
    }
    // The pinout's type is both the mode the pin is set to and the choice of define. A clock of
    // type "pruout" gives pru_clock with the PRU pin number; other types give gpio_clock with the
    // line alone, the bank being written once for all controls by writeHeader.
    p.configPin(type, true);
    if (type == "pruout") {
        header += "#define pru_" + name + " " + std::to_string(p.pruPin) + "\n";
    } else {
        header += "#define gpio_" + name + " " + std::to_string(p.gpioLine) + "\n";
    }
    usedPins.push_back(pinName);
    return false;
}

void PanelPinConfiguration::configurePanelPin(int output, const std::string& colour, int row, const Json::Value& pinout,
                                              std::string& header, int bankMin[4]) {
    const Json::Value& outputs = memberOf(pinout, "outputs");
    // The conditional yields a copy, and binding it to a reference keeps that copy alive until the
    // method returns. pinNames and nameValue point into it, so it must not be narrowed to an inner
    // scope.
    const Json::Value& entry = outputs.isArray() && output < (int)outputs.size() ? outputs[output] : Json::Value();
    const Json::Value& pinNames = memberOf(entry, "pins");
    const std::string key = colour + std::to_string(row);
    const Json::Value& nameValue = memberOf(pinNames, key.c_str());
    const std::string pinName = nameValue.isString() ? nameValue.asString() : std::string();
    const PinCapabilities& p = pin(pinName);
    p.configPin("gpio", true);
    usedPins.push_back(pinName);
    const int bank = p.gpioChip;
    const int bit = p.gpioLine;
    // Names count outputs from 1 while the parameter counts from 0: output 0, colour r, row 2
    // gives r12_gpio and r12_pin.
    const std::string n = colour + std::to_string(output + 1) + std::to_string(row);
    header += "#define " + n + "_gpio " + std::to_string(bank) + "\n";
    header += "#define " + n + "_pin  " + std::to_string(bit) + "\n";

    // A pin the board does not have, or one outside the four GPIO banks,
    // lights nothing: its bits would land in another clock's words.
    uint32_t mask = 0;
    if (!p.ptr()) {
        problems.push_back("output " + std::to_string(output + 1) + " " + key + ": no header pin '" + pinName + "'");
    } else if (bank < 0 || bank > 3 || bit > 31) {
        problems.push_back("output " + std::to_string(output + 1) + " " + key + ": pin " + pinName +
                           " is not on GPIO banks 0 to 3");
    } else {
        // Recording the bit also marks the bank as carrying data, which writeHeader reads when it
        // writes the bank macros. The range test above comes first because bank is an index here
        // and a 32-bit shift by more than 31 is undefined.
        bankMin[bank] = std::min(bankMin[bank], bit);
        mask = 1u << bit;
    }
    if (output < 0 || output >= PANEL_MAX_OUTPUTS || row < 1 || row > 2) {
        return;
    }
    PanelPinMasks& m = pins[output][row - 1];
    if (colour == "r") {
        m.r = mask;
        // A pin without a mask gets bank 0, so the stored bank is a valid index even when there is
        // nothing to light.
        m.rBank = (uint8_t)(mask ? bank : 0);
    } else if (colour == "g") {
        m.g = mask;
        m.gBank = (uint8_t)(mask ? bank : 0);
    } else {
        m.b = mask;
        m.bBank = (uint8_t)(mask ? bank : 0);
    }
}

void PanelPinConfiguration::configurePanelPins(int output, const Json::Value& pinout, std::string& header,
                                               int bankMin[4]) {
    for (int row = 1; row <= 2; ++row) {
        for (const char* colour : { "r", "g", "b" }) {
            configurePanelPin(output, colour, row, pinout, header, bankMin);
        }
        header += "\n";
    }
}

std::string PanelPinConfiguration::writeHeader(const Json::Value& pinout, int panelScan,
                                               const std::array<bool, PANEL_MAX_OUTPUTS>& used, int& outputs) {
    std::string header;
    configureControlPin("latch", pinout, header);
    header += "\n";
    pwm = configureControlPin("oe", pinout, header);
    header += "\n";
    configureControlPin("clock", pinout, header);
    header += "\n";
    for (const char* sel : { "sel0", "sel1", "sel2", "sel3" }) {
        configureControlPin(sel, pinout, header);
    }
    // Four select lines address 16 rows; a scan of 32 needs the fifth. PanelBuildDefines adds
    // E_SCAN_LINE under the same condition.
    if (panelScan == 32) {
        configureControlPin("sel4", pinout, header);
    }
    header += "\n";

    const Json::Value& controls = memberOf(pinout, "controls");
    int controlsBank = controls.isObject() ? JsonFieldReader(controls).getInt("gpio", 0) : 0;
    // The bank becomes part of macro names and an index into bankMin, so an out-of-range number is
    // reported and then clamped.
    if (controlsBank < 0 || controlsBank > 3) {
        problems.push_back("controls: GPIO bank " + std::to_string(controlsBank) + " is not 0 to 3");
        controlsBank = std::clamp(controlsBank, 0, 3);
    }
    header += "#define CONTROLS_GPIO_BASE GPIO" + std::to_string(controlsBank) + "\n";
    header += "#define gpio_controls_led_mask gpio" + std::to_string(controlsBank) + "_led_mask\n";
    header += "\n";

    const Json::Value& pinoutOutputs = memberOf(pinout, "outputs");
    const int available = pinoutOutputs.isArray() ? (int)pinoutOutputs.size() : 0;
    // A pinout without an outputs array lowers this to 0, and every output is then written as
    // NO_OUTPUT.
    outputs = std::min(outputs, available);
    // 99 means that no data pin uses the bank; a real bit is at most 31.
    int bankMin[4] = { 99, 99, 99, 99 };
    // Runs over all eight outputs, not just the ones in use, so that each has either its pin
    // defines or a NO_OUTPUT define.
    for (int n = 1; n <= PANEL_MAX_OUTPUTS; ++n) {
        if (used[n - 1] && n - 1 < outputs) {
            configurePanelPins(n - 1, pinout, header, bankMin);
        } else {
            header += "#define NO_OUTPUT_" + std::to_string(n) + "\n\n";
        }
    }
    header += "\n";
    // Has to follow the output loop, which fills bankMin. With data on banks 1 and 2 and controls
    // on bank 1, OUTPUT_GPIO_0 and OUTPUT_GPIO_3 expand to nothing, OUTPUT_GPIO_1 to the
    // force-clear form and OUTPUT_GPIO_2 to the plain one.
    for (int b = 0; b < 4; ++b) {
        header += "#define OUTPUT_GPIO_" + std::to_string(b);
        if (bankMin[b] == 99) {
            header += "(a, b, c, d)\n";
        } else if (b == controlsBank) {
            header += "(a, b, c, d) OUTPUT_GPIO_FORCE_CLEAR a, b, c, d\n";
        } else {
            header += "(a, b, c, d) OUTPUT_GPIO a, b, c, d\n";
        }
    }
    header += "\n";
    if (bankMin[controlsBank] == 99) {
        header += "#define NO_CONTROLS_WITH_DATA\n";
    }
    header += "\n";
    return header;
}

std::vector<std::string> PanelBuildDefines(const PanelGeometry& g, const PanelBuildOptions& o,
                                           const std::string& dimmingFile, PanelBrightness& brightness) {
    std::vector<std::string> defines;
    if (g.panelScan == 32) {
        defines.push_back("-DE_SCAN_LINE");
    }
    if (o.singlePRU) {
        defines.push_back("-DSINGLEPRU");
    }
    // The PRU number is given twice, as part of a name that can be tested with ifdef and as a
    // value that can be compared.
    defines.push_back("-DRUNNING_ON_PRU" + std::to_string(o.pru));
    defines.push_back("-DRUNNING_ON_PRU=" + std::to_string(o.pru));
    defines.push_back("-DOUTPUTS=" + std::to_string(g.outputs));
    defines.push_back("-DROWS=" + std::to_string(g.panelScan));
    defines.push_back("-DBITS=" + std::to_string(g.colorDepth));
    // A row is as long as the chain, times the number of rows sharing an address. Two 32-pixel
    // panels of height 32 give 128 with scan 8 and 256 with scan 4; with scan 16 the length stays
    // 64.
    int rowLength = g.panelWidth * g.longestChain;
    if (4 * g.panelScan == g.panelHeight) {
        rowLength *= 2;
    } else if (8 * g.panelScan == g.panelHeight) {
        rowLength *= 4;
    }
    defines.push_back("-DROW_LEN=" + std::to_string(rowLength));
    if (o.pwm) {
        defines.push_back("-DUSING_PWM");
    }
    if (o.panelAddressing == 1) {
        defines.push_back("-DADDRESSING_AB=1");
    }
    // Appends its own pairs to defines at this point, and has to run before the statistics test
    // because that flag comes from the dimming file.
    brightness = CalcBrightnessFlags(g, o.timing, dimmingFile, defines);
    if (brightness.statistics) {
        defines.push_back("-DENABLESTATS=1");
    }
    if (g.outputByRow) {
        defines.push_back("-DOUTPUTBYROW");
        // The blank row option has an effect only when the output goes row by row.
        if (o.outputBlankRow) {
            defines.push_back("-DOUTPUTBLANKROW");
        }
    } else {
        defines.push_back("-DOUTPUTBYDEPTH");
    }
    return defines;
}
