// Reception of control packets: the receive socket, the batched reader,
// packet statistics and what a remote does with its master's packets.
#include "MonotonicTime.h"
#include "MultiSync.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <unistd.h>

#include "Commands.h"
#include "MediaOutputBase.h"
#include "PlaybackListener.h"
#include "Player.h"
#include "Sequence.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "mediaoutput.h"
#include "settings.h"

namespace {

// Batches read per call: a flood is read in bounded bites, so the main loop
// still steps the player between them (the socket stays readable).
constexpr int MAX_BATCHES_PER_CALL = 16;
// Sources whose statistics are kept; the one heard from longest ago makes
// room for a new one.
constexpr size_t MAX_STATS_SOURCES = 256;

// While a sequence of this name runs, start and sync packets do not start the master's sequence
// over it.
const char* const FALLBACK_SEQUENCE = "fallback.vseq";

} // namespace

// Has to run before every recvmmsg call: the kernel overwrites the name and control lengths with
// what it delivered, and a shortened control length would cut off the next message's receive time
// and local address.
void MultiSync::ReceiveBuffers::prepare() {
    for (int i = 0; i < SLOTS; ++i) {
        memset(&msgs[i], 0, sizeof(msgs[i]));
        slots[i].iov.iov_base = slots[i].buffer;
        // A longer datagram is cut here. The slot's buffer needs one byte more than this, because
        // ProcessControlPacket puts a zero behind the data.
        slots[i].iov.iov_len = CTRL_PKT_MAX_RECEIVE;
        msgs[i].msg_hdr.msg_name = &slots[i].source;
        msgs[i].msg_hdr.msg_namelen = sizeof(slots[i].source);
        msgs[i].msg_hdr.msg_iov = &slots[i].iov;
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = slots[i].control;
        msgs[i].msg_hdr.msg_controllen = sizeof(slots[i].control);
    }
}

// Picks the log level for one rejected packet: the first ten of a 10-second window are errors, the
// rest go to excess level. With 25 bad packets in a window, 15 are held back, and the first bad
// packet after the window reports that number. Without a further bad packet the summary is not
// logged.
int RejectLogLimit::nextLevel() {
    const int64_t now = MonotonicMS();
    if (now - m_windowStart >= 10000) {
        if (m_suppressed > 0) {
            LogWarn(VB_SYNC, "%d more bad control packets were logged at excess level only\n", m_suppressed);
        }
        // The new window starts at this packet, not at a fixed multiple of ten seconds.
        m_windowStart = now;
        m_count = 0;
        m_suppressed = 0;
    }
    if (m_count < 10) {
        ++m_count;
        return LOG_ERR;
    }
    ++m_suppressed;
    return LOG_EXCESS;
}

// The receive time starts at now, so a new record does not look like the one heard from longest
// ago when statsFor makes room.
MultiSyncStats::MultiSyncStats(const std::string& ip, const std::string& host) :
    sourceIP(ip),
    hostname(host),
    lastReceiveTime(time(nullptr)) {
}

// Each counter is loaded by itself, so a packet handled meanwhile may show in one value and not
// yet in another.
Json::Value MultiSyncStats::toJSON() const {
    Json::Value r(Json::objectValue);
    r["sourceIP"] = sourceIP;
    r["hostname"] = hostname;
    r["lastReceiveTime"] = localTimeText(lastReceiveTime.load());
    r["pktCommand"] = pktCommand.load();
    r["pktSyncSeqOpen"] = pktSyncSeqOpen.load();
    r["pktSyncSeqStart"] = pktSyncSeqStart.load();
    r["pktSyncSeqStop"] = pktSyncSeqStop.load();
    r["pktSyncSeqSync"] = pktSyncSeqSync.load();
    r["pktSyncMedOpen"] = pktSyncMedOpen.load();
    r["pktSyncMedStart"] = pktSyncMedStart.load();
    r["pktSyncMedStop"] = pktSyncMedStop.load();
    r["pktSyncMedSync"] = pktSyncMedSync.load();
    r["pktBlank"] = pktBlank.load();
    r["pktPing"] = pktPing.load();
    r["pktPlugin"] = pktPlugin.load();
    r["pktZUVCommand"] = pktZUVCommand.load();
    r["pktError"] = pktError.load();
    return r;
}

