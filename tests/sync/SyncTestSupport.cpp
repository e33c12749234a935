/*
 * Turns received datagrams into comparable sync records, and puts the settings that the sync tests
 * change back to known values. The guard runs the same reset on construction and on destruction,
 * so a test starts from those values and leaves them behind when it ends.
 */
#include "sync/SyncTestSupport.h"

#include "settings.h"

namespace zuvtest {

namespace {

void resetSettings() {
    for (const char* name : { "MultiSyncRemotes", "MultiSyncExtraRemotes", "HostName", "MultiSyncExternalIPAddress",
                              "MultiSyncHTTPSubnets" }) {
        SetSetting(name, "");
    }
    for (const char* name : { "MultiSyncEnabled", "MultiSyncMulticast", "MultiSyncBroadcast", "remoteOffset" }) {
        SetSetting(name, 0);
    }
    SettingsConfig::Instance().mode = PLAYER_MODE;
}

} // namespace

std::vector<SeenSync> SyncPackets(const std::vector<std::string>& datagrams) {
    std::vector<SeenSync> seen;
    for (const auto& d : datagrams) {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(d.data());
        SyncPacket p;
        // The order matters: && stops at the first failure, so the type is read only from a
        // datagram that passed the check, and the parser sees only sync packets. Other datagrams
        // are skipped without an error.
        if (CheckControlPacket(data, d.size()) == CtrlPktCheck::Ok && ControlPacketType(data) == CTRL_PKT_SYNC &&
            ReadSyncPacket(data, d.size(), p)) {
            seen.push_back({ p.action, p.fileType, p.frameNumber, p.secondsElapsed, p.filename });
        }
    }
    return seen;
}

SyncSettingsGuard::SyncSettingsGuard() {
    resetSettings();
}
SyncSettingsGuard::~SyncSettingsGuard() {
    resetSettings();
}

} // namespace zuvtest
