/*
 * Keeps the process-wide registry pointer, which is not owned here. While none is installed,
 * lookups go to a stateless registry that finds nothing, so callers get a usable reference and
 * need no null test.
 */
#include "OutputPluginRegistry.h"

#include <atomic>

namespace {

class EmptyRegistry : public OutputPluginRegistry {
public:
    ZUVPlugins::Plugin* findPlugin(const std::string&, const std::string&) override { return nullptr; }
};

EmptyRegistry empty;
// Constant-initialised, so a registry installed during static
// initialisation is never overwritten.
std::atomic<OutputPluginRegistry*> installed{ nullptr };

} // namespace

OutputPluginRegistry& TheOutputPluginRegistry() noexcept {
    OutputPluginRegistry* registry = installed.load(std::memory_order_acquire);
    return registry ? *registry : empty;
}

void SetOutputPluginRegistry(OutputPluginRegistry* registry) noexcept {
    installed.store(registry, std::memory_order_release);
}