// Sets up the socket in a local variable and moves it to m_receiveSock after the required options
// and the bind have worked. An earlier return leaves the member as it was. The receive time is the
// one option whose failure is tolerated.
bool MultiSync::OpenReceiveSocket() {
    LogDebug(VB_SYNC, "OpenReceiveSocket()\n");
    FileDescriptor sock(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!sock.valid()) {
        LogErr(VB_SYNC, "Error opening Receive socket; %s\n", strerror(errno));
        return false;
    }
    LogDebug(VB_SYNC, "Receive socket: %d\n", sock.get());
    int on = 1;
    // Has to be set before bind, where it decides whether the port can be shared with another
    // socket that also sets it.
    if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0) {
        LogErr(VB_SYNC, "Error turning on SO_REUSEPORT; %s\n", strerror(errno));
        return false;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(MULTISYNC_PORT);
    if (bind(sock.get(), (const sockaddr*)&addr, sizeof(addr)) < 0) {
        LogErr(VB_SYNC, "Error binding socket; %s\n", strerror(errno));
        return false;
    }
    // Asks for the local address of each datagram, which processMessage hands to the controller
    // packet handler.
    if (setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) < 0) {
        LogErr(VB_SYNC, "Error calling setsockopt; %s\n", strerror(errno));
        return false;
    }
    // The kernel's receive time: a remote lines its frames up with the
    // moment its master's packet arrived, not with when the main loop got
    // round to it. Without it the handling time stands in.
    if (setsockopt(sock.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) < 0) {
        LogWarn(VB_SYNC, "Receive times of sync packets unavailable: %s\n", strerror(errno));
    }
    if (getZUVmode() == REMOTE_MODE) {
        const int offset = getSettingInt("remoteOffset");
        // The setting is in milliseconds and its sign is turned round: 250 becomes -0.25.
        // ProcessSyncPacket subtracts the value, so a setting of 250 moves the master's position
        // 0.25 seconds ahead.
        m_remoteOffset = offset ? -(float)offset / 1000.0f : 0.0f;
        LogDebug(VB_SYNC, "Using remoteOffset of %.3f\n", m_remoteOffset);
    }
    // The buffers are made once and kept when the socket is opened again.
    if (!m_receive) {
        m_receive = std::make_unique<ReceiveBuffers>();
    }
    m_receive->prepare();
    {
        // The lock ends with this block because setupMulticastReceive takes the same non-recursive
        // mutex; holding it across that call would deadlock.
        std::lock_guard<std::mutex> lock(m_socketLock);
        m_receiveSock = std::move(sock);
    }
    setupMulticastReceive();
    return true;
}

// Joins the multicast group on each known interface. Without a valid receive socket it does
// nothing, so it can be called before the socket is open.
void MultiSync::setupMulticastReceive() {
    LogDebug(VB_SYNC, "setupMulticastReceive()\n");
    std::lock_guard<std::mutex> lock(m_socketLock);
    if (!m_receiveSock.valid()) {
        return;
    }
    for (const auto& [name, info] : m_interfaces) {
        LogDebug(VB_SYNC, "   Adding interface %s - %s\n", name.c_str(), info.interfaceAddress.c_str());
        ip_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.imr_multiaddr.s_addr = inet_addr(MULTISYNC_MULTICAST_ADDRESS);
        mreq.imr_interface.s_addr = info.address;
        // Membership is per interface, and a failure on one is logged without keeping the others
        // from joining.
        int rc = setsockopt(m_receiveSock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
        if (rc < 0) {
            // Joining an interface that is already a member fails this way.
            const int level = m_broadcastSock ? LOG_DEBUG : LOG_WARN;
            LogMaybe(level, VB_SYNC, "   Could not setup Multicast Group for interface %s    rc: %d\n", name.c_str(),
                     rc);
        }
    }
}

// Drains the receive socket batch by batch: read, terminate, mark superseded sync packets, then
// handle the rest in the order received. It returns as soon as a read brings nothing, or after
// MAX_BATCHES_PER_CALL batches. With pingsOnly set, valid control packets other than pings are
// dropped in processMessage.
void MultiSync::ProcessControlPacket(bool pingsOnly) {
    LogExcess(VB_SYNC, "ProcessControlPacket()\n");
    const int fd = m_receiveSock.get();
    if (fd < 0 || !m_receive) {
        return;
    }
    try {
        for (int batch = 0; batch < MAX_BATCHES_PER_CALL; ++batch) {
            m_receive->prepare();
            // Takes what is waiting, up to one datagram per slot, without blocking. An empty
            // socket gives -1, which ends the call just like a real error.
            int count = recvmmsg(fd, m_receive->msgs, ReceiveBuffers::SLOTS, MSG_DONTWAIT, nullptr);
            if (count <= 0) {
                return;
            }
            // An empty datagram is not a failed read (errno says nothing
            // about it): it is a packet too short, rejected below like any
            // other bad packet.
            for (int i = 0; i < count; ++i) {
                const unsigned len = m_receive->msgs[i].msg_len;
                // The slots are reused, so the zero keeps leftovers of an earlier, longer datagram
                // from being read as part of a text in this one.
                m_receive->slots[i].buffer[std::min<size_t>(len, CTRL_PKT_MAX_RECEIVE)] = 0;
            }
            LogExcess(VB_SYNC, "ProcessControlPacket msgcnt: %d\n", count);
            const uint8_t* packets[ReceiveBuffers::SLOTS];
            size_t lengths[ReceiveBuffers::SLOTS];
            bool superseded[ReceiveBuffers::SLOTS];
            for (int i = 0; i < count; ++i) {
                packets[i] = m_receive->slots[i].buffer;
                lengths[i] = std::min<size_t>(m_receive->msgs[i].msg_len, CTRL_PKT_MAX_RECEIVE);
            }
            // When the main loop falls behind, several positions of one file can wait in a batch,
            // and following the outdated ones would be wasted work. A skipped packet does not
            // reach processMessage, so it is missing from the statistics as well.
            MarkSupersededSyncPackets(packets, lengths, (size_t)count, superseded);
            for (int i = 0; i < count; ++i) {
                if (superseded[i]) {
                    LogExcess(VB_SYNC, "Skipping sync packet %d/%d\n", i, count);
                    continue;
                }
                processMessage((size_t)i, pingsOnly);
            }
        }
    } catch (const std::exception& e) {
        LogErr(VB_SYNC, "Error processing control packet: %s\n", e.what());
    }
}

namespace {

// The kernel's receive stamp of a message on the steady clock (the stamp is
// wall-clock time: its age now is taken off the steady now); now when the
// message has none or the stamp lies in the future.
std::chrono::steady_clock::time_point PacketArrival(const msghdr& hdr) {
    const auto now = std::chrono::steady_clock::now();
    // The cast is needed because CMSG_NXTHDR takes a non-const message header; the message is not
    // changed.
    for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            // Copied out because control data need not be aligned for a timespec.
            memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            timespec wall;
            clock_gettime(CLOCK_REALTIME, &wall);
            // The nanosecond part may be negative and is evened out by the seconds. A stamp of 10
            // s 999000000 ns seen at 11 s 2000000 ns gives 1000000000 - 997000000 = 3000000 ns, so
            // the arrival is 3 ms before now.
            const int64_t ageNs =
                ((int64_t)wall.tv_sec - stamp.tv_sec) * 1000000000LL + ((int64_t)wall.tv_nsec - stamp.tv_nsec);
            // A stamp from the future or older than a few seconds is a wall
            // clock that was set meanwhile.
            if (ageNs < 0 || ageNs > 5000000000LL) {
                return now;
            }
            return now - std::chrono::nanoseconds(ageNs);
        }
    }
    return now;
}

} // namespace

