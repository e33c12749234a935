#pragma once

#include <json/value.h>

#include "mainloop.h"

// The network input bridge: E1.31, DDP and Art-Net input into the
// channel-data buffer. No input is configured yet, so no socket is opened.
void Bridge_Initialize(FDCallbackMap& callbacks);
void Bridge_Shutdown();

// True once any bridge input data has been stored.
bool HasBridgeData();
// {"universes": [...]}: the input counters.
Json::Value GetE131UniverseBytesReceived();
void ResetBytesReceived();
