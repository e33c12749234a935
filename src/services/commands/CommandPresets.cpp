// Command presets: loading (with the conversion of the old per-slot event
// files), keyword replacement and triggering by name or slot.
#include "Commands.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>

#include "ExceptionBoundary.h"
#include "FileWarnings.h"
#include "JsonArgs.h"
#include "JsonFieldReader.h"
#include "PresetEvents.h"
#include "ThreadScheduling.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// The nesting level of the preset command this thread is running; 0 when
// it runs none. Presets triggered from there are one level deeper, so a
// preset that triggers itself, directly or through others, runs out.
thread_local int runningPresetNesting = 0;

// The file as warnings name it.
const char* const PRESETS_FILE_NAME = "commandPresets.json";

// How long a warning about a command that failed when it ran stays: what
// failed (a model that is not there, a busy player) may change.
constexpr int FAILED_COMMAND_WARNING_SECONDS = 60;

void warnRefused(const std::string& text) {
    LogWarn(VB_COMMAND, text + "\n");
    // Temporary, because a refusal concerns one trigger and not the presets file.
    WarningHolder::AddWarningTimeout(text, 60);
}

std::string presetsFile() {
    return getZUVMediaDir("/config/commandPresets.json");
}

// A preset name: text, or empty for a missing one; false for other types.
bool presetName(const Json::Value& cmd, std::string& name) {
    const Json::Value& v = cmd["name"];
    if (v.isNull()) {
        name.clear();
        return true;
    }
    if (!v.isString()) {
        return false;
    }
    name = v.asString();
    return true;
}

// Where the entry is, for what is said about it: "Command preset "<name>"
// (entry <n> in commandPresets.json)". No comma, so that it stays one field
// of a command-socket reply.
std::string describeEntry(const std::string& preset, int entry) {
    return "Command preset \"" + LogExcerpt(preset) + "\" (entry " + std::to_string(entry) + " in " +
           PRESETS_FILE_NAME + ")";
}

std::string commandName(const Json::Value& cmd) {
    const Json::Value& c = cmd["command"];
    return c.isString() ? c.asString() : std::string();
}

// What the file itself gets wrong in an entry; empty when nothing.
std::string structuralProblem(const Json::Value& cmd) {
    const Json::Value& c = cmd["command"];
    if (c.isNull() || (c.isString() && c.asString().empty())) {
        return "no \"command\"";
    }
    if (!c.isString()) {
        return "\"command\" is not text";
    }
    std::vector<std::string> args;
    // The conversion that run uses serves as the check, so both agree on what an argument list may
    // hold; the texts are dropped.
    if (!jsonArgumentsToText(cmd["args"], args)) {
        return "\"args\" is not a list of texts";
    }
    return "";
}

// The run sends it to the other players, whose commands may not be ours.
bool sentToOtherPlayers(const Json::Value& cmd) {
    const Json::Value& m = cmd["multisyncCommand"];
    // A value of another type, such as the text "true", counts as no here and makes run refuse the
    // command.
    return m.isBool() && m.asBool();
}

void warnEntry(const std::string& text) {
    LogWarn(VB_COMMAND, text + "\n");
    WarningHolder::AddWarning(text);
}

// Replaces the warnings raised before by those of now.
void replaceWarnings(const std::set<std::string>& old, const std::set<std::string>& now) {
    for (const auto& w : old) {
        // A warning that is in both sets is not withdrawn in between.
        if (!now.count(w)) {
            WarningHolder::RemoveWarning(w);
        }
    }
    for (const auto& w : now) {
        warnEntry(w);
    }
}

} // namespace

// Checks the form first, then whether the command is known. unknownCommand is set for that second
// kind alone, which a later addCommand can settle, and callers use it to tell the two apart.
std::string CommandManager::entryProblem(const Json::Value& cmd, std::string& unknownCommand) const {
    unknownCommand.clear();
    std::string problem = structuralProblem(cmd);
    if (!problem.empty() || sentToOtherPlayers(cmd)) {
        return problem;
    }
    const std::string name = commandName(cmd);
    if (hasCommand(name)) {
        return "";
    }
    unknownCommand = name;
    problem = "unknown command \"" + LogExcerpt(name) + "\"";
    const std::string similar = SimilarCommandName(name);
    if (!similar.empty()) {
        problem += " (did you mean \"" + similar + "\"?)";
    }
    return problem;
}

