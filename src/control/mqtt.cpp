/*
 * Connects the daemon to an MQTT broker: it publishes status under a per-host base topic and hands
 * incoming messages to registered event callbacks. Init creates the libmosquitto handle and starts
 * a network thread; the library's callbacks run inside that thread's loop call and are forwarded
 * to the client object through its user-data pointer. Subscribing needs two flags, connected and
 * ready, which are set on different threads, so whichever comes last triggers it. Separate locks
 * cover publishing, the callback topics, the message cache and stopping. Retained values are kept
 * here and sent again after a connection was lost.
 */
#include "mqtt.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <type_traits>

#include <mosquitto.h>
#include <poll.h>

#include "ExceptionBoundary.h"
#include "MQTTCommand.h"
#include "ThreadScheduling.h"
#include "Timers.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

const char* const DISCONNECTED_WARNING = "MQTT Disconnected";
// Names the timer both when a lost connection arms it and when the destructor stops it, so both
// places must use the same text.
const char* const DISCONNECT_TIMER = "MosquittoDisconnect";
constexpr int64_t DISCONNECT_WARNING_DELAY_MS = 10000;
constexpr int MAX_RECONNECT_DELAY_S = 5;
constexpr int CONNECT_TIMEOUT_S = 30;

// Whether a connect in progress on the socket has already failed: a
// refused or reset connection shows as hung up or in error.
bool connectFailed(int fd) {
    // A negative descriptor means the library holds no socket, so there is no attempt left to wait
    // for.
    if (fd < 0) {
        return true;
    }
    // The zero timeout makes this a snapshot that never blocks the network thread. A socket that
    // is still connecting reports no event and so counts as not failed.
    pollfd p{ fd, POLLOUT, 0 };
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// With prefix "home/" and no HostName set, the result is "home/vortan/player/ZUV". The prefix must
// already end in a slash, which the constructor sees to.
std::string buildTopicBase(const std::string& prefix) {
    std::string host = getSetting("HostName");
    if (host.empty()) {
        host = "ZUV";
    }
    return prefix + "vortan/player/" + host;
}

// A configured id is used unchanged. Otherwise four random digits are appended, as in "ZUV_4071",
// because a broker drops an existing client when another connects with the same id.
std::string buildClientId() {
    std::string id = getSetting("MQTTClientId");
    if (!id.empty()) {
        return id;
    }
    id = getSetting("HostName");
    if (id.empty()) {
        id = "ZUV";
    }
    id += "_";
    for (int i = 0; i < 4; ++i) {
        id += static_cast<char>('0' + rand() % 10);
    }
    return id;
}

// Topics below "/set/" are covered by the one wildcard subscription.
bool coveredBySetSubscription(const std::string& topic) {
    // The topic is relative to the base topic. "/set/volume" is covered, while "/set" (four
    // characters) and "/settings" are not and need subscriptions of their own.
    return topic.size() >= 5 && topic.compare(0, 5, "/set/") == 0;
}

// The library's callbacks run on its network thread: nothing may escape.
template <typename F>
void guarded(const char* what, F&& body) noexcept {
    CatchAndLog(
        VB_CONTROL, [what] { return std::string("MQTT ") + what + " handling failed"; }, body);
}

MosquittoClient* clientOf(void* userData) {
    return static_cast<MosquittoClient*>(userData);
}

void onConnect(mosquitto*, void* userData, int code) {
    guarded("connect", [&] {
        if (code != 0) {
            // The broker answered but refused us (credentials, client id):
            // that is no connection.
            LogWarn(VB_CONTROL, "MQTT broker refused the connection: %s\n", mosquitto_connack_string(code));
            return;
        }
        clientOf(userData)->HandleConnect();
    });
}

void onDisconnect(mosquitto*, void* userData, int) {
    guarded("disconnect", [&] { clientOf(userData)->HandleDisconnect(); });
}

void onMessage(mosquitto*, void* userData, const mosquitto_message* message) {
    guarded("message", [&] { clientOf(userData)->MessageCallback(message); });
}

void onLog(mosquitto*, void* userData, int level, const char* text) {
    guarded("log", [&] { clientOf(userData)->LogCallback(level, text); });
}

} // namespace

