/*
 * Turns frames of channel data into UDP datagrams and sends them in bulk. Init creates an output
 * object per configured entry, picks the interface, opens the network and starts a thread that
 * checks which targets answer. For each frame PrepData lets the outputs queue messages by key, and
 * SendData sends them, with worker threads if configured, so the calls must come in that order.
 * Both hold m_outputLock; the job queue has m_workLock, and a generation number retires jobs of an
 * older frame. Ping passes switch valid off and on, while Disable clears active, which no pass
 * sets again.
 */
#include "channeloutput/UDPOutput.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <curl/curl.h>

#include "NetworkMonitor.h"
#include "Plugin.h"
#include "Warnings.h"
#include "channeloutput/ArtNet.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/DDP.h"
#include "channeloutput/E131.h"
#include "channeloutput/KiNet.h"
#include "channeloutput/JsonFieldReader.h"
#include "channeloutput/ping.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// ------------------------------------------------------------ UDPOutputData

const std::string UDPOutputData::UNKNOWN_TYPE = "UDP";

// Reads the shared fields without checking ranges; that is left to the derived constructors.
// Outputs are active and monitored unless the configuration says otherwise.
UDPOutputData::UDPOutputData(const Json::Value& config) {
    JsonFieldReader r(config);
    description = r.getString("description");
    active = r.getInt("active", 1) != 0;
    startChannel = r.getInt("startChannel");
    channelCount = r.getInt("channelCount");
    type = r.getInt("type");
    address = r.getString("address");
    monitor = r.getInt("monitor", 1) != 0;
    deDuplicate = r.getInt("deDuplicate") != 0;
}

UDPOutputData::~UDPOutputData() {}

void UDPOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = first + channelCount - 1;
}

// Any letter makes the text a host name, which is looked up and may block; otherwise it must be a
// full dotted IPv4 address. The result is in network byte order, and on failure it is 0 with ok
// false, so callers must test ok.
in_addr_t UDPOutputData::toInetAddr(const std::string& text, bool& ok) {
    ok = true;
    bool isName = std::any_of(text.begin(), text.end(), [](unsigned char c) { return isalpha(c); });
    if (isName) {
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        // Limits the lookup to IPv4, which the cast to sockaddr_in below relies on.
        hints.ai_family = AF_INET;
        addrinfo* result = nullptr;
        if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
            LogErr(VB_CHANNELOUT, "Error looking up hostname: %s\n", text.c_str());
            ok = false;
            return 0;
        }
        in_addr_t a = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(result);
        return a;
    }
    // A text that is not an address must not turn into 255.255.255.255.
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        LogErr(VB_CHANNELOUT, "Invalid IPv4 address: '%s'\n", text.c_str());
        ok = false;
        return 0;
    }
    return a.s_addr;
}

// Decides per block whether it must go out. Without deDuplicate everything does; with it, the
// first frame and the one after ten skipped frames are sent in full, so a receiver that missed
// data catches up.
bool UDPOutputData::NeedToOutputFrame(const unsigned char* channelData, int start, int offset, int count) {
    if (!deDuplicate || skippedFrames > 9 || lastFrame.empty()) {
        return true;
    }
    // The saved frame may be shorter than the block asked for; sending is then the answer, as
    // comparing would read past its end.
    if (static_cast<size_t>(offset) + count > lastFrame.size()) {
        return true;
    }
    // start applies to the full channel buffer only, since lastFrame begins at the output's first
    // channel. With start 512 and offset 512, channel index 1024 is compared with saved byte 512.
    return memcmp(channelData + start + offset, lastFrame.data() + offset, count) != 0;
}

void UDPOutputData::SaveFrame(const unsigned char* channelData, int start, int count) {
    if (!deDuplicate) {
        return;
    }
    lastFrame.resize(count);
    memcpy(lastFrame.data(), channelData + start, count);
}

void UDPOutputData::FinishFrame(const unsigned char* channelData, bool anySkipped, bool anySent, int length) {
    // One skipped block is enough to count the frame. After a full send, ten unchanged frames
    // raise the count to 10, the eleventh passes the > 9 test, is sent whole and resets it to 0.
    skippedFrames = anySkipped ? skippedFrames + 1 : 0;
    if (anySent) {
        // Saving the whole range is right even if some blocks were skipped, because those equal
        // the saved bytes already.
        SaveFrame(channelData, startChannel - 1, length);
    }
}

void UDPOutputData::Disable(const std::string& warning) {
    LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
    WarningHolder::AddWarning(warning);
    // A ping pass ignores inactive outputs, so a disabled one is not put back when its host
    // answers.
    active = false;
}

in_addr_t UDPOutputData::ResolveAddress() {
    bool ok = true;
    in_addr_t a = toInetAddr(address, ok);
    if (!ok) {
        valid = false;
        // An output that is already inactive gets no warning, only the cleared valid flag.
        if (active) {
            Disable("Could not resolve host name " + address + " - disabling output");
        }
    }
    return a;
}

