/*
 * Inert bridge: setting up, shutting down and resetting do nothing, and queries report no data and
 * no universes.
 */
#include "e131bridge.h"

void Bridge_Initialize(FDCallbackMap& callbacks) {
}

void Bridge_Shutdown() {
}

bool HasBridgeData() {
    return false;
}

Json::Value GetE131UniverseBytesReceived() {
    Json::Value result(Json::objectValue);
    result["universes"] = Json::Value(Json::arrayValue);
    return result;
}

void ResetBytesReceived() {
}
