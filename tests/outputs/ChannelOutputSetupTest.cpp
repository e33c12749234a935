/*
 * Drives the whole life of the channel outputs, from JSON files in a temporary config directory to
 * frames, test data and shutdown. A test writes its configuration first, then calls
 * InitializeChannelOutputs, which fills the global channelOutputs list, and then pushes frames
 * through processors and outputs. Results are read from recorded files, warnings, the log and the
 * reported channel ranges. A table of fake callbacks takes the daughterboard's place where that
 * output is tested. The list, processors, settings and warnings belong to the process, so what one
 * test changes can reach the next.
 */
#include "ChannelOutputSetup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "ChannelLimits.h"
#include "HXBOutput.h"
#include "PluginManager.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "services/commands/CommandTestSupport.h"
#include "settings.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

namespace {

using zuvtest::ReadRecordedFrames;
using zuvtest::writeFile;

// A media directory with a config directory, and a log file whose lines
// the tests can search. Outputs are closed after each test.
class SetupFixture : public ::testing::Test {
protected:
    // The media directory is set before anything else because the set-up looks for its config
    // files below it. The buffer starts zeroed, so a channel that no test touches reads 0.
    void SetUp() override {
        setZUVMediaDir(dir.path());
        mkdir((dir.path() + "/config").c_str(), 0755);
        SetLogFile(dir.file("log").c_str(), false);
        buffer.assign(ZUV_MAX_CHANNELS + 8, 0);
    }
    // Closing leaves the entries in channelOutputs, so the list is cleared separately. The log is
    // detached here because the temporary directory that holds it goes away with the fixture.
    void TearDown() override {
        CloseChannelOutputs();
        channelOutputs.clear();
        outputProcessors.removeAll();
        SetLogFile("", false);
    }

    void config(const std::string& name, const std::string& json) { writeFile(dir.file("config/" + name), json); }
    std::string recording(const std::string& name) const { return dir.file(name); }
    // Builds the JSON of one enabled Recording output. The start channel is one-based. Extra text
    // is inserted as it stands before the closing brace, so it has to begin with a comma, as in
    // ,"testing":true.
    std::string recorder(int start, int count, const std::string& file, const std::string& extra = "") const {
        return R"({"type":"Recording","enabled":1,"startChannel":)" + std::to_string(start) + R"(,"channelCount":)" +
               std::to_string(count) + R"(,"file":")" + recording(file) + "\"" + extra + "}";
    }
    // Runs one frame in the required order: preparation, which applies the processors to the
    // buffer in place, and then sending from that same buffer.
    void frame() {
        PrepareChannelData(reinterpret_cast<char*>(buffer.data()));
        SendChannelData(reinterpret_cast<const char*>(buffer.data()));
    }
    std::string log() const { return zuvtest::readFile(dir.file("log")); }
    // Compares the whole text, so a warning with any added or changed word does not count.
    static bool hasWarning(const std::string& text) {
        const std::list<std::string> w = WarningHolder::GetWarnings();
        return std::find(w.begin(), w.end(), text) != w.end();
    }

    zuvtest::TempDir dir;
    std::vector<unsigned char> buffer;
};

} // namespace

TEST_F(SetupFixture, NothingConfiguredGivesTheFirstEightChannels) {
    InitializeChannelOutputs();
    EXPECT_TRUE(channelOutputs.empty());
    // The text form is one-based and inclusive, "1-8", while the range list starts at zero for the
    // same eight channels.
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-8");
    EXPECT_EQ(GetOutputRanges(true), (std::vector<ChannelRange>{ { 0, 8 } }));
    EXPECT_EQ(GetOutputRanges(false), (std::vector<ChannelRange>{ { 0, 8 } }));
}