// Handles one datagram of the current batch. Controller packets leave first; the others get a
// statistics record, then the header check, then the handler for their type. The record comes
// before the check so that a malformed packet is counted against its sender.
void MultiSync::processMessage(size_t index, bool pingsOnly) {
    const size_t length = std::min<size_t>(m_receive->msgs[index].msg_len, CTRL_PKT_MAX_RECEIVE);
    const uint8_t* data = m_receive->slots[index].buffer;
    const sockaddr_storage& from = m_receive->slots[index].source;
    // Stays null for a sender address that is not IPv4; the controller packet handler then
    // receives a null source.
    const sockaddr_in* source = from.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&from) : nullptr;

    // Runs before the pingsOnly test and the statistics, so these packets are handed on in either
    // mode and are not counted.
    if (CheckControlPacket(data, length) == CtrlPktCheck::Vortan) {
        in_addr local{};
        msghdr& hdr = m_receive->msgs[index].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof(info));
                local = info.ipi_spec_dst;
            }
        }
        if (m_controllerPacketHandler) {
            m_controllerPacketHandler(m_receiveSock.get(), source, &local, data, (int)length);
        }
        return;
    }

    char text[INET_ADDRSTRLEN] = "";
    if (source) {
        inet_ntop(AF_INET, &source->sin_addr, text, sizeof(text));
    }
    const std::string sourceIP = text;
    // A record comes back for local senders too, which is why the handlers below can dereference
    // it without a test.
    std::shared_ptr<MultiSyncStats> stats = statsFor(sourceIP, isLocalAddress(sourceIP));

    const CtrlPktCheck check = CheckControlPacket(data, length);
    if (check != CtrlPktCheck::Ok) {
        rejectPacket(ControlPacketCheckMessage(check, data, length), data, length, stats.get());
        return;
    }
    if (WillLog(LOG_EXCESS, VB_SYNC)) {
        HexDump("Received MultiSync packet with contents:", data, (int)length, VB_SYNC);
    }
    const uint8_t type = ControlPacketType(data);
    // The header has been checked by now, so malformed packets are rejected and counted in this
    // mode too.
    if (pingsOnly) {
        if (type == CTRL_PKT_PING) {
            ProcessPingPacket(data, length, sourceIP, *stats);
        }
        return;
    }
    const bool remote = getZUVmode() == REMOTE_MODE;
    switch (type) {
    case CTRL_PKT_CMD:
        ProcessCommandPacket(data, length, *stats);
        break;
    case CTRL_PKT_SYNC:
        if (remote) {
            // Sync packets act on a remote only. The arrival time reaches SyncSyncedSequence
            // through this member, not through the calls in between.
            m_packetArrival = PacketArrival(m_receive->msgs[index].msg_hdr);
            ProcessSyncPacket(data, length, *stats);
            // Cleared so that a later SyncSyncedSequence call from SyncPlaylistToMS uses the
            // current time instead of this packet's.
            m_packetArrival = {};
        }
        break;
    case CTRL_PKT_BLANK:
        if (remote) {
            stats->pktBlank++;
            if (sequence) {
                sequence->SendBlankingData();
            }
        }
        break;
    case CTRL_PKT_PING:
        ProcessPingPacket(data, length, sourceIP, *stats);
        break;
    case CTRL_PKT_PLUGIN:
        ProcessPluginPacket(data, length, *stats);
        break;
    case CTRL_PKT_ZUVCOMMAND:
        ProcessZUVCommandPacket(data, length, *stats);
        break;
    // Event packets and unknown types end here without an effect or an error count.
    default:
        break;
    }
}

