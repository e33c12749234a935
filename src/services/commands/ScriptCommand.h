#pragma once

#include <string>

#include "Commands.h"

// A command a user plug-in adds: runs one script of the plug-in's commands
// directory with the command's arguments and waits for it to end.
class ScriptCommand : public Command {
public:
    // directory ends with "/"; description is shown to clients as is.
    ScriptCommand(const std::string& name, const std::string& directory, const std::string& script,
                  const Json::Value& description);

    Json::Value getDescription() override { return m_description; }
    // Blocks the calling thread until the script ends. The script sees only
    // MEDIADIR, ZUVDIR and SCRIPTDIR in its environment.
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

    const std::string& script() const noexcept { return m_script; }

private:
    std::string m_directory;
    std::string m_script;
    Json::Value m_description;
};

// Registers the commands of <media>/plugins/<plugin>/commands/descriptions.json
// whose scripts exist; bad entries are skipped with a warning.
void LoadPluginCommands(const std::string& plugin);