// The message holds the pointers it is given, so destination and iov must live until the list is
// sent or cleared.
void UDPOutputData::AddMessage(std::vector<mmsghdr>& list, sockaddr_in* destination, iovec* iov, size_t iovlen) {
    mmsghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_hdr.msg_name = destination;
    msg.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msg.msg_hdr.msg_iov = iov;
    msg.msg_hdr.msg_iovlen = iovlen;
    list.push_back(msg);
}

// ------------------------------------------------------- UniverseOutputData

void UniverseOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = first + universeCount * channelCount - 1;
}

// Reads and checks the universe settings on top of the base fields. On a refusal the output is
// disabled, universeCount becomes 0 and false is returned, so the caller should add no universes.
bool UniverseOutputData::ReadUniverseRun(const Json::Value& config, const std::string& protocol, int maxUniverse,
                                         int& priority) {
    JsonFieldReader r(config);
    universe = r.getInt("id");
    priority = r.getInt("priority");
    universeCount = r.getInt("universeCount", 1);
    if (universeCount <= 0) {
        universeCount = 1;
    }

    // A configuration the packets or the channel buffer cannot hold is
    // refused rather than sent corrupt or read out of bounds.
    std::string refused;
    // Worked out in 64 bits before the values are checked, so even absurd settings cannot overflow
    // it.
    int64_t last = static_cast<int64_t>(startChannel) - 1 + static_cast<int64_t>(universeCount) * channelCount;
    if (!r.ok()) {
        refused = protocol + " output " + description + ": " + r.error();
    } else if (channelCount > MAX_UNIVERSE_CHANNELS || channelCount < 1) {
        refused = protocol + " universe " + std::to_string(universe) + " has " + std::to_string(channelCount) +
                  " channels, an " + protocol + " universe holds 1 to 512";
    } else if (startChannel < 1 || last > ZUV_MAX_CHANNELS) {
        refused = protocol + " universe " + std::to_string(universe) + " starts at channel " +
                  std::to_string(startChannel) + " and does not fit in the channel data";
    } else if (universe < 0 || universe + universeCount - 1 > maxUniverse) {
        refused = protocol + " universe " + std::to_string(universe) + " is out of range";
    }
    if (refused.empty()) {
        return true;
    }
    Disable(refused + " - disabling output");
    universeCount = 0;
    return false;
}

// Call once per universe and before any message is queued: push_back may move the vectors, which
// would invalidate pointers held by messages. The header bytes themselves stay put when the
// unique_ptr is moved.
void UniverseOutputData::AddUniverse(std::unique_ptr<unsigned char[]> header, size_t headerLength) {
    iovecs.push_back({ header.get(), headerLength });
    iovecs.push_back({ nullptr, static_cast<size_t>(channelCount) });
    headers.push_back(std::move(header));
}

// Queues one two-part datagram per changed universe. Universe i uses vectors 2i and 2i + 1, header
// and data, so universe 3 has 6 and 7.
void UniverseOutputData::QueueUniverses(unsigned char* channelData, std::vector<mmsghdr>& list) {
    const int start = startChannel - 1;
    bool anySkipped = false;
    bool anySent = false;
    for (int i = 0; i < universeCount; i++) {
        if (!NeedToOutputFrame(channelData, start, i * channelCount, channelCount)) {
            anySkipped = true;
            continue;
        }
        anySent = true;
        AddMessage(list, UniverseDestination(i), &iovecs[i * 2], 2);
        // Reached only for queued universes, so a skipped one keeps its header untouched.
        StampUniverse(i);
        iovecs[i * 2 + 1].iov_base = channelData + start + i * channelCount;
    }
    FinishFrame(channelData, anySkipped, anySent, universeCount * channelCount);
}

// ------------------------------------------------------- UDPOutputMessages

UDPOutputMessages::~UDPOutputMessages() { clearSockets(); }

// Looks at the key's first socket only. The result is -1 both for a key without sockets and for
// one whose socket could not be created.
int UDPOutputMessages::GetSocket(uint32_t key) {
    auto it = sockets.find(key);
    if (it == sockets.end() || it->second->sockets.empty()) {
        return -1;
    }
    return it->second->sockets[0];
}

// Replaces all sockets of a key by one. Old sockets are closed if the key owned them, except fd
// itself, which may be set again. With owned false the caller stays responsible for closing fd.
void UDPOutputMessages::ForceSocket(uint32_t key, int fd, bool owned) {
    auto& info = sockets[key];
    if (!info) {
        info = std::make_unique<SendSocketInfo>();
    } else if (info->ownsSockets) {
        for (int s : info->sockets) {
            if (s >= 0 && s != fd) {
                close(s);
            }
        }
    }
    info->sockets.assign(1, fd);
    info->nextSocket = 0;
    info->ownsSockets = owned;
}

void UDPOutputMessages::clearMessages() {
    for (auto& [key, list] : messages) {
        // The keys and the vectors' memory stay, so the next frame can refill them without
        // allocating.
        list.clear();
    }
}

