// The overlay effect thread runs on an injected clock that only the test
// moves, so every due time is exact.
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelLimits.h"
#include "PixelOverlay.h"
#include "PixelOverlayEffects.h"
#include "common.h"
#include "overlays/OverlayTestSupport.h"

using overlaytest::channelModel;
using overlaytest::ClockedOverlayFixture;
using overlaytest::fakeNow;
using zuvtest::waitFor;

namespace {

// What an effect saw: the clock at each call, and whether it was deleted.
struct Calls {
    std::mutex lock;
    std::vector<int64_t> at;
    std::atomic<bool> deleted{ false };
    // Deleted before its own update() had returned.
    std::atomic<bool> deletedInUpdate{ false };

    size_t count() {
        std::lock_guard<std::mutex> lk(lock);
        return at.size();
    }
    std::vector<int64_t> times() {
        std::lock_guard<std::mutex> lk(lock);
        return at;
    }
};

// Runs `body` on every update and returns what it returns.
class TestEffect : public RunningEffect {
public:
    TestEffect(PixelOverlayModel* m, std::shared_ptr<Calls> calls, std::function<int32_t()> body) :
        RunningEffect(m),
        m_calls(std::move(calls)),
        m_body(std::move(body)) {}
    ~TestEffect() override { m_calls->deleted = true; }

    // Noted once the body has run (it may move the clock), through copies:
    // the body may attach another effect, which deletes this one.
    int32_t update() override {
        const int64_t at = fakeNow.load();
        auto calls = m_calls;
        auto body = m_body;
        const int32_t result = body();
        calls->deletedInUpdate = calls->deleted.load();
        std::lock_guard<std::mutex> lk(calls->lock);
        calls->at.push_back(at);
        return result;
    }
    const std::string& name() const override { return m_name; }

private:
    std::shared_ptr<Calls> m_calls;
    std::function<int32_t()> m_body;
    std::string m_name = "Test";
};

class EffectThreadTest : public ClockedOverlayFixture {
protected:
    void SetUp() override {
        ClockedOverlayFixture::SetUp();
        model = manager.addModel(channelModel(uniqueName("Fx"), 1, 3));
        ASSERT_NE(model, nullptr);
    }

    // Moves the clock and waits until the effect has been called n times.
    bool advanceTo(int64_t now, const std::shared_ptr<Calls>& calls, size_t n) {
        fakeNow = now;
        return waitFor([&] { return calls->count() >= n; });
    }

    PixelOverlayModel* model = nullptr;
    std::vector<uint8_t> frame = std::vector<uint8_t>(ZUV_MAX_CHANNELS, 0);
};

} // namespace

TEST_F(EffectThreadTest, UpdatesFollowTheirDueTimesNotWhenTheyRan) {
    auto calls = std::make_shared<Calls>();
    // Each update takes 30 ms and asks for the next 40 ms after its due time.
    model->setRunningEffect(std::make_unique<TestEffect>(model, calls,
                                                         [] {
                                                             fakeNow += 30;
                                                             return 40;
                                                         }),
                            40);
    for (int64_t due : { 1040, 1080, 1120, 1160 }) {
        ASSERT_TRUE(advanceTo(due, calls, calls->count() + 1)) << due;
    }
    EXPECT_EQ(calls->times(), (std::vector<int64_t>{ 1040, 1080, 1120, 1160 }));

    // Behind by three periods: the overdue calls follow one another.
    ASSERT_TRUE(advanceTo(1160 + 30 + 130, calls, 7));
    EXPECT_EQ(calls->times()[4], 1320);
    EXPECT_EQ(calls->times()[5], 1350);
    EXPECT_EQ(calls->times()[6], 1380);
}

TEST_F(EffectThreadTest, AClockJumpDoesNotReplayTheBacklog) {
    auto calls = std::make_shared<Calls>();
    model->setRunningEffect(std::make_unique<TestEffect>(model, calls, [] { return 40; }), 40);
    ASSERT_TRUE(advanceTo(1040, calls, 1));
    const int64_t later = 1040 + 3600 * 1000;
    ASSERT_TRUE(advanceTo(later, calls, 2));
    ASSERT_TRUE(advanceTo(later + 40, calls, 3));
    // One overdue call, then the schedule starts afresh from it.
    EXPECT_EQ(calls->times(), (std::vector<int64_t>{ 1040, later, later + 40 }));
}

