/*
 * Runs the front panel: it sets up display and keys, turns key input into named actions for the
 * current page, and blanks the display when idle. start finds the control pin, brings the display
 * up and fills inputs from two key files; run then repeats runPass until a stop signal is stored.
 * The display bus is shared with the daemon through the handshake, and runPass gives it up on a
 * release request and takes it back when the request ends. Keys arrive as edge events, polled
 * levels or analogue values, and readAction reduces them to an action name, empty for no key.
 */
#include "ZUVOLEDUtils.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <json/value.h>

#include "JsonFieldReader.h"
#include "OLEDPage.h"
#include "PanelBoard.h"
#include "PinCapabilities.h"
#include "SystemRoot.h"
#include "common.h"

namespace {

// checkAction returns a reference, so "no action" needs a string that outlives the call.
const std::string NO_ACTION;
// These are compared with or added to times from env.clock, so they share its unit: the least time
// between page iterations, the least time between two accepted keys, the idle time before
// blanking, and the pause before one action may fire again.
constexpr uint64_t ITERATION_PERIOD = 1000000;
constexpr uint64_t ACTION_GAP = 70000;
constexpr uint64_t IDLE_BLANK = 180000000;
constexpr uint64_t GPIO_REPEAT = 100000;
constexpr uint64_t AIN_REPEAT = 250000;
const char* CONSUMER = "ZUVOLED";

struct KeyFlag {
    const char* name;
    int flag;
};
// "Test/Down" is 0x10 and 0x02 together, so such a key counts as Down as well. Up, Down, Back and
// Enter make up 0x0F, the mask start tests for four-key control.
const KeyFlag KEY_FLAGS[] = { { "Up", 0x01 },    { "Down", 0x02 }, { "Back", 0x04 },
                              { "Enter", 0x08 }, { "Test", 0x10 }, { "Test/Down", 0x12 } };

// The configuration file as JSON; a missing file is quietly nothing, a
// broken one is reported.
bool loadConfig(const std::string& path, Json::Value& root) {
    if (!FileExists(path)) {
        return false;
    }
    if (!LoadJsonFromFile(path, root)) {
        printf("Could not read %s: not valid JSON, its keys are ignored\n", path.c_str());
        return false;
    }
    return true;
}

// A member that is an array, or an empty one.
const Json::Value& arrayMember(const Json::Value& v, const char* key) {
    // Static because a reference to it is returned. Otherwise the result refers into v, which must
    // then outlive its use.
    static const Json::Value EMPTY(Json::arrayValue);
    // jsoncpp's find works on an object or null only, so other types are turned away first.
    if (!v.isObject()) {
        return EMPTY;
    }
    const Json::Value* m = v.find(key, key + strlen(key));
    return m && m->isArray() ? *m : EMPTY;
}

// "args"[0] of an edge bound to the front panel, or "" for other edges.
std::string navigationAction(const Json::Value& entry, const char* edge) {
    // Each test guards the next: isMember and the lookup by name need an object, and so does the
    // reader below.
    if (!entry.isObject() || !entry.isMember(edge) || !entry[edge].isObject()) {
        return "";
    }
    JsonFieldReader r(entry[edge]);
    if (r.getString("command") != "OLED Navigation") {
        return "";
    }
    const Json::Value& args = arrayMember(entry[edge], "args");
    if (args.empty() || !args[0].isString() || args[0].asString().empty()) {
        printf("An \"OLED Navigation\" %s edge names no action, skipped\n", edge);
        return "";
    }
    return args[0].asString();
}

// A key on a pin that is no line of a GPIO chip (a file-backed pin): its
// level is read through the pin on every pass, as the daemon reads such
// pins.
class PinLevelLine : public PanelLine {
public:
    explicit PinLevelLine(const PinCapabilities& p) : pin(p) {}
    int eventDescriptor() override { return -1; }
    bool readEvent() override { return false; }
    int getValue() override { return pin.getValue(); }

private:
    // Not owned: the pin must outlive this line.
    const PinCapabilities& pin;
};

} // namespace

// 0 while the panel runs, otherwise the number of the signal that ends it. run looks at it between
// passes, so a pass under way is finished first, and derives the exit code from it.
std::atomic<int> ZUVOLEDUtils::stopSignal{ 0 };