// The first flag picks precise or aligned ranges, the second one-based or zero-based numbers.
// Precise ranges are joined across a gap of up to 1025 channels: 101 to 1125 is bridged, 101 to
// 1126 is not. Aligned ranges are widened to multiples of 8 and stay apart here: 100 becomes 104,
// index 1126 goes down to 1120 and 1201 goes up to 1208.
TEST_F(SetupFixture, OutputRangeTexts) {
    struct Case {
        int secondStart;
        const char* precise;
        const char* aligned;
        const char* alignedZeroBased;
    };
    for (const Case& c : { Case{ 1126, "1-1200", "1-104,1121-1200", "0-103,1120-1199" },
                           Case{ 1127, "1-100,1127-1201", "1-104,1121-1208", "0-103,1120-1207" } }) {
        config("channeloutputs.json",
               "{\"channelOutputs\":[" + recorder(1, 100, "a") + "," + recorder(c.secondStart, 75, "b") + "]}");
        // Each round expects exactly two outputs although nothing clears the list in between, so
        // initialising has to start a new list and not append to the old one.
        InitializeChannelOutputs();
        EXPECT_EQ(channelOutputs.size(), 2u);
        EXPECT_EQ(GetOutputRangesAsString(true, true), c.precise);
        EXPECT_EQ(GetOutputRangesAsString(false, true), c.aligned);
        EXPECT_EQ(GetOutputRangesAsString(false, false), c.alignedZeroBased);
        CloseChannelOutputs();
    }
}

TEST_F(SetupFixture, ContainedAndDisabledOutputsAddNoRange) {
    // Channels 11 to 20 lie inside 1 to 100 and leave the range as it is. The disabled entry is
    // not even listed, so two outputs remain and channel 5000 is not reported.
    config("co-other.json", "{\"channelOutputs\":[" + recorder(1, 100, "a") + "," + recorder(11, 10, "b") + "," +
                                R"({"type":"Recording","enabled":0,"startChannel":5000,"channelCount":10})" + "]}");
    // The message about a disabled output is written at debug level. The level is global, so it is
    // put back straight after the set-up.
    VB_CHANNELOUT.level = LOG_DEBUG;
    InitializeChannelOutputs();
    VB_CHANNELOUT.level = LOG_INFO;
    EXPECT_EQ(channelOutputs.size(), 2u);
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-100");
    EXPECT_NE(log().find("Skipping Disabled Channel Output: Recording"), std::string::npos);
}

TEST_F(SetupFixture, ControlChannelAndDebugOutputsLoadByTheirTypeNames) {
    config("co-other.json", R"({"channelOutputs":[
        {"type":"ControlChannelOutput","enabled":1,"startChannel":50,"channelCount":1,"values":[]},
        {"type":"Debug","enabled":1,"startChannel":5001,"channelCount":20}]})");
    InitializeChannelOutputs();
    ASSERT_EQ(channelOutputs.size(), 2u);
    // A single channel is still written as a pair, "50-50".
    EXPECT_EQ(GetOutputRangesAsString(true, true), "50-50,5001-5020");
}

TEST_F(SetupFixture, FramesReachEveryOutputFromItsStartChannel) {
    // Files are read in their fixed order: co-universes before channeloutputs.
    config("channeloutputs.json", "{\"channelOutputs\":[" + recorder(4, 3, "late") + "]}");
    config("co-universes.json", "{\"channelOutputs\":[" + recorder(1, 4, "early") + "]}");
    InitializeChannelOutputs();
    ASSERT_EQ(channelOutputs.size(), 2u);
    // Configured start channels are one-based and stored ones zero-based: 1 becomes 0 and 4
    // becomes 3. The order of the list follows the order of the files, not the order in which the
    // test wrote them.
    EXPECT_EQ(channelOutputs[0].startChannel, 0);
    EXPECT_EQ(channelOutputs[1].startChannel, 3);

    for (int f = 0; f < 3; ++f) {
        for (int i = 0; i < 8; ++i) {
            // Every value names its frame and channel. In the third frame index i holds 20 + i, so
            // the output that starts at index 3 must record 23, 24 and 25.
            buffer[i] = static_cast<unsigned char>(10 * f + i);
        }
        frame();
    }
    const auto early = ReadRecordedFrames(recording("early"));
    const auto late = ReadRecordedFrames(recording("late"));
    ASSERT_EQ(early.size(), 3u);
    ASSERT_EQ(late.size(), 3u);
    EXPECT_EQ(early[2].data, (std::vector<unsigned char>{ 20, 21, 22, 23 }));
    EXPECT_EQ(late[2].data, (std::vector<unsigned char>{ 23, 24, 25 }));
    // Equal times are accepted, as two frames may fall on the same clock reading.
    EXPECT_LE(early[0].monotonicNs, early[1].monotonicNs);
    EXPECT_LE(early[1].monotonicNs, early[2].monotonicNs);
}