bool MultiSync::isLocalAddress(const std::string& address) {
    std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
    for (const auto& sys : m_localSystems) {
        if (sys.address == address) {
            return true;
        }
    }
    return false;
}

// Gives an empty text for an unknown address; if several systems share the address, the last one
// in the list wins.
std::string MultiSync::hostnameForAddress(const std::string& address) {
    std::lock_guard<std::recursive_mutex> lock(m_systemsLock);
    std::string host;
    for (const auto& sys : m_remoteSystems) {
        if (sys.address == address) {
            host = sys.hostname;
        }
    }
    return host;
}

// Records are shared: a reset from an HTTP thread drops the map's reference
// while the packet being handled keeps its own.
std::shared_ptr<MultiSyncStats> MultiSync::statsFor(const std::string& sourceIP, bool local) {
    // Packets from this machine get a throwaway record that is not put in the map, so their counts
    // do not show in the statistics.
    if (local) {
        return std::make_shared<MultiSyncStats>("", "");
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_statsLock);
        auto it = m_syncStats.find(sourceIP);
        if (it != m_syncStats.end()) {
            // Keeps a source that is still heard from away from the eviction below.
            it->second->lastReceiveTime = time(nullptr);
            return it->second;
        }
    }
    // The systems lock is never taken under the statistics lock.
    auto record = std::make_shared<MultiSyncStats>(sourceIP, hostnameForAddress(sourceIP));
    // The map was unlocked in between, so its size is looked at under this second lock. With 256
    // records present, the one with the smallest receive time goes and the count stays at 256.
    std::lock_guard<std::recursive_mutex> lock(m_statsLock);
    if (m_syncStats.size() >= MAX_STATS_SOURCES) {
        auto oldest = std::min_element(m_syncStats.begin(), m_syncStats.end(), [](const auto& a, const auto& b) {
            return a.second->lastReceiveTime.load() < b.second->lastReceiveTime.load();
        });
        LogDebug(VB_SYNC, "Dropping the packet statistics of %s to make room\n", oldest->first.c_str());
        m_syncStats.erase(oldest);
    }
    m_syncStats[sourceIP] = record;
    return record;
}

// Counts and logs one bad packet. The limiter is asked once per rejection, even if the level it
// gives is not being logged, and the hex dump goes with error-level lines only, so a flood
// produces at most ten dumps per window.
void MultiSync::rejectPacket(const std::string& message, const uint8_t* data, size_t length, MultiSyncStats* stats) {
    if (stats) {
        stats->pktError++;
    }
    const int level = m_rejectLog.nextLevel();
    if (WillLog(level, VB_SYNC)) {
        _LogWrite(__FILE__, __LINE__, level, VB_SYNC, "%s", message.c_str());
        if (level == LOG_ERR) {
            HexDump("Received data:", data, (int)length, VB_SYNC);
        }
    }
}

void MultiSync::ProcessCommandPacket(const uint8_t* data, size_t length, MultiSyncStats& stats) {
    LogDebug(VB_SYNC, "ProcessCommandPacket()\n");
    // ReadCommandTextPacket returns false for an empty packet and for a missing zero byte alike;
    // testing the length here first gives each its own message.
    if (ControlPacketDataLength(data) == 0) {
        rejectPacket("Error: Invalid length of received command packet\n", data, length, &stats);
        return;
    }
    std::string text;
    if (!ReadCommandTextPacket(data, length, text)) {
        rejectPacket("Error: Received command packet without its closing zero\n", data, length, &stats);
        return;
    }
    // Counted as soon as the text is well-formed, even if no handler is set.
    stats.pktCommand++;
    if (m_commandTextHandler) {
        m_commandTextHandler(text);
    }
}

