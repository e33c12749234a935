#include "webserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <new>
#include <system_error>
#include <vector>

#include <microhttpd.h>

#include "ExceptionBoundary.h"
#include "ThreadScheduling.h"
#include "address_limit.h"
#include "common.h"
#include "handler_pool.h"
#include "http_request.h"
#include "http_resource.h"
#include "http_response.h"
#include "log.h"
#include "refusal_log.h"

namespace httpserver {

namespace {

// Once a stop has ended what the handlers it gave up on started, so long
// they have to return (what they waited for is gone) and be joined.
constexpr std::chrono::seconds LEFT_HANDLERS_RETURN{ 1 };

using kept_record = std::shared_ptr<handler_watch::record>;

// What the watcher keeps of a handler about to run (null: nothing, or no
// watcher). A watcher that fails keeps nothing: the handler runs all the
// same.
kept_record enter(handler_watch* watch) noexcept {
    if (watch == nullptr) {
        return nullptr;
    }
    try {
        return watch->entering();
    } catch (...) {
        return nullptr;
    }
}

void leave(handler_watch* watch, const kept_record& kept) noexcept {
    if (watch && kept) {
        try {
            watch->left(*kept);
        } catch (...) {
        }
    }
}

// A request that may take long, shared by its connection and the job that
// answers it on a pool thread: the connection waits suspended until it is
// resumed, once, with the answer, or without one (the job was dropped, or a
// stop gave up on it) and then closes.
struct answer_slot {
    explicit answer_slot(MHD_Connection* c) noexcept : connection(c) {}

    // Resumes the connection with the answer (null: none) unless that was
    // done already; true when this call resumed it. Any thread. The lock is
    // held across the resume, so that once a second call has returned the
    // connection is resumed.
    bool finish(std::shared_ptr<http_response> answer) {
        std::lock_guard guard(lock);
        if (resumed) {
            return false;
        }
        response = std::move(answer);
        resumed = true;
        MHD_resume_connection(connection);
        return true;
    }
    std::shared_ptr<http_response> answer() {
        std::lock_guard guard(lock);
        return response;
    }

    std::mutex lock;
    MHD_Connection* const connection;
    std::shared_ptr<http_response> response;
    bool resumed = false;
    // While the handler runs on its pool thread. The record is written
    // before `running` is set and not changed after, so a stop that sees the
    // handler running may read it.
    std::atomic<bool> running{ false };
    kept_record record;
};

// One request, from its headers until its answer is sent.
struct request_context {
    std::string body;
    bool tooLarge = false;
    // Counted among the requests under way, and in their list.
    bool underWay = false;
    request_context* previous = nullptr;
    request_context* next = nullptr;
    // Set, before the request counts as under way, when it is handed to a
    // pool thread.
    std::shared_ptr<answer_slot> slot;
    // While its quick handler runs on the polling thread; the record as in
    // answer_slot.
    std::atomic<bool> inHandler{ false };
    kept_record record;
};

// What a stop that gave up found still under way.
struct given_up_handlers {
    // Requests handed to pool threads, closed unanswered by the stop.
    int closed = 0;
    // Quick handlers still running on the polling threads.
    int quickLeft = 0;
    // What the watcher kept of the handlers still running.
    std::vector<kept_record> records;
};

// Answers a request handed to a pool thread.
void answer_handed(answer_slot& slot, http_resource& resource, const http_request& req, handler_watch* watch);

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

} // namespace

struct webserver::run {
    run(const create_webserver& p, std::shared_ptr<resource_table> r) : params(p), resources(std::move(r)) {}
    ~run() { close_listen_socket(); }
    run(const run&) = delete;
    run& operator=(const run&) = delete;

    // Answers one complete request, or hands it to a pool thread and answers
    // it once resumed; false closes its connection unanswered. A library
    // thread.
    bool answer(MHD_Connection* connection, const char* url, const char* method, request_context& ctx);
    // Counts the request among those under way: from now on a stop waits for
    // its answer. False once a stop has given up on them.
    bool begin(request_context& ctx);
    // Its answer was sent, or it was closed. The connection's thread.
    void end(request_context& ctx) noexcept;
    // Until no request is under way, at most the limit (none: no limit).
    bool wait_idle(const std::chrono::milliseconds* limit);
    // Runs a quick handler on this polling thread; its answer (null: none,
    // the request is closed).
    std::shared_ptr<http_response> answer_here(request_context& ctx, http_resource& resource, const http_request& req);
    // Resumes without an answer (so closes) the connections of the requests
    // handed to pool threads that are still under way, and refuses any more;
    // what was still under way.
    given_up_handlers abandon();
    // Until no quick handler runs on a polling thread, at most until then.
    bool wait_quick_handlers(std::chrono::steady_clock::time_point until);
    bool send_answer(MHD_Connection* connection, const http_response& response) const;
    void close_listen_socket() noexcept {
        if (listenSocket != MHD_INVALID_SOCKET) {
            close(listenSocket);
            listenSocket = MHD_INVALID_SOCKET;
        }
    }