std::string PanelMediaPath(const std::string& suffix) {
    return SystemPath("/home/zuv/media/" + suffix);
}

// Both bounds belong to the range, but now must be strictly later than nextAllowed. After firing
// at 500000 with an interval of 100000, a call at 600000 is refused and one at 600001 fires. A
// refused call does not lengthen the pause.
bool ZUVOLEDUtils::InputAction::Action::checkAction(int value, uint64_t now) {
    if (value < minValue || value > maxValue || now <= nextAllowed) {
        return false;
    }
    nextAllowed = now + repeatInterval;
    return true;
}

// The first action that accepts the value wins, in the order they were added. An action still in
// its repeat pause refuses, so a later one with an overlapping range can fire in its place.
const std::string& ZUVOLEDUtils::InputAction::checkAction(int value, uint64_t now) {
    for (auto& a : actions) {
        if (a->checkAction(value, now)) {
            return a->action;
        }
    }
    return NO_ACTION;
}

const std::string& GPIOQueryPinAction::checkAction(int, uint64_t now) {
    // The value passed in is ignored, as the pin is read here; readAction passes 0 for inputs
    // without a descriptor. With no pin, v equals lastValue and nothing fires.
    const int v = queryPin ? queryPin->getValue() : lastValue;
    if (v == lastValue) {
        return NO_ACTION;
    }
    printf("Val %d     LastVal: %d\n", v, lastValue);
    for (auto& a : actions) {
        if (a->checkAction(v, now)) {
            return a->action;
        }
    }
    lastValue = v;
    return NO_ACTION;
}

GPIODExtenderAction::~GPIODExtenderAction() {
    printf("Release %s\n", action.c_str());
}

// The value passed in is the level of the pin the input is on. It does not tell which key was
// pressed, so each action reads its own expander line. A missing line or failed read is negative
// and is refused before the range test.
bool GPIODExtenderAction::checkAction(int, uint64_t now) {
    const int v = line ? line->getValue() : -1;
    return v >= 0 && Action::checkAction(v, now);
}

ZUVOLEDUtils::ZUVOLEDUtils(PanelEnvironment e) : env(std::move(e)) {
    // Filled in only where the caller gave none, so the rest of the class can use clock and gpio
    // without testing them.
    if (!env.clock) {
        env.clock = MakeSystemPanelClock();
    }
    if (!env.gpio) {
        env.gpio = MakeGpiodPanelGpio();
    }
    // Slots 0 to 9 belong to chips opened by number; getChip appends chips opened by name behind
    // them.
    chips.resize(10);
}

ZUVOLEDUtils::~ZUVOLEDUtils() {
    // The check captures this object, so it is withdrawn first. The current page is unset before
    // statusPage is destroyed, since it may be that very page.
    OLEDPage::SetBusClaimCheck(nullptr);
    cleanup();
    if (OLEDPage::GetCurrentPage()) {
        OLEDPage::SetCurrentPage(nullptr);
    }
    OLEDPage::DeleteHiddenPages();
    statusPage.reset();
}

void ZUVOLEDUtils::cleanup() {
    // The inputs hold lines requested from the chips, so they go before the chips. The slots are
    // emptied, not removed, which keeps the indexes in getChipByNumber valid.
    inputs.clear();
    for (auto& c : chips) {
        c.reset();
    }
}

void ZUVOLEDUtils::setInputFlag(const std::string& name) {
    for (const auto& k : KEY_FLAGS) {
        if (name == k.name) {
            inputFlags |= k.flag;
        }
    }
}

PanelChip* ZUVOLEDUtils::getChipByNumber(int number) {
    if (number < 0 || number >= 10) {
        return nullptr;
    }
    // Opened on first use and then shared by the pins on that chip. A failed open leaves the slot
    // empty, so the next call tries again.
    if (!chips[number]) {
        chips[number] = env.gpio->openChip(std::to_string(number));
    }
    return chips[number].get();
}

PanelChip* ZUVOLEDUtils::getChip(const std::string& name) {
    // Chips opened by number are searched as well, by label or name, so that one already open is
    // reused.
    for (auto& c : chips) {
        if (c && (c->label() == name || c->name() == name)) {
            return c.get();
        }
    }
    auto chip = env.gpio->openChip(name);
    if (!chip) {
        return nullptr;
    }
    // The vector may move its pointers when it grows, but the chips themselves stay where they
    // are, so pointers handed out earlier remain valid.
    chips.push_back(std::move(chip));
    return chips.back().get();
}

