// Plug-in libraries that fail in the ways the plug-in manager must survive.
// Built once per failure with ZUV_BROKEN_NO_FACTORY or ZUV_BROKEN_NULL_FACTORY.
#include "Plugin.h"

#if defined(ZUV_BROKEN_NULL_FACTORY)
extern "C" {
ZUVPlugins::Plugin* createPlugin() { return nullptr; }
}
#elif defined(ZUV_BROKEN_NO_FACTORY)
extern "C" {
ZUVPlugins::Plugin* somethingElse() { return nullptr; }
}
#endif
