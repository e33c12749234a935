/*
 * Registers no logic per command: the constructors only declare a name, the command to run
 * remotely and the argument list, while the shared run() does the work. It checks the argument
 * count and the host, then hands the remaining values to CommandManager for sending. Values travel
 * by position and without their names, so the order in which a constructor adds its arguments is
 * the order the remote command receives them.
 */
#include "RemoteCommands.h"

#include "common.h"

namespace {

Command::CommandArg remoteArg(bool listRemotes) {
    Command::CommandArg a("remote", "datalist", "Remote IP");
    if (listRemotes) {
        a.contentListUrl = "api/remotes";
    }
    return a;
}

// Takes the argument by value, so a temporary can be given its default and pushed in one
// expression. run() doesn't consult these defaults; it forwards just the values it was given.
Command::CommandArg withDefault(Command::CommandArg a, const std::string& value) {
    a.defaultValue = value;
    return a;
}

} // namespace

RemoteCommand::RemoteCommand(const std::string& name, const std::string& remoteCommand, bool exactlyOneMore,
                             bool listRemotes) :
    Command(name),
    m_remoteCommand(remoteCommand),
    m_exactlyOneMore(exactlyOneMore) {
    // Base constructors run before derived bodies, which keeps the remote at index 0, where run()
    // expects it.
    args.push_back(remoteArg(listRemotes));
}

// The count test comes first and short-circuits, so a[0] is not read from an empty list.
std::unique_ptr<Command::Result> RemoteCommand::run(const std::vector<std::string>& a) {
    // The host goes into a URL: only a host name or an address will do.
    if ((m_exactlyOneMore ? a.size() != 2 : a.empty()) || !IsHostNameOrAddress(a[0])) {
        return std::make_unique<ErrorResult>("Not found");
    }
    // For Effect Start, {"player2", "Fade", "1"} sends {"Fade", "1"} to player2; a host alone
    // sends an empty list.
    return CommandManager::INSTANCE.runRemoteCommand(a[0], m_remoteCommand,
                                                     std::vector<std::string>(a.begin() + 1, a.end()));
}

StartRemoteEffectCommand::StartRemoteEffectCommand() : RemoteCommand("Remote Effect Start", "Effect Start", false) {
    args.emplace_back("effect", "string", "Effect Name");
    args.emplace_back("startChannel", "int", "Start Channel");
    args.push_back(withDefault(CommandArg("loop", "bool", "Loop Effect"), "true"));
    args.emplace_back("bg", "bool", "Background");
}

StopRemoteEffectCommand::StopRemoteEffectCommand() : RemoteCommand("Remote Effect Stop", "Effect Stop", false) {
    args.emplace_back("effect", "string", "Effect Name");
}

StartRemoteVSEQEffectCommand::StartRemoteVSEQEffectCommand() :
    RemoteCommand("Remote VSEQ Effect Start", "VSEQ Effect Start", false) {
    args.emplace_back("vseq", "string", "VSEQ Name");
    args.push_back(withDefault(CommandArg("loop", "bool", "Loop Effect"), "true"));
    args.emplace_back("bg", "bool", "Background");
}

StartRemotePlaylistCommand::StartRemotePlaylistCommand() :
    RemoteCommand("Remote Playlist Start", "Start Playlist", false, true) {
    args.emplace_back("playlist", "string", "Playlist Name");
    args.push_back(withDefault(CommandArg("loop", "bool", "Loop Effect"), "true"));
    args.push_back(withDefault(CommandArg("ifNotRunning", "bool", "If Not Running"), "false"));
}

// With exactlyOneMore set, run() refuses a missing preset name as well as extra values.
TriggerRemotePresetCommand::TriggerRemotePresetCommand() :
    RemoteCommand("Remote Trigger Command Preset", "Trigger Command Preset", true, true) {
    args.emplace_back("name", "string", "Preset Name");
}

TriggerRemotePresetSlotCommand::TriggerRemotePresetSlotCommand() :
    RemoteCommand("Remote Trigger Command Preset Slot", "Trigger Command Preset Slot", true, true) {
    args.emplace_back("slot", "int", "Preset Slot");
}

RunRemoteScriptEvent::RunRemoteScriptEvent() : RemoteCommand("Remote Run Script", "Run Script", false) {
    args.emplace_back("script", "string", "Script Name");
    args.emplace_back("args", "string", "Script Arguments");
    args.emplace_back("env", "string", "Environment Variables");
}
