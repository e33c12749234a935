#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DaemonPorts.h"
#include "DescriptorLimit.h"
#include "create_webserver.h"

namespace httpserver {
class webserver;
}
class PlayerResource;

// The daemon's HTTP API: owns the embedded server and mounts the resources
// of the subsystems under their fixed paths.
class APIServer {
public:
    static constexpr int DEFAULT_PORT = ZUV_API_PORT;
    // The web interface, the front panel and the other players need a few
    // connections each; each connection is a descriptor.
    static constexpr int MAX_CONNECTIONS = 256;
    static constexpr int MAX_CONNECTIONS_PER_ADDRESS = 64;
    static constexpr int IDLE_TIMEOUT_SECONDS = 15;
    // Threads that poll the connections and answer the daemon's own
    // requests, and threads that run commands (scripts among them) and
    // plug-in resources; the daemon's own answers never wait for those.
    static constexpr int POLLING_THREADS = 10;
    static constexpr int HANDLER_THREADS = 10;
    // Requests for those that wait for their turn; one more is answered 503.
    static constexpr int MAX_WAITING = 64;
    // How long a stop waits for the handlers under way.
    static constexpr std::chrono::seconds STOP_LIMIT{ 5 };
    // After that, how long the scripts of the handlers still running have
    // between SIGTERM and SIGKILL.
    static constexpr std::chrono::milliseconds SCRIPT_END_GRACE{ 500 };
    // Descriptors the API leaves the show (its files, media, log, scripts,
    // HTTP requests): a quarter of the limit, and at least this.
    static constexpr std::size_t SHOW_DESCRIPTORS = 64;

    // What the open-file limit leaves the API beside what is open and what
    // the show needs: polling threads (two descriptors each, beside the
    // listening socket and one that watches waiting clients) and
    // connections, up to POLLING_THREADS and MAX_CONNECTIONS. No
    // connections: no room for the API at all.
    struct Room {
        int threads = 0;
        int connections = 0;
    };
    static Room ConnectionRoom(const DescriptorUse& use);

    // The daemon uses the defaults (every interface, port 32322); tests pick
    // a loopback address and port 0 for a free port.
    explicit APIServer(int port = DEFAULT_PORT, const std::string& bindAddress = "");
    ~APIServer();
    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    // Mounts the resources; the server answers only after Start, so that
    // nothing asks before the daemon has registered what it offers.
    void Init();
    void Start();

    // The port actually listened on, 0 when the server is not running.
    int GetPort() const;

    // Whether a stop of the API left handlers running (after their scripts
    // were ended): the process then ends without the destructors of an
    // ordinary exit, which would destroy what they may still use.
    static bool LeftHandlersRunning();

private:
    httpserver::create_webserver m_params;
    std::unique_ptr<httpserver::webserver> m_ws;
    std::unique_ptr<PlayerResource> m_playerResource;
    std::vector<std::string> m_mounted;
    int m_port;
    std::string m_bindAddress;
};
