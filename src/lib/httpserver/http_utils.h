#pragma once

// Names callers use to pick how the server runs its connections.
namespace httpserver::http {

struct http_utils {
    enum start_method_T {
        // Library threads that poll the connections and answer the quick
        // requests; pool threads for the others.
        INTERNAL_SELECT,
        // One library thread for each connection: refused by the server,
        // which suspends a connection while a pool thread answers it.
        THREAD_PER_CONNECTION,
    };
};

} // namespace httpserver::http