void ZUVOLEDUtils::drivePin(bool high) {
    const PinCapabilities& pin = PinCapabilities::getPinByName(controlPin);
    if (!pin.ptr()) {
        return;
    }
    pin.configPin("gpio", true);
    pin.setValue(high);
}

bool ZUVOLEDUtils::setupControlPin(const std::string& path) {
    Json::Value root;
    if (!loadConfig(path, root) || !root.isObject() || !root["controls"].isObject()) {
        return false;
    }
    JsonFieldReader r(root["controls"]);
    std::string name = r.getString("I2CEnable");
    if (name.empty()) {
        return false;
    }
    if (!PinCapabilities::getPinByName(name).ptr()) {
        printf("Control pin %s does not exist on this board, not used\n", name.c_str());
        return false;
    }
    // Stored only once the pin is known to exist, because releaseBus and takeBusBack drive it
    // whenever the name is not empty. It goes high at once, so the bus is enabled before start
    // sets up the display.
    controlPin = name;
    printf("Using control pin %s\n", controlPin.c_str());
    drivePin(true);
    return true;
}

// Null means the pin's keys cannot be used. Otherwise the input is a query pin that reads itself,
// a level-polled pin, or an edge-watched line with a descriptor. It may also come back with
// neither line nor descriptor, and the caller then tries plain level reading.
std::unique_ptr<ZUVOLEDUtils::InputAction>
ZUVOLEDUtils::configureGPIOPin(const std::string& pinName, const std::string& mode, const std::string& edge) {
    const PinCapabilities& pin = PinCapabilities::getPinByName(pinName);
    if (!pin.ptr()) {
        printf("Pin %s does not exist on this board, its keys are not used\n", pinName.c_str());
        return nullptr;
    }
    pin.configPin(mode, false);
    if (pin.ptr()->isGPIOD()) {
        auto query = std::make_unique<GPIOQueryPinAction>();
        // The level at start is the baseline, so a key already held then is not taken for a
        // change.
        query->lastValue = pin.getValue();
        query->queryPin = pin.ptr();
        query->pin = pinName;
        query->mode = mode;
        query->kernelGpio = static_cast<int>(pin.kernelGpio);
        query->fd = -1;
        return query;
    }
    auto input = std::make_unique<InputAction>();
    input->pin = pinName;
    input->mode = mode;
    input->kernelGpio = static_cast<int>(pin.kernelGpio);
    input->gpioChip = pin.gpioChip;
    input->gpioLine = pin.gpioLine;
    PanelChip* chip = getChipByNumber(pin.gpioChip);
    // Without a chip, a pin that does not support gpiod is read through the pin itself. One that
    // does support it should have had a chip, and is given up below.
    if (!chip && !pin.supportsGpiod()) {
        input->line = std::make_unique<PinLevelLine>(pin);
        input->pollLevel = true;
        input->lastLevel = input->line->getValue();
        return input;
    }
    if (!chip) {
        printf("Could not open gpio chip %d for pin %s, its keys are not used\n", pin.gpioChip, pinName.c_str());
        return nullptr;
    }
    // The line requested here is not kept: it is released at the end of the condition, before the
    // same offset is requested for edges. A failure is only reported, as the edge request decides
    // what happens next.
    if (!chip->requestInput(pin.gpioLine, CONSUMER)) {
        printf("Could not config line as input.  Line %d    Offset: %d   Value:%d\n", pin.gpioLine, pin.gpioLine,
               pin.getValue());
    }
    PanelEdges edges = edge == "falling"  ? PanelEdges::Falling
                       : edge == "rising" ? PanelEdges::Rising
                                          : PanelEdges::Both;
    input->line = chip->requestEdges(pin.gpioLine, edges, CONSUMER);
    if (!input->line) {
        printf("Could not config line edge for line %d\n", pin.gpioLine);
    }
    input->fd = input->line ? input->line->eventDescriptor() : -1;
    return input;
}