// The prefix gets its trailing slash here, and the base topic is built from the member, not the
// parameter; the class must therefore declare prefix before topicBase, since members are
// initialised in declaration order.
MosquittoClient::MosquittoClient(const std::string& host_, int port_, const std::string& topicPrefix) :
    host(host_),
    port(port_),
    prefix(topicPrefix.empty() ? "" : topicPrefix + "/"),
    topicBase(buildTopicBase(prefix)) {
    LogDebug(VB_CONTROL, "MosquittoClient::MosquittoClient('%s', %d, '%s')\n", LogExcerpt(host).c_str(), port,
             LogExcerpt(topicPrefix).c_str());
    // The warning stands from construction until HandleConnect completes with ready set, so a
    // broker that is never reached stays visible.
    WarningHolder::AddWarning(DISCONNECTED_WARNING);
}

// The order matters: the thread uses the handle and calls back into this object, so it is joined
// before the handle is freed, and the library object goes last because the handle depends on it.
MosquittoClient::~MosquittoClient() {
    stopNetworkThread();
    handle.reset();
    // The disconnect above may have armed the warning timer.
    Timers::INSTANCE.stopPeriodicTimer(DISCONNECT_TIMER);
    WarningHolder::RemoveWarning(DISCONNECTED_WARNING);
    // The global pointers are cleared only if they still refer to this client, so destroying it
    // does not unhook another one.
    if (mqtt == this) {
        mqtt = nullptr;
    }
    if (TheTopicPublisher() == this) {
        SetTopicPublisher(nullptr);
    }
    library.reset();
}

// Returns false when the client cannot run at all. A broker that is merely unreachable still gives
// true, since the network thread goes on trying.
bool MosquittoClient::Init(const std::string& username, const std::string& password, const std::string& caFile) {
    library.emplace();

    const std::string clientId = buildClientId();
    LogInfo(VB_CONTROL, "Using MQTT client id of %s \n", LogExcerpt(clientId).c_str());

    // The true asks for a clean session: the broker forgets the subscriptions when the connection
    // ends, which is why HandleConnect makes them anew. The last argument is the pointer clientOf
    // casts back.
    handle.reset(mosquitto_new(clientId.c_str(), true, this));
    if (!handle) {
        LogErr(VB_CONTROL, "Error, unable to create new Mosquitto instance.\n");
        return false;
    }
    mosquitto_log_callback_set(handle.get(), onLog);
    mosquitto_disconnect_callback_set(handle.get(), onDisconnect);
    mosquitto_connect_callback_set(handle.get(), onConnect);
    // Messages are dropped until the daemon is ready (see MessageCallback).
    mosquitto_message_callback_set(handle.get(), onMessage);

    if (!username.empty()) {
        mosquitto_username_pw_set(handle.get(), username.c_str(), password.c_str());
    }

    if (!caFile.empty()) {
        LogInfo(VB_CONTROL, "Using CA File: %s for MQTT\n", LogExcerpt(caFile).c_str());
        const int rc = mosquitto_tls_set(handle.get(), caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            LogErr(VB_CONTROL, "Error, unable to set MQTT_Ca_file. RC=  %d\n", rc);
            return false;
        }
    } else {
        LogInfo(VB_CONTROL, "No CA File specified for MQTT\n");
    }

    // Other threads publish and subscribe while the network thread runs.
    mosquitto_threaded_set(handle.get(), true);

    LogDebug(VB_CONTROL, "About to call MQTT Connect (%s, %d, %d)\n", LogExcerpt(host).c_str(), port, keepAlive);
    // This only begins the connection. The broker's answer arrives later in onConnect, once the
    // network thread runs the loop, so the callbacks have to be set before this point.
    int rc = mosquitto_connect_async(handle.get(), host.c_str(), port, keepAlive);
    if (rc != MOSQ_ERR_SUCCESS) {
        // errno is read before the log calls below, which could change it.
        const std::string reason = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        LogErr(VB_CONTROL, "Error, unable to connect to Mosquitto Broker at %s: %d\n", LogExcerpt(host).c_str(), rc);
        LogErr(VB_CONTROL, "MQTT Error: %s\n", LogExcerpt(reason).c_str());
        // A socket error (a broker that is not up yet, no route while the
        // board boots) is retried by the network thread; bad arguments or
        // a host name that does not resolve are not.
        if (rc != MOSQ_ERR_ERRNO) {
            return false;
        }
    }

    try {
        networkThread = StartOrdinaryThread([this] { runNetworkThread(); });
    } catch (const std::system_error& e) {
        LogErr(VB_CONTROL, "Error, unable to start Mosquitto loop: %d\n", e.code().value());
        return false;
    }

    // The command is added last, so a failed Init leaves none behind.
    CommandManager::INSTANCE.addCommand(std::make_unique<MQTTCommand>());
    return true;
}

