// The GPIO inputs on pins of a board made up for the test, whose lines come
// through a stand-in line source: each edge line is a pipe the test writes
// edges into, read by the manager's descriptor callback as the main loop
// would. The clock is the test's, so the 100 ms debounce is exact.
#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PinCapabilities.h"
#include "Warnings.h"
#include "gpio.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

// A pin whose level the test sets; it may have PWM.
class FakePin : public PinCapabilitiesFluent<FakePin> {
public:
    FakePin(const std::string& n, uint32_t k, bool gpiod) : PinCapabilitiesFluent(n, k), gpiod(gpiod) {}
    int configPin(const std::string& mode, bool out) const override {
        configured.push_back(mode + (out ? " out" : " in"));
        return 0;
    }
    bool supportsGpiod() const override { return gpiod; }
    int getValue() const override {
        ++reads;
        return value;
    }
    void setValue(bool v) const override { value = v ? 1 : 0; }
    int setupPWM(int period) const override {
        pwmPeriod = period;
        return 0;
    }
    void setPWMValue(int v) const override { pwmValue = v; }
    bool supportPWM() const override { return pwm != -1; }

    const bool gpiod;
    mutable int value = 0;
    mutable int reads = 0;
    mutable int pwmPeriod = -1;
    mutable int pwmValue = -1;
    mutable std::vector<std::string> configured;
};

// IN-1 to IN-3 (GPIO 1 to 3) have edge lines; POLL-1 (GPIO 4) is polled;
// PWM-1 (GPIO 5) has PWM.
class FakeBoard : public PinCapabilitiesProvider {
public:
    FakeBoard() {
        pins.emplace_back("IN-1", 1, true);
        pins.emplace_back("IN-2", 2, true);
        pins.emplace_back("IN-3", 3, true);
        pins.emplace_back("POLL-1", 4, false);
        pins.emplace_back("PWM-1", 5, false);
        pins.back().setPwm(0, 1);
    }
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override {
        for (const auto& p : pins) {
            if (p.name == name) {
                return p;
            }
        }
        return none;
    }
    const PinCapabilities& getPinByGPIO(int i) override {
        for (const auto& p : pins) {
            if (static_cast<int>(p.kernelGpio) == i) {
                return p;
            }
        }
        return none;
    }
    const PinCapabilities& getPinByUART(const std::string&) override { return none; }
    std::vector<std::string> getPinNames() override {
        std::vector<std::string> names;
        for (const auto& p : pins) {
            names.push_back(p.name);
        }
        return names;
    }
    FakePin& pin(const std::string& name) {
        return const_cast<FakePin&>(static_cast<const FakePin&>(getPinByName(name)));
    }

    std::deque<FakePin> pins;
    NoPinCapabilities none{ "-none-", 0 };
};

FakeBoard& board() {
    static FakeBoard* b = [] {
        auto* fake = new FakeBoard();
        PinCapabilities::InitGPIO("ZUVD", fake);
        return fake;
    }();
    return *b;
}

// An edge line on a pipe: the test writes 'r' or 'f' for an edge; the level
// is the one the test last set. It may claim another descriptor number.
class PipeLine : public GPIOEdgeLine {
public:
    explicit PipeLine(int claimed) : claimed(claimed) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            readEnd = fds[0];
            writeEnd = fds[1];
        }
    }
    ~PipeLine() override {
        close(readEnd);
        close(writeEnd);
    }
    int eventDescriptor() const override { return claimed == -2 ? readEnd : claimed; }
    bool readEdge(bool& rising) override {
        char c;
        if (read(readEnd, &c, 1) != 1) {
            return false;
        }
        rising = c == 'r';
        return true;
    }
    bool readValue(int& v) override {
        v = level;
        return true;
    }

    const int claimed;
    int readEnd = -1;
    int writeEnd = -1;
    int level = 0;
};

