#pragma once

#include <string>

// Publishes messages on full topics as given, for the MQTT channel output,
// which knows nothing of the MQTT client: the client implements it and the
// daemon installs the one it made from the settings.
//
// Threads: called on the channel-output thread; the client publishes from
// any thread.
class TopicPublisher {
public:
    virtual ~TopicPublisher() = default;

    // Whether a broker connection is up now.
    virtual bool IsConnected() const noexcept = 0;
    // Publishes the bytes of message on the full topic; true when taken.
    virtual bool PublishRaw(const std::string& topic, const std::string& message, bool retain, int qos) = 0;

protected:
    TopicPublisher() = default;
    TopicPublisher(const TopicPublisher&) = default;
    TopicPublisher& operator=(const TopicPublisher&) = default;
};

// The installed publisher; null when no client is configured. Any thread.
TopicPublisher* TheTopicPublisher() noexcept;
// Installs the publisher; nullptr removes it.
void SetTopicPublisher(TopicPublisher* publisher) noexcept;
