/*
 * Turns level changes on GPIO pins into commands or callbacks, and lets commands and HTTP clients
 * set or list pins. Initialize adds the "GPIO" command, then reads gpio.json into input states;
 * addState gives each state a gpiod line with a descriptor for the reactor or, failing that, puts
 * it on the polled list. Edges reach onEdge through the reactor, while CheckGPIOInputs has to be
 * called regularly to poll the other pins and to settle changes that came too soon after a
 * trigger. Both paths end in doAction, which records the level and time that the next change is
 * compared with. SetupExtGPIO and ExtGPIO stand apart and work on a pin directly by its number.
 */
#include "gpio.h"

#include <chrono>

#include "FileWarnings.h"
#include "JsonFieldReader.h"
#include "PinCapabilities.h"
#include "Warnings.h"
#include "common.h"
#include "http_request.h"
#include "http_response.h"
#include "log.h"
#include "settings.h"

GPIOManager GPIOManager::INSTANCE;

namespace {

// The least time between two triggers of one input, 100 ms. The tests use a strict greater-than,
// so a change exactly 100000 microseconds after the last trigger still waits.
constexpr int64_t DEBOUNCE_MICROS = 100000;

// A command object's "command", or "" for anything else.
std::string commandOf(const Json::Value& action) {
    // An action may also be null or the string "", and JsonCpp looks up members only in objects or
    // null, so isObject has to be tested first.
    if (action.isObject() && action.isMember("command") && action["command"].isString()) {
        return action["command"].asString();
    }
    return "";
}

void warnInput(Json::ArrayIndex index, const Json::Value& entry, const std::string& problem) {
    std::string pin;
    if (entry.isObject() && entry.isMember("pin") && entry["pin"].isString()) {
        pin = " (pin " + entry["pin"].asString() + ")";
    }
    std::string text = "GPIO input " + std::to_string(index + 1) + pin + " in gpio.json " + problem + "; it is skipped";
    LogWarn(VB_GPIO, "%s\n", text.c_str());
    WarningHolder::AddWarning(text);
}

} // namespace

// A null source selects the gpiod one, and an empty clock makes now() use the steady clock.
GPIOManager::GPIOManager(std::unique_ptr<GPIOLineSource> l, Clock c) :
    lines(l ? std::move(l) : MakeGPIODLineSource()),
    clock(std::move(c)) {
}

GPIOManager::~GPIOManager() {
}

int64_t GPIOManager::now() const {
    if (clock) {
        return clock();
    }
    using namespace std::chrono;
    // The steady clock never goes back, so setting the system time can't stretch or cut short a
    // debounce interval.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void GPIOManager::Initialize(Reactor& reactor) {
    // Registered first so that inputs may run "GPIO" themselves.
    if (!gpioCommandAdded && !PinCapabilities::getPinNames().empty()) {
        CommandManager::INSTANCE.addCommand(std::make_unique<ZUVGPIOCommand>());
        // Keeps a repeated call from adding the command twice; Cleanup clears it so that a later
        // Initialize adds it again.
        gpioCommandAdded = true;
    }
    SetupGPIOInput(reactor);
}

