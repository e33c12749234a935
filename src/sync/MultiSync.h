#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <json/value.h>

#include "MultiSyncPackets.h"
#include "MultiSyncPlugin.h"
#include "MultiSyncSystem.h"
#include "SyncSink.h"
#include "SystemHandles.h"

// One usable IPv4 interface that control packets go out on.
class NetInterfaceInfo {
public:
    NetInterfaceInfo() = default;
    ~NetInterfaceInfo();
    NetInterfaceInfo(NetInterfaceInfo&&) = default;
    NetInterfaceInfo& operator=(NetInterfaceInfo&&) = default;

    std::string interfaceName;
    std::string interfaceAddress;
    in_addr_t address = 0;          // network order
    in_addr_t broadcastAddress = 0; // network order; 0 when the interface has none
    // Opened on the first multicast send; shared with sends under way, which
    // use it without the socket lock.
    std::shared_ptr<const FileDescriptor> multicastSocket;
};

// Packets received from one source address. Counters are raised on the
// main loop without a lock and read by HTTP threads, hence atomics.
class MultiSyncStats {
public:
    MultiSyncStats(const std::string& ip, const std::string& host);

    const std::string sourceIP;
    const std::string hostname;
    std::atomic<time_t> lastReceiveTime;

    std::atomic<uint32_t> pktCommand{ 0 };
    std::atomic<uint32_t> pktSyncSeqOpen{ 0 };
    std::atomic<uint32_t> pktSyncSeqStart{ 0 };
    std::atomic<uint32_t> pktSyncSeqStop{ 0 };
    std::atomic<uint32_t> pktSyncSeqSync{ 0 };
    std::atomic<uint32_t> pktSyncMedOpen{ 0 };
    std::atomic<uint32_t> pktSyncMedStart{ 0 };
    std::atomic<uint32_t> pktSyncMedStop{ 0 };
    std::atomic<uint32_t> pktSyncMedSync{ 0 };
    std::atomic<uint32_t> pktBlank{ 0 };
    std::atomic<uint32_t> pktPing{ 0 };
    std::atomic<uint32_t> pktPlugin{ 0 };
    std::atomic<uint32_t> pktZUVCommand{ 0 };
    std::atomic<uint32_t> pktError{ 0 };

    Json::Value toJSON() const;
};

// Lets the first few refusals of each 10-second window be logged as errors;
// the rest of a flood goes to the excess level (a flood must not write a
// debug log full), counted and summed up when the next window opens.
class RejectLogLimit {
public:
    // The level the next refusal is logged at.
    int nextLevel();

private:
    int64_t m_windowStart = 0; // steady clock, milliseconds
    int m_count = 0;
    int m_suppressed = 0;
};

// The multi-system sync service: sends what this system plays to the
// remotes, receives and follows a master in remote mode, announces this
// system with pings and runs commands sent by other systems.
//
// Locks: the systems lock (recursive) guards the local and remote systems;
// the socket lock guards the send sockets, the unicast destinations and the
// interface table; the statistics lock guards the statistics map. The
// receive handler never holds two of them at once; ping building takes the
// socket lock inside the systems lock only to read the interface table.
// One row per packet that names a file; the table is in MultiSync.cpp.
struct SyncFilePacket;

class MultiSync : public SyncSink {
public:
    static MultiSync INSTANCE;

    MultiSync();
    ~MultiSync();
    MultiSync(const MultiSync&) = delete;
    MultiSync& operator=(const MultiSync&) = delete;

    // Opens the receive and broadcast sockets and, on a sending system, the
    // control socket; false when it cannot start (the daemon then exits).
    bool Init();
    void ShutdownSync();

    // Whether this system sends sync packets to remotes.
    bool isMultiSyncEnabled() const noexcept override { return m_sendingMultiSyncData; }

    // The receive socket the main loop watches, -1 when closed.
    int GetControlSocket() const noexcept { return m_receiveSock.get(); }

    void addMultiSyncPlugin(MultiSyncPlugin* plugin);
    void removeMultiSyncPlugin(MultiSyncPlugin* plugin);

    static bool isSupportedForMultisync(const char* address, const char* interfaceName);
    // Refreshes the interface table; true when an interface was added.
    bool FillInInterfaces();
    bool RemoveInterface(const std::string& interfaceName);
    // Interface names in the table, in order.
    std::vector<std::string> GetInterfaceNames();

    bool OpenControlSockets();
    // The unicast destinations fixed when the control socket opened.
    std::vector<sockaddr_in> GetUnicastDestinations();

