/*
 * Works out which kind of network controller sent a given web page, and fills in its name, model,
 * firmware version and mode. DetectControllerViaHTML runs a fixed list of detectors over one
 * shared object and returns it at the first that accepts. A detector looks for a marker in the
 * page, and some then request a status document from the device. Page searches apply expressions
 * to short windows only, and the JSON helpers turn missing or oddly typed values into empty text
 * or zero. Fields written by a detector that then refuses stay on the object until another
 * overwrites them.
 */
#include "NetworkController.h"

#include <cstdlib>
#include <regex>

#include <json/json.h>

#include "MultiSync.h"
#include "RegExCache.h"
#include "common.h"
#include "commonHttp.h"
#include "log.h"
#include "settings.h"

namespace {

// Vendor web sites: only logged.
const char* const ZUV_URL = "https://zuv.invalid/";
const char* const VORTAN_URL = "https://vortan.invalid/";
const char* const SANDEVICES_URL = "http://www.sandevices.com/";
const char* const ESPIXELSTICK_URL = "https://forkineye.com/espixelstick/";
const char* const HOLIDAYCORO_URL = "https://www.holidaycoro.com/";
const char* const DIYLEDEXPRESS_URL = "http://www.diyledexpress.com/";
const char* const WLED_URL = "https://kno.wled.ge/";

// A document the device does not have (an error status) counts as a failed
// request: the page only looked like that kind of device.
bool fetch(const std::string& url, std::string& answer) {
    // Starts at 0, so a successful request for which no code was stored still passes, while a 404
    // does not.
    long status = 0;
    return urlHelper("GET", url, "", answer, {}, CONTROLLER_FETCH_TIMEOUT, &status) && (status == 200 || status == 0);
}

// Devices answer what they like: wrong types read as empty or zero.
std::string jsonText(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key)) {
        return "";
    }
    // Arrays and objects must not reach asString(), which throws on them; they fall through to the
    // empty string.
    const Json::Value& f = v[key];
    if (f.isString() || f.isNumeric() || f.isBool()) {
        return f.asString();
    }
    return "";
}

uint32_t jsonUInt(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key)) {
        return 0;
    }
    const Json::Value& f = v[key];
    // Negative values and values above 32 bits fail this test and end as 0, as does a fraction
    // such as 1.5.
    if (f.isIntegral() && f.asLargestInt() >= 0 && f.asLargestInt() <= UINT32_MAX) {
        return (uint32_t)f.asLargestUInt();
    }
    // Numbers sent as text count too: "14" gives 14, and text without leading digits gives 0.
    if (f.isString()) {
        return (uint32_t)strtoul(f.asCString(), nullptr, 10);
    }
    return 0;
}

// A device's page can be of any length, and std::regex recurses once for
// each character it matches: a long run of digits after a marker overflows
// the stack. So no expression ever sees the page itself, only short windows
// around the first occurrences of a text that every match must contain.
constexpr size_t SEARCH_WINDOW = 128;
// Bounds the expression runs per search: a match near the 17th occurrence or later is not found.
constexpr int SEARCH_OCCURRENCES = 16;

// Searches the pattern near each of the first occurrences of the anchor;
// the first capture (when asked for) is cut to what the window holds.
bool search(const std::string& text, const std::string& anchor, const std::string& pattern,
            std::string* capture = nullptr) {
    RegExCache re(pattern);
    size_t at = text.find(anchor);
    for (int n = 0; at != std::string::npos && n < SEARCH_OCCURRENCES; ++n) {
        // The window reaches back as well as forward, since a pattern may start before its anchor.
        // With a 10-character anchor at 300 it covers 172 to 437; at 50 it starts at 0, which also
        // keeps the unsigned subtraction from wrapping.
        const size_t from = at > SEARCH_WINDOW ? at - SEARCH_WINDOW : 0;
        const std::string window = text.substr(from, at - from + anchor.size() + SEARCH_WINDOW);
        std::smatch m;
        if (std::regex_search(window, m, *re.regex)) {
            // Written on a match only, so after a failed search the caller's string is unchanged
            // and can be passed to a second one.
            if (capture) {
                *capture = m.size() > 1 ? m[1].str() : std::string();
            }
            return true;
        }
        at = text.find(anchor, at + 1);
    }
    return false;
}

// Stops at the first character that is not a digit: "14.0" gives 14, and empty text gives 0.
uint32_t leadingNumber(const std::string& text) {
    return (uint32_t)strtoul(text.c_str(), nullptr, 10);
}

} // namespace

// The address stands in as hostname until a detector learns a real name.
NetworkController::NetworkController(const std::string& address) : ip(address), hostname(address) {
}