// The library's own network thread gives up for good after some failures
// (a TLS broker that is down when the daemon starts) and reconnects with
// blocking connects that a stop cannot interrupt. This one keeps trying,
// connects without blocking and stops within a second.
void MosquittoClient::runNetworkThread() {
    SetThreadName("ZUV-MQTT");
    using Clock = std::chrono::steady_clock;
    // The wait before successive retries grows 1, 2, 4, 5, 5 seconds and returns to 1 once a pass
    // succeeds while connected.
    int delaySeconds = 1;
    auto attemptStart = Clock::now();
    // One pass: false when the thread is to end.
    auto step = [&]() -> bool {
        const auto before = Clock::now();
        // Waits up to 1000 ms for traffic, which bounds how long a stop can go unnoticed here. The
        // connect, disconnect and message callbacks run inside this call, so connected may have
        // changed when it returns.
        int rc = mosquitto_loop(handle.get(), 1000, 1);
        if (stopping) {
            return false;
        }
        if (rc == MOSQ_ERR_SUCCESS && connected) {
            delaySeconds = 1;
            return true;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            // Still connecting. A TLS connect whose socket was refused
            // is never reported by the library; it only keeps the loop
            // returning at once.
            if (!connectFailed(mosquitto_socket(handle.get())) &&
                Clock::now() - attemptStart < std::chrono::seconds(CONNECT_TIMEOUT_S)) {
                // A pass that returned in under 10 ms did not really wait; pausing 50 ms keeps
                // such passes from spinning the CPU. The result can be ignored because the outer
                // loop tests stopping again.
                if (Clock::now() - before < std::chrono::milliseconds(10)) {
                    waitForStop(std::chrono::milliseconds(50));
                }
                return true;
            }
            // The loop reported success although the attempt is dead, so an error code is put in
            // its place for the log line below.
            rc = MOSQ_ERR_NO_CONN;
        }
        if (connected) {
            // Lost without the library saying so (a TLS failure).
            HandleDisconnect();
        }
        LogDebug(VB_CONTROL, "MQTT connection: %s; next attempt in %d s\n", mosquitto_strerror(rc), delaySeconds);
        if (!waitForStop(std::chrono::seconds(delaySeconds))) {
            return false;
        }
        // Doubled after the wait, so the first retry comes after 1 second. 4 doubled is 8, which
        // is capped to 5.
        delaySeconds = std::min(delaySeconds * 2, MAX_RECONNECT_DELAY_S);
        attemptStart = Clock::now();
        rc = mosquitto_reconnect_async(handle.get());
        // A failure here needs no handling of its own: the next pass finds no usable connection
        // and comes back to the retry path with the longer delay.
        if (rc != MOSQ_ERR_SUCCESS) {
            LogDebug(VB_CONTROL, "MQTT reconnect: %s\n", mosquitto_strerror(rc));
        }
        return true;
    };
    while (!stopping) {
        // Stays true if step throws, so one failed pass does not end the thread.
        bool keepRunning = true;
        CatchAndLog(VB_CONTROL, "MQTT network thread", [&] { keepRunning = step(); });
        if (!keepRunning) {
            break;
        }
    }
}