    const create_webserver params;
    const std::shared_ptr<resource_table> resources;
    handler_watch* const watch = params.get_handler_watch().get();
    // Connections open from each client address, and what is refused.
    address_limit addresses{ params.get_per_IP_connection_limit() };
    refusal_log refusals;
    // The limits as the refusals name them.
    const std::string perAddressLimit = "connection(s) at the limit of " +
                                        std::to_string(params.get_per_IP_connection_limit()) +
                                        " connections from one address";
    const std::string totalLimit = params.get_max_connections() > 0
                                       ? "connection(s) at the limit of " +
                                             std::to_string(params.get_max_connections()) + " connections in all"
                                       : std::string("connection(s) at the library's limit of connections in all");
    // Set at the start, from the pool's bound.
    std::string handedLimit;
    std::string busyAnswer;
    // Quick handlers running on the polling threads (or about to).
    std::atomic<int> quickHandlers{ 0 };
    // They answer what may take long.
    handler_pool workers;
    // Set by a quiesce: answers close their connections.
    std::atomic<bool> quiesced{ false };
    // The listening socket a quiesce handed back; closed once the library
    // has stopped. Under the server's state lock.
    MHD_socket listenSocket = MHD_INVALID_SOCKET;

    std::mutex lock;
    std::condition_variable idle;
    int underWay = 0;
    request_context* first = nullptr;
    std::atomic<bool> abandoned{ false };

    mutable std::mutex messageLock;
    std::string lastMessage;
};

namespace {

// The library's error log: logged, and the last one kept. Any of the
// library's threads.
void library_message(void* cls, const char* format, std::va_list arguments) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), format, arguments);
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    // The library's messages may quote what a client sent.
    std::string excerpt = LogExcerpt(text, sizeof(buf));
    auto* r = static_cast<webserver::run*>(cls);
    if (r->quiesced && startsWith(excerpt, "Application reported internal error")) {
        // A stop closes the requests that never ran, and gives up on the
        // ones still under way with a line of its own.
        LogDebug(VB_HTTP, "HTTP server: %s\n", excerpt.c_str());
        return;
    }
    // Lines the library writes for each connection it cannot take (and, out
    // of descriptors with none open, on every turn of its loop): counted
    // with the other refusals.
    if (startsWith(excerpt, "Server reached connection limit")) {
        r->refusals.refused(r->totalLimit, "");
        return;
    }
    if (startsWith(excerpt, "Hit process or system resource limit")) {
        r->refusals.refused("connection(s) at the limit of open files or memory of the process or the system", "");
        return;
    }
    static const std::string notAccepted = "Error accepting connection: ";
    if (startsWith(excerpt, notAccepted)) {
        r->refusals.refused("connection(s) that could not be accepted: " + excerpt.substr(notAccepted.size()), "");
        return;
    }
    LogWarn(VB_HTTP, "HTTP server: %s\n", excerpt.c_str());
    std::lock_guard lock(r->messageLock);
    r->lastMessage = std::move(excerpt);
}

// The library asks before it takes a connection; one from an address that
// has as many open as it may is refused here, counted and told with the
// others.
MHD_Result accept_policy(void* cls, const sockaddr* address, socklen_t) {
    auto* r = static_cast<webserver::run*>(cls);
    try {
        const std::string text = address_text(address);
        if (r->addresses.admit(text)) {
            return MHD_YES;
        }
        r->refusals.refused(r->perAddressLimit, text);
    } catch (const std::exception&) {
        // Out of memory: refused.
    }
    return MHD_NO;
}

void connection_notice(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    auto* r = static_cast<webserver::run*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        r->addresses.closed(context);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    try {
        r->addresses.started(context, address_text(info ? info->client_addr : nullptr));
    } catch (const std::exception&) {
        // Not counted: out of memory.
    }
}