void GPIOManager::SetupGPIOInput(Reactor& reactor) {
    LogDebug(VB_GPIO, "SetupGPIOInput()\n");
    int count = 0;
    const std::string file = getZUVMediaDir("/config/gpio.json");
    FileWarnings reading(file);
    Json::Value root;
    if (FileExists(file)) {
        JsonLoad load = ReadJsonFile(file);
        root = std::move(load.value);
        if (!load.ok || !root.isArray()) {
            // A syntax error is named as one, with its place: a missing brace
            // is no reason to doubt the file's form.
            std::string text =
                (load.ok ? std::string("gpio.json is not a JSON array of inputs") : load.Describe(file)) +
                "; no GPIO input is set up";
            LogWarn(VB_GPIO, "%s\n", text.c_str());
            WarningHolder::AddWarning(text);
            root = Json::Value(Json::arrayValue);
        }
    }
    // With no file, root is still null and the loop is skipped, but the readers below are still
    // added for inputs that came from AddGPIOCallback.
    for (Json::ArrayIndex i = 0; root.isArray() && i < root.size(); ++i) {
        const Json::Value& entry = root[i];
        if (!entry.isObject()) {
            warnInput(i, entry, "is not an object");
            continue;
        }
        JsonFieldReader r(entry);
        const bool enabled = r.getBool("enabled", false);
        const std::string pinName = r.getString("pin");
        const int gpio = r.getInt("gpio", -1);
        const std::string mode = r.getString("mode", "gpio");
        // Tested before the enabled flag, so a malformed entry is reported even when it is
        // disabled.
        if (!r.ok()) {
            warnInput(i, entry, "is not valid: " + r.error());
            continue;
        }
        if (!enabled) {
            continue;
        }
        // Only inputs that were set up are counted: disabled or rejected entries use up none of
        // the limit.
        if (count >= MAX_FILE_INPUTS) {
            std::string text = "gpio.json enables more than " + std::to_string(MAX_FILE_INPUTS) + " inputs; input " +
                               std::to_string(i + 1) + " and those after it are skipped";
            LogWarn(VB_GPIO, "%s\n", text.c_str());
            WarningHolder::AddWarning(text);
            break;
        }
        // The name wins; the number is tried only when the name finds no pin and a number other
        // than -1 was given.
        const PinCapabilities* pin = PinCapabilities::getPinByName(pinName).ptr();
        if (!pin && gpio != -1) {
            pin = PinCapabilities::getPinByGPIO(gpio).ptr();
        }
        if (!pin) {
            warnInput(i, entry, "names no pin of this board");
            continue;
        }
        GPIOState state;
        state.pin = pin;
        bool bad = false;
        for (const char* key : { "rising", "falling" }) {
            Json::Value action = entry.isMember(key) ? entry[key] : Json::Value();
            if (!action.isNull() && !action.isObject()) {
                warnInput(i, entry, std::string("has a \"") + key + "\" that is not a command object");
                bad = true;
                break;
            }
            const std::string command = commandOf(action);
            if (command == "OLED Navigation") {
                // A front-panel key: the front-panel program acts on it.
                action = "";
            } else if (!command.empty() && !CommandManager::INSTANCE.hasCommand(command)) {
                warnInput(i, entry, "runs the unknown command \"" + command + "\"");
                bad = true;
                break;
            }
            (key[0] == 'r' ? state.risingAction : state.fallingAction) = action;
        }
        // An input without a command on either edge, such as one with only "OLED Navigation", is
        // passed over without a warning and its pin is left unconfigured.
        if (bad || (commandOf(state.risingAction).empty() && commandOf(state.fallingAction).empty())) {
            continue;
        }
        // Has to come before addState, which reads the pin's level as the starting value.
        pin->configPin(mode, false);
        addState(std::move(state));
        ++count;
    }
    LogDebug(VB_GPIO, "%d GPIO Input(s) enabled\n", count);
    // The callback keeps a reference to its state, so the elements of eventStates must stay where
    // they are for as long as the reactor can call it.
    for (GPIOState& state : eventStates) {
        reactor.addReader(state.eventDescriptor, [this, &state](int) {
            onEdge(state);
            return false;
        });
    }
}

// The pin is not configured here, and a null pin is ignored. The callback receives the new level,
// and its return value is not used.
void GPIOManager::AddGPIOCallback(const PinCapabilities* pin, const std::function<bool(int)>& callback) {
    if (!pin) {
        return;
    }
    GPIOState state;
    state.pin = pin;
    state.callback = callback;
    state.hasCallback = true;
    addState(std::move(state));
}

