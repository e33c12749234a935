#include "webserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <map>

#include <microhttpd.h>

#include "ExceptionBoundary.h"
#include "common.h"
#include "http_request.h"
#include "http_resource.h"
#include "http_response.h"
#include "log.h"

namespace httpserver {

// One request's state, from its headers until its answer is sent.
struct webserver::connection_context {
    std::string body;
    bool tooLarge = false;
    // Handed to a handler thread, the connection suspended until it is done.
    bool handed = false;
    // What the handler answered; null when a stop dropped the request.
    std::shared_ptr<http_response> response;
};

namespace {

constexpr intptr_t CONNECTION_MEMORY = 128 * 1024;

struct response_deleter {
    void operator()(MHD_Response* r) const noexcept { MHD_destroy_response(r); }
};
using response_ptr = std::unique_ptr<MHD_Response, response_deleter>;

MHD_Result queue_text(MHD_Connection* connection, int code, const std::string& contentType, const std::string& body,
                      const std::map<std::string, std::string>* headers = nullptr) {
    response_ptr response(
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY));
    if (!response) {
        return MHD_NO;
    }
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
    if (headers) {
        for (const auto& [k, v] : *headers) {
            MHD_add_response_header(response.get(), k.c_str(), v.c_str());
        }
    }
    return MHD_queue_response(connection, code, response.get());
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        return (c | 0x20) - 'a' + 10;
    }
    return -1;
}

