#include "APIServer.h"

#include <algorithm>
#include <cstdint>

#include "ChannelTester.h"
#include "Commands.h"
#include "OutputMonitor.h"
#include "PixelOverlay.h"
#include "Player.h"
#include "PlayerResource.h"
#include "PluginManager.h"
#include "Warnings.h"
#include "gpio.h"
#include "log.h"
#include "webserver.h"

namespace {

using httpserver::answer_time;

struct Mount {
    const char* path;
    httpserver::http_resource* (*resource)();
    // Only what may take as long as a script waits for its turn: the
    // daemon's own answers (status, lists, a shutdown) never wait behind it.
    answer_time time;
};

// Stands in the table for the server's own status resource.
httpserver::http_resource* ownStatusResource() {
    return nullptr;
}

// Mounted as families in this order; the path with the most segments
// answers.
const Mount MOUNTS[] = {
    { "/zuvd/ports", []() -> httpserver::http_resource* { return &OutputMonitor::INSTANCE; }, answer_time::quick },
    { "/zuvd/testing", []() -> httpserver::http_resource* { return &ChannelTester::INSTANCE; }, answer_time::quick },
    { "/zuvd", ownStatusResource, answer_time::quick },
    { "/models", []() -> httpserver::http_resource* { return &PixelOverlayManager::INSTANCE; }, answer_time::quick },
    { "/overlays", []() -> httpserver::http_resource* { return &PixelOverlayManager::INSTANCE; }, answer_time::quick },
    { "/command", []() -> httpserver::http_resource* { return &CommandManager::INSTANCE; },
      answer_time::may_take_long },
    { "/commands", []() -> httpserver::http_resource* { return &CommandManager::INSTANCE; }, answer_time::quick },
    { "/commandPresets", []() -> httpserver::http_resource* { return &CommandManager::INSTANCE; }, answer_time::quick },
    { "/gpio", []() -> httpserver::http_resource* { return &GPIOManager::INSTANCE; }, answer_time::quick },
    { "/player", []() -> httpserver::http_resource* { return &Player::INSTANCE; }, answer_time::quick },
};

} // namespace

APIServer::APIServer(int port, const std::string& bindAddress) : m_port(port), m_bindAddress(bindAddress) {
}

APIServer::~APIServer() {
    if (!m_ws) {
        return;
    }
    // The answers of the handlers under way are sent (the answer to a
    // shutdown request among them), but a script that never ends may not
    // hold the stop: after the limit what is left is closed.
    m_ws->stop(STOP_LIMIT);
    PluginManager::INSTANCE.unregisterApis(m_ws.get());
    for (const auto& path : m_mounted) {
        m_ws->unregister_resource(path);
    }
    m_mounted.clear();
    m_playerResource.reset();
    m_ws.reset();
}

int APIServer::ConnectionRoom(const DescriptorUse& use) {
    if (use.limit == SIZE_MAX) {
        return MAX_CONNECTIONS;
    }
    const std::size_t reserve = std::max(SHOW_DESCRIPTORS, use.limit / 4);
    const std::size_t room = use.limit > use.open + reserve ? use.limit - use.open - reserve : 0;
    return static_cast<int>(std::clamp<std::size_t>(room, FEWEST_CONNECTIONS, MAX_CONNECTIONS));
}

void APIServer::Init() {
    // The API answers without authentication on every interface: clients
    // that open connections and never finish a request may not use up the
    // server, nor the descriptors the show needs, so connections are limited
    // in all (by what the open-file limit leaves) and per client address,
    // and a silent one is closed soon. The library's threads answer the
    // daemon's own requests themselves; commands and plug-in resources go
    // to ten threads of their own.
    int connections = MAX_CONNECTIONS;
    DescriptorUse use;
    if (ReadDescriptorUse(use)) {
        connections = ConnectionRoom(use);
        if (connections < MAX_CONNECTIONS) {
            const std::string text = "The open-file limit of " + std::to_string(use.limit) +
                                     " leaves the HTTP API room for " + std::to_string(connections) +
                                     " connections at once (of " + std::to_string(MAX_CONNECTIONS) +
                                     "), the rest kept for the show";
            LogWarn(VB_HTTP, "%s\n", text.c_str());
            WarningHolder::AddWarning(text);
        }
    }
    m_params = httpserver::create_webserver(m_port)
                   .start_method(httpserver::http::http_utils::INTERNAL_SELECT)
                   .max_threads(HANDLER_THREADS)
                   .bind_address(m_bindAddress)
                   .max_connections(connections)
                   .per_IP_connection_limit(std::min(connections, MAX_CONNECTIONS_PER_ADDRESS))
                   .connection_timeout(IDLE_TIMEOUT_SECONDS);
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
