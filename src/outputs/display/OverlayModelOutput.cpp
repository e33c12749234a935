/*
 * Lets outputs take overlay models for their own use and give them back. A claim reserves a
 * model's name in a process-wide set for as long as the claim object lives, while an enabler
 * switches a model on and undoes that unless told to keep it.
 */
#include "OverlayModelOutput.h"

#include <mutex>
#include <set>

#include "AutoOverlayModels.h"

namespace {

// Names of the frame-buffer models live outputs hold. The core library
// keeps the one copy every output plug-in shares.
std::mutex claimedLock;
std::set<std::string> claimed;

// Checks only the wanted keys, so extra ones the model reports do not matter; a 64 by 32 model
// does not match a wanted 128 by 32.
bool sameAutomaticModel(OverlayModel* model, const Json::Value& wanted) {
    Json::Value had;
    model->toJson(had);
    if (!had.isObject()) {
        return false;
    }
    for (const std::string& key : wanted.getMemberNames()) {
        if (!had.isMember(key) || had[key] != wanted[key]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool FrameBufferModelClaim::claim(const std::string& name, const std::string& device, int width, int height,
                                  int pixelSize) {
    Json::Value config(Json::objectValue);
    config["Name"] = name;
    config["Type"] = "FB";
    config["Width"] = width;
    config["Height"] = height;
    config["PixelSize"] = pixelSize;
    config["Device"] = device;
    config["autoCreated"] = true;

    std::lock_guard<std::mutex> lk(claimedLock);
    // An object holds at most one name, so a second claim on it fails too.
    if (!m_name.empty() || claimed.count(name)) {
        return false;
    }
    AutoOverlayModels& models = TheAutoOverlayModels();
    if (OverlayModel* existing = models.getModel(name)) {
        if (!sameAutomaticModel(existing, config)) {
            return false;
        }
    } else if (!models.addModel(config)) {
        return false;
    }
    claimed.insert(name);
    m_name = name;
    return true;
}

// Only the name is released. The model stays with the overlay manager, where a later claim can
// find it.
FrameBufferModelClaim::~FrameBufferModelClaim() {
    if (!m_name.empty()) {
        std::lock_guard<std::mutex> lk(claimedLock);
        claimed.erase(m_name);
    }
}

std::string DeviceWithoutDevPrefix(const std::string& device) {
    static const std::string prefix = "/dev/";
    return device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : device;
}

ModelEnabler::ModelEnabler(OverlayModel* model) : m_model(model), m_before(model->getState()) {
    if (m_before != PixelOverlayState::Enabled) {
        model->setState(PixelOverlayState::Enabled);
    }
}

// After keep() the pointer is null and nothing is restored.
ModelEnabler::~ModelEnabler() {
    if (m_model && m_model->getState() != m_before) {
        m_model->setState(m_before);
    }
}
