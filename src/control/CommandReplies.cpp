#include "CommandReplies.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>
#include <utility>

#include "MonotonicTime.h"
#include "PresetOutcome.h"
#include "common.h"
#include "log.h"

namespace {

// Replies one client may have waiting behind a preset's outcome; beyond
// them its oldest goes at once with what is known, so that a client that
// never stops asking cannot pile them up while a preset holds its first.
constexpr std::size_t MAX_WAITING_REPLIES = 64;
// A client whose own queue has taken nothing for this long, or that leaves
// this many replies untaken, reads no more: it is dropped with its replies.
constexpr int64_t STALLED_CLIENT_MS = 5000;
constexpr std::size_t MAX_UNTAKEN_REPLIES = 1024;
// How long a dropped client is remembered as such, and how many are: while
// it is, its replies go only if its queue takes them at once, so that a
// client that goes on asking without reading is not queued again, and its
// drop is told at most once a minute.
constexpr int64_t DROPPED_MEMORY_MS = 60000;
constexpr std::size_t MAX_REMEMBERED_DROPS = 4096;
// Refusals that no wake tells the end of (the daemon's socket is full, or
// the client has no socket of its own that could be watched) are looked at
// again after this long, twice as long each time nothing was taken, up to
// a second.
constexpr int64_t FIRST_POLL_MS = 10;
constexpr int64_t LONGEST_POLL_MS = 1000;
// At a stop they are looked at this often.
constexpr int64_t STOP_POLL_MS = 10;
// Memory freed from waiting replies goes back to the system once this much
// has been freed (it was taken in a burst the system may want back).
constexpr std::size_t TRIM_AFTER_BYTES = 1 << 20;
constexpr std::size_t TRIM_WHEN_ALL_GONE_BYTES = 64 << 10;

// What the replies waiting cost, as counted against their bound: the
// strings' heap blocks with their bookkeeping, each reply's place in its
// queue, and what a client's entry takes (its node in the table and a
// queue's first block).
constexpr std::size_t BLOCK_OVERHEAD = 16;
constexpr std::size_t SHORT_STRING = 15; // kept inside the string itself
constexpr std::size_t QUEUE_START = 8 * sizeof(void*) + 512 + 2 * BLOCK_OVERHEAD;
// A dropped client remembered: its node in the table.
constexpr std::size_t DROPPED_RECORD = sizeof(std::string) + 2 * sizeof(int64_t) + 2 * sizeof(void*) + BLOCK_OVERHEAD;

std::size_t heapBytes(const std::string& s) {
    return s.capacity() > SHORT_STRING ? s.capacity() + 1 + BLOCK_OVERHEAD : 0;
}

// Deadlines of the drops fall on whole seconds of the monotonic clock, so
// that many clients refused within a second are looked at in one wake.
int64_t wholeSecondFrom(int64_t ms) {
    return (ms + 999) / 1000 * 1000;
}

// A reply as it is sent: one line that the utility and scripts split at
// commas, whatever it repeats of the request or of a file's name. Only its
// own final line end ends it; control characters before it are escaped.
std::string replyLine(std::string_view reply) {
    const bool lineEnd = !reply.empty() && reply.back() == '\n';
    if (lineEnd) {
        reply.remove_suffix(1);
    }
    std::string line = EscapeAnswer(reply);
    if (lineEnd) {
        line += '\n';
    }
    return line;
}

void giveMemoryBack() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace

bool CommandReplies::QueuedReply::ready(int64_t now) const {
    return !deferred.outcome || dueMS <= now || deferred.outcome->Decided();
}

CommandReplies::CommandReplies(int daemonSocket, std::size_t replySockets) :
    m_daemonSocket(daemonSocket),
    m_shares(daemonSocket),
    m_sockets(replySockets,
              [this](const ClientAddress& client) {
                  // Its socket was closed to make room: it is polled.
                  auto it = m_clients.find(client.key());
                  if (it != m_clients.end() && it->second.refusedSinceMS != NEVER) {
                      it->second.polled = true;
                      schedulePoll(MonotonicMS());
                  }
              }),
    m_pollIntervalMS(FIRST_POLL_MS) {
    socklen_t size = sizeof(m_daemonSendBuffer);
    if (getsockopt(daemonSocket, SOL_SOCKET, SO_SNDBUF, &m_daemonSendBuffer, &size) != 0) {
        m_daemonSendBuffer = 0;
    }
}

CommandReplies::~CommandReplies() = default;

void CommandReplies::TakeWakes() {
    m_sockets.TakeWoken([this](const ClientAddress& client) {
        auto it = m_clients.find(client.key());
        if (it != m_clients.end()) {
            it->second.woken = true;
        }
    });
}

// True when the daemon's socket may send nothing more now: its clients hold
// as many unread replies as its send buffer takes. Only the main loop sends
// on it, so the buffer fills no further between this and a send.
bool CommandReplies::daemonSocketFull() const {
    int queued = 0;
    return m_daemonSendBuffer > 0 && ioctl(m_daemonSocket, SIOCOUTQ, &queued) == 0 && queued >= m_daemonSendBuffer;
}

CommandReplies::Sent CommandReplies::deliverFromDaemonSocket(const std::string& line, const ClientAddress& client,
                                                             int& error) {
    Sent sent{ Delivery::Taken, false };
    if (m_daemonSocketFull) {
        error = EAGAIN;
        sent.delivery = Delivery::Refused;
        return sent;
    }
    ReachableAddress address;
    switch (address.Open(client)) {
    case ReachableAddress::Result::Ready:
        break;
    case ReachableAddress::Result::Busy:
        error = errno;
        sent.delivery = Delivery::Refused;
        return sent;
    case ReachableAddress::Result::Gone:
        error = ENOENT;
        sent.delivery = Delivery::Gone;
        return sent;
    }
    if (!m_shares.MayTake(client)) {
        error = EAGAIN;
        sent.delivery = Delivery::Unread;
        return sent;
    }
    const auto send = [&] {
        return sendto(m_daemonSocket, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL, address.address(),
                      address.length());
    };
    ssize_t n = send();
    error = n < 0 ? errno : 0;
    if (n < 0 && error == EAGAIN) {
        // Whose doing: a full send buffer refuses every client. Once it has
        // room, a refusal can only be the client's full queue (or the reply
        // is taken, when the buffer had filled up only for a moment).
        if (daemonSocketFull()) {
            m_daemonSocketFull = true;
            sent.delivery = Delivery::Refused;
            return sent;
        }
        n = send();
        error = n < 0 ? errno : 0;
        if (n < 0 && error == EAGAIN) {
            sent.delivery = Delivery::Unread;
            return sent;
        }
    }
    if (n >= 0) {
        m_shares.Sent(client, line.size());
        return sent;
    }
    switch (error) {
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
        sent.delivery = Delivery::Refused;
        break;
    case EMSGSIZE:
        sent.delivery = Delivery::Unsendable;
        break;
    default:
        // ECONNREFUSED, ENOENT, EPERM (its socket talks to another)...
        sent.delivery = Delivery::Gone;
        break;
    }
    return sent;
}

CommandReplies::Sent CommandReplies::deliver(const std::string& reply, const std::string& word,
                                             const ClientAddress& client) {
    const std::string line = replyLine(reply);
    int error = 0;
    Sent sent{ Delivery::Taken, true };
    switch (m_sockets.Send(client, line, error)) {
    case ReplySockets::Outcome::Sent:
        break;
    case ReplySockets::Outcome::Full:
        sent.delivery = Delivery::Unread;
        break;
    case ReplySockets::Outcome::Busy:
        sent.delivery = Delivery::Refused;
        break;
    case ReplySockets::Outcome::TooLong:
        sent.delivery = Delivery::Unsendable;
        break;
    case ReplySockets::Outcome::Gone:
        sent.delivery = Delivery::Gone;
        break;
    case ReplySockets::Outcome::FromDaemonSocket:
        sent = deliverFromDaemonSocket(line, client, error);
        break;
    }
    if (WillLog(LOG_DEBUG, VB_COMMAND)) {
        // The reply ends the line; what it repeats of the request stays inside it.
        std::string_view text(reply);
        const bool lineEnd = !text.empty() && text.back() == '\n';
        if (lineEnd) {
            text.remove_suffix(1);
        }
        const long bytes = sent.delivery == Delivery::Taken ? (long)line.size() : -1L;
        LogDebug(VB_COMMAND, LogExcerpt(word) + " - (" + std::to_string(bytes) + " " + std::to_string(error) + " " +
                                 strerror(error) + ") " + LogExcerpt(text) + (lineEnd ? "\n" : ""));
    }
    if (sent.delivery == Delivery::Unsendable) {
        LogWarn(VB_COMMAND, "Command socket reply to " + LogExcerpt(word) + " of " + std::to_string(line.size()) +
                                " bytes cannot be sent: " + strerror(error) + "\n");
    }
    return sent;
}

void CommandReplies::push(Client& c, QueuedReply reply) {
    reply.cost = sizeof(QueuedReply) + heapBytes(reply.word) + heapBytes(reply.text);
    c.bytes += reply.cost;
    m_bytes += reply.cost;
    c.replies.push_back(std::move(reply));
}

void CommandReplies::pop(Client& c) {
    const std::size_t cost = c.replies.front().cost;
    c.bytes -= cost;
    m_bytes -= cost;
    m_freedSinceTrim += cost;
    c.replies.pop_front();
    if (c.replies.empty()) {
        m_emptied = true;
    }
}

void CommandReplies::schedulePoll(int64_t now) {
    if (m_pollAtMS == NEVER) {
        m_pollAtMS = now + m_pollIntervalMS;
    }
}

// Drops what waits for the client, with one line that says why (a warning
// unless it has gone: nothing is lost then that anyone could read).
void CommandReplies::drop(const std::string& key, Client& c, const std::string& why, bool warn, int64_t now) {
    const std::string line = "Command socket client " + ClientAddress(key).name() + " " + why +
                             "; its replies are dropped (" + std::to_string(c.replies.size()) + " waiting)\n";
    bool remembered = false;
    auto known = warn ? m_dropped.find(key) : m_dropped.end();
    if (known != m_dropped.end() && now - known->second.atMS < DROPPED_MEMORY_MS) {
        // Told within the minute (it read for a while since): not again.
        LogDebug(VB_COMMAND, line);
        known->second.answered = false;
    } else if (warn) {
        if (m_dropped.size() >= MAX_REMEMBERED_DROPS) {
            std::erase_if(m_dropped, [now](const auto& d) { return now - d.second.atMS >= DROPPED_MEMORY_MS; });
        }
        remembered = m_dropped.size() < MAX_REMEMBERED_DROPS;
        if (remembered) {
            LogWarn(VB_COMMAND, line);
        } else {
            // Named once a minute each, as many as are remembered; the
            // others are counted.
            ++m_unnamedDrops;
            tellUnnamedDrops(now);
        }
    } else {
        LogDebug(VB_COMMAND, line);
    }
    m_bytes -= c.bytes;
    m_freedSinceTrim += c.bytes;
    c.bytes = 0;
    std::deque<QueuedReply>().swap(c.replies);
    c.refusedSinceMS = NEVER;
    c.stalledSinceMS = NEVER;
    c.polled = false;
    c.woken = false;
    m_emptied = true;
    if (remembered) {
        m_dropped[key] = DroppedClient{ now, false };
        if (m_forgetDroppedAtMS == NEVER) {
            m_forgetDroppedAtMS = now + DROPPED_MEMORY_MS;
        }
    }
}

void CommandReplies::tellUnnamedDrops(int64_t now) {
    if (m_unnamedDrops == 0 || (m_unnamedToldAtMS != NEVER && now - m_unnamedToldAtMS < DROPPED_MEMORY_MS)) {
        return;
    }
    LogWarn(VB_COMMAND, std::to_string(m_unnamedDrops) +
                            " more command socket clients took no replies and were dropped with them, beyond the " +
                            std::to_string(MAX_REMEMBERED_DROPS) + " named once a minute\n");
    m_unnamedDrops = 0;
    m_unnamedToldAtMS = now;
}

void CommandReplies::NotAnswered(const std::string& word, const ClientAddress& client, SenderRefusal why) {
    const std::string line = "Command socket client " + client.name() + " is not answered: " + RefusalReason(why) +
                             " (" + LogExcerpt(word) + ")\n";
    const int64_t now = MonotonicMS();
    // Whoever makes such an address can make many: the warning is given
    // once a minute, and the rest are debug lines.
    if (why != SenderRefusal::Gone && (m_refusalToldAtMS == NEVER || now - m_refusalToldAtMS >= DROPPED_MEMORY_MS)) {
        m_refusalToldAtMS = now;
        LogWarn(VB_COMMAND, line);
    } else {
        LogDebug(VB_COMMAND, line);
    }
}

bool CommandReplies::refused(const std::string& key, Client& c, const Sent& sent, int64_t now) {
    if (c.refusedSinceMS == NEVER) {
        c.refusedSinceMS = now;
    }
    const bool own = sent.delivery == Delivery::Unread;
    if (own) {
        if (c.stalledSinceMS == NEVER) {
            c.stalledSinceMS = now;
        }
        c.polled = !(sent.ownSocket && m_sockets.Watch(ClientAddress(key)));
    } else {
        // A full daemon socket is no client's doing: the clock starts anew
        // when its own queue refuses.
        c.stalledSinceMS = NEVER;
        c.polled = true;
    }
    if (c.polled) {
        schedulePoll(now);
    }
    if (c.replies.size() > MAX_UNTAKEN_REPLIES) {
        drop(key, c, "has left " + std::to_string(c.replies.size()) + " replies untaken", true, now);
        return false;
    }
    if (own && now - c.stalledSinceMS >= STALLED_CLIENT_MS) {
        drop(key, c, "has taken no reply for " + std::to_string(STALLED_CLIENT_MS / 1000) + " s", true, now);
        return false;
    }
    return true;
}

bool CommandReplies::serve(const std::string& key, Client& c, bool all, int64_t now) {
    while (!c.replies.empty() && (all || c.replies.size() > MAX_WAITING_REPLIES || c.replies.front().ready(now))) {
        const QueuedReply& r = c.replies.front();
        const std::string text =
            r.deferred.outcome && r.deferred.text ? r.deferred.text(r.deferred.mode, *r.deferred.outcome) : r.text;
        const Sent sent = deliver(text, r.word, ClientAddress(key));
        switch (sent.delivery) {
        case Delivery::Taken:
            c.readWhileWaiting = c.readWhileWaiting || c.refusedSinceMS != NEVER;
            c.refusedSinceMS = NEVER;
            c.stalledSinceMS = NEVER;
            c.polled = false;
            ++m_taken;
            [[fallthrough]];
        case Delivery::Unsendable:
            pop(c);
            break;
        case Delivery::Gone:
            drop(key, c, "has gone", false, now);
            return false;
        case Delivery::Refused:
        case Delivery::Unread:
            return refused(key, c, sent, now);
        }
    }
    return true;
}

// The client dropped is the one holding the most among those whose queues
// refuse their replies and that have taken none since they began to: a
// client that reads, however slowly, is not what fills the bound, nor is
// one whose replies wait for a preset's outcome.
void CommandReplies::keepWithinBound(int64_t now) {
    while (m_bytes > MAX_WAITING_BYTES) {
        auto most = m_clients.end();
        const auto before = [](const Client& a, const Client& b) {
            return std::make_tuple(a.refusedSinceMS != NEVER, !a.readWhileWaiting, a.bytes) >
                   std::make_tuple(b.refusedSinceMS != NEVER, !b.readWhileWaiting, b.bytes);
        };
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            if (!it->second.replies.empty() && (most == m_clients.end() || before(it->second, most->second))) {
                most = it;
            }
        }
        if (most == m_clients.end()) {
            break;
        }
        drop(most->first, most->second,
             "holds the most when the replies waiting for all clients reached their bound of " +
                 std::to_string(MAX_WAITING_BYTES >> 20) + " MB",
             true, now);
    }
}

