/*
 * Keeps the commands by name and runs them from text arguments, a JSON argument list or a whole
 * JSON command object. A run looks the command up, turns its arguments into texts and calls it
 * through runGuarded, so that the caller gets a result even when the command throws; an object
 * marked for multisync is sent to other systems instead. commandsLock guards the map and its
 * generation count, and is not held while a command runs, because the shared pointer from
 * findCommand keeps it alive.
 */
#include "Commands.h"

#include <algorithm>
#include <exception>

#include "Events.h"
#include "ExceptionBoundary.h"
#include "JsonArgs.h"
#include "JsonFieldReader.h"
#include "SyncSink.h"
#include "Timers.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"

CommandManager CommandManager::INSTANCE;

namespace {
// Constant-initialised: the daemon installs it during static initialisation.
CommandManager::Registration builtInCommands = nullptr;
} // namespace

// The function is just stored here; Init calls it, so it has to be set before Init.
void CommandManager::SetBuiltInCommands(Registration registration) {
    builtInCommands = registration;
}

namespace {
// Timers fire presets (the "Trigger Preset In Future" command) through the
// registry without knowing it.
void triggerTimerPreset(const std::string& preset) {
    // This queues the preset's commands for the preset thread, so the timer thread does not wait
    // for them to run.
    CommandManager::INSTANCE.TriggerPreset(preset);
}
// The variable exists for its initialiser, whose side effect is to install the runner.
const Timers::PresetRunner s_timerPresetsInstalled = Timers::SetPresetRunner(&triggerTimerPreset);
} // namespace

namespace {

// The text of one JSON argument; false for arrays and objects, which have no
// text form.
bool argumentText(const Json::Value& v, std::string& out) {
    if (v.isNull()) {
        out.clear();
        return true;
    }
    if (v.isArray() || v.isObject()) {
        return false;
    }
    out = v.asString();
    return true;
}

std::unique_ptr<Command::Result> runGuarded(Command& cmd, const std::vector<std::string>& args) {
    std::unique_ptr<Command::Result> r;
    // False means the command threw. That case and a null result both become an ErrorResult, so
    // callers need no null check.
    if (!CatchAndLog(
            VB_COMMAND, [&] { return "Exception running command \"" + cmd.name + "\""; }, [&] { r = cmd.run(args); })) {
        return std::make_unique<Command::ErrorResult>("Error running command: " + cmd.name);
    }
    if (!r) {
        return std::make_unique<Command::ErrorResult>("Command returned no result");
    }
    return r;
}

} // namespace

// A null list counts as no arguments. ["a", null, 5, true] gives "a", "", "5" and "true", so a
// null keeps its position. One array or object fails the whole list, and args then still holds the
// texts before it.
bool jsonArgumentsToText(const Json::Value& argsArray, std::vector<std::string>& args) {
    args.clear();
    if (argsArray.isNull()) {
        return true;
    }
    if (!argsArray.isArray()) {
        return false;
    }
    for (Json::ArrayIndex i = 0; i < argsArray.size(); i++) {
        std::string s;
        if (!argumentText(argsArray[i], s)) {
            return false;
        }
        args.push_back(std::move(s));
    }
    return true;
}

CommandManager::CommandManager() {
}

CommandManager::~CommandManager() {
    Cleanup();
}

void CommandManager::Init() {
    // Loading looks at the form of the entries, not at whether their commands exist, so it can
    // come before the registration.
    LoadPresets();
    if (builtInCommands) {
        builtInCommands(*this);
    }
    auto handler = [this](const std::string& topic, const std::string& payload) { handleCommandTopic(topic, payload); };
    Events::AddCallback("/set/command", handler);
    Events::AddCallback("/set/command/#", handler);
}

void CommandManager::Cleanup() {
    // Presets still queued run first: they were triggered before shutdown
    // (ZUVD_STOPPED among them) and their commands are about to go.
    stopPresetThread();

    std::map<std::string, std::shared_ptr<Command>> old;
    {
        std::unique_lock lock(commandsLock);
        // Swapped out under the lock and released after it, so that no command destructor runs
        // here while commandsLock is held.
        old.swap(commands);
        commandsGeneration++;
    }
    for (auto& [name, cmd] : old) {
        // Dropping the last reference deletes the command; a thread that is
        // still running it holds another and deletes it when done.
        cmd.reset();
    }
}

