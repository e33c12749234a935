#pragma once

// Names callers use to pick how the server runs its connections.
namespace httpserver::http {

struct http_utils {
    enum start_method_T {
        // A pool of polling threads, each serving many connections.
        INTERNAL_SELECT,
        // One thread per connection (no pool).
        THREAD_PER_CONNECTION,
    };
};

} // namespace httpserver::http