void CommandReplies::tidy(int64_t now) {
    if (m_emptied) {
        m_emptied = false;
        bool polled = false;
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (it->second.replies.empty()) {
                m_bytes -= it->second.bytes;
                m_freedSinceTrim += it->second.bytes;
                it = m_clients.erase(it);
            } else {
                polled = polled || it->second.polled;
                ++it;
            }
        }
        if (m_clients.empty()) {
            // Its buckets too.
            std::unordered_map<std::string, Client>().swap(m_clients);
        }
        if (!polled) {
            m_pollAtMS = NEVER;
            m_pollIntervalMS = FIRST_POLL_MS;
        }
    }
    tellUnnamedDrops(now);
    if (m_forgetDroppedAtMS != NEVER && now >= m_forgetDroppedAtMS) {
        std::erase_if(m_dropped, [this, now](const auto& d) {
            if (now - d.second.atMS < DROPPED_MEMORY_MS) {
                return false;
            }
            m_freedSinceTrim += DROPPED_RECORD + heapBytes(d.first);
            return true;
        });
        m_forgetDroppedAtMS = NEVER;
        for (const auto& d : m_dropped) {
            m_forgetDroppedAtMS = std::min(m_forgetDroppedAtMS == NEVER ? INT64_MAX : m_forgetDroppedAtMS,
                                           d.second.atMS + DROPPED_MEMORY_MS);
        }
        if (m_dropped.empty()) {
            std::unordered_map<std::string, DroppedClient>().swap(m_dropped);
        }
    }
    // Small blocks freed among others still in use free no page: once
    // nothing waits, what was freed since goes back too (and again once the
    // dropped clients are forgotten).
    if (m_freedSinceTrim >= TRIM_AFTER_BYTES || (m_clients.empty() && m_freedSinceTrim >= TRIM_WHEN_ALL_GONE_BYTES)) {
        m_freedSinceTrim = 0;
        giveMemoryBack();
    }
}

