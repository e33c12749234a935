/*
 * Keeps the pointer through which outputs reach the overlay models and picks free names for
 * automatic ones. While nothing is installed, callers get an object that refuses every request, so
 * they need no null check.
 */
#include "AutoOverlayModels.h"

#include <atomic>

namespace {

class NoOverlayModels : public AutoOverlayModels {
public:
    bool autoCreateEnabled() const noexcept override { return false; }
    void addAutoOverlayModel(const std::string&, uint32_t, uint32_t, uint32_t, const std::string&, const std::string&,
                             uint32_t, uint32_t) override {}
    OverlayModel* addModel(Json::Value) override { return nullptr; }
    OverlayModel* getModel(const std::string&) override { return nullptr; }
};

NoOverlayModels none;
// Constant-initialised, so models installed during static initialisation are
// never overwritten.
std::atomic<AutoOverlayModels*> installed{ nullptr };

} // namespace

AutoOverlayModels& TheAutoOverlayModels() noexcept {
    // Acquire pairs with the release store in SetAutoOverlayModels: a thread that sees the pointer
    // also sees the object built behind it.
    AutoOverlayModels* models = installed.load(std::memory_order_acquire);
    return models ? *models : none;
}

void SetAutoOverlayModels(AutoOverlayModels* models) noexcept {
    installed.store(models, std::memory_order_release);
}

std::string AddNumberedAutoOverlayModel(const std::string& base, uint32_t startChannel, uint32_t channelCount,
                                        uint32_t channelsPerNode, const std::string& orientation,
                                        const std::string& startCorner, uint32_t stringCount,
                                        uint32_t strandsPerString) {
    AutoOverlayModels& models = TheAutoOverlayModels();
    if (!models.autoCreateEnabled()) {
        return std::string();
    }
    std::string name = base;
    // Tries base, then base-1, base-2 and so on. With "Matrix" and "Matrix-1" taken, the loop ends
    // at n = 2 with "Matrix-2".
    for (int n = 1; models.getModel(name) != nullptr; ++n) {
        name = base + "-" + std::to_string(n);
    }
    models.addAutoOverlayModel(name, startChannel, channelCount, channelsPerNode, orientation, startCorner, stringCount,
                               strandsPerString);
    return name;
}
