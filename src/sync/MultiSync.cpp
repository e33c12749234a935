/*
 * Sends sync, blanking, plug-in and command packets over UDP to other systems, and keeps the
 * interface list and the sockets this needs. Init fills the list before it opens sockets, then
 * follows address changes through NetworkChanged. A sender checks its input, runs the plug-in
 * hooks through callPlugins, builds the packet and hands it to SendControlPacket, which fans it
 * out to the configured remotes, multicast and broadcast. m_socketLock guards interfaces,
 * destinations and sockets: senders copy what they need under it and send after releasing it.
 * m_sequencePacketLock keeps a position of a sequence from following its stop.
 */
#include "MultiSync.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include "Commands.h"
#include "DescriptorLimit.h"
#include "HTTPProbe.h"
#include "NetworkMonitor.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// Must stay above s_syncSinkInstalled: statics of one source file are initialised in the order of
// their definition, so the sink is handed an object that is already constructed.
MultiSync MultiSync::INSTANCE;
MultiSync* multiSync = &MultiSync::INSTANCE;

namespace {
// Senders below the sync service reach it through the sync sink.
const bool s_syncSinkInstalled = (SetSyncSink(&MultiSync::INSTANCE), true);
} // namespace

namespace {

// A failure that stops the sync service, and so the daemon, says why.
void failedBecause(const char* what, int error) {
    // The error is an errno value the caller saved right after the failing call, since the logging
    // and locking in between may change errno.
    LogErr(VB_SYNC, "%s: %s\n", what, SystemErrorText(error).c_str());
}

// Takes the address in network byte order, as inet_addr, inet_pton and the interface list give it;
// the port is the part converted here.
sockaddr_in syncAddress(in_addr_t address) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(MULTISYNC_PORT);
    a.sin_addr.s_addr = address;
    return a;
}

// A host name or a dotted address; false when neither resolves.
bool resolveHost(const std::string& host, in_addr_t& address, bool lookUp) {
    // With lookUp the resolver is asked first, limited to IPv4, and its first answer is taken;
    // this can block, so callers must not hold m_socketLock. Without it only a dotted address is
    // accepted. On failure the caller's address is left as it was.
    if (lookUp) {
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
            address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(found);
            return true;
        }
        if (found) {
            freeaddrinfo(found);
        }
    }
    in_addr parsed;
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        address = parsed.s_addr;
        return true;
    }
    return false;
}

bool looksLikeHostName(const std::string& entry) {
    // The parameter is unsigned char because isalpha and isspace are undefined for negative
    // values, which bytes above 127 would give where char is signed.
    return std::any_of(entry.begin(), entry.end(), [](unsigned char c) { return isalpha(c) || isspace(c); });
}

// Errors that may clear by themselves, so sendToDestinations tries the same destination again
// instead of skipping it.
bool transientSendError(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR;
}

// For waits below one second: the whole time goes into the nanosecond field, which must stay under
// 1,000,000,000. For example, 250 becomes 250,000 ns.
void pause(long micros) {
    timespec ts{ 0, micros * 1000 };
    // An interrupted nanosleep writes the time left back into ts, so the loop sleeps the remainder
    // and a signal neither shortens nor restarts the pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string trimmed(std::string text) {
    TrimWhiteSpace(text);
    return text;
}

} // namespace

// Just logs; the descriptor closes when the last shared_ptr to it goes. A multicast send that
// copied the pointer before the interface was removed can therefore still finish.
NetInterfaceInfo::~NetInterfaceInfo() {
    if (multicastSocket && multicastSocket->valid()) {
        LogDebug(VB_SYNC, "Closing multicast socket for %s\n", interfaceName.c_str());
    }
}

namespace {
// Atomic, so the hook can be set or cleared while other threads are sending.
std::atomic<MultiSync::SendHook> s_sendHook{ nullptr };

void runSendHook(const void* data, size_t length) {
    // Loaded once, so the pointer that is tested is also the one that is called, even if
    // SetSendHook clears it in between.
    if (MultiSync::SendHook hook = s_sendHook.load()) {
        hook(data, length);
    }
}
} // namespace

void MultiSync::SetSendHook(SendHook hook) noexcept {
    s_sendHook = hook;
}

MultiSync::MultiSync() = default;

// The registered callback captures this, so it has to be removed before the object goes. An id
// below zero means none is registered.
MultiSync::~MultiSync() {
    if (m_networkCallbackId >= 0) {
        NetworkMonitor::INSTANCE.removeCallback(m_networkCallbackId);
    }
}

// Null arguments count as empty and so match no exclusion. FillInInterfaces passes an empty
// address, which leaves the decision to the interface name there.
bool MultiSync::isSupportedForMultisync(const char* address, const char* interfaceName) {
    std::string addr = address ? address : "";
    std::string name = interfaceName ? interfaceName : "";
    if (addr.size() > 3 && startsWith(addr, "127")) {
        return false;
    }
    // Prefixes cover numbered devices such as usb0 or usb1, while loopback has to match exactly.
    if (startsWith(name, "usb") || startsWith(name, "tether") || startsWith(name, "SoftAp") || name == "lo") {
        return false;
    }
    return true;
}