void CommandManager::addCommand(std::unique_ptr<Command> cmd) {
    if (!cmd) {
        return;
    }
    const std::string name = cmd->name;
    std::shared_ptr<Command> old;
    {
        std::unique_lock lock(commandsLock);
        auto& slot = commands[name];
        // Null for a new name, since operator[] has just made the slot. Moved out so that the
        // replaced command is released after the lock.
        old = std::move(slot);
        slot = std::shared_ptr<Command>(std::move(cmd));
        // A changed count makes getDescriptionsText rebuild its text.
        commandsGeneration++;
    }
    if (old) {
        LogDebug(VB_COMMAND, "Command \"%s\" replaced\n", LogExcerpt(name).c_str());
    }
    // Presets that name it were warned about while it was not there.
    std::set<std::string> withdrawn;
    {
        std::lock_guard lock(presetWarningsLock);
        auto it = unknownCommandWarnings.find(name);
        if (it != unknownCommandWarnings.end()) {
            // Taken out of the map so that the warnings are removed without presetWarningsLock
            // held.
            withdrawn = std::move(it->second);
            unknownCommandWarnings.erase(it);
        }
    }
    for (const auto& w : withdrawn) {
        WarningHolder::RemoveWarning(w);
    }
    // The replaced command is deleted here, or by the last thread running it.
}

void CommandManager::removeCommand(const std::string& cmdName) {
    // Declared outside the locked block so that its release comes after the unlock.
    std::shared_ptr<Command> old;
    {
        std::unique_lock lock(commandsLock);
        auto it = commands.find(cmdName);
        if (it == commands.end()) {
            return;
        }
        old = std::move(it->second);
        commands.erase(it);
        commandsGeneration++;
    }
    // Deleted here, or by the last thread running it.
}

std::shared_ptr<Command> CommandManager::findCommand(const std::string& name) const {
    std::shared_lock lock(commandsLock);
    auto it = commands.find(name);
    return it == commands.end() ? nullptr : it->second;
}

namespace {

// Names are short; a long text is no misspelt name.
constexpr size_t MAX_SIMILAR_NAME = 100;

Json::Value describe(const std::vector<std::shared_ptr<Command>>& all) {
    Json::Value result(Json::arrayValue);
    for (const auto& cmd : all) {
        if (!cmd->hidden()) {
            result.append(cmd->getDescription());
        }
    }
    return result;
}

} // namespace

size_t SimilarNameAllowance(const std::string& name) {
    if (name.empty() || name.size() > MAX_SIMILAR_NAME) {
        return 0;
    }
    // A quarter of the length, but at least 1: 3 characters allow 1, 14 allow 3, and 101 are over
    // the limit above and allow 0.
    return std::max<size_t>(1, name.size() / 4);
}

std::string CommandManager::SimilarCommandName(const std::string& name) const {
    const size_t allowed = SimilarNameAllowance(name);
    if (allowed == 0) {
        return "";
    }
    std::string best;
    // Starts one past the allowance, so a name has to be within it to count. On equal distances
    // the first in name order stays.
    size_t bestDistance = allowed + 1;
    std::shared_lock lock(commandsLock);
    for (const auto& [registered, cmd] : commands) {
        const size_t d = NameDistance(name, registered, allowed);
        if (d < bestDistance) {
            best = registered;
            bestDistance = d;
        }
    }
    return best;
}

std::vector<std::string> CommandManager::BoolArgumentProblems(const std::string& command,
                                                              const Json::Value& args) const {
    std::vector<std::string> problems;
    const std::shared_ptr<Command> cmd = findCommand(command);
    if (!cmd || !args.isArray()) {
        return problems;
    }
    // Stops at the shorter list: missing and surplus arguments are not reported here.
    for (size_t i = 0; i < cmd->args.size() && i < args.size(); i++) {
        if (cmd->args[i].type != "bool") {
            continue;
        }
        const std::string value = JsonValueText(args[(Json::ArrayIndex)i]);
        // Compared exactly, so "True" and "yes" are reported. An empty value passes as not given.
        if (value.empty() || value == "true" || value == "1" || value == "false" || value == "0") {
            continue;
        }
        problems.push_back("argument " + std::to_string(i + 1) + " (" + cmd->args[i].description + ") is \"" +
                           LogExcerpt(value) +
                           "\", which is no true-or-false value: write \"true\" or \"1\" for true, \"false\" "
                           "or \"0\" for false");
    }
    return problems;
}

Json::Value CommandManager::getDescriptions() {
    std::vector<std::shared_ptr<Command>> all;
    {
        std::shared_lock lock(commandsLock);
        for (const auto& [name, cmd] : commands) {
            // Copies of the pointers let the descriptions be built without commandsLock.
            all.push_back(cmd);
        }
    }
    return describe(all);
}

std::string CommandManager::getDescriptionsText() {
    // Held through the rebuild, so callers that come meanwhile wait and then take the finished
    // text. It is locked before commandsLock.
    std::lock_guard<std::mutex> textLock(descriptionsTextLock);
    std::vector<std::shared_ptr<Command>> all;
    uint64_t generation = 0;
    {
        std::shared_lock lock(commandsLock);
        // Read together with the list it describes. If the count goes from 7 to 8 while the text
        // is built, the text is stored as 7 and the next call rebuilds it.
        generation = commandsGeneration;
        if (generation == descriptionsTextGeneration) {
            return descriptionsText;
        }
        for (const auto& [name, cmd] : commands) {
            all.push_back(cmd);
        }
    }
    descriptionsText = SaveJsonToString(describe(all), "  ");
    descriptionsTextGeneration = generation;
    return descriptionsText;
}