bool CommandReplies::anyWaiting() const {
    return std::any_of(m_clients.begin(), m_clients.end(), [](const auto& c) { return !c.second.replies.empty(); });
}

void CommandReplies::Reply(std::string text, DeferredReply deferred, const std::string& word,
                           const ClientAddress& client) {
    if (!client.answerable()) {
        LogDebug(VB_COMMAND, LogExcerpt(word) + " - no reply: the sender's socket has no address\n");
        return;
    }
    const int64_t now = MonotonicMS();
    m_daemonSocketFull = false;
    const std::string& key = client.key();
    auto dropped = m_dropped.find(key);
    if (dropped != m_dropped.end()) {
        if (now - dropped->second.atMS >= DROPPED_MEMORY_MS) {
            m_dropped.erase(dropped);
        } else if (!dropped->second.answered && !deferred.outcome) {
            if (deliver(text, word, client).delivery == Delivery::Taken) {
                dropped->second.answered = true; // it reads again
            }
            return;
        } else {
            dropped->second.answered = true; // a new trigger: its outcome is waited for anew
        }
    }
    auto it = m_clients.find(key);
    if (it == m_clients.end() && !deferred.outcome) {
        // Nothing waits for the client: the reply goes now, or starts its
        // queue.
        const Sent sent = deliver(text, word, client);
        if (sent.delivery == Delivery::Taken || sent.delivery == Delivery::Unsendable ||
            sent.delivery == Delivery::Gone) {
            return;
        }
        it = newClient(key);
        push(it->second, QueuedReply{ word, std::move(text), {}, now, 0 });
        refused(key, it->second, sent, now);
    } else {
        if (it == m_clients.end()) {
            it = newClient(key);
        }
        Client& c = it->second;
        const bool waits = deferred.outcome != nullptr;
        push(c, QueuedReply{ word, waits ? std::string() : std::move(text), std::move(deferred),
                             now + PresetOutcome::ANSWER_WAIT.count(), 0 });
        if (c.refusedSinceMS == NEVER) {
            serve(key, c, false, now);
        } else if (c.replies.size() > MAX_UNTAKEN_REPLIES) {
            drop(key, c, "has left " + std::to_string(c.replies.size()) + " replies untaken", true, now);
        }
    }
    keepWithinBound(now);
    tidy(now);
}

