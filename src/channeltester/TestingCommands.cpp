/*
 * Turns the positional text arguments of the two test commands into calls on the channel tester.
 * StartTestingCommand::run passes its arguments to BuildTestConfig, which writes a JSON
 * configuration, and hands that to ChannelTester only if building succeeded. Argument 0 is the
 * interval, 1 the test name, 2 the channel set or the outputs, and those from 3 on depend on the
 * test.
 */
#include "TestingCommands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ChannelTester.h"
#include "LenientInt.h"

namespace {

// Stores args[i] under key as a number. A missing argument is read as empty text; on failure the
// key stays unset and error quotes the text.
bool intArg(const std::vector<std::string>& args, size_t i, const char* what, Json::Value& config, const char* key,
            std::string& error) {
    const std::string text = i < args.size() ? args[i] : std::string();
    // A typing error is reported rather than read as 0, so it cannot start
    // an unexpected test.
    const IntReading v = ReadLenientInt(text);
    if (!v.isNumber()) {
        error = std::string("Invalid ") + what + ": '" + text + "'";
        return false;
    }
    config[key] = v.value;
    return true;
}

struct ChaseType {
    const char* type;
    const char* suffix;
    const char* pattern;
};

// The returned reference points into a static table, so it stays valid after the call. An unknown
// or empty type falls back to the last entry, plain R-G-B; keep the index in step when adding
// rows.
const ChaseType& chaseType(const std::string& type) {
    static const ChaseType TYPES[] = {
        { "R-G-B-All", "RGBA", "FF000000FF000000FFFFFFFF" },
        { "R-G-B-None", "RGBN", "FF000000FF000000FF000000" },
        { "R-G-B-All-None", "RGBAN", "FF000000FF000000FFFFFFFF000000" },
        { "R-G-B", "RGB", "FF000000FF000000FF" },
    };
    for (const ChaseType& t : TYPES) {
        if (type == t.type) {
            return t;
        }
    }
    return TYPES[3];
}

} // namespace

// The configuration is cleared first and filled step by step, so after a false return it is
// incomplete and must not be used.
bool BuildTestConfig(const std::vector<std::string>& args, Json::Value& config, std::string& error) {
    auto arg = [&args](size_t i) { return i < args.size() ? args[i] : std::string(); };

    config = Json::Value(Json::objectValue);
    config["enabled"] = 1;
    if (!intArg(args, 0, "update interval", config, "cycleMS", error)) {
        return false;
    }
    config["colorPattern"] = "";

    const std::string test = arg(1);
    if (test == "RGB Chase" || test == "RGB Cycle") {
        const std::string mode = test == "RGB Chase" ? "RGBChase" : "RGBCycle";
        const ChaseType& t = chaseType(arg(3));
        config["mode"] = mode;
        // "RGB Chase" with "R-G-B-All" gives the sub-mode "RGBChase-RGBA".
        config["subMode"] = mode + "-" + t.suffix;
        config["colorPattern"] = t.pattern;
    } else if (test == "Custom Chase" || test == "Custom Cycle") {
        const std::string mode = test == "Custom Chase" ? "RGBChase" : "RGBCycle";
        config["mode"] = mode;
        config["subMode"] = mode + "-RGBCustom";
        config["colorPattern"] = arg(3);
    } else if (test == "RGB Single Color") {
        config["mode"] = "RGBFill";
        // "#RRGGBB": the digits after the first character.
        const std::string color = arg(3);
        const std::string digits = color.size() > 1 ? color.substr(1) : std::string();
        char* end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(digits.c_str(), &end, 16);
        // The whole text must parse: no digits, trailing characters or a value too large for
        // unsigned long are refused. errno is cleared beforehand because strtoul sets it only on
        // overflow.
        if (digits.empty() || end == digits.c_str() || *end || errno == ERANGE) {
            error = "Invalid color: '" + color + "'";
            return false;
        }
        // "#FF8000" gives 255, 128 and 0.
        config["color1"] = static_cast<int>((v >> 16) & 255);
        config["color2"] = static_cast<int>((v >> 8) & 255);
        config["color3"] = static_cast<int>(v & 255);
    } else if (test == "Single Channel Chase") {
        config["mode"] = "SingleChase";
        if (!intArg(args, 3, "value", config, "chaseValue", error) ||
            !intArg(args, 4, "chase size", config, "chaseSize", error)) {
            return false;
        }
    } else if (test == "Single Channel Fill") {
        config["mode"] = "RGBFill";
        if (!intArg(args, 3, "value", config, "color1", error)) {
            return false;
        }
        // Equal values in all three places give every channel of a triplet the same level.
        config["color2"] = config["color1"];
        config["color3"] = config["color1"];
    } else if (test == "Output Specific") {
        config["mode"] = "Outputs";
        config["outputs"] = arg(2);
        if (!intArg(args, 3, "test type", config, "type", error)) {
            return false;
        }
    }

    // For "Output Specific" argument 2 has already been used as the outputs, so it must not be
    // read as a channel range too.
    if (test != "Output Specific") {
        const std::string channelSet = arg(2);
        config["channelSet"] = channelSet.empty() || channelSet == "*" ? std::string("1-8388608") : channelSet;
    }
    config["channelSetType"] = "channelRange";
    return true;
}

StartTestingCommand::StartTestingCommand() : Command("Test Start") {
    args.emplace_back("UpdateInterval", "int", "Update Interval (ms)");
    // args.back() is the argument just appended, so these settings must directly follow their
    // emplace_back.
    args.back().min = 100;
    args.back().max = 10000;
    args.back().defaultValue = "1000";
    args.emplace_back("TestPattern", "subcommand", "Test Pattern");
    args.back().contentListUrl = "api/zuvd/testing/tests/";
}

std::unique_ptr<Command::Result> StartTestingCommand::run(const std::vector<std::string>& args) {
    Json::Value config;
    std::string error;
    // A bad argument returns here, before the tester is touched.
    if (!BuildTestConfig(args, config, error)) {
        return std::make_unique<ErrorResult>(error);
    }
    ChannelTester::INSTANCE.SetupTest(config);
    return std::make_unique<Result>("Started");
}

StopTestingCommand::StopTestingCommand() : Command("Test Stop") {
}

std::unique_ptr<Command::Result> StopTestingCommand::run(const std::vector<std::string>& args) {
    ChannelTester::INSTANCE.StopTest();
    return std::make_unique<Result>("Stopped");
}
