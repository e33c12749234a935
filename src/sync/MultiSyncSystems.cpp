// This system's own entries in the known-systems table and the pings that
// announce them.
#include "MultiSync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include <arpa/inet.h>
#include <netdb.h>

#include "ChannelOutputSetup.h"
#include "HTTPProbe.h"
#include "MonotonicTime.h"
#include "SystemRoot.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

namespace {

// NAME (else PRETTY_NAME) of /etc/os-release; empty when neither is there.
std::string operatingSystemName() {
    std::istringstream in(GetSystemFileContents(SystemPath("/etc/os-release")));
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may contain further '=' signs. Blank lines and
        // others without one are skipped.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // NAME="Debian GNU/Linux" is stored without its quotes: a value that opens with a double
        // quote loses its first and last character. A lone quote becomes the empty string.
        if (!value.empty() && value[0] == '"') {
            value = value.size() >= 2 ? value.substr(1, value.size() - 2) : "";
        }
        TrimWhiteSpace(key);
        TrimWhiteSpace(value);
        values[key] = value;
    }
    // operator[] adds an empty entry for a missing key, so a NAME that is absent and one that is
    // present but empty both fall through to PRETTY_NAME.
    if (!values["NAME"].empty()) {
        return values["NAME"];
    }
    return values["PRETTY_NAME"];
}

// Cuts the text at the first NUL, because device tree strings end in one, then after the first
// newline. That newline stays on the result, and GetHardwareModel strips it.
std::string firstLine(const std::string& path) {
    std::string text = GetSystemFileContents(path, 126);
    size_t zero = text.find('\0');
    if (zero != std::string::npos) {
        text.resize(zero);
    }
    size_t nl = text.find('\n');
    if (nl != std::string::npos && nl + 1 < text.size()) {
        text.resize(nl + 1);
    }
    return text;
}

// Null counts as 0. Parsing stops at the first character that is no digit, so "7.1" gives 7 and
// text without leading digits gives 0.
uint32_t decimal(const char* text) {
    return (uint32_t)strtoul(text ? text : "0", nullptr, 10);
}

// The first IPv4 address of a host name, or empty. A dotted address is
// taken as it is, without asking a resolver.
std::string lookUpHost(const std::string& name) {
    in_addr a{};
    if (inet_pton(AF_INET, name.c_str(), &a) == 1) {
        return name;
    }
    if (name.empty()) {
        return "";
    }
    addrinfo hints{};
    // Asking for IPv4 results is what makes the sockaddr_in cast below valid. Without it the first
    // entry could be an IPv6 address with a different layout.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
        return "";
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof(text));
    freeaddrinfo(found);
    return text;
}

// Pauses that many microseconds, going on after signals.
void pauseMicroseconds(uint32_t us) {
    // tv_nsec has to stay below one second, hence the split: 1500000 becomes 1 s and 500000000 ns,
    // 4200 becomes 0 s and 4200000 ns.
    timespec rest{ (time_t)(us / 1000000), (long)(us % 1000000) * 1000 };
    // nanosleep writes the unslept time back into rest, so a signal resumes the remainder instead
    // of starting the whole pause again. Other errors end the loop.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

} // namespace

std::string ResolveHostAddress(const std::string& name) {
    return lookUpHost(name);
}

