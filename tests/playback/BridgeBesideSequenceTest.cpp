// Network input while a sequence plays: the "bridgeDataPriority" setting
// decides whether bridged data are laid over the sequence or dropped, and
// whether the user is told. The data come in as E1.31 packets through the
// bridge's handler, as the main loop would pass them.
#include <algorithm>
#include <string>

#include "MonotonicTime.h"
#include "Sequence.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "e131bridge.h"
#include "playback/PlayerFixture.h"
#include "settings.h"
#include "support/BridgePackets.h"

using namespace seqtest;

namespace {

const std::string WARNING = "Received bridging data while sequence is running.";

bool HasWarning() {
    auto w = WarningHolder::GetWarnings();
    return std::find(w.begin(), w.end(), WARNING) != w.end();
}

class BridgeBesideSequence : public PlayerTest {
protected:
    void TearDown() override {
        PlayerTest::TearDown();
        WarningHolder::RemoveWarning(WARNING);
        // The sequence reads the setting when it is made.
        SetSetting("bridgeDataPriority", "Warn If Sequence Running");
        Renew();
        LoadInputUniverses(Json::Value());
    }
    // A fresh sequence object that has read the current settings.
    static void Renew() {
        sequence->CloseSequenceFile();
        StopChannelOutputThread();
        delete sequence;
        sequence = new Sequence();
    }
};

TEST_F(BridgeBesideSequence, PrioritySettingDropsOrMergesAndWarns) {
    // Data that live a minute: with the default second, a loaded machine
    // that stalls the test between storing and reading lets them expire.
    ASSERT_TRUE(LoadInputUniverses(LoadJsonFromString(R"({"channelInputs":[{"type":"universes","enabled":1,
        "timeout":60000,"universes":[{"active":1,"id":1,"startChannel":1,"channelCount":16,"type":0}]}]})")));
    writeSequence("beside.vseq", 400, 96, 50, 2, 0);
    const std::string data(16, '\x5a');
    const std::string packet = zuvtest::E131Packet(1, 1, data);
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());

    struct Case {
        const char* setting;
        bool stored;
        bool warned;
    } cases[] = {
        { "Warn If Sequence Running", false, true },
        { "Prioritize Sequence", false, false },
        { "Prioritize Bridge", true, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.setting);
        WarningHolder::RemoveWarning(WARNING);
        SetSetting("bridgeDataPriority", c.setting);
        Renew();
        sequence->StartSequence("beside.vseq", 0);
        ASSERT_TRUE(sequence->IsSequenceRunning());
        EXPECT_FALSE(Bridge_StoreData(bytes, static_cast<int>(packet.size()), MonotonicMS()));
        EXPECT_EQ(sequence->hasBridgeData(), c.stored);
        EXPECT_EQ(HasWarning(), c.warned);
        sequence->CloseSequenceFile();
        StopChannelOutputThread();
    }

    // Without a sequence the data are stored whatever the setting says: the
    // bridge mode case.
    Renew();
    ASSERT_FALSE(sequence->IsSequenceRunning());
    Bridge_StoreData(bytes, static_cast<int>(packet.size()), MonotonicMS());
    EXPECT_TRUE(sequence->hasBridgeData());
    sequence->ProcessSequenceData(0);
    EXPECT_EQ(std::string(sequence->m_seqData, 16), data);
}

} // namespace
