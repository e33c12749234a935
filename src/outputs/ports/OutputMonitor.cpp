/*
 * Keeps the output ports that have an enable pin, a fuse or a current monitor, switches them on
 * and off, and reports their state to commands and over HTTP. AddPortConfiguration builds the
 * ports and registers fuse watches; Initialize then adds the commands, which depend on whether
 * there are ports. A fuse watch ends in one of two callbacks, which switch the port off and raise
 * a warning. Switching and the fuse callbacks share m_lock, so the enable pins and the flags of a
 * port change together. Cleanup undoes the registration of the commands and drops the ports.
 */
#include "OutputMonitor.h"

#include <cmath>
#include <set>

#include "Commands.h"
#include "CurrentMonitor.h"
#include "OutputMonitorCommands.h"
#include "PinCapabilities.h"
#include "PortHardware.h"
#include "PresetEvents.h"
#include "Warnings.h"
#include "common.h"
#include "http_request.h"
#include "http_response.h"
#include "log.h"
#include "settings.h"

OutputMonitor OutputMonitor::INSTANCE;

namespace {

// Followed by the port name this is the whole warning text. RemoveWarning is given the same text
// as AddWarning, so both must build it from here.
const std::string kFuseWarning = "eFUSE Triggered for ";

// Logs the line and raises the same text, without its newline, as a warning.
void warnPin(const std::string& text) {
    LogWarn(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning(text);
}

// Returns null for a missing key and for a value that is not an object, so callers can chain it
// without checking the type first.
const Json::Value* member(const Json::Value& object, const char* key) {
    if (!object.isObject()) {
        return nullptr;
    }
    return object.find(key, key + std::char_traits<char>::length(key));
}

std::string textOf(const Json::Value* v) {
    return v && v->isString() ? v->asString() : std::string();
}

// A fuse pin text: "!" (inverted, or ignored for an interrupt pin), then
// "-" for a pull-down or "+" for a pull-up.
struct PinSpec {
    std::string name;
    std::string mode = "gpio";
    bool inverted = false;
};

// The order of the marks is fixed: "!-P1" gives an inverted pin P1 with a pull-down, while in
// "-!P1" the "!" would stay part of the name.
PinSpec parsePinSpec(std::string text) {
    PinSpec spec;
    if (!text.empty() && text[0] == '!') {
        spec.inverted = true;
        text.erase(0, 1);
    }
    if (!text.empty() && text[0] == '-') {
        spec.mode = "gpio_pd";
        text.erase(0, 1);
    } else if (!text.empty() && text[0] == '+') {
        spec.mode = "gpio_pu";
        text.erase(0, 1);
    }
    spec.name = text;
    return spec;
}

} // namespace

PortPinInfo::PortPinInfo(const std::string& n, const Json::Value& c) : name(n), config(c) {
}

PortPinInfo::~PortPinInfo() = default;

bool PortPinInfo::fuseGood() const {
    // Without "!" a low pin means a good fuse, with "!" a high one. A port without a fuse pin
    // gives false here, so callers test fusePin first.
    return fusePin && fusePin->getValue() == (fuseInverted ? 1 : 0);
}

OutputMonitor::OutputMonitor() {
}

OutputMonitor::~OutputMonitor() {
}

// ---- ports ----

const PinCapabilities* OutputMonitor::AddOutputPin(const std::string& name, const std::string& pinName) {
    // A leading "!" marks an active-low pin, which goes into a list of its own so that
    // EnableOutputs and DisableOutputs can write one level to a whole list.
    std::string pin = pinName;
    bool activeLow = false;
    if (!pin.empty() && pin[0] == '!') {
        activeLow = true;
        pin.erase(0, 1);
    }
    std::vector<const PinCapabilities*>& list = activeLow ? m_activeLowPins : m_activeHighPins;
    for (const PinCapabilities* p : list) {
        if (p->name == pin) {
            return p; // ports may share one enable pin
        }
    }
    const PinCapabilities* p = PinCapabilities::getPinByName(pin).ptr();
    if (!p) {
        warnPin("Could not find pin " + pin + " to enable output " + name);
        return nullptr;
    }
    list.push_back(p);
    std::lock_guard<std::mutex> lock(m_lock);
    p->configPin("gpio", true);
    // This is the off level: high for an active-low pin, low for the others. The output stays off
    // until it is switched on.
    p->setValue(activeLow);
    return p;
}

void OutputMonitor::addFusePins(PortPinInfo* port, const Json::Value& config, bool& hasHardware) {
    if (const Json::Value* irq = member(config, "eFuseInterruptPin")) {
        PinSpec spec = parsePinSpec(textOf(irq));
        port->fuseInterruptPin = PinCapabilities::getPinByName(spec.name).ptr();
        // An interrupt pin that was not found is only warned about. The pointer stays null, and
        // the fuse pin itself is watched further down instead.
        if (!port->fuseInterruptPin) {
            warnPin("Could not find pin " + spec.name + " to handle fuse interrupts for output " + port->name);
        } else {
            hasHardware = true;
            // Ports may share an interrupt pin. It is configured and watched for the first of them
            // only, and the callback looks through the ports for those that use it.
            if (!m_fuseInterruptPins.count(spec.name)) {
                port->fuseInterruptPin->configPin(spec.mode, false);
                m_fuseInterruptPins[spec.name] = port->fuseInterruptPin;
                if (m_hardware) {
                    const PinCapabilities* pin = port->fuseInterruptPin;
                    m_hardware->watchPin(pin, [this, pin](int) {
                        interruptFuseCallback(pin);
                        return true;
                    });
                }
            }
        }
    }
    PinSpec spec = parsePinSpec(textOf(member(config, "eFusePin")));
    port->fuseInverted = spec.inverted;
    port->fusePin = PinCapabilities::getPinByName(spec.name).ptr();
    if (!port->fusePin) {
        warnPin("Could not find pin " + spec.name + " to handle fuse for output " + port->name);
        return;
    }
    port->fusePin->configPin(spec.mode, false);
    // With an interrupt pin the fuse pin is only read when the interrupt fires; without one its
    // own changes are watched.
    if (!port->fuseInterruptPin && m_hardware) {
        // The callback keeps the bare port pointer. It stays good because hasHardware, set below,
        // makes AddPortConfiguration store the port, and moving the unique_ptr does not move the
        // object.
        m_hardware->watchPin(port->fusePin, [this, port](int) {
            ownFuseCallback(port);
            return true;
        });
    }
    hasHardware = true;
}

void OutputMonitor::addCurrentMonitor(PortPinInfo* port, const Json::Value& config) {
    const Json::Value* sensor = member(config, "currentSensor");
    if (!sensor || !sensor->isObject()) {
        return;
    }
    // A "path" takes precedence over a "sensor" when both are given; with neither, the port has no
    // monitor and reports no current.
    if (member(*sensor, "path")) {
        port->currentMonitor = std::make_unique<FileCurrentMonitor>(*sensor);
    } else if (member(*sensor, "sensor")) {
        if (m_hardware) {
            port->currentMonitor = m_hardware->sensorCurrentMonitor(port->name, *sensor);
        } else {
            LogWarn(VB_CHANNELOUT, "No sensors to measure the current of %s\n", port->name.c_str());
        }
    }
}

// Builds the port from its JSON and stores it only if it has something to switch, watch or
// measure. Wrong names and values are warned about and leave the rest of the port in use.
void OutputMonitor::AddPortConfiguration(const std::string& name, const Json::Value& pinInfo, bool enabled) {
    auto port = std::make_unique<PortPinInfo>(name, pinInfo);
    bool hasHardware = false;

    const std::string enableName = textOf(member(pinInfo, "enablePin"));
    if (!enableName.empty()) {
        // The list sizes before the call tell afterwards whether AddOutputPin added a new pin or
        // found a shared one.
        const size_t highs = m_activeHighPins.size();
        const size_t lows = m_activeLowPins.size();
        port->enablePin = AddOutputPin(name, enableName);
        port->enableActiveHigh = enableName[0] != '!';
        // Set even when the pin was not found, so such a port is still kept and listed, with a
        // null enablePin that later code has to test for.
        hasHardware = true;
        if (!enabled) {
            port->inUse = false;
            // A pin added just now for this unused port stays out of the
            // lists, so switching all outputs on leaves it off; one shared
            // with an earlier port stays in.
            if (m_activeHighPins.size() > highs) {
                m_activeHighPins.pop_back();
            }
            if (m_activeLowPins.size() > lows) {
                m_activeLowPins.pop_back();
            }
        }
    }
    if (const Json::Value* g = member(pinInfo, "group")) {
        if (g->isInt() && g->asInt() >= 0 && g->asInt() <= 255) {
            port->group = g->asInt();
            // Groups are numbered from 0, so this is the highest number plus one: a port in group
            // 3 makes it at least 4.
            if (port->group >= numGroups) {
                numGroups = port->group + 1;
            }
        } else {
            LogWarn(VB_CHANNELOUT, "Ignoring the invalid group of port %s\n", name.c_str());
        }
    }
    if (member(pinInfo, "eFusePin")) {
        addFusePins(port.get(), pinInfo, hasHardware);
    }
    addCurrentMonitor(port.get(), pinInfo);
    // Ports without hardware are dropped, so the port indexes used for pixel counts and currents
    // are positions among the stored ports, not among the configured ones.
    if (port->currentMonitor || hasHardware) {
        m_ports.push_back(std::move(port));
    }
}

bool OutputMonitor::hasPort(const std::string& name) const {
    for (const auto& port : m_ports) {
        if (port->name == name) {
            return true;
        }
    }
    return false;
}

// ---- switching ----

void OutputMonitor::EnableOutputs() {
    if (!m_activeHighPins.empty() || !m_activeLowPins.empty()) {
        LogDebug(VB_CHANNELOUT, "Enabling outputs\n");
    }
    {
        // A fuse that trips while the pins are being switched on has its callback wait here until
        // the enabled flags are set, so the trip is reported rather than taken for one of a
        // disabled port.
        std::lock_guard<std::mutex> lock(m_lock);
        PinCapabilities::SetMultiPinValue(m_activeHighPins, 1);
        PinCapabilities::SetMultiPinValue(m_activeLowPins, 0);
        for (const auto& port : m_ports) {
            // Unused ports keep their flags, in line with their own pins being left out of the
            // lists.
            if (port->inUse) {
                port->enabled = true;
                port->tripped = false;
            }
        }
        for (const auto& port : m_ports) {
            // The warning goes only when the fuse reads good; one that is still tripped keeps it.
            // A port without a fuse pin has no such warning to remove.
            if (port->fusePin && port->fuseGood()) {
                WarningHolder::RemoveWarning(kFuseWarning + port->name);
            }
        }
    }
    // TriggerPreset only queues the commands, so this is safe on the
    // channel-output thread.
    CommandManager::INSTANCE.TriggerPreset(PresetEvent::OUTPUTS_ENABLED);
}

void OutputMonitor::DisableOutputs() {
    if (!m_activeHighPins.empty() || !m_activeLowPins.empty()) {
        LogDebug(VB_CHANNELOUT, "Disabling outputs\n");
    }
    {
        // The flags and pins change under one lock. A fuse that reads bad because its port lost
        // power then finds the port disabled and raises no warning.
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& port : m_ports) {
            port->enabled = false;
        }
        PinCapabilities::SetMultiPinValue(m_activeHighPins, 0);
        PinCapabilities::SetMultiPinValue(m_activeLowPins, 1);
    }
    CommandManager::INSTANCE.TriggerPreset(PresetEvent::OUTPUTS_DISABLED);
}

