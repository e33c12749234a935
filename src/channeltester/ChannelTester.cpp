/*
 * Runs one channel test at a time and answers HTTP requests about it. A configuration goes through
 * SetupTest, which builds, reconfigures or winds down the pattern, while the channel-output thread
 * calls OverlayTestData to let that pattern write into the frame. Changes to the pattern, the
 * testing flag, the configuration text and the set-up counter are made under m_testLock. SetupTest
 * gives up the lock for slow work and compares the counter afterwards, so the newest set-up wins.
 * GET requests report the current configuration and describe the tests a user interface can offer.
 */
#include "ChannelTester.h"

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "ChannelOutputSetup.h"
#include "Commands.h"
#include "ExceptionBoundary.h"
#include "FrameSource.h"
#include "JsonFieldReader.h"
#include "MainLoopWake.h"
#include "OutputTester.h"
#include "TestPatternRGBChase.h"
#include "TestPatternRGBCycle.h"
#include "TestPatternRGBFill.h"
#include "TestPatternSingleChase.h"
#include "TestingCommands.h"
#include "common.h"
#include "http_request.h"
#include "http_response.h"
#include "log.h"

namespace {

// A running test pattern keeps the output pump ticking.
class TesterFrameSource : public FrameSource {
public:
    bool wantsOutput() const override { return ChannelTester::INSTANCE.Testing(); }
};
const TesterFrameSource s_frameSource;
// Takes s_frameSource, so it must stay defined after it. ChannelTester::INSTANCE is constructed
// later still, further down; the source touches it only when asked for output.
const FrameSourceRegistration s_frameSourceRegistration(s_frameSource);

} // namespace

namespace {

// Long enough for the channel-output thread to send at least one frame
// with the tested channels blanked before the pattern goes.
constexpr std::chrono::milliseconds WIND_DOWN{ 150 };

// Used in the refusal for an unknown mode; keep it in step with the names createPattern compares.
const char* const MODE_NAMES = "SingleChase, RGBChase, RGBFill, RGBCycle or Outputs";

// Why a pattern refused its configuration, for the one who sent it.
std::string patternProblem(const TestPatternBase& pattern) {
    if (!pattern.GetInitProblem().empty()) {
        return pattern.GetInitProblem();
    }
    return "the " + pattern.GetName() + " test cannot run with this configuration";
}

// Returns null for an unknown mode, which SetupTest turns into a refusal. A pattern's GetName()
// has to equal its mode string here, or SetupTest rebuilds the pattern instead of reconfiguring it
// in place.
std::unique_ptr<TestPatternBase> createPattern(const std::string& mode) {
    if (mode == "SingleChase") {
        return std::make_unique<TestPatternSingleChase>();
    }
    if (mode == "RGBChase") {
        return std::make_unique<TestPatternRGBChase>();
    }
    if (mode == "RGBFill") {
        return std::make_unique<TestPatternRGBFill>();
    }
    if (mode == "RGBCycle") {
        return std::make_unique<TestPatternRGBCycle>();
    }
    if (mode == "Outputs") {
        return std::make_unique<OutputTester>();
    }
    return nullptr;
}

std::shared_ptr<httpserver::http_response> jsonResponse(const Json::Value& value, int code = 200) {
    return std::make_shared<httpserver::string_response>(SaveJsonToString(value, ""), code, "application/json");
}

// Builds the part that the argument descriptions have in common; callers add defaults, limits or
// choices. Arguments are marked as required.
Json::Value describeArg(const char* name, const char* type, const char* description) {
    Json::Value arg;
    arg["name"] = name;
    arg["description"] = description;
    arg["type"] = type;
    arg["optional"] = false;
    return arg;
}

Json::Value chaseTypeArg(const char* name, const char* description) {
    Json::Value arg = describeArg(name, "string", description);
    for (const char* c : { "R-G-B", "R-G-B-All", "R-G-B-None", "R-G-B-All-None" }) {
        arg["contents"].append(c);
    }
    return arg;
}

Json::Value valueArg() {
    Json::Value arg = describeArg("Value", "range", "Value");
    arg["default"] = "255";
    arg["min"] = 0;
    arg["max"] = 255;
    return arg;
}

// The further arguments the user interface asks for once a test is chosen;
// null for a name that is not a test.
Json::Value testArguments(const std::string& test) {
    Json::Value args(Json::arrayValue);
    // The channel range comes first in the list, except for the test that picks outputs by type
    // instead.
    if (test != "Output Specific") {
        Json::Value range = describeArg("ChannelRange", "datalist", "Channel Range/Model");
        range["allowBlanks"] = false;
        range["contentListUrl"] = "api/models?simple=true";
        range["contents"].append(GetOutputRangesAsString(false, true));
        args.append(range);
    }
    if (test == "RGB Chase") {
        args.append(chaseTypeArg("ChaseType", "Chase Type"));
    } else if (test == "RGB Cycle") {
        args.append(chaseTypeArg("CycleType", "Cycle Type"));
    } else if (test == "Custom Chase" || test == "Custom Cycle") {
        Json::Value arg = describeArg("Pattern", "string", "Pattern");
        arg["default"] = "FF000000FF000000FF";
        args.append(arg);
    } else if (test == "RGB Single Color") {
        Json::Value arg = describeArg("Color", "color", "Color");
        arg["default"] = "#FFFFFF";
        args.append(arg);
    } else if (test == "Single Channel Chase") {
        args.append(valueArg());
        Json::Value size = describeArg("ChaseSize", "int", "Chase Size");
        size["default"] = "2";
        size["min"] = 2;
        size["max"] = 10;
        args.append(size);
    } else if (test == "Single Channel Fill") {
        args.append(valueArg());
    } else if (test == "Output Specific") {
        Json::Value types = describeArg("OutputTypes", "string", "Output Types");
        types["allowBlanks"] = false;
        types["contents"].append("--ALL--");
        for (const std::string& t : GetOutputTypes()) {
            types["contents"].append(t);
        }
        types["default"] = "--ALL--";
        args.append(types);
        Json::Value type = describeArg("TestType", "range", "Test Type");
        type["default"] = "1";
        type["min"] = 1;
        type["max"] = 2;
        args.append(type);
    } else {
        // The null value drops the range gathered above and is what renderGet checks to answer
        // 400.
        return Json::Value();
    }
    Json::Value result;
    result["args"] = args;
    return result;
}

} // namespace

