#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "handler_watch.h"
#include "http_utils.h"

namespace httpserver {

// Server parameters, filled by chained calls:
//   create_webserver(32322).max_threads(10).max_connections(256)
class create_webserver {
public:
    create_webserver() = default;
    explicit create_webserver(int port) : m_port(port) {}

    create_webserver& port(int p) {
        m_port = p;
        return *this;
    }
    create_webserver& start_method(http::http_utils::start_method_T m) {
        m_startMethod = m;
        return *this;
    }
    // How many library threads poll the connections, and how many
    // handlers that may take long run at once unless handler_threads says
    // otherwise (at least one each). Each polling thread takes two
    // descriptors.
    create_webserver& max_threads(int n) {
        m_maxThreads = n;
        return *this;
    }
    // How many handlers that may take long run at once (0: max_threads).
    create_webserver& handler_threads(int n) {
        m_handlerThreads = n;
        return *this;
    }
    // How many requests for those handlers may wait for their turn beyond
    // those running (-1: no bound). Those handed on, running or waiting, keep
    // their connections, so they are also held to half of max_connections:
    // the quick requests always find a connection. One beyond is answered
    // 503 at once.
    create_webserver& max_waiting(int n) {
        m_maxWaiting = n;
        return *this;
    }
    // Empty: every interface.
    create_webserver& bind_address(const std::string& ipv4) {
        m_bindAddress = ipv4;
        return *this;
    }
    // Seconds a connection may stay without traffic (idle, or a request
    // sent in part) before it is closed.
    create_webserver& connection_timeout(int seconds) {
        m_connectionTimeout = seconds;
        return *this;
    }
    // Connections open at once, in all and from one client address; 0
    // keeps the library's limit (none per address). A connection from an
    // address at its limit is refused at once; the refusals are counted and
    // told in the log once a second.
    create_webserver& max_connections(int n) {
        m_maxConnections = n;
        return *this;
    }
    create_webserver& per_IP_connection_limit(int n) {
        m_perIPConnectionLimit = n;
        return *this;
    }
    // Bodies above this many bytes are refused with 413.
    create_webserver& content_size_limit(std::size_t bytes) {
        m_contentSizeLimit = bytes;
        return *this;
    }

    // Told of every handler run and of those a stop gives up on (none: no
    // one is told).
    create_webserver& watch_handlers(std::shared_ptr<handler_watch> watch) {
        m_watch = std::move(watch);
        return *this;
    }

    int get_port() const noexcept { return m_port; }
    http::http_utils::start_method_T get_start_method() const noexcept { return m_startMethod; }
    int get_max_threads() const noexcept { return m_maxThreads; }
    int get_handler_threads() const noexcept { return m_handlerThreads > 0 ? m_handlerThreads : m_maxThreads; }
    int get_max_waiting() const noexcept { return m_maxWaiting; }
    const std::string& get_bind_address() const noexcept { return m_bindAddress; }
    int get_connection_timeout() const noexcept { return m_connectionTimeout; }
    int get_max_connections() const noexcept { return m_maxConnections; }
    int get_per_IP_connection_limit() const noexcept { return m_perIPConnectionLimit; }
    std::size_t get_content_size_limit() const noexcept { return m_contentSizeLimit; }
    const std::shared_ptr<handler_watch>& get_handler_watch() const noexcept { return m_watch; }

private:
    int m_port = 80;
    http::http_utils::start_method_T m_startMethod = http::http_utils::INTERNAL_SELECT;
    int m_maxThreads = 0;
    int m_handlerThreads = 0;
    int m_maxWaiting = -1;
    std::string m_bindAddress;
    int m_connectionTimeout = 180;
    int m_maxConnections = 0;
    int m_perIPConnectionLimit = 0;
    std::size_t m_contentSizeLimit = 16 * 1024 * 1024;
    std::shared_ptr<handler_watch> m_watch;
};

} // namespace httpserver
