// The plug-in glue of the channel block shown through an overlay model.
#include "ChannelOutputPluginOf.h"
#include "FBMatrix.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(FBMatrixPlugin, "FBMatrix", FBMatrixOutput)