TEST_F(SetupFixture, ProcessorsRunBeforeOutputsPrepareAndSend) {
    config("channeloutputs.json",
           "{\"channelOutputs\":[" + recorder(1, 12, "out", R"(,"prepFile":")" + recording("prep") + "\"") + "]}");
    config("outputprocessors.json", R"({"outputProcessors":[
        {"type":"Remap","active":1,"source":1,"destination":4,"count":3,"loops":1,"reverse":0},
        {"type":"Brightness","active":1,"start":1,"count":6,"brightness":50,"gamma":1.0},
        {"type":"Reorder Colors","active":1,"start":4,"count":1,"colorOrder":321},
        {"type":"Three to Four","active":1,"start":7,"count":1,"colorOrder":1234,"algorithm":1},
        {"type":"Set Value","active":0,"start":1,"count":12,"value":1}]})");
    InitializeChannelOutputs();
    // Remap copies channels 1-3 to 4-6, giving 200, 100, 50 twice. Brightness halves all six to
    // 100, 50, 25, 100, 50, 25. The colour order 321 turns the second triple into 25, 50, 100.
    // Three to Four spreads the equal triple 9, 9, 9 over channels 7 to 10 as 0, 0, 0, 9. Set
    // Value is inactive; had it run, every channel would be 1. Any other order of the steps could
    // give other numbers.
    buffer[0] = 200;
    buffer[1] = 100;
    buffer[2] = 50;
    buffer[6] = buffer[7] = buffer[8] = 9;
    frame();
    const std::vector<unsigned char> expected{ 100, 50, 25, 25, 50, 100, 0, 0, 0, 9, 0, 0 };
    const auto sent = ReadRecordedFrames(recording("out"));
    // The prep file holds what the output saw while preparing. It must equal the sent data, which
    // shows that the processors had finished before any output prepared.
    const auto prepared = ReadRecordedFrames(recording("prep"));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(sent[0].data, expected);
    EXPECT_EQ(prepared[0].data, expected);
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-12");
}

TEST_F(SetupFixture, MissingPluginTypesWarnAndTheRestGoesOn) {
    // The UDP output exists now, and must never start in the host's network
    // namespace, so a type that has no plug-in stands in for it.
    config("co-universes.json",
           R"({"channelOutputs":[{"type":"NoSuchOutput","enabled":1,"startChannel":1,"channelCount":-1}]})");
    // For a panel matrix it is the subType that selects the library, here
    // libzuv-co-matrix-NoSuchPanel.so, and the warning names the subType too.
    config("co-other.json", R"({"channelOutputs":[
        {"type":"LEDPanelMatrix","subType":"NoSuchPanel","enabled":1,"startChannel":1,"channelCount":96},
        {"type":"Renamed","enabled":1,"startChannel":1,"channelCount":3}]})");
    config("channeloutputs.json", "{\"channelOutputs\":[" + recorder(1, 4, "ok") + "]}");
    InitializeChannelOutputs();

    EXPECT_EQ(channelOutputs.size(), 1u);
    EXPECT_TRUE(hasWarning("Could not create output type NoSuchOutput. Check logs for details."));
    EXPECT_TRUE(hasWarning("Could not create output type NoSuchPanel. Check logs for details."));
    // Loaded, but its plug-in does not create outputs.
    EXPECT_TRUE(hasWarning("Could not create output type Renamed. Check logs for details."));
    const std::string text = log();
    EXPECT_NE(text.find("Failed to load plugin: libzuv-co-NoSuchOutput.so     Error: "), std::string::npos);
    EXPECT_NE(text.find("Failed to find shlib libzuv-co-matrix-NoSuchPanel.so"), std::string::npos);
    // An output that loaded still receives frames after its neighbours failed.
    frame();
    EXPECT_EQ(ReadRecordedFrames(recording("ok")).size(), 1u);
}

// One library lacks the createPlugin function, the other has it but yields no plug-in. Each case
// has its own log line, while the user sees the same form of warning for both.
TEST_F(SetupFixture, BrokenPluginLibrariesAreClosedAndSkipped) {
    config("channeloutputs.json", R"({"channelOutputs":[
        {"type":"NoFactory","enabled":1,"startChannel":1,"channelCount":3},
        {"type":"NullFactory","enabled":1,"startChannel":1,"channelCount":3}]})");
    InitializeChannelOutputs();
    EXPECT_TRUE(channelOutputs.empty());
    EXPECT_TRUE(hasWarning("Could not create output type NoFactory. Check logs for details."));
    EXPECT_TRUE(hasWarning("Could not create output type NullFactory. Check logs for details."));
    const std::string text = log();
    EXPECT_NE(text.find("Failed to find  createPlugin() function in shlib libzuv-co-NoFactory.so"), std::string::npos);
    EXPECT_NE(text.find("Failed to create plugin from shlib libzuv-co-NullFactory.so"), std::string::npos);
}

