// The outputs that send to no hardware, loaded by type as the output set-up
// loads them: presets triggered by a control channel, and the debug dump.
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelOutput.h"
#include "PluginManager.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "services/commands/CommandTestSupport.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

// The library name is the type behind "zuv-co-", so "Debug" asks for zuv-co-Debug. The start
// handed over counts from 0, while startChannel in the JSON counts from 1. The caller owns the
// output. A missing plugin records a failure and gives null, which callers have to check before
// use.
ChannelOutput* Load(const std::string& type, unsigned start, unsigned count) {
    auto* plugin =
        dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(PluginManager::INSTANCE.findPlugin(type, "zuv-co-" + type));
    EXPECT_NE(plugin, nullptr) << type;
    return plugin ? plugin->createChannelOutput(start, count) : nullptr;
}

// Compares the whole text, so a changed word or number in a warning breaks the tests that look for
// it.
bool HasWarning(const std::string& text) {
    for (auto& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

// Three presets run the same recording command, with their own name as the argument. The recorded
// arguments therefore tell which presets ran and in what order.
class ControlChannelTest : public ::testing::Test, public zuvtest::CommandManagerFixture {
protected:
    void SetUp() override {
        // The media directory has to be set before LoadPresets below, so that the presets come
        // from the temporary directory.
        setZUVMediaDir(media.path());
        mkdir(media.file("config").c_str(), 0755);
        // The command manager becomes the owner through the unique_ptr. The raw pointer is kept to
        // read the record, and TearDown must not delete it.
        echo = new zuvtest::RecordingCommand("Echo");
        CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(echo));
        zuvtest::writeFile(media.file("config/commandPresets.json"), R"({"commands": [
            {"name": "X", "command": "Echo", "args": ["X"]},
            {"name": "Y", "command": "Echo", "args": ["Y"]},
            {"name": "Z", "command": "Echo", "args": ["Z"]}]})");
        CommandManager::INSTANCE.LoadPresets();
    }
    // Output stays null when the plugin could not be loaded, and deleting null does nothing.
    void TearDown() override { delete output; }

    // Runs one frame per value through an output configured with values.
    std::vector<std::string> Run(const std::string& values, const std::vector<int>& frames, size_t expected) {
        // Index 4 is the same channel as startChannel 5 in the configuration below.
        output = Load("ControlChannelOutput", 4, 1);
        if (!output) {
            return {};
        }
        EXPECT_TRUE(output->Init(LoadJsonFromString(R"({"type":"ControlChannelOutput","enabled":1,
            "startChannel":5,"channelCount":1,"values":)" +
                                                    values + "}")));
        for (int v : frames) {
            // SendData gets a pointer to the output's own first channel. The 99 behind it lies
            // outside the one configured channel, and no test lists a preset for it.
            unsigned char channels[2] = { static_cast<unsigned char>(v), 99 };
            output->SendData(channels);
        }
        // The record is read after the presets have been waited for, and then waits for the
        // expected number of runs.
        CommandManager::INSTANCE.WaitForPresets();
        return echo->waitFor(expected);
    }

    zuvtest::TempDir media;
    zuvtest::RecordingCommand* echo = nullptr;
    ChannelOutput* output = nullptr;
};

TEST_F(ControlChannelTest, ValueChangesTriggerTheirPresetsInOrder) {
    // The first 0 has no preset, 10 runs X and Y, the repeated 10 runs nothing, 20 runs Z, and the
    // return to 10 runs X and Y again: five runs.
    auto runs = Run(R"([{"value":10,"preset":"X"},{"value":10,"preset":"Y"},{"value":20,"preset":"Z"}])",
                    { 0, 10, 10, 20, 10 }, 5);
    EXPECT_EQ(runs, (std::vector<std::string>{ "X", "Y", "Z", "X", "Y" }));
    int first = -1, last = -1;
    output->GetRequiredChannelRanges([&](int a, int b) { first = a, last = b; });
    EXPECT_EQ(first, 4);
    EXPECT_EQ(last, 4);
}

