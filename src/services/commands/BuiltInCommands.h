#pragma once

class CommandManager;

// Creates and registers the built-in commands in their fixed order.
void RegisterBuiltInCommands(CommandManager& manager);
