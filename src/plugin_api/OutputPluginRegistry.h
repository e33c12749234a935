#pragma once

#include <string>

namespace ZUVPlugins {
class Plugin;
}

// Finds the plug-in that makes an output type, loading its library
// (lib<fileName>.so beside the program) when it is not loaded yet. The
// plug-in manager implements it; output set-up asks it. Main thread.
class OutputPluginRegistry {
public:
    virtual ~OutputPluginRegistry() = default;

    // nullptr when no plug-in of that name can be found or loaded.
    virtual ZUVPlugins::Plugin* findPlugin(const std::string& name, const std::string& fileName) = 0;
};

// The process's registry: the plug-in manager once it exists, else one that
// finds nothing.
OutputPluginRegistry& TheOutputPluginRegistry() noexcept;
// Installs the registry; nullptr puts the empty one back.
void SetOutputPluginRegistry(OutputPluginRegistry* registry) noexcept;