// True means the whole duration passed; false means a stop was requested, at once if it was
// requested before the call. The predicate also absorbs spurious wakeups.
bool MosquittoClient::waitForStop(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(stopLock);
    return !stopSignal.wait_for(lock, duration, [this] { return stopping.load(); });
}

void MosquittoClient::stopNetworkThread() {
    // Without a started thread, as when Init failed early, there is nothing to join and the handle
    // may be null, so it is not touched.
    if (!networkThread.joinable()) {
        return;
    }
    {
        // The flag is set under the lock so that waitForStop cannot test it, miss the notification
        // and then sleep out its full delay.
        std::lock_guard<std::mutex> lock(stopLock);
        stopping = true;
    }
    stopSignal.notify_all();
    // Ends a connection in order; the thread notices within a second.
    mosquitto_disconnect(handle.get());
    networkThread.join();
}

// Reached by publishing a nonzero "ready". If the broker is already connected, HandleConnect had
// returned early, so it is run again here, on the caller's thread, to subscribe.
void MosquittoClient::SetReady() {
    LogInfo(VB_CONTROL, "Mosquitto SetReady()\n");
    ready = true;
    if (connected) {
        HandleConnect();
    }
}

void MosquittoClient::HandleConnect() {
    // Set before ready is tested, even when the method returns early, because SetReady relies on
    // it to know that a connection is waiting for its subscriptions.
    connected = true;
    LogInfo(VB_CONTROL, "Mosquitto Connected\n");
    // ready and connected are both sequentially consistent: of this thread
    // and SetReady, at least one sees the other's flag and subscribes.
    if (!ready) {
        LogWarn(VB_CONTROL, "HandleConnect() called before can process messages.  Won't Register topics yet.\n");
        return;
    }
    LogInfo(VB_CONTROL, "Mosquitto Connected.... Will Subscribe to Topics\n");

    const std::string extra = getSetting("MQTTSubscribe");
    std::vector<std::string> subscriptions{ topicBase + "/set/#" };
    if (!extra.empty()) {
        LogDebug(VB_CONTROL, "MQTT Subscribing to topic: '%s'\n", LogExcerpt(extra).c_str());
        subscriptions.push_back(extra);
    }
    {
        // The topics are gathered under the lock but subscribed after it is released, so no
        // library call is made while holding it. extraSubscription is kept so that MessageCallback
        // can tell expected foreign topics from odd ones.
        std::lock_guard<std::mutex> lock(callbackLock);
        extraSubscription = extra;
        for (const auto& topic : callbackTopics) {
            if (!coveredBySetSubscription(topic)) {
                subscriptions.push_back(topicBase + topic);
            }
        }
    }
    for (const auto& topic : subscriptions) {
        subscribe(topic);
    }
    republishRetained();

    WarningHolder::RemoveWarning(DISCONNECTED_WARNING);
    LogInfo(VB_CONTROL, "MQTT HandleConnect Complete\n");
}

void MosquittoClient::HandleDisconnect() {
    {
        std::lock_guard<std::mutex> lock(publishLock);
        // Numbers the connections so that retained values can tell whether they went out on the
        // current one. Failed attempts count too; only a difference matters, not the size of the
        // step.
        ++connection;
    }
    // exchange reads and clears the flag in one step, so a loss seen both by the library's
    // callback and by the network thread arms the timer once.
    if (!connected.exchange(false)) {
        // Another failed attempt: the warning timer runs from the loss of
        // the connection, not from the latest try.
        LogDebug(VB_CONTROL, "MQTT connection attempt failed\n");
        return;
    }
    LogWarn(VB_CONTROL, "Mosquitto Disconnected. Will try reconnect %ld\n", (long)GetTimeMS());
    // Short outages pass without a warning; the library reconnects by itself.
    Timers::INSTANCE.addTimer(DISCONNECT_TIMER, GetTimeMS() + DISCONNECT_WARNING_DELAY_MS, [this]() {
        // A reconnect does not cancel the timer, so the state is checked again when it fires: a
        // connection lost at 0 s and back at 4 s gives no warning at 10 s.
        if (!IsConnected()) {
            WarningHolder::AddWarning(DISCONNECTED_WARNING);
        }
    });
}