TEST_F(SetupFixture, BadEntriesWarnAndAreSkipped) {
    // Text that is not JSON, JSON that is cut short and a channelOutputs value that is an object
    // and not an array are all reported as files that could not be parsed.
    config("co-universes.json", "this is not JSON");
    config("outputprocessors.json", "{ \"outputProcessors\": [");
    config("co-other.json", R"({"channelOutputs":{"type":"Recording"}})");
    // Each entry fails in its own way. 100 channels from 8388600 pass the last channel, 8388608;
    // start 0 lies below the one-based minimum; then come a text as start channel, a list as type
    // and a bare number as entry. "wide" fits by its own four channels but declares a further
    // range that leaves the data. "last" covers 8388605 to 8388608 exactly and is kept.
    config("co-pixelStrings.json", "{\"channelOutputs\":[" + recorder(8388600, 100, "toolong") + "," +
                                       recorder(0, 4, "zero") + "," +
                                       R"({"type":"Recording","enabled":1,"startChannel":"1","channelCount":4},)" +
                                       R"({"type":["Recording"],"enabled":1,"startChannel":1,"channelCount":4},)" +
                                       R"(17,)" + recorder(1, 4, "wide", R"(,"extraRange":[8388600,8388608])") + "," +
                                       recorder(8388605, 4, "last") + "]}");
    config("channeloutputs.json",
           R"({"channelOutputs":[{"type":"Recording","enabled":1,"startChannel":1,"channelCount":4}]})");
    InitializeChannelOutputs();

    ASSERT_EQ(channelOutputs.size(), 1u); // only the one that ends on the last channel
    EXPECT_EQ(channelOutputs[0].startChannel, 8388604);
    const std::string cfg = dir.path() + "/config/";
    EXPECT_TRUE(hasWarning("Could not parse " + cfg + "co-universes.json. Some outputs may not work."));
    EXPECT_TRUE(hasWarning("Could not parse " + cfg + "co-other.json. Some outputs may not work."));
    EXPECT_TRUE(hasWarning("Could not parse " + cfg + "outputprocessors.json. Output processors will not be applied."));
    EXPECT_TRUE(hasWarning("Output type Recording (start channel 8388600, channel count 100) does not fit the "
                           "channel data. Output skipped."));
    EXPECT_TRUE(hasWarning("Output type Recording (start channel 0, channel count 4) does not fit the "
                           "channel data. Output skipped."));
    EXPECT_TRUE(hasWarning("Invalid channel output in " + cfg +
                           "co-pixelStrings.json: 'startChannel' is not a "
                           "number. Output skipped."));
    EXPECT_TRUE(hasWarning("Invalid channel output in " + cfg +
                           "co-pixelStrings.json: 'type' is not a text. "
                           "Output skipped."));
    EXPECT_TRUE(hasWarning("Invalid channel output in " + cfg +
                           "co-pixelStrings.json: the item is not a JSON "
                           "object. Output skipped."));
    EXPECT_TRUE(hasWarning("Output type Recording needs channels outside the channel data. Output skipped."));
    // No "file": the recording output refuses to initialise.
    EXPECT_TRUE(hasWarning("Could not initialize output type Recording. Check logs for details."));

    // These indexes are the first and last of the four channels, so the recording proves that the
    // very end of the channel data is reached.
    buffer[8388604] = 1;
    buffer[8388607] = 4;
    frame();
    const auto last = ReadRecordedFrames(recording("last"));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].data, (std::vector<unsigned char>{ 1, 0, 0, 4 }));
}