std::unordered_map<std::string, CommandReplies::Client>::iterator CommandReplies::newClient(const std::string& key) {
    auto it = m_clients.try_emplace(key).first;
    it->second.bytes = sizeof(*it) + 2 * sizeof(void*) + BLOCK_OVERHEAD + QUEUE_START + heapBytes(key);
    m_bytes += it->second.bytes;
    return it;
}

void CommandReplies::SendDue() {
    const int64_t now = MonotonicMS();
    m_daemonSocketFull = false;
    if (!m_clients.empty()) {
        const bool pollDue = m_pollAtMS != NEVER && now >= m_pollAtMS;
        const uint64_t takenBefore = m_taken;
        for (auto& [key, c] : m_clients) {
            if (c.replies.empty()) {
                continue;
            }
            bool due = false;
            if (c.refusedSinceMS != NEVER) {
                due = c.woken || (pollDue && c.polled) ||
                      (c.stalledSinceMS != NEVER && now >= wholeSecondFrom(c.stalledSinceMS + STALLED_CLIENT_MS));
            } else {
                due = c.replies.size() > MAX_WAITING_REPLIES || c.replies.front().ready(now);
            }
            if (due) {
                c.woken = false;
                serve(key, c, false, now);
            }
        }
        if (pollDue) {
            m_pollIntervalMS = m_taken != takenBefore ? FIRST_POLL_MS : std::min(m_pollIntervalMS * 2, LONGEST_POLL_MS);
            m_pollAtMS = NEVER;
            if (std::any_of(m_clients.begin(), m_clients.end(),
                            [](const auto& c) { return !c.second.replies.empty() && c.second.polled; })) {
                m_pollAtMS = now + m_pollIntervalMS;
            }
        }
    }
    tidy(now);
}

