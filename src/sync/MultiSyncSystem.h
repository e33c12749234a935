#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <json/value.h>

// System type codes carried in pings and shown in the systems list.
enum MultiSyncSystemType : uint8_t {
    kSysTypeUnknown = 0x00,
    kSysTypeZUV = 0x01,
    kSysTypeZUVRaspberryPiA = 0x02,
    kSysTypeZUVRaspberryPiB = 0x03,
    kSysTypeZUVRaspberryPiAPlus = 0x04,
    kSysTypeZUVRaspberryPiBPlus = 0x05,
    kSysTypeZUVRaspberryPi2B = 0x06,
    kSysTypeZUVRaspberryPi2BNew = 0x07,
    kSysTypeZUVRaspberryPi3B = 0x08,
    kSysTypeZUVRaspberryPi3BPlus = 0x09,
    kSysTypeZUVRaspberryPiZero = 0x0A,
    kSysTypeZUVRaspberryPiZeroW = 0x0B,
    kSysTypeZUVRaspberryPi3APlus = 0x0C,
    kSysTypeZUVRaspberryPi4 = 0x0D,
    kSysTypeZUVRaspberryPiZero2W = 0x0E,
    kSysTypeZUVBeagleBoneBlack = 0x41,
    kSysTypeZUVBeagleBoneBlackWireless = 0x42,
    kSysTypeZUVBeagleBoneGreen = 0x43,
    kSysTypeZUVBeagleBoneGreenWireless = 0x44,
    kSysTypeZUVPocketBeagle = 0x45,
    kSysTypeZUVSanCloudBeagleBoneEnhanced = 0x46,
    kSysTypeZUVArmbian = 0x60,
    kSysTypeMacOS = 0x70,
};

// "YYYY-MM-DD HH:MM:SS" in local time: how the system table and the
// receive statistics show a time.
std::string localTimeText(time_t t);

// One row of the known-systems table.
class MultiSyncSystem {
public:
    time_t lastSeen = 0;
    std::string lastSeenStr;
    bool multiSync = false; // updated from a ping at least once
    MultiSyncSystemType type = kSysTypeUnknown;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    int zuvMode = 2;
    bool sendingMultiSyncData = false;
    std::string address;
    std::string hostname;
    std::string version;
    std::string model;
    std::string ranges;
    std::string uuid;
    uint8_t ipa = 0, ipb = 0, ipc = 0, ipd = 0;

    // Takes what a ping, an HTTP detection or a table update says about the
    // system. Anything but a ping leaves a row that pinged alone, apart from
    // its UUID.
    void update(MultiSyncSystemType type, uint32_t major, uint32_t minor, int mode, const std::string& address,
                const std::string& hostname, const std::string& version, const std::string& model,
                const std::string& ranges, const std::string& uuid, bool fromPing, bool sending);

    Json::Value toJSON(bool local, bool timestamps) const;
};