TEST_F(ControlChannelTest, ZeroRunsOnlyAfterAnotherValue) {
    // The leading zeros run nothing although 0 has a preset, as if the channel had been 0 before
    // the first frame. The 1 runs Y, and going back to 0 runs X.
    auto runs = Run(R"([{"value":0,"preset":"X"},{"value":1,"preset":"Y"}])", { 0, 0, 1, 0 }, 2);
    EXPECT_EQ(runs, (std::vector<std::string>{ "Y", "X" }));
}

TEST_F(ControlChannelTest, BadItemsAreSkippedOrWrappedWithAWarningAndTheRestRuns) {
    // 266 wraps to 266 - 256 = 10, so the single frame of 10 runs X as well as Z. The items with
    // an empty, absent or unknown preset add no run and do not stop the Z behind them.
    auto runs = Run(R"([{"value":266,"preset":"X"}, {"value":-1,"preset":"Y"}, {"value":"ten","preset":"Y"},
                        7, {"value":10,"preset":""}, {"value":10}, {"value":10,"preset":"Missing"},
                        {"value":10,"preset":"Z"}])",
                    { 10 }, 2);
    EXPECT_EQ(runs, (std::vector<std::string>{ "X", "Z" }));
    // The item number in a warning counts from 1 and includes skipped items, so the bare 7 is
    // value 4.
    EXPECT_TRUE(HasWarning("Control channel output: value 1 for preset X is 266, beyond 255 - taken as 10"));
    EXPECT_TRUE(HasWarning("Control channel output: value 2 for preset Y is not a channel value - skipped"));
    EXPECT_TRUE(HasWarning("Control channel output: value 3 for preset Y is not a channel value - skipped"));
    EXPECT_TRUE(HasWarning("Control channel output: value 4 is not an object - skipped"));
}

TEST(DebugOutputTest, DumpsItsChannelsEveryFrame) {
    zuvtest::TempDir dir;
    const std::string log = dir.file("debug.log");
    SetLogFile(log, false);
    // Log level and log file are shared by the whole process, so both are put back before the text
    // is checked.
    const LogLevel saved = VB_CHANNELOUT.level;
    ZUVLogger::INSTANCE.SetLevel("ChannelOut", LOG_INFO);
    ChannelOutput* output = Load("Debug", 100, 20);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(output->Init(LoadJsonFromString(R"({"type":"Debug","enabled":1,"startChannel":101,
                                                    "channelCount":20})")));
    std::vector<unsigned char> channels(20);
    // The bytes run from 'A' (0x41) to 'T' (0x54), which makes the hex and the text column easy to
    // predict.
    for (int i = 0; i < 20; i++) {
        channels[i] = static_cast<unsigned char>('A' + i);
    }
    output->SendData(channels.data());
    output->SendData(channels.data());
    int first = -1, last = -1;
    output->GetRequiredChannelRanges([&](int a, int b) { first = a, last = b; });
    output->Close();
    delete output;
    ZUVLogger::INSTANCE.SetLevel("ChannelOut", saved);
    SetLogFile("stderr", false);

    EXPECT_EQ(first, 100);
    // The range includes its last channel: 100 + 20 - 1 = 119.
    EXPECT_EQ(last, 119);
    const std::string text = zuvtest::readFile(log);
    const std::string frame = "DebugOutput::RawSendData: (20 bytes)\n";
    const std::string row1 = "000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50    ABCDEFGHIJKLMNOP\n";
    const std::string row2 = "000010: 51 52 53 54 ";
    // The rows are searched from the first frame's heading onwards, and a second heading is looked
    // for one character later.
    size_t at = text.find(frame);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(row1, at), std::string::npos) << text;
    EXPECT_NE(text.find(row2, at), std::string::npos) << text;
    EXPECT_NE(text.find(frame, at + 1), std::string::npos) << "one dump a frame";
    // Row labels are hexadecimal and a row holds 16 bytes, so 20 bytes fill row 000000 and four
    // places of row 000010. A label 000020 would mean a third row.
    EXPECT_EQ(text.find("000020:"), std::string::npos) << "two rows for 20 bytes";
}

} // namespace
