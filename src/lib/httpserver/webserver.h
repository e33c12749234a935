#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "create_webserver.h"
#include "resource_table.h"

struct MHD_Daemon;

namespace httpserver {

class http_resource;

// The embedded HTTP server over libmicrohttpd. Resources are not owned; they
// must outlive the registration (unregister or stop the server first).
//
// Threads: max_threads library threads ("ZUV-HTTPPoll") poll the
// connections, each its share, and answer the quick requests themselves, so
// nothing is handed on for those; a quick handler holds up the other
// connections of its thread while it runs, so only what answers from memory
// is registered quick. A request whose handler may take long
// (answer_time::may_take_long, the default for a registration) goes to one of
// handler_threads pool threads ("ZUV-HTTP") with its connection suspended,
// so it never holds up a library thread, and waits its turn, no idle limit
// closing it, when they are all busy; quick requests never wait behind it.
// Only so many are handed on (create_webserver::max_waiting, and half the
// connections): one more is answered 503. One whose client leaves while it
// waits is dropped, never run. Refusals (those 503s, connections beyond the
// limit for one address) are counted and logged once a second.
// Thread-per-connection is refused: a suspended connection cannot have a
// thread of its own.
class webserver {
public:
    explicit webserver(const create_webserver& params);
    ~webserver();
    webserver(const webserver&) = delete;
    webserver& operator=(const webserver&) = delete;

    // Resources registered this way may take long (a plug-in's do).
    bool register_resource(const std::string& path, http_resource* resource, bool family = false);
    bool register_resource(const std::string& path, http_resource* resource, bool family, answer_time time);
    // Each request's handler is quick or may take long as the function says
    // of it (by method and path).
    bool register_resource(const std::string& path, http_resource* resource, bool family, answer_time_of time);
    void unregister_resource(const std::string& path);

    // Starts listening. With blocking true it returns only after stop().
    // False when the server could not start (port taken, bad address).
    bool start(bool blocking = false);
    // After a start that failed: what the library said about it ("Failed to
    // bind to port 32322: Address already in use"); empty when it said
    // nothing.
    std::string start_failure() const;
    bool is_running() const noexcept { return m_running.load(); }
    // Stops accepting new connections; the ones open are still served, and
    // every answer from now on closes its connection.
    void sweet_kill();
    // Waits, up to the limit, until no request is being answered (a request
    // counts from when it is complete, or handed on, to the last byte of its
    // answer),
    // so that an answer given just before the stop (one that confirms it,
    // say) reaches its client before the stop drops the connection. True
    // when none is left.
    bool finish_answers(std::chrono::milliseconds limit);
    // Stops serving: takes no new connection, closes at once the requests
    // that wait for their turn to run (they never ran), lets the handlers
    // under way end and sends their answers, then closes every connection
    // and joins the server's threads. Idempotent; not from a handler.
    bool stop();
    // The same, waiting for the handlers under way at most `limit`: the
    // requests handed to pool threads that are still being answered then are
    // closed unanswered (one log line says how many, and how many quick
    // handlers still run), the watcher is told of every handler still
    // running (create_webserver::watch_handlers) and ends what they started,
    // and they get a moment more to return. Any thread still inside a
    // handler then, a pool thread or a polling one, is left to end by itself
    // and never joined: a polling thread keeps the connections it serves,
    // and the library is stopped on a thread of its own once it returns.
    // False when the stop gave up on a handler.
    bool stop(std::chrono::milliseconds limit);

    // The port actually bound (useful when asked for port 0).
    int get_port() const noexcept { return m_boundPort.load(); }

    std::size_t content_size_limit() const noexcept { return m_params.get_content_size_limit(); }

    // One run of the server, from start to stop: what the library's threads
    // work with. It outlives the server object when a stop leaves handlers
    // running.
    struct run;

private:
    struct daemon_deleter {
        void operator()(MHD_Daemon* d) const noexcept;
    };
    // Stops the library once no handler is under way, or leaves that to a
    // thread of its own when handlers are left after the limit.
    bool stop_run(const std::chrono::milliseconds* limit);
    // After the limit: closes what is left, has the watcher end what the
    // handlers still running started, and waits a moment for them; false
    // when a quick handler still runs on a polling thread.
    static bool give_up(run& r, std::chrono::milliseconds limit);

    create_webserver m_params;
    std::shared_ptr<resource_table> m_resources;
    std::mutex m_stateLock;
    std::unique_ptr<MHD_Daemon, daemon_deleter> m_daemon;
    std::shared_ptr<run> m_run;
    std::atomic<bool> m_running{ false };
    std::atomic<int> m_boundPort{ 0 };
    std::condition_variable m_stopped;
};

} // namespace httpserver