// Splits version at its first dot: "3.14" gives 3 and 14, "5.041" gives 5 and 41. Without a dot
// minorVersion keeps its value.
void NetworkController::setVersionNumbers() {
    majorVersion = leadingNumber(version);
    const size_t dot = version.find('.');
    if (dot != std::string::npos) {
        minorVersion = leadingNumber(version.substr(dot + 1));
    }
}

// Fills in the identity before the firmware or configuration is checked. The caller can still
// refuse, and these values then remain until a later detector replaces them.
void NetworkController::setCandidate(const std::string& address, const char* what, const char* vendorName,
                                     const char* url, int id, const std::string& type) {
    LogExcess(VB_SYNC, "%s is potentially %s, checking further\n", address.c_str(), what);
    vendor = vendorName;
    vendorURL = url;
    typeId = id;
    typeStr = type;
    systemMode = 1;
}

// Last step of the detectors that read the version from the page. It returns true so that they can
// return its result directly; version must be stored first because setVersionNumbers() reads it.
bool NetworkController::acceptFirmware(const std::string& firmware) {
    version = firmware;
    setVersionNumbers();
    DumpControllerInfo();
    return true;
}

// Returns the filled-in object, owned by the caller, or null when no detector accepts the page.
std::unique_ptr<NetworkController> NetworkController::DetectControllerViaHTML(const std::string& ip,
                                                                              const std::string& html) {
    auto nc = std::make_unique<NetworkController>(ip);
    using Detector = bool (NetworkController::*)(const std::string&, const std::string&);
    // Order matters: the first detector to return true wins, and the ones after it are not run.
    static const Detector detectors[] = {
        &NetworkController::DetectZUV,
        &NetworkController::DetectVortanController,
        &NetworkController::DetectSanDevicesController,
        &NetworkController::DetectESPixelStickController,
        &NetworkController::DetectAlphaPixController,
        &NetworkController::DetectHinksPixController,
        &NetworkController::DetectDIYLEDExpressController,
        &NetworkController::DetectWLEDController,
    };
    for (Detector d : detectors) {
        // Caught per detector, so that an unexpected answer from the device ends only that attempt
        // and the next detector still runs.
        try {
            if (((*nc).*d)(ip, html)) {
                return nc;
            }
        } catch (const std::exception& e) {
            LogDebug(VB_SYNC, "Controller detection of %s failed: %s\n", ip.c_str(), e.what());
        }
    }
    return nullptr;
}

void NetworkController::DumpControllerInfo() const {
    // Arguments are matched to the format by position, so a new field has to be added at the same
    // place in both.
    LogDebug(VB_SYNC,
             "Network Controller Info:\nIP              : %s\nUUID            : %s\nHostname        : %s\n"
             "Vendor          : %s\nVendor URL      : %s\nTypeID          : %d\nTypeStr         : %s\n"
             "Channel Ranges  : %s\nFirmware Version: %s\nFirmware MajorV : %u\nFirmware MinorV : %u\n"
             "System Mode     : %s\n",
             ip.c_str(), uuid.c_str(), hostname.c_str(), vendor.c_str(), vendorURL.c_str(), typeId, typeStr.c_str(),
             ranges.c_str(), version.c_str(), majorVersion, minorVersion, getZUVmodeStr(systemMode).c_str());
}

// The page marker only justifies the request; the details come from the JSON answer. Once that
// request succeeds the device is accepted, and absent text fields read as empty.
bool NetworkController::DetectZUV(const std::string& address, const std::string& html) {
    if (!contains(html, "Vortan Player - ZUV")) {
        return false;
    }
    std::string answer;
    if (!fetch("http://" + address + "/api/system/info?simple=1", answer)) {
        return false;
    }
    Json::Value info;
    LoadJsonFromString(answer, info);

    hostname = jsonText(info, "HostName");
    vendor = "ZUV";
    vendorURL = ZUV_URL;
    // Tested for presence first, so that a missing key leaves the current value alone instead of
    // clearing it.
    if (info.isObject() && info.isMember("channelRanges")) {
        ranges = jsonText(info, "channelRanges");
    }
    if (info.isObject() && info.isMember("uuid")) {
        uuid = jsonText(info, "uuid");
    }
    version = jsonText(info, "Version");
    typeStr = jsonText(info, "Variant");

    typeId = MultiSync::ModelStringToType(typeStr);
    // The generic type may only mean that the variant lacks its prefix, so "Pi 4" is looked up
    // again as "Raspberry Pi 4". The longer name is kept only if it yields a more specific type.
    if (typeId == kSysTypeZUV) {
        const int again = MultiSync::ModelStringToType("Raspberry " + typeStr);
        if (again != kSysTypeZUV) {
            typeId = again;
            typeStr = "Raspberry " + typeStr;
        }
    }

    // "master" is stored as player mode plus the multiSync flag. An unknown mode leaves systemMode
    // unchanged.
    const std::string mode = jsonText(info, "Mode");
    if (mode == "bridge") {
        systemMode = 1;
    } else if (mode == "player") {
        systemMode = 2;
    } else if (mode == "remote") {
        systemMode = 8;
    } else if (mode == "master") {
        systemMode = 2;
        multiSync = true;
    }
    // Comes after the mode so that an explicit value wins: "master" with multisync false ends with
    // multiSync off. The conversion test is needed because asBool() throws on text, arrays and
    // objects.
    if (info.isObject() && info.isMember("multisync") && info["multisync"].isConvertibleTo(Json::booleanValue)) {
        multiSync = info["multisync"].asBool();
    }
    majorVersion = jsonUInt(info, "majorVersion");
    minorVersion = jsonUInt(info, "minorVersion");
    return true;
}

