/*
 * Fills a command manager with the built-in commands and connects two parts of the core that do
 * not know each other. Two static initialisers do the connecting: one hands the manager the
 * address of RegisterBuiltInCommands(), the other hands over the address of the overlay manager.
 * In both, the comma operator makes the call first and then yields true for the constant, which
 * exists only to have the call made. No function has to be called for this, but the object file
 * has to be linked in: from a static library, a linker normally takes it only when something
 * refers to one of its symbols.
 */
#include "Registrations.h"

#include <memory>

#include "Commands.h"
#include "EffectCommands.h"
#include "MediaCommands.h"
#include "PixelOverlay.h"
#include "PlaylistCommands.h"
#include "PresetCommands.h"
#include "RemoteCommands.h"
#include "RunScriptEvent.h"
#include "URLCommand.h"

// The built-in commands in registration order.
void RegisterBuiltInCommands(CommandManager& m) {
    // Each command is created without arguments and its ownership moves to the manager, so no
    // pointer to it is kept here. make_unique needs the complete type, so a new command takes a
    // line in this list and its header above.
    m.addCommand(std::make_unique<StopPlaylistCommand>());
    m.addCommand(std::make_unique<StopGracefullyPlaylistCommand>());
    m.addCommand(std::make_unique<RestartPlaylistCommand>());
    m.addCommand(std::make_unique<NextPlaylistCommand>());
    m.addCommand(std::make_unique<PrevPlaylistCommand>());
    m.addCommand(std::make_unique<StartPlaylistCommand>());
    m.addCommand(std::make_unique<TogglePlaylistCommand>());
    m.addCommand(std::make_unique<StartPlaylistAtCommand>());
    m.addCommand(std::make_unique<StartPlaylistAtRandomCommand>());
    m.addCommand(std::make_unique<InsertPlaylistCommand>());
    m.addCommand(std::make_unique<InsertPlaylistImmediate>());
    m.addCommand(std::make_unique<InsertRandomItemFromPlaylistCommand>());
    m.addCommand(std::make_unique<PlayMediaCommand>());
    m.addCommand(std::make_unique<StopMediaCommand>());
    m.addCommand(std::make_unique<StopAllMediaCommand>());
    m.addCommand(std::make_unique<PlaylistPauseCommand>());
    m.addCommand(std::make_unique<PlaylistResumeCommand>());
    m.addCommand(std::make_unique<TriggerPresetCommand>());
    m.addCommand(std::make_unique<TriggerPresetInFutureCommand>());
    m.addCommand(std::make_unique<TriggerPresetSlotCommand>());
    m.addCommand(std::make_unique<TriggerMultiplePresetsCommand>());
    m.addCommand(std::make_unique<TriggerMultiplePresetSlotsCommand>());
    m.addCommand(std::make_unique<RunScriptEvent>());
    m.addCommand(std::make_unique<StartEffectCommand>());
    m.addCommand(std::make_unique<StartVSEQAsEffectCommand>());
    m.addCommand(std::make_unique<StopVSEQAsEffectCommand>());
    m.addCommand(std::make_unique<StopEffectCommand>());
    m.addCommand(std::make_unique<StopAllEffectsCommand>());
    m.addCommand(std::make_unique<SetVolumeCommand>());
    m.addCommand(std::make_unique<IncreaseVolumeCommand>());
    m.addCommand(std::make_unique<DecreaseVolumeCommand>());
    m.addCommand(std::make_unique<AdjustVolumeCommand>());
    m.addCommand(std::make_unique<URLCommand>());
    m.addCommand(std::make_unique<AllLightsOffCommand>());
    // The list has no conditions: these remote commands are registered in every mode, like the
    // ones before them.
    m.addCommand(std::make_unique<TriggerRemotePresetCommand>());
    m.addCommand(std::make_unique<TriggerRemotePresetSlotCommand>());
    m.addCommand(std::make_unique<StartRemoteEffectCommand>());
    m.addCommand(std::make_unique<StopRemoteEffectCommand>());
    m.addCommand(std::make_unique<RunRemoteScriptEvent>());
    m.addCommand(std::make_unique<StartRemoteVSEQEffectCommand>());
    m.addCommand(std::make_unique<StartRemotePlaylistCommand>());
}

namespace {
// The command manager registers the built-in commands when it starts, in
// the daemon and in every program that links the core, without knowing them.
const bool s_builtInsInstalled = (CommandManager::SetBuiltInCommands(&RegisterBuiltInCommands), true);
// Outputs add and draw into overlay models through the manager without
// knowing it; only its address is taken here, so the order of static
// initialisation does not matter.
const bool s_overlayModelsInstalled = (SetAutoOverlayModels(&PixelOverlayManager::INSTANCE), true);
} // namespace