void CommandManager::LoadPresets() {
    LogDebug(VB_COMMAND, "Loading Command Presets\n");
    std::string file = presetsFile();
    FileWarnings reading(file);
    Json::Value out;
    // The old event files are converted when there is no presets file. One that exists but does
    // not parse is left as it is.
    if (FileExists(file)) {
        JsonLoad load = ReadJsonFile(file);
        if (!load.ok) {
            WarningHolder::AddWarning("Could not parse " + file + ". Command presets will not run.");
            WarningHolder::AddWarning(load.Describe(file));
        }
        out = std::move(load.value);
    } else {
        Json::Value cmds(Json::arrayValue);
        // Tries the 625 names from 01_01 to 25_25; major 3 and minor 7 look for 03_07.fevt. A file
        // that is missing or unusable is passed over.
        for (int major = 1; major <= 25; major++) {
            for (int minor = 1; minor <= 25; minor++) {
                char id[32];
                snprintf(id, sizeof(id), "%02d_%02d", major, minor);
                std::string eventFile = getZUVMediaDir("/events/") + id + ".fevt";
                if (!FileExists(eventFile)) {
                    continue;
                }
                LogDebug(VB_COMMAND, "Converting old %s event to a Command Preset\n", id);
                Json::Value evt;
                if (!LoadJsonFromFile(eventFile, evt)) {
                    continue;
                }
                if (!evt.isObject()) {
                    LogWarn(VB_COMMAND, "Skipping event %s: not a JSON object\n", id);
                    continue;
                }
                evt.removeMember("majorId");
                evt.removeMember("minorId");
                evt["presetSlot"] = 0;
                cmds.append(evt);
            }
        }
        // Saved even when no event was found, so that the next load finds a file and skips the
        // search. If saving fails, the converted presets are still used from memory.
        out["commands"] = cmds;
        if (!SaveJsonToFile(out, file, "\t")) {
            LogErr(VB_COMMAND, "Could not write %s\n", file.c_str());
            WarningHolder::AddWarning("Could not write " + file + ". Converted command presets are not saved.");
        }
    }

    std::map<std::string, std::vector<PresetEntry>> store;
    std::set<std::string> warnings;
    for (const MisnamedKey& key : MisnamedKeys(out, { "commands" })) {
        warnings.insert(file + ": " + key.Text("no command preset runs"));
    }
    // Indexing a list or a text by name is an error in jsoncpp, hence the type check first. The
    // pointer stays good because out does not change below.
    const Json::Value* cmds = out.isObject() ? &out["commands"] : nullptr;
    if (cmds && cmds->isArray()) {
        for (Json::ArrayIndex i = 0; i < cmds->size(); i++) {
            const Json::Value& cmd = (*cmds)[i];
            // Counted from 1 over the whole list, skipped entries included, so the number matches
            // the place in the file.
            const int entry = (int)i + 1;
            const std::string where = "Entry " + std::to_string(entry) + " in " + PRESETS_FILE_NAME;
            std::string name;
            if (!cmd.isObject()) {
                warnings.insert(where + " is not a command object; it is skipped");
                continue;
            }
            if (!presetName(cmd, name)) {
                warnings.insert(where + ": \"name\" is not text; the entry is skipped");
                continue;
            }
            // Kept all the same: a trigger answers for it and reports it again.
            const std::string problem = structuralProblem(cmd);
            if (!problem.empty()) {
                warnings.insert(describeEntry(name, entry) + ": " + problem + "; the entry is skipped");
            }
            // Entries of one name add up in file order, and a trigger queues them in that order.
            // Entries without a name share the empty one.
            store[name].push_back({ cmd, entry });
        }
    }
    for (const auto& [name, entries] : store) {
        const std::string meant = PresetEvent::MeantEventName(name);
        if (!meant.empty()) {
            // A name with several entries is warned about once, under its first entry.
            warnings.insert(describeEntry(name, entries.front().entry) +
                            ": no event has this name, so only a trigger by name runs it; did you mean \"" + meant +
                            "\"?");
        }
    }
    {
        // Built aside and moved in under the lock, so a trigger sees the old presets or the new
        // ones, not a mix. Commands already queued are copies and stay as they were.
        std::unique_lock lock(presetsLock);
        presets = std::move(store);
    }
    // The reading withdraws those of the last one that this one no longer
    // raises.
    for (const auto& w : warnings) {
        warnEntry(w);
    }
}