void OutputMonitor::AutoEnableOutputs() {
    // Read at each call, so a change takes effect at once. Without the setting outputs are
    // switched automatically, and the same setting governs switching off.
    if (getSettingInt("AutoEnableOutputs", 1)) {
        EnableOutputs();
    }
}

void OutputMonitor::AutoDisableOutputs() {
    if (getSettingInt("AutoEnableOutputs", 1)) {
        DisableOutputs();
    }
}

// Switches the first port of that name that has an enable pin; an unknown name changes nothing.
// Clearing tripped lets the next trip be reported again.
void OutputMonitor::SetOutput(const std::string& name, bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& port : m_ports) {
        if (port->name != name || !port->enablePin) {
            continue;
        }
        port->tripped = false;
        port->enabled = on;
        WarningHolder::RemoveWarning(kFuseWarning + port->name);
        // For an active-low port the level is the opposite of the request: on writes low, off
        // writes high.
        port->enablePin->setValue(port->enableActiveHigh ? on : !on);
        return;
    }
}

// ---- fuses ----

void OutputMonitor::interruptFuseCallback(const PinCapabilities* interruptPin) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& port : m_ports) {
        // A port whose fuse pin was not found has nothing to read.
        if (port->fuseInterruptPin != interruptPin || !port->fusePin || port->fuseGood()) {
            // Several ports can share the interrupt, so the search goes on after a match: more
            // than one fuse may have tripped, and those that read good are left alone.
            continue;
        }
        // The port is switched off even if it was already reported or is not marked enabled; only
        // the warning below depends on the flags.
        if (port->enablePin) {
            port->enablePin->setValue(!port->enableActiveHigh);
        }
        // An interrupt can fire again while the fuse is still bad. The tripped flag keeps that to
        // one warning until EnableOutputs or SetOutput clears it.
        if (port->enabled && !port->tripped) {
            LogWarn(VB_CHANNELOUT, "%s%s\n", kFuseWarning.c_str(), port->name.c_str());
            WarningHolder::AddWarning(kFuseWarning + port->name);
            port->tripped = true;
        }
    }
}

