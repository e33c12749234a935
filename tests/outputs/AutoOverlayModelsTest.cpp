#include "AutoOverlayModels.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PixelOverlay.h"

namespace {

// Models known by name only; records what outputs add.
class RecordedOverlayModels : public AutoOverlayModels {
public:
    bool autoCreateEnabled() const noexcept override { return enabled; }
    void addAutoOverlayModel(const std::string& name, uint32_t startChannel, uint32_t, uint32_t, const std::string&,
                             const std::string& startCorner, uint32_t, uint32_t) override {
        // Each addition is kept as name@start/corner, for example "Wall@0/TL". The name also
        // counts as taken from then on, so a later lookup finds it.
        added.push_back(name + "@" + std::to_string(startChannel) + "/" + startCorner);
        taken.insert(name);
    }
    OverlayModel* addModel(Json::Value) override { return nullptr; }
    // Any non-null pointer says "taken"; the helper never dereferences it.
    OverlayModel* getModel(const std::string& name) override {
        return taken.count(name) ? reinterpret_cast<OverlayModel*>(this) : nullptr;
    }

    bool enabled = true;
    std::set<std::string> taken;
    std::vector<std::string> added;
};

class InstalledRecordedModels {
public:
    // Installs the models for the length of a scope. The models must outlive this object, so
    // declare them first; the destructor puts back the overlay manager, not whatever was installed
    // before.
    explicit InstalledRecordedModels(RecordedOverlayModels& models) { SetAutoOverlayModels(&models); }
    ~InstalledRecordedModels() { SetAutoOverlayModels(&PixelOverlayManager::INSTANCE); }
};

// Outputs in any program that links the core reach the overlay manager's
// models; with nothing installed they find none and add none.
TEST(AutoOverlayModelsTest, TheCoreInstallsTheOverlayManagerAndTheEmptySetAddsNothing) {
    EXPECT_EQ(&TheAutoOverlayModels(), static_cast<AutoOverlayModels*>(&PixelOverlayManager::INSTANCE));

    // A null pointer selects an empty set and leaves TheAutoOverlayModels() usable: creation is
    // off, lookups find nothing and the helper returns an empty name.
    SetAutoOverlayModels(nullptr);
    EXPECT_FALSE(TheAutoOverlayModels().autoCreateEnabled());
    EXPECT_EQ(TheAutoOverlayModels().getModel("LED Panels"), nullptr);
    EXPECT_EQ(AddNumberedAutoOverlayModel("LED Panels", 0, 3072, 3, "H", "TL", 16, 1), "");
    SetAutoOverlayModels(&PixelOverlayManager::INSTANCE);
}

TEST(AutoOverlayModelsTest, ASecondOutputOfAKindGetsTheNextFreeNumberedName) {
    RecordedOverlayModels models;
    InstalledRecordedModels installed(models);
    // The bare name is tried first, then -1, -2 and so on. With "LED Panels" and "LED Panels-2"
    // taken, the first request gets -1; the next finds -1 and -2 in use and gets -3.
    models.taken = { "LED Panels", "LED Panels-2" };

    EXPECT_EQ(AddNumberedAutoOverlayModel("Wall", 0, 3072, 3, "H", "TL", 16, 1), "Wall");
    EXPECT_EQ(AddNumberedAutoOverlayModel("LED Panels", 3072, 1536, 3, "H", "BL", 16, 1), "LED Panels-1");
    EXPECT_EQ(AddNumberedAutoOverlayModel("LED Panels", 4608, 1536, 3, "H", "TL", 16, 1), "LED Panels-3");
    EXPECT_EQ(models.added, (std::vector<std::string>{ "Wall@0/TL", "LED Panels-1@3072/BL", "LED Panels-3@4608/TL" }));

    // With creation disabled the helper returns an empty name and adds nothing, so the count stays
    // at 3.
    models.enabled = false;
    EXPECT_EQ(AddNumberedAutoOverlayModel("Wall", 6144, 1536, 3, "H", "TL", 16, 1), "");
    EXPECT_EQ(models.added.size(), 3u);
}

} // namespace
