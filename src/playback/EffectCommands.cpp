/*
 * Commands that start and stop effects, play sequences as effects and blank the lights. Each
 * constructor declares the arguments, and run() reads them back by position, so the order of the
 * declarations and the indexes in run() must change together. Arguments arrive as text and may be
 * fewer than declared. Commands that need a name answer an empty list with an error; the work
 * itself is done by the effect functions and the global sequence.
 */
#include "EffectCommands.h"

#include <algorithm>
#include <cstdint>

#include "LenientInt.h"
#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "Sequence.h"
#include "common.h"
#include "effects.h"
#include "log.h"

namespace {

Command::CommandArg listArg(const std::string& name, const std::string& type, const std::string& description,
                            const std::string& contentList) {
    Command::CommandArg a(name, type, description);
    a.contentListUrl = contentList;
    return a;
}

// Sets the declared default only. The run() methods here do not look at it: they treat a missing
// flag as false, even where the declaration says "true".
Command::CommandArg defaultArg(const std::string& name, const std::string& type, const std::string& description,
                               const std::string& defaultValue, bool optional = false) {
    Command::CommandArg a(name, type, description, optional);
    a.defaultValue = defaultValue;
    return a;
}

// Only the exact texts "true" and "1" are true; a missing argument is false.
bool flag(const std::vector<std::string>& args, size_t index) {
    return index < args.size() && (args[index] == "true" || args[index] == "1");
}

std::unique_ptr<Command::Result> notFound() {
    return std::make_unique<Command::ErrorResult>("Not found");
}

// Compares the exact name against the list of running effects, whatever channel they run at.
// Entries that are not objects or have no text name are skipped.
bool isRunning(const std::string& name) {
    for (const auto& e : GetRunningEffectsJson()) {
        if (e.isObject() && e["name"].isString() && e["name"].asString() == name) {
            return true;
        }
    }
    return false;
}

} // namespace

// With a 0-based model start of 100, channel 1 gives 101, and so do 0 and negative channels. The
// sum is made in 64 bits and capped at INT32_MAX, so a huge channel cannot overflow to a negative
// one.
int EffectStartChannelInModel(int modelStartChannel, int startChannel) {
    const int64_t channel = (int64_t)modelStartChannel + std::max(startChannel, 1);
    return (int)std::min<int64_t>(channel, INT32_MAX);
}

StartEffectCommand::StartEffectCommand() : Command("Effect Start") {
    args.push_back(listArg("effect", "string", "Effect Name", "api/effects"));
    args.emplace_back("startChannel", "int", "Start Channel");
    args.push_back(defaultArg("loop", "bool", "Loop Effect", "true"));
    args.emplace_back("bg", "bool", "Background");
    args.push_back(defaultArg("ifNotRunning", "bool", "If Not Running", "false", true));
    CommandArg model = listArg("Model", "string", "Model", "api/models?simple=true");
    model.allowBlanks = true;
    args.push_back(model);
}

// Settles the start channel first, then looks for a running copy, then starts the effect. Only the
// name is required; a missing start channel counts as 0.
std::unique_ptr<Command::Result> StartEffectCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return notFound();
    }
    int startChannel = a.size() > 1 ? LenientInt(a[1]) : 0;
    const bool loop = flag(a, 2);
    const bool background = flag(a, 3);
    const bool ifNotRunning = flag(a, 4);
    const std::string modelName = a.size() > 5 ? a[5] : "";
    if (!modelName.empty()) {
        // A model that is found makes the start channel relative to it. An unknown name is logged
        // and the effect still starts, at the channel as given.
        if (PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(modelName)) {
            startChannel = EffectStartChannelInModel(model->getStartChannel(), startChannel);
            LogDebug(VB_COMMAND, "Overlay Model start channel modified to be : '%i'\n", startChannel);
        } else {
            LogErr(VB_COMMAND, "Invalid Pixel Overlay Model: '%s'\n", LogExcerpt(modelName).c_str());
        }
    }
    // Finding the effect already running is a normal result, not an error, so the caller has to
    // read the text to learn that nothing was started.
    if (ifNotRunning && isRunning(a[0])) {
        LogDebug(VB_COMMAND, "Effect Already running, configured not to start it again\n");
        return std::make_unique<Result>("Effect NOT Started");
    }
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

// Takes no start channel or model, so its flags sit at positions 1 and 2, not 2 and 3 as in the
// effect start above.
std::unique_ptr<Command::Result> StartVSEQAsEffectCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return notFound();
    }
    if (StartVSEQAsEffect(a[0], flag(a, 1) ? 1 : 0, flag(a, 2)) < 0) {
        return std::make_unique<ErrorResult>("Could not start sequence " + a[0] + " as effect");
    }
    return std::make_unique<Result>("Effect Started");
}

StopVSEQAsEffectCommand::StopVSEQAsEffectCommand() : Command("VSEQ Effect Stop") {
    args.push_back(listArg("effect", "string", "VSEQ Name", "api/sequence"));
}

std::unique_ptr<Command::Result> StopVSEQAsEffectCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return notFound();
    }
    StopEffect(a[0]);
    return std::make_unique<Result>("Effect Stopped");
}

StopEffectCommand::StopEffectCommand() : Command("Effect Stop", "Stop the specified effect.") {
    args.push_back(listArg("effect", "datalist", "Effect Name", "api/effects/ALL"));
}

// Makes the same StopEffect call as the VSEQ stop, so both kinds are stopped by name alone. The
// reply does not tell whether anything by that name was running.
std::unique_ptr<Command::Result> StopEffectCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return notFound();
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

// The global sequence is null until one has been set up; then nothing is sent, but the reply is
// the same. This method itself neither closes the sequence nor stops effects.
std::unique_ptr<Command::Result> AllLightsOffCommand::run(const std::vector<std::string>& a) {
    if (sequence) {
        sequence->SendBlankingData();
    }
    return std::make_unique<Result>("All Lights Off");
}