TEST_F(EffectThreadTest, AnEffectReplacedWhileItRunsKeepsOneSchedule) {
    auto first = std::make_shared<Calls>();
    auto second = std::make_shared<Calls>();
    PixelOverlayModel* m = model;
    // The running effect attaches its successor (which deletes it once its
    // update has returned) and still asks for its own next call.
    model->setRunningEffect(std::make_unique<TestEffect>(
                                model, first,
                                [m, second] {
                                    m->setRunningEffect(std::make_unique<TestEffect>(m, second, [] { return 40; }), 40);
                                    return 40;
                                }),
                            40);
    ASSERT_TRUE(advanceTo(1040, first, 1));
    EXPECT_TRUE(waitFor([&] { return first->deleted.load(); }));
    EXPECT_FALSE(first->deletedInUpdate.load()) << "deleted under its own update()";
    for (int64_t due : { 1080, 1120, 1160 }) {
        ASSERT_TRUE(advanceTo(due, second, second->count() + 1)) << due;
    }
    // Once each period: the replaced effect's request left no second entry.
    EXPECT_EQ(second->times(), (std::vector<int64_t>{ 1080, 1120, 1160 }));
    EXPECT_EQ(first->count(), 1u);
}

TEST_F(EffectThreadTest, NegativeResultsRunOnceMoreAfterTheNextFrame) {
    model->setState(PixelOverlayState::Enabled);
    auto calls = std::make_shared<Calls>();
    model->setRunningEffect(std::make_unique<TestEffect>(model, calls, [] { return -1; }), 40);
    ASSERT_TRUE(advanceTo(1040, calls, 1));
    // The frame step runs the extra call; its own -1 asks for nothing more.
    ASSERT_TRUE(waitFor([&] {
        manager.doOverlays(frame.data(), false);
        return calls->count() == 2;
    }));
    fakeNow = 5000;
    for (int i = 0; i < 3; ++i) {
        manager.doOverlays(frame.data(), false);
    }
    EXPECT_EQ(calls->count(), 2u);
    EXPECT_FALSE(calls->deleted);
}

TEST_F(EffectThreadTest, ZeroDelayRunsOnceAfterTheNextFrameAndZeroEnds) {
    model->setState(PixelOverlayState::Enabled);
    auto calls = std::make_shared<Calls>();
    model->setRunningEffect(std::make_unique<TestEffect>(model, calls, [] { return 40; }), 0);
    EXPECT_EQ(calls->count(), 0u);
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(calls->count(), 1u);
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(calls->count(), 1u) << "what a frame's call returns is not looked at";

    auto ending = std::make_shared<Calls>();
    model->setRunningEffect(std::make_unique<TestEffect>(model, ending, [] { return 0; }), 0);
    EXPECT_TRUE(calls->deleted) << "the replaced effect is deleted";
    manager.doOverlays(frame.data(), false);
    EXPECT_TRUE(ending->deleted) << "an effect that ends is deleted";
    EXPECT_EQ(model->getRunningEffect(), nullptr);
}

TEST_F(EffectThreadTest, ANextFrameUpdateThatDisablesDoesNotWaitForItself) {
    model->setState(PixelOverlayState::Enabled);
    auto calls = std::make_shared<Calls>();
    PixelOverlayModel* m = model;
    // Going dark waits for the frame step to take the last picture, unless
    // it is the frame step itself that goes dark: the effect must see it runs
    // there, or it would wait for itself.
    std::atomic<bool> onStepThread{ false };
    model->setRunningEffect(std::make_unique<TestEffect>(model, calls,
                                                         [m, &onStepThread] {
                                                             onStepThread = PixelOverlayManager::onOverlayStepThread();
                                                             // A last picture, then the model goes dark.
                                                             m->fill(1, 2, 3);
                                                             m->setState(PixelOverlayState::Disabled);
                                                             return 0;
                                                         }),
                            0);
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(calls->count(), 1u);
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    EXPECT_TRUE(onStepThread);
    EXPECT_FALSE(PixelOverlayManager::onOverlayStepThread()) << "only while the frame step runs";
}

