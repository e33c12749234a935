#include "APIServer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "ChannelTester.h"
#include "ChildSpawn.h"
#include "Commands.h"
#include "OutputMonitor.h"
#include "PixelOverlay.h"
#include "Player.h"
#include "PlayerResource.h"
#include "PluginManager.h"
#include "Warnings.h"
#include "common.h"
#include "gpio.h"
#include "log.h"
#include "webserver.h"

namespace {

using httpserver::answer_time;
using httpserver::http_request;

struct Mount {
    const char* path;
    httpserver::http_resource* (*resource)();
    // Which requests' handlers may take long (a script, a file, a child
    // process, another server, a lock something slow holds): those wait for
    // their turn on the pool's threads. The rest answer from memory on the
    // polling threads and never wait behind them: the status, the lists, a
    // shutdown.
    httpserver::answer_time_of time;
};

// Stands in the table for the server's own status resource.
httpserver::http_resource* ownStatusResource() {
    return nullptr;
}

answer_time alwaysQuick(const http_request&) {
    return answer_time::quick;
}

// Mounted as families in this order; the path with the most segments
// answers.
const Mount MOUNTS[] = {
    { "/zuvd/ports", []() -> httpserver::http_resource* { return &OutputMonitor::INSTANCE; },
      OutputMonitor::AnswerTime },
    { "/zuvd/testing", []() -> httpserver::http_resource* { return &ChannelTester::INSTANCE; }, alwaysQuick },
    { "/zuvd", ownStatusResource, PlayerResource::AnswerTime },
    { "/models", []() -> httpserver::http_resource* { return &PixelOverlayManager::INSTANCE; },
      PixelOverlayManager::AnswerTime },
    { "/overlays", []() -> httpserver::http_resource* { return &PixelOverlayManager::INSTANCE; },
      PixelOverlayManager::AnswerTime },
    { "/command", []() -> httpserver::http_resource* { return &CommandManager::INSTANCE; },
      CommandManager::AnswerTime },
    { "/commands", []() -> httpserver::http_resource* { return &CommandManager::INSTANCE; },
      CommandManager::AnswerTime },
    { "/commandPresets", []() -> httpserver::http_resource* { return &CommandManager::INSTANCE; },
      CommandManager::AnswerTime },
    { "/gpio", []() -> httpserver::http_resource* { return &GPIOManager::INSTANCE; }, alwaysQuick },
    { "/player", []() -> httpserver::http_resource* { return &Player::INSTANCE; }, alwaysQuick },
};

// At most this many processes are named one by one in a line.
constexpr std::size_t NAMED_PROCESSES = 8;

// "process 815 (sleep), process 816 (sh) killed ...".
std::string processList(const std::vector<EndedTree::Process>& processes, bool sayKilled) {
    std::string text;
    for (std::size_t i = 0; i < processes.size() && i < NAMED_PROCESSES; ++i) {
        const EndedTree::Process& p = processes[i];
        text += (i ? ", " : "") + std::string("process ") + std::to_string(p.pid) + " (" + LogExcerpt(p.name) + ")" +
                (sayKilled && p.killed ? " killed" : "");
    }
    if (processes.size() > NAMED_PROCESSES) {
        text += " and " + std::to_string(processes.size() - NAMED_PROCESSES) + " more";
    }
    return text;
}

// One line for what was ended of one script of a handler the stop gave up on.
std::string endingLine(const StartedChildren::Ending& e) {
    const EndedTree& tree = e.tree;
    std::string line = (tree.killed ? "Killed " : "Ended ") + LogExcerpt(e.command) + " (process group " +
                       std::to_string(e.group) + "), started by an API request the stop gave up on";
    if (tree.killed) {
        line += ": still running " + std::to_string(APIServer::SCRIPT_END_GRACE.count()) + " ms after SIGTERM";
    }
    if (!tree.outside.empty()) {
        line += "; and what it had started outside that group: " + processList(tree.outside, true);
    }
    if (!tree.left.empty()) {
        line += "; still running after SIGKILL, left: " + processList(tree.left, false);
    }
    if (tree.unfollowed > 0) {
        line += "; " + std::to_string(tree.unfollowed) +
                " more processes of it were past what the stop follows, and were not ended one by one";
    }
    if (tree.incomplete) {
        line += "; the process table could not be read whole in time, so what it started outside that group may "
                "not all have been found";
    }
    return line;
}

// The children each handler starts (its commands' scripts), noted while it
// runs: a stop that gives up on a handler ends them with all they started,
// so that nothing of the daemon's outlives it or is handed to the image a
// restart executes. Children started by playlists, presets or the schedule
// run on other threads and are not noted.
class HandlerScripts final : public httpserver::handler_watch {
public:
    std::shared_ptr<record> entering() override {
        // One per thread, taken up by each handler the thread runs.
        thread_local const std::shared_ptr<ThreadRecord> mine = std::make_shared<ThreadRecord>();
        mine->children.Begin();
        return mine;
    }
    void left(record& kept) override { static_cast<ThreadRecord&>(kept).children.End(); }
    bool given_up(const std::vector<std::shared_ptr<record>>& kept) override {
        std::vector<StartedChildren*> records;
        for (const auto& k : kept) {
            records.push_back(&static_cast<ThreadRecord&>(*k).children);
        }
        const std::vector<StartedChildren::Ending> endings =
            StartedChildren::EndGroups(records, APIServer::SCRIPT_END_GRACE);
        for (const StartedChildren::Ending& e : endings) {
            LogWarn(VB_HTTP, endingLine(e) + "\n");
        }
        return !endings.empty();
    }

private:
    struct ThreadRecord final : record {
        StartedChildren children;
    };
};

// Set when a stop left handlers running: what an ordinary exit destroys may
// still be used by them.
std::atomic<bool> s_handlersLeft{ false };

} // namespace