void UDPOutputMessages::clearSockets() {
    for (auto& [key, info] : sockets) {
        // Borrowed sockets are just forgotten here. Those from the shared pool are closed once
        // through sharedSockets below; closing them per key would close a descriptor several
        // times.
        if (info->ownsSockets) {
            for (int s : info->sockets) {
                if (s >= 0) {
                    close(s);
                }
            }
        }
    }
    sockets.clear();
    for (int s : sharedSockets) {
        if (s >= 0) {
            close(s);
        }
    }
    sharedSockets.clear();
    nextShared = 0;
}

// ---------------------------------------------------------------- UDPOutput

UDPOutput* UDPOutput::INSTANCE = nullptr;

namespace {

// Higher keys are not given to workers; SendData sends them itself after the workers are done.
constexpr uint32_t HIGHEST_WORKER_KEY = 0xFFFFFFFD;
constexpr int SOCKETS_PER_KEY = 5;

// Returns a new object the caller owns, or null for a type without an output class.
UDPOutputData* CreateOutputData(int type, const Json::Value& config) {
    switch (type) {
    case 0:
    case 1:
        return new E131OutputData(config);
    case 2:
    case 3:
        return new ArtNetOutputData(config);
    case 4:
    case 5:
        return new DDPOutputData(config);
    case 6:
    case 7:
        return new KiNetOutputData(config);
    default:
        // The Twinkly target is added here when it lands.
        LogErr(VB_CHANNELOUT, "IP output type %d is not available\n", type);
        return nullptr;
    }
}

uint64_t MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The same text adds and removes a warning, so it must depend only on fields that stay constant in
// between.
std::string createWarning(const UDPOutputData* target) {
    return "Cannot Ping " + target->GetOutputTypeString() + " Channel Data Target " + target->address + " " +
           target->description;
}

} // namespace

// The base gets 1, 1 whatever is passed; the real ranges come from the outputs through
// GetRequiredChannelRanges.
UDPOutput::UDPOutput(unsigned int startChannel, unsigned int channelCount) : ChannelOutput(1, 1) {
    INSTANCE = this;
    m_curlMulti = curl_multi_init();
}

UDPOutput::~UDPOutput() {
    m_runWorkers = false;
    {
        std::lock_guard<std::mutex> l(m_workLock);
        // Notified under the lock, so a worker that has just tested its condition but does not
        // sleep yet cannot miss it.
        m_workCond.notify_all();
    }
    INSTANCE = nullptr;
    // The order matters: the ping thread and the network callback use the outputs and the curl
    // handle, and workers use sockets and messages pointing into the outputs. Each user is stopped
    // before what it uses goes away.
    StopWatching();
    for (auto& t : m_workers) {
        t.join();
    }
    m_messages.clearSockets();
    for (auto* o : m_outputs) {
        delete o;
    }
    m_outputs.clear();
    if (m_curlMulti) {
        curl_multi_cleanup(static_cast<CURLM*>(m_curlMulti));
    }
}

int UDPOutput::Init(Json::Value config) {
    JsonFieldReader r(config);
    m_enabled = r.getInt("enabled") != 0;

    const Json::Value& universes = config["universes"];
    if (universes.isArray()) {
        for (const Json::Value& element : universes) {
            if (!element.isObject()) {
                LogErr(VB_CHANNELOUT, "Skipping a UDP output entry that is not an object\n");
                continue;
            }
            JsonFieldReader er(element);
            int type = er.getInt("type");
            // The cast turns negative types into huge numbers, so one comparison rejects both
            // ends. Type 8 passes, but CreateOutputData returns null for it.
            if (!er.ok() || static_cast<unsigned>(type) > 8) {
                LogErr(VB_CHANNELOUT, "Unknown IP output type %d\n", type);
                continue;
            }
            if (UDPOutputData* target = CreateOutputData(type, element)) {
                std::lock_guard<std::mutex> l(m_outputLock);
                m_outputs.push_back(target);
            }
        }
    }
    if (r.has("threaded")) {
        m_threaded = r.getInt("threaded", 1) != 0;
    }
    if (r.has("interface")) {
        m_interface = r.getString("interface");
    }

    std::set<std::string> ownAddresses;
    std::string firstInterface;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) {
                continue;
            }
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
            // Gathered from all interfaces, loopback included, and also after an interface was
            // chosen, for the self-send test below.
            ownAddresses.insert(text);
            std::string name = i->ifa_name;
            // Without a configured interface the first whose name starts with "e" wins, otherwise
            // the first that is not lo. With lo, wlan0 and eth0 the choice is eth0; with lo and
            // wlan0 it is wlan0.
            if (m_interface.empty() && name != "lo") {
                if (firstInterface.empty()) {
                    firstInterface = name;
                }
                if (name[0] == 'e') {
                    m_interface = name;
                }
            }
        }
        freeifaddrs(list);
    }
    if (m_interface.empty()) {
        m_interface = firstInterface.empty() ? "eth0" : firstInterface;
    }

    // Unless the setting is on, a unicast output whose address text equals one of this host's
    // addresses is switched off, since it would send its data back here.
    if (getSettingInt("DisableFakeNetworkBridges", 0) == 0) {
        for (auto* o : m_outputs) {
            if (o->IsPingable() && o->active && ownAddresses.count(o->address)) {
                std::string warning = "UDP Output set to send data to myself.  Disabling " + o->address;
                LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
                WarningHolder::AddWarning(warning);
                o->active = false;
            }
        }
    }

    m_networkCallbackId = NetworkMonitor::INSTANCE.registerCallback(
        [this](NetworkMonitor::NetEventType type, int value, const std::string& name) {
            NetworkEvent(static_cast<int>(type), value, name);
        });
    // Up only once there are sockets, so that an address arriving later
    // starts the output.
    m_networkUp = InitNetwork();

    // Three passes take a dead target to a fail count of 3, so it is removed before the first
    // frame. The second and third look only at targets that have failed.
    PingControllers(false);
    PingControllers(true);
    PingControllers(true);

    m_pingThread = std::thread([this]() { DoPingThread(); });

    return ChannelOutput::Init(config);
}