// Decodes the "%HH" escapes of a request's path and arguments as the
// library would, except one that stands for a NUL, which stays as it was
// sent: the library hands the path on as a C string, which would end at
// the NUL, so that "/command/Stop%20Now%00REST" would reach the resource as
// "/command/Stop Now" and run a command that was not asked for.
size_t unescape_keeping_nul(void*, MHD_Connection*, char* text) {
    char* out = text;
    for (const char* in = text; *in;) {
        const int high = in[0] == '%' ? hex_digit(in[1]) : -1;
        const int low = high >= 0 ? hex_digit(in[2]) : -1;
        if (low >= 0 && (high | low) != 0) {
            *out++ = static_cast<char>(high << 4 | low);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

MHD_Result collect_arg(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<http_request*>(cls)->add_arg(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<http_request*>(cls)->add_header(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result access_handler(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                          const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* server = static_cast<webserver*>(cls);
    auto* ctx = static_cast<webserver::connection_context*>(*con_cls);
    if (ctx == nullptr) {
        // First call: headers only. Freed in request_completed.
        *con_cls = new (std::nothrow) webserver::connection_context();
        if (*con_cls == nullptr) {
            return MHD_NO;
        }
        server->request_began();
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        std::size_t limit = server->content_size_limit();
        if (ctx->tooLarge || ctx->body.size() + *upload_data_size > limit) {
            ctx->tooLarge = true;
            ctx->body.clear();
        } else {
            ctx->body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    return server->answer(connection, url, method, *ctx) ? MHD_YES : MHD_NO;
}

void request_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* ctx = static_cast<webserver::connection_context*>(*con_cls);
    if (ctx == nullptr) {
        return;
    }
    delete ctx;
    *con_cls = nullptr;
    static_cast<webserver*>(cls)->request_ended();
}

} // namespace

void webserver::library_message(void* server, const char* format, std::va_list arguments) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), format, arguments);
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    // The library's messages may quote what a client sent.
    std::string excerpt = LogExcerpt(text, sizeof(buf));
    LogWarn(VB_HTTP, "HTTP server: %s\n", excerpt.c_str());
    webserver* self = static_cast<webserver*>(server);
    std::lock_guard lock(self->m_messageLock);
    self->m_lastMessage = std::move(excerpt);
}

void webserver::daemon_deleter::operator()(MHD_Daemon* d) const noexcept {
    MHD_stop_daemon(d);
}

webserver::webserver(const create_webserver& params) : m_params(params) {
}

webserver::~webserver() {
    stop();
}

bool webserver::register_resource(const std::string& path, http_resource* resource, bool family) {
    return m_resources.add(path, resource, family);
}

void webserver::unregister_resource(const std::string& path) {
    m_resources.remove(path);
}

bool webserver::start(bool blocking) {
    std::unique_lock lock(m_stateLock);
    if (m_daemon) {
        return true;
    }
    {
        std::lock_guard messageLock(m_messageLock);
        m_lastMessage.clear();
    }

    unsigned int flags = MHD_USE_ERROR_LOG | MHD_USE_ITC | MHD_USE_INTERNAL_POLLING_THREAD;
    m_handlersApart = m_params.get_start_method() != http::http_utils::THREAD_PER_CONNECTION;
    if (m_handlersApart) {
        // One thread polls every connection and never waits for a handler:
        // the handlers run on threads of their own while their connections
        // are suspended. A pool of polling threads would instead hold every
        // connection one of them accepted behind a slow handler on it.
        flags |= MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
    } else {
        flags |= MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
    }

    sockaddr_in addr{};
    bool bindOne = !m_params.get_bind_address().empty();
    if (bindOne) {
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_params.get_port()));
        if (inet_pton(AF_INET, m_params.get_bind_address().c_str(), &addr.sin_addr) != 1) {
            LogErr(VB_HTTP, "Invalid HTTP bind address '%s'\n", m_params.get_bind_address().c_str());
            std::lock_guard messageLock(m_messageLock);
            m_lastMessage = "invalid bind address " + m_params.get_bind_address();
            return false;
        }
    }

    m_quiesced = false;
    MHD_OptionItem options[10];
    int n = 0;
    options[n++] = { MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&request_completed), this };
    options[n++] = { MHD_OPTION_CONNECTION_TIMEOUT, m_params.get_connection_timeout(), nullptr };
    options[n++] = { MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&unescape_keeping_nul), nullptr };
    // Each query argument takes a record in the connection's memory besides
    // its text; the library's 32 KiB leave a few hundred arguments without
    // an answer.
    options[n++] = { MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, nullptr };
    if (m_params.get_max_connections() > 0) {
        options[n++] = { MHD_OPTION_CONNECTION_LIMIT, m_params.get_max_connections(), nullptr };
    }
    if (m_params.get_per_IP_connection_limit() > 0) {
        options[n++] = { MHD_OPTION_PER_IP_CONNECTION_LIMIT, m_params.get_per_IP_connection_limit(), nullptr };
    }
    if (bindOne) {
        options[n++] = { MHD_OPTION_SOCK_ADDR, 0, &addr };
    }
    options[n++] = { MHD_OPTION_END, 0, nullptr };

    if (m_handlersApart && !m_handlers.start(m_params.get_max_threads(), "ZUV-HTTP")) {
        LogErr(VB_HTTP, "Could not start the HTTP server's handler threads\n");
        std::lock_guard messageLock(m_messageLock);
        m_lastMessage = "no handler thread could be started";
        return false;
    }
    m_daemon.reset(MHD_start_daemon(flags, static_cast<uint16_t>(m_params.get_port()), nullptr, nullptr,
                                    &access_handler, this, MHD_OPTION_EXTERNAL_LOGGER, &library_message, this,
                                    MHD_OPTION_ARRAY, options, MHD_OPTION_END));
    if (!m_daemon) {
        m_handlers.stop();
        LogErr(VB_HTTP, "Could not start the HTTP server on port %d\n", m_params.get_port());
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    m_boundPort = info ? info->port : m_params.get_port();
    m_running = true;
    if (blocking) {
        m_stopped.wait(lock, [this] { return !m_running.load(); });
    }
    return true;
}

std::string webserver::start_failure() const {
    if (m_running) {
        return std::string();
    }
    std::lock_guard lock(m_messageLock);
    return m_lastMessage;
}

