/*
 * Effects and sequences played as effects are started and stopped here by name, and the lights
 * blanked, on behalf of callers that pass their arguments as strings. The constructors describe
 * the arguments, and run() reads them back by position, so the order of the args entries and the
 * indexes in run() have to change together. Where a name is needed, run() answers an ErrorResult
 * before touching the effects if it is missing or empty. Optional arguments may be left off the
 * end or passed empty.
 */
#include "commands/EffectCommands.h"

#include <cstdlib>

#include "LenientInt.h"
#include "Sequence.h"
#include "effects.h"

namespace {

Command::CommandArg listArg(const std::string& name, const std::string& type, const std::string& description,
                            const std::string& contentList) {
    Command::CommandArg a(name, type, description);
    a.contentListUrl = contentList;
    return a;
}

// The default set here only describes the argument. run() has fallbacks of its own, so a default
// changed here must be changed there too: "loop" is "true" here and isTrue(a, 2, true) there.
Command::CommandArg defaultArg(const std::string& name, const std::string& type, const std::string& description,
                               const std::string& defaultValue) {
    Command::CommandArg a(name, type, description);
    a.defaultValue = defaultValue;
    return a;
}

// The fallback holds only for a missing or empty argument. Any text other than the three spellings
// is false, even when the fallback is true: "TRUE" or "yes" turns looping off.
bool isTrue(const std::vector<std::string>& args, size_t index, bool fallback) {
    if (index >= args.size() || args[index].empty()) {
        return fallback;
    }
    return args[index] == "true" || args[index] == "1" || args[index] == "True";
}

// The match is exact, case included. Entries that are not objects are passed over before they are
// indexed by name, which JsonCpp allows only on objects.
bool isRunning(const std::string& name) {
    for (const auto& e : GetRunningEffectsJson()) {
        if (e.isObject() && e["name"].isString() && e["name"].asString() == name) {
            return true;
        }
    }
    return false;
}

} // namespace

StartEffectCommand::StartEffectCommand() : Command("Effect Start") {
    args.push_back(listArg("effect", "string", "Effect Name", "api/effects"));
    args.emplace_back("startChannel", "int", "Start Channel");
    args.push_back(defaultArg("loop", "bool", "Loop Effect", "true"));
    args.emplace_back("bg", "bool", "Background");
    args.push_back(defaultArg("ifNotRunning", "bool", "If Not Running", "false"));
    args.push_back(listArg("Model", "datalist", "Model", "api/models?simple=true"));
}

std::unique_ptr<Command::Result> StartEffectCommand::run(const std::vector<std::string>& a) {
    if (a.empty() || a[0].empty()) {
        return std::make_unique<ErrorResult>("Effect name missing");
    }
    const int startChannel = a.size() > 1 ? LenientInt(a[1]) : 0;
    const bool loop = isTrue(a, 2, true);
    const bool background = isTrue(a, 3, false);
    // The list of running effects is fetched only when the caller asked for this check. Finding
    // the effect there is a plain Result, not an error, so repeating the command does not count as
    // a failure.
    if (isTrue(a, 4, false) && isRunning(a[0])) {
        return std::make_unique<Result>("Effect Already Running");
    }
    // Only a negative return is a failure; zero is a successful start.
    if (StartEffect(a[0], startChannel, loop ? 1 : 0, background) < 0) {
        return std::make_unique<ErrorResult>("Could not start effect " + a[0]);
    }
    return std::make_unique<Result>("Effect Started");
}

StartVSEQAsEffectCommand::StartVSEQAsEffectCommand() : Command("VSEQ Effect Start") {
    args.push_back(listArg("effect", "string", "VSEQ Name", "api/sequence"));
    args.push_back(defaultArg("loop", "bool", "Loop Effect", "true"));
    args.emplace_back("bg", "bool", "Background");
}

std::unique_ptr<Command::Result> StartVSEQAsEffectCommand::run(const std::vector<std::string>& a) {
    if (a.empty() || a[0].empty()) {
        return std::make_unique<ErrorResult>("Sequence name missing");
    }
    // There is no start channel here, so the flags sit one place earlier than in
    // StartEffectCommand: { "a", "false", "1" } gives loop 0 and background true.
    if (StartVSEQAsEffect(a[0], isTrue(a, 1, true) ? 1 : 0, isTrue(a, 2, false)) < 0) {
        return std::make_unique<ErrorResult>("Could not start sequence " + a[0] + " as effect");
    }
    return std::make_unique<Result>("Effect Started");
}

StopVSEQAsEffectCommand::StopVSEQAsEffectCommand() : Command("VSEQ Effect Stop") {
    args.push_back(listArg("effect", "string", "VSEQ Name", "api/sequence"));
}

std::unique_ptr<Command::Result> StopVSEQAsEffectCommand::run(const std::vector<std::string>& a) {
    if (a.empty() || a[0].empty()) {
        return std::make_unique<ErrorResult>("Sequence name missing");
    }
    // A sequence played as an effect is stopped by its name through the same call as an ordinary
    // effect.
    StopEffect(a[0]);
    return std::make_unique<Result>("Effect Stopped");
}

StopEffectCommand::StopEffectCommand() : Command("Effect Stop", "Stop the specified effect.") {
    args.push_back(listArg("effect", "datalist", "Effect Name", "api/effects/ALL"));
}

std::unique_ptr<Command::Result> StopEffectCommand::run(const std::vector<std::string>& a) {
    if (a.empty() || a[0].empty()) {
        return std::make_unique<ErrorResult>("Effect name missing");
    }
    StopEffect(a[0]);
    return std::make_unique<Result>("Effect Stopped");
}

StopAllEffectsCommand::StopAllEffectsCommand() : Command("Effects Stop", "Stop all running effects.") {
}

std::unique_ptr<Command::Result> StopAllEffectsCommand::run(const std::vector<std::string>& a) {
    StopAllEffects();
    return std::make_unique<Result>("Effects Stopped");
}

AllLightsOffCommand::AllLightsOffCommand() : Command("All Lights Off", "Turn all lights off.") {
}

std::unique_ptr<Command::Result> AllLightsOffCommand::run(const std::vector<std::string>& a) {
    // Without a sequence object nothing is sent, and the answer is the same.
    if (sequence) {
        sequence->SendBlankingData();
    }
    return std::make_unique<Result>("All Lights Off");
}