int UDPOutput::Close() {
    // Stopped first, so that no network event can open sockets again after they are dropped.
    StopWatching();
    DropSockets();
    return ChannelOutput::Close();
}

// May run twice, from Close and from the destructor: a joined thread is not joinable and the
// callback id is reset to -1.
void UDPOutput::StopWatching() {
    m_runPingThread = false;
    // Without the wake-up the join could wait out the full interval between passes.
    WakePingThread();
    if (m_pingThread.joinable()) {
        m_pingThread.join();
    }
    if (m_networkCallbackId >= 0) {
        NetworkMonitor::INSTANCE.removeCallback(m_networkCallbackId);
        m_networkCallbackId = -1;
    }
}

void UDPOutput::DropSockets() {
    std::lock_guard<std::mutex> l(m_outputLock);
    // Workers read the lists and sockets without m_outputLock, so they must be idle before either
    // is cleared.
    WaitForOutstandingWork();
    m_messages.clearMessages();
    m_messages.clearSockets();
}

void UDPOutput::addOutput(UDPOutputData* output) {
    std::lock_guard<std::mutex> l(m_outputLock);
    m_outputs.push_back(output);
}

size_t UDPOutput::SocketCount() {
    std::lock_guard<std::mutex> l(m_outputLock);
    // A set, because several destination keys can hold the same shared descriptor; -1 stands for a
    // failed socket and is not counted.
    std::set<int> fds(m_messages.sharedSockets.begin(), m_messages.sharedSockets.end());
    for (auto& [key, info] : m_messages.sockets) {
        fds.insert(info->sockets.begin(), info->sockets.end());
    }
    fds.erase(-1);
    return fds.size();
}

void UDPOutput::ForceSocket(uint32_t key, int fd) {
    std::lock_guard<std::mutex> l(m_outputLock);
    // A worker may still be sending on the socket being replaced.
    WaitForOutstandingWork();
    m_messages.ForceSocket(key, fd);
}

bool UDPOutput::HasBroadcastSocket() { return m_messages.GetSocket(BROADCAST_KEY) >= 0; }

// Opens the broadcast socket once the interface has a usable address; further calls return true
// and change nothing. Other sockets are created when a key first needs them.
bool UDPOutput::InitNetwork() {
    std::lock_guard<std::mutex> l(m_outputLock);
    // The broadcast socket marks an initialised network; other keys may hold
    // a socket forced by another part while the interface was down.
    if (HasBroadcastSocket()) {
        return true;
    }
    char text[INET_ADDRSTRLEN + 16] = { 0 };
    GetInterfaceAddress(m_interface.c_str(), text, nullptr, nullptr);
    std::string address = text;
    LogDebug(VB_CHANNELOUT, "UDPLocalAddress = %s\n", address.c_str());
    // Loopback reaches no controller, so nothing is opened; a later NEW_ADDR event tries again.
    if (startsWith(address, "127")) {
        return false;
    }
    memset(&m_localAddress, 0, sizeof(m_localAddress));
    m_localAddress.sin_family = AF_INET;
    m_localAddress.sin_port = 0;
    inet_pton(AF_INET, address.c_str(), &m_localAddress.sin_addr);
    // createSocket binds to m_localAddress, so that has to be filled in first. Passing true makes
    // the message store close this socket.
    m_messages.ForceSocket(BROADCAST_KEY, createSocket(0, true), true);
    return true;
}

void UDPOutput::CloseNetwork() {
    DropSockets();
    PingControllers(false);
}