class FakeLines : public GPIOLineSource {
public:
    std::unique_ptr<GPIOEdgeLine> requestEdges(const PinCapabilities& pin, GPIOEdges edges) override {
        requested[pin.name] = edges;
        auto line = std::make_unique<PipeLine>(claimedDescriptor);
        lines[pin.name] = line.get();
        return line;
    }
    void closeChips() override { closed = true; }

    std::map<std::string, GPIOEdges> requested;
    std::map<std::string, PipeLine*> lines;
    int claimedDescriptor = -2; // -2: the pipe's own
    bool closed = false;
};

// Records the arguments it is run with.
class RecordCommand : public Command {
public:
    RecordCommand() : Command("Record") {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        runs().push_back(args.empty() ? "" : args[0]);
        return std::make_unique<Result>("OK");
    }
    static std::vector<std::string>& runs() {
        static std::vector<std::string> r;
        return r;
    }
};

constexpr int64_t MS = 1000;
constexpr int64_t T0 = 1000000;

class GPIOInputs : public ::testing::Test {
protected:
    void SetUp() override {
        clock = T0;
        board();
        for (auto& p : board().pins) {
            p.value = 0;
            p.configured.clear();
        }
        setZUVMediaDir(media.path());
        std::filesystem::create_directories(media.file("config"));
        static bool registered = false;
        if (!registered) {
            CommandManager::INSTANCE.addCommand(std::make_unique<RecordCommand>());
            registered = true;
        }
        RecordCommand::runs().clear();
        auto l = std::make_unique<FakeLines>();
        lines = l.get();
        manager = std::make_unique<GPIOManager>(std::move(l), [this] { return clock; });
    }
    void TearDown() override {
        manager->Cleanup();
        setZUVMediaDir("");
    }

    // Writes an edge into the pin's line and runs the callback of its
    // descriptor once the descriptor is readable, as the main loop does.
    void edge(const std::string& pin, bool rising, int64_t at) {
        clock = at;
        PipeLine* line = lines->lines.at(pin);
        line->level = rising ? 1 : 0;
        ASSERT_EQ(write(line->writeEnd, rising ? "r" : "f", 1), 1);
        pollfd p{ line->readEnd, POLLIN, 0 };
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_EQ(callbacks.count(line->eventDescriptor()), 1u);
        EXPECT_FALSE(callbacks[line->eventDescriptor()](line->eventDescriptor()));
    }
    void check(int64_t at) {
        clock = at;
        manager->CheckGPIOInputs();
    }

    zuvtest::TempDir media;
    FDCallbackMap callbacks;
    MapReactor reactor{ callbacks };
    FakeLines* lines = nullptr;
    std::unique_ptr<GPIOManager> manager;
    int64_t clock = T0;
};

// Edges 30 ms apart: the first acts at once; the second waits for the
// debounce time and then acts only when the level still differs.
TEST_F(GPIOInputs, SecondEdgeInsideTheDebounceActsOnlyOnTheLevelAfterIt) {
    struct Case {
        const char* what;
        bool levelReturns; // the line is back at 1 by the time the debounce ends
        std::vector<int> seen;
    };
    const Case cases[] = {
        { "stays low", false, { 1, 0 } },
        { "bounces back high", true, { 1 } },
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<int> seen;
        manager->AddGPIOCallback(&board().pin("IN-1"), [&](int v) {
            seen.push_back(v);
            return true;
        });
        manager->SetupGPIOInput(reactor);
        ASSERT_EQ(lines->requested.at("IN-1"), GPIOEdges::Both);
        edge("IN-1", true, T0 + 200 * MS);
        EXPECT_EQ(seen, std::vector<int>{ 1 }) << c.what;
        edge("IN-1", false, T0 + 230 * MS);
        check(T0 + 260 * MS);
        EXPECT_EQ(seen, std::vector<int>{ 1 }) << c.what;
        if (c.levelReturns) {
            lines->lines.at("IN-1")->level = 1;
        }
        check(T0 + 301 * MS);
        EXPECT_EQ(seen, c.seen) << c.what;
        check(T0 + 500 * MS);
        EXPECT_EQ(seen, c.seen) << c.what;
        TearDown();
        callbacks.clear();
    }
}

