// The plug-in glue of the preview drawn into an overlay model.
#include "ChannelOutputPluginOf.h"
#include "VirtualDisplay.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(VirtualDisplayPlugin, "VirtualDisplay", VirtualDisplayOutput)