// Failures weigh differently: no socket or no broadcast permission ends the process, a failed loop
// option returns -1, and errors from bind or connect are only logged.
int UDPOutput::createSocket(int port, bool broadcast) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        LogErr(VB_CHANNELOUT, "Error opening datagram socket\n");
        exit(1);
    }
    sockaddr_in local = m_localAddress;
    local.sin_port = htons(port);

    // Keeps this host from receiving its own multicast packets.
    char loop = 0;
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        LogErr(VB_CHANNELOUT, "Error setting IP_MULTICAST_LOOP error\n");
        close(sock);
        return -1;
    }
    if (broadcast) {
        int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
            LogErr(VB_SYNC, "Error setting SO_BROADCAST: \n");
            exit(1);
        }
    } else if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) < 0) {
        LogErr(VB_CHANNELOUT, "Error setting IP_MULTICAST_IF error\n");
    }
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
        LogErr(VB_CHANNELOUT, "Error in bind:errno=%d, %s\n", errno, strerror(errno));
    }
    if (connect(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
        LogErr(VB_CHANNELOUT, "Error connecting IP_MULTICAST_LOOP socket\n");
    }
    return sock;
}

// Bounds the number of descriptors however many controllers there are. The pool grows to its
// limit, then its sockets are handed out in turn: a full pool of three gives 0, 1, 2, 0. A failed
// entry is retried when its turn comes.
int UDPOutput::SharedSocket() {
    auto& pool = m_messages.sharedSockets;
    if (pool.size() < MAX_SHARED_SOCKETS) {
        pool.push_back(createSocket(0, false));
        return pool.back();
    }
    size_t i = m_messages.nextShared++ % pool.size();
    if (pool[i] < 0) {
        pool[i] = createSocket(0, false);
    }
    return pool[i];
}

// Must run under m_outputLock. SendData calls it before queueing jobs, so workers find their
// sockets ready.
SendSocketInfo* UDPOutput::findOrCreateSocket(uint32_t key, int count) {
    auto& info = m_messages.sockets[key];
    if (!info) {
        info = std::make_unique<SendSocketInfo>();
    }
    // Destination keys draw on the shared pool; the multicast key and the
    // broadcast key have sockets of their own.
    bool shared = key != E131_MULTICAST_KEY && key != BROADCAST_KEY && key != ARTNET_KEY;
    if (info->sockets.empty()) {
        // A shared socket belongs to the pool, and marking the key as owner would have it closed
        // twice.
        info->ownsSockets = !shared;
        for (int i = 0; i < count; i++) {
            info->sockets.push_back(shared ? SharedSocket() : createSocket(0, false));
        }
    } else if (info->ownsSockets) {
        // Owned sockets that failed earlier get another try; borrowed ones are left to their
        // owner.
        for (int& s : info->sockets) {
            if (s < 0) {
                s = createSocket(0, false);
            }
        }
    }
    if (info->nextSocket == -1) {
        info->nextSocket = 0;
    }
    return info.get();
}

void UDPOutput::PrepData(unsigned char* channelData) {
    if (!m_enabled) {
        return;
    }
    std::lock_guard<std::mutex> l(m_outputLock);
    // A worker still sending last frame's lists must be done with them
    // before they are rebuilt.
    WaitForOutstandingWork();
    m_messages.clearMessages();
    for (auto* o : m_outputs) {
        if (o->valid && o->active) {
            o->PrepareData(channelData, m_messages);
        }
    }
    // A second loop, so that trailing packets such as the ArtNet sync follow the data of all
    // outputs.
    for (auto* o : m_outputs) {
        if (o->valid && o->active) {
            o->PostPrepareData(channelData, m_messages);
        }
    }
}

// Call with m_outputLock held, so no new jobs appear. Queued jobs are thrown away, the new
// generation marks running ones as old, and the wait ends when no worker is sending.
void UDPOutput::WaitForOutstandingWork() {
    std::unique_lock<std::mutex> l(m_workLock);
    m_workQueue.clear();
    m_generation++;
    m_doneCond.wait(l, [this]() { return m_busyWorkers == 0; });
}

