#include "HXBOutput.h"

// No daughterboard support is present yet: the output never reports itself
// configured, so the set-up never opens it.

int HXB_MaxChannels(void* data) { return 32768; }

int HXB_Open(const char* configStr, void** privDataPtr) { return 0; }

int HXB_Close(void* data) { return 0; }

int HXB_IsConfigured(void) { return 0; }

int HXB_IsActive(void* data) { return 0; }

int HXB_SendData(void* data, const char* channelData, int channelCount) { return 0; }

int HXB_StartOutputThread(void* data) { return -1; }

int HXB_StopOutputThread(void* data) { return -1; }

ZUVChannelOutput HXBOutput = {
    HXB_MaxChannels, HXB_Open,         HXB_Close,           HXB_IsConfigured,
    HXB_IsActive,    HXB_SendData,     HXB_StartOutputThread, HXB_StopOutputThread,
};
