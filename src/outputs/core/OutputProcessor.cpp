/*
 * Builds the per-frame channel transformations from JSON and runs them on the channel buffer.
 * loadFromJSON puts each configuration through create and checkProcessor, and a processor with no
 * reported problem goes into the list, which owns it from then on. ProcessData lets the active
 * ones change the same buffer in list order, so each works on what those before it left. One mutex
 * keeps loading, lookup, removal and frames apart; GetRequiredChannelRanges alone walks the list
 * without it.
 */
#include "OutputProcessor.h"

#include <memory>

#include "BrightnessOutputProcessor.h"
#include "ChannelLimits.h"
#include "ColorOrderOutputProcessor.h"
#include "HoldValueOutputProcessor.h"
#include "JsonFieldReader.h"
#include "OverrideZeroOutputProcessor.h"
#include "RemapOutputProcessor.h"
#include "SetValueOutputProcessor.h"
#include "ThreeToFourOutputProcessor.h"
#include "Warnings.h"
#include "log.h"

OutputProcessor::OutputProcessor() : active(true) {
}

OutputProcessor::~OutputProcessor() {
}

void OutputProcessor::readCommonConfig(JsonFieldReader& r) {
    description = r.getString("desription");
    active = r.getInt("active") != 0;
}

// A start of 0 or below is let through here and caught later. With start 0 and count 3,
// OverrideZeroOutputProcessor subtracts 1 and reports channels -1 to 1, which checkProcessor turns
// down as "channels 0-2".
void OutputProcessor::readChannelSpan(JsonFieldReader& r, int& start, int& count) {
    const int max = static_cast<int>(ZUV_MAX_CHANNELS);
    start = r.getInt("start", 0, -max, max);
    count = r.getInt("count", 0, 0, max);
}

void OutputProcessor::GetRequiredChannelRange(int& start, int& end) {
    start = 0;
    end = static_cast<int>(ZUV_MAX_CHANNELS);
}

OutputProcessors::OutputProcessors() {
}

OutputProcessors::~OutputProcessors() {
    removeAll();
}

// The processors trust their ranges, so a range that leaves the buffer (or
// a member of the wrong type) keeps the whole processor out of the list.
std::string OutputProcessors::checkProcessor(OutputProcessor* p) {
    if (!p->getConfigError().empty()) {
        return p->getConfigError();
    }
    // Stays empty when no range is reported, so a processor that touches nothing passes. With
    // several bad ranges the last one reported is named.
    std::string problem;
    p->GetRequiredChannelRanges([&problem](int first, int last) {
        // The order matters: once first is not negative and last is not below it, last can be cast
        // to unsigned without a negative number turning into a huge one.
        if (first < 0 || last < first || static_cast<unsigned>(last) >= ZUV_MAX_CHANNELS) {
            problem = "channels " + std::to_string(static_cast<long long>(first) + 1) + "-" +
                      std::to_string(static_cast<long long>(last) + 1) + " do not fit the channel buffer";
        }
    });
    return problem;
}

// The list is emptied before root is looked at, so a root that is not an object still clears it.
// With clear false the new processors are appended and run after those already there.
void OutputProcessors::loadFromJSON(const Json::Value& root, bool clear) {
    if (clear) {
        removeAll();
    }
    if (!root.isObject()) {
        return;
    }
    for (const std::string& name : root.getMemberNames()) {
        if (name != "outputProcessors") {
            continue;
        }
        const Json::Value& list = root[name];
        // The unique_ptr frees a processor that is turned down; release hands an accepted one to
        // the list.
        auto load = [this](const Json::Value& config) {
            std::unique_ptr<OutputProcessor> p(create(config));
            if (!p) {
                return;
            }
            const std::string problem = checkProcessor(p.get());
            if (!problem.empty()) {
                const std::string type = JsonFieldReader(config).getString("type");
                LogErr(VB_CHANNELOUT, "Skipping %s output processor: %s\n", type.c_str(), problem.c_str());
                WarningHolder::AddWarning("Invalid " + type + " output processor: " + problem + ". Processor skipped.");
                return;
            }
            addProcessor(p.release());
        };
        // A single configuration may stand in place of a list and is then loaded as its only
        // entry.
        if (list.isArray()) {
            for (const Json::Value& config : list) {
                load(config);
            }
        } else {
            load(list);
        }
    }
}