void MultiSync::ProcessPluginPacket(const uint8_t* data, size_t length, MultiSyncStats& stats) {
    LogDebug(VB_SYNC, "ProcessPluginPacket()\n");
    PluginDataPacket packet;
    if (!ReadPluginDataPacket(data, length, packet)) {
        rejectPacket("Error: Received plugin data packet whose name does not end\n", data, length, &stats);
        return;
    }
    // The data pointer leads into the receive slot, which the next batch overwrites; a listener
    // that needs the bytes later has to copy them.
    ThePlaybackListener().multiSyncData(packet.name, packet.data, packet.length);
    stats.pktPlugin++;
}

void MultiSync::ProcessZUVCommandPacket(const uint8_t* data, size_t length, MultiSyncStats& stats) {
    CommandPacket packet;
    if (!ReadCommandPacket(data, length, packet)) {
        rejectPacket("Error: Received system command packet with a text that does not end\n", data, length, &stats);
        return;
    }
    // An empty host list addresses every system. A command meant for other hosts is dropped
    // without being counted.
    if (!packet.hosts.empty() && !MyHostMatches(packet.hosts, m_hostName, GetLocalSystems())) {
        return;
    }
    stats.pktZUVCommand++;
    CommandManager::INSTANCE.run(packet.command, packet.args);
}

