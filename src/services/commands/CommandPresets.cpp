// Command presets: loading (with the conversion of the old per-slot event
// files), keyword replacement and triggering by name or slot.
#include "Commands.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>

#include "ExceptionBoundary.h"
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

// The preset names of the commands, for the warning.
std::string presetNames(const std::vector<Json::Value>& cmds) {
    std::set<std::string> names;
    for (const auto& c : cmds) {
        const Json::Value& n = c["name"];
        names.insert(n.isString() ? n.asString() : std::string());
    }
    std::string text;
    for (const auto& n : names) {
        text += (text.empty() ? "" : ", ") + n;
    }
    return text;
}

void warnRefused(const std::string& text) {
    LogWarn(VB_COMMAND, "%s\n", text.c_str());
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

} // namespace

void CommandManager::LoadPresets() {
    LogDebug(VB_COMMAND, "Loading Command Presets\n");
    std::string file = presetsFile();
    Json::Value out;
    if (FileExists(file)) {
        JsonLoad load = ReadJsonFile(file);
        if (!load.ok) {
            WarningHolder::AddWarning("Could not parse " + file + ". Command presets will not run.");
            WarningHolder::AddWarning(load.Describe(file));
        }
        out = std::move(load.value);
    } else {
        Json::Value cmds(Json::arrayValue);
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
        out["commands"] = cmds;
        if (!SaveJsonToFile(out, file, "\t")) {
            LogErr(VB_COMMAND, "Could not write %s\n", file.c_str());
            WarningHolder::AddWarning("Could not write " + file + ". Converted command presets are not saved.");
        }
    }

    Json::Value store(Json::objectValue);
    const Json::Value* cmds = out.isObject() ? &out["commands"] : nullptr;
    if (cmds && cmds->isArray()) {
        for (const auto& cmd : *cmds) {
            std::string name;
            if (!cmd.isObject() || !presetName(cmd, name)) {
                LogWarn(VB_COMMAND, "Skipping invalid command preset entry in %s\n", file.c_str());
                continue;
            }
            store[name].append(cmd);
        }
    }
    std::unique_lock lock(presetsLock);
    presets = std::move(store);
}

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
        arg = ReplaceKeywords(arg.asString(), keywords);
    }
    return cmd;
}

bool CommandManager::TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords) {
    std::vector<Json::Value> toRun;
    {
        std::shared_lock lock(presetsLock);
        if (!presets.isMember(name)) {
            return false;
        }
        for (const auto& cmd : presets[name]) {
            toRun.push_back(ReplaceCommandKeywords(cmd, keywords));
        }
    }
    queuePresetCommands(std::move(toRun));
    return true;
}

bool CommandManager::TriggerPreset(const std::string& name) {
    return TriggerPreset(name, {});
}

bool CommandManager::TriggerPreset(int slot, const std::map<std::string, std::string>& keywords) {
    std::vector<Json::Value> toRun;
    {
        std::shared_lock lock(presetsLock);
        auto names = presets.getMemberNames();
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            for (const auto& cmd : presets[name]) {
                const Json::Value& s = cmd["presetSlot"];
                int cmdSlot = 0;
                if (s.isInt()) {
                    cmdSlot = s.asInt();
                } else if (!s.isNull()) {
                    LogWarn(VB_COMMAND, "Invalid presetSlot in command preset \"%s\"\n", name.c_str());
                    continue;
                }
                if (cmdSlot == slot) {
                    toRun.push_back(ReplaceCommandKeywords(cmd, keywords));
                }
            }
        }
    }
    const bool any = !toRun.empty();
    queuePresetCommands(std::move(toRun));
    return any;
}

bool CommandManager::TriggerPreset(int slot) {
    return TriggerPreset(slot, {});
}

void CommandManager::queuePresetCommands(std::vector<Json::Value>&& cmds) {
    if (cmds.empty()) {
        return;
    }
    const int nesting = runningPresetNesting + 1;
    if (nesting > MAX_PRESET_NESTING) {
        warnRefused("Command preset \"" + presetNames(cmds) +
                    "\" not run: presets triggered from presets nest more than " + std::to_string(MAX_PRESET_NESTING) +
                    " deep");
        return;
    }
    std::lock_guard lock(presetQueueLock);
    if (presetQueue.size() + cmds.size() > MAX_QUEUED_PRESET_COMMANDS) {
        warnRefused("Command preset \"" + presetNames(cmds) + "\" not run: " + std::to_string(presetQueue.size()) +
                    " preset commands are waiting already");
        return;
    }
    for (auto& c : cmds) {
        presetQueue.push_back({ std::move(c), nesting });
    }
    if (!presetThread.joinable()) {
        presetThreadStop = false;
        presetThread = StartOrdinaryThread([this] { presetThreadBody(); });
    }
    presetQueueSignal.notify_one();
}

void CommandManager::presetThreadBody() {
    SetThreadName("ZUV-Presets");
    std::unique_lock lock(presetQueueLock);
    for (;;) {
        presetQueueSignal.wait(lock, [this] { return presetThreadStop || !presetQueue.empty(); });
        if (presetQueue.empty()) {
            return; // stop asked and nothing left
        }
        QueuedPresetCommand next = std::move(presetQueue.front());
        presetQueue.pop_front();
        presetRunning = true;
        lock.unlock();
        runningPresetNesting = next.nesting;
        // The result is not looked at; dropping it deletes it.
        CatchAndLog(VB_COMMAND, "Exception running a command preset", [&] { run(next.command); });
        runningPresetNesting = 0;
        lock.lock();
        presetRunning = false;
        if (presetQueue.empty()) {
            presetIdleSignal.notify_all();
        }
    }
}

void CommandManager::WaitForPresets() {
    std::unique_lock lock(presetQueueLock);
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
    return presetIdleSignal.wait_for(lock, limit, [this] { return presetQueue.empty() && !presetRunning; });
}

void CommandManager::DropQueuedPresets() {
    std::lock_guard lock(presetQueueLock);
    if (presetQueue.empty()) {
        return;
    }
    LogWarn(VB_COMMAND, "Dropping %d queued command preset commands\n", (int)presetQueue.size());
    presetQueue.clear();
    if (!presetRunning) {
        presetIdleSignal.notify_all();
    }
}

void CommandManager::stopPresetThread() {
    std::thread t;
    {
        std::lock_guard lock(presetQueueLock);
        presetThreadStop = true;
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
