#pragma once

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>

namespace httpserver {

// A client's address as text ("127.0.0.1"), without the port; "" for one
// that is no IP address.
std::string address_text(const sockaddr* address);

// The connections open from each client address, for a limit on them. A
// connection counts from its accept, where one beyond the limit is refused,
// to its close. (The library's own limit writes a line for each connection
// it refuses and names no address.)
class address_limit {
public:
    // 0: no limit, and nothing is counted.
    explicit address_limit(int per_address) noexcept : m_limit(per_address) {}
    address_limit(const address_limit&) = delete;
    address_limit& operator=(const address_limit&) = delete;

    int limit() const noexcept { return m_limit; }
    // At an accept, on the library's thread: true when the address has room,
    // and from then on the connection counts for it.
    bool admit(const std::string& address);
    // The library has taken the connection this thread admitted last (from
    // the address); `context` keeps it until the close.
    void started(void** context, const std::string& address);
    void closed(void** context) noexcept;
    // Connections open from the address now.
    int open_from(const std::string& address) const;

private:
    void count(const std::string& address);
    void release(const std::string& address) noexcept;

    const int m_limit;
    mutable std::mutex m_lock;
    // Only addresses with connections open: bounded by the connections.
    std::map<std::string, int> m_open;
};

} // namespace httpserver