// Runs on the network thread, so a slow event callback delays all other MQTT traffic. The first
// registered topic that matches gets the message and the rest are not tried.
void MosquittoClient::MessageCallback(const mosquitto_message* message) {
    if (!ready || !message || !message->topic) {
        return;
    }
    const std::string topic = message->topic;
    // A null payload or a length of zero or less becomes an empty message, which is still cached
    // and delivered.
    const size_t length = message->payload && message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    if (length > MaxPayloadBytes) {
        LogWarn(VB_CONTROL, "Dropping MQTT message of %zu bytes on topic '%s': more than %zu bytes\n", length,
                LogExcerpt(topic).c_str(), MaxPayloadBytes);
        return;
    }
    // Binary payloads keep every byte, zeros included.
    const std::string payload(length ? static_cast<const char*>(message->payload) : "", length);
    LogDebug(VB_CONTROL,
             "Received Mosquitto message: '" + LogExcerpt(payload) + "' on topic '" + LogExcerpt(topic) + "'\n");

    // Cached before the base topic is checked, so messages from the extra subscription can be
    // compared too although no callback receives them.
    CacheSetMessage(topic, payload);

    std::string extra;
    {
        std::lock_guard<std::mutex> lock(callbackLock);
        extra = extraSubscription;
    }
    if (!startsWith(topic, topicBase)) {
        if (extra.empty()) {
            LogWarn(VB_CONTROL, "Topic '%s' doesn't match base. How is that possible?\n", LogExcerpt(topic).c_str());
        }
        return;
    }

    // Matched on a copy: a callback may register or remove topics.
    for (const auto& callbackTopic : callbackTopicsCopy()) {
        const std::string pattern = topicBase + callbackTopic;
        LogDebug(VB_CONTROL, "Testing Callback '%s'\n", LogExcerpt(pattern).c_str());
        bool match = false;
        if (mosquitto_topic_matches_sub(pattern.c_str(), topic.c_str(), &match) != MOSQ_ERR_SUCCESS || !match) {
            continue;
        }
        // The callback is looked up by the topic it was registered with, wildcards included, and
        // is given the received topic without the base: "vortan/player/ZUV/set/volume" arrives as
        // "/set/volume".
        Events::InvokeCallback(callbackTopic, topic.substr(topicBase.size()), payload);
        LogDebug(VB_CONTROL, "Found and Completed Callback for '%s'\n", LogExcerpt(pattern).c_str());
        return;
    }
    LogWarn(VB_CONTROL, "No match found for Mosquitto topic '%s'\n", LogExcerpt(topic).c_str());
}

void MosquittoClient::LogCallback(int level, const char* text) {
    if (level == MOSQ_LOG_WARNING || level == MOSQ_LOG_ERR) {
        LogDebug(VB_CONTROL, "Mosquitto Log: %d:%s\n", level, LogExcerpt(text ? text : "", 500).c_str());
    }
}

bool MosquittoClient::Publish(const std::string& topic, const std::string& data) {
    // These topics describe a lasting state, so the broker is asked to keep the last value for
    // clients that subscribe later.
    const bool retain = topic == "warnings" || topic == "version" || topic == "branch";
    return publishEvent(topic, data, retain);
}

bool MosquittoClient::Publish(const std::string& topic, const int value) {
    // The client becomes ready before the value is sent, so the subscriptions are requested first
    // if a connection is up. A value of 0 is published, retained as well, but does not clear the
    // flag.
    if (topic == "ready" && value != 0) {
        SetReady();
    }
    return publishEvent(topic, std::to_string(value), topic == "ready");
}

