// The plug-in glue of the HTTP preview display.
#include "ChannelOutputPluginOf.h"
#include "HTTPVirtualDisplay.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(HTTPVirtualDisplayPlugin, "HTTPVirtualDisplay", HTTPVirtualDisplayOutput)