TEST_F(EffectThreadTest, AClosingCallAskedForWhileAFrameIsLaidWaitsForAFrameWithTheLastPicture) {
    model->setState(PixelOverlayState::Enabled);
    model->fill(0x10, 0x10, 0x10);
    // Range overlays above the model make the frame slow to lay, so the
    // request below lands while it is still being laid.
    for (int32_t i = 0; i < 48; ++i) {
        manager.setRangeOverlay(64, (int32_t)ZUV_MAX_CHANNELS - 1 - i, 0);
    }
    std::thread outputThread([&] { manager.doOverlays(frame.data(), false); });
    // Once this frame has taken the model's data, an ending effect draws its
    // last picture and asks for the call that disables the model.
    const bool laid =
        waitFor([&] { return !model->needRefresh(); }, std::chrono::seconds(30), std::chrono::milliseconds(1));
    model->fill(0xAA, 0xBB, 0xCC);
    auto calls = std::make_shared<Calls>();
    PixelOverlayModel* m = model;
    model->setRunningEffect(std::make_unique<TestEffect>(model, calls,
                                                         [m] {
                                                             m->setState(PixelOverlayState::Disabled);
                                                             return 0;
                                                         }),
                            0);
    outputThread.join();
    ASSERT_TRUE(laid);
    EXPECT_EQ(calls->count(), 0u) << "the model went dark in a frame that had not laid its last picture";
    EXPECT_EQ(manager.clearRangeOverlays(), 48);

    frame.assign(frame.size(), 0);
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(calls->count(), 1u);
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
    EXPECT_EQ(
        (std::vector<uint8_t>(frame.begin() + model->getStartChannel(), frame.begin() + model->getStartChannel() + 3)),
        (std::vector<uint8_t>{ 0xAA, 0xBB, 0xCC }));
}

TEST_F(EffectThreadTest, TheThreadIsNamedAndStartsOnFirstUse) {
    auto named = [] {
        DIR* d = opendir("/proc/self/task");
        bool found = false;
        while (dirent* e = d ? readdir(d) : nullptr) {
            found =
                found || zuvtest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm") == "ZUV-OverlayME\n";
        }
        if (d) {
            closedir(d);
        }
        return found;
    };
    // A joined thread can still be listed for a moment while the kernel
    // finishes its exit: one of an earlier test, or this one's after the
    // clean-up.
    const auto gone = [&] { return !named(); };
    EXPECT_TRUE(waitFor(gone));
    auto calls = std::make_shared<Calls>();
    model->setRunningEffect(std::make_unique<TestEffect>(model, calls, [] { return 0; }), 40);
    EXPECT_TRUE(waitFor(named));
    // Finished effects are deleted by the model.
    ASSERT_TRUE(advanceTo(1040, calls, 1));
    EXPECT_TRUE(waitFor([&] { return calls->deleted.load(); }));
    manager.Cleanup();
    EXPECT_TRUE(waitFor(gone));
}

TEST_F(EffectThreadTest, EffectsAreFoundByName) {
    class Probe : public PixelOverlayEffect {
    public:
        Probe() : PixelOverlayEffect("Probe") {}
        bool apply(PixelOverlayModel* m, bool autoEnable, const std::vector<std::string>& args) override {
            seen = std::to_string(autoEnable) + ":" + m->getName() + ":" + (args.empty() ? "" : args[0]);
            return true;
        }
        std::string seen;
    } probe;
    PixelOverlayEffect::AddPixelOverlayEffect(&probe);
    EXPECT_TRUE(model->applyEffect("Enabled", "Probe", { "x" }));
    EXPECT_EQ(probe.seen, "1:" + model->getName() + ":x");
    EXPECT_TRUE(model->applyEffect("false", "Probe", {}));
    EXPECT_EQ(probe.seen, "0:" + model->getName() + ":");
    EXPECT_FALSE(model->applyEffect("Enabled", "probe", {}));
    PixelOverlayEffect::RemovePixelOverlayEffect(&probe);
    EXPECT_FALSE(model->applyEffect("Enabled", "Probe", {}));
}
