/*
 * Makes BBB48StringOutput available as a channel output plugin named BBB48String.
 */
#include "BBB48StringOutput.h"
#include "ChannelOutputPluginOf.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(BBB48StringPlugin, "BBB48String", BBB48StringOutput)