APIServer::APIServer(int port, const std::string& bindAddress) : m_port(port), m_bindAddress(bindAddress) {
}

APIServer::~APIServer() {
    if (!m_ws) {
        return;
    }
    // The answers of the handlers under way are sent (the answer to a
    // shutdown request among them), but a script that never ends may not
    // hold the stop: after the limit what is left is closed, and the scripts
    // of the handlers still running are ended.
    const bool allEnded = m_ws->stop(STOP_LIMIT);
    PluginManager::INSTANCE.unregisterApis(m_ws.get());
    for (const auto& path : m_mounted) {
        m_ws->unregister_resource(path);
    }
    m_mounted.clear();
    if (!allEnded) {
        s_handlersLeft = true;
        // A handler left running may be inside it: it stays.
        (void)m_playerResource.release();
    }
    m_playerResource.reset();
    m_ws.reset();
}

bool APIServer::LeftHandlersRunning() {
    return s_handlersLeft.load();
}

APIServer::Room APIServer::ConnectionRoom(const DescriptorUse& use) {
    if (use.limit == SIZE_MAX) {
        return { POLLING_THREADS, MAX_CONNECTIONS };
    }
    const std::size_t reserve = std::max(SHOW_DESCRIPTORS, use.limit / 4);
    const std::size_t room = use.limit > use.open + reserve ? use.limit - use.open - reserve : 0;
    // The listening socket and the watcher's, and two for each polling
    // thread; a thread for every six connections or so when room is short.
    const std::size_t fixed = 2;
    if (room < fixed + 2 + 1) {
        return {};
    }
    const int threads = static_cast<int>(std::clamp<std::size_t>((room - fixed) / 8, 1, POLLING_THREADS));
    const std::size_t left = room - fixed - 2 * static_cast<std::size_t>(threads);
    return { threads, static_cast<int>(std::min<std::size_t>(left, MAX_CONNECTIONS)) };
}

void APIServer::Init() {
    // The API answers without authentication on every interface: clients
    // that open connections and never finish a request may not use up the
    // server, nor the descriptors the show needs, so connections are limited
    // in all (by what the open-file limit leaves) and per client address,
    // and a silent one is closed soon. The library's threads answer the
    // daemon's own requests themselves; commands and plug-in resources go
    // to ten threads of their own, and only so many wait for those.
    Room room{ POLLING_THREADS, MAX_CONNECTIONS };
    DescriptorUse use;
    if (ReadDescriptorUse(use)) {
        room = ConnectionRoom(use);
        if (room.connections < MAX_CONNECTIONS) {
            const std::string text =
                room.connections > 0
                    ? "The open-file limit of " + std::to_string(use.limit) + " leaves the HTTP API room for " +
                          std::to_string(room.connections) + " connections at once (of " +
                          std::to_string(MAX_CONNECTIONS) + "), the rest kept for the show"
                    : "The open-file limit of " + std::to_string(use.limit) +
                          " leaves the HTTP API room for 0 connections, all kept for the show: the daemon runs "
                          "without its HTTP API";
            LogWarn(VB_HTTP, "%s\n", text.c_str());
            WarningHolder::AddWarning(text);
        }
    }
    if (room.connections <= 0) {
        return;
    }
    m_params = httpserver::create_webserver(m_port)
                   .start_method(httpserver::http::http_utils::INTERNAL_SELECT)
                   .max_threads(room.threads)
                   .handler_threads(HANDLER_THREADS)
                   .max_waiting(MAX_WAITING)
                   .bind_address(m_bindAddress)
                   .max_connections(room.connections)
                   .per_IP_connection_limit(std::min(room.connections, MAX_CONNECTIONS_PER_ADDRESS))
                   .connection_timeout(IDLE_TIMEOUT_SECONDS)
                   .watch_handlers(std::make_shared<HandlerScripts>());
    m_ws = std::make_unique<httpserver::webserver>(m_params);
    m_playerResource = std::make_unique<PlayerResource>();
    for (const auto& m : MOUNTS) {
        httpserver::http_resource* resource = m.resource();
        if (!resource) {
            resource = m_playerResource.get();
        }
        if (m_ws->register_resource(m.path, resource, true, m.time)) {
            m_mounted.emplace_back(m.path);
        }
    }
    PluginManager::INSTANCE.registerApis(m_ws.get());
}

void APIServer::Start() {
    if (!m_ws) {
        return;
    }
    // The daemon plays on without it, but the web interface, zuvmm and the
    // other players lose it: the warning reaches the user through the
    // warnings file and MQTT all the same.
    if (!m_ws->start(false)) {
        LogErr(VB_HTTP, "Could not start the API server on port %d\n", m_port);
        const std::string why = m_ws->start_failure();
        WarningHolder::AddWarning("Could not start the API server on port " + std::to_string(m_port) +
                                  (why.empty() ? std::string() : ": " + why) +
                                  " - the daemon runs without its HTTP API");
    }
}

int APIServer::GetPort() const {
    return m_ws && m_ws->is_running() ? m_ws->get_port() : 0;
}