// The result does not say whether the file was read. True means that an input without a descriptor
// was added, which start turns into the shorter wait in runPass.
bool ZUVOLEDUtils::parseInputActionFromGPIO(const std::string& path) {
    Json::Value root;
    if (!loadConfig(path, root)) {
        return false;
    }
    if (!root.isArray()) {
        printf("%s is not a list of inputs, its keys are ignored\n", path.c_str());
        return false;
    }
    bool result = false;
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value& entry = root[i];
        if (!entry.isObject()) {
            continue;
        }
        JsonFieldReader r(entry);
        const bool enabled = r.getBool("enabled");
        std::string mode = r.getString("mode");
        const std::string pin = r.getString("pin");
        if (!r.ok()) {
            printf("Skipping input %u of %s: %s\n", i, path.c_str(), r.error().c_str());
            continue;
        }
        if (!enabled) {
            continue;
        }
        if (mode.empty()) {
            mode = "gpio";
        }
        std::string edge;
        const std::string fallingAction = navigationAction(entry, "falling");
        if (!fallingAction.empty()) {
            edge = "falling";
            setInputFlag(fallingAction);
        }
        const std::string risingAction = navigationAction(entry, "rising");
        if (!risingAction.empty()) {
            // An entry with actions on both edges ends up as "both", for which configureGPIOPin
            // watches both directions.
            edge = edge == "falling" ? "both" : "rising";
            setInputFlag(risingAction);
        }
        // Tested before the pin is configured, so an entry that has no front panel action leaves
        // its pin untouched.
        if (edge.empty()) {
            continue;
        }
        auto input = configureGPIOPin(pin, mode, edge);
        if (!input) {
            continue;
        }
        // A query pin also has no line and no descriptor, but it reads its level itself and needs
        // no replacement line.
        if (!input->line && input->fd == -1 && !dynamic_cast<GPIOQueryPinAction*>(input.get())) {
            // No edge events on this line: read its level every pass instead.
            PanelChip* chip = getChipByNumber(input->gpioChip);
            input->line = chip ? chip->requestInput(input->gpioLine, CONSUMER) : nullptr;
            if (!input->line) {
                printf("Pin %s can be neither watched nor read, its keys are not used\n", pin.c_str());
                continue;
            }
            input->pollLevel = true;
            input->lastLevel = input->line->getValue();
        }
        for (const std::string* a : { &risingAction, &fallingAction }) {
            if (a->empty()) {
                continue;
            }
            printf("Configuring pin %s as input of type %s   (mode: %s, gpio: %d,  file: %d)\n", pin.c_str(),
                   a->c_str(), mode.c_str(), input->kernelGpio, input->fd);
            // A rising edge leaves the line at 1 and a falling one at 0. With that level as both
            // minimum and maximum, the level read after an event picks the matching action.
            const int level = a == &risingAction ? 1 : 0;
            input->actions.push_back(std::make_unique<InputAction::Action>(*a, level, level, GPIO_REPEAT));
        }
        if (input->fd == -1) {
            result = true;
        }
        inputs.push_back(std::move(input));
    }
    fflush(stdout);
    return result;
}

