#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "Reactor.h"

// Tells interested parts when a network interface appears, goes away, comes
// up or down, or gains or loses an IPv4 address, from the kernel's route
// events on a NETLINK socket that the main loop watches.
class NetworkMonitor {
public:
    enum class NetEventType {
        NEW_LINK = 0, // value: 1 when the interface is running
        DEL_LINK = 1, // value: as NEW_LINK
        NEW_ADDR = 2, // IPv4 address added, value 1
        DEL_ADDR = 3, // IPv4 address removed, value 0
    };
    typedef std::function<void(NetEventType, int, const std::string&)> CallbackFunction;

    static NetworkMonitor INSTANCE;

    NetworkMonitor() = default;
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Opens the route socket and adds its reader to the reactor. Failures
    // are logged; the monitor then simply delivers no events.
    void Init(Reactor& reactor);

    // Ids count up from 0 and are never reused.
    int registerCallback(CallbackFunction callback);
    void removeCallback(int id);
    void callCallbacks(NetEventType type, int value, const std::string& interface);

    // Walks one datagram of netlink messages and calls the callbacks for the
    // link and IPv4 address messages in it. Checked against its length, so
    // any bytes are safe.
    void HandleMessages(const uint8_t* data, size_t length);

    int GetSocket() const noexcept { return m_socket; }

private:
    // Reads until the socket is empty; always false (no output at once).
    bool ReadSocket();

    int m_socket = -1;
    std::mutex m_lock; // guards the callback table only
    std::map<int, CallbackFunction> m_callbacks;
    int m_nextId = 0;
};
