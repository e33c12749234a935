#pragma once

class CommandManager;

// The one place that knows every built-in command (and so every folder that
// implements one). Creates and registers them in their fixed order; the
// command manager calls it from Init. Registrations.cpp also installs the
// overlay manager as the models the outputs reach (AutoOverlayModels).
void RegisterBuiltInCommands(CommandManager& manager);