// The client's address as text, for the log.
std::string client_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string text = address_text(info ? info->client_addr : nullptr);
    return text.empty() ? "a client" : text;
}

MHD_Result access_handler(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                          const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* r = static_cast<webserver::run*>(cls);
    auto* ctx = static_cast<request_context*>(*con_cls);
    if (ctx == nullptr) {
        // First call: headers only. Freed in request_completed.
        *con_cls = new (std::nothrow) request_context();
        return *con_cls == nullptr ? MHD_NO : MHD_YES;
    }
    if (*upload_data_size != 0) {
        std::size_t limit = r->params.get_content_size_limit();
        if (ctx->tooLarge || ctx->body.size() + *upload_data_size > limit) {
            ctx->tooLarge = true;
            ctx->body.clear();
        } else {
            ctx->body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    return r->answer(connection, url, method, *ctx) ? MHD_YES : MHD_NO;
}

void request_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* ctx = static_cast<request_context*>(*con_cls);
    if (ctx == nullptr) {
        return;
    }
    static_cast<webserver::run*>(cls)->end(*ctx);
    delete ctx;
    *con_cls = nullptr;
}

// The resource's answer; a 500 when it threw or gave none.
std::shared_ptr<http_response> render_answer(http_resource& resource, const http_request& req) {
    std::shared_ptr<http_response> response;
    CatchAndLog(
        VB_HTTP, [&] { return "Exception answering " + req.get_method() + " " + req.get_path(); },
        [&] { response = dispatch_render(resource, req); });
    return response ? response : std::make_shared<string_response>("Internal Server Error", 500, "text/plain");
}

void answer_handed(answer_slot& slot, http_resource& resource, const http_request& req, handler_watch* watch) {
    const kept_record kept = enter(watch);
    slot.record = kept;
    slot.running.store(true, std::memory_order_release);
    std::shared_ptr<http_response> response = render_answer(resource, req);
    slot.running.store(false, std::memory_order_release);
    slot.finish(std::move(response));
    leave(watch, kept);
}

} // namespace

bool webserver::run::begin(request_context& ctx) {
    std::lock_guard guard(lock);
    if (abandoned) {
        return false;
    }
    ++underWay;
    ctx.underWay = true;
    ctx.previous = nullptr;
    ctx.next = first;
    if (first) {
        first->previous = &ctx;
    }
    first = &ctx;
    return true;
}

void webserver::run::end(request_context& ctx) noexcept {
    if (!ctx.underWay) {
        return;
    }
    bool none;
    {
        std::lock_guard guard(lock);
        if (ctx.previous) {
            ctx.previous->next = ctx.next;
        } else {
            first = ctx.next;
        }
        if (ctx.next) {
            ctx.next->previous = ctx.previous;
        }
        ctx.underWay = false;
        none = --underWay == 0;
    }
    if (none) {
        idle.notify_all();
    }
}

bool webserver::run::wait_idle(const std::chrono::milliseconds* limit) {
    std::unique_lock guard(lock);
    if (limit == nullptr) {
        idle.wait(guard, [this] { return underWay <= 0; });
        return true;
    }
    return idle.wait_for(guard, *limit, [this] { return underWay <= 0; });
}

given_up_handlers webserver::run::abandon() {
    std::vector<std::shared_ptr<answer_slot>> handed;
    given_up_handlers left;
    {
        std::lock_guard guard(lock);
        abandoned = true;
        for (request_context* c = first; c; c = c->next) {
            if (c->slot) {
                handed.push_back(c->slot);
                if (c->slot->running.load(std::memory_order_acquire) && c->slot->record) {
                    left.records.push_back(c->slot->record);
                }
            } else if (c->inHandler.load(std::memory_order_acquire)) {
                ++left.quickLeft;
                if (c->record) {
                    left.records.push_back(c->record);
                }
            }
        }
    }
    // The library may not stop with a connection suspended; the handlers end
    // on their own, and their answers go nowhere. Outside the lock: the
    // library may hold its own while it reports a request's end. Those
    // answered or dropped already are not counted: they are not closed here.
    for (const auto& slot : handed) {
        left.closed += slot->finish(nullptr) ? 1 : 0;
    }
    return left;
}

bool webserver::run::wait_quick_handlers(std::chrono::steady_clock::time_point until) {
    std::unique_lock guard(lock);
    return idle.wait_until(guard, until, [this] { return quickHandlers.load() == 0; });
}

