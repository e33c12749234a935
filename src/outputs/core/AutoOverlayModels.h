#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "OverlayModel.h"

// The overlay models as the outputs reach them: an output that lays itself
// out as pixels (pixel strings, LED panels, a preview matrix) adds an
// automatic model over its channels, and the outputs that draw into a model
// look it up by name. The overlay manager implements it; the daemon installs
// it. Until then there are no models and nothing is added.
//
// Threads: outputs call it on the main thread while they are set up (before
// the channel-output thread uses them); getModel takes no lock, as the set of
// models is fixed once outputs run.
class AutoOverlayModels {
public:
    virtual ~AutoOverlayModels() = default;

    // Whether outputs may create automatic models (the model file says).
    virtual bool autoCreateEnabled() const noexcept = 0;
    // startChannel is 0-based. Call it only while autoCreateEnabled() and no
    // model has the name.
    virtual void addAutoOverlayModel(const std::string& name, uint32_t startChannel, uint32_t channelCount,
                                     uint32_t channelsPerNode, const std::string& orientation,
                                     const std::string& startCorner, uint32_t stringCount,
                                     uint32_t strandsPerString) = 0;
    // Creates a model from its description (the model file's form) and
    // registers it; null, with a warning naming the model, when the
    // description cannot be used.
    virtual OverlayModel* addModel(Json::Value config) = 0;
    // Exact name; null when no model has it.
    virtual OverlayModel* getModel(const std::string& name) = 0;

protected:
    AutoOverlayModels() = default;
    AutoOverlayModels(const AutoOverlayModels&) = default;
    AutoOverlayModels& operator=(const AutoOverlayModels&) = default;
};

// The installed models, or an empty set that adds nothing. Any thread.
AutoOverlayModels& TheAutoOverlayModels() noexcept;
// Installs the models; nullptr puts the empty set back.
void SetAutoOverlayModels(AutoOverlayModels* models) noexcept;

// Adds an automatic model over the channels when the model file allows it:
// named base, or base-1, base-2 ... when a model already has the name (a
// second output of the same kind). The name used, or empty when none was
// added.
std::string AddNumberedAutoOverlayModel(const std::string& base, uint32_t startChannel, uint32_t channelCount,
                                        uint32_t channelsPerNode, const std::string& orientation,
                                        const std::string& startCorner, uint32_t stringCount,
                                        uint32_t strandsPerString);