void CommandReplies::sendEach(bool everyone, int64_t now) {
    m_daemonSocketFull = false;
    for (auto& [key, c] : m_clients) {
        // A client whose socket is watched has not read since it refused.
        if (c.replies.empty() || (!everyone && c.refusedSinceMS != NEVER && !c.woken && !c.polled)) {
            continue;
        }
        c.woken = false;
        serve(key, c, true, now);
    }
    tidy(now);
}

void CommandReplies::SendAllAtStop(int64_t waitMS, const std::string& why) {
    // The clients read while the stop goes on; the stop waits for them only
    // so long.
    const int64_t deadline = MonotonicMS() + waitMS;
    sendEach(true, MonotonicMS());
    for (int64_t now = MonotonicMS(); anyWaiting() && now < deadline; now = MonotonicMS()) {
        pollfd wake{ WakeDescriptor(), POLLIN, 0 };
        poll(&wake, WakeDescriptor() >= 0 ? 1 : 0, (int)std::min(STOP_POLL_MS, deadline - now));
        TakeWakes();
        sendEach(false, MonotonicMS());
    }
    const int64_t now = MonotonicMS();
    for (auto& [key, c] : m_clients) {
        if (!c.replies.empty()) {
            drop(key, c, why, true, now);
        }
    }
    tidy(now);
}