// Handles a port whose fuse pin is watched directly. The pin is read again under the lock, so a
// change back to good, or one that has passed by then, does nothing.
void OutputMonitor::ownFuseCallback(PortPinInfo* port) {
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!port->fusePin || port->fuseGood()) {
            return;
        }
        if (port->enablePin) {
            port->enablePin->setValue(!port->enableActiveHigh);
        }
        if (port->enabled) {
            LogWarn(VB_CHANNELOUT, "%s%s\n", kFuseWarning.c_str(), port->name.c_str());
            WarningHolder::AddWarning(kFuseWarning + port->name);
            report = true;
        }
    }
    // The preset is triggered after the lock is released, so the lock is held only for the pins
    // and flags.
    if (report) {
        CommandManager::INSTANCE.TriggerPreset(PresetEvent::EFUSE_TRIGGERED, { { "PORT", port->name } });
    }
}

// ---- currents and pixel counts ----

void OutputMonitor::lockToGroup(int i) {
    // A group of 0 or more limits pixel counts and current readings to its ports; a negative
    // number lifts the limit.
    curGroup = i;
    if (m_hardware) {
        m_hardware->lockSensorsToGroup(i);
    }
}

bool OutputMonitor::isPortInGroup(int group, int port) {
    return port >= 0 && port < (int)m_ports.size() && m_ports[port]->group == group;
}

