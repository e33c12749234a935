/*
 * Registers BBBSerialOutput as the channel-output plug-in for the type "BBBSerial".
 */
#include "BBBSerialOutput.h"
#include "ChannelOutputPluginOf.h"

ZUV_CHANNEL_OUTPUT_PLUGIN(BBBSerialPlugin, "BBBSerial", BBBSerialOutput)