std::shared_ptr<http_response> webserver::run::answer_here(request_context& ctx, http_resource& resource,
                                                           const http_request& req) {
    // Marked before the request counts as under way, so that a stop that
    // finds it under way also finds its handler.
    ctx.record = enter(watch);
    ctx.inHandler.store(true, std::memory_order_release);
    quickHandlers.fetch_add(1);
    std::shared_ptr<http_response> response;
    if (begin(ctx)) {
        response = render_answer(resource, req);
    }
    ctx.inHandler.store(false, std::memory_order_release);
    if (quickHandlers.fetch_sub(1) == 1 && abandoned) {
        // A stop that gave up waits for the last of them.
        std::lock_guard guard(lock);
        idle.notify_all();
    }
    leave(watch, ctx.record);
    return response;
}

bool webserver::run::answer(MHD_Connection* connection, const char* url, const char* method, request_context& ctx) {
    if (ctx.slot) {
        // Resumed: the pool thread has answered, or the request was dropped
        // or given up on and its connection closes.
        const std::shared_ptr<http_response> response = ctx.slot->answer();
        return response && send_answer(connection, *response);
    }
    // The library's threads are its own: named once each, for the logs and
    // for whoever looks at the daemon's threads.
    thread_local bool named = false;
    if (!named) {
        SetThreadName("ZUV-HTTPPoll");
        named = true;
    }
    if (ctx.tooLarge) {
        return begin(ctx) && queue_text(connection, 413, "text/plain", "Request Entity Too Large") == MHD_YES;
    }

    http_request req(method ? method : "", url ? url : "");
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect_arg, &req);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &req);
    req.set_content(std::move(ctx.body));

    const resource_table::match found = resources->find(req.get_path_pieces());
    if (found.resource == nullptr) {
        return begin(ctx) && queue_text(connection, 404, "text/plain", "Not Found") == MHD_YES;
    }
    if (found.time_for(req) == answer_time::quick) {
        // On this thread: nothing is handed on, and what it holds up for a
        // moment is at most the other connections this thread serves.
        const std::shared_ptr<http_response> response = answer_here(ctx, *found.resource, req);
        return response && send_answer(connection, *response);
    }
    // The connection waits suspended (no idle limit closes it, and this
    // thread serves the others) until a pool thread has answered; when all
    // are busy it waits its turn. A stop closes it unanswered if it never
    // ran.
    ctx.slot = std::make_shared<answer_slot>(connection);
    if (!begin(ctx)) {
        return false;
    }
    MHD_suspend_connection(connection);
    // While it waits the pool watches the client's socket: one that has
    // gone is not run.
    const MHD_ConnectionInfo* socket = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const std::string client = client_of(connection);
    http_resource* resource = found.resource;
    auto handed = std::make_shared<const http_request>(std::move(req));
    handler_pool::job work;
    // The job keeps the watcher: a stop may leave it running past the server.
    work.run = [slot = ctx.slot, resource, handed, w = params.get_handler_watch()] {
        answer_handed(*slot, *resource, *handed, w.get());
    };
    work.dropped = [slot = ctx.slot] { slot->finish(nullptr); };
    work.socket = socket ? socket->connect_fd : -1;
    work.gone = [slot = ctx.slot, handed, client] {
        if (slot->finish(nullptr)) {
            LogDebug(VB_HTTP, "HTTP server: " + handed->get_method() + " " + LogExcerpt(handed->get_path()) + " from " +
                                  client + " not run: its client left while it waited for a handler thread\n");
        }
    };
    switch (workers.submit(std::move(work))) {
    case handler_pool::admission::taken:
        break;
    case handler_pool::admission::full:
        refusals.refused(handedLimit, client);
        ctx.slot->finish(std::make_shared<string_response>(busyAnswer, 503, "text/plain"));
        break;
    case handler_pool::admission::stopped:
        ctx.slot->finish(nullptr);
        break;
    }
    return true;
}