void OutputMonitor::SetPixelCount(int port, int currentPixelCount, int configuredPixelCount) {
    if (port < 0 || port >= (int)m_ports.size()) {
        return;
    }
    // A copy, so that both tests below use the same group even if it changes meanwhile.
    const int locked = curGroup;
    // Counts for ports outside the locked group are dropped, leaving what was stored for them
    // before.
    if (locked >= 0 && m_ports[port]->group != locked) {
        return;
    }
    m_ports[port]->detectedPixels = currentPixelCount;
    m_ports[port]->configuredPixels = configuredPixelCount;
}

int OutputMonitor::GetPixelCount(int port) {
    // An index out of range gives 0, while a known port gives its stored count, which portReport
    // leaves out when it is negative.
    if (port < 0 || port >= (int)m_ports.size()) {
        return 0;
    }
    return m_ports[port]->detectedPixels;
}

std::vector<float> OutputMonitor::GetPortCurrentValues() {
    // The sensor sources are updated once before the loop, not for each port.
    if (m_hardware) {
        m_hardware->updateSensorSources(true);
    }
    const int locked = curGroup;
    std::vector<float> values;
    values.reserve(m_ports.size());
    for (const auto& port : m_ports) {
        if (!port->currentMonitor || (locked >= 0 && port->group != locked)) {
            // A port without a monitor or outside the locked group still takes its place with 0,
            // so that a position in the result matches the port's index.
            values.push_back(0.0f);
        } else {
            values.push_back(port->currentMonitor->current());
        }
    }
    return values;
}

void OutputMonitor::checkPixelCounts(const std::string& ports, const std::string& action, int sensitivity) {
    // A set, so a port named twice or also covered by "--ALL--" is checked once. Names that match
    // no port are ignored.
    std::set<std::string> names;
    for (const std::string& token : split(ports, ',')) {
        if (token == "--ALL--") {
            for (const auto& port : m_ports) {
                names.insert(port->name);
            }
        } else {
            names.insert(token);
        }
    }
    for (const auto& port : m_ports) {
        if (!names.count(port->name)) {
            continue;
        }
        std::string message;
        // The difference must exceed the sensitivity: with 100 configured and a sensitivity of 3,
        // 97 detected pixels pass and 96 give a message.
        if (std::abs(port->configuredPixels - port->detectedPixels) > sensitivity) {
            message = port->name + " configured for " + std::to_string(port->configuredPixels) + " pixels but " +
                      std::to_string(port->detectedPixels) + " pixels detected.";
        }
        if (action == "Warn") {
            // The last warning is kept per port. An unchanged text is not raised again, a changed
            // one replaces it, and an empty one, when the count is right again, only removes it.
            if (message != port->pixelCountWarning) {
                if (!port->pixelCountWarning.empty()) {
                    WarningHolder::RemoveWarning(port->pixelCountWarning);
                }
                port->pixelCountWarning = message;
                if (!message.empty()) {
                    WarningHolder::AddWarning(message);
                }
            }
        } else if (action == "Log" && !message.empty()) {
            LogInfo(VB_CHANNELOUT, "%s\n", message.c_str());
        }
    }
}