bool ZUVOLEDUtils::parseInputActions(const std::string& path) {
    Json::Value root;
    if (!loadConfig(path, root)) {
        return false;
    }
    const Json::Value& list = arrayMember(root, "inputs");
    bool result = false;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& entry = list[i];
        if (!entry.isObject()) {
            printf("Skipping input %u of %s: not an object\n", i, path.c_str());
            continue;
        }
        JsonFieldReader r(entry);
        const std::string pinName = r.getString("pin");
        const std::string mode = r.getString("mode");
        if (!r.ok()) {
            printf("Skipping input %u of %s: %s\n", i, path.c_str(), r.error().c_str());
            continue;
        }
        // Inputs from config/gpio.json are already in the list, as start parses that file first. A
        // pin named in both files keeps its first set-up, and so does one listed twice here.
        InputAction* existing = nullptr;
        for (auto& in : inputs) {
            if (in->pin == pinName) {
                existing = in.get();
            }
        }
        if (existing) {
            printf("Skipping %s.  Already configured for actions: ", pinName.c_str());
            for (auto& a : existing->actions) {
                printf("%s ", a->action.c_str());
            }
            printf("\n");
            continue;
        }
        auto input = std::make_unique<InputAction>();
        input->pin = pinName;
        input->mode = mode;
        if (mode == "ain") {
            const int channel = r.getInt("input", 0, 0, 255);
            char file[128];
            snprintf(file, sizeof file, "/sys/bus/iio/devices/iio:device0/in_voltage%d_raw", channel);
            if (!r.ok()) {
                printf("Skipping analogue input %s: %s\n", pinName.c_str(), r.error().c_str());
                continue;
            }
            // Kept open for the life of the input; readAction seeks back to the start before each
            // read.
            input->valueFile.reset(open(SystemPath(file).c_str(), O_RDONLY | O_CLOEXEC));
            if (!input->valueFile.valid()) {
                continue;
            }
            const Json::Value& acts = arrayMember(entry, "actions");
            for (Json::ArrayIndex k = 0; k < acts.size(); ++k) {
                if (!acts[k].isObject()) {
                    continue;
                }
                JsonFieldReader ar(acts[k]);
                const std::string action = ar.getString("action");
                const int lo = ar.getInt("minValue");
                const int hi = ar.getInt("maxValue");
                if (!ar.ok() || action.empty()) {
                    printf("Skipping an action of analogue input %s: %s\n", pinName.c_str(),
                           ar.ok() ? "no action name" : ar.error().c_str());
                    continue;
                }
                printf("Configuring AIN input of type %s  with range %d-%d\n", action.c_str(), lo, hi);
                input->actions.push_back(std::make_unique<InputAction::Action>(action, lo, hi, AIN_REPEAT));
                setInputFlag(action);
            }
            inputs.push_back(std::move(input));
            // An analogue value raises no event to wait for, so the passes have to come at the
            // shorter interval.
            result = true;
            continue;
        }
        // A search rather than a comparison, so modes that merely contain "gpio" are accepted too
        // and handed to configPin whole.
        if (mode.find("gpio") == std::string::npos) {
            continue;
        }
        const std::string edge = r.getString("edge");
        const std::string type = r.getString("type");
        const PinCapabilities& pin = PinCapabilities::getPinByName(pinName);
        if (!pin.ptr()) {
            printf("Pin %s does not exist on this board, its keys are not used\n", pinName.c_str());
            continue;
        }
        pin.configPin(mode, false);
        input->kernelGpio = static_cast<int>(pin.kernelGpio);
        input->gpioChip = pin.gpioChip;
        input->gpioLine = pin.gpioLine;
        PanelChip* chip = getChipByNumber(pin.gpioChip);
        if (!chip && pin.supportsGpiod()) {
            printf("Could not open gpio chip %d for pin %s, its keys are not used\n", pin.gpioChip, pinName.c_str());
            continue;
        }
        bool levelOnly = true; // no edge events: the level is read on every pass
        if (chip) {
            if (!chip->requestInput(pin.gpioLine, CONSUMER)) {
                printf("Could not config line as input\n");
            }
            // Anything but "falling" counts as rising. The level chosen for a plain key further
            // down follows the same rule, and the two must stay in step, or the level read after
            // an event would never match the action.
            input->line = chip->requestEdges(pin.gpioLine, edge == "falling" ? PanelEdges::Falling : PanelEdges::Rising,
                                             CONSUMER);
            if (input->line) {
                input->fd = input->line->eventDescriptor();
                levelOnly = false;
            } else {
                printf("Could not config line edge\n");
                // Without edge events the line is requested again as a plain input, and levelOnly
                // stays true so that it is polled.
                input->line = chip->requestInput(pin.gpioLine, CONSUMER);
            }
        } else {
            // A file-backed pin is no chip's line.
            input->line = std::make_unique<PinLevelLine>(pin);
        }
        if (!input->line) {
            printf("Pin %s can be neither watched nor read, its keys are not used\n", pinName.c_str());
            continue;
        }
        // The present level is recorded first, so that only a later change counts as a key.
        if (levelOnly) {
            input->pollLevel = true;
            input->lastLevel = input->line->getValue();
            result = true;
        }
        // Here the pin only signals that something changed on an expander chip. The keys are lines
        // of that chip, each becoming an action with a line of its own.
        if (type == "gpiod") {
            const std::string chipName = r.getString("chip");
            PanelChip* expander = chipName.empty() ? nullptr : getChip(chipName);
            if (!expander) {
                printf("Could not find gpio chip for %s\n", pinName.c_str());
            } else {
                const Json::Value& acts = arrayMember(entry, "actions");
                for (Json::ArrayIndex k = 0; k < acts.size(); ++k) {
                    if (!acts[k].isObject()) {
                        continue;
                    }
                    JsonFieldReader ar(acts[k]);
                    const std::string action = ar.getString("action");
                    const int lineNumber = ar.getInt("line", -1, 0, INT_MAX);
                    // A missing line number arrives as the default -1, so the test for negative
                    // numbers catches that case as well. It also makes the cast to unsigned below
                    // harmless.
                    if (!ar.ok() || action.empty() || lineNumber < 0) {
                        printf("Skipping an expander action of %s: %s\n", pinName.c_str(),
                               ar.ok() ? "no action or line" : ar.error().c_str());
                        continue;
                    }
                    if (static_cast<unsigned>(lineNumber) >= expander->numLines()) {
                        continue;
                    }
                    auto line = expander->requestInput(lineNumber, CONSUMER);
                    if (!line) {
                        printf("Could not config line as input\n");
                        continue;
                    }
                    printf("Configuring pin %s as input of type %s   (chip: %s, gpio: %d)\n", pinName.c_str(),
                           action.c_str(), chipName.c_str(), lineNumber);
                    line->getValue();
                    setInputFlag(action);
                    // The action takes over the line, so it must not be used after this.
                    input->actions.push_back(std::make_unique<GPIODExtenderAction>(action, std::move(line)));
                }
            }
        } else if (!type.empty()) {
            printf("Configuring pin %s as input of type %s   (mode: %s, gpio: %d)\n", pinName.c_str(), type.c_str(),
                   mode.c_str(), input->kernelGpio);
            const int level = edge == "falling" ? 0 : 1;
            input->actions.push_back(std::make_unique<InputAction::Action>(type, level, level, GPIO_REPEAT));
            setInputFlag(type);
        }
        inputs.push_back(std::move(input));
    }
    fflush(stdout);
    return result;
}