std::unique_ptr<Command::Result> CommandManager::run(const std::string& command, const std::vector<std::string>& args) {
    auto cmd = findCommand(command);
    if (!cmd) {
        LogWarn(VB_COMMAND, "No command found for \"" + LogExcerpt(command) + "\"\n");
        return std::make_unique<Command::ErrorResult>("No Command: " + command);
    }
    LogDebug(VB_COMMAND, "Running command \"" + LogExcerpt(command) + "\"\n");
    return runGuarded(*cmd, args);
}

std::unique_ptr<Command::Result> CommandManager::run(const std::string& command, const Json::Value& argsArray) {
    // Looked up before the arguments are converted, so an unknown command is reported as such even
    // with bad arguments.
    auto cmd = findCommand(command);
    if (!cmd) {
        LogWarn(VB_COMMAND, "No command found for \"" + LogExcerpt(command) + "\"\n");
        return std::make_unique<Command::ErrorResult>("No Command: " + command);
    }
    std::vector<std::string> args;
    if (!jsonArgumentsToText(argsArray, args)) {
        LogWarn(VB_COMMAND, "Invalid arguments for command \"" + LogExcerpt(command) + "\"\n");
        return std::make_unique<Command::ErrorResult>("Invalid arguments for command: " + command);
    }
    // The joined text is for the log alone, so it is built when the log takes it.
    if (WillLog(LOG_DEBUG, VB_COMMAND)) {
        std::string joined;
        for (const auto& a : args) {
            if (!joined.empty()) {
                joined += ",";
            }
            joined += a;
        }
        LogDebug(VB_COMMAND, "Running command \"" + LogExcerpt(command) + "(" + LogExcerpt(joined) + ")\"\n");
    }
    return runGuarded(*cmd, args);
}

std::unique_ptr<Command::Result> CommandManager::run(const Json::Value& command) {
    if (!command.isObject()) {
        return std::make_unique<Command::ErrorResult>("Invalid command object");
    }
    // The object is const, so a missing key reads as null and adds nothing. A missing name becomes
    // empty text, which run looks up like any other.
    const Json::Value& nameValue = command["command"];
    if (!nameValue.isNull() && !nameValue.isString()) {
        return std::make_unique<Command::ErrorResult>("Invalid command name");
    }
    std::string name = nameValue.asString();
    const Json::Value& argsValue = command["args"];

    const Json::Value& multisync = command["multisyncCommand"];
    // Text such as "true" is refused, not read as false, because that would run the command here
    // instead of sending it.
    if (!multisync.isNull() && !multisync.isBool()) {
        return std::make_unique<Command::ErrorResult>("Invalid multisyncCommand for command: " + name);
    }
    if (multisync.isBool() && multisync.asBool()) {
        const Json::Value& hostsValue = command["multisyncHosts"];
        if (!hostsValue.isNull() && !hostsValue.isString()) {
            return std::make_unique<Command::ErrorResult>("Invalid multisyncHosts for command: " + name);
        }
        std::vector<std::string> args;
        if (!jsonArgumentsToText(argsValue, args)) {
            return std::make_unique<Command::ErrorResult>("Invalid arguments for command: " + name);
        }
        // The name is not looked up here, since the systems it goes to have their own commands.
        // Success means sent, not run.
        if (!TheSyncSink().SendZUVCommandPacket(hostsValue.asString(), name, args)) {
            LogWarn(VB_COMMAND, "Could not send command \"" + LogExcerpt(name) + "\" to other systems\n");
            return std::make_unique<Command::ErrorResult>("Command Not Sent");
        }
        return std::make_unique<Command::Result>("Command Sent");
    }
    return run(name, argsValue);
}

std::unique_ptr<Command::Result> CommandManager::runRemoteCommand(const std::string& remote, const std::string& cmd,
                                                                  const std::vector<std::string>& args) {
    // The host goes into a URL below, so other text is turned away first.
    if (!IsHostNameOrAddress(remote)) {
        LogWarn(VB_COMMAND, "Not sending \"" + LogExcerpt(cmd) + "\" to '" + LogExcerpt(remote) +
                                "': not a host name or address\n");
        return std::make_unique<Command::ErrorResult>("Invalid remote host");
    }
    std::string escaped = cmd;
    // "Start Playlist" becomes "Start%20Playlist" in the path.
    replaceAll(escaped, " ", "%20");
    std::string url = "http://" + HostForUrl(remote) + ":32322/command/" + escaped;
    Json::Value a(Json::arrayValue);
    for (const auto& s : args) {
        a.append(s);
    }
    // Goes through the registry again, so the answer is that of the "URL" command, or "No Command"
    // without one.
    return run("URL", std::vector<std::string>{ url, "POST", SaveJsonToString(a, "") });
}
