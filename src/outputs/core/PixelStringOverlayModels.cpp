/*
 * Groups the pixel strings of a set of ports into overlay models by name and registers those whose
 * names are still free. PlanAutoOverlayModels first sorts strings into numbered slots under a
 * model name, taken from the description or made up from the port's position, and then reduces
 * each group to one channel range. AutoCreateOverlayModels runs that plan only when auto-creation
 * is on. The slots hold pointers into the ports' string lists, so those lists must not change
 * while planning runs.
 */
#include <algorithm>
#include <cstdlib>
#include <map>

#include "AutoOverlayModels.h"
#include "ChannelLimits.h"
#include "PixelString.h"
#include "log.h"

namespace {

// The strings of one model by slot. Sparse, so that a string named
// "...-str-1000000" costs one entry, not a million empty slots.
using ModelSlots = std::map<long long, const VirtualString*>;

// The slot number N of a name "<model>-str-N" (N of 1 or more), or 0.
long long strandNumber(const std::string& name, std::string& model) {
    // The first "-str-" decides: "Roof-str-3" gives model "Roof" and 3, while "a-str-b-str-2"
    // gives 0 because "b-str-2" is not a number. The model argument is written only on success.
    const size_t pos = name.find("-str-");
    if (pos == std::string::npos) {
        return 0;
    }
    const std::string digits = name.substr(pos + 5);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const long long n = std::strtoll(digits.c_str(), nullptr, 10);
    if (n < 1) {
        return 0;
    }
    model = name.substr(0, pos);
    return n;
}

// Matches the words anywhere in the name and only in these spellings.
bool isVertical(const std::string& name) {
    for (const char* word : { "Tree", "TREE", "tree", "Vert", "vert" }) {
        if (name.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<AutoOverlayModel> PlanAutoOverlayModels(const std::vector<PixelString*>& ports) {
    std::map<std::string, ModelSlots> models;
    int portNumber = 0;
    for (const PixelString* port : ports) {
        // Counted before the null check, so a generated name follows the port's place in the list
        // even when earlier entries are null.
        ++portNumber;
        if (!port) {
            continue;
        }
        char letter = 'A';
        int counter = 0;
        const bool several = port->virtualStrings.size() > 1;
        for (size_t i = 0; i < port->virtualStrings.size(); ++i) {
            const VirtualString& vs = port->virtualStrings[i];
            std::string name = vs.description;
            if (name.empty()) {
                name = "String-" + std::to_string(portNumber);
                if (several) {
                    name += letter;
                    name += "-" + std::to_string(++counter);
                }
                // A marker takes a name itself before moving the letter on, so strings after it
                // start again at 1: "String-2A-1", a marker "String-2A-2", then "String-2B-1". A
                // marker in first place does not advance the letter.
                if (vs.isSmartReceiver() && i != 0) {
                    ++letter;
                    counter = 0;
                }
            }
            std::string model;
            const long long n = strandNumber(name, model);
            if (n > 0) {
                ModelSlots& slots = models[model];
                if (slots.count(n - 1)) {
                    LogWarn(VB_CHANNELOUT, "Two pixel strings are strand %lld of the model %s, using the later one\n",
                            n, model.c_str());
                }
                slots[n - 1] = &vs;
            } else {
                ModelSlots& slots = models[name];
                // Strings sharing a plain name are put after the highest slot in use. After
                // "Roof-str-2" in slot 1, a string named just "Roof" goes to slot 2 of the same
                // model.
                slots[slots.empty() ? 0 : slots.rbegin()->first + 1] = &vs;
            }
        }
    }

    std::vector<AutoOverlayModel> plan;
    for (const auto& [name, slots] : models) {
        AutoOverlayModel m;
        m.name = name;
        m.startChannel = slots.begin()->second->startChannel;
        bool usable = true;
        for (const auto& [slot, vs] : slots) {
            // Markers and null pixels read the spare bytes after the channels,
            // which a model must never write.
            if (vs->isSmartReceiver() || vs->startChannel >= static_cast<int>(ZUV_MAX_CHANNELS)) {
                // One such string rules out its whole model.
                usable = false;
            }
            m.startChannel = std::min(m.startChannel, vs->startChannel);
            m.channelsPerNode = std::max(m.channelsPerNode, vs->channelsPerNode());
        }
        const VirtualString& last = *slots.rbegin()->second;
        int channels = last.pixelCount * last.channelsPerNode();
        if (last.groupCount) {
            channels /= last.groupCount;
        }
        // The range runs from the lowest start channel to the end of the string in the highest
        // slot, so it relies on slots rising with the channels. Two ungrouped 50-pixel RGB strings
        // at 0 and 150 give 150 + 150 - 0 = 300.
        m.channelCount = last.startChannel + channels - m.startChannel;
        m.orientation = isVertical(name) ? "V" : "H";
        m.startCorner = "BL";
        m.stringCount = static_cast<int>(slots.size());
        if (usable && m.channelCount > 0) {
            plan.push_back(std::move(m));
        }
    }
    return plan;
}

void PixelString::AutoCreateOverlayModels(const std::vector<PixelString*>& ports) {
    AutoOverlayModels& models = TheAutoOverlayModels();
    if (!models.autoCreateEnabled()) {
        return;
    }
    for (const AutoOverlayModel& m : PlanAutoOverlayModels(ports)) {
        // A model that already has this name is left untouched.
        if (models.getModel(m.name) == nullptr) {
            models.addAutoOverlayModel(m.name, m.startChannel, m.channelCount, m.channelsPerNode, m.orientation,
                                       m.startCorner, m.stringCount, 1);
        }
    }
}