// ---- "/zuvd/ports" ----

Json::Value OutputMonitor::portReport() {
    if (m_hardware) {
        m_hardware->updateSensorSources(false);
    }
    Json::Value result(Json::arrayValue);
    for (const auto& port : m_ports) {
        Json::Value entry(Json::objectValue);
        entry["name"] = port->name;
        if (port->enablePin) {
            // Read back from the pin rather than from the enabled flag, so it shows a port that a
            // fuse callback switched off.
            entry["enabled"] = port->enablePin->getValue() == (port->enableActiveHigh ? 1 : 0);
        }
        // The fuse counts only for an enabled port; a disabled one, or one without a fuse pin,
        // reports true.
        entry["status"] = (port->enabled && port->fusePin) ? port->fuseGood() : true;
        if (port->currentMonitor) {
            entry["ma"] = ReportedMilliamps(port->currentMonitor->current());
        }
        for (const char* key : { "row", "col" }) {
            // Copied from the port's configuration as it stands, and left out when not given.
            if (const Json::Value* v = member(port->config, key)) {
                entry[key] = *v;
            }
        }
        if (port->detectedPixels >= 0) {
            entry["pixelCount"] = port->detectedPixels;
        }
        result.append(entry);
    }
    return result;
}

httpserver::answer_time OutputMonitor::AnswerTime(const httpserver::http_request& req) {
    const std::string what = req.get_path_piece(2);
    // These two requests run a command inside render_GET before the report is made; the others
    // only read state.
    return req.get_method() == "GET" && (what == "pixelCount" || what == "stop")
               ? httpserver::answer_time::may_take_long
               : httpserver::answer_time::quick;
}

std::shared_ptr<httpserver::http_response> OutputMonitor::render_GET(const httpserver::http_request& req) {
    const std::vector<std::string>& pieces = req.get_path_pieces();
    if (pieces.size() < 2 || pieces[1] != "ports") {
        return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
    }
    const std::string what = pieces.size() > 2 ? pieces[2] : std::string();
    // Answered before the check for no ports, so the list holds "--ALL--" even when there are
    // none.
    if (what == "list") {
        Json::Value names(Json::arrayValue);
        names.append("--ALL--");
        for (const auto& port : m_ports) {
            names.append(port->name);
        }
        return std::make_shared<httpserver::string_response>(SaveJsonToString(names, ""), 200, "application/json");
    }
    if (m_ports.empty()) {
        return std::make_shared<httpserver::string_response>("[]", 200, "application/json");
    }
    if (what == "pixelCount") {
        CommandManager::INSTANCE.run("Test Start",
                                     std::vector<std::string>{ "50", "Output Specific", "--ALL--", "999" });
    } else if (what == "stop") {
        CommandManager::INSTANCE.run("Test Stop", std::vector<std::string>{});
    }
    // Reached by unknown words after "ports" as well as by none: they get the plain report. After
    // a command the report shows the state at that moment.
    return std::make_shared<httpserver::string_response>(SaveJsonToString(portReport(), ""), 200, "application/json");
}

// ---- life cycle ----

void OutputMonitor::Initialize(Reactor&) {
    // A second call does nothing until Cleanup has emptied the list, so the commands are not
    // registered twice.
    if (!m_commands.empty()) {
        return;
    }
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<ZUVEnableOutputsCommand>(*this));
    commands.push_back(std::make_unique<ZUVDisableOutputsCommand>(*this));
    // These two work on single ports, so ports must be configured before Initialize for them to
    // exist.
    if (!m_ports.empty()) {
        commands.push_back(std::make_unique<ZUVCheckConfiguredPixelsCommand>(*this));
        commands.push_back(std::make_unique<ZUVEnablePortCommand>(*this));
    }
    for (auto& command : commands) {
        // The name has to be taken before the move, which leaves the pointer empty. Cleanup needs
        // it to remove the command.
        m_commands.push_back(command->name);
        CommandManager::INSTANCE.addCommand(std::move(command));
    }
}

void OutputMonitor::Cleanup() {
    // The commands refer to this object, so they are removed before the ports they work on are
    // cleared. The pins are not written here and keep their last level.
    for (const std::string& name : m_commands) {
        CommandManager::INSTANCE.removeCommand(name);
    }
    m_commands.clear();
    std::lock_guard<std::mutex> lock(m_lock);
    m_ports.clear();
    m_activeHighPins.clear();
    m_activeLowPins.clear();
    m_fuseInterruptPins.clear();
}