    // ---- sending (Part of every player that sends sync)
    void SendSeqOpenPacket(const std::string& filename) override;
    void SendSeqSyncStartPacket(const std::string& filename) override;
    void SendSeqSyncStopPacket(const std::string& filename) override;
    void SendSeqSyncPacket(const std::string& filename, int frames, float seconds) override;
    void SendBlankingDataPacket() override;

    void SendMediaOpenPacket(const std::string& filename) override;
    void SendMediaSyncStartPacket(const std::string& filename) override;
    void SendMediaSyncStopPacket(const std::string& filename) override;
    void SendMediaSyncPacket(const std::string& filename, float seconds) override;

    void SendPluginData(const std::string& name, const uint8_t* data, int len);

    // Sends a system command to the other systems and runs it here when
    // this system is addressed. False when the control socket cannot open.
    bool SendZUVCommandPacket(const std::string& hosts, const std::string& cmd,
                              const std::vector<std::string>& args) override;

    // Transports, each safe from any thread.
    void SendControlPacket(const void* data, size_t length);
    // For tests that hold a send half-way: run on the sending thread right
    // before each call that hands a packet of the transports above to the
    // kernel; null removes it.
    using SendHook = void (*)(const void* data, size_t length);
    static void SetSendHook(SendHook hook) noexcept;
    void SendMulticastPacket(const void* data, size_t length);
    void SendBroadcastPacket(const void* data, size_t length);
    void SendUnicastPacket(const std::string& host, const void* data, size_t length);

    // ---- reception
    bool OpenReceiveSocket();
    void setupMulticastReceive();
    // Drains the receive socket; with pingsOnly every packet but a ping is
    // read and dropped.
    void ProcessControlPacket(bool pingsOnly);

    // Where received packets meant for the layers above go: command-socket
    // texts ("CTRL_PKT_CMD") and the pixel controllers' packets, with the
    // receive socket to answer on. The daemon installs both before the main
    // loop starts; without one, such packets are counted and dropped. Run on
    // the thread that drains the socket (the main loop).
    using CommandTextHandler = std::function<void(const std::string& text)>;
    using ControllerPacketHandler = std::function<void(int sock, const sockaddr_in* sender, const in_addr* local,
                                                       const uint8_t* packet, int length)>;
    void SetCommandTextHandler(CommandTextHandler handler) { m_commandTextHandler = std::move(handler); }
    void SetControllerPacketHandler(ControllerPacketHandler handler) { m_controllerPacketHandler = std::move(handler); }

    // {"systems": [...], "masterIP", "masterHostname"}
    Json::Value GetSyncStats();
    void ResetSyncStats();
    std::string GetLastMasterIP();

    // ---- remote following
    void OpenSyncedSequence(const std::string& filename);
    void StartSyncedSequence(const std::string& filename);
    void StopSyncedSequence(const std::string& filename);
    void SyncSyncedSequence(const std::string& filename, int frameNumber, float secondsElapsed);
    void OpenSyncedMedia(const std::string& filename);
    void StartSyncedMedia(const std::string& filename);
    void StopSyncedMedia(const std::string& filename);
    void SyncSyncedMedia(const std::string& filename, int frameNumber, float secondsElapsed);
    void SyncStopAll();

    void SyncPlaylistToMS(uint64_t ms, int pos, const std::string& pl, bool sendSyncPackets);
    void SyncPlaylistToMS(uint64_t ms, const std::string& pl, bool sendSyncPackets);

    // ---- systems and pings
    bool FillLocalSystemInfo();
    static std::string GetHardwareModel();
    static MultiSyncSystemType ModelStringToType(const std::string& model);
    static std::string GetTypeString(MultiSyncSystemType type, bool local = false);

    void Ping(int discover = 0, bool broadcast = true);
    void PingSingleRemote(const std::string& address, int discover = 0);
    void PingSingleRemote(const MultiSyncSystem& system, int discover = 0);
    void ProcessPingPacket(const uint8_t* data, size_t length, const std::string& sourceIP, MultiSyncStats& stats);
    void PeriodicPing();
    // The wall-clock second (this table's clock) at which PeriodicPing next
    // has something to do: the hourly announcement, the minute's sweep, or
    // the next second while page fetches of silent rows are under way.
    time_t NextPeriodicPingTime();
    void Discover();

    // Rows of other systems the table keeps; a new row beyond them replaces
    // the one seen longest ago (pings with made-up names must not grow it).
    static constexpr size_t MAX_REMOTE_SYSTEMS = 512;
    static constexpr int DISCOVER_ANSWERS_PER_SECOND = 4;
    void UpdateSystem(MultiSyncSystemType type, uint32_t major, uint32_t minor, int mode, const std::string& address,
                      const std::string& hostname, const std::string& version, const std::string& model,
                      const std::string& ranges, const std::string& uuid, bool fromPing, bool sending);

