// Plug-in libraries that fail in the ways the plug-in manager must survive.
// Built once per failure with ZUV_BROKEN_NO_FACTORY, ZUV_BROKEN_NULL_FACTORY
// or ZUV_BROKEN_RENAMED (a plug-in whose name is not its output type and
// that creates no outputs).
#include "Plugin.h"

#if defined(ZUV_BROKEN_NULL_FACTORY)
extern "C" {
ZUVPlugins::Plugin* createPlugin() {
    return nullptr;
}
}
#elif defined(ZUV_BROKEN_NO_FACTORY)
extern "C" {
ZUVPlugins::Plugin* somethingElse() {
    return nullptr;
}
}
#elif defined(ZUV_BROKEN_RENAMED)
namespace {
class ElsewherePlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    ElsewherePlugin() : ZUVPlugins::Plugin("Elsewhere") {}
};
} // namespace

extern "C" {
ZUVPlugins::Plugin* createPlugin() {
    return new ElsewherePlugin();
}
}
#endif