bool ZUVOLEDUtils::checkStatusAbility() {
    return IsPocketBeagle();
}

// A display that cannot be set up changes ledType to 0, which start reads as having no display.
// displayReady is set in either case, so takeBusBack does not try the set-up a second time.
bool ZUVOLEDUtils::bringDisplayUp() {
    if (ledType != 0 && !OLEDPage::InitializeDisplay(ledType)) {
        printf("The display of LEDDisplayType %d could not be set up\n", ledType);
        ledType = 0;
    }
    displayReady = true;
    handshake.setDisplayBus(OLEDPage::GetI2CBus());
    return ledType != 0;
}

bool ZUVOLEDUtils::start(int type) {
    ledType = type;
    // Must come first, as the claim check and the release request below both read the record.
    handshake.map(env.recordName);
    // Pages that block on a request check the record themselves before
    // drawing: the daemon may have taken the bus meanwhile.
    OLEDPage::SetBusClaimCheck([this] { return handshake.releaseRequest() != 0; });
    const bool released = handshake.releaseRequest() != 0;
    setupControlPin(PanelMediaPath("tmp/cape-info.json"));
    if (released) {
        // The daemon holds the bus: keep off it until it gives it back.
        printf("The display bus is lent out, waiting for it before the display starts\n");
        if (!controlPin.empty()) {
            drivePin(false);
        }
        handshake.setDisplayOn(0);
        // displayReady remains false here, so takeBusBack does the set-up once the bus is free.
        OLEDPage::oledForcedOff = true;
    } else {
        bringDisplayUp();
        handshake.setDisplayOn(1);
    }
    const bool gpioPoll = parseInputActionFromGPIO(PanelMediaPath("config/gpio.json"));
    const bool capePoll = parseInputActions(PanelMediaPath("tmp/cape-inputs.json"));
    needPoll = gpioPoll || capePoll;
    // While the bus is lent out, ledType still holds the type asked for, so a display not yet set
    // up counts as present and the panel keeps running.
    if (inputs.empty() && ledType == 0) {
        if (type == 0) {
            printf("No display (LEDDisplayType 0) and no keys (\"OLED Navigation\" in config/gpio.json, "
                   "tmp/cape-inputs.json): nothing to do\n");
        } else {
            printf("No display and no keys: the front panel cannot run\n");
        }
        fflush(stdout);
        return false;
    }
    // Needs all four flags set, so it must wait until both key files are parsed. It comes before
    // the status page is made, so that page can already rely on it.
    OLEDPage::has4DirectionControls = (inputFlags & 0x0F) == 0x0F;
    if (env.makeStatusPage) {
        statusPage = env.makeStatusPage();
    }
    OLEDPage::SetCurrentPage(statusPage.get());
    now = env.clock->now();
    lastAction = env.clock->now();
    // Zero makes the first pass run the page's iteration without waiting a full period, once the
    // clock itself is past one.
    lastIteration = 0;
    return true;
}

