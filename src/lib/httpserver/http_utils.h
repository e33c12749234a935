#pragma once

// Names callers use to pick how the server runs its connections.
namespace httpserver::http {

struct http_utils {
    enum start_method_T {
        // One polling thread for every connection; the handlers run on
        // max_threads threads of their own.
        INTERNAL_SELECT,
        // One thread per connection (no pool).
        THREAD_PER_CONNECTION,
    };
};

} // namespace httpserver::http
