#pragma once

#include <memory>
#include <string>

#include "Events.h"
#include "TopicPublisher.h"

// The daemon's MQTT client as the rest of the daemon sees it: the event
// bus's transport and the MQTT output's publisher. The client itself
// (MosquittoClient, over libmosquitto) lives in libzuv-mqtt.so, opened only
// when a broker is configured, so a daemon without MQTT never maps it.
class MqttClient : public EventHandler, public TopicPublisher {
public:
    // True when the network thread runs and a connection is being made (a
    // broker that is not up yet is retried); false when the client cannot
    // work at all (no handle, bad TLS set-up, a host that does not resolve).
    // Main thread, once.
    virtual bool Init(const std::string& username, const std::string& password, const std::string& caFile) = 0;
};

// The entry of libzuv-mqtt.so: a new client for the broker, not yet
// started (Init starts it).
using MqttClientFactory = MqttClient* (*)(const std::string& host, int port, const std::string& topicPrefix);

// A client from libzuv-mqtt.so, opening the library on the first call;
// null when it is missing or broken (logged once as an error), and the
// daemon then runs without MQTT.
std::unique_ptr<MqttClient> CreateMqttClient(const std::string& host, int port, const std::string& topicPrefix);
// "libzuv-mqtt.so"
const char* MqttClientLibraryName() noexcept;

// The daemon's client; null when no broker is configured.
extern MqttClient* mqtt;
