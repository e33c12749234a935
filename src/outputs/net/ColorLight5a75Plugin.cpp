// The plug-in glue of the receiver-card output.
#include "ChannelOutputPluginOf.h"
#include "ColorLight5a75Output.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(ColorLight5a75Plugin, "ColorLight5a75", ColorLight5a75Output)