TEST_F(GPIOInputs, EdgeAtTheLastLevelOrBeforeTheFirstDebounceDoesNothingAtOnce) {
    std::vector<int> seen;
    manager->AddGPIOCallback(&board().pin("IN-2"), [&](int v) {
        seen.push_back(v);
        return false;
    });
    manager->SetupGPIOInput(reactor);
    edge("IN-2", false, T0 + 500 * MS);
    EXPECT_TRUE(seen.empty());
    // Within 100 ms of the set-up: remembered, and acted on after.
    SetUp();
    manager->AddGPIOCallback(&board().pin("IN-2"), [&](int v) {
        seen.push_back(v);
        return false;
    });
    callbacks.clear();
    manager->SetupGPIOInput(reactor);
    edge("IN-2", true, T0 + 50 * MS);
    EXPECT_TRUE(seen.empty());
    check(T0 + 101 * MS);
    EXPECT_EQ(seen, std::vector<int>{ 1 });
}

// Descriptor 0 is a descriptor like any other; a line without one is polled.
TEST_F(GPIOInputs, DescriptorZeroIsWatchedAndNoDescriptorMeansPolling) {
    lines->claimedDescriptor = 0;
    int calls = 0;
    manager->AddGPIOCallback(&board().pin("IN-3"), [&](int) { return ++calls > 0; });
    manager->SetupGPIOInput(reactor);
    ASSERT_EQ(callbacks.count(0), 1u);
    board().pin("IN-3").value = 1;
    check(T0 + 500 * MS);
    EXPECT_EQ(calls, 0) << "an event input is not polled";

    SetUp();
    callbacks.clear();
    lines->claimedDescriptor = -1;
    manager->AddGPIOCallback(&board().pin("IN-3"), [&](int) { return ++calls > 0; });
    manager->SetupGPIOInput(reactor);
    EXPECT_TRUE(callbacks.empty());
    board().pin("IN-3").value = 1;
    check(T0 + 500 * MS);
    EXPECT_EQ(calls, 1);
}

TEST_F(GPIOInputs, PolledChangeInsideTheDebounceIsReadAgainLater) {
    std::vector<int> seen;
    manager->AddGPIOCallback(&board().pin("POLL-1"), [&](int v) {
        seen.push_back(v);
        return false;
    });
    manager->SetupGPIOInput(reactor);
    EXPECT_TRUE(lines->requested.empty()) << "a pin without libgpiod support gets no line";
    board().pin("POLL-1").value = 1;
    check(T0 + 50 * MS);
    EXPECT_TRUE(seen.empty());
    check(T0 + 101 * MS);
    EXPECT_EQ(seen, std::vector<int>{ 1 });
    board().pin("POLL-1").value = 0;
    check(T0 + 150 * MS);
    board().pin("POLL-1").value = 1;
    check(T0 + 300 * MS);
    EXPECT_EQ(seen, std::vector<int>{ 1 }) << "the low level in between was not remembered";
    board().pin("POLL-1").value = 0;
    check(T0 + 321 * MS);
    EXPECT_EQ(seen, (std::vector<int>{ 1, 0 }));
}

