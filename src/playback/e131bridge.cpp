/*
 * Receives lighting channel data from the network as E1.31, Art-Net and DDP and hands it to the
 * sequence as bridged data with an expiry time. Bridge_Initialize loads the universe table, opens
 * the sockets and registers a reader for each on the reactor; a reader drains its socket through
 * ReceivePackets, which gives every datagram to a protocol handler. E1.31 and Art-Net data finds
 * its start channel through the universe table, while DDP carries its own offset, and both ways
 * end in StoreChannels. A true result from a handler marks a sync packet or a DDP push. Without a
 * configured table the readers store nothing and only warn about who is sending.
 */
#include "e131bridge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChannelLimits.h"
#include "FileWarnings.h"
#include "JsonFieldReader.h"
#include "MonotonicTime.h"
#include "Sequence.h"
#include "SystemHandles.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

// Handed to posix_spawn in RunQuietly, so that the shell runs with this process's own environment.
extern char** environ;

namespace {

// Marks a cache slot with no known entry; any other value in the cache is an index into
// InputUniverses.
constexpr int32_t UNIVERSE_NOT_CACHED = 0x00FFFFFF;
// One slot for each 16-bit number, so a universe read from an E1.31 packet (16 bits) or an Art-Net
// packet (15 bits) can index the cache directly.
constexpr int UNIVERSE_CACHE_SIZE = 65536;

constexpr int E131_HEADER_LENGTH = 126; // up to and including the start code
// The vectors are four bytes in network order; these two offsets point at the last, lowest byte,
// which is the only one the handler compares.
constexpr int E131_VECTOR_OFFSET = 21;
constexpr int E131_EXTENDED_VECTOR_OFFSET = 43;
constexpr int E131_SEQUENCE_OFFSET = 111;
// High byte first: the handler joins this byte and the next into the universe number.
constexpr int E131_UNIVERSE_OFFSET = 113;
constexpr int E131_START_CODE_OFFSET = 125;

constexpr int ARTNET_HEADER_LENGTH = 12; // id, opcode, version
// Channel data starts here; Bridge_StoreArtNetData needs this much before it may read the
// sequence, universe and length fields.
constexpr int ARTDMX_HEADER_LENGTH = 18;

constexpr int DDP_HEADER_LENGTH = 10;
// Used in place of the shorter length when the packet's first byte has bit 0x10 set, because the
// channel data then starts four bytes later.
constexpr int DDP_TIMECODE_HEADER_LENGTH = 14;

// Filled by LoadInputUniverses. UniverseCache holds positions in this vector, so whoever changes
// its contents must clear the cache as well.
std::vector<UniverseEntry> InputUniverses;
// Collects the packets and bytes of universes that have no entry; the statistics show them as the
// "Ignored" row.
UniverseEntry unknownUniverse;
int32_t UniverseCache[UNIVERSE_CACHE_SIZE];

// Counters written by the main loop and read or cleared by HTTP threads.
std::atomic<uint32_t> e131SyncPackets{ 0 };
std::atomic<uint32_t> e131Errors{ 0 };
std::atomic<uint32_t> ddpPacketsReceived{ 0 };
std::atomic<uint32_t> ddpErrors{ 0 };
// 0 means that no numbered packet has come yet, which works because Bridge_StoreDDPData never
// stores a sequence of 0.
std::atomic<uint32_t> ddpLastSequence{ 0 };
// Starts high so that the first stored packet lowers it; the maximum starts at 0 for the opposite
// reason. Both are channel numbers counted from 1.
std::atomic<uint32_t> ddpMinChannel{ 0x0FFFFFFF };
std::atomic<uint32_t> ddpMaxChannel{ 0 };
std::atomic<uint64_t> ddpBytesReceived{ 0 };

// Set by the first channel data that passes the range checks in StoreChannels and not cleared
// afterwards, not even when that data expires.
std::atomic<bool> bridgeDataReceived{ false };
// The start of the bridge until the first data packet.
std::atomic<int64_t> last_packet_time{ 0 };
// Milliseconds added to the arrival time to give the moment at which bridged data stops being
// merged into the frame. One value serves all universes and DDP.
int64_t expireOffSet = 1000;

FileDescriptor bridgeSock;
FileDescriptor ddpSock;
// Shared by all three sockets; only the main loop receives.
uint8_t buffers[BRIDGE_RECEIVE_SLOTS][BRIDGE_MAX_PACKET + 1];
// Slot i of the buffers, addresses, iovecs and headers belongs together, so a handler that is
// given an index finds the payload and its sender under the same number.
sockaddr_in inAddress[BRIDGE_RECEIVE_SLOTS];
iovec iovecs[BRIDGE_RECEIVE_SLOTS];
mmsghdr msgs[BRIDGE_RECEIVE_SLOTS];

// The statistics are plain fields of UniverseEntry; HTTP threads read and
// clear them while the main loop counts, so every access is atomic.
inline void counterAdd(uint32_t& c, uint32_t v) {
    // Relaxed order is enough: each counter stands alone, and no reader concludes anything about
    // other data from its value.
    std::atomic_ref<uint32_t>(c).fetch_add(v, std::memory_order_relaxed);
}
// Takes a non-const reference because atomic_ref is built on a modifiable object; loops that read
// the statistics therefore walk the entries as non-const too.
inline uint32_t counterGet(uint32_t& c) {
    return std::atomic_ref<uint32_t>(c).load(std::memory_order_relaxed);
}
inline void counterSet(uint32_t& c, uint32_t v) {
    std::atomic_ref<uint32_t>(c).store(v, std::memory_order_relaxed);
}

// Ties each slot to its buffer and address once, before the first receive. Each buffer has one
// byte more than iov_len, so a datagram of the largest size leaves the last byte untouched.
void SetupReceiveSlots() {
    memset(msgs, 0, sizeof(msgs));
    for (int i = 0; i < BRIDGE_RECEIVE_SLOTS; i++) {
        iovecs[i].iov_base = buffers[i];
        iovecs[i].iov_len = BRIDGE_MAX_PACKET;
        msgs[i].msg_hdr.msg_iov = &iovecs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &inAddress[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
}

// Has to follow every change of InputUniverses, since a stale index could name a different
// universe's entry.
void ClearUniverseCache() {
    std::fill(std::begin(UniverseCache), std::end(UniverseCache), UNIVERSE_NOT_CACHED);
}

// No input universes, and the default time-out for bridged data.
void ResetInputUniverses() {
    InputUniverses.clear();
    ClearUniverseCache();
    expireOffSet = 1000;
}

// The first entry with this universe number, whatever its protocol.
UniverseEntry* FindUniverse(int universe) {
    if (universe < 0 || universe >= UNIVERSE_CACHE_SIZE) {
        return nullptr;
    }
    // The cache is filled on first use: a configured universe costs one scan of the table and then
    // a single array read. A number without an entry is not remembered, so it is searched for
    // again with each packet.
    int32_t idx = UniverseCache[universe];
    if (idx == UNIVERSE_NOT_CACHED) {
        for (size_t i = 0; i < InputUniverses.size(); i++) {
            if (InputUniverses[i].universe == universe) {
                idx = (int32_t)i;
                UniverseCache[universe] = idx;
                break;
            }
        }
    }
    // Catches both the marker left by a failed search and an index past the end of the table.
    if (idx == UNIVERSE_NOT_CACHED || (size_t)idx >= InputUniverses.size()) {
        return nullptr;
    }
    return &InputUniverses[idx];
}

// Counts a gap in an 8-bit sequence where 0 follows 255.
void CheckSequence(UniverseEntry& u, uint32_t seq) {
    // The first packet has nothing to be compared with, so it only sets the number. Clearing the
    // statistics brings this state back.
    if (counterGet(u.packetsReceived)) {
        uint32_t last = counterGet(u.lastSequenceNumber);
        // After 255 both 0 and 1 are accepted; otherwise only the next number is. After 7, an 8
        // passes, while 10 or a repeated 7 counts as one error, however many packets are missing.
        if ((last == 255 && seq > 1) || (last < 255 && seq != last + 1)) {
            counterAdd(u.errorPackets, 1);
        }
    }
    counterSet(u.lastSequenceNumber, seq);
}

// Hands the bytes to the sequence, kept inside the channel-data buffer.
// Returns the number of channels stored.
int StoreChannels(const uint8_t* data, uint64_t start, int length, int64_t packetTime) {
    // Must come before the clipping below, which relies on start lying inside the buffer so that
    // the remaining room is at least one channel.
    if (length <= 0 || start >= ZUV_MAX_CHANNELS) {
        return 0;
    }
    if (start + (uint64_t)length > ZUV_MAX_CHANNELS) {
        length = (int)(ZUV_MAX_CHANNELS - start);
    }
    last_packet_time = packetTime;
    bridgeDataReceived = true;
    // The expiry is on the MonotonicMS clock, the one ProcessSequenceData compares it with. With
    // the default offset, data that arrived at 5000 is dropped from the merge once the clock has
    // passed 6000.
    if (sequence) {
        sequence->SetBridgeData(data, (int)start, length, (uint64_t)(packetTime + expireOffSet));
    }
    // This is the count after clipping. It says what was in range, not what was used:
    // SetBridgeData may still drop the data while a sequence is running.
    return length;
}

// Common end of the E1.31 and Art-Net handlers. The result is false because a data packet is not a
// sync.
bool StoreUniverseData(UniverseEntry& u, const uint8_t* data, int available, int wanted, uint32_t seq,
                       int64_t packetTime) {
    // Runs before packetsReceived is raised, as CheckSequence takes a zero there to mean the first
    // packet.
    CheckSequence(u, seq);
    // The smaller of what the configuration or packet asks for and what the datagram holds: with
    // 512 wanted and 100 bytes present, 100 channels are stored and the rest keep their earlier
    // data.
    int len = std::min(wanted, available);
    // Start addresses count from 1 and the channel buffer from 0, so address 513 is stored at
    // offset 512.
    int stored = StoreChannels(data, (uint64_t)(u.startAddress - 1), len, packetTime);
    counterAdd(u.packetsReceived, 1);
    counterAdd(u.bytesReceived, (uint32_t)stored);
    return false;
}

// Receives every datagram waiting on fd, a batch of slots at a time, and
// hands the index of each filled slot to handle.
template <typename Handle>
void DrainSocket(int fd, Handle&& handle) {
    for (;;) {
        // The kernel overwrites the name length with the size of the address it stored, so it is
        // set back before each batch.
        for (int i = 0; i < BRIDGE_RECEIVE_SLOTS; i++) {
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        int count = recvmmsg(fd, msgs, BRIDGE_RECEIVE_SLOTS, MSG_DONTWAIT, nullptr);
        // Ends the loop when nothing is waiting, and on an error too. MSG_DONTWAIT keeps an empty
        // socket from blocking the main loop.
        if (count <= 0) {
            break;
        }
        // The handler has to be finished with a slot when it returns, because the next batch
        // overwrites the same buffers.
        for (int i = 0; i < count; i++) {
            handle(i);
        }
    }
}

bool ReceivePackets(int fd, bool (*handler)(const uint8_t*, int, int64_t)) {
    // One arrival time for the whole drain gives all its packets the same expiry. That lets
    // Sequence::addBridgeRange join neighbours: universes at offsets 0 to 512 and 512 to 1024
    // become one range instead of two.
    int64_t packetTime = MonotonicMS();
    bool sync = false;
    DrainSocket(fd, [&](int i) {
        int len = (int)std::min<unsigned>(msgs[i].msg_len, BRIDGE_MAX_PACKET);
        // The handler stands on the right of a plain |=, so it runs for every datagram even after
        // a sync has been seen.
        sync |= handler(buffers[i], len, packetTime);
    });
    return sync;
}

// Reader for sockets without a configured table: it empties the socket, stores nothing and reports
// each sender once per call.
bool WarnForProtocol(int fd, const std::string& protocol) {
    std::set<uint32_t> seen; // lives for this one call
    DrainSocket(fd, [&](int i) {
        // Only DDP packets with 1 in this byte count as data, the same test as in
        // Bridge_StoreDDPData; queries and other packets raise no warning. The length is checked
        // first so that old bytes in the slot are not read.
        if (protocol == "DDP" && (msgs[i].msg_len < 4 || buffers[i][3] != 1)) {
            return;
        }
        uint32_t source = inAddress[i].sin_addr.s_addr;
        if (!seen.insert(source).second) {
            return;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &inAddress[i].sin_addr, text, sizeof(text));
        std::string warning = "Received " + protocol + " data from " + text;
        LogDebug(VB_E131BRIDGE, "%s\n", warning.c_str());
        WarningHolder::AddWarningTimeout(warning, 30);
    });
    return false;
}

// Runs a shell command with its output discarded and waits for it.
void RunQuietly(const char* command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = { "/bin/sh", "-c", command, nullptr };
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        int status = 0;
        // A signal can interrupt the wait, so it is repeated until the child has been collected;
        // otherwise a zombie would remain.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Works on bridgeSock, so the socket has to be open and the universe table loaded before this is
// called.
void JoinMulticastGroups() {
    for (const auto& u : InputUniverses) {
        // Only type 0 is received by multicast; the other types need no group.
        if (u.type != 0) {
            continue;
        }
        char group[32];
        // The universe number forms the last two parts of the address: 258 is 1 * 256 + 2 and
        // gives 239.255.1.2.
        snprintf(group, sizeof(group), "239.255.%d.%d", u.universe >> 8, u.universe & 0xFF);
        LogInfo(VB_E131BRIDGE, "Adding group %s\n", group);
        ip_mreq mreq{};
        inet_pton(AF_INET, group, &mreq.imr_multiaddr);

        bool handled = false;
        InterfaceList interfaces;
        // Membership belongs to one interface at a time, so the group is joined on each one except
        // loopback, and a refusal on one does not stop the others.
        for (const ifaddrs* i : interfaces.ipv4()) {
            char address[16] = {}, netmask[16] = {}, gateway[16] = {};
            GetInterfaceAddress(i->ifa_name, address, netmask, gateway);
            if (!strcmp(address, "127.0.0.1")) {
                continue;
            }
            LogDebug(VB_E131BRIDGE, "   Adding interface %s - %s\n", i->ifa_name, address);
            inet_pton(AF_INET, address, &mreq.imr_interface);
            if (setsockopt(bridgeSock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
                LogWarn(VB_E131BRIDGE, "   Could not setup Multicast Group for interface %s\n", i->ifa_name);
            }
            handled = true;
        }
        // With no interface besides loopback, INADDR_ANY leaves the choice of interface to the
        // kernel.
        if (!handled) {
            LogDebug(VB_E131BRIDGE, "  Binding to default interface\n");
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            if (setsockopt(bridgeSock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
                LogWarn(VB_E131BRIDGE, "   Could not setup Multicast Group\n");
            }
        }
    }
}

// Types come in pairs, 0 and 1 for E1.31, 2 and 3 for Art-Net, so one call asks whether a protocol
// is in use at all.
bool HasUniverseOfType(int a, int b) {
    return std::any_of(InputUniverses.begin(), InputUniverses.end(),
                       [a, b](const UniverseEntry& u) { return u.type == a || u.type == b; });
}

// Loads the table and opens the sockets that are needed, but registers no readers. The result says
// whether an enabled universe input was found, which decides the kind of reader in
// Bridge_Initialize.
bool Bridge_Initialize_Internal() {
    LogExcess(VB_E131BRIDGE, "Bridge_Initialize()\n");
    // Gives GetSecondsFromInputPacket a starting point, but leaves the real time of the last
    // packet alone if data has already come in.
    if (!bridgeDataReceived) {
        last_packet_time = MonotonicMS();
    }
    SetupReceiveSlots();
    ClearUniverseCache();

    bool configured = LoadInputUniversesFromFile();
    int disableFake = getSettingInt("DisableFakeNetworkBridges", 0);

    LogInfo(VB_E131BRIDGE, "Universe Count = %d\n", (int)InputUniverses.size());
    for (const auto& u : InputUniverses) {
        const char* protocol = u.type == 0 || u.type == 1 ? "E1.31" : "ArtNet";
        LogDebug(VB_E131BRIDGE, "%s Universe: %d:%d:%d:%d:%d  %s\n", protocol, u.active, u.universe, u.startAddress,
                 u.size, u.type, u.unicastAddress);
    }

    // Sockets are opened without a configuration too, unless the setting forbids it, so that
    // WarnForProtocol can report unexpected senders.
    if (configured || disableFake == 0) {
        if (!ddpSock.valid()) {
            ddpSock =
                OpenBoundSocket(DDP_PORT, "e131bridge DDP socket failed: %s", "e131bridge DDP bind failed: %s", false);
        }
        // With the setting on, this socket is opened only if the table has an E1.31 universe,
        // whereas the DDP socket above needs just a configured input, as DDP uses no universes.
        if (!bridgeSock.valid() && (disableFake == 0 || HasUniverseOfType(0, 1))) {
            // Runs to completion before the joins below, because the limit it raises would
            // otherwise cap the number of groups.
            RunQuietly("sudo sysctl net/ipv4/igmp_max_memberships=512");
            bridgeSock =
                OpenBoundSocket(E131_PORT, "e131bridge socket failed: %s", "e131bridge bind failed: %s", false);
            JoinMulticastGroups();
        }
    }
    if ((configured && HasUniverseOfType(2, 3)) || getSettingInt("ARTNETTimeCodeSync", 0)) {
        CreateArtNetSocket();
    }
    return configured;
}

} // namespace

// --------------------------------------------------------------- configuration

bool LoadInputUniverses(const Json::Value& root) {
    ResetInputUniverses();
    if (!root.isObject()) {
        return false;
    }
    const Json::Value& inputs = root["channelInputs"];
    if (!inputs.isArray()) {
        return false;
    }
    bool found = false;
    for (Json::ArrayIndex i = 0; i < inputs.size(); i++) {
        const Json::Value& block = inputs[i];
        JsonFieldReader br(block);
        if (br.getString("type") != "universes" || br.getInt("enabled") == 0) {
            continue;
        }
        found = true;
        // The timeout is shared, so with several enabled blocks the last valid value holds for all
        // of them.
        if (br.has("timeout")) {
            int timeout = br.getInt("timeout", 1000, 0);
            if (br.ok()) {
                expireOffSet = timeout;
            }
        }
        const Json::Value& rows = block["universes"];
        if (!rows.isArray()) {
            continue;
        }
        for (Json::ArrayIndex j = 0; j < rows.size(); j++) {
            JsonFieldReader r(rows[j]);
            if (r.getInt("active") == 0) {
                continue;
            }
            int type = r.getInt("type");
            if (type < 0 || type > 3) {
                continue;
            }
            int id = r.getInt("id", 0, 0, UNIVERSE_CACHE_SIZE - 1);
            int count = r.getInt("universeCount", 1, 1, UNIVERSE_CACHE_SIZE);
            int start = r.getInt("startChannel", 0, 1, (int)ZUV_MAX_CHANNELS);
            int size = r.getInt("channelCount", 0, 1, (int)ZUV_MAX_CHANNELS);
            std::string address = type == 1 ? r.getString("address") : std::string();
            int priority = r.getInt("priority");
            if (!r.ok()) {
                std::string warning = "Skipping input universe row in ci-universes.json: " + r.error();
                LogWarn(VB_E131BRIDGE, "%s\n", warning.c_str());
                WarningHolder::AddWarning(warning);
                continue;
            }
            // A row stands for several universes in sequence: id 10, start 1, size 512 and count 3
            // give universes 10, 11 and 12 at channels 1, 513 and 1025.
            for (int k = 0; k < count; k++) {
                // Calculated in 64 bits, since a large count times a large size does not fit an
                // int; the check below then makes the narrowing to startAddress harmless.
                int64_t first = (int64_t)start + (int64_t)k * size;
                if (id + k >= UNIVERSE_CACHE_SIZE || first > ZUV_MAX_CHANNELS) {
                    // Beyond any universe number or channel that can be received.
                    break;
                }
                UniverseEntry u;
                u.active = 1;
                u.universe = id + k;
                u.size = size;
                u.startAddress = (int)first;
                u.type = type;
                strncpy(u.unicastAddress, address.c_str(), sizeof(u.unicastAddress) - 1);
                u.priority = priority;
                InputUniverses.push_back(u);
            }
        }
    }
    return found;
}

// The table is emptied before the file is looked at, so a missing or unreadable file leaves no
// universes rather than the previous ones.
bool LoadInputUniversesFromFile() {
    std::string path = getZUVMediaDir("/config/ci-universes.json");
    LogDebug(VB_E131BRIDGE, "Opening File Now %s\n", path.c_str());
    ResetInputUniverses();
    if (!FileExists(path)) {
        LogErr(VB_E131BRIDGE, "Universe file %s does not exist\n", path.c_str());
        return false;
    }
    FileWarnings reading(path);
    JsonLoad load = ReadJsonFile(path);
    if (!load.ok || !load.value.isObject()) {
        WarningHolder::AddWarning("Could not parse " + path + ". Network input may not work.");
        if (!load.ok) {
            WarningHolder::AddWarning(load.Describe(path));
        }
        LogErr(VB_E131BRIDGE, "Error parsing %s\n", path.c_str());
        return false;
    }
    for (const MisnamedKey& key : MisnamedKeys(load.value, { "channelInputs" })) {
        const std::string text = path + ": " + key.Text("no network input of it is received");
        LogWarn(VB_E131BRIDGE, "%s\n", text.c_str());
        WarningHolder::AddWarning(text);
    }
    return LoadInputUniverses(load.value);
}

// ------------------------------------------------------------------- handlers

bool Bridge_StoreData(const uint8_t* bridgeBuffer, int length, int64_t packetTime) {
    // Each length check comes before the first read of the bytes it covers: the vector at offset
    // 21 needs at least 22 bytes.
    if (length <= E131_VECTOR_OFFSET) {
        e131Errors++;
        LogDebug(VB_E131BRIDGE, "Short e1.31 packet of %d bytes\n", length);
        return false;
    }
    uint8_t vector = bridgeBuffer[E131_VECTOR_OFFSET];
    if (vector == 4) {
        // Exactly 126 bytes passes: such a packet carries no channels, stores nothing and is still
        // counted for its universe.
        if (length < E131_HEADER_LENGTH) {
            e131Errors++;
            LogDebug(VB_E131BRIDGE, "Short e1.31 packet of %d bytes\n", length);
            return false;
        }
        if (bridgeBuffer[E131_START_CODE_OFFSET] != 0) {
            e131Errors++;
            LogDebug(VB_E131BRIDGE, "Unknown e1.31 packet type %d, start code %d\n", vector,
                     bridgeBuffer[E131_START_CODE_OFFSET]);
            return false;
        }
        int universe = (bridgeBuffer[E131_UNIVERSE_OFFSET] << 8) | bridgeBuffer[E131_UNIVERSE_OFFSET + 1];
        UniverseEntry* u = FindUniverse(universe);
        if (!u) {
            counterAdd(unknownUniverse.packetsReceived, 1);
            // The low 12 bits of this field are the length the packet states for itself; 0x72 0x6E
            // gives 0x26E, or 622. It is a statistic only and never used to read data.
            counterAdd(unknownUniverse.bytesReceived, ((bridgeBuffer[16] << 8) | bridgeBuffer[17]) & 0x0FFF);
            LogDebug(VB_E131BRIDGE, "Received e1.31 data packet for unconfigured universe %d\n", universe);
            return false;
        }
        // The configured count, but never more than the datagram carries.
        return StoreUniverseData(*u, bridgeBuffer + E131_HEADER_LENGTH, length - E131_HEADER_LENGTH, u->size,
                                 bridgeBuffer[E131_SEQUENCE_OFFSET], packetTime);
    }
    if (vector == 8) {
        // The only E1.31 packet that returns true. The length is tested first because the check at
        // the top covers just the first vector.
        if (length > E131_EXTENDED_VECTOR_OFFSET && bridgeBuffer[E131_EXTENDED_VECTOR_OFFSET] == 1) {
            e131SyncPackets++;
            return true;
        }
        e131Errors++;
        LogDebug(VB_E131BRIDGE, "Unknown e1.31 extended packet type %d\n",
                 length > E131_EXTENDED_VECTOR_OFFSET ? bridgeBuffer[E131_EXTENDED_VECTOR_OFFSET] : -1);
        return false;
    }
    e131Errors++;
    LogDebug(VB_E131BRIDGE, "Unknown e1.31 packet type %d, start code %d\n", vector,
             length > E131_START_CODE_OFFSET ? bridgeBuffer[E131_START_CODE_OFFSET] : -1);
    return false;
}

// Needs no universe table, as the packet itself names the channel offset. Returns true when the
// sender set the push bit.
bool Bridge_StoreDDPData(const uint8_t* packet, int length, int64_t packetTime) {
    if (length < DDP_HEADER_LENGTH) {
        return false;
    }
    if (packet[3] != 1) {
        bool query = packet[0] & 0x02;
        if (query && packet[3] == 250) {
            printf("Query config packet: %d \n", packet[3]);
        } else if (query && packet[3] == 251) {
            printf("Query status packet: %d \n", packet[3]);
        } else {
            printf("Unknown packet: %d \n", packet[3]);
        }
        return false;
    }
    ddpPacketsReceived++;
    uint32_t offset =
        ((uint32_t)packet[4] << 24) | ((uint32_t)packet[5] << 16) | ((uint32_t)packet[6] << 8) | packet[7];
    int len = (packet[8] << 8) | packet[9];
    // The choice matters for the room calculation below: a 12-byte packet with the timecode bit
    // has 12 - 14 = -2 bytes of data, which is raised to 0 so that nothing is stored.
    int header = (packet[0] & 0x10) ? DDP_TIMECODE_HEADER_LENGTH : DDP_HEADER_LENGTH;

    uint32_t seq = packet[1] & 0x0F;
    // Sequence numbers run from 1 to 15, and 0 means the sender does not number its packets, so
    // those are neither checked nor remembered.
    if (seq) {
        uint32_t last = ddpLastSequence;
        if (last) {
            // 1 must follow 15, and any other number must follow the one below it. Going from 3 to
            // 6 counts a single error.
            if ((seq == 1 && last != 15) || (seq != 1 && last != seq - 1)) {
                ddpErrors++;
            }
        }
        ddpLastSequence = seq;
    }

    // Only what the datagram holds, and only inside the channel-data buffer.
    len = std::max(0, std::min(len, length - header));
    if (offset >= ZUV_MAX_CHANNELS) {
        ddpErrors++;
        len = 0;
    }
    int stored = StoreChannels(packet + header, offset, len, packetTime);
    if (stored > 0) {
        // From an offset counted from 0 to channels counted from 1: offset 0 with 512 stored
        // covers channels 1 to 512.
        uint32_t first = offset + 1;
        uint32_t last = offset + (uint32_t)stored;
        // A plain compare and store is enough for both limits, because only the main loop writes
        // them.
        if (first < ddpMinChannel) {
            ddpMinChannel = first;
        }
        if (last > ddpMaxChannel) {
            ddpMaxChannel = last;
        }
        ddpBytesReceived += stored;
    }
    // The push bit counts even if no channel was stored, so an empty packet can end a frame.
    return packet[0] & 0x01;
}

bool Bridge_ReceiveArtNetData(const uint8_t* packet, int length, int64_t packetTime) {
    // The comparison covers eight bytes including the terminating zero, and the length check ahead
    // of it also covers the opcode and version bytes.
    if (length < ARTNET_HEADER_LENGTH || memcmp(packet, "Art-Net\0", 8) != 0 || packet[11] != 14) {
        return false;
    }
    // The opcode is sent low byte first: 0x00 0x50 is 0x5000, under which Bridge_Initialize
    // registers the data handler.
    int opCode = packet[8] | (packet[9] << 8);
    return HandleArtNetOpcode(opCode, packet, length, packetTime);
}

bool Bridge_StoreArtNetData(const uint8_t* packet, int length, int64_t packetTime) {
    if (length < ARTDMX_HEADER_LENGTH) {
        LogDebug(VB_E131BRIDGE, "Short ArtNet data packet of %d bytes\n", length);
        return false;
    }
    uint32_t seq = packet[12];
    // The universe is low byte first, while the length on the next line is high byte first: 0x01
    // 0x02 is universe 513, but 0x02 0x00 is 512 channels.
    int universe = packet[14] | ((packet[15] & 0x7F) << 8);
    int dataLength = ((packet[16] & 0x7F) << 8) | packet[17];
    UniverseEntry* u = FindUniverse(universe);
    if (!u) {
        counterAdd(unknownUniverse.packetsReceived, 1);
        counterAdd(unknownUniverse.bytesReceived, ((packet[16] & 0x0F) << 8) | packet[17]);
        LogDebug(VB_E131BRIDGE, "Received ArtNet data packet for unconfigured universe %d\n", universe);
        return false;
    }
    // Three limits apply: the length the packet states, the configured size and the bytes that
    // really arrived. The smallest one wins.
    return StoreUniverseData(*u, packet + ARTDMX_HEADER_LENGTH, length - ARTDMX_HEADER_LENGTH,
                             std::min(dataLength, u->size), seq, packetTime);
}

bool Bridge_HandleArtNetSync(const uint8_t*, int, int64_t) {
    return true;
}

// The caller provides ARTPOLLREPLY_LENGTH bytes. The address is expected in network byte order and
// copied as it is.
void Bridge_BuildArtPollReply(uint8_t* reply, uint32_t interfaceAddress) {
    memset(reply, 0, ARTPOLLREPLY_LENGTH);
    memcpy(reply, "Art-Net", 8);
    reply[8] = 0x00;
    reply[9] = 0x21;
    memcpy(reply + 10, &interfaceAddress, 4);
    reply[14] = ARTNET_PORT & 0xFF;
    reply[15] = ARTNET_PORT >> 8;
    reply[16] = (uint8_t)atoi(getZUVMajorVersion());
    reply[17] = (uint8_t)atoi(getZUVMinorVersion());
    std::string name = getSetting("HostName");
    if (name.empty()) {
        name = "ZUV";
    }
    // The limits of 17 and 63 are one less than the 18- and 64-byte fields, so the zeros from the
    // memset terminate even a name that is cut off.
    strncpy((char*)reply + 26, name.c_str(), 17);
    strncpy((char*)reply + 44, name.c_str(), 63);
    reply[172] = 0;
    reply[173] = 4;
    memset(reply + 174, 0xC0, 4);
}

// Sends one reply per IPv4 interface, each carrying that interface's own address, and leaves out
// names starting with "usb" or "lo".
bool Bridge_HandleArtNetPoll(const uint8_t*, int, int64_t) {
    InterfaceList interfaces;
    int fd = ArtNetSocket();
    for (const ifaddrs* i : interfaces.ipv4()) {
        if (!strncmp(i->ifa_name, "usb", 3) || !strncmp(i->ifa_name, "lo", 2)) {
            continue;
        }
        uint32_t address = ((const sockaddr_in*)i->ifa_addr)->sin_addr.s_addr;
        uint8_t reply[ARTPOLLREPLY_LENGTH];
        Bridge_BuildArtPollReply(reply, address);
        if (fd < 0) {
            continue;
        }

        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        dest.sin_port = htons(ARTNET_PORT);
        iovec iov{ reply, sizeof(reply) };
        // Out of the interface the reply describes, not wherever the
        // routing table sends the limited broadcast.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &dest;
        msg.msg_namelen = sizeof(dest);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // The index selects the interface to send from, and the address below becomes the packet's
        // source, so it matches the one inside the reply.
        info.ipi_ifindex = (int)if_nametoindex(i->ifa_name);
        info.ipi_spec_dst.s_addr = address;
        memcpy(CMSG_DATA(cm), &info, sizeof(info));
        // Does not wait: this runs in the main loop, and a full send buffer costs one reply
        // instead of holding up reception.
        if (sendmsg(fd, &msg, MSG_DONTWAIT) < 0) {
            LogDebug(VB_E131BRIDGE, "Could not send ArtPollReply on %s: %s\n", i->ifa_name, strerror(errno));
        }
    }
    return false;
}

// ------------------------------------------------------------------ interface

void Bridge_Initialize(Reactor& reactor) {
    // Must come first, as it opens the sockets that are tested below. A socket that could not be
    // opened simply gets no reader, and the other protocols still work.
    bool configured = Bridge_Initialize_Internal();
    int disableFake = getSettingInt("DisableFakeNetworkBridges", 0);
    if (configured) {
        if (bridgeSock.valid()) {
            reactor.addReader(bridgeSock.get(), [](int fd) { return ReceivePackets(fd, Bridge_StoreData); });
        }
        if (ddpSock.valid()) {
            reactor.addReader(ddpSock.get(), [](int fd) { return ReceivePackets(fd, Bridge_StoreDDPData); });
        }
        if (int artnet = ArtNetSocket(); artnet >= 0) {
            // All Art-Net packets arrive on one socket; Bridge_ReceiveArtNetData checks the header
            // and passes each on by the opcodes registered here.
            AddArtNetOpcodeHandler(0x5000, Bridge_StoreArtNetData);
            AddArtNetOpcodeHandler(0x5200, Bridge_HandleArtNetSync);
            AddArtNetOpcodeHandler(0x2000, Bridge_HandleArtNetPoll);
            reactor.addReader(artnet, [](int fd) { return ReceivePackets(fd, Bridge_ReceiveArtNetData); });
        }
    } else if (disableFake == 0) {
        if (bridgeSock.valid()) {
            reactor.addReader(bridgeSock.get(), [](int fd) { return WarnForProtocol(fd, "E1.31"); });
        }
        if (ddpSock.valid()) {
            reactor.addReader(ddpSock.get(), [](int fd) { return WarnForProtocol(fd, "DDP"); });
        }
    }
}

void Bridge_Shutdown() {
    bridgeSock.reset();
    ddpSock.reset();
    CloseArtNetPort();
}

// Tells whether any data has ever been received, unlike Sequence::hasBridgeData, which looks at
// the ranges currently held.
bool HasBridgeData() {
    return bridgeDataReceived;
}

// Before the first data packet this is the time since the bridge was started. A difference of 2500
// ms gives 2.5.
double GetSecondsFromInputPacket() {
    return (double)(MonotonicMS() - last_packet_time) / 1000.0;
}

namespace {

// The counts are passed as text so that a row can show "-" where a figure does not apply.
void AddStatsRow(Json::Value& rows, const Json::Value& id, const Json::Value& startChannel, const std::string& bytes,
                 const std::string& packets, const std::string& errors) {
    Json::Value row;
    row["id"] = id;
    row["startChannel"] = startChannel;
    row["bytesReceived"] = bytes;
    row["packetsReceived"] = packets;
    row["errors"] = errors;
    rows.append(row);
}

} // namespace

Json::Value GetE131UniverseBytesReceived() {
    Json::Value root(Json::objectValue);
    Json::Value& universes = root["universes"] = Json::Value(Json::arrayValue);

    // Read before the channel limits: Bridge_StoreDDPData adds the bytes after it has set those,
    // so a non-zero count here means the limits have been set.
    uint64_t ddpBytes = ddpBytesReceived;
    if (ddpBytes) {
        uint32_t lo = ddpMinChannel, hi = ddpMaxChannel;
        AddStatsRow(universes, "DDP", hi > lo ? std::to_string(lo) + "-" + std::to_string(hi) : std::string("-"),
                    std::to_string(ddpBytes), std::to_string(ddpPacketsReceived.load()),
                    std::to_string(ddpErrors.load()));
    }
    // Configured universes are listed even with zero counts, whereas the other rows appear only
    // once they have something to report.
    for (auto& u : InputUniverses) {
        AddStatsRow(universes, u.universe, u.startAddress, std::to_string(counterGet(u.bytesReceived)),
                    std::to_string(counterGet(u.packetsReceived)), std::to_string(counterGet(u.errorPackets)));
    }
    if (uint32_t errors = e131Errors) {
        AddStatsRow(universes, "E1.31 Errors", "-", "-", "-", std::to_string(errors));
    }
    if (uint32_t ignored = counterGet(unknownUniverse.packetsReceived)) {
        AddStatsRow(universes, "Ignored", "-", std::to_string(counterGet(unknownUniverse.bytesReceived)),
                    std::to_string(ignored), "-");
    }
    if (uint32_t syncs = e131SyncPackets) {
        AddStatsRow(universes, "E1.31 Sync", "-", "-", std::to_string(syncs), "-");
    }
    return root;
}

void ResetBytesReceived() {
    for (auto& u : InputUniverses) {
        counterSet(u.bytesReceived, 0);
        // A zero here also makes CheckSequence skip its next comparison, so clearing
        // lastSequenceNumber does not produce a false error on the following packet.
        counterSet(u.packetsReceived, 0);
        counterSet(u.errorPackets, 0);
        counterSet(u.lastSequenceNumber, 0);
    }
    ddpPacketsReceived = 0;
    ddpErrors = 0;
    e131Errors = 0;
    ddpBytesReceived = 0;
}
