#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

class JsonFieldReader;

// A small per-frame transformation of the channel-data buffer, run after
// every overlay and just before the outputs prepare their data.
class OutputProcessor {
public:
    enum OutputProcessorType {
        UNKNOWN = 0,
        REMAP = 1,
        SET_VALUE = 2,
        BRIGHTNESS = 3,
        COLORORDER = 4,
        HOLDVALUE = 5,
        THREETOFOUR = 6,
        OVERRIDEZERO = 7,
    };

    OutputProcessor();
    virtual ~OutputProcessor();

    virtual void ProcessData(unsigned char* channelData) const = 0;
    virtual OutputProcessorType getType() const { return UNKNOWN; }
    // Reports the inclusive, 0-based channel range the processor touches.
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) = 0;
    virtual void GetRequiredChannelRange(int& start, int& end);

    bool isActive() const noexcept { return active; }
    const std::string& getDescription() const noexcept { return description; }

    // Set by the JSON constructors when a member had the wrong type or an
    // impossible value; such a processor is never run.
    const std::string& getConfigError() const noexcept { return configError; }

protected:
    // The members every processor's configuration starts with: "desription"
    // (spelt so in saved configurations) and "active".
    void readCommonConfig(JsonFieldReader& r);
    // The 1-based "start" channel and "count" of a processor over one span.
    static void readChannelSpan(JsonFieldReader& r, int& start, int& count);

    std::string description;
    bool active;
    std::string configError;
};

class OutputProcessors {
public:
    OutputProcessors();
    ~OutputProcessors();
    OutputProcessors(const OutputProcessors&) = delete;
    OutputProcessors& operator=(const OutputProcessors&) = delete;

    void loadFromJSON(const Json::Value& root, bool clear = true);

    void addProcessor(OutputProcessor* p);
    void removeProcessor(OutputProcessor* p);
    void removeAll();

    OutputProcessor* find(const std::function<bool(OutputProcessor*)>& pred) const;
    // Takes the first processor the predicate picks out of the list, in one
    // step under the lock, and hands it over: no other caller can free it
    // between finding and removing, and no frame uses it any more.
    std::unique_ptr<OutputProcessor> take(const std::function<bool(OutputProcessor*)>& pred);

    void ProcessData(unsigned char* channelData) const;
    // Whether ProcessData changes anything: some processor is active.
    bool anyActive() const;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange);

    OutputProcessor* create(const Json::Value& config);

    // Why the processor must not run (a member of the wrong type, channels
    // outside the buffer), or empty when it may.
    static std::string checkProcessor(OutputProcessor* p);

private:
    // Not recursive: a processor must never call back into the list.
    mutable std::mutex processorsLock;
    std::list<OutputProcessor*> processors;
};