// A key of the set-up's own that is misspelt is named with the key meant
// and the entry: one whose "enabled" is misspelt is otherwise passed over
// as disabled without a word. A key that is there, and words near it that
// an output may read, raise nothing.
TEST_F(SetupFixture, MisspeltKeysOfAnEntryAreNamedWithTheKeyMeant) {
    // Entry 1 has keys close to "type" and "enabled", but the real keys are there too, so it
    // raises nothing. Entry 2 counts as disabled, entry 3 has no type to load, and entry 4 has no
    // "file", without which a recording refuses to start. Entry 5 has one and loads despite its
    // misspelt count.
    config("co-other.json", "{\"channelOutputs\":[" + recorder(1, 4, "a", R"(,"types":"x","enabledOn":1)") + "," +
                                R"({"type":"Recording","enable":1,"startChannel":5,"channelCount":4,"file":")" +
                                recording("b") + R"("},)" +
                                R"({"Type":"Recording","enabled":1,"startChannel":9,"channelCount":4},)" +
                                R"({"type":"Recording","enabled":1,"startchannel":13,"channelCount":4},)" +
                                R"({"type":"Recording","enabled":1,"startChannel":17,"chanelCount":4,"file":")" +
                                recording("e") + R"("}]})");
    InitializeChannelOutputs();
    const std::string in = " in " + dir.file("config/co-other.json") + ": unknown key ";
    std::vector<std::string> named;
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w.find(in) != std::string::npos) {
            named.push_back(w);
            // Warnings are held outside the fixture, which does not clear them, so those collected
            // here are taken out again.
            WarningHolder::RemoveWarning(w);
        }
    }
    // Sorting makes the comparison independent of the order in which the warnings are listed.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(
        named,
        (std::vector<std::string>{
            "channelOutputs entry 2" + in + "\"enable\" (did you mean \"enabled\"?) - the output is taken as disabled",
            "channelOutputs entry 3" + in + "\"Type\" (did you mean \"type\"?) - it is not read",
            "channelOutputs entry 4" + in + "\"startchannel\" (did you mean \"startChannel\"?) - it is not read",
            "channelOutputs entry 5" + in + "\"chanelCount\" (did you mean \"channelCount\"?) - it is not read",
        }));
    EXPECT_EQ(channelOutputs.size(), 2u) << "the first and the last entry";
}

TEST_F(SetupFixture, OnlyOutputsThatSupportTestingDrawTestData) {
    // Both outputs have the type Recording, but only the second, on channels 5 and 6, says that it
    // supports testing.
    config("channeloutputs.json",
           "{\"channelOutputs\":[" + recorder(1, 4, "a") + "," + recorder(5, 2, "b", R"(,"testing":true)") + "]}");
    InitializeChannelOutputs();
    EXPECT_EQ(GetOutputTypes(), (std::set<std::string>{ "Recording" }));

    struct Case {
        std::set<std::string> types;
        std::vector<unsigned char> channels;
    };
    // An empty set of types selects every output, a named type selects its own, and a type that no
    // output has selects none. Indexes 4 and 5 therefore become 7 in the first two cases; the
    // first output stays at 0 even when its type is chosen.
    for (const Case& c : { Case{ {}, { 0, 0, 0, 0, 7, 7, 0 } }, Case{ { "Recording" }, { 0, 0, 0, 0, 7, 7, 0 } },
                           Case{ { "E131" }, { 0, 0, 0, 0, 0, 0, 0 } } }) {
        // Test data is written straight into the buffer, so what the previous case left has to be
        // wiped.
        std::fill(buffer.begin(), buffer.begin() + 16, 0);
        OverlayOutputTestData(c.types, buffer.data(), 1, 0.5f, 7);
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 7), c.channels);
    }
}