// The body goes out as the resource gave it: a resource that quotes the
// request in a plain-text message guards the quote where it writes it.
bool webserver::run::send_answer(MHD_Connection* connection, const http_response& response) const {
    // A stop, or a request refused for want of room: the client must come
    // back on a new connection (to a new server), leaving this one's slot.
    if (quiesced || response.get_response_code() == 503) {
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

void webserver::daemon_deleter::operator()(MHD_Daemon* d) const noexcept {
    MHD_stop_daemon(d);
}

webserver::webserver(const create_webserver& params) :
    m_params(params),
    m_resources(std::make_shared<resource_table>()) {
}

webserver::~webserver() {
    stop();
}

bool webserver::register_resource(const std::string& path, http_resource* resource, bool family) {
    return m_resources->add(path, resource, family);
}

bool webserver::register_resource(const std::string& path, http_resource* resource, bool family, answer_time time) {
    return m_resources->add(path, resource, family, time);
}

bool webserver::register_resource(const std::string& path, http_resource* resource, bool family, answer_time_of time) {
    return m_resources->add(path, resource, family, time);
}

void webserver::unregister_resource(const std::string& path) {
    m_resources->remove(path);
}

bool webserver::start(bool blocking) {
    std::unique_lock lock(m_stateLock);
    if (m_daemon) {
        return true;
    }
    auto r = std::make_shared<run>(m_params, m_resources);
    m_run = r;

    if (m_params.get_start_method() == http::http_utils::THREAD_PER_CONNECTION) {
        // The library cannot suspend a connection that has a thread of its
        // own: a handler that takes long would hold its thread, and a stop.
        LogErr(VB_HTTP, "HTTP server: thread-per-connection is not supported\n");
        std::lock_guard messageLock(r->messageLock);
        r->lastMessage = "thread-per-connection is not supported";
        return false;
    }
    // The library's threads poll the connections and answer the quick
    // requests themselves; the pool's threads answer the others.
    const unsigned int flags =
        MHD_USE_ERROR_LOG | MHD_USE_ITC | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;

    sockaddr_in addr{};
    bool bindOne = !m_params.get_bind_address().empty();
    if (bindOne) {
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_params.get_port()));
        if (inet_pton(AF_INET, m_params.get_bind_address().c_str(), &addr.sin_addr) != 1) {
            LogErr(VB_HTTP, "Invalid HTTP bind address '%s'\n", m_params.get_bind_address().c_str());
            std::lock_guard messageLock(r->messageLock);
            r->lastMessage = "invalid bind address " + m_params.get_bind_address();
            return false;
        }
    }

    MHD_OptionItem options[12];
    int n = 0;
    options[n++] = { MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&request_completed), r.get() };
    options[n++] = { MHD_OPTION_CONNECTION_TIMEOUT, m_params.get_connection_timeout(), nullptr };
    options[n++] = { MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&unescape_keeping_nul), nullptr };
    // Each query argument takes a record in the connection's memory besides
    // its text; the library's 32 KiB leave a few hundred arguments without
    // an answer.
    options[n++] = { MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, nullptr };
    if (m_params.get_max_connections() > 0) {
        options[n++] = { MHD_OPTION_CONNECTION_LIMIT, m_params.get_max_connections(), nullptr };
    }
    // The limit for one address is ours: the library's writes a line for
    // each connection it refuses, naming no address.
    const bool perAddress = m_params.get_per_IP_connection_limit() > 0;
    if (perAddress) {
        options[n++] = { MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&connection_notice), r.get() };
    }
    if (m_params.get_max_threads() > 1) {
        options[n++] = { MHD_OPTION_THREAD_POOL_SIZE, m_params.get_max_threads(), nullptr };
    }
    if (bindOne) {
        options[n++] = { MHD_OPTION_SOCK_ADDR, 0, &addr };
    }
    options[n++] = { MHD_OPTION_END, 0, nullptr };

    const int handlers = std::max(1, m_params.get_handler_threads());
    std::size_t most = 0;
    if (m_params.get_max_waiting() >= 0) {
        most = static_cast<std::size_t>(handlers) + static_cast<std::size_t>(m_params.get_max_waiting());
    }
    if (m_params.get_max_connections() > 0) {
        const std::size_t half = static_cast<std::size_t>(std::max(1, m_params.get_max_connections() / 2));
        most = most == 0 ? half : std::min(most, half);
    }
    r->handedLimit = "request(s) with 503 at the limit of " + std::to_string(most) +
                     " requests running on or waiting for a handler thread";
    r->busyAnswer = "Service Unavailable: " + std::to_string(most) +
                    " requests already run on or wait for a handler thread; try again later";
    // Without its thread a refusal is told with the next one.
    r->refusals.start();
    if (!r->workers.start(handlers, "ZUV-HTTP", most)) {
        LogErr(VB_HTTP, "Could not start the HTTP server's handler threads\n");
        std::lock_guard messageLock(r->messageLock);
        r->lastMessage = "no handler thread could be started";
        return false;
    }
    m_daemon.reset(MHD_start_daemon(flags, static_cast<uint16_t>(m_params.get_port()),
                                    perAddress ? &accept_policy : nullptr, r.get(), &access_handler, r.get(),
                                    MHD_OPTION_EXTERNAL_LOGGER, &library_message, r.get(), MHD_OPTION_ARRAY, options,
                                    MHD_OPTION_END));
    if (!m_daemon) {
        r->workers.stop_taking();
        r->workers.join(nullptr);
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
    if (m_running || !m_run) {
        return std::string();
    }
    std::lock_guard lock(m_run->messageLock);
    return m_run->lastMessage;
}