// The order matters: the display is switched off while the bus is still ours, and only then is the
// bus disabled. The status page becomes current after oledForcedOff is set, so a page that checks
// the flag does not draw on the lent bus.
void ZUVOLEDUtils::releaseBus() {
    if (handshake.displayOn() != 0 && OLEDPage::oledType != OLEDPage::OLEDType::NONE) {
        OLEDPage::displayOff();
    }
    if (!controlPin.empty()) {
        printf("Disabling I2C Bus via pin: %s\n", controlPin.c_str());
        drivePin(false);
    }
    handshake.setDisplayOn(0);
    OLEDPage::oledForcedOff = true;
    OLEDPage::SetCurrentPage(statusPage.get());
}

// The reverse of releaseBus: the bus is enabled first, then drawing is allowed again, then the
// display is set up if that was put off at start. Only after that does the status page become
// current.
void ZUVOLEDUtils::takeBusBack() {
    if (!controlPin.empty()) {
        printf("Re-enabling I2C Bus via pin: %s\n", controlPin.c_str());
        drivePin(true);
    }
    OLEDPage::oledForcedOff = false;
    if (!displayReady) {
        bringDisplayUp();
    }
    handshake.setDisplayOn(1);
    OLEDPage::SetCurrentPage(statusPage.get());
    // Restarts the idle time, or the time the bus was lent out would count and could blank the
    // display at once.
    lastAction = now;
}

// Gives the name of the action the input calls for, or "" for none. The order of the tests
// matters: analogue and level-polled inputs are dealt with before the descriptor is looked at, so
// what remains with fd -1 reads its own level.
std::string ZUVOLEDUtils::readAction(InputAction& input, const std::vector<pollfd>& fds) {
    if (input.mode == "ain") {
        char buf[256];
        // Back to the start each time, as a second read would otherwise go on from the end of the
        // first.
        if (!input.valueFile.valid() || lseek(input.valueFile.get(), 0, SEEK_SET) < 0) {
            return "";
        }
        const ssize_t n = read(input.valueFile.get(), buf, sizeof buf - 1);
        // A failed or empty read is no key press.
        if (n <= 0) {
            return "";
        }
        buf[n] = '\0';
        char* end = nullptr;
        const long v = strtol(buf, &end, 10);
        // No digits were found, which is different from a reading of 0.
        if (end == buf) {
            return "";
        }
        return input.checkAction(static_cast<int>(v), now);
    }
    if (input.pollLevel) {
        const int level = input.line ? input.line->getValue() : -1;
        // Only a change counts, so a held key fires once. A failed read is negative and leaves
        // lastLevel as it was.
        if (level < 0 || level == input.lastLevel) {
            return "";
        }
        input.lastLevel = level;
        return input.checkAction(level, now);
    }
    if (input.fd == -1) {
        return input.checkAction(0, now);
    }
    // pollIndex is -1 for an input left out of this pass's poll, and is tested first so that it
    // never indexes fds.
    if (input.pollIndex < 0 || !(fds[input.pollIndex].revents & (POLLIN | POLLPRI))) {
        return "";
    }
    // The event must be taken off the line, or the next poll would return at once for the same
    // one. The level is then read separately and decides the action.
    if (!input.line || !input.line->readEvent()) {
        return "";
    }
    const int level = input.line->getValue();
    return level < 0 ? "" : input.checkAction(level, now);
}