namespace {

// The daughterboard's callback table, replaced by one that records what the
// set-up does with it.
struct FakeBoard {
    // Zero makes fakeOpen fail. The counters start at 0, so assigning a new FakeBoard resets the
    // whole record.
    int openResult = 1;
    int opens = 0, closes = 0, starts = 0, stops = 0, sends = 0;
    const char* lastData = nullptr;
    int lastCount = 0;
};
// The callbacks are plain functions with no link to the fixture, so their record lives at file
// scope and is reset in the fixture's SetUp.
FakeBoard board;

int fakeMaxChannels(void*) {
    return 32768;
}
// Attempts are counted before the result is decided, so a failed open shows up in opens as well. A
// return of 0 means failure, and priv is then left alone.
int fakeOpen(const char*, void** priv) {
    ++board.opens;
    if (!board.openResult) {
        return 0;
    }
    *priv = malloc(16); // freed by the set-up at close
    return 1;
}
// Counts the call and returns 0 through the comma operator; fakeStart and fakeStop do the same.
int fakeClose(void*) {
    return ++board.closes, 0;
}
int fakeIsConfigured() {
    return 1;
}
int fakeIsActive(void*) {
    return 1;
}
// Keeps the pointer and not a copy, so a test can check which address inside the frame buffer was
// handed over.
int fakeSend(void*, const char* data, int count) {
    ++board.sends;
    board.lastData = data;
    board.lastCount = count;
    return 1;
}
int fakeStart(void*) {
    return ++board.starts, 0;
}
int fakeStop(void*) {
    return ++board.stops, 0;
}

class TableOutputFixture : public SetupFixture {
protected:
    void SetUp() override {
        SetupFixture::SetUp();
        saved = HXBOutput;
        // The entries are matched to the table's fields by position, so their order must follow
        // the declaration of ZUVChannelOutput.
        HXBOutput = { fakeMaxChannels, fakeOpen, fakeClose, fakeIsConfigured,
                      fakeIsActive,    fakeSend, fakeStart, fakeStop };
        SetDaughterboardOutput(&HXBOutput);
        board = FakeBoard();
    }
    // The base class closes the outputs first, while the table still holds the fake callbacks.
    // Restoring the table earlier would send the close of a fake output to the real functions.
    void TearDown() override {
        SetupFixture::TearDown();
        SetDaughterboardOutput(nullptr);
        HXBOutput = saved;
        // The setting outlives the fixture, so the offset goes back to 0 for the tests that
        // follow.
        SetSetting("HXBStartChannelOffset", 0);
    }
    ZUVChannelOutput saved;
};

} // namespace

TEST_F(TableOutputFixture, DaughterboardComesFirstAndIsDrivenThroughItsTable) {
    // The offset is zero-based and is used as the start channel directly: 100 channels are skipped
    // and 32768 follow, which the one-based text shows as 101 to 32868.
    SetSetting("HXBStartChannelOffset", 100);
    config("co-other.json", "{\"channelOutputs\":[" + recorder(40001, 4, "after") + "]}");
    InitializeChannelOutputs();
    ASSERT_EQ(channelOutputs.size(), 2u);
    EXPECT_EQ(channelOutputs[0].tableOutput, &HXBOutput);
    EXPECT_EQ(channelOutputs[0].startChannel, 100);
    EXPECT_EQ(channelOutputs[0].channelCount, 32768);
    EXPECT_EQ(GetOutputRangesAsString(true, true), "101-32868,40001-40004");

    StartingOutput();
    frame();
    StoppingOutput();
    EXPECT_EQ(board.starts, 1);
    EXPECT_EQ(board.stops, 1);
    EXPECT_EQ(board.sends, 1);
    // The callback gets a pointer into the frame buffer itself, moved on by the start channel,
    // with no copy in between.
    EXPECT_EQ(board.lastData, reinterpret_cast<const char*>(buffer.data()) + 100);
    EXPECT_EQ(board.lastCount, 32768);
    CloseChannelOutputs();
    EXPECT_EQ(board.closes, 1);
    // The private data was released by the close. Clearing the pointer marks the entry as closed,
    // and the second CloseChannelOutputs below must not call the callback again.
    EXPECT_EQ(channelOutputs[0].privData, nullptr);
    // Closed outputs stay listed but are never driven again.
    frame();
    CloseChannelOutputs();
    EXPECT_EQ(board.sends, 1);
    EXPECT_EQ(board.closes, 1);
}

TEST_F(TableOutputFixture, NoDaughterboardIsSetUpUntilTheProgramInstallsOne) {
    // Takes back the installation made in SetUp. The filled table alone must not be enough for the
    // board to be opened.
    SetDaughterboardOutput(nullptr);
    InitializeChannelOutputs();
    EXPECT_EQ(board.opens, 0);
    EXPECT_TRUE(channelOutputs.empty());
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-8");
}

TEST_F(TableOutputFixture, DaughterboardNearTheEndGetsOnlyTheChannelsLeft) {
    // From index 8388600 only 8 of the 8388608 channels are left, so the board's 32768 are cut to
    // 8, both in the reported range and in the count given to each send.
    SetSetting("HXBStartChannelOffset", 8388600);
    InitializeChannelOutputs();
    ASSERT_EQ(channelOutputs.size(), 1u);
    EXPECT_EQ(GetOutputRangesAsString(true, true), "8388601-8388608");
    frame();
    EXPECT_EQ(board.lastCount, 8);
}

