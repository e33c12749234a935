#pragma once

#include "ChannelOutputSetup.h"

// The pixel daughterboard output built into the daemon, as a callback table.
// The daemon hands it to the output set-up (SetDaughterboardOutput) at start.
//
// HXB_Open hands out a block allocated with malloc; HXB_Close stops the
// send thread and ends the block's contents, and the caller then releases
// the block itself with free.
extern ZUVChannelOutput HXBOutput;

int HXB_MaxChannels(void* data);
int HXB_Open(const char* configStr, void** privDataPtr);
int HXB_Close(void* data);
int HXB_IsConfigured(void);
int HXB_IsActive(void* data);
int HXB_SendData(void* data, const char* channelData, int channelCount);
int HXB_StartOutputThread(void* data);
int HXB_StopOutputThread(void* data);