void GPIOManager::addState(GPIOState&& state) {
    // Counts setup as a trigger, so no action runs in the first 100 ms. With the level read next,
    // a pin that is already high at the start triggers nothing until it changes.
    state.lastTriggerTime = now();
    state.lastValue = state.pendingValue = state.pin->getValue();
    state.eventDescriptor = -1;
    if (state.pin->supportsGpiod()) {
        const Json::Value none("");
        // An action absent from the file is null, which differs from "", so its edge is requested
        // too. onEdge relies on that: an input with only "rising" must see the falling edge to
        // bring lastValue back to 0, or the next rising edge would look like no change.
        const bool rising = state.risingAction != none;
        const bool falling = state.fallingAction != none;
        const GPIOEdges edges = rising && falling ? GPIOEdges::Both : rising ? GPIOEdges::Rising : GPIOEdges::Falling;
        state.line = lines->requestEdges(*state.pin, edges);
        // Descriptor 0 is a valid one: standard input may be closed.
        if (state.line && state.line->eventDescriptor() >= 0) {
            state.eventDescriptor = state.line->eventDescriptor();
            int value = 0;
            // The manager holds the line: its level is the one to compare.
            if (state.line->readValue(value)) {
                state.lastValue = state.pendingValue = value;
            }
            eventStates.push_back(std::move(state));
            return;
        }
        // Without a usable line the state is polled through the pin instead, so the line is given
        // up first.
        state.line.reset();
    }
    pollStates.push_back(std::move(state));
}

void GPIOManager::onEdge(GPIOState& state) {
    bool rising = false;
    if (!state.line || !state.line->readEdge(rising)) {
        return;
    }
    const int value = rising ? 1 : 0;
    if (value == state.lastValue) {
        return;
    }
    const int64_t t = now();
    if (t - state.lastTriggerTime > DEBOUNCE_MICROS) {
        state.doAction(value, t);
    } else {
        // Too soon to act, so the change is left to CheckGPIOInputs. After a trigger at 0, an edge
        // at 40000 is noted here and settled by the first pass later than 100000.
        state.pendingValue = value;
        debouncePending = true;
    }
}

void GPIOManager::CheckGPIOInputs() {
    if (pollStates.empty() && !debouncePending) {
        return;
    }
    const int64_t t = now();
    // Main-loop passes come as often as events do; reading pins on each
    // would cost a core with many inputs.
    if (!pollStates.empty() && (!polledOnce || t - lastPollTime >= POLL_INTERVAL_MICROS)) {
        // Makes the first pass poll whatever the clock reads.
        polledOnce = true;
        lastPollTime = t;
        for (GPIOState& state : pollStates) {
            const int value = state.pin->getValue();
            // A change inside the debounce interval leaves lastValue alone, so a later poll sees
            // it again if the level has lasted.
            if (value != state.lastValue && t - state.lastTriggerTime > DEBOUNCE_MICROS) {
                state.doAction(value, t);
            }
        }
    }
    if (!debouncePending) {
        return;
    }
    // Cleared before the scan and set again by any input still inside its interval, so later
    // passes come back for it.
    debouncePending = false;
    for (GPIOState& state : eventStates) {
        if (state.pendingValue == state.lastValue) {
            continue;
        }
        if (t - state.lastTriggerTime > DEBOUNCE_MICROS) {
            // The level is read afresh because pendingValue may be stale. If an input triggered at
            // 1 bounces to 0 and back, onEdge drops the return to 1 as no change and pendingValue
            // stays 0; reading 1 here means no action runs.
            int value = 0;
            if (!state.line || !state.line->readValue(value)) {
                value = state.pin->getValue();
            }
            if (value != state.lastValue) {
                state.doAction(value, t);
            }
        } else {
            debouncePending = true;
        }
    }
}

void GPIOManager::Cleanup() {
    for (auto* states : { &pollStates, &eventStates }) {
        for (GPIOState& state : *states) {
            // Lines are released before their chips are closed. The states stay in their lists,
            // and onEdge does nothing for one without a line.
            state.line.reset();
        }
    }
    lines->closeChips();
    if (gpioCommandAdded) {
        CommandManager::INSTANCE.removeCommand("GPIO");
        gpioCommandAdded = false;
    }
}

void GPIOManager::GPIOState::doAction(int value, int64_t t) {
    LogDebug(VB_GPIO, "GPIO %s triggered.  Value:  %d\n", pin->name.c_str(), value);
    if (hasCallback) {
        callback(value);
    } else {
        const Json::Value& action = value ? risingAction : fallingAction;
        // An edge without a command runs nothing, but its level is still recorded below.
        if (!commandOf(action).empty()) {
            try {
                CommandManager::INSTANCE.run(action);
            } catch (const std::exception& e) {
                // The failure goes no further than the log, and the change still counts as
                // handled, so the command is not tried again.
                LogErr(VB_GPIO, "The command of GPIO %s failed: %s\n", pin->name.c_str(), e.what());
            }
        }
    }
    lastValue = pendingValue = value;
    // The time was taken before the action ran, so a slow action uses up part of the debounce
    // interval.
    lastTriggerTime = t;
}

