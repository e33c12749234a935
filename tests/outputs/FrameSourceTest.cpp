#include "FrameSource.h"

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

namespace {

class SwitchSource : public FrameSource {
public:
    bool wantsOutput() const override { return on.load(); }
    std::atomic<bool> on{ false };
};

// The pump asks every registered source, and a source that is gone is no
// longer asked. The daemon's own sources (tester, overlays, effects, video)
// are idle in this binary, so the answer is the test source's.
TEST(FrameSourceTest, ThePumpHearsARegisteredSourceUntilItsRegistrationEnds) {
    ASSERT_FALSE(AnyFrameSourceWantsOutput());
    SwitchSource source;
    std::optional<FrameSourceRegistration> registration;
    registration.emplace(source);
    EXPECT_FALSE(AnyFrameSourceWantsOutput());
    source.on = true;
    EXPECT_TRUE(AnyFrameSourceWantsOutput());
    registration.reset();
    EXPECT_FALSE(AnyFrameSourceWantsOutput());
}

} // namespace
