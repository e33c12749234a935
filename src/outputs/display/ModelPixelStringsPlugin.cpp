// The plug-in glue of pixel strings drawn into an overlay model.
#include "ChannelOutputPluginOf.h"
#include "ModelPixelStrings.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(ModelPixelStringsPlugin, "ModelPixelStrings", ModelPixelStringsOutput)