// Needs both a known script or style sheet in the page and a status.xml containing a <p> tag. The
// product number in that tag selects the type, which in turn decides where name and version are
// read.
bool NetworkController::DetectVortanController(const std::string& address, const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a Vortan controller\n", address.c_str());
    const std::string vortanFiles = "\"css/vortan.css\"|\"/brask2.js\"|\"js/cntrlr_[0-9]+.js\"";
    // The three alternatives share no text that could serve as a common anchor, so the same
    // pattern is tried once around each of their own beginnings.
    if (!search(html, "\"css/vortan", vortanFiles) && !search(html, "\"/brask2", vortanFiles) &&
        !search(html, "\"js/cntrlr_", vortanFiles)) {
        return false;
    }
    LogExcess(VB_SYNC, "%s is potentially a Vortan controller, checking further\n", address.c_str());
    vendor = "Vortan";
    vendorURL = VORTAN_URL;

    std::string status;
    if (!fetch("http://" + address + "/status.xml", status) || !contains(status, "<p>")) {
        return false;
    }
    const int product = atoi(getSimpleXMLTag(status, "p").c_str());
    // Small product numbers are offset by 128: 4 becomes 132, or 0x84. Product 130 has its own id,
    // and for other products np decides: "16" gives 0x88, "48" or "32" gives 0x89, and anything
    // else keeps the product number as the id.
    if (product <= 127) {
        typeId = 128 + product;
    } else if (product == 130) {
        typeId = 0x90;
    } else {
        const std::string np = getSimpleXMLTag(status, "np");
        if (np == "16") {
            typeId = 0x88;
        } else if (np == "48" || np == "32") {
            typeId = 0x89;
        } else {
            typeId = product;
        }
    }
    // Only the low byte of typeId takes part in the name lookup.
    typeStr = MultiSync::GetTypeString((MultiSyncSystemType)(uint8_t)typeId, false);
    version = getSimpleXMLTag(status, "fv");
    systemMode = 1;

    // Products 1 to 4 land here; their name and version are taken from the page, replacing the fv
    // value read above.
    if (typeId >= 0x81 && typeId <= 0x84) {
        hostname = getSimpleHTMLTTag(html, "Name:</td>", "\">", "</td>");
        version = getSimpleHTMLTTag(html, "SW Version:</td>", "\">", "</td>");
        // The version cell can repeat the name: with hostname "Roof", "Roof - 1.2" is cut to "-
        // 1.2" and then to "1.2".
        if (!hostname.empty() && startsWith(version, hostname)) {
            version = version.substr(hostname.size());
            TrimWhiteSpace(version);
            if (startsWith(version, "- ")) {
                version = version.substr(2);
            }
        }
    } else if (typeId == 0x88 || typeId == 0x89) {
        hostname = getSimpleXMLTag(status, "n");
        // The major number follows the first space here, so "FW 5" gives 5; without a space
        // majorVersion is left as it was.
        const size_t space = version.find(' ');
        if (space != std::string::npos) {
            majorVersion = leadingNumber(version.substr(space + 1));
        }
    } else {
        hostname = getSimpleXMLTag(status, "n");
        // An empty version would otherwise set majorVersion to 0.
        if (!version.empty()) {
            setVersionNumbers();
        }
    }
    DumpControllerInfo();
    return true;
}