TEST_F(TableOutputFixture, DaughterboardThatFailsOrDoesNotFitIsLeftOut) {
    // A board that cannot be opened leaves an error in the log and no entry in the list.
    board.openResult = 0;
    InitializeChannelOutputs();
    EXPECT_TRUE(channelOutputs.empty());
    EXPECT_NE(log().find("ERROR Opening HXB Channel Output"), std::string::npos);

    // These are the nearest offsets outside the data on either side: one before the first index
    // and one past the last, 8388607.
    for (int offset : { -1, 8388608 }) {
        // A new record each round makes closes count this offset alone.
        board = FakeBoard();
        SetSetting("HXBStartChannelOffset", offset);
        InitializeChannelOutputs();
        EXPECT_TRUE(channelOutputs.empty()) << offset;
        EXPECT_EQ(board.closes, 1) << offset; // opened, so closed again
        EXPECT_TRUE(hasWarning("HXB output (start channel offset " + std::to_string(offset) +
                               ") does not fit the channel data. Output skipped."));
    }
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-8");
}

TEST_F(SetupFixture, StartAndStopRunTheOutputPresetsUnlessAutoEnableIsOff) {
    zuvtest::CommandManagerFixture commands;
    // The manager takes ownership of the command below. The raw pointer is kept just to read what
    // was recorded and is usable only while the manager holds the command.
    auto* echo = new zuvtest::RecordingCommand("Echo");
    CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(echo));
    config("commandPresets.json", R"({"commands":[
        {"name":"OUTPUTS_ENABLED","command":"Echo","args":["on"]},
        {"name":"OUTPUTS_DISABLED","command":"Echo","args":["off"]}]})");
    // The presets file has to be written before this call, which reads it.
    CommandManager::INSTANCE.LoadPresets();
    InitializeChannelOutputs();

    StartingOutput();
    StoppingOutput();
    // The commands are queued, so the test waits for the expected number of runs and does not read
    // the record at once.
    EXPECT_EQ(echo->waitFor(2), (std::vector<std::string>{ "on", "off" }));

    // With the setting off, neither starting nor stopping may run a preset. The last stop, with
    // the setting on again, adds one "off", so exactly three entries are expected; a preset run in
    // between would show up before it.
    SetSetting("AutoEnableOutputs", 0);
    StartingOutput();
    StoppingOutput();
    SetSetting("AutoEnableOutputs", 1);
    StoppingOutput(); // runs after any wrongly queued "on"
    EXPECT_EQ(echo->waitFor(3), (std::vector<std::string>{ "on", "off", "off" }));
}

TEST(ChannelOutputJSON2CSV, OneLineForm) {
    struct Case {
        const char* json;
        const char* csv;
    };
    // The line begins with enabled, type, start channel and channel count, using 0, 1 and 1 where
    // enabled, start or count is absent. All keys follow as key=value, sorted by name and joined
    // by semicolons. Without a type the result is empty, whatever else is set.
    for (const Case& c : {
             Case{ "{}", "" },
             Case{ R"({"enabled":1})", "" },
             Case{ R"({"type":"X"})", "0,X,1,1,type=X" },
             Case{ R"({"type":"Y","enabled":1,"startChannel":5,"channelCount":-1,"ip":"10.0.0.1"})",
                   "1,Y,5,-1,channelCount=-1;enabled=1;ip=10.0.0.1;startChannel=5;type=Y" },
         }) {
        Json::Value v;
        ASSERT_TRUE(LoadJsonFromString(c.json, v));
        // The old content makes sure that the function replaces its output argument, also when the
        // result is an empty line.
        std::string out = "stale";
        ChannelOutputJSON2CSV(v, out);
        EXPECT_EQ(out, c.csv) << c.json;
    }
}

TEST(PluginManager, SecondLookupReusesTheLoadedPlugin) {
    // The library is named without its lib prefix and .so ending. The second lookup below must
    // return the same pointer, so both callers share one plug-in object.
    ZUVPlugins::Plugin* first = PluginManager::INSTANCE.findPlugin("Recording", "zuv-co-Recording");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getName(), "Recording");
    EXPECT_NE(dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(first), nullptr);
    EXPECT_EQ(PluginManager::INSTANCE.findPlugin("Recording", "zuv-co-Recording"), first);
    EXPECT_TRUE(PluginManager::INSTANCE.hasPlugins());
}
