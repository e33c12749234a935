#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace zuvtest {

// A free TCP port on the loopback interface of the current network
// namespace; 0 when none could be had.
int FreeLoopbackPort();

// A mosquitto broker for one test, listening on 127.0.0.1 in the current
// network namespace or in the one of another process. Its configuration,
// log and any files a test adds (certificates, password file) live in
// dir(). Stopped by stop() or the destructor; start() may run it again on
// the same port.
class MosquittoBroker {
public:
    struct Options {
        int port = 0;               // 0: a free port of the current namespace
        std::string listenerConfig; // lines added below the listener line
        pid_t namespaceOf = 0;      // run in the network namespace of this process
        bool logEveryPacket = true; // tests read subscriptions from the log
    };

    MosquittoBroker();
    explicit MosquittoBroker(Options options);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts it and waits until it listens; false when it does not in time.
    bool start();
    void stop();
    bool running() const noexcept { return m_process != nullptr; }

    int port() const noexcept { return m_options.port; }
    std::string dir() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    // Everything the broker logged, over all its runs.
    std::string log() const;
    // The words that run a client program beside the broker.
    std::vector<std::string> clientPrefix() const;

private:
    Options m_options;
    TempDir m_dir;
    int m_runs = 0;
    std::unique_ptr<ChildProcess> m_process;
};

// mosquitto_sub for one test, subscribed with QoS 1; each message is one
// line in the given format (mosquitto_sub's -F: %t topic, %p payload, %x
// payload in hex, %r retain flag, %q QoS).
class MqttSubscriber {
public:
    MqttSubscriber(const MosquittoBroker& broker, const std::vector<std::string>& topics,
                   const std::string& format = "%t %p", const std::vector<std::string>& options = {});
    ~MqttSubscriber();

    // Waits until the broker has acknowledged the subscription.
    bool waitSubscribed(int seconds = 10) const;
    // Waits until a message line equals line.
    bool waitForLine(const std::string& line, int seconds = 10) const;
    // The message lines so far (the client's debug lines left out).
    std::vector<std::string> lines() const;

private:
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
};

// Publishes one message with mosquitto_pub (QoS 1); true when it exits 0.
// An empty message is sent as a zero-length payload.
bool MqttPublish(const MosquittoBroker& broker, const std::string& topic, const std::string& message,
                 const std::vector<std::string>& options = {});

} // namespace zuvtest
