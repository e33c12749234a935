/*
 * Ties UDMXOutput to the plug-in name "UDMX".
 */
#include "ChannelOutputPluginOf.h"
#include "UDMXOutput.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(UDMXPlugin, "UDMX", UDMXOutput)