ChannelTester ChannelTester::INSTANCE;

ChannelTester::ChannelTester() {
    LogExcess(VB_CHANNELOUT, "ChannelTester::ChannelTester()\n");
}

ChannelTester::~ChannelTester() {
    LogExcess(VB_CHANNELOUT, "ChannelTester::~ChannelTester()\n");
    // Waits for an overlay or set-up that holds the lock before the pattern is freed.
    std::lock_guard<std::mutex> lock(m_testLock);
    m_testing = false;
    m_testPattern.reset();
}

// Returns whether a test is running afterwards. Input refused before the lock is taken changes
// nothing, so the answer is then the state of the test already running. A refusal is logged in any
// case and copied out only if the caller passed a string for it.
bool ChannelTester::SetupTest(const Json::Value& config, std::string* refusal) {
    auto refuse = [refusal](const std::string& why) {
        LogWarn(VB_CHANNELOUT, "Test configuration refused: %s\n", LogExcerpt(why).c_str());
        if (refusal) {
            *refusal = why;
        }
    };
    if (!config.isObject()) {
        refuse("the test configuration is not a JSON object");
        return Testing();
    }
    JsonFieldReader reader(config);
    const int enabled = reader.getInt("enabled", 0);
    if (!reader.ok()) {
        refuse(reader.error());
        return Testing();
    }
    if (enabled) {
        // A cycle below 1 ms is read as 1 ms, but a negative one is a
        // mistake: the running test is left as it is.
        const Json::Value* cycle = JsonMember(config, "cycleMS");
        // Checked only for a configuration that enables a test, so a stop request goes through
        // whatever its cycle time. A missing or non-numeric member is not judged here.
        if (cycle && cycle->isNumeric() && cycle->asDouble() < 0) {
            refuse("'cycleMS' is " + JsonValueText(*cycle) + ": a cycle time is 0 ms or more");
            return Testing();
        }
    }
    // Serialised before locking, to keep the time under the lock short.
    const std::string configStr = SaveJsonToString(config, "");

    // Patterns that go are freed after the lock is released (declared first).
    std::unique_ptr<TestPatternBase> old;
    std::unique_lock<std::mutex> lock(m_testLock);
    // Each set-up that gets this far takes a number. After a stretch without the lock, a different
    // count means that another set-up has come in between.
    const uint64_t setup = ++m_setupCount;
    m_configStr = configStr;

    if (enabled) {
        const std::string mode = reader.getString("mode");
        if (m_testPattern && m_testPattern->GetName() == mode) {
            // Reconfigured in place: unchanged keys keep the test data and
            // the cycle position.
            if (!m_testPattern->Init(config)) {
                // The reason is read from the pattern, so this must come before the pattern is
                // moved away.
                refuse(patternProblem(*m_testPattern));
                m_testing = false;
                old = std::move(m_testPattern);
            }
            return m_testing;
        }
        // While the new pattern is built there is none installed: OverlayTestData leaves frames
        // untouched and GetConfig reports a disabled test.
        m_testing = false;
        old = std::move(m_testPattern);

        // A new pattern allocates and fills a buffer the size of the whole
        // channel data: that is done without the lock, so the channel-output
        // thread does not miss a frame waiting for it.
        lock.unlock();
        // Freed before the new pattern is created, so the two large buffers do not exist at the
        // same time.
        old.reset();
        std::unique_ptr<TestPatternBase> pattern = createPattern(mode);
        if (!pattern) {
            LogErr(VB_CHANNELOUT, "Unknown test pattern mode '%s'\n", LogExcerpt(mode).c_str());
            refuse(mode.empty() ? std::string("the test configuration has no \"mode\"")
                                : "unknown test mode '" + mode + "' (" + MODE_NAMES + ")");
        } else if (!pattern->Init(config)) {
            refuse(patternProblem(*pattern));
            pattern.reset();
        }
        lock.lock();
        // A later set-up has decided meanwhile; it wins.
        if (m_setupCount != setup) {
            // The local pattern would be destroyed before the lock is released; moved into old, it
            // outlives the lock.
            old = std::move(pattern);
            return false;
        }
        old = std::move(m_testPattern);
        m_testPattern = std::move(pattern);
        // A refused pattern was reset to null above, so this also ends in the not-testing state.
        m_testing = m_testPattern != nullptr;
        // The flag is set before the wake, so the woken loop finds a test that wants output.
        if (m_testing) {
            // The main loop starts the output thread for a test; at rest it
            // sleeps until woken.
            MainLoopWake::Wake();
        }
        return m_testing;
    }

    if (m_testPattern) {
        // The output thread keeps overlaying while the lock is free, now
        // with zeros, so the tested channels go dark before the pattern goes.
        m_testPattern->DisableTest();
        // m_testing stays true during the sleep, so the frame source keeps asking for output and
        // the zeros are sent. Sleeping with the lock held would block OverlayTestData and no
        // blanked frame would go out.
        lock.unlock();
        std::this_thread::sleep_for(WIND_DOWN);
        lock.lock();
        // A set-up that arrived meanwhile owns the pattern now: a new test
        // must not be lost to the end of the old one.
        if (m_setupCount == setup) {
            // Reached only if no other set-up took a number during the sleep. Had a new test come
            // in, clearing the flag here would stop that one.
            m_testing = false;
            old = std::move(m_testPattern);
        }
    }
    return false;
}