void ZUVOLEDUtils::runPass() {
    // Done at the start of a pass, when no page method called from here is still running. A page
    // hidden by its own doAction is therefore not deleted beneath it.
    OLEDPage::DeleteHiddenPages();
    const int request = handshake.releaseRequest();
    // Acts only when the request and our own state differ, so the bus changes hands once for each
    // change of the request. Until the wait further down, now still holds the time taken in the
    // previous pass.
    if (OLEDPage::oledForcedOff && request == 0) {
        takeBusBack();
    } else if (!OLEDPage::oledForcedOff && request != 0) {
        releaseBus();
    }
    if (now > lastIteration + ITERATION_PERIOD) {
        bool on = handshake.displayOn() != 0;
        OLEDPage* page = OLEDPage::GetCurrentPage();
        // The page may change on, which is stored in the handshake afterwards. A true result
        // counts as activity and puts off the idle blanking.
        if (page && page->doIteration(on)) {
            lastAction = env.clock->now();
        }
        handshake.setDisplayOn(on ? 1 : 0);
        lastIteration = now;
    }
    // Without keys the pass ends here, before the idle test. The display is thus not blanked for
    // idleness, as there would be no key to wake it.
    if (inputs.empty()) {
        env.clock->sleep(1000000);
        now = env.clock->now();
        return;
    }
    std::vector<pollfd> fds;
    for (auto& in : inputs) {
        // The list is rebuilt on every pass, so the index is reset first; one from an earlier pass
        // could point at another input's entry.
        in->pollIndex = -1;
        if (in->mode == "ain" || in->pollLevel || in->fd < 0) {
            continue;
        }
        in->pollIndex = static_cast<int>(fds.size());
        fds.push_back({ in->fd, POLLIN | POLLPRI, 0 });
    }
    if (fds.empty()) {
        env.clock->sleep(100000);
    } else {
        // needPoll means that some inputs raise no events. The wait is cut to a tenth for them, so
        // that their values are looked at often enough.
        env.clock->poll(fds.data(), fds.size(), needPoll ? 100 : 1000);
    }
    now = env.clock->now();
    for (auto& in : inputs) {
        const std::string action = readAction(*in, fds);
        if (action.empty()) {
            continue;
        }
        const int displayOn = handshake.displayOn();
        const int request = handshake.releaseRequest();
        // While the bus is lent out the display counts as off, and only Test and Test/Down still
        // reach the page. With the display on, every action does.
        if (displayOn != 0 || (request != 0 && (action == "Test" || action == "Test/Down"))) {
            // A key that comes too soon is dropped, not kept for later: with the last action at
            // 1000000, one at 1070000 is ignored and one at 1070001 is taken.
            if (now > lastAction + ACTION_GAP) {
                printf("Action: %s\n", action.c_str());
                fflush(stdout);
                if (OLEDPage* page = OLEDPage::GetCurrentPage()) {
                    page->doAction(action);
                }
                // Zero lets the page's iteration run in the next pass instead of waiting out the
                // period.
                lastIteration = 0;
                lastAction = now;
            }
        } else if (request == 0) {
            // The first key after blanking only wakes the display.
            handshake.setDisplayOn(1);
            OLEDPage::SetCurrentPage(statusPage.get());
            lastIteration = 0;
            lastAction = now;
        }
    }
    if (lastAction + IDLE_BLANK < now && handshake.displayOn() != 0 && !OLEDPage::oledForcedOff) {
        // The status page is put back before the display goes off, so anything drawn by the change
        // comes first and the next key wakes the panel on that page.
        if (OLEDPage::GetCurrentPage() != statusPage.get()) {
            OLEDPage::SetCurrentPage(statusPage.get());
        }
        OLEDPage::displayOff();
        handshake.setDisplayOn(0);
    }
}

// The result is an exit code: 0 if nothing was asked for or the panel was stopped, 1 if a
// requested display could not be used and there are no keys, or if SIGINT ended the loop.
int ZUVOLEDUtils::run(int type) {
    if (!start(type)) {
        // A display that was asked for and is not there is a failure;
        // nothing asked for is not.
        return type == 0 ? 0 : 1;
    }
    while (stopSignal.load() == 0) {
        runPass();
    }
    const int sig = stopSignal.load();
    // Lines and chips are released as soon as the loop ends; the pages remain until the destructor
    // runs.
    cleanup();
    OLEDPage::displayOff();
    return sig == SIGINT ? 1 : 0;
}