void CommandManager::CheckPresets() {
    // Bounded apart from the file's own mistakes: a reading would withdraw
    // the other's.
    FileWarnings reading(presetsFile() + " (command names)");
    std::map<std::string, std::set<std::string>> found;
    {
        // presetsLock is held while entryProblem takes commandsLock, so code that holds
        // commandsLock must not ask for presetsLock.
        std::shared_lock lock(presetsLock);
        for (const auto& [name, entries] : presets) {
            for (const auto& e : entries) {
                std::string unknown;
                const std::string problem = entryProblem(e.command, unknown);
                // Problems of the file itself were warned when it was read.
                if (!unknown.empty()) {
                    // Filed by the missing command, so that addCommand can withdraw the warnings
                    // when that name is registered.
                    found[unknown].insert(describeEntry(name, e.entry) + ": " + problem + "; the entry is skipped");
                }
            }
        }
    }
    std::set<std::string> old;
    std::set<std::string> now;
    {
        std::lock_guard lock(presetWarningsLock);
        for (const auto& [command, texts] : unknownCommandWarnings) {
            old.insert(texts.begin(), texts.end());
        }
        for (const auto& [command, texts] : found) {
            now.insert(texts.begin(), texts.end());
        }
        unknownCommandWarnings = std::move(found);
    }
    replaceWarnings(old, now);
}

// Works on its own copy, so the stored preset keeps its keywords for the next trigger.
Json::Value CommandManager::ReplaceCommandKeywords(Json::Value cmd,
                                                   const std::map<std::string, std::string>& keywords) {
    if (!cmd.isObject() || !cmd.isMember("args") || !cmd["args"].isArray()) {
        return cmd;
    }
    for (auto& arg : cmd["args"]) {
        // Arrays and objects have no text; the run reports them.
        if (arg.isArray() || arg.isObject()) {
            continue;
        }
        // A number becomes text here, so 5 turns into "5"; run would convert it the same way.
        arg = ReplaceKeywords(arg.asString(), keywords);
    }
    return cmd;
}

std::vector<CommandManager::QueuedPresetCommand>
CommandManager::presetCommandsNamed(const std::string& name, const std::map<std::string, std::string>& keywords) {
    std::vector<QueuedPresetCommand> picked;
    std::shared_lock lock(presetsLock);
    auto it = presets.find(name);
    if (it == presets.end()) {
        return picked;
    }
    for (const auto& e : it->second) {
        // The copy lets the command outlast a reload. Nesting, outcome and check result start out
        // unset; queuePresetCommands, triggerCommands and checkEntry fill them in.
        picked.push_back({ ReplaceCommandKeywords(e.command, keywords), 0, name, e.entry, nullptr, false, {}, {} });
    }
    return picked;
}

std::vector<CommandManager::QueuedPresetCommand>
CommandManager::presetCommandsOfSlot(int slot, const std::map<std::string, std::string>& keywords) {
    std::vector<QueuedPresetCommand> picked;
    std::shared_lock lock(presetsLock);
    // Several names may share a slot. Their commands are picked in name order, and in file order
    // within a name.
    for (const auto& [name, entries] : presets) {
        for (const auto& e : entries) {
            const Json::Value& s = e.command["presetSlot"];
            // An entry without presetSlot counts as slot 0, as converted events do. A slot that is
            // not an integer, such as "3" in quotes, is logged and passed over.
            int cmdSlot = 0;
            if (s.isInt()) {
                cmdSlot = s.asInt();
            } else if (!s.isNull()) {
                LogWarn(VB_COMMAND, "Invalid presetSlot in command preset \"%s\"\n", LogExcerpt(name).c_str());
                continue;
            }
            if (cmdSlot == slot) {
                picked.push_back(
                    { ReplaceCommandKeywords(e.command, keywords), 0, name, e.entry, nullptr, false, {}, {} });
            }
        }
    }
    return picked;
}

void CommandManager::checkEntry(QueuedPresetCommand& c) const {
    // Marks the check as done so that the preset thread does not repeat it, which would count the
    // failure twice. The outcome has to be set before the call.
    c.checked = true;
    c.problem = entryProblem(c.command, c.unknownCommand);
    if (!c.problem.empty()) {
        c.outcome->Failed(describeEntry(c.preset, c.entry) + ": " + c.problem);
    }
}