// Stops at the first socket that fails and returns false. The network callback is registered last,
// so a failed start leaves none behind, and a repeated Init keeps the existing registration.
bool MultiSync::Init() {
    // Set before OpenControlSockets runs, which reads it to decide whether multicast is the
    // default.
    m_sendingMultiSyncData = getZUVmode() != REMOTE_MODE && getSettingInt("MultiSyncEnabled") != 0;
    FillInInterfaces();
    FillLocalSystemInfo();
    if (!OpenReceiveSocket()) {
        return false;
    }
    if (!OpenBroadcastSocket()) {
        return false;
    }
    // A system that sends no sync skips this step; SendZUVCommandPacket opens the control socket
    // when the first command is sent.
    if (m_sendingMultiSyncData && !OpenControlSockets()) {
        return false;
    }
    if (m_networkCallbackId < 0) {
        m_networkCallbackId = NetworkMonitor::INSTANCE.registerCallback(
            [this](NetworkMonitor::NetEventType type, int up, const std::string& name) {
                NetworkChanged((int)type, up, name);
            });
    }
    return true;
}

// Runs as the NetworkMonitor callback. Two combinations act, an address removed with up at 0 and
// an address added with up not 0; other events are just logged.
void MultiSync::NetworkChanged(int eventType, int up, const std::string& interfaceName) {
    LogDebug(VB_SYNC, "MultiSync::NetworkChanged - Interface: %s   Up: %d   Msg: %d\n", interfaceName.c_str(), up,
             eventType);
    if (eventType == (int)NetworkMonitor::NetEventType::DEL_ADDR && up == 0) {
        RemoveInterface(interfaceName);
    } else if (eventType == (int)NetworkMonitor::NetEventType::NEW_ADDR && up != 0) {
        // True only when an interface without a recorded address gained one. A further event for a
        // known interface refreshes its entry without another ping.
        if (FillInInterfaces()) {
            FillLocalSystemInfo();
            Ping(0, false);
        }
        // Done for every added address, new interface or not, because multicast membership belongs
        // to the interface address and not to the name.
        setupMulticastReceive();
    }
}

// Merges the current IPv4 addresses into m_interfaces and returns whether an interface is new.
// Takes m_socketLock itself, so it must not be called with that lock held. Interfaces that have
// vanished stay in the map until RemoveInterface.
bool MultiSync::FillInInterfaces() {
    InterfaceList list; // asked of the kernel before the lock is taken
    std::lock_guard<std::mutex> lock(m_socketLock);
    bool added = false;
    for (const ifaddrs* a : list.ipv4()) {
        if (!isSupportedForMultisync("", a->ifa_name)) {
            continue;
        }
        // Creates an empty entry on first sight, which is how the next test recognises a new
        // interface. An existing entry keeps its multicast socket. The key is the name, so with
        // two addresses on one interface the later one in the list wins.
        NetInterfaceInfo& info = m_interfaces[a->ifa_name];
        if (info.interfaceName.empty() || info.interfaceAddress.empty()) {
            added = true;
        }
        info.interfaceName = a->ifa_name;
        const in_addr addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr, text, sizeof(text));
        info.interfaceAddress = text;
        info.address = addr.s_addr;
        // Reset first, so an address that no longer has a broadcast address does not keep the old
        // target. Zero makes SendBroadcastPacket pass over the interface.
        info.broadcastAddress = 0;
        // An address without a broadcast address (added without one, or on
        // a point-to-point link) has no broadcast target.
        if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr && a->ifa_broadaddr->sa_family == AF_INET) {
            info.broadcastAddress = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr;
        }
    }
    return added;
}

