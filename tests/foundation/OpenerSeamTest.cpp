#include "OpenerSeam.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A handle that says whether it is the real one and what it was opened with.
struct Handle {
    Handle(int bus, int address) : bus(bus), address(address) {}
    virtual ~Handle() = default;
    virtual bool standIn() const { return false; }
    int bus;
    int address;
};

struct StandIn : Handle {
    using Handle::Handle;
    bool standIn() const override { return true; }
};

using Seam = OpenerSeam<Handle, int, int>;

Seam::Opener standIns() {
    return [](int bus, int address) { return std::make_unique<StandIn>(bus, address); };
}

} // namespace

TEST(OpenerSeam, OpensRealHandlesUntilAnOpenerIsInstalledAndAgainAfterItIsCleared) {
    struct Step {
        const char* what;
        bool install; // install stand-ins before this step's Open, else clear
        bool expectStandIn;
    };
    const Step steps[] = {
        { "nothing installed", false, false },
        { "stand-ins installed", true, true },
        { "stand-ins installed again", true, true },
        { "opener cleared", false, false },
    };
    Seam seam;
    int bus = 0;
    for (const Step& step : steps) {
        seam.Set(step.install ? standIns() : Seam::Opener());
        std::unique_ptr<Handle> handle = seam.Open(++bus, 0x40 + bus);
        ASSERT_NE(handle, nullptr) << step.what;
        EXPECT_EQ(handle->standIn(), step.expectStandIn) << step.what;
        EXPECT_EQ(handle->bus, bus) << step.what;
        EXPECT_EQ(handle->address, 0x40 + bus) << step.what;
    }
}

// The opener runs outside the seam's lock: one that replaces itself (as a
// stand-in that hands over to the next after its first device does) must
// not deadlock, and the next Open sees the replacement.
TEST(OpenerSeam, AnOpenerMayReplaceItselfWhileItRuns) {
    Seam seam;
    seam.Set([&seam](int bus, int address) {
        seam.Set(Seam::Opener());
        return std::make_unique<StandIn>(bus, address);
    });
    EXPECT_TRUE(seam.Open(1, 2)->standIn());
    EXPECT_FALSE(seam.Open(1, 2)->standIn());
}
