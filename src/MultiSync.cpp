/*
 * Keeps one process-wide sync object, reached directly or through the multiSync pointer, which
 * carries no traffic. Init succeeds without opening a socket, so the receive socket keeps its -1,
 * and both JSON queries answer with an empty "systems" list. The open, start and stop
 * announcements drop an empty name quietly; with a name they log an error and return, so callers
 * need no order of calls and get no exception for a missing socket.
 */
#include "MultiSync.h"

#include "log.h"

MultiSync MultiSync::INSTANCE;
// Aims at a static object, so it must not be deleted. A constant address is stored before any
// static constructor runs.
MultiSync* multiSync = &MultiSync::INSTANCE;

bool MultiSync::Init() {
    return true;
}

void MultiSync::ShutdownSync() {
}

void MultiSync::ProcessControlPacket(bool pingOnly) {
}

void MultiSync::Discover() {
}

void MultiSync::PeriodicPing() {
}

Json::Value MultiSync::GetSystems(bool localOnly, bool timestamps) {
    Json::Value result(Json::objectValue);
    // Typed as an array on purpose: a default Json::Value is null, and readers that loop over the
    // list need [] instead.
    result["systems"] = Json::Value(Json::arrayValue);
    return result;
}

Json::Value MultiSync::GetSyncStats() {
    Json::Value result(Json::objectValue);
    result["systems"] = Json::Value(Json::arrayValue);
    return result;
}

void MultiSync::ResetSyncStats() {
}

bool MultiSync::SendZUVCommandPacket(const std::string& hosts, const std::string& cmd,
                                     const std::vector<std::string>& args) {
    // No control socket exists yet, so nothing can go out.
    LogErr(VB_SYNC, "ERROR: Tried to send ZUV Command packet but sync socket is not open.\n");
    // False tells the caller that no host received the command.
    return false;
}

// The control socket never opens yet, so every announcement stops at its guard.
void MultiSync::SendSeqOpenPacket(const std::string& filename) {
    // Tested before the log call, so an empty name leaves no error line.
    if (filename.empty()) {
        return;
    }
    LogErr(VB_SYNC, "ERROR: Tried to send start packet but sync socket is not open.\n");
}

void MultiSync::SendSeqSyncStartPacket(const std::string& filename) {
    if (filename.empty()) {
        return;
    }
    LogErr(VB_SYNC, "ERROR: Tried to send start packet but sync socket is not open.\n");
}

void MultiSync::SendSeqSyncStopPacket(const std::string& filename) {
    if (filename.empty()) {
        return;
    }
    LogErr(VB_SYNC, "ERROR: Tried to send stop packet but sync socket is not open.\n");
}

void MultiSync::SendSeqSyncPacket(const std::string& filename, int frames, float seconds) {
}

void MultiSync::SendBlankingDataPacket() {
}

// Without a control socket no media packet can go out.
void MultiSync::SendMediaOpenPacket(const std::string& filename) {
    if (filename.empty()) {
        return;
    }
    LogErr(VB_SYNC, "ERROR: Tried to send start packet but sync socket is not open.\n");
}

void MultiSync::SendMediaSyncStartPacket(const std::string& filename) {
    if (filename.empty()) {
        return;
    }
    LogErr(VB_SYNC, "ERROR: Tried to send start packet but sync socket is not open.\n");
}

void MultiSync::SendMediaSyncStopPacket(const std::string& filename) {
    if (filename.empty()) {
        return;
    }
    LogErr(VB_SYNC, "ERROR: Tried to send stop packet but sync socket is not open.\n");
}

void MultiSync::SendMediaSyncPacket(const std::string& filename, float seconds) {
}
