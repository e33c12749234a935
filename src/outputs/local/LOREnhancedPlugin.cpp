/*
 * Exposes LOREnhancedOutput as a channel output plugin under the name LOREnhanced.
 */
#include "ChannelOutputPluginOf.h"
#include "LOREnhancedOutput.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(LOREnhancedPlugin, "LOREnhanced", LOREnhancedOutput)
