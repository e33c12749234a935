#pragma once

#include <functional>
#include <list>
#include <string>

#include <json/value.h>

#include "Warnings.h"

// A transport of the event bus (the MQTT client). Topics are relative; the
// transport places them under its own prefix.
class EventHandler {
public:
    EventHandler() {}
    virtual ~EventHandler() {}

    virtual bool Publish(const std::string& topic, const std::string& data) = 0;
    virtual bool Publish(const std::string& topic, const int value) = 0;

    virtual void RegisterCallback(const std::string& topic) = 0;
    virtual void RemoveCallback(const std::string& topic) = 0;

    virtual void PrepareForShutdown() = 0;

    // Whether the last message this transport received on the full topic
    // (no prefix added) was exactly message; a transport that keeps no
    // messages answers false. Called from any thread.
    virtual bool LastMessageIs(const std::string& topic, const std::string& message) const { return false; }
};

// Publishes the current warnings as the topic "warnings".
class EventWarningListener : public WarningListener {
public:
    void handleWarnings(std::list<std::string>& warnings) override;
    ~EventWarningListener() override {}
};

// The event bus: topics and values go to every registered transport, and
// requests arriving on a transport go to the callback of their topic.
//
// Safe to use from any thread. Transports are called without the bus's own
// locks except the transport list's read lock, so a transport is never
// called after RemoveEventHandler has returned; a transport must not add or
// remove transports from inside its operations. Request callbacks are called
// on a copy, without any lock, and may register or remove callbacks.
class Events {
public:
    using Callback = std::function<void(const std::string& topic, const std::string& payload)>;
    using StatusHook = std::function<Json::Value()>;

    static void AddEventHandler(EventHandler* handler);
    static void RemoveEventHandler(EventHandler* handler);
    static bool HasEventHandlers();

    static bool Publish(const std::string& topic, const std::string& data);
    static bool Publish(const std::string& topic, const int value);

    // Whether any transport's last message on the full topic was exactly
    // message (the playlist's branch tests read it).
    static bool LastMessageIs(const std::string& topic, const std::string& message);

    static void AddCallback(const std::string& topic, const Callback& callback);
    static void RemoveCallback(const std::string& topic);
    static void InvokeCallback(const std::string& registeredTopic, const std::string& topic,
                               const std::string& payload);

    static void Ready();
    static void PrepareForShutdown();

    static void PublishPlaylistStatus();
    static void PublishZUVDStatus();

    // The player and the daemon provide the two status documents published
    // by the status thread; without a hook the topic is not published.
    static void SetPlaylistStatusHook(const StatusHook& hook);
    static void SetZUVDStatusHook(const StatusHook& hook);

private:
    static void RunPublishThread();
};