// Takes everything from the page without a further request. A model alone is not enough: one of
// the two firmware layouts must match as well.
bool NetworkController::DetectSanDevicesController(const std::string& address, const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a SanDevices controller\n", address.c_str());
    std::string model;
    if (!search(html, "Controller Model E", "Controller Model (E[0-9]+)", &model)) {
        return false;
    }
    setCandidate(address, "a SanDevices controller", "SanDevices", SANDEVICES_URL, 0xFF, model);
    const std::string marker = "Firmware Version:</th></td><td>";
    std::string firmware;
    // The first layout has an empty cell before the number. The second allows a suffix outside the
    // first capture, so "5.041-W2" yields "5.041".
    if (search(html, marker, "Firmware Version:</th></td><td></td><td>([0-9]+.[0-9]+)</td>", &firmware) ||
        search(html, marker, "Firmware Version:</th></td><td>\\s?([0-9]+.[0-9]+)(-W\\d+)?</td>", &firmware)) {
        return acceptFirmware(firmware);
    }
    return false;
}

bool NetworkController::DetectESPixelStickController(const std::string& address, const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is running ESPixelStick firmware\n", address.c_str());
    if (!contains(html, "\"esps.js\"")) {
        return false;
    }
    setCandidate(address, "an ESPixelStick", "ESPixelStick", ESPIXELSTICK_URL, 0xC2, "ESPixelStick");
    std::string answer;
    if (!fetch(address + "/conf", answer)) {
        return false;
    }
    Json::Value conf;
    LoadJsonFromString(answer, conf);
    // Each level is checked to be an object first, because isMember() throws on other non-null
    // values.
    if (conf.isObject() && conf.isMember("network") && conf["network"].isObject() &&
        conf["network"].isMember("hostname")) {
        hostname = jsonText(conf["network"], "hostname");
    }
    // hostname already holds the address, so an answer without the key passes; a name that is
    // reported but reads as empty is refused.
    if (hostname.empty()) {
        return false;
    }
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectAlphaPixController(const std::string& address, const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a AlphaPix controller\n", address.c_str());
    std::string model;
    // The second wording has its number in front of the anchor, within the part of the window that
    // reaches back: "16 Port Ethernet to SPI Controller" gives "16".
    if (!search(html, "AlphaPix ", "AlphaPix (\\d+|Flex|Evolution)", &model) &&
        !search(html, " Port Ethernet to SPI Controller", "(\\d+) Port Ethernet to SPI Controller", &model)) {
        return false;
    }
    setCandidate(address, "a AlphaPix controller", "HolidayCoro", HOLIDAYCORO_URL, 0xFE, model);
    std::string firmware;
    // Both spaces after the colon belong to the marker, and anchor and pattern have to agree on
    // them.
    if (!search(html, "Currently Installed Firmware Version:  ",
                "Currently Installed Firmware Version:  ([0-9]+.[0-9]+)", &firmware)) {
        return false;
    }
    return acceptFirmware(firmware);
}

// The page text alone decides: no request is made and no firmware version is read, so the version
// fields are not touched.
bool NetworkController::DetectHinksPixController(const std::string& address, const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a HinksPix controller\n", address.c_str());
    if (!contains(html, "HinksPix Config")) {
        return false;
    }
    setCandidate(address, "a HinksPix controller", "HolidayCoro", HOLIDAYCORO_URL, 0xFD, "HinksPix");
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectDIYLEDExpressController(const std::string& address, const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a DIYLEDExpress controller\n", address.c_str());
    // No capture is requested because the type name is fixed. The anchor ends before the dot,
    // which matches any character in the pattern, so every match still contains the anchor.
    if (!search(html, "DIYLEDExpress E1", "DIYLEDExpress E1.31 Bridge Configuration Page")) {
        return false;
    }
    setCandidate(address, "a DIYLEDExpress controller", "DIYLEDExpress", DIYLEDEXPRESS_URL, 0xFC, "E1.31 Bridge");
    std::string firmware;
    if (!search(html, "Firmware Rev: ", "Firmware Rev: ([0-9]+.[0-9]+)", &firmware)) {
        return false;
    }
    return acceptFirmware(firmware);
}

// Confirms the page marker with a request for /json/info, which supplies version and architecture.
// hostname is not read from it.
bool NetworkController::DetectWLEDController(const std::string& address, const std::string& html) {
    if (!contains(html, "WLED UI")) {
        return false;
    }
    std::string answer;
    if (!fetch("http://" + address + "/json/info", answer)) {
        return false;
    }
    Json::Value info;
    LoadJsonFromString(answer, info);
    vendor = "WLED";
    vendorURL = WLED_URL;
    version = jsonText(info, "ver");
    typeStr = jsonText(info, "arch");
    typeId = 0xFB;
    systemMode = 1;
    const size_t first = version.find('.');
    majorVersion = leadingNumber(version);
    // The minor number is taken only from versions with at least two dots: "0.14.0" gives 0 and
    // 14, while "0.14" sets just the major number.
    if (first != std::string::npos && version.find('.', first + 1) != std::string::npos) {
        minorVersion = leadingNumber(version.substr(first + 1));
    }
    return true;
}
