#pragma once

class CommandManager;

// The one place that knows every built-in command (and so every folder that
// implements one). Creates and registers them in their fixed order; the
// command manager calls it from Init. Registrations.cpp also installs the
// overlay manager as the models the outputs reach (AutoOverlayModels).
// Only commands bound to a live subsystem that exist when its start-up finds
// what they act on (overlay models, ports, pins, a broker, a plug-in's
// scripts, the running scheduler, the channel tester) are registered by
// that subsystem itself; docs/developing.md lists them.
void RegisterBuiltInCommands(CommandManager& manager);