bool ChannelTester::SetupTest(const std::string& config, std::string* refusal) {
    LogDebug(VB_CHANNELOUT, "ChannelTester::SetupTest()\n");
    LogDebug(VB_CHANNELOUT, "     %s\n", LogExcerpt(config).c_str());
    Json::Value root;
    // Text that does not parse never reaches the other overload, so a running test carries on and
    // the set-up count does not move.
    if (!LoadJsonFromString(config, root)) {
        LogErr(VB_CHANNELOUT, "Error parsing Test Pattern config string: '%s'\n", LogExcerpt(config).c_str());
        if (refusal) {
            *refusal = "the test configuration is not valid JSON";
        }
        return false;
    }
    return SetupTest(root, refusal);
}

// Takes the same path as a disabling configuration, so the caller is held for the wind-down, at
// least 150 ms, if a pattern is installed.
void ChannelTester::StopTest() {
    Json::Value config;
    config["enabled"] = 0;
    SetupTest(config);
}

void ChannelTester::OverlayTestData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "ChannelTester::OverlayTestData()\n");
    std::lock_guard<std::mutex> lock(m_testLock);
    // Depends on the pattern, not on the enabled state of the last configuration, so a pattern
    // being wound down still gets to write its zeros.
    if (m_testPattern) {
        m_testPattern->OverlayTestData(channelData);
    }
}