std::shared_ptr<PresetOutcome> CommandManager::triggerCommands(std::vector<QueuedPresetCommand>&& picked,
                                                               bool watched) {
    // Null says that nothing matched, which TriggerPreset returns as false. A trigger the queue
    // refuses still gives an outcome, with its failures recorded.
    if (picked.empty()) {
        return nullptr;
    }
    // One outcome is shared by the commands of a trigger and told how many there are; they report
    // Ran or Failed to it one by one.
    auto outcome = std::make_shared<PresetOutcome>(picked.size());
    for (auto& c : picked) {
        c.outcome = outcome;
        // For a caller that answers for the trigger, known at once, so that
        // the answer need not wait for the queue. Other triggers (the
        // channel-output thread's among them) leave it to the preset thread.
        if (watched) {
            checkEntry(c);
        }
    }
    queuePresetCommands(std::move(picked));
    return outcome;
}

bool CommandManager::TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords) {
    // True means that commands were found, not that they ran or were even queued.
    return triggerCommands(presetCommandsNamed(name, keywords), false) != nullptr;
}

bool CommandManager::TriggerPreset(const std::string& name) {
    return TriggerPreset(name, {});
}

bool CommandManager::TriggerPreset(int slot, const std::map<std::string, std::string>& keywords) {
    return triggerCommands(presetCommandsOfSlot(slot, keywords), false) != nullptr;
}

bool CommandManager::TriggerPreset(int slot) {
    return TriggerPreset(slot, {});
}

std::shared_ptr<PresetOutcome> CommandManager::TriggerPresetWatched(const std::string& name) {
    return triggerCommands(presetCommandsNamed(name, {}), true);
}

std::shared_ptr<PresetOutcome> CommandManager::TriggerPresetWatched(int slot) {
    return triggerCommands(presetCommandsOfSlot(slot, {}), true);
}

void CommandManager::queuePresetCommands(std::vector<QueuedPresetCommand>&& cmds) {
    if (cmds.empty()) {
        return;
    }
    // The preset names of the commands, for a refusal.
    auto presetNames = [&] {
        std::set<std::string> names;
        for (const auto& c : cmds) {
            names.insert(c.preset);
        }
        std::string text;
        for (const auto& n : names) {
            text += (text.empty() ? "" : ", ") + LogExcerpt(n);
        }
        return text;
    };
    // Refused whole: every command that had not failed already fails so.
    auto refuse = [&](const std::string& text) {
        warnRefused(text);
        for (const auto& c : cmds) {
            // Commands with a problem have already failed in checkEntry and must not count twice.
            if (c.problem.empty()) {
                c.outcome->Failed(text);
            }
        }
    };
    // A thread that runs no preset queues at level 1; a command running at level 2 queues at level
    // 3. The depth travels with the queued command, since this variable belongs to one thread.
    const int nesting = runningPresetNesting + 1;
    if (nesting > MAX_PRESET_NESTING) {
        refuse("Command preset \"" + presetNames() + "\" not run: presets triggered from presets nest more than " +
               std::to_string(MAX_PRESET_NESTING) + " deep");
        return;
    }
    std::unique_lock lock(presetQueueLock);
    // All or none: with room for 2, a trigger of 3 commands is refused whole, so a preset is not
    // left half queued.
    if (presetQueue.size() + cmds.size() > MAX_QUEUED_PRESET_COMMANDS) {
        const std::string text = "Command preset \"" + presetNames() +
                                 "\" not run: " + std::to_string(presetQueue.size()) +
                                 " preset commands are waiting already";
        lock.unlock();
        refuse(text);
        return;
    }
    for (auto& c : cmds) {
        c.nesting = nesting;
        presetQueue.push_back(std::move(c));
    }
    // The thread starts with the first queued command. stopPresetThread leaves it not joinable, so
    // a later trigger starts a new one and has to clear the stop flag first.
    if (!presetThread.joinable()) {
        presetThreadStop = false;
        presetThread = StartOrdinaryThread([this] { presetThreadBody(); });
    }
    presetQueueSignal.notify_one();
}

void CommandManager::reportEntryProblem(const QueuedPresetCommand& c) {
    // Registered since the trigger looked: no longer a problem to report.
    if (!c.unknownCommand.empty() && hasCommand(c.unknownCommand)) {
        return;
    }
    const std::string text = describeEntry(c.preset, c.entry) + ": " + c.problem + "; the entry is skipped";
    if (!c.unknownCommand.empty()) {
        // Remembered under the command's name so that addCommand and CheckPresets can withdraw it.
        std::lock_guard lock(presetWarningsLock);
        unknownCommandWarnings[c.unknownCommand].insert(text);
    }
    warnEntry(text);
}