void webserver::sweet_kill() {
    std::lock_guard lock(m_stateLock);
    if (!m_daemon) {
        return;
    }
    MHD_socket fd = MHD_quiesce_daemon(m_daemon.get());
    if (fd != MHD_INVALID_SOCKET) {
        close(fd);
    }
    m_quiesced = true;
}

void webserver::request_began() noexcept {
    std::lock_guard lock(m_answersLock);
    ++m_answering;
}

void webserver::request_ended() noexcept {
    {
        std::lock_guard lock(m_answersLock);
        --m_answering;
    }
    m_answersDone.notify_all();
}

bool webserver::finish_answers(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_answersLock);
    return m_answersDone.wait_for(lock, limit, [this] { return m_answering <= 0; });
}

bool webserver::stop() {
    std::unique_ptr<MHD_Daemon, daemon_deleter> d;
    {
        std::lock_guard lock(m_stateLock);
        d = std::move(m_daemon);
        m_running = false;
    }
    m_stopped.notify_all();
    // Outside the state lock: a handler that is still running may not call
    // back into start or stop. Every suspended connection is resumed before
    // the library stops (it may not stop with one suspended): the handlers
    // under way end and resume theirs, those still waiting are dropped and
    // resumed without an answer, and the library then closes them all.
    m_handlers.stop();
    d.reset();
    return true;
}

bool webserver::answer(MHD_Connection* connection, const char* url, const char* method, connection_context& ctx) {
    if (ctx.handed) {
        // Resumed: the handler is done, or a stop dropped the request and
        // the connection closes.
        return ctx.response && send_answer(connection, *ctx.response);
    }
    if (ctx.tooLarge) {
        return queue_text(connection, 413, "text/plain", "Request Entity Too Large") == MHD_YES;
    }

    auto req = std::make_shared<http_request>(method ? method : "", url ? url : "");
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect_arg, req.get());
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, req.get());
    req->set_content(std::move(ctx.body));

    http_resource* resource = m_resources.find(req->get_path_pieces());
    if (resource == nullptr) {
        return queue_text(connection, 404, "text/plain", "Not Found") == MHD_YES;
    }
    if (!m_handlersApart) {
        // This connection's own thread.
        return send_answer(connection, *render_answer(*resource, *req));
    }

    // The connection waits, suspended (no idle limit strikes it), until a
    // handler thread has answered; the polling thread serves the others.
    ctx.handed = true;
    MHD_suspend_connection(connection);
    const bool queued = m_handlers.submit({ [connection, &ctx, resource, req] {
                                               ctx.response = render_answer(*resource, *req);
                                               MHD_resume_connection(connection);
                                           },
                                            [connection] { MHD_resume_connection(connection); } });
    if (!queued) {
        // The server is stopping.
        MHD_resume_connection(connection);
    }
    return true;
}

std::shared_ptr<http_response> webserver::render_answer(http_resource& resource, const http_request& req) {
    std::shared_ptr<http_response> response;
    CatchAndLog(
        VB_HTTP, [&] { return "Exception answering " + req.get_method() + " " + req.get_path(); },
        [&] { response = dispatch_render(resource, req); });
    return response ? response : std::make_shared<string_response>("Internal Server Error", 500, "text/plain");
}

// The body goes out as the resource gave it: a resource that quotes the
// request in a plain-text message guards the quote where it writes it.
bool webserver::send_answer(MHD_Connection* connection, const http_response& response) {
    if (m_quiesced) {
        // A client that keeps its connection for more would hold up the
        // stop; it must come back to a new server.
        std::map<std::string, std::string> headers = response.get_headers();
        headers[MHD_HTTP_HEADER_CONNECTION] = "close";
        return queue_text(connection, response.get_response_code(), response.get_content_type(), response.get_content(),
                          &headers) == MHD_YES;
    }
    return queue_text(connection, response.get_response_code(), response.get_content_type(), response.get_content(),
                      &response.get_headers()) == MHD_YES;
}

} // namespace httpserver
