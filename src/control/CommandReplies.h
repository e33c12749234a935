#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ClientAddress.h"
#include "DaemonSocketShares.h"
#include "ReplySockets.h"

class PresetOutcome;

// A reply that waits for a preset's outcome: its text is made once that is
// known, or no longer waited for.
struct DeferredReply {
    int mode = 0;
    std::shared_ptr<PresetOutcome> outcome;
    std::string (*text)(int mode, const PresetOutcome& outcome) = nullptr;
};

// The command socket's replies on their way to the clients. Each client
// reads its replies in the order it asked: a reply waits behind one that
// waits for a preset's outcome, and behind one that the client's queue has
// refused, until the client takes it. Replies go from a socket of the
// daemon's own for each client (ReplySockets), so that a client that never
// reads costs only itself; a client whose queue is full is woken for when it
// reads, the others that wait are looked at again at most every second once
// nothing is taken, so that a loop at rest sleeps whatever waits.
//
// What waits is bounded: a client that takes nothing for 5 s while the
// refusal is its own, or that leaves 1024 replies untaken, is dropped with
// one warning line; so is the client that holds the most when all that
// waits reaches its bound (a few megabytes whatever the number of
// clients; among those whose queues refuse, one that has taken nothing
// since before one that reads, however slowly), and the memory goes back
// to the system. A dropped client is named at most once a minute; beyond
// the many that are remembered for that, the drops are counted and told in
// one line a minute. A client that has gone is dropped with a debug line.
//
// Main thread only.
class CommandReplies {
public:
    // Replies to clients that must be answered from the daemon's socket go
    // from `daemonSocket` (the caller's); at most `replySockets` others are
    // kept open.
    CommandReplies(int daemonSocket, std::size_t replySockets);
    ~CommandReplies();
    CommandReplies(const CommandReplies&) = delete;
    CommandReplies& operator=(const CommandReplies&) = delete;

    // What waits for a client in all may take this many bytes.
    static constexpr std::size_t MAX_WAITING_BYTES = 4 << 20;

    // Readable once a client whose queue was full has read (or gone): the
    // main loop watches it and calls TakeWakes. -1 when there is none.
    int WakeDescriptor() const noexcept { return m_sockets.WatchDescriptor(); }
    void TakeWakes();

    // A reply for a client (text made now, or the outcome it waits for):
    // sent now unless older ones wait for it, else kept behind them.
    void Reply(std::string text, DeferredReply deferred, const std::string& word, const ClientAddress& client);
    // A sender that is not answered (CheckSender), for the log: a warning
    // once a minute, debug lines otherwise.
    void NotAnswered(const std::string& word, const ClientAddress& client, SenderRefusal why);
    // Each main-loop pass: sends what has become due.
    void SendDue();
    // At a stop: sends every waiting reply now, with what is known of its
    // outcome, waiting up to `waitMS` for the clients to take them; those
    // still waiting are dropped, with `why` in their lines.
    void SendAllAtStop(int64_t waitMS, const std::string& why);
    // Milliseconds until something is due; INT64_MAX when nothing waits.
    int64_t UntilDueMS() const;

    // What waits now, in bytes (as counted against the bound) and clients.
    std::size_t WaitingBytes() const noexcept { return m_bytes; }
    std::size_t WaitingClients() const noexcept { return m_clients.size(); }

private:
    struct QueuedReply {
        std::string word;
        std::string text;       // the reply, when it was made at once
        DeferredReply deferred; // or the trigger whose outcome it waits for
        int64_t dueMS = 0;      // monotonic: a waiting reply goes then, decided or not
        std::size_t cost = 0;   // counted against the bound

        bool ready(int64_t now) const;
    };
    struct Client {
        std::deque<QueuedReply> replies;
        std::size_t bytes = 0;
        // Monotonic: since when the first of its replies has been refused.
        int64_t refusedSinceMS = NEVER;
        // Monotonic: since when its own queue has refused, with nothing
        // taken since.
        int64_t stalledSinceMS = NEVER;
        // Its refusal is looked at again at the next poll (no wake will say
        // when it can take more).
        bool polled = false;
        bool woken = false;
        // It has taken a reply since its queue first refused one: it reads.
        bool readWhileWaiting = false;
    };
    // What became of a reply handed to the client.
    enum class Delivery {
        Taken,
        Refused,   // not now, and not the client's doing (the daemon's socket is full)
        Unread,    // not now: the client's queue is full
        Gone,      // nobody takes replies at the client's address any more
        Unsendable // this reply can never go (too long for a datagram)
    };
    struct Sent {
        Delivery delivery;
        bool ownSocket; // from a socket of the client's own, which can be watched
    };
    static constexpr int64_t NEVER = -1;

    Sent deliver(const std::string& reply, const std::string& word, const ClientAddress& client);
    Sent deliverFromDaemonSocket(const std::string& line, const ClientAddress& client, int& error);
    bool daemonSocketFull() const;
    // Sends the client's replies from the first on while they are ready
    // (all of them when `all`); false when the client was dropped.
    bool serve(const std::string& key, Client& c, bool all, int64_t now);
    // What a refusal means for the client; false when it was dropped.
    bool refused(const std::string& key, Client& c, const Sent& sent, int64_t now);
    // Sends every reply of each client whose refusal may have ended (of
    // every client, when `everyone`), with what is known.
    void sendEach(bool everyone, int64_t now);
    std::unordered_map<std::string, Client>::iterator newClient(const std::string& key);
    void push(Client& c, QueuedReply reply);
    void pop(Client& c);
    void drop(const std::string& key, Client& c, const std::string& why, bool warn, int64_t now);
    // The line for the drops not named, once a minute.
    void tellUnnamedDrops(int64_t now);
    void keepWithinBound(int64_t now);
    void schedulePoll(int64_t now);
    // Forgets the clients that have nothing waiting and gives the memory
    // back.
    void tidy(int64_t now);
    bool anyWaiting() const;

    int m_daemonSocket;
    int m_daemonSendBuffer = 0;
    // Within one round of SendDue: the daemon's socket took no more.
    bool m_daemonSocketFull = false;
    DaemonSocketShares m_shares;
    ReplySockets m_sockets;
    std::unordered_map<std::string, Client> m_clients; // by address
    std::size_t m_bytes = 0;
    std::size_t m_freedSinceTrim = 0;
    uint64_t m_taken = 0; // replies taken, to tell whether a poll found any
    bool m_emptied = false;
    // Dropped clients, by address: when. Meanwhile a reply to one goes only
    // if its socket takes it at once, so that its requests still waiting in
    // the daemon's socket neither pile up again nor log a line each; once
    // it takes one, it is answered as any other, and a drop again within
    // the minute is not told again.
    struct DroppedClient {
        int64_t atMS = 0;
        bool answered = false;
    };
    std::unordered_map<std::string, DroppedClient> m_dropped;
    int64_t m_forgetDroppedAtMS = NEVER;
    // Drops beyond those remembered, not yet told, and when they were last.
    std::size_t m_unnamedDrops = 0;
    int64_t m_unnamedToldAtMS = NEVER;
    // When a sender not answered was last warned of.
    int64_t m_refusalToldAtMS = NEVER;
    // The next look at the refusals no wake will tell about.
    int64_t m_pollAtMS = NEVER;
    int64_t m_pollIntervalMS;
};
