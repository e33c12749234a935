// A remote following its master through the sync service's remote-side
// operations: what opens, starts and stops, and when the master's frame
// reaches the output thread's timing.
#include <climits>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChannelOutputSetup.h"
#include "ChannelOutputThreadHooks.h"
#include "MultiSync.h"
#include "Sequence.h"
#include "channeloutputthread.h"
#include "playback/PlayerFixture.h"
#include "settings.h"

namespace {
// The output pump's state as the tests set it up and read it.
using Pump = OutputPump::ForTests;
} // namespace

using namespace seqtest;

namespace {

class RemoteFollowTest : public PlayerTest {
protected:
    void SetUp() override {
        PlayerTest::SetUp();
        saved = SettingsConfig::Instance().mode.load();
        SettingsConfig::Instance().mode = REMOTE_MODE;
        writeSequence("follow.vseq", 4000, kRecordedChannels, 25, 2, 0);
        ResetMasterPosition();
    }
    void TearDown() override {
        PlayerTest::TearDown();
        unlink(sequencePath("fallback.vseq").c_str());
        ResetMasterPosition();
        // A correction towards the master that the stopped thread never
        // applied must not reach the next test's sequence.
        Pump::SetFrameSkip(0);
        Pump::SetLightDelay(Pump::SequenceLightDelay());
        SettingsConfig::Instance().mode = saved;
    }

    MultiSync& ms = MultiSync::INSTANCE;
    int saved = PLAYER_MODE;
};

} // namespace

TEST_F(RemoteFollowTest, APositionJoinsAMissedStartAtTheMastersFrame) {
    // The position in seconds wins over the frame number: 2.5 s is frame 100.
    ms.SyncSyncedSequence("follow.vseq", 7, 2.5f);
    ASSERT_TRUE(sequence->IsSequenceRunning("follow.vseq"));
    EXPECT_EQ(Pump::MasterFramesPlayed(), 100);
    EXPECT_TRUE(waitFor([] { return channelOutputFrame >= 100; }, std::chrono::seconds(5)));
    // Without seconds the frame number is taken.
    ms.SyncSyncedSequence("follow.vseq", 140, 0.0f);
    EXPECT_EQ(Pump::MasterFramesPlayed(), 140);
}

TEST_F(RemoteFollowTest, StartOfTheRunningSequenceResetsTheMasterButDoesNotRestart) {
    ms.OpenSyncedSequence("follow.vseq");
    ms.StartSyncedSequence("follow.vseq");
    ASSERT_TRUE(sequence->IsSequenceRunning("follow.vseq"));
    ms.SyncSyncedSequence("follow.vseq", 200, 5.0f);
    ASSERT_TRUE(waitFor([] { return channelOutputFrame >= 200; }, std::chrono::seconds(5)));
    ms.StartSyncedSequence("follow.vseq");
    EXPECT_EQ(Pump::MasterFramesPlayed(), -1);
    EXPECT_GE(channelOutputFrame.load(), 200);

    ms.StopSyncedSequence("other.vseq");
    EXPECT_TRUE(sequence->IsSequenceRunning("follow.vseq"));
    ms.StopSyncedSequence("follow.vseq");
    EXPECT_FALSE(sequence->IsSequenceRunning());
}

TEST_F(RemoteFollowTest, FallbackKeepsPlayingThroughStartsAndPositions) {
    writeSequence("fallback.vseq", 400, kRecordedChannels, 25, 2, 0);
    ms.StartSyncedSequence("absent.vseq");
    ASSERT_TRUE(sequence->IsSequenceRunning("fallback.vseq"));
    ms.StartSyncedSequence("follow.vseq");
    ms.SyncSyncedSequence("follow.vseq", 100, 2.5f);
    EXPECT_TRUE(sequence->IsSequenceRunning("fallback.vseq"));
    EXPECT_EQ(Pump::MasterFramesPlayed(), -1);
    ms.SyncStopAll();
    EXPECT_FALSE(sequence->IsSequenceRunning());
}

// The fallback plays in place of a sequence this remote lacks, in step with
// the master's position and in its own loop when the master's sequence is
// longer; positions for other sequences leave it alone.
TEST_F(RemoteFollowTest, FallbackFollowsTheMasterItStandsInFor) {
    writeSequence("fallback.vseq", 400, kRecordedChannels, 25, 2, 0);
    ms.StartSyncedSequence("absent.vseq");
    ASSERT_TRUE(sequence->IsSequenceRunning("fallback.vseq"));
    ms.SyncSyncedSequence("absent.vseq", 0, 2.5f);
    EXPECT_EQ(Pump::MasterFramesPlayed(), 100);
    EXPECT_TRUE(waitFor([] { return channelOutputFrame >= 100; }, std::chrono::seconds(5)));
    ms.SyncSyncedSequence("absent.vseq", 530, 0.0f);
    EXPECT_EQ(Pump::MasterFramesPlayed(), 130);
    ms.SyncSyncedSequence("follow.vseq", 300, 0.0f);
    EXPECT_EQ(Pump::MasterFramesPlayed(), 130);
    EXPECT_TRUE(sequence->IsSequenceRunning("fallback.vseq"));
    ms.SyncStopAll();
}

// A remote joining late with the fallback starts it at the master's place
// in the fallback's loop, not past its end.
TEST_F(RemoteFollowTest, FallbackJoinsInItsOwnLoop) {
    writeSequence("fallback.vseq", 400, kRecordedChannels, 25, 2, 0);
    ms.SyncSyncedSequence("absent.vseq", 1000, 25.0f); // 200 in the fallback
    ASSERT_TRUE(sequence->IsSequenceRunning("fallback.vseq"));
    EXPECT_EQ(Pump::MasterFramesPlayed(), 200);
    EXPECT_TRUE(waitFor([] { return channelOutputFrame >= 200; }, std::chrono::seconds(5)));
    EXPECT_LT(channelOutputFrame.load(), 400);
    ms.SyncStopAll();
}

// A position past the sequence's end (frame 0xFFFFFFFF as the receiver
// passes it on, or seconds beyond the int range of frames) is refused: the
// remote plays on from where it was.
TEST_F(RemoteFollowTest, PositionsPastTheEndAreRefused) {
    ms.SyncSyncedSequence("follow.vseq", 200, 0.0f);
    ASSERT_TRUE(waitFor([] { return channelOutputFrame >= 200; }, std::chrono::seconds(5)));
    const int before = channelOutputFrame;
    ms.SyncSyncedSequence("follow.vseq", INT_MAX, 0.0f);
    ms.SyncSyncedSequence("follow.vseq", 0, 5.4e7f);
    ms.SyncSyncedSequence("follow.vseq", 4000, 0.0f);
    EXPECT_EQ(Pump::MasterFramesPlayed(), 200);
    int lowest = before;
    EXPECT_TRUE(waitFor(
        [&] {
            lowest = std::min(lowest, (int)channelOutputFrame);
            return channelOutputFrame >= before + 20;
        },
        std::chrono::seconds(5)));
    EXPECT_GE(lowest, before - 2);
    ms.SyncStopAll();
}