// Sends one slice of a key's list without blocking and returns how many datagrams went out. pos is
// the next one to send and can run ahead of sent, because dropped datagrams move only pos; the
// caller then sees a short count.
int UDPOutput::SendMessageRange(uint32_t key, SendSocketInfo* info, mmsghdr* msgs, int count) {
    if (info->sockets.empty()) {
        return 0;
    }
    int n = static_cast<int>(info->sockets.size());
    if (info->nextSocket < 0 || info->nextSocket >= n) {
        info->nextSocket = 0;
    }
    int sock = info->sockets[info->nextSocket];
    // Each call moves on by one socket, so with five sockets successive slices use 0, 1, 2, 3, 4
    // and 0 again.
    info->nextSocket = (info->nextSocket + 1) % n;

    errno = 0;
    int sent = 0;
    int pos = 0;
    int lastFailed = -1;
    int reports = 0;
    int result = sendmmsg(sock, msgs, count, MSG_DONTWAIT);
    // Bounded so that a list of failing datagrams cannot spin.
    for (int attempt = 0; attempt < 2 * count + 10; attempt++) {
        if (result > 0) {
            sent += result;
            pos += result;
        }
        if (pos >= count) {
            break;
        }
        // A short count carries no error code and is handled like a full buffer: if 6 of 10 went
        // out, pos is 6 and the other four are tried on the next socket.
        int err = result < 0 ? errno : EAGAIN;
        if (reports < 10) {
            reports++;
            LogErr(VB_CHANNELOUT,
                   "sendmmsg() failed for UDP output (key: %X   Socket: %d   output count: %d/%d) with error: %d   "
                   "%s\n",
                   key, sock, sent, count, err, strerror(err));
        }
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
            // The broadcast key gives up at once, other keys after ten reports; the rest of the
            // slice is lost for this frame.
            if (key == BROADCAST_KEY || reports >= 10) {
                break;
            }
            // Try a spare socket of the key.
            int tries = 0;
            // Passes over sockets that failed to open, and stops after one round if none is
            // usable.
            do {
                sock = info->sockets[info->nextSocket];
                info->nextSocket = (info->nextSocket + 1) % n;
            } while (sock < 0 && ++tries < n);
            if (sock < 0) {
                break;
            }
        } else if (result < 0) {
            // A datagram that fails twice in a row is dropped so that the
            // rest of the list still goes out; the first failure may be an
            // error left on the socket by an earlier datagram.
            if (lastFailed == pos) {
                pos++;
                if (pos >= count) {
                    break;
                }
            } else {
                lastFailed = pos;
            }
        }
        errno = 0;
        result = sendmmsg(sock, msgs + pos, count - pos, MSG_DONTWAIT);
    }
    return sent;
}

// Cuts the list into slices of at most MAX_MESSAGES_PER_CALL, the last holding the remainder. A
// slice that fails does not stop the following ones.
int UDPOutput::SendMessages(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs) {
    if (msgs.empty()) {
        return 0;
    }
    int sent = 0;
    for (size_t start = 0; start < msgs.size(); start += MAX_MESSAGES_PER_CALL) {
        int count = static_cast<int>(std::min(MAX_MESSAGES_PER_CALL, msgs.size() - start));
        sent += SendMessageRange(key, info, msgs.data() + start, count);
    }
    return sent;
}

void UDPOutput::ApplySendResult(uint32_t key, SendSocketInfo* info, int sent, int total, uint64_t elapsedMs,
                                int err) {
    // Slow counts as failed: a complete send that took over 100 ms raises errCount too. One good
    // send resets it, so the count means failures in a row.
    if (elapsedMs <= 100 && sent == total) {
        info->errCount = 0;
        return;
    }
    info->errCount++;
    LogErr(VB_CHANNELOUT,
           "sendmmsg() failed for UDP output (key: %X   output count: %d/%d   time: %u ms    errCount: %d) with "
           "error: %d   %s\n",
           key, sent, total, static_cast<unsigned>(elapsedMs), info->errCount, err, strerror(err));
}

int UDPOutput::SendData(unsigned char* channelData) {
    bool wakePing = false;
    {
        std::lock_guard<std::mutex> l(m_outputLock);
        // Without the broadcast socket the network is down, and the 0 tells the caller nothing was
        // sent.
        if (!m_enabled || !HasBroadcastSocket()) {
            return 0;
        }
        bool allDone = true;
        if (m_threaded) {
            auto start = std::chrono::steady_clock::now();
            std::vector<Job> jobs;
            for (auto& [key, list] : m_messages.messages) {
                // Pointers to the lists are safe to hand out because the lists are not rebuilt
                // until WaitForOutstandingWork has seen the workers idle.
                if (!list.empty() && key <= HIGHEST_WORKER_KEY) {
                    jobs.push_back({ key, findOrCreateSocket(key, SOCKETS_PER_KEY), &list, 0 });
                }
            }
            if (!jobs.empty()) {
                std::unique_lock<std::mutex> wl(m_workLock);
                m_doneCount = 0;
                for (auto& j : jobs) {
                    j.generation = m_generation;
                    m_workQueue.push_back(j);
                }
                // Workers are started on demand and kept. With two alive, four jobs and a limit of
                // at least four, two more start.
                while (m_aliveWorkers < std::min(MAX_WORKERS, static_cast<int>(m_workQueue.size()))) {
                    m_aliveWorkers++;
                    m_workers.emplace_back([this]() { DoWorkThread(); });
                }
                m_workCond.notify_all();
                const int queued = static_cast<int>(jobs.size());
                // Waits at most 50 ms from the start of the threaded part, so a stuck target
                // cannot hold up the frame loop. On a timeout the workers carry on, and the keys
                // this thread handles are left out for the frame.
                allDone = m_doneCond.wait_until(wl, start + std::chrono::milliseconds(50),
                                                [&]() { return m_doneCount == queued; });
            }
        }
        if (allDone) {
            // What the workers did not take goes out here; keys that keep
            // failing wake the reachability checks.
            for (auto& [key, list] : m_messages.messages) {
                if (list.empty()) {
                    continue;
                }
                SendSocketInfo* info = findOrCreateSocket(key, SOCKETS_PER_KEY);
                if (!m_threaded || key > HIGHEST_WORKER_KEY) {
                    SendAndRecord(key, info, list);
                }
                // The third failure in a row triggers a ping pass; resetting the count spaces out
                // the next wake-up.
                if (info->errCount > 2) {
                    wakePing = true;
                    info->errCount = 0;
                }
            }
        }
    }
    // Outside the output lock: a check pass takes the locks the other way.
    if (wakePing) {
        WakePingThread();
    }
    return 1;
}