bool hasWarning(const std::string& part) {
    for (const std::string& w : WarningHolder::GetWarnings()) {
        if (w.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// gpio.json: good inputs work beside entries that are disabled, name no
// pin, are only front-panel keys or run commands that do not exist.
TEST_F(GPIOInputs, FileInputsRunTheirCommandsAndBadEntriesAreSkipped) {
    zuvtest::writeFile(media.file("config/gpio.json"), R"([
        {"enabled": true, "pin": "IN-1", "mode": "gpio_pu", "rising": {"command": "Record", "args": ["up"]}},
        {"enabled": false, "pin": "IN-2", "rising": {"command": "Record", "args": ["off"]}},
        {"enabled": true, "pin": "P9-99", "rising": {"command": "Record", "args": ["x"]}},
        {"enabled": true, "pin": "IN-2", "rising": {"command": "OLED Navigation", "args": ["Up"]},
         "falling": {"command": "OLED Navigation", "args": ["Down"]}},
        {"enabled": true, "pin": "IN-2", "falling": {"command": "No Such Command"}},
        {"enabled": true, "pin": "", "gpio": 3, "rising": {"command": "OLED Navigation", "args": ["Up"]},
         "falling": {"command": "Record", "args": ["three down"]}},
        "not an input",
        {"enabled": "yes please", "pin": "IN-2", "rising": {"command": "Record"}}
    ])");
    manager->SetupGPIOInput(reactor);
    EXPECT_EQ(lines->requested.size(), 2u);
    EXPECT_EQ(lines->requested.count("IN-2"), 0u);
    // A missing falling member still listens to both edges; a front-panel
    // key member does not.
    EXPECT_EQ(lines->requested.at("IN-1"), GPIOEdges::Both);
    EXPECT_EQ(lines->requested.at("IN-3"), GPIOEdges::Falling);
    EXPECT_EQ(board().pin("IN-1").configured, std::vector<std::string>{ "gpio_pu in" });
    EXPECT_TRUE(hasWarning("GPIO input 3 (pin P9-99) in gpio.json names no pin"));
    EXPECT_TRUE(hasWarning("GPIO input 5 (pin IN-2) in gpio.json runs the unknown command \"No Such Command\""));
    EXPECT_TRUE(hasWarning("GPIO input 7 in gpio.json is not an object"));
    EXPECT_TRUE(hasWarning("GPIO input 8 (pin IN-2) in gpio.json is not valid"));

    edge("IN-1", true, T0 + 200 * MS);
    edge("IN-1", false, T0 + 400 * MS);
    edge("IN-1", true, T0 + 600 * MS);
    edge("IN-3", true, T0 + 800 * MS);
    edge("IN-3", false, T0 + 1000 * MS);
    EXPECT_EQ(RecordCommand::runs(), (std::vector<std::string>{ "up", "up", "three down" }));
}

// A file that is no list of inputs sets nothing up and says what is wrong
// with it: a syntax error with its place, another form as such.
TEST_F(GPIOInputs, AFileThatIsNotJsonSetsNothingUpAndSaysSo) {
    const std::string file = media.file("config/gpio.json");
    const struct {
        const char* text;
        std::string warning;
    } cases[] = {
        { "[{\"enabled\": true, \"pin\": \"IN-1\",",
          file +
              " is not valid JSON at line 1, column 34: Missing '}' or object member name; no GPIO input is set up" },
        { "{\"enabled\": true, \"pin\": \"IN-1\"}",
          "gpio.json is not a JSON array of inputs; no GPIO input is set up" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        zuvtest::writeFile(file, c.text);
        manager->SetupGPIOInput(reactor);
        EXPECT_TRUE(lines->requested.empty());
        EXPECT_TRUE(callbacks.empty());
        const auto warnings = WarningHolder::GetWarnings();
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end()) << c.warning;
        EXPECT_EQ(
            std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.find("no GPIO input is set up") != std::string::npos; }),
            1);
        WarningHolder::RemoveWarning(c.warning);
    }
}

TEST_F(GPIOInputs, CleanupReleasesLinesAndClosesChips) {
    manager->AddGPIOCallback(&board().pin("IN-1"), [](int) { return false; });
    manager->SetupGPIOInput(reactor);
    manager->Cleanup();
    EXPECT_TRUE(lines->closed);
}

