#pragma once

class CommandManager;

// The one place that knows every built-in command (and so every folder that
// implements one). Creates and registers them in their fixed order; the
// command manager calls it from Init. Registrations.cpp also installs the
// overlay manager as the models the outputs reach (AutoOverlayModels).
// A subsystem registers a command itself only when the command cannot exist
// before something the subsystem owns does (its live instance, overlay
// models, ports, pins, a started MQTT client, a plug-in's files) or must
// come after a step of the daemon's start-up; docs/developing.md lists them.
void RegisterBuiltInCommands(CommandManager& manager);