void webserver::sweet_kill() {
    std::lock_guard lock(m_stateLock);
    if (!m_daemon || m_run->quiesced) {
        return;
    }
    // The socket stays open until the library has stopped: one of its
    // threads may still be using it. The clients in the kernel's queue,
    // which the library will never take now, are refused at once.
    m_run->listenSocket = MHD_quiesce_daemon(m_daemon.get());
    if (m_run->listenSocket != MHD_INVALID_SOCKET) {
        shutdown(m_run->listenSocket, SHUT_RDWR);
    }
    m_run->quiesced = true;
}

bool webserver::finish_answers(std::chrono::milliseconds limit) {
    std::shared_ptr<run> r;
    {
        std::lock_guard lock(m_stateLock);
        r = m_run;
    }
    return !r || r->wait_idle(&limit);
}

bool webserver::stop() {
    return stop_run(nullptr);
}

bool webserver::stop(std::chrono::milliseconds limit) {
    return stop_run(&limit);
}

bool webserver::stop_run(const std::chrono::milliseconds* limit) {
    sweet_kill();
    std::unique_ptr<MHD_Daemon, daemon_deleter> d;
    std::shared_ptr<run> r;
    {
        std::lock_guard lock(m_stateLock);
        d = std::move(m_daemon);
        r = m_run;
        m_running = false;
    }
    m_stopped.notify_all();
    if (!d) {
        return true;
    }
    // Outside the state lock: a handler that is still running may not call
    // back into start or stop. The requests waiting for a pool thread are
    // closed: they never ran.
    r->workers.stop_taking();
    const bool ended = r->wait_idle(limit);
    if (ended) {
        r->workers.join(nullptr);
    } else if (!give_up(*r, *limit)) {
        // A polling thread is still inside a handler: stopping the library
        // joins its threads, so that is left to a thread of its own, which
        // keeps the run (and so what the handler returns to) until then.
        MHD_Daemon* library = d.release();
        try {
            StartOrdinaryThread([library, r] {
                SetThreadName("ZUV-HTTPStop");
                MHD_stop_daemon(library);
                r->close_listen_socket();
                r->refusals.stop();
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread the library is left as it is, its threads and
            // the run they use with it.
            (void)new std::shared_ptr<run>(r);
        }
        return false;
    }
    // Every answer given is sent, every suspended connection resumed: the
    // library closes the rest and joins its threads.
    d.reset();
    r->close_listen_socket();
    r->refusals.stop();
    return ended;
}

bool webserver::give_up(run& r, std::chrono::milliseconds limit) {
    given_up_handlers left = r.abandon();
    std::string said;
    if (left.closed > 0) {
        said = std::to_string(left.closed) + " request(s) still being answered after " + std::to_string(limit.count()) +
               " ms are closed unanswered";
    }
    if (left.quickLeft > 0) {
        said += (said.empty() ? "" : "; ") + std::to_string(left.quickLeft) + " quick handler(s) still running after " +
                std::to_string(limit.count()) + " ms are left to end by themselves, with their connections";
    }
    if (!said.empty()) {
        LogWarn(VB_HTTP, "HTTP server: %s\n", said.c_str());
    }
    bool ended = false;
    if (r.watch && !left.records.empty()) {
        try {
            ended = r.watch->given_up(left.records);
        } catch (const std::exception& e) {
            LogErr(VB_HTTP, "HTTP server: ending what the handlers left behind started failed: %s\n", e.what());
        }
    }
    // What they waited for has been ended: they return now, most likely.
    const auto until =
        std::chrono::steady_clock::now() + (ended ? std::chrono::steady_clock::duration(LEFT_HANDLERS_RETURN)
                                                  : std::chrono::steady_clock::duration::zero());
    // A pool thread whose handler runs on is left to end by itself.
    r.workers.join(&until);
    return r.wait_quick_handlers(until);
}

} // namespace httpserver
