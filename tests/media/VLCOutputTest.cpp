/*
 * Checks VLC playback from its arithmetic up to real output. The rate follower and the preamp
 * adjustment are tested with plain numbers, without a player. The output tests play generated
 * tones, calling Process repeatedly as the main loop would and reading the results from the shared
 * status. The last test counts how often a manager tries to start libvlc.
 */
#include "VLCOut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "VLCManager.h"
#include "VLCRateFollower.h"
#include "common.h"
#include "media/MediaTestHelpers.h"
#include "media/VLCTestFixture.h"
#include "mediaoutput.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each step is one media position packet: local and master positions, then
// the rate the player must be set to (0 for no change of rate) and whether
// it must jump.
struct FollowStep {
    float local;
    float master;
    float setRate;
    bool seek;
};

// All steps go through one follower, because an expected action depends on the rate and gap left
// by the step before.
void runSteps(VLCRateFollower& f, const std::vector<FollowStep>& steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        const auto& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": local " + std::to_string(s.local) + " master " +
                     std::to_string(s.master));
        VLCRateFollower::Action a = f.Follow(s.local, s.master);
        EXPECT_EQ(a.setRate, s.setRate != 0.0f);
        // The rate is compared only when a change was both expected and made; a disagreement has
        // already been reported by the line above.
        if (a.setRate && s.setRate != 0.0f) {
            // The tolerance is tight enough to tell apart different ways to the same step count,
            // such as 1.0790 and 1.0824.
            EXPECT_NEAR(a.rate, s.setRate, 0.0005);
        }
        EXPECT_EQ(a.seek, s.seek);
    }
}