void CommandManager::runPresetCommand(QueuedPresetCommand& c) {
    // Unwatched triggers are checked at this point, so a command registered while this one waited
    // is found.
    if (!c.checked) {
        checkEntry(c);
    }
    if (!c.problem.empty()) {
        reportEntryProblem(c);
        return;
    }
    std::unique_ptr<Command::Result> result;
    CatchAndLog(VB_COMMAND, "Exception running a command preset", [&] { result = run(c.command); });
    // A result whose work goes on (an HTTP request) has done what it can.
    if (result && !(result->isDone() && result->isError())) {
        // Reached by results that are finished without error and by unfinished ones, even if those
        // fail later.
        c.outcome->Ran();
        return;
    }
    std::string text = describeEntry(c.preset, c.entry) + ": \"" + LogExcerpt(commandName(c.command)) + "\" failed";
    if (result) {
        text += ": " + LogExcerpt(result->get());
    }
    LogWarn(VB_COMMAND, text + "\n");
    WarningHolder::AddWarningTimeout(text, FAILED_COMMAND_WARNING_SECONDS);
    c.outcome->Failed(text);
}

void CommandManager::presetThreadBody() {
    SetThreadName("ZUV-Presets");
    std::unique_lock lock(presetQueueLock);
    for (;;) {
        // A stop does not end the thread while commands wait: it goes on until the queue is empty,
        // so Cleanup runs what was triggered before.
        presetQueueSignal.wait(lock, [this] { return presetThreadStop || !presetQueue.empty(); });
        if (presetQueue.empty()) {
            return; // stop asked and nothing left
        }
        QueuedPresetCommand next = std::move(presetQueue.front());
        presetQueue.pop_front();
        // Set under the lock that covered the pop, so WaitForPresets does not see an empty queue
        // and nothing running while this command is in hand.
        presetRunning = true;
        // The command may trigger presets itself, which takes this lock.
        lock.unlock();
        runningPresetNesting = next.nesting;
        CatchAndLog(VB_COMMAND, "Exception running a command preset", [&] { runPresetCommand(next); });
        runningPresetNesting = 0;
        // Lets go of the command and its outcome before the idle signal, so a waiter does not find
        // them still held here.
        next = {};
        lock.lock();
        presetRunning = false;
        // Presets queued by the command just run are waiting here too, so idle means that the
        // whole chain is finished.
        if (presetQueue.empty()) {
            presetIdleSignal.notify_all();
        }
    }
}

void CommandManager::WaitForPresets() {
    std::unique_lock lock(presetQueueLock);
    // Without a thread there is nothing to wait for, and the preset thread would be waiting for
    // the end of its own command.
    if (!presetThread.joinable() || presetThread.get_id() == std::this_thread::get_id()) {
        return;
    }
    presetIdleSignal.wait(lock, [this] { return presetQueue.empty() && !presetRunning; });
}

bool CommandManager::WaitForPresets(std::chrono::milliseconds limit) {
    std::unique_lock lock(presetQueueLock);
    if (!presetThread.joinable() || presetThread.get_id() == std::this_thread::get_id()) {
        return true;
    }
    // False when the limit passes first. The early return above gives true without waiting.
    return presetIdleSignal.wait_for(lock, limit, [this] { return presetQueue.empty() && !presetRunning; });
}

void CommandManager::DropQueuedPresets() {
    std::lock_guard lock(presetQueueLock);
    if (presetQueue.empty()) {
        return;
    }
    LogWarn(VB_COMMAND, "Dropping %d queued command preset commands\n", (int)presetQueue.size());
    for (const auto& c : presetQueue) {
        if (c.problem.empty()) {
            c.outcome->Failed(describeEntry(c.preset, c.entry) + ": not run, the daemon is stopping");
        }
    }
    presetQueue.clear();
    // If a command is still running, the thread finds the queue empty afterwards and gives the
    // signal itself.
    if (!presetRunning) {
        presetIdleSignal.notify_all();
    }
}

void CommandManager::stopPresetThread() {
    std::thread t;
    {
        std::lock_guard lock(presetQueueLock);
        presetThreadStop = true;
        // Taken out under the lock and joined without it, because the thread needs the lock to
        // finish. A second call then has nothing to join.
        t = std::move(presetThread);
    }
    presetQueueSignal.notify_all();
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach(); // Cleanup run by a preset itself; the thread ends after it
        } else {
            t.join();
        }
    }
}