std::shared_ptr<httpserver::http_response> GPIOManager::render_GET(const httpserver::http_request& req) {
    const std::vector<std::string>& pieces = req.get_path_pieces();
    if (pieces.size() != 1 || pieces[0] != "gpio") {
        return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
    }
    // With list=true the reply is an array of pin names, as the command's "pin" argument asks for;
    // otherwise it holds each pin's JSON description.
    const bool list = req.get_arg("list") == "true";
    Json::Value result(Json::arrayValue);
    for (const std::string& name : PinCapabilities::getPinNames()) {
        if (list) {
            result.append(name);
        } else {
            result.append(PinCapabilities::getPinByName(name).toJSON());
        }
    }
    return std::make_shared<httpserver::string_response>(SaveJsonToString(result, ""), 200, "application/json");
}

ZUVGPIOCommand::ZUVGPIOCommand() : Command("GPIO") {
    args.emplace_back("pin", "string", "Pin");
    args.back().contentListUrl = "api/gpio?list=true";
    args.emplace_back("on", "bool", "On");
}

std::unique_ptr<Command::Result> ZUVGPIOCommand::run(const std::vector<std::string>& a) {
    if (a.size() != 2) {
        return std::make_unique<ErrorResult>("Invalid number of arguments. GPIO needs two arguments.");
    }
    const PinCapabilities* pin = PinCapabilities::getPinByName(a[0]).ptr();
    if (!pin) {
        return std::make_unique<ErrorResult>("No Pin Named " + a[0]);
    }
    pin->configPin("gpio", true);
    // Only "true" and "1" switch the pin on; any other text switches it off.
    pin->setValue(a[1] == "true" || a[1] == "1");
    return std::make_unique<Result>("OK");
}

// Returns 0 once the pin is set up, and 1 for an unknown mode or a pin without PWM.
int SetupExtGPIO(int gpio, const std::string& mode) {
    const PinCapabilities& pin = PinCapabilities::getPinByGPIO(gpio);
    if (mode == "Output") {
        LogDebug(VB_GPIO, "GPIO %d set to Output mode\n", gpio);
        pin.configPin("gpio", true);
        return 0;
    }
    if (mode == "Input") {
        LogDebug(VB_GPIO, "GPIO %d set to Input mode\n", gpio);
        pin.configPin("gpio", false);
        return 0;
    }
    if (mode == "SoftPWM") {
        LogDebug(VB_GPIO, "GPIO %d set to SoftPWM mode\n", gpio);
        if (pin.supportPWM()) {
            // This period goes with the factor of 100 in ExtGPIO: 25 percent becomes 2500 of
            // 10000. Change both together.
            pin.setupPWM(10000);
            return 0;
        }
        LogDebug(VB_GPIO, "GPIO %d does not support PWM\n", gpio);
        return 1;
    }
    LogDebug(VB_GPIO, "GPIO %d invalid mode %s\n", gpio, LogExcerpt(mode).c_str());
    return 1;
}

// Configures nothing, so the pin must already be in the given mode, as SetupExtGPIO leaves it.
// "Input" returns the level, the other modes return 0, and -1 means a bad mode or value.
int ExtGPIO(int gpio, const std::string& mode, int value) {
    const PinCapabilities& pin = PinCapabilities::getPinByGPIO(gpio);
    if (mode == "Output") {
        pin.setValue(value != 0);
        return 0;
    }
    if (mode == "Input") {
        return pin.getValue();
    }
    if (mode == "SoftPWM") {
        // A percentage of the period; anything else arrives from a socket or
        // a packet and would overflow the scaling.
        if (value < 0 || value > 100) {
            LogWarn(VB_GPIO, "GPIO %d SoftPWM value %d is outside 0-100\n", gpio, value);
            return -1;
        }
        pin.setPWMValue(value * 100);
        return 0;
    }
    LogDebug(VB_GPIO, "GPIO %d invalid mode %s\n", gpio, LogExcerpt(mode).c_str());
    return -1;
}