TEST(VLCRateFollowerTest, RateMovesInStepsTowardsTheMaster) {
    // Expected rates multiply by 1.02 for a step up and by 0.98 for a step down. Early in the file
    // a step stands for 50 ms, so 600 ms gives 1.02^12 = 1.268242; late in the file 300 ms gives
    // 0.98^3 = 0.941192. Going from twelve steps to four takes eight steps down, 1.268242 * 0.98^8
    // = about 1.07897, which is not the same as 1.02^4.
    struct Case {
        const char* what;
        std::vector<FollowStep> steps;
    } cases[] = {
        { "ahead by 300 ms late in the file: three steps slower", { { 20.0f, 19.7f, 0.941192f, false } } },
        { "behind by 600 ms early in the file: twelve steps faster", { { 5.0f, 5.6f, 1.268242f, false } } },
        { "within 29 ms at normal speed: nothing", { { 5.0f, 5.02f, 0.0f, false } } },
        { "not playing yet: nothing", { { 0.005f, 3.0f, 0.0f, false } } },
        { "the gap changes sign: back to normal at once",
          { { 5.0f, 5.6f, 1.268242f, false }, { 6.0f, 5.9f, 1.0f, false } } },
        { "close again after a change: normal speed",
          { { 5.0f, 5.6f, 1.268242f, false }, { 6.0f, 6.01f, 1.0f, false } } },
        { "the same gap again: no new call", { { 5.0f, 5.6f, 1.268242f, false }, { 6.0f, 6.6f, 0.0f, false } } },
        { "a smaller gap: fewer steps", { { 5.0f, 5.6f, 1.268242f, false }, { 6.0f, 6.2f, 1.078975f, false } } },
        { "far behind: at most twenty steps", { { 2.0f, 2.9f, 1.428246f, false }, { 3.0f, 5.9f, 1.485947f, false } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new follower for each case keeps the rate reached in one from changing the next.
        VLCRateFollower f;
        runSteps(f, c.steps);
    }
}

TEST(VLCRateFollowerTest, FarApartJumpsToTheMasterAtNormalSpeed) {
    VLCRateFollower f;
    // The gap is 12 s, too wide to close by speed. The jump closes it, so the rate has to return
    // to normal or the player would run away from the master again.
    VLCRateFollower::Action a = f.Follow(5.0f, 17.0f);
    EXPECT_TRUE(a.seek);
    EXPECT_EQ(a.seekMs, 17000);
    EXPECT_TRUE(a.setRate);
    EXPECT_EQ(a.rate, 1.0f);
    EXPECT_EQ(f.lastDifference(), -1);

    // Ahead by more than 10 s jumps back the same way.
    a = f.Follow(30.0f, 18.5f);
    EXPECT_TRUE(a.seek);
    EXPECT_EQ(a.seekMs, 18500);
}

// The adjustment is a percentage of the distance left to the limit on its side. From 10 dB, +50
// gives 10 + (20 - 10) / 2 = 15, while -50 gives 10 - (10 + 20) / 2 = -5. A preamp already at the
// limit stays there.
TEST(VLCVolumeAdjustmentTest, PreampMovesTowardsPlusOrMinusTwentyDecibels) {
    struct Case {
        float preamp;
        int adjustment;
        float expected;
    } cases[] = {
        { 0.0f, 100, 20.0f }, { 0.0f, -100, -20.0f }, { 0.0f, 50, 10.0f },
        { 10.0f, 50, 15.0f }, { 10.0f, -50, -5.0f },  { -20.0f, -100, -20.0f },
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(VolumeAdjustedPreamp(c.preamp, c.adjustment), c.expected) << c.preamp << " " << c.adjustment;
    }
}

// The fixture owns the status that outputs are given by pointer, so it outlives the outputs local
// to each test.
class VLCOutputTest : public mediatest::VLCDummyOutputsTest {
protected:
    // The longer tone leaves room for a jump to 15 s without reaching the end of the file.
    static void SetUpTestSuite() { makeTones({ { "ten.wav", 10.0 }, { "twenty.wav", 20.0 } }); }
    // Settings and the media directory are global to the process, so they are put back for the
    // tests that follow.
    void TearDown() override {
        SetSetting("remoteIgnoreSync", "0");
        setZUVMediaDir("");
    }

    // Steps the output as the main loop does until the condition holds.
    bool stepUntil(VLCOutput& out, const std::function<bool()>& condition, std::chrono::seconds timeout) {
        return zuvtest::waitFor(
            [&] {
                // Process runs before the condition is read, so the condition sees the status of
                // this pass.
                out.Process();
                return condition();
            },
            timeout, std::chrono::milliseconds(20));
    }

    MediaOutputStatus status;
};

TEST_F(VLCOutputTest, PositionFollowsTheWallClockAndEndsIdle) {
    VLCOutput out("ten.wav", &status, "--HDMI--");
    ASSERT_TRUE(out.Start(0));
    EXPECT_EQ(status.status, 1);

    // Timing starts only once the position moves, which keeps the player's start-up delay out of
    // the comparison with the wall clock.
    ASSERT_TRUE(stepUntil(
        out, [&] { return status.mediaSeconds > 0.2f; }, std::chrono::seconds(10)));
    EXPECT_EQ(status.minutesTotal * 60 + status.secondsTotal, 10);
    const auto firstAt = Clock::now();
    const float first = status.mediaSeconds;
    ASSERT_TRUE(stepUntil(
        out, [&] { return status.mediaSeconds > first + 3.0f; }, std::chrono::seconds(10)));
    const double wall = std::chrono::duration<double>(Clock::now() - firstAt).count();
    const double media = status.mediaSeconds - first;
    // Real time within a generous margin: neither racing nor stalled.
    EXPECT_NEAR(media, wall, 1.0) << "media " << media << " s in " << wall << " s";
    // Compared in hundredths of a second: 3.25 s elapsed and 6.75 s remaining give (3 + 6) * 100 +
    // 25 + 75 = 1000. Minutes can be left out because the tone is only 10 s long. The margin of 2
    // allows for rounding in both parts.
    const int hundredths =
        (status.secondsElapsed + status.secondsRemaining) * 100 + status.subSecondsElapsed + status.subSecondsRemaining;
    EXPECT_NEAR(hundredths, 1000, 2) << "elapsed and remaining add up to the length";

    ASSERT_TRUE(stepUntil(
        out, [&] { return status.status == 0; }, std::chrono::seconds(15)));
    EXPECT_FALSE(out.IsPlaying());
    // The final position must still be readable after the output has gone idle.
    EXPECT_NEAR(status.mediaSeconds, 10.0f, 0.2f);
    EXPECT_EQ(status.secondsRemaining, 0);
}

TEST_F(VLCOutputTest, ARemoteFarBehindItsMasterJumpsUnlessToldToIgnoreSync) {
    for (bool ignore : { false, true }) {
        SCOPED_TRACE(ignore ? "ignoring sync" : "following");
        SetSetting("remoteIgnoreSync", ignore ? "1" : "0");
        VLCOutput out("twenty.wav", &status, "--Disabled--");
        ASSERT_TRUE(out.Start(0));
        ASSERT_TRUE(stepUntil(
            out, [&] { return status.mediaSeconds > 0.3f; }, std::chrono::seconds(10)));
        out.AdjustSpeed(15.0f);
        // Plain playback from about 0.3 s cannot get near 14 s within either timeout, so passing
        // that mark proves a jump. The ignoring case has to wait out its whole timeout, hence the
        // shorter one.
        bool jumped = stepUntil(
            out, [&] { return status.mediaSeconds > 14.0f; }, std::chrono::seconds(ignore ? 1 : 5));
        EXPECT_EQ(jumped, !ignore) << status.mediaSeconds;
        out.Close();
        EXPECT_EQ(status.status, 0);
    }
}

TEST_F(VLCOutputTest, BadFilesEndIdleWithoutHarm) {
    zuvtest::writeFile(files->file("music/notes.mp3"), "these are words, not sound\n");
    std::string whole = zuvtest::readFile(files->file("music/ten.wav"));
    // Keeps the first tenth of the file: the header still describes ten seconds, but only about
    // one second of sound follows.
    zuvtest::writeFile(files->file("music/cut.wav"), whole.substr(0, whole.size() / 10));

    VLCOutput missing("absent.mp3", &status, "--Disabled--");
    EXPECT_FALSE(missing.Start(0));
    EXPECT_EQ(status.status, 0);
    EXPECT_FALSE(missing.Process());
    EXPECT_EQ(missing.Close(), 0);

    for (const char* name : { "notes.mp3", "cut.wav" }) {
        SCOPED_TRACE(name);
        VLCOutput out(name, &status, "--Disabled--");
        // The result of Start is left unchecked, since damaged content may show only during
        // playback; what matters is that the output becomes idle soon.
        out.Start(0);
        EXPECT_TRUE(stepUntil(
            out, [&] { return status.status == 0; }, std::chrono::seconds(10)));
        EXPECT_LT(status.mediaSeconds, 5.0f);
    }
}

TEST(VLCOutputCreation, CloseBeforeStartAndTwiceIsHarmless) {
    // Declared before the output, so it is destroyed after it.
    MediaOutputStatus status;
    VLCOutput out("never-there.mp3", &status, "");
    EXPECT_EQ(out.Close(), 0);
    EXPECT_EQ(out.Stop(), 1);
    EXPECT_EQ(out.Restart(), 0);
    EXPECT_EQ(out.AdjustSpeed(3.0f), 1);
}

// A libvlc that cannot start is not started again at each use of VLC
// media, only with other options (or after a while).
TEST(VLCManagerTest, AFailedStartIsTriedAgainOnlyWithOtherOptions) {
    // The exact counts below need a manager that has made no attempts yet.
    VLCManager manager;
    SetSetting("VLCOptions", "--no-such-option-anywhere");
    EXPECT_EQ(nullptr, manager.Instance());
    // The repeated call with unchanged options must fail from memory, leaving the count at one.
    EXPECT_EQ(nullptr, manager.Instance());
    EXPECT_EQ(1u, manager.StartAttempts());
    SetSetting("VLCOptions", "--aout adummy --vout vdummy");
    EXPECT_NE(nullptr, manager.Instance());
    // After a successful start the instance is reused, so the count stays at two.
    EXPECT_NE(nullptr, manager.Instance());
    EXPECT_EQ(2u, manager.StartAttempts());
    SetSetting("VLCOptions", "");
}

} // namespace