// Forgets the interface and takes the receive socket out of the multicast group on its address.
// Returns false for an unknown name.
bool MultiSync::RemoveInterface(const std::string& interfaceName) {
    std::lock_guard<std::mutex> lock(m_socketLock);
    auto it = m_interfaces.find(interfaceName);
    if (it == m_interfaces.end()) {
        return false;
    }
    LogDebug(VB_SYNC, "Removing interface %s - %s\n", interfaceName.c_str(), it->second.interfaceAddress.c_str());
    if (m_receiveSock.valid()) {
        ip_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.imr_multiaddr.s_addr = inet_addr(MULTISYNC_MULTICAST_ADDRESS);
        mreq.imr_interface.s_addr = it->second.address;
        // A refusal is just logged and the entry is still removed, so sends stop using the
        // interface either way.
        if (setsockopt(m_receiveSock.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
            LogDebug(VB_SYNC, "   Did not drop Multicast membership for interface %s - %s\n", interfaceName.c_str(),
                     it->second.interfaceAddress.c_str());
        }
    }
    // Last, because the membership request and the log lines above still read the entry.
    m_interfaces.erase(it);
    return true;
}

std::vector<std::string> MultiSync::GetInterfaceNames() {
    std::lock_guard<std::mutex> lock(m_socketLock);
    std::vector<std::string> names;
    for (const auto& [name, info] : m_interfaces) {
        names.push_back(name);
    }
    return names;
}

bool MultiSync::OpenBroadcastSocket() {
    LogDebug(VB_SYNC, "OpenBroadcastSocket()\n");
    // Shared, so a sender that copied the pointer can finish on this descriptor after it has been
    // replaced or reset.
    auto sock = std::make_shared<FileDescriptor>(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    // Installed as far as it got, as before: a socket whose options failed
    // still sends.
    auto install = [&] {
        // Replacing the pointer under the lock gives senders either the old socket or the new one.
        // An invalid socket is stored as null, which SendBroadcastPacket takes as nothing to send
        // on.
        std::lock_guard<std::mutex> lock(m_socketLock);
        m_broadcastSock = sock->valid() ? sock : nullptr;
    };
    if (!sock->valid()) {
        // Saved before install(), whose locking and closing of a previous socket may change errno.
        const int error = errno;
        install();
        LogErr(VB_SYNC, "Error opening MultiSync broadcast socket\n");
        failedBecause("The sync service cannot open its broadcast socket", error);
        return false;
    }
    // Zero turns loopback off, so multicast sent through this socket is not delivered back to this
    // host.
    char loop = 0;
    if (setsockopt(sock->get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        const int error = errno;
        install();
        LogErr(VB_SYNC, "Error setting IP_MULTICAST_LOOP: \n");
        failedBecause("The sync service's broadcast socket refuses IP_MULTICAST_LOOP", error);
        return false;
    }
    int on = 1;
    // Without SO_BROADCAST the kernel refuses a send to a broadcast address with EACCES.
    if (setsockopt(sock->get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        const int error = errno;
        install();
        LogErr(VB_SYNC, "Error setting SO_BROADCAST: \n");
        failedBecause("The sync service's broadcast socket refuses SO_BROADCAST", error);
        return false;
    }
    install();
    return true;
}

// Opens the control socket and works out where packets go: unicast remotes, multicast, broadcast
// or a mix. The result is put in place in one step under m_socketLock after the slow work is done.
// Returns true at once when the socket is already open.
bool MultiSync::OpenControlSockets() {
    LogDebug(VB_SYNC, "OpenControlSockets()\n");
    if (m_controlOpen) {
        return true;
    }
    FileDescriptor sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!sock.valid()) {
        const int error = errno;
        LogErr(VB_SYNC, "Error opening MultiSync socket\n");
        failedBecause("The sync service cannot open its control socket", error);
        return false;
    }
    char loop = 0;
    if (setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        const int error = errno;
        LogErr(VB_SYNC, "Error setting IP_MULTICAST_LOOP: \n");
        failedBecause("The sync service's control socket refuses IP_MULTICAST_LOOP", error);
        return false;
    }

    std::string remotes = getSetting("MultiSyncRemotes");
    std::string extra = getSetting("MultiSyncExtraRemotes");
    if (!extra.empty()) {
        if (!remotes.empty()) {
            remotes += ",";
        }
        remotes += extra;
    }
    std::set<std::string> entries;
    for (const auto& piece : split(remotes, ',')) {
        std::string entry = trimmed(piece);
        if (!entry.empty()) {
            entries.insert(entry);
        }
    }
    // Names are looked up before the socket lock is taken: a slow lookup
    // must not hold up senders.
    std::vector<sockaddr_in> destinations;
    for (const auto& entry : entries) {
        LogDebug(VB_SYNC, "Setting up Remote Sync for %s\n", entry.c_str());
        in_addr_t address = 0;
        // An entry that does not resolve is logged and left out; the others are still set up and
        // opening does not fail because of it.
        if (!resolveHost(entry, address, looksLikeHostName(entry))) {
            LogErr(VB_SYNC, "Error looking up Remote hostname: %s\n", entry.c_str());
            continue;
        }
        destinations.push_back(syncAddress(address));
    }
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        // Tested again because the lock was free during the lookups. On this return the socket
        // made here closes by itself and the other thread's destinations stay as they are, not
        // doubled.
        if (m_controlSock) {
            return true; // opened by another thread meanwhile
        }
        if (getSettingInt("MultiSyncBroadcast")) {
            m_sendBroadcast = true;
        }
        if (getSettingInt("MultiSyncMulticast") || (remotes.empty() && m_sendingMultiSyncData)) {
            m_sendMulticast = true;
        }
        m_destinations.insert(m_destinations.end(), destinations.begin(), destinations.end());
        LogDebug(VB_SYNC, "%d Remote Sync systems configured\n", (int)m_destinations.size());
        // Stored before m_controlOpen is set, so whoever sees the flag can expect a socket behind
        // it.
        m_controlSock = std::make_shared<const FileDescriptor>(std::move(sock));
        m_controlOpen = true;
    }
    // After the block above, since FillInInterfaces locks m_socketLock itself and the mutex is not
    // recursive.
    FillInInterfaces();
    return true;
}

std::vector<sockaddr_in> MultiSync::GetUnicastDestinations() {
    std::lock_guard<std::mutex> lock(m_socketLock);
    return m_destinations;
}

// The order matters: plug-ins get their hook while the list is complete and the sockets are open,
// then the list is emptied, the network callback goes, and the sockets close last.
void MultiSync::ShutdownSync() {
    LogDebug(VB_SYNC, "ShutdownSync()\n");
    callPlugins([](MultiSyncPlugin* p) { p->ShutdownSync(); });
    {
        std::lock_guard<std::mutex> lock(m_pluginLock);
        m_plugins.clear();
    }
    if (m_networkCallbackId >= 0) {
        NetworkMonitor::INSTANCE.removeCallback(m_networkCallbackId);
        m_networkCallbackId = -1;
    }
    // Re-check fetches still open end here, before libcurl is cleaned up.
    m_recheck.reset();
    m_recheckAnswers.clear();
    // Resetting drops this object's references. A sender that copied a shared socket just before
    // keeps that descriptor open until its send returns.
    std::lock_guard<std::mutex> lock(m_socketLock);
    m_controlOpen = false;
    m_broadcastSock.reset();
    m_controlSock.reset();
    m_receiveSock.reset();
}

// One thread's pass over the hooks, and the plug-in whose hook it runs.
struct MultiSync::HookPass {
    // Lets removeMultiSyncPlugin tell a hook on its own thread, which it must not wait for, from
    // one on another thread.
    std::thread::id thread = std::this_thread::get_id();
    // Null between two hooks. Read and written under m_pluginLock.
    MultiSyncPlugin* running = nullptr;
};

// The pointer is kept, not owned, so the plug-in must stay alive until it is removed. A pass
// already under way works on its own copy of the list, so the new plug-in is first called in the
// next pass.
void MultiSync::addMultiSyncPlugin(MultiSyncPlugin* plugin) {
    std::lock_guard<std::mutex> lock(m_pluginLock);
    m_plugins.push_back(plugin);
}

void MultiSync::removeMultiSyncPlugin(MultiSyncPlugin* plugin) {
    std::unique_lock<std::mutex> lock(m_pluginLock);
    auto it = std::find(m_plugins.begin(), m_plugins.end(), plugin);
    if (it == m_plugins.end()) {
        return;
    }
    m_plugins.erase(it);
    // A hook of the plug-in running on another thread may still use it: it
    // may be deleted once this returns. This thread's own hook (a plug-in
    // that removes itself) is not waited for.
    const std::thread::id self = std::this_thread::get_id();
    // The wait releases m_pluginLock, which callPlugins needs to mark its hook as ended. Waiting
    // for a hook of this same thread would never end, because that hook is the caller.
    m_hookDone.wait(lock, [&] {
        return std::none_of(m_hookPasses.begin(), m_hookPasses.end(),
                            [&](const HookPass* p) { return p->running == plugin && p->thread != self; });
    });
}

// The hooks run without the plug-in lock (see m_pluginLock), over the list
// as the pass began, so a hook may add or remove plug-ins itself; a plug-in
// removed meanwhile is skipped.
template <typename Hook>
void MultiSync::callPlugins(Hook hook) {
    std::vector<MultiSyncPlugin*> plugins;
    HookPass pass;
    {
        std::lock_guard<std::mutex> lock(m_pluginLock);
        if (m_plugins.empty()) {
            return;
        }
        plugins = m_plugins;
        // Registered in the same locked section that copies the list, so from here on a removal
        // can see this pass.
        m_hookPasses.push_back(&pass);
    }
    // Takes the pass off the list on every way out, including an exception from a hook. Otherwise
    // m_hookPasses would point at a dead stack object, and a removal could wait for it forever.
    struct PassEnd {
        MultiSync& ms;
        HookPass& pass;
        ~PassEnd() {
            {
                std::lock_guard<std::mutex> lock(ms.m_pluginLock);
                ms.m_hookPasses.erase(std::find(ms.m_hookPasses.begin(), ms.m_hookPasses.end(), &pass));
            }
            ms.m_hookDone.notify_all();
        }
    };
    // Declared after pass and so destroyed before it: the pointer leaves m_hookPasses while pass
    // still exists.
    PassEnd end{ *this, pass };
    for (MultiSyncPlugin* p : plugins) {
        {
            // The membership test and the mark share one locked section. A removal comes either
            // before it, and the plug-in is skipped, or after it, and the removal sees the mark
            // and waits.
            std::lock_guard<std::mutex> lock(m_pluginLock);
            if (std::find(m_plugins.begin(), m_plugins.end(), p) == m_plugins.end()) {
                continue;
            }
            pass.running = p;
        }
        hook(p);
        {
            std::lock_guard<std::mutex> lock(m_pluginLock);
            pass.running = nullptr;
        }
        m_hookDone.notify_all();
    }
}

// ---------------------------------------------------------------- sending

struct SyncFilePacket {
    const char* call; // for the debug line; nullptr for positions, which log after thinning
    const char* what; // names the packet in the closed-socket error
    uint8_t action;
    uint8_t fileType;
};

namespace {

using FilePacket = SyncFilePacket;
// One row for each kind of file packet, so all the senders below can share beginFilePacket and
// sendSyncPacket. SEQ_STOP and MEDIA_STOP, for example, differ in the function name logged and the
// file type.
constexpr FilePacket SEQ_OPEN{ "SendSeqOpenPacket", "open", SYNC_PKT_OPEN, SYNC_FILE_SEQ };
constexpr FilePacket SEQ_START{ "SendSeqSyncStartPacket", "start", SYNC_PKT_START, SYNC_FILE_SEQ };
constexpr FilePacket SEQ_STOP{ "SendSeqSyncStopPacket", "stop", SYNC_PKT_STOP, SYNC_FILE_SEQ };
constexpr FilePacket SEQ_SYNC{ nullptr, "sync", SYNC_PKT_SYNC, SYNC_FILE_SEQ };
constexpr FilePacket MEDIA_OPEN{ "SendMediaOpenPacket", "open", SYNC_PKT_OPEN, SYNC_FILE_MEDIA };
constexpr FilePacket MEDIA_START{ "SendMediaSyncStartPacket", "start", SYNC_PKT_START, SYNC_FILE_MEDIA };
constexpr FilePacket MEDIA_STOP{ "SendMediaSyncStopPacket", "stop", SYNC_PKT_STOP, SYNC_FILE_MEDIA };
constexpr FilePacket MEDIA_SYNC{ nullptr, "sync", SYNC_PKT_SYNC, SYNC_FILE_MEDIA };

} // namespace

// The common start of the file packets. False means the caller must send nothing, and then no hook
// has run either: the file name was empty or the control socket is not open. On success the hooks
// have run before the packet goes out.
template <typename Hook>
bool MultiSync::beginFilePacket(const SyncFilePacket& packet, const std::string& filename, Hook hook) {
    if (filename.empty()) {
        return false;
    }
    if (!m_controlOpen) {
        LogErr(VB_SYNC, "ERROR: Tried to send %s packet but sync socket is not open.\n", packet.what);
        return false;
    }
    if (packet.call) {
        LogDebug(VB_SYNC, "%s('%s')\n", packet.call, filename.c_str());
    }
    callPlugins(hook);
    return true;
}

void MultiSync::sendSyncPacket(const SyncFilePacket& kind, const std::string& filename, uint32_t frame, float seconds) {
    uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
    SyncPacket packet;
    packet.action = kind.action;
    packet.fileType = kind.fileType;
    packet.frameNumber = frame;
    packet.secondsElapsed = seconds;
    packet.filename = filename;
    size_t length = BuildSyncPacket(buffer, sizeof(buffer), packet);
    // A length of zero means that the packet did not fit the buffer; it is dropped whole, not sent
    // with a shortened name.
    if (!length) {
        LogErr(VB_SYNC, "File name too long for a sync packet: %s\n", LogExcerpt(filename).c_str());
        return;
    }
    SendControlPacket(buffer, length);
}

void MultiSync::SendSeqOpenPacket(const std::string& filename) {
    if (!beginFilePacket(SEQ_OPEN, filename, [&](MultiSyncPlugin* p) { p->SendSeqOpenPacket(filename); })) {
        return;
    }
    // Taken after the hooks have run, so a hook that itself sends a sequence packet does not lock
    // the mutex twice.
    std::lock_guard<std::mutex> lock(m_sequencePacketLock);
    // Forgetting the stopped name lets positions of the same file through again; without this a
    // show started anew would stay silent.
    m_stoppedSequence.clear();
    m_lastFrame = -1;
    // With -1 as the last frame sent, a show that begins at frame 3 has a distance of 4 and is
    // announced at once.
    m_lastFrameSent = -1;
    sendSyncPacket(SEQ_OPEN, filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncStartPacket(const std::string& filename) {
    if (!beginFilePacket(SEQ_START, filename, [&](MultiSyncPlugin* p) { p->SendSeqSyncStartPacket(filename); })) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_sequencePacketLock);
    m_stoppedSequence.clear();
    m_lastFrame = -1;
    m_lastFrameSent = -1;
    sendSyncPacket(SEQ_START, filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncStopPacket(const std::string& filename) {
    if (!beginFilePacket(SEQ_STOP, filename, [&](MultiSyncPlugin* p) { p->SendSeqSyncStopPacket(filename); })) {
        return;
    }
    // The output thread may be about to send a position of the sequence it
    // read before the stop: that position goes out before the stop or not
    // at all. A remote that heard it after the stop would take it for a
    // show it missed the start of, and play on alone.
    std::lock_guard<std::mutex> lock(m_sequencePacketLock);
    // Stays set until the next open or start. Positions of this file that arrive late are dropped,
    // while those of a different file still pass.
    m_stoppedSequence = filename;
    sendSyncPacket(SEQ_STOP, filename, 0, 0.0f);
    m_lastFrame = -1;
    m_lastFrameSent = -1;
}

// The caller holds m_sequencePacketLock. An empty name means that no stop is in force.
bool MultiSync::sequenceStoppedLocked(const std::string& filename) const {
    return !m_stoppedSequence.empty() && m_stoppedSequence == filename;
}

// Called for each position of a running sequence. The plug-ins get every position that passes the
// first checks, while the network gets a thinned selection.
void MultiSync::SendSeqSyncPacket(const std::string& filename, int frames, float seconds) {
    // Only tried, here and below: another thread's announcement going out
    // under the lock (a stop, an open, a start) would hold the output
    // thread's frame up for as long as its sends take, and that thread may
    // be one the machine lets wait. The position is left out instead, hooks
    // and all (it may be one of the sequence being stopped), and the next
    // one is due.
    {
        std::unique_lock<std::mutex> lock(m_sequencePacketLock, std::try_to_lock);
        if (!lock.owns_lock()) {
            // Remembers that a position was left out, so the next one that gets through is sent
            // even when the spacing below would hold it back.
            m_positionOwed = true;
            return;
        }
        if (sequenceStoppedLocked(filename)) {
            return;
        }
    }
    // Runs with the lock released: the hooks may take their time or send packets themselves, and a
    // stop on another thread need not wait for them.
    if (!beginFilePacket(SEQ_SYNC, filename,
                         [&](MultiSyncPlugin* p) { p->SendSeqSyncPacket(filename, frames, seconds); })) {
        return;
    }
    // Checked again with the send under the lock: a stop in between wins.
    std::unique_lock<std::mutex> lock(m_sequencePacketLock, std::try_to_lock);
    if (!lock.owns_lock()) {
        m_positionOwed = true;
        return;
    }
    if (sequenceStoppedLocked(filename)) {
        return;
    }
    m_lastFrame = frames;
    // Up to frame 32 a position goes out every 4 frames, later every 10, so that remotes settle
    // quickly at the start. Counting from 0, frames 4, 8 and so on to 32 are sent, then 42 and 52.
    // A jump from 100 back to 50 gives -50 and is sent at once.
    const int diff = frames - m_lastFrameSent;
    // A position behind the last one sent is a seek back: the remotes must
    // hear of it at once, not ten frames after the old position.
    const bool due = diff < 0 || (frames <= 32 ? (frames == 0 || diff >= 4) : diff >= 10);
    if (!due && !m_positionOwed) {
        return;
    }
    m_positionOwed = false;
    LogDebug(VB_SYNC, "SendSeqSyncPacket( '%s', %d, %.2f)\n", filename.c_str(), frames, seconds);
    // Moves on only when a packet is sent; updating it for skipped frames would keep the distance
    // at 1, and after the start nothing would be due.
    m_lastFrameSent = frames;
    sendSyncPacket(SEQ_SYNC, filename, (uint32_t)frames, seconds);
}

void MultiSync::SendMediaOpenPacket(const std::string& filename) {
    if (!beginFilePacket(MEDIA_OPEN, filename, [&](MultiSyncPlugin* p) { p->SendMediaOpenPacket(filename); })) {
        return;
    }
    // Half-second 0 counts as already announced by the open, so the first position sent is one at
    // 0.5 seconds or later.
    m_lastMediaHalfSecond = 0;
    sendSyncPacket(MEDIA_OPEN, filename, 0, 0.0f);
}

void MultiSync::SendMediaSyncStartPacket(const std::string& filename) {
    if (!beginFilePacket(MEDIA_START, filename, [&](MultiSyncPlugin* p) { p->SendMediaSyncStartPacket(filename); })) {
        return;
    }
    m_lastMediaHalfSecond = 0;
    sendSyncPacket(MEDIA_START, filename, 0, 0.0f);
}

void MultiSync::SendMediaSyncStopPacket(const std::string& filename) {
    if (!beginFilePacket(MEDIA_STOP, filename, [&](MultiSyncPlugin* p) { p->SendMediaSyncStopPacket(filename); })) {
        return;
    }
    sendSyncPacket(MEDIA_STOP, filename, 0, 0.0f);
}

// The plug-ins get every position, the network at most one for each half second in a row.
void MultiSync::SendMediaSyncPacket(const std::string& filename, float seconds) {
    if (!beginFilePacket(MEDIA_SYNC, filename,
                         [&](MultiSyncPlugin* p) { p->SendMediaSyncPacket(filename, seconds); })) {
        return;
    }
    // Clamped so that a wild position cannot overflow the index.
    const float doubled = std::clamp(seconds * 2.0f, -2.0e9f, 2.0e9f);
    // Truncation makes the half-second index: 12.3 and 12.4 seconds both give 24, so the second is
    // skipped, and 12.5 gives 25 and is sent. The test is for a difference, so a seek back to
    // another half second is sent too.
    const int half = (int)doubled;
    if (half == m_lastMediaHalfSecond) {
        return;
    }
    LogExcess(VB_SYNC, "SendMediaSyncPacket( '%s', %.2f)\n", filename.c_str(), seconds);
    m_lastMediaHalfSecond = half;
    sendSyncPacket(MEDIA_SYNC, filename, 0, seconds);
}

void MultiSync::SendBlankingDataPacket() {
    LogDebug(VB_SYNC, "SendBlankingDataPacket()\n");
    if (!m_controlOpen) {
        LogErr(VB_SYNC, "ERROR: Tried to send blanking data packet but control socket is not open.\n");
        return;
    }
    callPlugins([&](MultiSyncPlugin* p) { p->SendBlankingDataPacket(); });
    // Room for the header alone, as this packet is built without a payload.
    uint8_t buffer[CTRL_PKT_HEADER_SIZE] = {};
    SendControlPacket(buffer, BuildBlankPacket(buffer, sizeof(buffer)));
}

// The plug-ins receive the data before the socket is checked, so they get it even when nothing can
// be sent over the network.
void MultiSync::SendPluginData(const std::string& name, const uint8_t* data, int len) {
    if (name.empty()) {
        return;
    }
    callPlugins([&](MultiSyncPlugin* p) { p->SendPluginData(name, data, len); });
    LogDebug(VB_SYNC, "SendPluginData('%s')\n", name.c_str());
    if (!m_controlOpen) {
        LogErr(VB_SYNC, "ERROR: Tried to send plugin data packet but control socket is not open.\n");
        return;
    }
    uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
    // A negative length must not reach the cast to size_t, where it would become a huge count. It
    // is treated like data that does not fit and is reported below.
    size_t length = len < 0 ? 0 : BuildPluginDataPacket(buffer, sizeof(buffer), name, data, (size_t)len);
    if (!length) {
        LogErr(VB_SYNC, "Plugin data for '%s' does not fit in a packet (%d bytes)\n", name.c_str(), len);
        return;
    }
    SendControlPacket(buffer, length);
}

bool MultiSync::SendZUVCommandPacket(const std::string& hosts, const std::string& cmd,
                                     const std::vector<std::string>& args) {
    // A system that sends no sync opens the sockets for its first command;
    // one that cannot open them reports it and sends nothing.
    if (!m_controlOpen && (!OpenControlSockets() || !m_controlOpen)) {
        LogErr(VB_SYNC, "ERROR: Tried to send ZUV Command packet but sync socket is not open.\n");
        return false;
    }
    LogDebug(VB_SYNC, "SendZUVCommandPacket\n");
    callPlugins([&](MultiSyncPlugin* p) { p->SendZUVCommandPacket(hosts, cmd, args); });

    uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
    CommandPacket packet{ hosts, cmd, args };
    size_t length = BuildCommandPacket(buffer, sizeof(buffer), packet);
    if (!length) {
        LogErr(VB_SYNC, "Command '%s' with its arguments does not fit in a packet\n", cmd.c_str());
        return false;
    }
    const std::vector<MultiSyncSystem> locals = GetLocalSystems();
    // No hosts means everyone: the packet goes to all configured targets and the command also runs
    // here.
    if (hosts.empty()) {
        SendControlPacket(buffer, length);
        runLocally(cmd, args);
    } else if (hosts.find(',') != std::string::npos) {
        // A list goes out to all configured targets with the hosts in the packet. This system runs
        // the command too if the list names it.
        SendControlPacket(buffer, length);
        if (MyHostMatches(hosts, m_hostName, locals)) {
            runLocally(cmd, args);
        }
    } else if (MyHostMatches(hosts, m_hostName, locals)) {
        // A single host that is this system needs no packet. A different single host gets the
        // packet directly, even if it is not among the configured remotes.
        runLocally(cmd, args);
    } else {
        SendUnicastPacket(hosts, buffer, length);
    }
    return true;
}

void MultiSync::runLocally(const std::string& cmd, const std::vector<std::string>& args) {
    CommandManager::INSTANCE.run(cmd, args);
}

// The common way out for packets to the configured targets. The three routes are independent, so a
// remote reachable by more than one of them is sent the packet more than once.
void MultiSync::SendControlPacket(const void* data, size_t length) {
    if (!length) {
        return;
    }
    if (WillLog(LOG_EXCESS, VB_SYNC)) {
        LogExcess(VB_SYNC, "SendControlPacket()\n");
        HexDump("Sending Control packet with contents:", data, (int)length, VB_SYNC);
    }
    sendToDestinations(data, length);
    if (m_sendMulticast) {
        SendMulticastPacket(data, length);
    }
    if (m_sendBroadcast) {
        SendBroadcastPacket(data, length);
    }
}

// One batched call serves every destination. A destination whose send fails
// for good (no route, refused) is skipped; a full socket buffer is waited
// out for at most 10 ms. The socket lock is not held meanwhile, so a caller
// on the output thread never keeps others waiting while it sleeps, nor
// waits for theirs.
void MultiSync::sendToDestinations(const void* data, size_t length) {
    std::vector<sockaddr_in> destinations;
    std::shared_ptr<const FileDescriptor> sock;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        destinations = m_destinations;
        sock = m_controlSock;
    }
    if (destinations.empty() || !sock) {
        return;
    }
    // All messages point at this one buffer, which is read and not changed; the const_cast is
    // there because iovec has no const form.
    iovec iov{ const_cast<void*>(data), length };
    std::vector<mmsghdr> msgs(destinations.size());
    for (size_t i = 0; i < destinations.size(); ++i) {
        memset(&msgs[i], 0, sizeof(msgs[i]));
        // Points into the local copy of the destinations, so that vector must not be resized
        // before the sending is done.
        msgs[i].msg_hdr.msg_name = &destinations[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        msgs[i].msg_hdr.msg_iov = &iov;
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The 10 ms count from here for the whole call, not for each destination, so many remotes
    // cannot add up their waits.
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (sent < msgs.size()) {
        runSendHook(data, length);
        // Returns how many messages went out and reports an error only when the first one fails.
        // With five remotes and the third unreachable, the first call sends 2, the second fails
        // and skips that one, and the third sends the last 2.
        const int rc = sendmmsg(sock->get(), &msgs[sent], (unsigned)(msgs.size() - sent), MSG_DONTWAIT);
        // Copied at once, because the clock and the logging below may overwrite errno.
        const int err = errno;
        if (rc > 0) {
            sent += (size_t)rc;
            continue;
        }
        if (rc < 0 && !transientSendError(err)) {
            LogErr(VB_SYNC, "Error: Unable to send multisync packet: %s   (%d/%d)\n", strerror(err), rc,
                   (int)msgs.size());
            ++sent; // this destination, not the others
            continue;
        }
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(10)) {
            LogWarn(VB_SYNC, "Gave up sending multisync packet to %d of %d remotes: %s\n", (int)(msgs.size() - sent),
                    (int)msgs.size(), rc < 0 ? strerror(err) : "nothing sent");
            return;
        }
        // Short against the 10 ms limit, so a buffer that drains soon delays the packet little.
        pause(250);
    }
}

// Sends one copy through each known interface, each on its own socket, since a single multicast
// send leaves through one interface only.
void MultiSync::SendMulticastPacket(const void* data, size_t length) {
    struct Target {
        std::string name;
        std::shared_ptr<const FileDescriptor> sock;
    };
    std::vector<Target> targets;
    targets.reserve(8);
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        for (const auto& [name, info] : m_interfaces) {
            // Copies the shared pointer, null for an interface that has not sent yet. The copy
            // keeps the socket open if the interface is removed during the send.
            targets.push_back({ name, info.multicastSocket });
        }
    }
    const sockaddr_in dest = syncAddress(inet_addr(MULTISYNC_MULTICAST_ADDRESS));
    for (auto& [name, sock] : targets) {
        if (!sock) {
            // The interface's first multicast send: its socket is made here,
            // without the lock, and kept unless another send made one first.
            auto made = std::make_shared<FileDescriptor>(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
            if (!made->valid()) {
                LogErr(VB_SYNC, "Error opening Multicast socket for %s\n", name.c_str());
                continue;
            }
            char loop = 0;
            if (setsockopt(made->get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
                LogErr(VB_SYNC, "Error setting IP_MULTICAST_LOOP for %s: %s\n", name.c_str(), strerror(errno));
            }
            // Ties the socket to the interface, so the packet leaves there and not where the
            // routing table would send it.
            if (setsockopt(made->get(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), (socklen_t)name.size()) < 0) {
                LogErr(VB_SYNC, "Error setting IP_MULTICAST Device for %s: %s\n", name.c_str(), strerror(errno));
            }
            sock = made;
            // The map is searched again because it may have changed while the socket was made. If
            // another send stored a socket first, that one is used and this one closes. If the
            // interface is gone, the new socket serves this packet and is then closed.
            std::lock_guard<std::mutex> lock(m_socketLock);
            auto it = m_interfaces.find(name);
            if (it != m_interfaces.end()) {
                if (it->second.multicastSocket) {
                    sock = it->second.multicastSocket;
                } else {
                    it->second.multicastSocket = made;
                }
            }
        }
        runSendHook(data, length);
        if (sendto(sock->get(), data, length, MSG_DONTWAIT, (const sockaddr*)&dest, sizeof(dest)) < 0) {
            LogErr(VB_SYNC, "Error: Unable to send packet: %s\n", strerror(errno));
        }
    }
}

// Sends one copy to the broadcast address of each interface that has one. A failure on one
// interface is logged and the others are still served.
void MultiSync::SendBroadcastPacket(const void* data, size_t length) {
    if (WillLog(LOG_EXCESS, VB_SYNC)) {
        HexDump("Sending Broadcast packet with contents:", data, (int)length, VB_SYNC);
    }
    std::shared_ptr<const FileDescriptor> sock;
    std::vector<in_addr_t> addresses;
    addresses.reserve(8);
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        sock = m_broadcastSock;
        for (const auto& [name, info] : m_interfaces) {
            // A point-to-point link has no broadcast address.
            if (info.broadcastAddress) {
                addresses.push_back(info.broadcastAddress);
            }
        }
    }
    if (!sock) {
        return;
    }
    for (in_addr_t address : addresses) {
        const sockaddr_in dest = syncAddress(address);
        runSendHook(data, length);
        if (sendto(sock->get(), data, length, MSG_DONTWAIT, (const sockaddr*)&dest, sizeof(dest)) < 0) {
            LogErr(VB_SYNC, "Error: Unable to send packet: %s\n", strerror(errno));
        }
    }
}

// For a single host that need not be configured. The name is looked up on every call and this may
// block, so it happens before m_socketLock is taken.
void MultiSync::SendUnicastPacket(const std::string& host, const void* data, size_t length) {
    if (WillLog(LOG_EXCESS, VB_SYNC)) {
        LogExcess(VB_SYNC, "SendControlPacket()\n");
        HexDump("Sending Control packet with contents:", data, (int)length, VB_SYNC);
    }
    in_addr_t address = 0;
    if (!resolveHost(host, address, true)) {
        // inet_addr would turn a bad text into the broadcast address.
        LogErr(VB_SYNC, "Error looking up hostname: %s\n", host.c_str());
        return;
    }
    const sockaddr_in dest = syncAddress(address);
    std::shared_ptr<const FileDescriptor> sock;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        sock = m_controlSock;
    }
    runSendHook(data, length);
    if (sock) {
        sendto(sock->get(), data, length, MSG_DONTWAIT, (const sockaddr*)&dest, sizeof(dest));
        return;
    }
    // Without an open control socket the packet goes out through a socket of its own, which closes
    // on return.
    FileDescriptor once(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!once.valid()) {
        LogErr(VB_SYNC, "Error opening Unicast socket\n");
        return;
    }
    sendto(once.get(), data, length, MSG_DONTWAIT, (const sockaddr*)&dest, sizeof(dest));
}

// True when at least one entry of the comma-separated list is this host's name or the address or
// host name of a local system. Entries are compared exactly, letter case included, and names are
// not resolved.
bool MyHostMatches(const std::string& hosts, const std::string& hostName,
                   const std::vector<MultiSyncSystem>& localSystems) {
    for (const auto& entry : split(hosts, ',')) {
        if (entry == hostName) {
            return true;
        }
        for (const auto& sys : localSystems) {
            if (entry == sys.address || entry == sys.hostname) {
                return true;
            }
        }
    }
    return false;
}
