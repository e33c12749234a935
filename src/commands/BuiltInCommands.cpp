#include "commands/BuiltInCommands.h"

#include "commands/Commands.h"
#include "commands/PresetCommands.h"
#include "commands/RemoteCommands.h"

// The built-in commands in registration order. Playlist, media, volume,
// URL, effect, script and blanking commands take their places in this list
// as their subsystems arrive.
void RegisterBuiltInCommands(CommandManager& m) {
    m.addCommand(new TriggerPresetCommand());
    m.addCommand(new TriggerPresetInFutureCommand());
    m.addCommand(new TriggerPresetSlotCommand());
    m.addCommand(new TriggerMultiplePresetsCommand());
    m.addCommand(new TriggerMultiplePresetSlotsCommand());
    m.addCommand(new TriggerRemotePresetCommand());
    m.addCommand(new TriggerRemotePresetSlotCommand());
    m.addCommand(new StartRemoteEffectCommand());
    m.addCommand(new StopRemoteEffectCommand());
    m.addCommand(new RunRemoteScriptEvent());
    m.addCommand(new StartRemoteVSEQEffectCommand());
    m.addCommand(new StartRemotePlaylistCommand());
}