// Checks a sync packet step by step, notes its sender as the master and passes it to the open,
// start, stop or sync method for its file type. On a remote this is the way from the network to
// the player.
void MultiSync::ProcessSyncPacket(const uint8_t* data, size_t length, MultiSyncStats& stats) {
    SyncPacket packet;
    if (ControlPacketDataLength(data) <= 10) {
        rejectPacket("Error: Invalid length of received sync packet\n", data, length, &stats);
        return;
    }
    if (!ReadSyncPacket(data, length, packet)) {
        rejectPacket("Error: Received sync packet whose file name does not end\n", data, length, &stats);
        return;
    }
    // The name goes to the player as a file in its own directory.
    if (!IsSafeSyncFilename(packet.filename)) {
        rejectPacket("Error: Refusing sync packet for file '" + packet.filename + "'\n", data, length, &stats);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_statsLock);
        // Set before the file type and action are looked at, so a packet with an unknown one still
        // names the master. A packet from this machine carries an empty address here.
        m_lastMasterIP = stats.sourceIP;
    }
    // A damaged float may be NaN or infinite, which could not be rounded to a frame later on; it
    // counts as zero seconds.
    float seconds = std::isfinite(packet.secondsElapsed) ? packet.secondsElapsed : 0.0f;
    LogDebug(VB_SYNC,
             "ProcessSyncPacket()   filename: %s    type: %d   filetype: %d   frameNumber: %d   secondsElapsed: "
             "%0.2f\n",
             packet.filename.c_str(), packet.action, packet.fileType, (int)packet.frameNumber, seconds);
    if (packet.action == SYNC_PKT_SYNC) {
        // With an offset of -0.25 a packet at 10.0 seconds becomes 10.25. A positive offset could
        // lead to before the start of the file, hence the floor at zero.
        seconds = std::max(0.0f, seconds - m_remoteOffset);
    }
    // The wire value is unsigned: 4000000000 would turn negative as an int and is held at
    // 2147483647 instead.
    const int frame = (int)std::min<uint32_t>(packet.frameNumber, INT_MAX);
    const std::string& name = packet.filename;
    // A sequence and a media file take the same four actions, each counted
    // apart.
    struct FileActions {
        // Pointers to members let one switch serve both file types: each table pairs the four
        // methods with their four counters, and the order of the entries must match this
        // declaration.
        void (MultiSync::*open)(const std::string&);
        void (MultiSync::*start)(const std::string&);
        void (MultiSync::*stop)(const std::string&);
        void (MultiSync::*sync)(const std::string&, int, float);
        std::atomic<uint32_t> MultiSyncStats::*opened;
        std::atomic<uint32_t> MultiSyncStats::*started;
        std::atomic<uint32_t> MultiSyncStats::*stopped;
        std::atomic<uint32_t> MultiSyncStats::*synced;
    };
    static const FileActions sequenceActions{
        &MultiSync::OpenSyncedSequence,  &MultiSync::StartSyncedSequence, &MultiSync::StopSyncedSequence,
        &MultiSync::SyncSyncedSequence,  &MultiSyncStats::pktSyncSeqOpen, &MultiSyncStats::pktSyncSeqStart,
        &MultiSyncStats::pktSyncSeqStop, &MultiSyncStats::pktSyncSeqSync,
    };
    static const FileActions mediaActions{
        &MultiSync::OpenSyncedMedia,     &MultiSync::StartSyncedMedia,    &MultiSync::StopSyncedMedia,
        &MultiSync::SyncSyncedMedia,     &MultiSyncStats::pktSyncMedOpen, &MultiSyncStats::pktSyncMedStart,
        &MultiSyncStats::pktSyncMedStop, &MultiSyncStats::pktSyncMedSync,
    };
    const FileActions* actions = packet.fileType == SYNC_FILE_SEQ     ? &sequenceActions
                                 : packet.fileType == SYNC_FILE_MEDIA ? &mediaActions
                                                                      : nullptr;
    // A file type without a table is ignored and not counted.
    if (!actions) {
        return;
    }
    switch (packet.action) {
    case SYNC_PKT_START:
        (this->*actions->start)(name);
        (stats.*actions->started)++;
        break;
    case SYNC_PKT_STOP:
        (this->*actions->stop)(name);
        (stats.*actions->stopped)++;
        break;
    case SYNC_PKT_SYNC:
        (this->*actions->sync)(name, frame, seconds);
        (stats.*actions->synced)++;
        break;
    case SYNC_PKT_OPEN:
        (this->*actions->open)(name);
        (stats.*actions->opened)++;
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- statistics

Json::Value MultiSync::GetSyncStats() {
    Json::Value result(Json::objectValue);
    Json::Value systems(Json::arrayValue);
    std::string master;
    {
        std::lock_guard<std::recursive_mutex> lock(m_statsLock);
        for (const auto& [ip, record] : m_syncStats) {
            systems.append(record->toJSON());
        }
        master = m_lastMasterIP;
    }
    result["systems"] = systems;
    result["masterIP"] = master;
    // Looked up after the statistics lock is released, because hostnameForAddress takes the
    // systems lock and the two must not be nested in this order.
    result["masterHostname"] = hostnameForAddress(master);
    return result;
}

// Drops the records but keeps the last master's address.
void MultiSync::ResetSyncStats() {
    std::lock_guard<std::recursive_mutex> lock(m_statsLock);
    m_syncStats.clear();
}

std::string MultiSync::GetLastMasterIP() {
    std::lock_guard<std::recursive_mutex> lock(m_statsLock);
    return m_lastMasterIP;
}

// ---------------------------------------------------------------- following

void MultiSync::noteFallback(const std::string& filename) {
    // Called after an open or start: if the fallback is what got loaded, the name that was asked
    // for is remembered. A request for the fallback itself is not recorded, since nothing is being
    // replaced.
    if (filename != FALLBACK_SEQUENCE && sequence && sequence->GetSequenceName() == FALLBACK_SEQUENCE) {
        std::lock_guard<std::mutex> lock(m_fallbackLock);
        m_fallbackFor = filename;
    }
}

// True while the fallback runs in place of exactly this file. If it was loaded for "a.vseq", sync
// packets for "b.vseq" do not steer it.
bool MultiSync::fallbackStandsInFor(const std::string& filename) {
    if (!sequence || !sequence->IsSequenceRunning(FALLBACK_SEQUENCE)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_fallbackLock);
    return !m_fallbackFor.empty() && m_fallbackFor == filename;
}

void MultiSync::OpenSyncedSequence(const std::string& filename) {
    LogDebug(VB_SYNC, "OpenSyncedSequence(%s)\n", filename.c_str());
    // Done before the open so that the position of an earlier sequence is not applied to the new
    // one.
    ResetMasterPosition();
    if (sequence) {
        sequence->OpenSequenceFile(filename, 0, -1);
        noteFallback(filename);
    }
}

void MultiSync::StartSyncedSequence(const std::string& filename) {
    LogDebug(VB_SYNC, "StartSyncedSequence(%s)\n", filename.c_str());
    ResetMasterPosition();
    // A repeated start packet must not throw a running sequence back to frame 0, and a running
    // fallback is left to play on.
    if (sequence && !sequence->IsSequenceRunning(filename) && !sequence->IsSequenceRunning(FALLBACK_SEQUENCE)) {
        sequence->StartSequence(filename, 0);
        noteFallback(filename);
    }
}

void MultiSync::StopSyncedSequence(const std::string& filename) {
    LogDebug(VB_SYNC, "StopSyncedSequence(%s)\n", filename.c_str());
    if (sequence) {
        sequence->CloseIfOpen(filename);
    }
}

// Brings the local sequence in step with the master: starts it if needed, works out the master's
// place in local frames and hands that on with the time it was valid. Both received sync packets
// and SyncPlaylistToMS come through here.
void MultiSync::SyncSyncedSequence(const std::string& filename, int frameNumber, float secondsElapsed) {
    LogExcess(VB_SYNC, "SyncSyncedSequence('%s', %d, %.2f)\n", filename.c_str(), frameNumber, secondsElapsed);
    if (!sequence) {
        return;
    }
    // A remote that missed the open and start joins at the master's frame.
    if (!sequence->IsSequenceRunning(filename) && !sequence->IsSequenceRunning(FALLBACK_SEQUENCE)) {
        sequence->StartSequence(filename, frameNumber);
        noteFallback(filename);
    }
    // A remote without the master's sequence plays its fallback in step
    // with the master's frames, in the fallback's own loop; its output would
    // otherwise wait for a master position that never comes.
    const bool standIn = !sequence->IsSequenceRunning(filename) && fallbackStandsInFor(filename);
    // The start above may have failed, or another file's fallback may be running; then there is
    // nothing to steer.
    if (!standIn && !sequence->IsSequenceRunning(filename)) {
        return;
    }
    int64_t masterFrame = frameNumber;
    // The master's place in frames, with the part of a frame a remote offset adds.
    double exactFrames = (double)frameNumber;
    const int stepTime = sequence->GetSequenceStepTime();
    // The seconds win over the frame number because they carry the remote offset and do not depend
    // on the master's frame length. At a step of 25 ms, 10.26 seconds give 410.4 frames:
    // masterFrame is 410 and exactFrames keeps 410.4. At or near zero seconds the frame number is
    // used.
    if (secondsElapsed > 0.0001f && stepTime > 0) {
        exactFrames = (double)secondsElapsed * 1000.0 / (double)stepTime;
        const double frames = std::round(exactFrames);
        // Held at INT_MAX because the frame is passed on as an int below.
        masterFrame = frames >= (double)INT_MAX ? INT_MAX : (int64_t)frames;
    }
    const int frameCount = sequence->GetSequenceFrameCount();
    // Has to come before the modulo, which would leave a negative frame negative.
    if (masterFrame < 0) {
        LogDebug(VB_SYNC, "Ignoring master frame %lld of %s\n", (long long)masterFrame, filename.c_str());
        return;
    }
    if (standIn && frameCount > 0) {
        // Wraps the master's place into the fallback's loop: with 400 frames, master frame 1010
        // plays as 210 and an exact 1010.4 as 210.4.
        masterFrame %= frameCount;
        exactFrames = std::fmod(exactFrames, (double)frameCount);
    } else if (frameCount > 0 && masterFrame >= frameCount) {
        // Not a place in this sequence (a damaged or hostile packet): the
        // jump there would run off the end of the file.
        LogDebug(VB_SYNC, "Ignoring master frame %lld past the end of %s (%d frames)\n", (long long)masterFrame,
                 filename.c_str(), frameCount);
        return;
    }
    // Without a step time a frame cannot be turned into a time, so just the frame number is passed
    // on.
    if (stepTime <= 0) {
        UpdateMasterPosition((int)masterFrame);
        return;
    }
    // An empty arrival time means the call did not come from a received packet.
    const auto arrival =
        m_packetArrival == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : m_packetArrival;
    // The position is in microseconds and comes from the unrounded frames, so the part of a frame
    // survives: 410.4 * 25 * 1000 = 10260000.
    FollowMasterPosition((int)masterFrame, (int64_t)std::llround(exactFrames * stepTime * 1000.0), arrival);
}

void MultiSync::OpenSyncedMedia(const std::string& filename) {
    LogDebug(VB_SYNC, "OpenSyncedMedia(%s)\n", filename.c_str());
    std::string current;
    {
        // The name is copied under the lock and the lock released before CloseMediaOutput is
        // called, so that call does not run with it held. The other media methods do the same.
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        if (mediaOutput) {
            current = mediaOutput->m_mediaFile;
        }
    }
    // Closes whatever is open, even if it is the same file, so an open packet begins afresh.
    if (!current.empty()) {
        LogDebug(VB_SYNC, "Start media %s received while playing media %s\n", filename.c_str(), current.c_str());
        CloseMediaOutput();
    }
    OpenRemoteMedia(filename.c_str());
}

void MultiSync::StartSyncedMedia(const std::string& filename) {
    LogDebug(VB_SYNC, "StartSyncedMedia(%s)\n", filename.c_str());
    StartRemoteMedia(filename.c_str());
}

void MultiSync::StopSyncedMedia(const std::string& filename) {
    LogDebug(VB_SYNC, "StopSyncedMedia(%s)\n", filename.c_str());
    std::string current;
    {
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        if (mediaOutput) {
            current = mediaOutput->m_mediaFile;
        }
    }
    // A stop for some other file leaves the running media alone.
    if (!current.empty() && MatchesRunningMediaFilename(filename.c_str())) {
        LogDebug(VB_SYNC, "Stopping synced media: %s\n", current.c_str());
        CloseMediaOutput();
    }
}

void MultiSync::SyncSyncedMedia(const std::string& filename, int frameNumber, float secondsElapsed) {
    LogExcess(VB_SYNC, "SyncSyncedMedia('%s', %d, %.2f)\n", filename.c_str(), frameNumber, secondsElapsed);
    // Media follow the master by time; the frame number appears in the log line above and nowhere
    // else.
    UpdateMasterMediaPosition(filename.c_str(), secondsElapsed);
}

// Closes the sequence and any media whatever their names, unlike the two stop methods, which act
// for one file.
void MultiSync::SyncStopAll() {
    LogDebug(VB_SYNC, "SyncStopAll()\n");
    if (sequence) {
        sequence->CloseSequenceFile();
    }
    bool open;
    {
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        open = mediaOutput != nullptr;
    }
    if (open) {
        CloseMediaOutput();
    }
}

// A position of -1 asks the overload below to find the entry from the time.
void MultiSync::SyncPlaylistToMS(uint64_t ms, const std::string& pl, bool sendSyncPackets) {
    SyncPlaylistToMS(ms, -1, pl, sendSyncPackets);
}

// Moves the player to a time within a playlist: loads the list if needed, finds the entry, then
// brings its sequence and its media there one after the other. With sendSyncPackets set, each
// local step is also announced, so remotes go through the same open, start and sync.
void MultiSync::SyncPlaylistToMS(uint64_t ms, int pos, const std::string& pl, bool sendSyncPackets) {
    if (Player::INSTANCE.GetPlaylistName() != pl) {
        // An empty name that differs from the current playlist gives nothing to load.
        if (pl.empty()) {
            return;
        }
        Player::INSTANCE.Load(pl);
    }
    if (pos == -1) {
        pos = Player::INSTANCE.FindPosForMS(ms);
    }
    // 0 stands for no entry, whether it was passed in or came from the lookup.
    if (pos == 0) {
        return;
    }
    if (sendSyncPackets && !m_controlOpen) {
        OpenControlSockets();
    }
    std::string seqName;
    std::string mediaName;
    Player::INSTANCE.GetFilenamesForPos(pos, seqName, mediaName);
    const float seconds = (float)ms / 1000.0f;

    if (!seqName.empty() && sequence) {
        // At least 1, because the step time is a divisor below and may be 0.
        const int stepTime = std::max(1, sequence->GetSequenceStepTime());
        // The right sequence is already running, so its position is corrected without a restart.
        // At a 50 ms step, 65000 ms is frame 1300.
        if (sequence->IsSequenceRunning(seqName)) {
            const int frame = (int)(ms / (uint64_t)stepTime);
            SyncSyncedSequence(seqName, frame, seconds);
            if (sendSyncPackets) {
                SendSeqSyncPacket(seqName, frame, seconds);
            }
        } else {
            // Copied before the close, since the stop packet must name the old sequence.
            const std::string running = sequence->GetSequenceName();
            if (sequence->IsSequenceRunning() && !running.empty()) {
                if (sendSyncPackets) {
                    SendSeqSyncStopPacket(running);
                }
                sequence->CloseSequenceFile();
            }
            ResetMasterPosition();
            sequence->OpenSequenceFile(seqName, 0, -1);
            if (sendSyncPackets) {
                SendSeqOpenPacket(seqName);
            }
            // Read again after the open because the new file may have another step time: 10000 ms
            // is frame 400 at 25 ms but frame 200 at 50 ms.
            const int openedStep = std::max(1, sequence->GetSequenceStepTime());
            sequence->StartSequence(seqName, (int)(ms / (uint64_t)openedStep));
            if (sendSyncPackets) {
                SendSeqSyncStartPacket(seqName);
            }
        }
    }
    if (!mediaName.empty()) {
        std::string current;
        {
            std::lock_guard<std::mutex> lock(mediaOutputLock);
            if (mediaOutput) {
                current = mediaOutput->m_mediaFile;
            }
        }
        // Other media playing: stop it first, as the sequence step does, so
        // the entry's own media is opened and started below.
        if (!current.empty() && !MatchesRunningMediaFilename(mediaName.c_str())) {
            CloseMediaOutput();
            if (sendSyncPackets) {
                SendMediaSyncStopPacket(current);
            }
            current.clear();
        }
        // Either nothing was playing or the other media was just closed. Matching media that
        // already runs skips this and just has its position updated.
        if (current.empty()) {
            OpenSyncedMedia(mediaName);
            if (sendSyncPackets) {
                SendMediaOpenPacket(mediaName);
            }
            StartSyncedMedia(mediaName);
            if (sendSyncPackets) {
                SendMediaSyncStartPacket(mediaName);
            }
        }
        // Needed for freshly started media as well, because the open and start calls above do not
        // carry the time to join at.
        UpdateMasterMediaPosition(mediaName.c_str(), seconds);
        if (sendSyncPackets) {
            SendMediaSyncPacket(mediaName, seconds);
        }
    }
}