std::string localTimeText(time_t t) {
    struct tm tm {};
    // The _r variant fills the caller's struct, so threads formatting times together do not
    // overwrite a shared buffer. tm_year counts from 1900 and tm_mon from 0: 124 and 2 print as
    // 2024-03.
    localtime_r(&t, &tm);
    char text[64];
    snprintf(text, sizeof(text), "%4d-%.2d-%.2d %.2d:%.2d:%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Gives a value from 0 to below - 1, or 0 when below is 0, which also keeps the modulo from
// dividing by zero. The lock is needed because drawing a number changes the generator's state.
uint32_t DiscoverAnswerDelay(uint32_t below) {
    // One generator for the process, seeded from the system's entropy: systems
    // answering the same discover in the same second still answer apart.
    static std::mutex lock;
    static std::mt19937 generator{ std::random_device{}() };
    std::lock_guard<std::mutex> l(lock);
    return below ? (uint32_t)(generator() % below) : 0;
}

// An empty function brings back the system clock, since now() falls back to time() when m_clock is
// not set.
void MultiSync::SetClock(std::function<time_t()> clock) {
    std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
    m_clock = std::move(clock);
}

// The clock function runs with m_systemsLock held. The lock is recursive, so code that already
// holds it, as Ping does, can call this.
time_t MultiSync::now() {
    std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
    return m_clock ? m_clock() : time(nullptr);
}

time_t MultiSync::GetLastPingTime() {
    std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
    return m_lastPingTime;
}

// Prefers the device tree and looks at the DMI product name when there is no device tree model
// file. The result is not empty: a missing or blank model turns into the placeholder text.
std::string MultiSync::GetHardwareModel() {
    std::string model;
    const std::string deviceTree = SystemPath("/sys/firmware/devicetree/base/model");
    const std::string dmi = SystemPath("/sys/class/dmi/id/product_name");
    if (FileExists(deviceTree)) {
        model = firstLine(deviceTree);
    } else if (FileExists(dmi)) {
        model = firstLine(dmi);
    }
    if (!model.empty() && model.back() == '\n') {
        model.erase(std::remove(model.begin(), model.end(), '\n'), model.end());
    }
    TrimWhiteSpace(model);
    return model.empty() ? "Unknown Hardware Platform" : model;
}

// Tests run from top to bottom and the first match wins, so a more specific prefix has to stand
// before a shorter one that would also match it.
MultiSyncSystemType MultiSync::ModelStringToType(const std::string& model) {
    auto is = [&](const char* prefix, const char* exact) {
        // The bare name is compared whole, not as a prefix: "Raspberry Pi Model B" as a prefix
        // would also catch "Raspberry Pi Model B Plus" and report the wrong board.
        return startsWith(model, prefix) || (exact && model == exact);
    };
    if (is("Raspberry Pi Model A Rev", "Raspberry Pi Model A")) {
        return kSysTypeZUVRaspberryPiA;
    }
    if (is("Raspberry Pi Model B Rev", "Raspberry Pi Model B")) {
        return kSysTypeZUVRaspberryPiB;
    }
    if (is("Raspberry Pi Model A Plus", "Raspberry Pi Model A+")) {
        return kSysTypeZUVRaspberryPiAPlus;
    }
    if (is("Raspberry Pi Model B Plus", "Raspberry Pi Model B+")) {
        return kSysTypeZUVRaspberryPiBPlus;
    }
    // These must come before the next test, whose prefix "Raspberry Pi 2 Model B" matches both
    // strings as well.
    if (is("Raspberry Pi 2 Model B 1.1", nullptr) || is("Raspberry Pi 2 Model B 1.0", nullptr)) {
        return kSysTypeZUVRaspberryPi2B;
    }
    if (is("Raspberry Pi 2 Model B", nullptr)) {
        return kSysTypeZUVRaspberryPi2BNew;
    }
    if (is("Raspberry Pi 3 Model B Rev", "Raspberry Pi 3 Model B")) {
        return kSysTypeZUVRaspberryPi3B;
    }
    if (is("Raspberry Pi 3 Model B Plus", "Raspberry Pi 3 Model B+")) {
        return kSysTypeZUVRaspberryPi3BPlus;
    }
    if (is("Raspberry Pi Zero Rev", nullptr)) {
        return kSysTypeZUVRaspberryPiZero;
    }
    if (is("Raspberry Pi Zero W", nullptr)) {
        return kSysTypeZUVRaspberryPiZeroW;
    }
    if (is("Raspberry Pi Zero 2 W", nullptr)) {
        return kSysTypeZUVRaspberryPiZero2W;
    }
    if (is("Raspberry Pi 3 Model A Plus", "Raspberry Pi 3 Model A+")) {
        return kSysTypeZUVRaspberryPi3APlus;
    }
    if (is("Raspberry Pi 4", nullptr) || is("Raspberry Pi Compute Module 4", nullptr)) {
        return kSysTypeZUVRaspberryPi4;
    }
    if (is("SanCloud BeagleBone Enhanced", nullptr)) {
        return kSysTypeZUVSanCloudBeagleBoneEnhanced;
    }
    // Searched for anywhere in the string, so text in front of the board name does not matter.
    // "Wireless" then picks between the two variants.
    if (contains(model, "BeagleBone Black")) {
        return contains(model, "Wireless") ? kSysTypeZUVBeagleBoneBlackWireless : kSysTypeZUVBeagleBoneBlack;
    }
    if (contains(model, "BeagleBone Green")) {
        return contains(model, "Wireless") ? kSysTypeZUVBeagleBoneGreenWireless : kSysTypeZUVBeagleBoneGreen;
    }
    if (contains(model, "PocketBeagle")) {
        return kSysTypeZUVPocketBeagle;
    }
    if (model == "MacOS") {
        return kSysTypeMacOS;
    }
    if (model == "Armbian") {
        return kSysTypeZUVArmbian;
    }
    // A model that matches nothing, including GetHardwareModel's "Unknown Hardware Platform", ends
    // up here as kSysTypeZUV and not as kSysTypeUnknown.
    return kSysTypeZUV;
}

std::string MultiSync::GetTypeString(MultiSyncSystemType type, bool local) {
    // Keyed by number because the table also names codes the enum has no constant for, such as
    // 0x80 and up. They arrive as plain bytes in pings, and the enum's uint8_t base lets it hold
    // them.
    static const std::map<int, const char*> names = {
        { 0x02, "Raspberry Pi A" },
        { 0x03, "Raspberry Pi B" },
        { 0x04, "Raspberry Pi A Plus" },
        { 0x05, "Raspberry Pi B+" },
        { 0x06, "Raspberry Pi 2 B" },
        { 0x07, "Raspberry Pi 2 B v1.2+" },
        { 0x08, "Raspberry Pi 3 B" },
        { 0x09, "Raspberry Pi 3 B+" },
        { 0x0A, "Raspberry Pi Zero" },
        { 0x0B, "Raspberry Pi Zero W" },
        { 0x0C, "Raspberry Pi 3 A+" },
        { 0x0D, "Raspberry Pi 4" },
        { 0x0E, "Raspberry Pi Zero 2 W" },
        { 0x41, "BeagleBone Black" },
        { 0x42, "BeagleBone Black Wireless" },
        { 0x43, "BeagleBone Green" },
        { 0x44, "BeagleBone Green Wireless" },
        { 0x45, "PocketBeagle" },
        { 0x46, "SanCloud BeagleBone Enhanced" },
        { 0x60, "Armbian" },
        { 0x70, "MacOS" },
        { 0x80, "Vortan Controller" },
        { 0x81, "Vortan Brask2" },
        { 0x82, "Vortan Tollik2_64Mb" },
        { 0x83, "Vortan Brask2R" },
        { 0x84, "Vortan Tollik2" },
        { 0x85, "Vortan Brask3" },
        { 0x86, "Vortan Tollik3" },
        { 0x87, "Vortan Quarn" },
        { 0x88, "Vortan Brask4" },
        { 0x89, "Vortan Quarn4" },
        { 0x90, "Vortan Brask5" },
        { 0xA0, "Pixel Controller 16" },
        { 0xA1, "Pixel Controller 8" },
        { 0xA2, "Long Range Controller" },
        { 0xA3, "PRO 16 Controller" },
        { 0xA4, "PRO 32 Controller" },
        { 0xAF, "Pixel Controller" },
        { 0xC0, "Other Unknown System" },
        { 0xC1, "Show Scheduler" },
        { 0xC2, "ESPixelStick-ESP8266" },
        { 0xC3, "ESPixelStick-ESP32" },
        { 0xFB, "WLED" },
        { 0xFC, "DIYLEDExpress" },
        { 0xFD, "HinksPix" },
        { 0xFE, "AlphaPix" },
        { 0xFF, "SanDevices" },
    };
    if (type == kSysTypeZUV) {
        // /etc/os-release describes this machine, so its name may be shown for a local row but
        // would be wrong for a remote one.
        if (local) {
            std::string os = operatingSystemName();
            if (!os.empty()) {
                return "ZUV (" + os + ")";
            }
        }
        return "ZUV (unknown hardware)";
    }
    auto it = names.find((int)type);
    return it == names.end() ? "Unknown System Type" : it->second;
}

Json::Value MultiSyncSystem::toJSON(bool local, bool timestamps) const {
    Json::Value r(Json::objectValue);
    if (timestamps) {
        r["lastSeen"] = (Json::UInt64)lastSeen;
        r["lastSeenStr"] = lastSeenStr;
    }
    r["multiSyncCapable"] = multiSync ? 1 : 0;
    r["typeId"] = (int)type;
    r["type"] = MultiSync::GetTypeString(type, local);
    r["majorVersion"] = majorVersion;
    r["minorVersion"] = minorVersion;
    r["zuvMode"] = zuvMode;
    r["zuvModeString"] = zuvMode == 0 ? std::string("unknown") : getZUVmodeStr(zuvMode);
    r["multisync"] = sendingMultiSyncData;
    r["address"] = address;
    r["hostname"] = hostname;
    r["version"] = version;
    r["model"] = model;
    r["channelRanges"] = ranges;
    r["uuid"] = uuid;
    r["local"] = local ? 1 : 0;
    // The description comes from this system's own settings, so it is attached to local rows
    // alone.
    if (local) {
        r["HostDescription"] = getSetting("HostDescription");
    }
    return r;
}

// Writes (start, count) pairs as inclusive "first-last" texts: (0, 512) becomes "0-511". While the
// text is too long, the two neighbours with the smallest gap are joined, so the result may cover
// channels that lie between outputs. Neighbours are compared in list order, which assumes
// ascending starts. The vector is taken by value because merging edits it.
std::string createRanges(std::vector<std::pair<uint32_t, uint32_t>> ranges, size_t maxLength) {
    auto text = [&]() {
        std::string s;
        for (const auto& [start, count] : ranges) {
            if (!s.empty()) {
                s += ",";
            }
            s += std::to_string((int)start) + "-" + std::to_string((int)(start + count - 1));
        }
        return s;
    };
    std::string result = text();
    // With one range left there is nothing to join, so the result is returned even if it is still
    // longer than maxLength.
    while (result.size() > maxLength && ranges.size() > 1) {
        size_t merge = 1;
        int64_t smallest = INT64_MAX;
        for (size_t i = 1; i < ranges.size(); ++i) {
            // Signed 64-bit arithmetic lets overlapping ranges give a negative gap instead of
            // wrapping to a huge one. For 0-99, 110-119 and 500-509 the gaps are 11 and 381, so
            // the first pair merges and the text shrinks from 20 characters to the 13 of
            // "0-119,500-509".
            const int64_t lastBefore = (int64_t)ranges[i - 1].first + ranges[i - 1].second - 1;
            const int64_t gap = (int64_t)ranges[i].first - lastBefore;
            if (gap < smallest) {
                smallest = gap;
                merge = i;
            }
        }
        const int64_t end = (int64_t)ranges[merge].first + ranges[merge].second;
        // max keeps the earlier range's length when the later one lies inside it: (0, 100) with
        // (10, 5) has end 15, and without max it would shrink to 15 channels.
        ranges[merge - 1].second = (uint32_t)std::max<int64_t>(end - ranges[merge - 1].first, ranges[merge - 1].second);
        ranges.erase(ranges.begin() + (long)merge);
        result = text();
    }
    return result;
}

// Adds a row for each address of this system that has none yet and tells whether any was added. It
// can be called again: existing rows are neither refreshed nor removed. Addresses come from the
// container settings, else from the chosen interface, else from the usable IPv4 interfaces.
bool MultiSync::FillLocalSystemInfo() {
    const std::string model = GetHardwareModel();
    const MultiSyncSystemType type = ModelStringToType(model);

    std::vector<std::string> addresses;
    if (FileExists(SystemPath("/.dockerenv"))) {
        const char* env = getenv("ZUV_DOCKER_IP");
        std::string dockerIP = env ? env : "";
        if (!dockerIP.empty()) {
            addresses.push_back(dockerIP);
        }
        std::string external = getSetting("MultiSyncExternalIPAddress");
        // Skips the configured address when it repeats the one from the environment.
        if (!external.empty() && external != dockerIP) {
            addresses.push_back(external);
        }
    }
    // Also reached inside a container when neither address was given, so interfaces are the
    // fallback there too.
    if (addresses.empty()) {
        const std::string iface = getSetting("MultiSyncInterface");
        if (!iface.empty()) {
            // 16 bytes hold the longest dotted IPv4 text, 15 characters and the terminating NUL.
            char address[16] = "", netmask[16] = "", gateway[16] = "";
            GetInterfaceAddress(iface.c_str(), address, netmask, gateway);
            addresses.push_back(address);
        } else {
            InterfaceList list;
            for (const ifaddrs* a : list.ipv4()) {
                if (startsWith(a->ifa_name, "usb")) {
                    continue;
                }
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
                if (isSupportedForMultisync(text, a->ifa_name)) {
                    addresses.push_back(text);
                }
            }
        }
    }
    // Settled on the first call and kept after that. ProcessPingPacket compares the host names in
    // discovers with it to recognise this system.
    if (m_hostName.empty()) {
        m_hostName = getSetting("HostName");
        if (m_hostName.empty()) {
            m_hostName = "ZUV";
        }
    }

    // Holds what the rows have in common; the loop below adds the address and its octets. The
    // ranges stay empty here because GetSystems and Ping write them before they use them.
    MultiSyncSystem templ;
    templ.lastSeen = now();
    templ.multiSync = false;
    templ.type = type;
    templ.majorVersion = decimal(getZUVMajorVersion());
    templ.minorVersion = decimal(getZUVMinorVersion());
    templ.zuvMode = getZUVmode();
    templ.sendingMultiSyncData = m_sendingMultiSyncData;
    templ.hostname = m_hostName;
    templ.version = getZUVVersion();
    templ.model = model;
    templ.uuid = getSetting("SystemUUID");
    LogDebug(VB_SYNC, "Host name: %s\n", templ.hostname.c_str());
    LogDebug(VB_SYNC, "Version: %s\n", templ.version.c_str());
    LogDebug(VB_SYNC, "Model: %s\n", templ.model.c_str());

    bool added = false;
    std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
    for (const auto& address : addresses) {
        // The search covers rows pushed earlier in this loop too, so an address listed twice still
        // gets a single row.
        bool known = std::any_of(m_localSystems.begin(), m_localSystems.end(),
                                 [&](const MultiSyncSystem& s) { return s.address == address; });
        if (known) {
            continue;
        }
        LogDebug(VB_SYNC, "Adding Local System Address: %s\n", address.c_str());
        MultiSyncSystem sys = templ;
        sys.address = address;
        std::vector<std::string> parts = split(address, '.');
        if (parts.size() == 4) {
            sys.ipa = (uint8_t)atoi(parts[0].c_str());
            sys.ipb = (uint8_t)atoi(parts[1].c_str());
            sys.ipc = (uint8_t)atoi(parts[2].c_str());
            sys.ipd = (uint8_t)atoi(parts[3].c_str());
        }
        m_localSystems.push_back(sys);
        added = true;
    }
    return added;
}

// Returns a copy, so the caller can walk the rows without holding the lock.
std::vector<MultiSyncSystem> MultiSync::GetLocalSystems() {
    std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
    return m_localSystems;
}

Json::Value MultiSync::GetSystems(bool localOnly, bool timestamps) {
    // Worked out before the lock is taken. The large limit leaves the list practically unmerged,
    // unlike in Ping, where the text has to fit a packet field.
    const std::string ranges = createRanges(GetOutputRanges(true), 999999);
    // Copied under the lock and written out after it: a local row's type
    // reads /etc/os-release, and the main loop takes the lock for its pings.
    std::vector<MultiSyncSystem> local;
    std::vector<MultiSyncSystem> remote;
    {
        std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
        // Ping stores its shortened ranges in the same field, so the full text is written again
        // before the rows are copied.
        for (auto& sys : m_localSystems) {
            sys.ranges = ranges;
        }
        local = m_localSystems;
        if (!localOnly) {
            remote = m_remoteSystems;
        }
    }
    Json::Value systems(Json::arrayValue);
    for (const auto& sys : local) {
        systems.append(sys.toJSON(true, timestamps));
    }
    for (const auto& sys : remote) {
        systems.append(sys.toJSON(false, timestamps));
    }
    Json::Value result(Json::objectValue);
    result["systems"] = systems;
    return result;
}

// Callers hold m_systemsLock, since system is a row of the table. Returns the packet length that
// the send functions need.
size_t MultiSync::buildPingFor(const MultiSyncSystem& system, int discover, uint8_t* buffer, size_t capacity) {
    PingPacket ping;
    ping.pingVersion = 3;
    ping.subType = discover ? 1 : 0;
    ping.systemType = system.type;
    ping.majorVersion = (uint16_t)system.majorVersion;
    ping.minorVersion = (uint16_t)system.minorVersion;
    // Bit 0x04 marks a system that sends sync data. Mode 2 while sending goes out as 6, which
    // MultiSyncSystem::update turns back into mode 2 plus the flag.
    ping.mode = (uint8_t)(system.zuvMode | (system.sendingMultiSyncData ? 0x04 : 0));
    ping.address[0] = system.ipa;
    ping.address[1] = system.ipb;
    ping.address[2] = system.ipc;
    ping.address[3] = system.ipd;
    ping.hostname = system.hostname;
    ping.version = system.version;
    ping.hardwareType = system.model;
    ping.ranges = system.ranges;
    return BuildPingPacket(buffer, capacity, ping);
}

// Sends one packet per local address, since each carries its own row's address. A discover also
// goes by unicast to the remotes listed in the settings.
void MultiSync::Ping(int discover, bool broadcast) {
    LogDebug(VB_SYNC, "MultiSync::Ping(%d, %d)\n", discover, broadcast ? 1 : 0);
    {
        std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
        // Stamped before the socket check, so an attempt without an open socket counts as well,
        // and PeriodicPing waits its hour rather than trying again on its next call.
        m_lastPingTime = now();
    }
    bool open;
    {
        // m_socketLock is released before m_systemsLock is taken again, so this function does not
        // hold the two together.
        std::lock_guard<std::mutex> lock(m_socketLock);
        open = m_broadcastSock != nullptr;
    }
    if (!open) {
        LogErr(VB_SYNC, "ERROR: Tried to send ping packet but control socket is not open.\n");
        return;
    }
    // Merges neighbouring ranges until the text fits the packet's field, so a receiver may see
    // wider ranges than GetSystems reports.
    const std::string ranges = createRanges(GetOutputRanges(true), PingPktLayout::RANGES_WIDTH);
    std::unique_lock<std::recursive_mutex> lock(m_systemsLock);
    // Indexed instead of iterated because the lock is dropped in the body: FillLocalSystemInfo may
    // append a row meanwhile, which would invalidate iterators. The size is read again on each
    // pass.
    for (size_t i = 0; i < m_localSystems.size(); ++i) {
        m_localSystems[i].ranges = ranges;
        uint8_t buffer[768] = {};
        size_t length = buildPingFor(m_localSystems[i], discover, buffer, sizeof(buffer));
        // The packet is complete in the local buffer by now, so sending needs no access to the
        // table and does not hold up other threads.
        lock.unlock();
        if (broadcast) {
            SendBroadcastPacket(buffer, length);
        } else {
            SendMulticastPacket(buffer, length);
        }
        lock.lock();
    }
    lock.unlock();
    if (discover) {
        for (const auto& piece : split(getSetting("MultiSyncExtraRemotes"), ',')) {
            std::string entry = piece;
            TrimWhiteSpace(entry);
            if (!entry.empty()) {
                PingSingleRemote(entry, discover);
            }
        }
    }
}

void MultiSync::PingSingleRemote(const std::string& address, int discover) {
    MultiSyncSystem sys;
    sys.address = address;
    PingSingleRemote(sys, discover);
}

// The packet describes this system, taken from its first local row; the argument supplies nothing
// but the destination address. Without a local row there is nothing to announce and no packet is
// sent.
void MultiSync::PingSingleRemote(const MultiSyncSystem& system, int discover) {
    uint8_t buffer[512] = {};
    size_t length;
    {
        std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
        if (m_localSystems.empty()) {
            return;
        }
        length = buildPingFor(m_localSystems.front(), discover, buffer, sizeof(buffer));
    }
    SendUnicastPacket(system.address, buffer, length);
}

void MultiSyncSystem::update(MultiSyncSystemType newType, uint32_t major, uint32_t minor, int mode,
                             const std::string& newAddress, const std::string& newHostname,
                             const std::string& newVersion, const std::string& newModel, const std::string& newRanges,
                             const std::string& newUuid, bool fromPing, bool sending) {
    // Done before the early return below, so a source other than a ping can still supply the UUID
    // of a row that pinged. Empty and "Unknown" mean no information and leave a known UUID in
    // place.
    if (!newUuid.empty() && newUuid != "Unknown") {
        uuid = newUuid;
    }
    if (!fromPing && multiSync) {
        return;
    }
    type = newType;
    majorVersion = major;
    minorVersion = minor;
    zuvMode = mode;
    sendingMultiSyncData = sending;
    // 6 is mode 2 with the 0x04 sending bit that buildPingFor adds, so it is split into the two
    // fields again.
    if (mode == 6) {
        zuvMode = 2;
        sendingMultiSyncData = true;
    }
    address = newAddress;
    hostname = newHostname;
    version = newVersion;
    model = newModel;
    ranges = newRanges;
    if (fromPing) {
        multiSync = true;
    }
    // Anything without four dot-separated parts is treated as a host name. On success the row
    // keeps the numeric address in place of the name, which is why UpdateSystem also searches for
    // the resolved form.
    std::vector<std::string> parts = split(address, '.');
    if (parts.size() != 4) {
        const std::string found = lookUpHost(address);
        if (found.empty()) {
            LogErr(VB_SYNC, "Error looking up hostname: %s\n", address.c_str());
        } else {
            address = found;
            parts = split(address, '.');
        }
    }
    if (parts.size() == 4) {
        ipa = (uint8_t)atoi(parts[0].c_str());
        ipb = (uint8_t)atoi(parts[1].c_str());
        ipc = (uint8_t)atoi(parts[2].c_str());
        ipd = (uint8_t)atoi(parts[3].c_str());
    } else {
        // Clears octets left from an earlier address. The row keeps the name it was given when the
        // lookup fails.
        ipa = ipb = ipc = ipd = 0;
    }
}

// Refreshes every matching row and adds a remote one if there was none. Pings arrive here through
// ProcessPingPacket.
void MultiSync::UpdateSystem(MultiSyncSystemType type, uint32_t major, uint32_t minor, int mode,
                             const std::string& address, const std::string& hostname, const std::string& version,
                             const std::string& model, const std::string& ranges, const std::string& uuid,
                             bool fromPing, bool sending) {
    LogDebug(VB_SYNC, "UpdateSystem(%d, %u, %u, %d, '%s', '%s', '%s', '%s', '%s', '%s', %s)\n", (int)type, major, minor,
             mode, address.c_str(), hostname.c_str(), version.c_str(), model.c_str(), ranges.c_str(), uuid.c_str(),
             fromPing ? "true" : "false");
    const time_t seen = now();
    const std::string seenText = localTimeText(seen);
    // Looked up before the lock, as a resolver can take long to answer. If the lookup fails, the
    // given text stands in and the comparison below works on that alone.
    std::string resolved = lookUpHost(address);
    if (resolved.empty()) {
        resolved = address;
    }
    auto touch = [&](MultiSyncSystem& sys) {
        sys.update(type, major, minor, mode, address, hostname, version, model, ranges, uuid, fromPing, sending);
        sys.lastSeen = seen;
        sys.lastSeenStr = seenText;
    };
    std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
    bool found = false;
    for (auto& sys : m_remoteSystems) {
        if ((sys.address == address || sys.address == resolved) &&
            (sys.hostname == hostname || sys.hostname == address || sys.address == hostname)) {
            touch(sys);
            found = true;
        }
    }
    // A ping of this system that comes back refreshes its local row here and does not enter the
    // system among the remotes.
    for (auto& sys : m_localSystems) {
        if (sys.address == address && sys.hostname == hostname) {
            touch(sys);
            found = true;
        }
    }
    if (!found) {
        // Makes room before the push, so the table stays within MAX_REMOTE_SYSTEMS however many
        // different senders appear. If several rows are equally old, the first goes.
        if (m_remoteSystems.size() >= MAX_REMOTE_SYSTEMS) {
            auto oldest = std::min_element(m_remoteSystems.begin(), m_remoteSystems.end(),
                                           [](const auto& a, const auto& b) { return a.lastSeen < b.lastSeen; });
            LogDebug(VB_SYNC, "Known systems table is full; dropping %s (%s), seen longest ago\n",
                     oldest->address.c_str(), oldest->hostname.c_str());
            m_remoteSystems.erase(oldest);
        }
        MultiSyncSystem sys;
        // A fresh row has multiSync false, so update() does not return early and fills it from any
        // source.
        touch(sys);
        m_remoteSystems.push_back(sys);
    }
}

void MultiSync::ProcessPingPacket(const uint8_t* data, size_t length, const std::string& sourceIP,
                                  MultiSyncStats& stats) {
    LogDebug(VB_SYNC, "ProcessPingPacket()\n");
    PingPacket ping;
    // Nothing from the packet is used unless this check passes. A rejected packet is handed to
    // rejectPacket with the sender's statistics and does not reach the pktPing count at the end.
    PingCheck check = ReadPingPacket(data, length, ping);
    if (check != PingCheck::Ok) {
        rejectPacket(PingCheckMessage(check, data), data, length, &stats);
        return;
    }
    const std::string address = ping.addressText();
    bool own = false;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        for (const auto& [name, info] : m_interfaces) {
            // Compares the address carried in the packet, not the one it came from, with this
            // system's interfaces.
            own = own || info.interfaceAddress == address;
        }
    }
    const bool discover = ping.subType == 1;
    // A discover from a system that does not know its address yet names no
    // system to enter.
    if (!(discover && address == "0.0.0.0")) {
        // The sender's own UUID is not passed on: this system's comes from its settings, and any
        // other sender gets "Unknown", which update() ignores, so a UUID learned elsewhere
        // survives.
        UpdateSystem((MultiSyncSystemType)ping.systemType, ping.majorVersion, ping.minorVersion, ping.mode, address,
                     ping.hostname, ping.version, ping.hardwareType, ping.ranges,
                     own ? getSetting("SystemUUID") : "Unknown", true, (ping.mode & 0x04) != 0);
    }
    // Both address and host name are checked so that this system does not answer its own discover,
    // even when the address in it is not on a current interface.
    if (discover && !own && ping.hostname != m_hostName) {
        answerDiscover(address, sourceIP);
    }
    stats.pktPing++;
}

// Answers once to everyone and then directly to the asker. The short random waits spread out the
// answers of many systems that received the same discover.
void MultiSync::answerDiscover(const std::string& carried, const std::string& sourceIP) {
    const int64_t nowMS = MonotonicMS();
    // A new window opens with the first discover at least 1000 ms after the last one opened, and
    // the count starts over. Discovers beyond the limit are dropped, not queued.
    if (nowMS - m_discoverWindowMS >= 1000) {
        m_discoverWindowMS = nowMS;
        m_discoverAnswers = 0;
    }
    if (m_discoverAnswers >= DISCOVER_ANSWERS_PER_SECOND) {
        LogDebug(VB_SYNC, "Not answering a discover from %s: too many this second\n", sourceIP.c_str());
        return;
    }
    ++m_discoverAnswers;
    // 0 to 4999 microseconds, so under 5 ms; the wait before the direct answer is under 1 ms. A
    // draw of 0 skips the pause.
    if (uint32_t r = DiscoverAnswerDelay(5000)) {
        pauseMicroseconds(r);
    }
    // Sent with discover 0: receivers answer discovers but not plain pings, so an answer does not
    // set off further answers.
    Ping(0, true);
    if (uint32_t r = DiscoverAnswerDelay(1000)) {
        pauseMicroseconds(r);
    }
    // 0.0.0.0 reaches nobody; the source address is the one to answer.
    if (carried != "0.0.0.0" && !carried.empty()) {
        PingSingleRemote(carried, 0);
    }
    // The two can differ, for example when the asker has several interfaces. Then both addresses
    // get a ping; when they are equal, one is enough.
    if (!sourceIP.empty() && sourceIP != carried) {
        PingSingleRemote(sourceIP, 0);
    }
}

// Runs two timers: a ping when more than an hour has passed since the last, and a sweep of the
// remote rows at most once in 61 seconds. Meant to be called repeatedly, with NextPeriodicPingTime
// telling when.
void MultiSync::PeriodicPing() {
    pollHTTPRechecks();
    const time_t current = now();
    bool due;
    {
        std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
        // The first call merely starts the sweep timer, so the first sweep comes more than 60
        // seconds later.
        if (m_lastCheckTime == 0) {
            m_lastCheckTime = current;
        }
        due = current - m_lastPingTime > 3600;
        if (due) {
            // Keeps this system's own rows looking current; the silence limits below are applied
            // to remote rows alone.
            for (auto& sys : m_localSystems) {
                sys.lastSeen = current;
            }
        }
    }
    if (due) {
        Ping(0, true);
    }

    // The sweep only decides under the lock; pings and page fetches go out
    // after it, so HTTP readers of the table never wait for a device.
    std::vector<MultiSyncSystem> pingAgain;
    std::vector<std::string> fetchAgain;
    bool discover = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
        if (current - m_lastCheckTime <= 60) {
            return;
        }
        m_lastCheckTime = current;
        for (auto it = m_remoteSystems.begin(); it != m_remoteSystems.end();) {
            const time_t silent = current - it->lastSeen;
            // Silence up to 4800 s is left alone, beyond that a system is asked again on each
            // sweep, and beyond 7200 s its row goes. That leaves 2400 s, or about 39 sweeps, for
            // an answer to renew lastSeen.
            if (silent > 7200) {
                LogInfo(VB_SYNC, "Have not seen %s in over 2 hours, removing\n", it->address.c_str());
                // With regular sweeps a row is gone soon after 7200 s. Reaching 36000 means sweeps
                // stopped for hours or the clock jumped, so the other rows may be stale too and a
                // discover rebuilds the table.
                discover = discover || silent > 36000;
                // erase returns the next row, so the loop continues without the increment at the
                // bottom, which would skip one.
                it = m_remoteSystems.erase(it);
                continue;
            }
            if (silent > 4800) {
                // Systems that have pinged are asked by ping; those known just from HTTP or a
                // table update are asked over HTTP.
                if (it->multiSync) {
                    pingAgain.push_back(*it);
                } else {
                    fetchAgain.push_back(it->address);
                }
            }
            ++it;
        }
    }
    for (const auto& sys : pingAgain) {
        // Sent as a discover because a plain ping would get no answer, and it is the answer that
        // renews lastSeen.
        PingSingleRemote(sys, 1);
    }
    for (const auto& address : fetchAgain) {
        PingSingleRemoteViaHTTP(address);
    }
    if (discover) {
        Ping(1, true);
    }
}

time_t MultiSync::NextPeriodicPingTime() {
    const time_t current = now();
    // While rechecks are under way PeriodicPing is wanted every second, since its first step,
    // pollHTTPRechecks, moves them along.
    if (m_recheck && !m_recheck->idle()) {
        return current + 1;
    }
    std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
    // The sweep timer has not started yet, so PeriodicPing is due at once to start it.
    if (m_lastCheckTime == 0) {
        return current;
    }
    // "More than" an hour and a minute: the second after.
    return std::min(m_lastPingTime + 3601, m_lastCheckTime + 61);
}

// The ping reaches systems that speak this protocol; the HTTP pass looks for those that do not
// answer pings.
void MultiSync::Discover() {
    Ping(1, true);
    PerformHTTPDiscovery();
}
