// A remote following its master through the sync service's remote-side
// operations: what opens, starts and stops, and when the master's frame
// reaches the output thread's timing.
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MultiSync.h"
#include "Sequence.h"
#include "ChannelOutputSetup.h"
#include "channeloutputthread.h"
#include "playback/PlayerFixture.h"
#include "settings.h"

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
        FrameSkip = 0;
        LightDelay = SequenceLightDelay.load();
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
    EXPECT_EQ(MasterFramesPlayed.load(), 100);
    EXPECT_TRUE(waitFor([] { return channelOutputFrame >= 100; }, std::chrono::seconds(5)));
    // Without seconds the frame number is taken.
    ms.SyncSyncedSequence("follow.vseq", 140, 0.0f);
    EXPECT_EQ(MasterFramesPlayed.load(), 140);
}

TEST_F(RemoteFollowTest, StartOfTheRunningSequenceResetsTheMasterButDoesNotRestart) {
    ms.OpenSyncedSequence("follow.vseq");
    ms.StartSyncedSequence("follow.vseq");
    ASSERT_TRUE(sequence->IsSequenceRunning("follow.vseq"));
    ms.SyncSyncedSequence("follow.vseq", 200, 5.0f);
    ASSERT_TRUE(waitFor([] { return channelOutputFrame >= 200; }, std::chrono::seconds(5)));
    ms.StartSyncedSequence("follow.vseq");
    EXPECT_EQ(MasterFramesPlayed.load(), -1);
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
    EXPECT_EQ(MasterFramesPlayed.load(), -1);
    ms.SyncStopAll();
    EXPECT_FALSE(sequence->IsSequenceRunning());
}
