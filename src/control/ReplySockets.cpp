#include "ReplySockets.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

#include "MonotonicTime.h"

namespace {

// A client found connected to the daemon's socket is looked at again after
// this long: another socket may have taken its address since.
constexpr int64_t RECHECK_FROM_DAEMON_MS = 5000;

} // namespace

ReplySockets::ReplySockets(std::size_t capacity, std::function<void(const ClientAddress&)> unwatched) :
    m_capacity(capacity),
    m_unwatched(std::move(unwatched)) {
    if (m_capacity > 0) {
        m_watch.reset(epoll_create1(EPOLL_CLOEXEC));
    }
}

ReplySockets::~ReplySockets() = default;

ReplySockets::Entry* ReplySockets::find(const ClientAddress& client) {
    auto it = m_entries.find(client.key());
    return it == m_entries.end() ? nullptr : &it->second;
}

void ReplySockets::forget(const std::string& key) {
    m_entries.erase(key);
}

void ReplySockets::makeRoom() {
    while (!m_entries.empty() && m_entries.size() >= m_capacity) {
        // The least recently used, one that waits for nobody if there is one.
        auto victim = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (victim == m_entries.end() || std::make_pair(it->second.watched, it->second.lastUse) <
                                                 std::make_pair(victim->second.watched, victim->second.lastUse)) {
                victim = it;
            }
        }
        const bool watched = victim->second.watched;
        const ClientAddress client(victim->first);
        m_entries.erase(victim);
        if (watched && m_unwatched) {
            m_unwatched(client);
        }
    }
}

ReplySockets::Entry* ReplySockets::connectTo(const ClientAddress& client, Outcome& outcome, int& error) {
    forget(client.key());
    if (m_capacity == 0) {
        outcome = Outcome::FromDaemonSocket;
        return nullptr;
    }
    FileDescriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        // Out of descriptors or memory: the daemon's socket answers.
        error = errno;
        outcome = Outcome::FromDaemonSocket;
        return nullptr;
    }
    ReachableAddress address;
    switch (address.Open(client)) {
    case ReachableAddress::Result::Ready:
        break;
    case ReachableAddress::Result::Busy:
        error = errno;
        outcome = Outcome::Busy;
        return nullptr;
    case ReachableAddress::Result::Gone:
        error = ENOENT;
        outcome = Outcome::Gone;
        return nullptr;
    }
    if (connect(fd.get(), address.address(), address.length()) != 0) {
        error = errno;
        switch (error) {
        case EPERM:
            // Its socket takes datagrams from the one it is connected to
            // alone: the daemon's, or another that is no concern of ours
            // (then the daemon's socket is refused too).
            makeRoom();
            m_entries[client.key()] = Entry{ FileDescriptor(), true, MonotonicMS(), false, false, ++m_uses };
            outcome = Outcome::FromDaemonSocket;
            return nullptr;
        case ENOMEM:
        case ENOBUFS:
        case EINTR:
            outcome = Outcome::Busy;
            return nullptr;
        default:
            // ECONNREFUSED, ENOENT, EACCES...: nobody takes it at the address.
            outcome = Outcome::Gone;
            return nullptr;
        }
    }
    makeRoom();
    Entry& entry = m_entries[client.key()];
    entry.fd = std::move(fd);
    entry.lastUse = ++m_uses;
    return &entry;
}

ReplySockets::Outcome ReplySockets::Send(const ClientAddress& client, std::string_view datagram, int& error) {
    error = 0;
    Entry* entry = find(client);
    if (entry && entry->fromDaemonSocket) {
        if (MonotonicMS() - entry->checkedMS < RECHECK_FROM_DAEMON_MS) {
            entry->lastUse = ++m_uses;
            return Outcome::FromDaemonSocket;
        }
        entry = nullptr;
    }
    // A socket kept from before may be connected to one that has gone since:
    // a fresh one finds whoever has the address now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = false;
        if (!entry) {
            Outcome outcome = Outcome::Sent;
            entry = connectTo(client, outcome, error);
            if (!entry) {
                return outcome;
            }
            fresh = true;
        }
        entry->lastUse = ++m_uses;
        if (send(entry->fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            return Outcome::Sent;
        }
        error = errno;
        switch (error) {
        case EAGAIN:
            return Outcome::Full;
        case EMSGSIZE:
            return Outcome::TooLong;
        case ENOBUFS:
        case ENOMEM:
        case EINTR:
            return Outcome::Busy;
        case ECONNREFUSED:
        case ENOTCONN:
        case EPERM:
            if (!fresh) {
                entry = nullptr;
                continue;
            }
            break;
        default:
            break;
        }
        forget(client.key());
        return Outcome::Gone;
    }
    return Outcome::Gone;
}

bool ReplySockets::Watch(const ClientAddress& client) {
    Entry* entry = find(client);
    if (!entry || !entry->fd.valid() || !m_watch.valid()) {
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.fd = entry->fd.get();
    // Looked at as it is armed: a client that read in between wakes it at once.
    if (epoll_ctl(m_watch.get(), entry->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, entry->fd.get(), &ev) != 0) {
        return false;
    }
    entry->registered = true;
    entry->watched = true;
    return true;
}

void ReplySockets::TakeWoken(const std::function<void(const ClientAddress&)>& woken) {
    if (!m_watch.valid()) {
        return;
    }
    epoll_event events[64];
    int count = 0;
    do {
        count = epoll_wait(m_watch.get(), events, (int)std::size(events), 0);
        for (int i = 0; i < count; ++i) {
            for (auto& [key, entry] : m_entries) {
                if (entry.fd.get() == events[i].data.fd) {
                    entry.watched = false;
                    woken(ClientAddress(key));
                    break;
                }
            }
        }
    } while (count == (int)std::size(events));
}
