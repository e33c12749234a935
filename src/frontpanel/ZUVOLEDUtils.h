#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DisplayBusHandshake.h"
#include "PanelSeams.h"
#include "SystemHandles.h"

class OLEDPage;
class PinCapabilities;

// What the front panel reaches outside itself; each has one production
// implementation and tests hand in their own.
struct PanelEnvironment {
    std::shared_ptr<PanelClock> clock;
    std::shared_ptr<PanelGpio> gpio;
    // The shared record's name.
    std::string recordName = "zuvoled";
    // Makes the first page (the status page in the program).
    std::function<std::unique_ptr<OLEDPage>()> makeStatusPage;
};

// The front panel's core: the bus hand-over with the daemon, the control
// pin of the display bus, the keys from gpio.json and the cape's inputs,
// and the one-thread main loop that turns key events into actions for the
// current page, runs the pages' periodic work and blanks the display when
// idle.
class ZUVOLEDUtils {
public:
    class InputAction {
    public:
        class Action {
        public:
            Action(const std::string& a, int min, int max, uint64_t repeat) :
                action(a),
                minValue(min),
                maxValue(max),
                repeatInterval(repeat) {}
            virtual ~Action() = default;
            virtual bool checkAction(int value, uint64_t now);

            std::string action;
            int minValue;
            int maxValue;
            uint64_t repeatInterval;
            uint64_t nextAllowed = 0;
        };

        virtual ~InputAction() = default;
        // The action that fires for this input's value, or "".
        virtual const std::string& checkAction(int value, uint64_t now);

        std::string pin;
        std::string mode;
        int fd = -1;
        int pollIndex = -1;
        std::vector<std::unique_ptr<Action>> actions;
        std::unique_ptr<PanelLine> line;
        int gpioChip = 0;
        int gpioLine = 0;
        int kernelGpio = 0;
        // An analogue input's value file, kept open.
        FileDescriptor valueFile;
        // An input whose line gives no edge events: its level is read on
        // every pass and an action fires only when it changes.
        bool pollLevel = false;
        int lastLevel = -1;
    };

    explicit ZUVOLEDUtils(PanelEnvironment env);
    ~ZUVOLEDUtils();
    ZUVOLEDUtils(const ZUVOLEDUtils&) = delete;
    ZUVOLEDUtils& operator=(const ZUVOLEDUtils&) = delete;

    // Maps the record, drives the control pin, brings the display up (unless
    // the daemon holds the bus) and reads the input files; false with a
    // message when there is nothing to show and nothing to read.
    bool start(int ledType);
    // start, then passes until a signal; the exit status: 1 when a display
    // was asked for but there is neither it nor a key (0 when none was asked
    // for), else that of the signal.
    int run(int ledType);
    void runPass();
    void cleanup();

    // Set by the signal handlers; the loop ends with status 1 (SIGINT) or 0.
    static std::atomic<int> stopSignal;

    bool setupControlPin(const std::string& path);
    void setInputFlag(const std::string& name);
    PanelChip* getChip(const std::string& name);
    PanelChip* getChipByNumber(int number);
    std::unique_ptr<InputAction> configureGPIOPin(const std::string& pin, const std::string& mode,
                                                  const std::string& edge);
    bool parseInputActionFromGPIO(const std::string& path);
    bool parseInputActions(const std::string& path);
    static bool checkStatusAbility();

    int getInputFlags() const noexcept { return inputFlags; }
    const std::vector<std::unique_ptr<InputAction>>& getInputs() const noexcept { return inputs; }
    DisplayBusHandshake& record() noexcept { return handshake; }
    int getLedType() const noexcept { return ledType; }
    OLEDPage* getStatusPage() const noexcept { return statusPage.get(); }

private:
    void releaseBus();
    void takeBusBack();
    void drivePin(bool high);
    bool bringDisplayUp();
    std::string readAction(InputAction& input, const std::vector<pollfd>& fds);

    PanelEnvironment env;
    DisplayBusHandshake handshake;
    std::vector<std::unique_ptr<PanelChip>> chips;
    int ledType = 0;
    bool displayReady = false;
    std::unique_ptr<OLEDPage> statusPage;
    std::vector<std::unique_ptr<InputAction>> inputs;
    int inputFlags = 0;
    std::string controlPin;
    bool needPoll = false;
    uint64_t now = 0;
    uint64_t lastAction = 0;
    uint64_t lastIteration = 0;
};

// An input whose pin is a libgpiod line of another chip: its level is read
// on every pass. A key repeats its action while the pin stays away from the
// level remembered at start, and nothing fires when it returns.
class GPIOQueryPinAction : public ZUVOLEDUtils::InputAction {
public:
    const std::string& checkAction(int value, uint64_t now) override;

    int lastValue = 0;
    const PinCapabilities* queryPin = nullptr;
};

// One button on a line of an expander chip, read when the expander's
// interrupt line reports an event.
class GPIODExtenderAction : public ZUVOLEDUtils::InputAction::Action {
public:
    GPIODExtenderAction(const std::string& a, std::unique_ptr<PanelLine> l) :
        Action(a, 0, 0, 100000),
        line(std::move(l)) {}
    ~GPIODExtenderAction() override;
    bool checkAction(int value, uint64_t now) override;

    std::unique_ptr<PanelLine> line;
};

// "config/gpio.json", "tmp/cape-inputs.json"... below the media directory
// the front panel always uses (/home/zuv/media below the system root).
std::string PanelMediaPath(const std::string& suffix);