bool MosquittoClient::publishEvent(const std::string& topic, const std::string& data, bool retain) {
    const std::string fullTopic = topicBase + "/" + topic;
    // Events that are not retained are not stored here, so a reconnect does not repeat them.
    if (!retain) {
        return PublishRaw(fullTopic, data, false, 1);
    }
    LogDebug(VB_CONTROL, "Publishing message '%s' on topic '%s'\n", LogExcerpt(data).c_str(),
             LogExcerpt(fullTopic).c_str());
    // Kept and sent under one lock, so a republish after a connect never
    // overtakes a newer value.
    std::lock_guard<std::mutex> lock(publishLock);
    RetainedEvent& event = retainedEvents[fullTopic];
    event.data = data;
    const bool sent = publishLocked(fullTopic, data, true, 1);
    // UINT64_MAX marks a value that was not sent, so it differs from the running connection number
    // and the next connect tries again.
    event.sentOnConnection = sent ? connection : UINT64_MAX;
    return sent;
}

bool MosquittoClient::PublishRaw(const std::string& topic, const std::string& message, bool retain, int qos) {
    LogDebug(VB_CONTROL, "Publishing message '%s' on topic '%s'\n", LogExcerpt(message).c_str(),
             LogExcerpt(topic).c_str());
    std::lock_guard<std::mutex> lock(publishLock);
    return publishLocked(topic, message, retain, qos);
}

// The caller must hold publishLock. The library takes the length as an int, so a larger message is
// rejected before the cast could change its size. Without a handle, as before Init, the result is
// the no-connection error.
bool MosquittoClient::publishLocked(const std::string& topic, const std::string& message, bool retain, int qos) {
    int rc = MOSQ_ERR_NO_CONN;
    if (message.size() > static_cast<size_t>(INT_MAX)) {
        rc = MOSQ_ERR_PAYLOAD_SIZE;
    } else if (handle) {
        rc = mosquitto_publish(handle.get(), nullptr, topic.c_str(), static_cast<int>(message.size()), message.data(),
                               qos, retain);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(VB_CONTROL, "Error running mosquitto_publish: %d\n", rc);
        return false;
    }
    return true;
}

void MosquittoClient::republishRetained() {
    std::lock_guard<std::mutex> lock(publishLock);
    for (auto& [topic, event] : retainedEvents) {
        // A value sent on connection 3 is skipped while the number is still 3; after a loss raises
        // it to 4, the value is sent again. If sending fails, the old mark stays and the following
        // connect retries.
        if (event.sentOnConnection != connection && publishLocked(topic, event.data, true, 1)) {
            event.sentOnConnection = connection;
        }
    }
}

void MosquittoClient::subscribe(const std::string& topic) {
    LogDebug(VB_CONTROL, "MQTT: Preparing to Subscribe to %s\n", LogExcerpt(topic).c_str());
    // A failure is logged and not passed on; the topic stays in the list, so the next
    // HandleConnect subscribes to it again.
    const int rc = mosquitto_subscribe(handle.get(), nullptr, topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(VB_CONTROL, "Error, unable to subscribe to %s: %d\n", LogExcerpt(topic).c_str(), rc);
    }
}

void MosquittoClient::unsubscribe(const std::string& topic) {
    LogDebug(VB_CONTROL, "MQTT: Preparing to Unsubscribe to %s\n", LogExcerpt(topic).c_str());
    const int rc = mosquitto_unsubscribe(handle.get(), nullptr, topic.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(VB_CONTROL, "Error, unable to Unsubscribe to %s: %d\n", LogExcerpt(topic).c_str(), rc);
    }
}

std::vector<std::string> MosquittoClient::callbackTopicsCopy() const {
    std::lock_guard<std::mutex> lock(callbackLock);
    return callbackTopics;
}

void MosquittoClient::RegisterCallback(const std::string& topic) {
    LogDebug(VB_CONTROL, "MQTT: In AddCallback with %s\n", LogExcerpt(topic).c_str());
    {
        std::lock_guard<std::mutex> lock(callbackLock);
        // Added before subscribing, so that a message arriving right away already finds its topic.
        // Without a ready connection it is only recorded, and HandleConnect subscribes to it
        // later.
        callbackTopics.push_back(topic);
    }
    if (ready && connected && !coveredBySetSubscription(topic)) {
        subscribe(topicBase + topic);
    }
}

