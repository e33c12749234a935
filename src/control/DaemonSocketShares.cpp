#include "DaemonSocketShares.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "MonotonicTime.h"
#include "PeerSockets.h"
#include "log.h"

namespace {

// The kernel's list is asked for at most this often: a client at its share
// waits for the next look, which the refusal's own polling brings.
constexpr int64_t CENSUS_INTERVAL_MS = 10;
// Clients counted at most; beyond them a list is asked for, which forgets
// those that have closed their sockets.
constexpr std::size_t MAX_COUNTED = 4096;

// A listed socket, or a counted client, as the list names it: the inode of
// its socket file (low 32 bits), then its name.
std::string listedId(uint32_t inode, std::string_view name) {
    std::string id(reinterpret_cast<const char*>(&inode), sizeof(inode));
    id.append(name);
    return id;
}

// What a reply of this length takes of the daemon's socket at most: the
// kernel's buffer of the datagram, rounded up to its allocation, and its
// bookkeeping. Counted rather than measured, so that a reply costs no call
// to the kernel; more, not less, so that what may be left unread of the
// replies of no text is never overlooked for long (see census).
int64_t mostTaken(std::size_t length) {
    return 1024 + 2 * (int64_t)length;
}

} // namespace

DaemonSocketShares::DaemonSocketShares(int daemonSocket) : m_socket(daemonSocket) {
    struct stat st;
    if (fstat(daemonSocket, &st) == 0) {
        m_inode = (uint64_t)st.st_ino;
    }
}

int DaemonSocketShares::queued() const {
    int queued = 0;
    return ioctl(m_socket, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

DaemonSocketShares::Share* DaemonSocketShares::find(const ClientAddress& client) {
    auto it = m_shares.find(client.key());
    if (it == m_shares.end()) {
        return nullptr;
    }
    if (it->second.generation != m_generation) {
        // Counted before everything was read: nothing of it is unread.
        it->second = Share{ 0, 0, 0, m_generation };
    }
    return &it->second;
}

bool DaemonSocketShares::MayTake(const ClientAddress& client) {
    const Share* share = find(client);
    if (!share || share->replies < SHARE) {
        return true;
    }
    if (queued() == 0) {
        // Every reply the socket sent has been read: the counts start again
        // (each as it is next looked at).
        ++m_generation;
        return true;
    }
    const int64_t now = MonotonicMS();
    if (m_censusAtMS >= 0 && now - m_censusAtMS < CENSUS_INTERVAL_MS) {
        return false;
    }
    census();
    share = find(client);
    return !share || share->replies < SHARE;
}

void DaemonSocketShares::Sent(const ClientAddress& client, std::size_t length) {
    Share* share = find(client);
    if (!share) {
        if (m_shares.size() >= MAX_COUNTED) {
            const uint64_t now = m_generation;
            std::erase_if(m_shares, [now](const auto& s) { return s.second.generation != now; });
        }
        if (m_shares.size() >= MAX_COUNTED) {
            census();
        }
        if (m_shares.size() >= MAX_COUNTED) {
            // No list to tell: those below their share go first.
            std::erase_if(m_shares, [](const auto& s) { return s.second.replies < SHARE; });
        }
        share = &m_shares.try_emplace(client.key(), Share{ 0, 0, 0, m_generation }).first->second;
    }
    ++share->replies;
    share->empty += length == 0 ? 1 : 0;
    share->bytes += mostTaken(length);
}

void DaemonSocketShares::census() {
    m_censusAtMS = MonotonicMS();
    std::vector<PeerSocket> peers;
    if (!ListPeerSockets(m_inode, peers)) {
        if (!m_toldNoCensus) {
            m_toldNoCensus = true;
            LogWarn(VB_COMMAND, "The kernel does not list the sockets connected to the command socket (no UNIX "
                                "socket diagnostics): a client connected to it that has left some replies "
                                "unread gets more only once every reply the socket sent has been read\n");
        }
        return;
    }
    std::unordered_map<std::string, bool> holds;
    for (const PeerSocket& peer : peers) {
        holds[listedId(peer.fileInode, peer.name)] = peer.holdsUnread;
    }
    int64_t heldByHolders = 0;
    std::vector<Share*> readers;
    for (auto it = m_shares.begin(); it != m_shares.end();) {
        if (it->second.generation != m_generation) {
            it = m_shares.erase(it);
            continue;
        }
        const ClientAddress client(it->first);
        const std::string_view name = client.bytes().substr(std::min(client.bytes().size(), sizeof(sa_family_t)));
        auto listed = holds.find(listedId((uint32_t)client.inode(), name));
        if (listed == holds.end()) {
            // Closed (what it held is freed), or not connected to the
            // daemon's socket (its own queue bounds it).
            it = m_shares.erase(it);
            continue;
        }
        if (listed->second) {
            heldByHolders += it->second.bytes;
            it->second.replies = std::max(it->second.replies, SHARE);
        } else {
            readers.push_back(&it->second);
        }
        ++it;
    }
    // Unread replies of no text show nowhere but in what the socket holds
    // beyond what the clients that hold some may hold (counted high: the
    // empty ones can hide below that only so far).
    const bool emptyUnread = queued() > heldByHolders;
    for (Share* share : readers) {
        if (!emptyUnread || share->empty == 0) {
            *share = Share{ 0, 0, 0, m_generation };
        }
    }
}