void OutputProcessors::addProcessor(OutputProcessor* p) {
    if (!p) {
        return;
    }
    std::lock_guard<std::mutex> lock(processorsLock);
    processors.push_back(p);
}

// Only unlinks the processor, unlike removeAll, which deletes: the object stays alive and is the
// caller's to free.
void OutputProcessors::removeProcessor(OutputProcessor* p) {
    std::lock_guard<std::mutex> lock(processorsLock);
    processors.remove(p);
}

void OutputProcessors::removeAll() {
    std::lock_guard<std::mutex> lock(processorsLock);
    for (OutputProcessor* p : processors) {
        delete p;
    }
    processors.clear();
}

// The predicate runs with the lock held, so it must not call the list's locking methods. The list
// still owns the processor returned, and the pointer is good only until something removes and
// frees it.
OutputProcessor* OutputProcessors::find(const std::function<bool(OutputProcessor*)>& pred) const {
    std::lock_guard<std::mutex> lock(processorsLock);
    for (OutputProcessor* p : processors) {
        if (pred(p)) {
            return p;
        }
    }
    return nullptr;
}

std::unique_ptr<OutputProcessor> OutputProcessors::take(const std::function<bool(OutputProcessor*)>& pred) {
    std::lock_guard<std::mutex> lock(processorsLock);
    for (auto it = processors.begin(); it != processors.end(); ++it) {
        if (pred(*it)) {
            std::unique_ptr<OutputProcessor> taken(*it);
            // Erasing drops just the list's pointer; the object already belongs to taken.
            processors.erase(it);
            return taken;
        }
    }
    return nullptr;
}

// The lock is held for the whole pass, so removeAll and take wait for the frame to finish before a
// processor can go away.
void OutputProcessors::ProcessData(unsigned char* channelData) const {
    std::lock_guard<std::mutex> lock(processorsLock);
    for (const OutputProcessor* p : processors) {
        if (p->isActive()) {
            p->ProcessData(channelData);
        }
    }
}

bool OutputProcessors::anyActive() const {
    std::lock_guard<std::mutex> lock(processorsLock);
    for (const OutputProcessor* p : processors) {
        if (p->isActive()) {
            return true;
        }
    }
    return false;
}

// Inactive processors report their ranges too.
void OutputProcessors::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // Start-up only, before anything else touches the list.
    for (OutputProcessor* p : processors) {
        p->GetRequiredChannelRanges(addRange);
    }
}

// The type must match exactly, capitals and spaces included. The caller owns the result; for an
// unknown type it is null, which loadFromJSON passes over.
OutputProcessor* OutputProcessors::create(const Json::Value& config) {
    const std::string type = JsonFieldReader(config).getString("type");
    if (type == "Remap") {
        return new RemapOutputProcessor(config);
    } else if (type == "Set Value") {
        return new SetValueOutputProcessor(config);
    } else if (type == "Brightness") {
        return new BrightnessOutputProcessor(config);
    } else if (type == "Reorder Colors") {
        return new ColorOrderOutputProcessor(config);
    } else if (type == "Hold Value") {
        return new HoldValueOutputProcessor(config);
    } else if (type == "Three to Four") {
        return new ThreeToFourOutputProcessor(config);
    } else if (type == "Override Zero") {
        return new OverrideZeroOutputProcessor(config);
    }
    LogErr(VB_CHANNELOUT, "Unknown OutputProcessor type: %s\n", type.c_str());
    return nullptr;
}
