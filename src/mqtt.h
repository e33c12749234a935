#pragma once

#include <string>

#include "Events.h"

// The MQTT transport of the event bus. Not connected to any broker yet:
// Init fails, so the daemon runs without MQTT.
class MosquittoClient : public EventHandler {
public:
    MosquittoClient(const std::string& host, int port, const std::string& topicPrefix);
    ~MosquittoClient() override;

    bool Publish(const std::string& topic, const std::string& data) override;
    bool Publish(const std::string& topic, const int value) override;
    void RegisterCallback(const std::string& topic) override;
    void RemoveCallback(const std::string& topic) override;
    void PrepareForShutdown() override;

    bool Init(const std::string& username, const std::string& password, const std::string& caFile);
    bool IsConnected() const noexcept { return false; }

private:
    std::string m_host;
    int m_port;
    std::string m_prefix;
};

// The daemon's client; null when no broker is configured.
extern MosquittoClient* mqtt;