void MosquittoClient::RemoveCallback(const std::string& topic) {
    if (ready && connected && !coveredBySetSubscription(topic)) {
        unsubscribe(topicBase + topic);
    }
    std::lock_guard<std::mutex> lock(callbackLock);
    // Removes every equal entry, so one call undoes repeated registrations of the same topic.
    std::erase(callbackTopics, topic);
}

void MosquittoClient::PrepareForShutdown() {
    for (;;) {
        std::string topic;
        {
            // The lock covers only the copy of the first topic, because RemoveCallback takes the
            // same lock. Each round removes at least that topic, so the loop ends when the list is
            // empty.
            std::lock_guard<std::mutex> lock(callbackLock);
            if (callbackTopics.empty()) {
                break;
            }
            topic = callbackTopics.front();
        }
        RemoveCallback(topic);
    }
    if (ready && connected) {
        unsubscribe(topicBase + "/set/#");
    }
    // Cleared last, since RemoveCallback unsubscribes only while ready is set. From here on
    // MessageCallback drops what still arrives.
    ready = false;
}

bool MosquittoClient::CacheCheckMessage(const std::string& topic, const std::string& message) const {
    std::lock_guard<std::mutex> lock(cacheLock);
    auto it = messageCache.find(topic);
    // False also for a topic that was never received, was evicted, or whose last payload was too
    // long to cache.
    return it != messageCache.end() && it->second.payload == message;
}

void MosquittoClient::CacheSetMessage(const std::string& topic, const std::string& message) {
    LogDebug(VB_CONTROL, "MosquittoClient::CacheSetMessage('%s', '%s')\n", LogExcerpt(topic).c_str(),
             LogExcerpt(message).c_str());
    std::lock_guard<std::mutex> lock(cacheLock);
    auto it = messageCache.find(topic);
    if (it != messageCache.end()) {
        // The old entry is taken out of the byte count, the age list and the map first. Its age
        // iterator lives in the map entry, so that entry is erased last.
        cacheBytes -= topic.size() + it->second.payload.size();
        cacheAges.erase(it->second.age);
        messageCache.erase(it);
    }
    // Tested after the old entry is gone, so an overlong message does not leave the previous
    // payload behind as if it were current.
    if (message.size() > MaxCachedPayloadBytes) {
        return; // no branch compares with a text this long
    }
    // Evicts from the front, where the least recently updated topic stands, until both the topic
    // count and the byte total leave room. The empty test ends the loop when nothing is left to
    // evict.
    while (!cacheAges.empty() &&
           (messageCache.size() >= MaxCacheTopics || cacheBytes + topic.size() + message.size() > MaxCacheBytes)) {
        auto oldest = messageCache.find(cacheAges.front());
        cacheBytes -= oldest->first.size() + oldest->second.payload.size();
        messageCache.erase(oldest);
        cacheAges.pop_front();
    }
    cacheAges.push_back(topic);
    // The stored iterator points at the topic's place in the age list, so the next update can
    // remove it without a search.
    messageCache[topic] = CachedMessage{ message, std::prev(cacheAges.end()) };
    // Must mirror the subtractions above: a 10-byte topic with a 5-byte payload adds 15 here and
    // takes 15 away when replaced or evicted.
    cacheBytes += topic.size() + message.size();
}

std::pair<size_t, size_t> MosquittoClient::CacheUsage() const {
    std::lock_guard<std::mutex> lock(cacheLock);
    return { messageCache.size(), cacheBytes };
}

// The entry of libzuv-mqtt.so (MqttClient.h).
extern "C" MqttClient* zuvCreateMqttClient(const std::string& host, int port, const std::string& topicPrefix) {
    // The caller owns the returned object. It is not connected yet; Init does that.
    return new MosquittoClient(host, port, topicPrefix);
}
// C linkage leaves the parameter types out of the symbol name, so a changed signature would still
// be found by name; this check turns such a mismatch into a build error.
static_assert(std::is_same_v<decltype(&zuvCreateMqttClient), MqttClientFactory>, "the core calls it as a factory");
