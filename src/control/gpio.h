#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <json/value.h>

#include "Commands.h"
#include "GPIOLines.h"
#include "Reactor.h"
#include "http_resource.h"

class PinCapabilities;

// The GPIO inputs: pins listed in config/gpio.json run a command when their
// level rises and another when it falls, and pins other parts of the daemon
// watch get a callback instead; both with a 100 ms debounce. Also the
// "/gpio" resource listing the board's pins.
//
// Threads: set-up, edge callbacks and CheckGPIOInputs (and so every command
// an input runs) are on the main-loop thread; render_GET runs on HTTP
// threads and reads only the pin list.
class GPIOManager : public httpserver::http_resource {
public:
    static GPIOManager INSTANCE;

    // Microseconds of a monotonic clock.
    using Clock = std::function<int64_t()>;

    // Without a line source the lines come from libgpiod; without a clock
    // the monotonic clock is used.
    explicit GPIOManager(std::unique_ptr<GPIOLineSource> lines = nullptr, Clock clock = Clock());
    ~GPIOManager() override;
    GPIOManager(const GPIOManager&) = delete;
    GPIOManager& operator=(const GPIOManager&) = delete;

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;

    // Once, before the main loop's first pass.
    void Initialize(Reactor& reactor);
    // Reads gpio.json, sets its inputs up and puts the edge descriptors of
    // every input (also those added by AddGPIOCallback) into the map.
    void SetupGPIOInput(Reactor& reactor);
    // Watches a pin: every debounced change calls callback(newValue) and no
    // command. Before Initialize only.
    void AddGPIOCallback(const PinCapabilities* pin, const std::function<bool(int)>& callback);
    // On every main-loop pass: polled inputs (read at most once every
    // POLL_INTERVAL_MICROS), and edges that came inside the debounce time.
    void CheckGPIOInputs();
    // Whether CheckGPIOInputs has work on later passes (polled inputs, an
    // edge still inside its debounce time): the main loop then keeps its
    // passes short instead of sleeping until its next deadline.
    bool NeedsPolling() const noexcept { return !pollStates.empty() || debouncePending; }
    static constexpr int64_t POLL_INTERVAL_MICROS = 20000;
    // Inputs gpio.json may enable; more are skipped with a warning (a board
    // has few pins, and each input costs the main loop).
    static constexpr int MAX_FILE_INPUTS = 256;
    // Releases the lines, closes the chips and frees the "GPIO" command
    // (after the command manager has let it go).
    void Cleanup();

    // One watched pin. Inputs live in lists so that the callbacks
    // registered for their descriptors keep pointing at them.
    class GPIOState {
    public:
        const PinCapabilities* pin = nullptr;
        int lastValue = 0;
        int64_t lastTriggerTime = 0;
        int pendingValue = 0;
        std::unique_ptr<GPIOEdgeLine> line;
        int eventDescriptor = -1;
        Json::Value fallingAction;
        Json::Value risingAction;
        std::function<bool(int)> callback;
        bool hasCallback = false;

        void doAction(int value, int64_t now);
    };

private:
    void addState(GPIOState&& state);
    void onEdge(GPIOState& state);
    int64_t now() const;

    std::unique_ptr<GPIOLineSource> lines;
    Clock clock;
    // "GPIO" is registered (owned by the command manager) while the board
    // has pins.
    bool gpioCommandAdded = false;
    std::list<GPIOState> pollStates;
    std::list<GPIOState> eventStates;
    bool debouncePending = false;
    int64_t lastPollTime = 0;
    bool polledOnce = false;
};

// "GPIO": drives an output pin by name.
class ZUVGPIOCommand : public Command {
public:
    ZUVGPIOCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// External GPIO pins driven through the command socket, by kernel GPIO
// number; modes "Output", "Input" and "SoftPWM".
int SetupExtGPIO(int gpio, const std::string& mode);
int ExtGPIO(int gpio, const std::string& mode, int value);