void UDPOutput::SendAndRecord(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs) {
    auto t = std::chrono::steady_clock::now();
    int sent = SendMessages(key, info, msgs);
    // Saved at once, before a later call can change errno.
    int err = errno;
    ApplySendResult(key, info, sent, static_cast<int>(msgs.size()), MillisSince(t), err);
}

void UDPOutput::DoWorkThread() {
    SetThreadName("ZUV-UDPWork");
    // An exception leaving a thread function would end the whole process.
    try {
        BackgroundOutputWork();
    } catch (const std::exception& e) {
        LogErr(VB_CHANNELOUT, "UDP output worker failed: %s\n", e.what());
    }
    m_aliveWorkers--;
}

void UDPOutput::BackgroundOutputWork() {
    std::unique_lock<std::mutex> l(m_workLock);
    while (m_runWorkers) {
        m_workCond.wait(l, [this]() { return !m_workQueue.empty() || !m_runWorkers; });
        if (!m_runWorkers) {
            break;
        }
        Job job = m_workQueue.front();
        m_workQueue.pop_front();
        // Belongs to a frame that has been given up, so its list may already be rebuilt.
        if (job.generation != m_generation) {
            continue;
        }
        // Raised before the lock is released, so WaitForOutstandingWork cannot miss a job taken
        // from the queue but not finished.
        m_busyWorkers++;
        l.unlock();

        SendAndRecord(job.key, job.info, *job.msgs);

        l.lock();
        m_busyWorkers--;
        // Only jobs of the current generation count towards the total SendData waits for; a late
        // one just lowers m_busyWorkers.
        if (job.generation == m_generation) {
            m_doneCount++;
        }
        m_doneCond.notify_all();
    }
}

void UDPOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (!m_enabled) {
        return;
    }
    for (auto* o : m_outputs) {
        // valid is not tested: a target that does not answer keeps its channels, so it can return
        // without the ranges being collected again.
        if (o->active) {
            int first = 0;
            int last = 0;
            o->GetRequiredChannelRange(first, last);
            addRange(first, last);
        }
    }
}

void UDPOutput::StartingOutput() {
    for (auto* o : m_outputs) {
        if (o->valid && o->active) {
            o->StartingOutput();
        }
    }
}

void UDPOutput::StoppingOutput() {
    for (auto* o : m_outputs) {
        if (o->valid && o->active) {
            o->StoppingOutput();
        }
    }
}

void UDPOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    for (auto* o : m_outputs) {
        o->DumpConfig();
    }
}

// Acts only on the chosen interface. A new address while all is up just asks for a ping pass;
// otherwise the sockets are opened. A removed address closes them, which makes SendData return 0.
void UDPOutput::NetworkEvent(int type, int value, const std::string& interface) {
    if (interface != m_interface) {
        return;
    }
    if (type == static_cast<int>(NetworkMonitor::NetEventType::NEW_ADDR) && value != 0) {
        bool initialised;
        {
            std::lock_guard<std::mutex> l(m_outputLock);
            // Read under the lock in a scope of its own, since InitNetwork below takes the same
            // mutex.
            initialised = HasBroadcastSocket();
        }
        if (m_networkUp && initialised) {
            WakePingThread();
            return;
        }
        LogInfo(VB_CHANNELOUT, "UDP Interface %s now up\n", interface.c_str());
        PingControllers(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        InitNetwork();
        m_networkUp = true;
    } else if (type == static_cast<int>(NetworkMonitor::NetEventType::DEL_ADDR)) {
        LogInfo(VB_CHANNELOUT, "UDP Interface %s now down\n", interface.c_str());
        m_networkUp = false;
        CloseNetwork();
    }
}

// ------------------------------------------------------ reachability checks

void UDPOutput::WakePingThread() {
    std::lock_guard<std::mutex> l(m_pingWakeLock);
    m_pingWake = true;
    m_pingCond.notify_all();
}

void UDPOutput::DoPingThread() {
    SetThreadName("ZUV-UDPPing");
    try {
        BackgroundThreadPing();
    } catch (const std::exception& e) {
        LogErr(VB_CHANNELOUT, "UDP ping thread failed: %s\n", e.what());
    }
}

void UDPOutput::BackgroundThreadPing() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        {
            std::unique_lock<std::mutex> l(m_pingWakeLock);
            // The first pass comes after 10 seconds, later ones 15 seconds after the previous pass
            // ended, or earlier when woken.
            m_pingCond.wait_until(l, deadline, [this]() { return m_pingWake || !m_runPingThread; });
            // Cleared before the pass, so a wake-up arriving while it runs causes another one.
            m_pingWake = false;
        }
        if (!m_runPingThread) {
            return;
        }
        PingControllers(false);
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    }
}