    // ---- HTTP discovery of players and controllers
    void PerformHTTPDiscovery();
    // Fetches "/" of every address at once, answering pings meanwhile;
    // returns when every request has ended, within the probe's total
    // time-out however many addresses there are.
    void DiscoverViaHTTP(const std::set<std::string>& addresses, const std::set<std::string>& alwaysRecord);
    void DiscoverIPViaHTTP(const std::string& address, bool alwaysRecord);
    void StoreHTTPResponse(const std::string& address, const uint8_t* data, size_t count);
    // Queues one page fetch of a silent row; the answer is taken in by a
    // later PeriodicPing, so the caller never waits for the device.
    void PingSingleRemoteViaHTTP(const std::string& address);

    // The wall clock of the table (last seen, sweeps); tests set their own.
    void SetClock(std::function<time_t()> clock);
    time_t GetLastPingTime();

    // {"systems": [...]}: this system's own entries first, then (unless
    // localOnly) every remote system.
    Json::Value GetSystems(bool localOnly, bool timestamps);
    const std::string& GetHostName() const noexcept { return m_hostName; }
    std::vector<MultiSyncSystem> GetLocalSystems();

private:
    template <typename Hook>
    void callPlugins(Hook hook);
    bool OpenBroadcastSocket();
    // Sends to every unicast destination with bounded retries.
    void sendToDestinations(const void* data, size_t length);
    // The one path of every packet that names a file: an empty name sends
    // nothing, a closed socket is an error naming the packet, and the hooks
    // see the call before the service decides whether a packet goes out.
    template <typename Hook>
    bool beginFilePacket(const SyncFilePacket& packet, const std::string& filename, Hook hook);
    void sendSyncPacket(const SyncFilePacket& packet, const std::string& filename, uint32_t frame, float seconds);
    void NetworkChanged(int eventType, int up, const std::string& interfaceName);
    void runLocally(const std::string& cmd, const std::vector<std::string>& args);
    size_t buildPingFor(const MultiSyncSystem& system, int discover, uint8_t* buffer, size_t capacity);

    // Reception steps. Datagrams are read a batch at a time into buffers
    // fixed in the object.
    struct ReceiveBuffers {
        static constexpr int SLOTS = 12;
        struct Slot {
            uint8_t buffer[CTRL_PKT_MAX_RECEIVE + 1]; // room for a closing zero
            sockaddr_storage source;
            char control[256];
            iovec iov;
        };
        Slot slots[SLOTS];
        mmsghdr msgs[SLOTS];

        void prepare();
    };
    void processMessage(size_t index, bool pingsOnly);
    std::shared_ptr<MultiSyncStats> statsFor(const std::string& sourceIP, bool local);
    void rejectPacket(const std::string& message, const uint8_t* data, size_t length, MultiSyncStats* stats);
    void ProcessSyncPacket(const uint8_t* data, size_t length, MultiSyncStats& stats);
    void ProcessCommandPacket(const uint8_t* data, size_t length, MultiSyncStats& stats);
    void ProcessPluginPacket(const uint8_t* data, size_t length, MultiSyncStats& stats);
    void ProcessZUVCommandPacket(const uint8_t* data, size_t length, MultiSyncStats& stats);
    std::string hostnameForAddress(const std::string& address);
    bool isLocalAddress(const std::string& address);

    std::atomic<bool> m_sendingMultiSyncData{ false };
    std::atomic<bool> m_sendMulticast{ false };
    std::atomic<bool> m_sendBroadcast{ false };
    // Mirrors m_controlSock for the lock-free checks of the send operations.
    std::atomic<bool> m_controlOpen{ false };
    std::string m_hostName;

    // Guards the sockets and the addresses sends go to, and is held only to
    // change them or to take them for a send: the sockets are shared, so a
    // send goes on without the lock (the output thread sends positions
    // while other threads send their packets, ping and change interfaces),
    // and a socket closed meanwhile stays open until that send is done.
    std::mutex m_socketLock;
    std::shared_ptr<const FileDescriptor> m_broadcastSock;
    std::shared_ptr<const FileDescriptor> m_controlSock;
    FileDescriptor m_receiveSock;
    std::map<std::string, NetInterfaceInfo> m_interfaces;
    std::vector<sockaddr_in> m_destinations;

