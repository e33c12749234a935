#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MosquittoHandles.h"
#include "MqttClient.h"

struct mosquitto_message;

// The MQTT transport of the event bus: every event topic T goes out as
// <topic base>/T, and messages arriving below the topic base reach the
// event-bus callback whose topic pattern they match first.
//
// Threads: Publish and PublishRaw are called from any thread; the
// Handle* and MessageCallback operations run on the client's network
// thread (HandleConnect also on the main thread through SetReady);
// RegisterCallback and RemoveCallback run on any thread, the network thread
// included (a command started over MQTT may register topics). No lock of
// this class is held while an event-bus callback runs.
class MosquittoClient : public MqttClient {
public:
    MosquittoClient(const std::string& host, int port, const std::string& topicPrefix);
    ~MosquittoClient() override;
    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    // Event-bus slots. The topic is relative to the topic base.
    bool Publish(const std::string& topic, const std::string& data) override;
    bool Publish(const std::string& topic, const int value) override;
    void RegisterCallback(const std::string& topic) override;
    // The message cache below, for the event bus.
    bool LastMessageIs(const std::string& topic, const std::string& message) const override {
        return CacheCheckMessage(topic, message);
    }
    void RemoveCallback(const std::string& topic) override;
    void PrepareForShutdown() override;

    bool Init(const std::string& username, const std::string& password, const std::string& caFile) override;

    bool IsConnected() const noexcept override { return connected.load(); }

    // Publishes the bytes of message on the full topic as given; true when
    // the library took it.
    bool PublishRaw(const std::string& topic, const std::string& message, bool retain, int qos) override;

    // Whether the last payload received on exactly this full topic equals
    // message; false when nothing has arrived on it.
    // The cache keeps the payloads branches compare with, bounded: a payload
    // longer than MaxCachedPayloadBytes is not kept (its topic then answers
    // false), and past MaxCacheTopics topics or MaxCacheBytes bytes the
    // topics updated longest ago go first. Any topic on the broker can
    // arrive here (the setting MQTTSubscribe may be "#").
    bool CacheCheckMessage(const std::string& topic, const std::string& message) const;
    void CacheSetMessage(const std::string& topic, const std::string& message);
    // Topics and bytes (topics and payloads) the cache holds.
    std::pair<size_t, size_t> CacheUsage() const;
    static constexpr size_t MaxCacheTopics = 1024;
    static constexpr size_t MaxCacheBytes = 1024 * 1024;
    static constexpr size_t MaxCachedPayloadBytes = 16 * 1024;

    // The daemon is ready for requests: dispatch messages and subscribe.
    void SetReady();

    void HandleConnect();
    void HandleDisconnect();
    void MessageCallback(const mosquitto_message* message);
    void LogCallback(int level, const char* text);

    // Larger incoming payloads are dropped with a warning: nothing the
    // daemon accepts is that long, and a small board must not hold copies.
    static constexpr size_t MaxPayloadBytes = 1024 * 1024;

private:
    bool publishEvent(const std::string& topic, const std::string& data, bool retain);
    // Needs publishLock held.
    bool publishLocked(const std::string& topic, const std::string& message, bool retain, int qos);
    void republishRetained();
    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);
    std::vector<std::string> callbackTopicsCopy() const;
    void runNetworkThread();
    void stopNetworkThread();
    // Waits unless the client stops first; false when it stops.
    bool waitForStop(std::chrono::milliseconds duration);

    std::atomic<bool> ready{ false };
    std::atomic<bool> connected{ false };
    const std::string host;
    const int port;
    const int keepAlive = 60;
    const std::string prefix;
    const std::string topicBase;

    std::optional<MosquittoLibrary> library;
    MosquittoHandle handle;
    std::thread networkThread; // "ZUV-MQTT": the library's loop and reconnects
    std::atomic<bool> stopping{ false };
    std::mutex stopLock;
    std::condition_variable stopSignal;

    // Serialises the library's publish calls; also guards the two below.
    std::mutex publishLock;
    // The last value of each retained event topic, sent again after a
    // connect unless it already went out on that connection, so a broker
    // that was down or restarted learns them.
    struct RetainedEvent {
        std::string data;
        uint64_t sentOnConnection = UINT64_MAX; // never
    };
    std::map<std::string, RetainedEvent> retainedEvents;
    uint64_t connection = 0; // counts disconnects

    mutable std::mutex callbackLock;
    std::vector<std::string> callbackTopics; // in registration order, duplicates kept
    std::string extraSubscription;           // setting MQTTSubscribe as of the last connect

    mutable std::mutex cacheLock;
    struct CachedMessage {
        std::string payload;
        std::list<std::string>::iterator age; // into cacheAges
    };
    std::map<std::string, CachedMessage> messageCache;
    std::list<std::string> cacheAges; // topics, updated longest ago first
    size_t cacheBytes = 0;
};