void UDPOutput::PingControllers(bool onlyFailing) {
    // Init, the ping thread and network events can all ask for a pass; one at a time may use the
    // curl handle and the fail counts.
    std::lock_guard<std::mutex> l(m_pingLock);
    PingPass(onlyFailing);
}

void UDPOutput::PingPass(bool onlyFailing) {
    LogExcess(VB_CHANNELOUT, "Pinging controllers to see what is online\n");
    std::list<UDPOutputData*> targets;
    {
        std::lock_guard<std::mutex> l(m_outputLock);
        // The copy lets slow pings run without holding up frames. The pointers stay good because
        // outputs are deleted only after the ping thread has been joined.
        targets = m_outputs;
    }
    auto putBack = [](UDPOutputData* o) {
        WarningHolder::RemoveWarning(createWarning(o));
        LogWarn(VB_CHANNELOUT, "Could ping host %s, re-adding to outputs\n", o->address.c_str());
        o->failCount = 0;
        o->valid = true;
    };

    std::map<std::string, int> results;
    std::map<std::string, CURL*> probes;
    CURLM* multi = static_cast<CURLM*>(m_curlMulti);
    for (auto* o : targets) {
        if (!o->IsPingable() || !o->Monitor() || !o->active || (onlyFailing && o->failCount == 0)) {
            continue;
        }
        // One ping per address and pass, shared by all outputs aimed at it, though each output
        // keeps its own fail count.
        auto found = results.find(o->address);
        if (found == results.end()) {
            int fails = o->failCount;
            // Based on the failures so far: 250 ms at first, 500 after one, 1000 after two, then
            // 250 again.
            int timeout = fails == 1 ? 500 : (fails == 2 ? 1000 : 250);
            int r = ping(o->address, timeout);
            found = results.emplace(o->address, r < 1 ? -1 : r).first;
        }
        if (found->second == -1) {
            int fails = ++o->failCount;
            LogDebug(VB_CHANNELOUT, "Could not ping host %s   Fail count: %d   Currently Valid: %d\n",
                     o->address.c_str(), fails, o->valid ? 1 : 0);
            // Some hosts ignore pings but run a web server, so the second failure starts one HTTP
            // request per address before the third removes the output.
            if (fails == 2 && multi && !probes.count(o->address)) {
                CURL* curl = curl_easy_init();
                if (curl) {
                    std::string url = "http://" + o->address;
                    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                    // Asks for the headers only. An error page also counts as an answer, because
                    // curl reports CURLE_OK for any complete HTTP reply here.
                    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
                    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
                    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
                    // Keeps curl from using signals for timeouts, which does not suit a process
                    // with several threads.
                    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
                    curl_multi_add_handle(multi, curl);
                    probes[o->address] = curl;
                }
            } else if (fails == 3 && o->valid) {
                WarningHolder::AddWarning(createWarning(o));
                LogWarn(VB_CHANNELOUT, "Could not ping host %s, removing from output\n", o->address.c_str());
                o->valid = false;
            } else if (fails > 4) {
                // Starts the count over at the fifth failure, so an absent target is probed by
                // HTTP again when it next reaches 2.
                o->failCount = 0;
            }
        } else if (!o->valid) {
            putBack(o);
        }
    }

    if (probes.empty()) {
        return;
    }
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            break;
        }
        if (running) {
            // Sleeps up to 100 ms or until there is traffic; the 5 second limit of each request
            // ends the loop.
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    CURLMsg* msg;
    int left = 0;
    while ((msg = curl_multi_info_read(multi, &left))) {
        if (msg->msg != CURLMSG_DONE || msg->data.result != CURLE_OK) {
            continue;
        }
        for (auto& [addr, handle] : probes) {
            if (handle != msg->easy_handle) {
                continue;
            }
            // The answer holds for the address, so each monitored, active output using it is
            // cleared, not just the one that started the request.
            for (auto* o : targets) {
                if (o->address == addr && o->IsPingable() && o->Monitor() && o->active) {
                    o->failCount = 0;
                    if (!o->valid) {
                        putBack(o);
                    }
                }
            }
        }
    }
    for (auto& [addr, handle] : probes) {
        // Done after all messages are read, because removing a handle invalidates its message. A
        // handle must leave the multi handle before it is cleaned up.
        curl_multi_remove_handle(multi, handle);
        curl_easy_cleanup(handle);
    }
}

// ------------------------------------------------------------------ plug-in

class UDPPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    UDPPlugin() : ZUVPlugins::Plugin("UDP") {}
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new UDPOutput(startChannel, channelCount);
    }
};

// C linkage keeps the symbol name plain, so a loader can find it by name in the library.
extern "C" ZUVPlugins::Plugin* createPlugin() { return new UDPPlugin(); }
