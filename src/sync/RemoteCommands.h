#pragma once

#include "Commands.h"

// Commands that run another command on a remote player through its HTTP
// command API. The first argument names the remote player (a host name or
// an address; anything else is refused); the rest are passed on unchanged. Only some commands offer the list of remotes
// as the choices for that argument.
class RemoteCommand : public Command {
public:
    RemoteCommand(const std::string& name, const std::string& remoteCommand, bool exactlyOneMore,
                  bool listRemotes = false);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

private:
    std::string m_remoteCommand;
    bool m_exactlyOneMore;
};

class StartRemoteEffectCommand : public RemoteCommand {
public:
    StartRemoteEffectCommand();
};

class StopRemoteEffectCommand : public RemoteCommand {
public:
    StopRemoteEffectCommand();
};

class StartRemoteVSEQEffectCommand : public RemoteCommand {
public:
    StartRemoteVSEQEffectCommand();
};

class StartRemotePlaylistCommand : public RemoteCommand {
public:
    StartRemotePlaylistCommand();
};

class TriggerRemotePresetCommand : public RemoteCommand {
public:
    TriggerRemotePresetCommand();
};

class TriggerRemotePresetSlotCommand : public RemoteCommand {
public:
    TriggerRemotePresetSlotCommand();
};

class RunRemoteScriptEvent : public RemoteCommand {
public:
    RunRemoteScriptEvent();
};
