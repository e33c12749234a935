/*
 * Creates the built-in commands and hands them to the manager one by one, which files them by the
 * name the object carries, not by its class. CommandManager keeps them in a map sorted by name, so
 * the order here does not show in its descriptions. It matters for two commands of one name, where
 * the later one replaces the earlier. A caller can give this function to
 * CommandManager::SetBuiltInCommands, and Init then runs it once the presets are loaded.
 */
#include "BuiltInCommands.h"

#include "Commands.h"
#include "EffectCommands.h"
#include "MediaCommands.h"
#include "PlaylistCommands.h"
#include "PresetCommands.h"
#include "RemoteCommands.h"
#include "RunScriptEvent.h"
#include "URLCommand.h"

// The built-in commands in registration order.
void RegisterBuiltInCommands(CommandManager& m) {
    m.addCommand(new StopPlaylistCommand());
    m.addCommand(new StopGracefullyPlaylistCommand());
    m.addCommand(new RestartPlaylistCommand());
    m.addCommand(new NextPlaylistCommand());
    m.addCommand(new PrevPlaylistCommand());
    m.addCommand(new StartPlaylistCommand());
    m.addCommand(new TogglePlaylistCommand());
    m.addCommand(new StartPlaylistAtCommand());
    m.addCommand(new StartPlaylistAtRandomCommand());
    m.addCommand(new InsertPlaylistCommand());
    m.addCommand(new InsertPlaylistImmediate());
    m.addCommand(new InsertRandomItemFromPlaylistCommand());
    m.addCommand(new PlayMediaCommand());
    m.addCommand(new StopMediaCommand());
    m.addCommand(new StopAllMediaCommand());
    m.addCommand(new PlaylistPauseCommand());
    m.addCommand(new PlaylistResumeCommand());
    m.addCommand(new TriggerPresetCommand());
    m.addCommand(new TriggerPresetInFutureCommand());
    m.addCommand(new TriggerPresetSlotCommand());
    m.addCommand(new TriggerMultiplePresetsCommand());
    m.addCommand(new TriggerMultiplePresetSlotsCommand());
    m.addCommand(new RunScriptEvent());
    m.addCommand(new StartEffectCommand());
    m.addCommand(new StartVSEQAsEffectCommand());
    m.addCommand(new StopVSEQAsEffectCommand());
    m.addCommand(new StopEffectCommand());
    m.addCommand(new StopAllEffectsCommand());
    m.addCommand(new SetVolumeCommand());
    m.addCommand(new IncreaseVolumeCommand());
    m.addCommand(new DecreaseVolumeCommand());
    m.addCommand(new AdjustVolumeCommand());
    // CommandManager::runRemoteCommand sends its request through the command registered as "URL",
    // so one of that name has to be in the registry for it to work.
    m.addCommand(new URLCommand());
    m.addCommand(new AllLightsOffCommand());
    m.addCommand(new TriggerRemotePresetCommand());
    m.addCommand(new TriggerRemotePresetSlotCommand());
    m.addCommand(new StartRemoteEffectCommand());
    m.addCommand(new StopRemoteEffectCommand());
    m.addCommand(new RunRemoteScriptEvent());
    m.addCommand(new StartRemoteVSEQEffectCommand());
    m.addCommand(new StartRemotePlaylistCommand());
}
