#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

#include "create_webserver.h"
#include "handler_pool.h"
#include "resource_table.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace httpserver {

class http_request;
class http_resource;
class http_response;

// The embedded HTTP server over libmicrohttpd. Resources are not owned; they
// must outlive the registration (unregister or stop the server first).
//
// Threads: with the internal-select start method one library thread accepts
// and reads every connection, and max_threads handler threads ("ZUV-HTTP")
// run the resources' render operations, so up to that many requests are
// answered at once. A request that finds every handler thread busy waits in
// order of arrival with its connection suspended: no idle limit closes it,
// and the other connections are served meanwhile. With thread-per-connection
// each connection's own thread runs its handlers.
class webserver {
public:
    explicit webserver(const create_webserver& params);
    ~webserver();
    webserver(const webserver&) = delete;
    webserver& operator=(const webserver&) = delete;

    bool register_resource(const std::string& path, http_resource* resource, bool family = false);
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
    // counts from its headers to the last byte of its answer), so that an
    // answer given just before the stop (one that confirms it, say) reaches
    // its client before stop() drops the connection. True when none is left.
    bool finish_answers(std::chrono::milliseconds limit);
    // Stops serving and joins the server threads: the handlers under way end
    // first, the requests still waiting for a handler thread are closed
    // unanswered, and so is every other connection. Idempotent; not from a
    // handler.
    bool stop();

    // The port actually bound (useful when asked for port 0).
    int get_port() const noexcept { return m_boundPort.load(); }

    std::size_t content_size_limit() const noexcept { return m_params.get_content_size_limit(); }

    // Answers one complete request, or hands it to a handler thread; the
    // polling thread calls this, again once the handler is done.
    struct connection_context;
    bool answer(MHD_Connection* connection, const char* url, const char* method, connection_context& ctx);
    // A request's first call and its completion; the server threads call these.
    void request_began() noexcept;
    void request_ended() noexcept;

private:
    struct daemon_deleter {
        void operator()(MHD_Daemon* d) const noexcept;
    };
    // The library's error log: logged, and the last one kept. Any of the
    // library's threads.
    static void library_message(void* server, const char* format, std::va_list arguments);
    // The resource's answer; a 500 when it threw or gave none. A handler
    // thread.
    static std::shared_ptr<http_response> render_answer(http_resource& resource, const http_request& req);
    bool send_answer(MHD_Connection* connection, const http_response& response);

    create_webserver m_params;
    resource_table m_resources;
    std::mutex m_stateLock;
    std::unique_ptr<MHD_Daemon, daemon_deleter> m_daemon;
    std::atomic<bool> m_running{ false };
    std::atomic<int> m_boundPort{ 0 };
    std::condition_variable m_stopped;
    mutable std::mutex m_messageLock;
    std::string m_lastMessage;
    std::atomic<bool> m_quiesced{ false };
    // Requests between their first call and their completion.
    std::mutex m_answersLock;
    std::condition_variable m_answersDone;
    int m_answering = 0;
    // Last, so that the members before keep their places for plug-ins built
    // apart. They run the resources' handlers, at most max_threads at once,
    // unless each connection has a thread of its own.
    handler_pool m_handlers;
    bool m_handlersApart = true;
};

} // namespace httpserver
