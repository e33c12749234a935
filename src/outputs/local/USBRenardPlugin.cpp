/*
 * Hands USBRenardOutput to the plugin macro as type "USBRenard".
 */
#include "ChannelOutputPluginOf.h"
#include "USBRenardOutput.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(USBRenardPlugin, "USBRenard", USBRenardOutput)
