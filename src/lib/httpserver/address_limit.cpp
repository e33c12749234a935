#include "address_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <new>
#include <optional>

namespace httpserver {

namespace {

// What this thread admitted and the library has not yet taken. The library
// takes a connection on the thread that accepted it, right after the
// admission; one it failed to take (out of memory) is released at the
// thread's next admission.
struct admitted {
    const address_limit* owner;
    std::string address;
};
thread_local std::optional<admitted> t_admitted;

} // namespace

std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr) {
        return std::string();
    }
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
    }
    return text;
}

bool address_limit::admit(const std::string& address) {
    if (m_limit <= 0) {
        return true;
    }
    if (t_admitted && t_admitted->owner == this) {
        release(t_admitted->address);
    }
    t_admitted.reset();
    {
        std::lock_guard lock(m_lock);
        int& open = m_open[address];
        if (open >= m_limit) {
            if (open == 0) {
                m_open.erase(address);
            }
            return false;
        }
        ++open;
    }
    t_admitted = admitted{ this, address };
    return true;
}

void address_limit::started(void** context, const std::string& address) {
    if (m_limit <= 0) {
        return;
    }
    if (t_admitted && t_admitted->owner == this && t_admitted->address == address) {
        t_admitted.reset();
    } else {
        // Not admitted on this thread: counted all the same, so that its
        // close is.
        count(address);
    }
    try {
        *context = new std::string(address);
    } catch (const std::bad_alloc&) {
        release(address);
    }
}

void address_limit::closed(void** context) noexcept {
    std::unique_ptr<std::string> address(static_cast<std::string*>(*context));
    *context = nullptr;
    if (address) {
        release(*address);
    }
}

int address_limit::open_from(const std::string& address) const {
    std::lock_guard lock(m_lock);
    const auto at = m_open.find(address);
    return at == m_open.end() ? 0 : at->second;
}

void address_limit::count(const std::string& address) {
    std::lock_guard lock(m_lock);
    ++m_open[address];
}

void address_limit::release(const std::string& address) noexcept {
    std::lock_guard lock(m_lock);
    const auto at = m_open.find(address);
    if (at != m_open.end() && --at->second <= 0) {
        m_open.erase(at);
    }
}

} // namespace httpserver