TEST(GPIOCommand, DrivesANamedPinAsAnOutput) {
    FakePin& pin = board().pin("IN-2");
    ZUVGPIOCommand command;
    struct Case {
        std::vector<std::string> args;
        bool error;
        std::string reply;
        int value;
    };
    const Case cases[] = {
        { { "IN-2", "true" }, false, "OK", 1 },
        { { "IN-2", "yes" }, false, "OK", 0 },
        { { "IN-2", "1" }, false, "OK", 1 },
        { { "IN-2", "0" }, false, "OK", 0 },
        { { "IN-2" }, true, "Invalid number of arguments. GPIO needs two arguments.", 0 },
        { { "IN-2", "1", "2" }, true, "Invalid number of arguments. GPIO needs two arguments.", 0 },
        { { "IN-9", "1" }, true, "No Pin Named IN-9", 0 },
    };
    for (const Case& c : cases) {
        pin.value = c.value ? 0 : 1;
        if (c.error) {
            pin.value = 0;
        }
        auto result = command.run(c.args);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->isError(), c.error) << c.reply;
        EXPECT_EQ(result->get(), c.reply);
        EXPECT_EQ(pin.value, c.value) << c.reply;
    }
    EXPECT_EQ(pin.configured.back(), "gpio out");
}

TEST(CommandSocketPins, ModesByKernelNumber) {
    FakePin& out = board().pin("IN-2");
    FakePin& pwm = board().pin("PWM-1");
    EXPECT_EQ(SetupExtGPIO(2, "Output"), 0);
    EXPECT_EQ(out.configured.back(), "gpio out");
    EXPECT_EQ(ExtGPIO(2, "Output", 7), 0);
    EXPECT_EQ(out.value, 1);
    EXPECT_EQ(SetupExtGPIO(2, "Input"), 0);
    EXPECT_EQ(out.configured.back(), "gpio in");
    EXPECT_EQ(ExtGPIO(2, "Input", 0), 1);
    EXPECT_EQ(SetupExtGPIO(2, "SoftPWM"), 1) << "no PWM on this pin";
    EXPECT_EQ(SetupExtGPIO(5, "SoftPWM"), 0);
    EXPECT_EQ(pwm.pwmPeriod, 10000);
    EXPECT_EQ(ExtGPIO(5, "SoftPWM", 50), 0);
    EXPECT_EQ(pwm.pwmValue, 5000);
    // A percentage outside 0-100 is refused and leaves the pin as it was.
    for (int bad : { 101, -1, 2147483647, -2147483647 - 1 }) {
        EXPECT_EQ(ExtGPIO(5, "SoftPWM", bad), -1) << bad;
        EXPECT_EQ(pwm.pwmValue, 5000) << bad;
    }
    EXPECT_EQ(ExtGPIO(5, "SoftPWM", 100), 0);
    EXPECT_EQ(pwm.pwmValue, 10000);
    EXPECT_EQ(SetupExtGPIO(2, "Sideways"), 1);
    EXPECT_EQ(ExtGPIO(2, "Sideways", 1), -1);
    // A number that names no pin drives nothing and fails nothing.
    EXPECT_EQ(SetupExtGPIO(99, "Output"), 0);
    EXPECT_EQ(ExtGPIO(99, "Input", 0), 0);
}

// However often the main loop passes, polled pins are read at a bounded
// rate; and gpio.json enables a bounded number of inputs.
TEST_F(GPIOInputs, PollingIsBoundedInRateAndInputsInNumber) {
    std::string file = "[";
    for (int i = 0; i < 300; ++i) {
        file += std::string(i ? "," : "") + R"({"enabled": true, "pin": "POLL-1", "rising": {"command": "Record"}})";
    }
    zuvtest::writeFile(media.file("config/gpio.json"), file + "]");
    manager->SetupGPIOInput(reactor);
    EXPECT_TRUE(hasWarning("gpio.json enables more than 256 inputs; input 257 and those after it are skipped"));

    FakePin& pin = board().pin("POLL-1");
    pin.reads = 0;
    for (int pass = 0; pass < 1000; ++pass) {
        check(T0 + 200 * MS + pass); // a thousand passes within a millisecond
    }
    EXPECT_EQ(pin.reads, GPIOManager::MAX_FILE_INPUTS);
    pin.value = 1;
    check(T0 + 200 * MS + GPIOManager::POLL_INTERVAL_MICROS);
    EXPECT_EQ(pin.reads, 2 * GPIOManager::MAX_FILE_INPUTS);
    EXPECT_EQ(RecordCommand::runs().size(), (size_t)GPIOManager::MAX_FILE_INPUTS);
}

} // namespace