int64_t CommandReplies::UntilDueMS() const {
    const int64_t now = MonotonicMS();
    int64_t until = INT64_MAX;
    for (const auto& [key, c] : m_clients) {
        if (c.replies.empty()) {
            continue;
        }
        if (c.refusedSinceMS != NEVER) {
            if (c.woken) {
                return 0;
            }
            if (c.stalledSinceMS != NEVER) {
                until = std::min(until, wholeSecondFrom(c.stalledSinceMS + STALLED_CLIENT_MS) - now);
            }
            continue;
        }
        // Only the first of a client's replies can be waiting on its own; an
        // outcome that comes wakes the loop itself.
        const QueuedReply& first = c.replies.front();
        if (first.deferred.outcome) {
            until = std::min(until, first.dueMS - now);
        }
    }
    if (m_pollAtMS != NEVER) {
        until = std::min(until, m_pollAtMS - now);
    }
    if (m_forgetDroppedAtMS != NEVER) {
        until = std::min(until, wholeSecondFrom(m_forgetDroppedAtMS) - now);
    }
    if (m_unnamedDrops > 0) {
        until = std::min(until, wholeSecondFrom(m_unnamedToldAtMS + DROPPED_MEMORY_MS) - now);
    }
    return until == INT64_MAX ? until : std::max<int64_t>(0, until);
}