std::string ChannelTester::GetConfig() {
    std::lock_guard<std::mutex> lock(m_testLock);
    // The stored text alone is not enough: it is also replaced by set-ups that stop a test or
    // whose pattern is refused. Without a pattern the answer is a fixed disabled configuration.
    if (!m_testPattern) {
        return "{ \"enabled\": 0 }";
    }
    return m_configStr;
}

void ChannelTester::RegisterCommands() {
    CommandManager::INSTANCE.addCommand(std::make_unique<StartTestingCommand>());
    CommandManager::INSTANCE.addCommand(std::make_unique<StopTestingCommand>());
}

std::shared_ptr<httpserver::http_response> ChannelTester::render_GET(const httpserver::http_request& req) {
    std::shared_ptr<httpserver::http_response> response;
    // The lambda fills response by reference; it is used only if CatchAndLog reports success,
    // otherwise the client gets a plain 500.
    if (CatchAndLog(
            VB_CHANNELOUT, [&] { return "Error answering " + req.get_path(); }, [&] { response = renderGet(req); })) {
        return response;
    }
    return std::make_shared<httpserver::string_response>("Internal error", 500, "text/plain");
}

// The number of path pieces selects the answer: two give the current configuration, three the list
// of test names, four the arguments of the test named by the last piece. Other lengths get a JSON
// null with status 200.
std::shared_ptr<httpserver::http_response> ChannelTester::renderGet(const httpserver::http_request& req) {
    const std::vector<std::string>& pieces = req.get_path_pieces();
    switch (pieces.size()) {
    case 2: {
        Json::Value result;
        Json::Value config;
        if (!LoadJsonFromString(GetConfig(), config)) {
            config = Json::Value(Json::objectValue);
            config["enabled"] = 0;
        }
        result["config"] = config;
        result["Status"] = "OK";
        result["respCode"] = 200;
        result["Message"] = "";
        return jsonResponse(result);
    }
    case 3: {
        Json::Value names(Json::arrayValue);
        // These names must match the ones testArguments compares, since the client sends one back
        // as the fourth path piece; a name added only here would be answered with 400. They are
        // not the mode names SetupTest expects.
        for (const char* n : { "RGB Chase", "RGB Cycle", "Custom Chase", "Custom Cycle", "RGB Single Color",
                               "Single Channel Chase", "Single Channel Fill", "Output Specific" }) {
            names.append(n);
        }
        return jsonResponse(names);
    }
    case 4: {
        const Json::Value args = testArguments(pieces[3]);
        if (args.isNull()) {
            return std::make_shared<httpserver::string_response>(
                "Test Pattern " + EscapeAnswer(pieces[3]) + " not found", 400, "text/plain");
        }
        return jsonResponse(args);
    }
    default:
        return jsonResponse(Json::Value());
    }
}

std::shared_ptr<httpserver::http_response> ChannelTester::render_POST(const httpserver::http_request& req) {
    bool testing = false;
    std::string refusal;
    if (!CatchAndLog(VB_CHANNELOUT, "Error setting up a test",
                     [&] { testing = SetupTest(req.get_content(), &refusal); })) {
        return std::make_shared<httpserver::string_response>("Internal error", 500, "text/plain");
    }
    Json::Value result;
    // The refusal text decides between error and success, not the returned flag. A refused
    // configuration can return true because the earlier test still runs, and an accepted stop
    // returns false, which is reported as OK with "Test Mode Deactivated".
    if (!refusal.empty()) {
        result["Status"] = "ERROR";
        result["respCode"] = 400;
        result["Message"] = refusal;
        return jsonResponse(result, 400);
    }
    result["Status"] = "OK";
    result["respCode"] = 200;
    result["Message"] = testing ? "Test Mode Activated" : "Test Mode Deactivated";
    return jsonResponse(result);
}
