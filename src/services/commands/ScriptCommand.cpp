/*
 * Turns a plug-in's descriptions.json into commands that each run one script. LoadPluginCommands
 * checks the list entry by entry and registers a ScriptCommand for each one it accepts. When such
 * a command is run, it spawns its script as a child process and holds the calling thread until the
 * child ends.
 */
#include "ScriptCommand.h"

#include <cstring>

#include "ChildSpawn.h"
#include "common.h"
#include "log.h"
#include "settings.h"

ScriptCommand::ScriptCommand(const std::string& name, const std::string& directory, const std::string& script,
                             const Json::Value& description) :
    Command(name),
    m_directory(directory),
    m_script(script),
    m_description(description) {
}

std::unique_ptr<Command::Result> ScriptCommand::run(const std::vector<std::string>& args) {
    LogDebug(VB_PLUGIN, "Child process, calling %s for command: %s\n", m_script.c_str(), name.c_str());
    ChildSpec child;
    child.program = m_directory + "/" + m_script;
    // The program's own path goes first, as argv[0], so the script finds the command's arguments
    // from its first parameter on.
    child.arguments.push_back(child.program);
    child.arguments.insert(child.arguments.end(), args.begin(), args.end());
    child.environment = { "MEDIADIR=" + getZUVMediaDir(), "ZUVDIR=" + getZUVDDir(), "SCRIPTDIR=" + m_directory };
    int error = 0;
    const pid_t pid = SpawnChild(child, &error);
    if (pid < 0) {
        // An argument from a request is quoted whole: one that holds a NUL
        // is why the command was refused.
        LogErr(VB_PLUGIN, "We failed to exec our command callback:  %s\n", strerror(error));
        for (const auto& a : child.arguments) {
            LogErr(VB_PLUGIN, "  " + LogExcerpt(a) + "\n");
        }
        return std::make_unique<ErrorResult>(name + " could not be started");
    }
    LogExcess(VB_PLUGIN, "Command parent process, resuming work.\n");
    // What the wait returns is not looked at: once the script has started, the answer is
    // "complete" whatever its exit status.
    WaitForChild(pid);
    return std::make_unique<Result>(name + " complete");
}

void LoadPluginCommands(const std::string& plugin) {
    // The name becomes part of a path, so anything but a plain file name is turned away, here
    // without a log line.
    if (!IsPlainFileName(plugin)) {
        return;
    }
    const std::string directory = getZUVMediaDir("/plugins") + "/" + plugin + "/commands/";
    const std::string file = directory + "/descriptions.json";
    // A plug-in need not bring commands, so a missing list is no reason for a warning.
    if (!FileExists(file)) {
        return;
    }
    Json::Value all;
    if (!LoadJsonFromFile(file, all) || !all.isArray()) {
        LogWarn(VB_PLUGIN, "Plugin %s: %s is not a list of commands\n", plugin.c_str(), file.c_str());
        return;
    }
    for (const Json::Value& entry : all) {
        // The order of the tests matters: looking up a key in a JSON value that is neither an
        // object nor null is an error in jsoncpp, so isObject comes first. A missing key reads as
        // null and fails isString.
        const bool shaped = entry.isObject() && entry["name"].isString() && entry["script"].isString() &&
                            !entry["name"].asString().empty();
        const std::string script = shaped ? entry["script"].asString() : "";
        if (!shaped || !IsPlainFileName(script)) {
            LogWarn(VB_PLUGIN, "Plugin %s: skipping a command without a name or a plain script name\n", plugin.c_str());
            continue;
        }
        if (!FileExists(directory + "/" + script)) {
            LogWarn(VB_PLUGIN, "Plugin %s: command '%s' skipped, its script %s does not exist\n", plugin.c_str(),
                    entry["name"].asString().c_str(), script.c_str());
            continue;
        }
        // Clients are shown the entry as the plug-in wrote it, except for the script's file name.
        // The removal works on a copy because entry is a const reference into the list.
        Json::Value description = entry;
        description.removeMember("script");
        CommandManager::INSTANCE.addCommand(
            std::make_unique<ScriptCommand>(entry["name"].asString(), directory, script, description));
    }
}