    // Guards the hook list and the passes under way; never held while a
    // hook runs: the output thread sends a position's hooks before every
    // frame, and must not wait for another thread's hooks (a plug-in's,
    // at normal priority) to end. A removal waits instead until no other
    // thread runs a hook of the removed plug-in, and only for that: waiting
    // for whole passes, two hooks that each removed a plug-in on two
    // threads waited for each other, as did a removal under a lock that a
    // hook of another plug-in takes.
    struct HookPass;
    std::mutex m_pluginLock;
    std::condition_variable m_hookDone;
    std::vector<MultiSyncPlugin*> m_plugins;
    std::vector<HookPass*> m_hookPasses; // passes of callPlugins under way, on any thread

    // Sequence announcements and positions go out one at a time, so that no
    // position of a stopped sequence follows its stop: the name of the
    // sequence stopped last, until an open or a start (under the lock).
    // The output thread's position only tries the lock: while another
    // thread sends an announcement under it, that position is left out
    // rather than waited for, and the next one goes out whatever the
    // thinning says (m_positionOwed).
    std::mutex m_sequencePacketLock;
    std::string m_stoppedSequence;
    std::atomic<bool> m_positionOwed{ false };
    bool sequenceStoppedLocked(const std::string& filename) const;

    // Position thinning; written by one sender at a time in practice.
    std::atomic<int> m_lastFrame{ -1 };
    std::atomic<int> m_lastFrameSent{ -1 };
    std::atomic<int> m_lastMediaHalfSecond{ 0 };

    // Reception state, used on the main loop only.
    std::unique_ptr<ReceiveBuffers> m_receive;
    RejectLogLimit m_rejectLog;
    float m_remoteOffset = 0.0f;
    // When the packet being handled arrived (the kernel's stamp on the
    // steady clock); the epoch while none is handled.
    std::chrono::steady_clock::time_point m_packetArrival{};
    int m_networkCallbackId = -1;

    std::recursive_mutex m_statsLock;
    std::map<std::string, std::shared_ptr<MultiSyncStats>> m_syncStats;
    std::string m_lastMasterIP; // under m_statsLock
    // The master's sequence that the fallback sequence plays in place of
    // (this remote lacks it); empty when none.
    std::mutex m_fallbackLock;
    std::string m_fallbackFor; // under m_fallbackLock
    void noteFallback(const std::string& filename);
    bool fallbackStandsInFor(const std::string& filename);

    time_t now();
    // At most DISCOVER_ANSWERS_PER_SECOND a second: each answer pauses the
    // main loop a few milliseconds, and anyone can send discovers.
    void answerDiscover(const std::string& carried, const std::string& sourceIP);
    int64_t m_discoverWindowMS = 0; // main loop only
    int m_discoverAnswers = 0;      // in the current window
    // Drives the re-check fetches of the sweep without waiting.
    void pollHTTPRechecks();

    std::function<time_t()> m_clock;
    CommandTextHandler m_commandTextHandler;
    ControllerPacketHandler m_controllerPacketHandler;

    std::mutex m_httpResponsesLock;
    std::map<std::string, std::vector<uint8_t>> m_httpResponses;
    std::unique_ptr<class HTTPProbe> m_recheck;          // main loop only
    std::map<std::string, std::string> m_recheckAnswers; // main loop only

    std::recursive_mutex m_systemsLock;
    std::vector<MultiSyncSystem> m_localSystems;
    std::vector<MultiSyncSystem> m_remoteSystems;
    time_t m_lastPingTime = 0;
    time_t m_lastCheckTime = 0;
};

extern MultiSync* multiSync;

// Whether a host list ("" or comma-separated names and addresses) names this
// system: its host name, or the address or host name of a local system.
bool MyHostMatches(const std::string& hosts, const std::string& hostName,
                   const std::vector<MultiSyncSystem>& localSystems);

// The channel ranges text: "first-last" items joined by ",", neighbours with
// the smallest gap merged until it fits in maxLength.
std::string createRanges(std::vector<std::pair<uint32_t, uint32_t>> ranges, size_t maxLength);

// The first IPv4 address of a host name as dotted text; a dotted address as
// it is; empty when the lookup fails.
std::string ResolveHostAddress(const std::string& name);

// A random pause below the bound, microseconds, from one generator seeded
// once per process.
uint32_t DiscoverAnswerDelay(uint32_t below);

// The addresses to probe for HTTP discovery from a comma-separated text of
// single hosts, ranges ("10.0.0.[5-7]") and networks ("10.0.0.0/24").
// Networks are masked first. Single hosts that resolve to an address a
// system can be reached at also go into alwaysRecord. Wrong items are
// warned about and skipped, and at most MAX_DISCOVERY_ADDRESSES come out.
constexpr size_t MAX_DISCOVERY_ADDRESSES = 1024;
std::set<std::string> ExpandDiscoveryAddresses(const std::string& spec, std::set<std::string>& alwaysRecord);
