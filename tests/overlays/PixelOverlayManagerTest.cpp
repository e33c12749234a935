/*
 * Exercises the overlay manager from configuration to channel data: reading model files, looking
 * up colours and fonts, and laying ranges and models over a frame. Tests write files into the
 * fixture's media directory, load the model map, then check the models, the warnings or the bytes
 * that doOverlays leaves in a local frame. The later tests run a second thread, because disabling
 * a model can block until a frame has taken its last picture. The manager is shared by the whole
 * process, so tests rely on the fixture's cleanup and end many cases by checking that nothing is
 * still active.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelLimits.h"
#include "ModelShmNames.h"
#include "PixelOverlay.h"
#include "PluginManager.h"
#include "Sequence.h"
#include "channeloutputthread.h"
#include "common.h"
#include "overlays/OverlayTestSupport.h"

using overlaytest::channelModel;
using overlaytest::json;
using overlaytest::OverlayFixture;
using zuvtest::waitFor;

namespace {

// The base fixture does not load the model map, so tests that need it write their files first and
// then call loadModelMap themselves.
class ManagerTest : public OverlayFixture {
protected:
    // Names come back in the manager's own order, so comparing the result with a list checks the
    // order of the models as well as their presence.
    std::vector<std::string> modelNames() {
        std::vector<std::string> names;
        for (const Json::Value& m : manager.getModelsAsJson()) {
            names.push_back(m["Name"].asString());
        }
        return names;
    }
    // Indexes are 0-based while configured start channels count from 1, so a model with
    // StartChannel 3 begins at frame[2].
    std::vector<uint8_t> frame = std::vector<uint8_t>(ZUV_MAX_CHANNELS, 0);
};

// A model that notes when the frame step reaches it.
class OrderModel : public PixelOverlayModel {
public:
    // The list is held by reference, so it must outlive the model. The test declares it before its
    // models, and locals are destroyed in reverse order.
    OrderModel(const Json::Value& config, std::vector<std::string>& order) :
        PixelOverlayModel(config),
        m_order(order) {}
    void doOverlay(uint8_t* channels) override {
        // The name is noted before the base class draws, so the list shows the order in which the
        // frame step calls the models.
        m_order.push_back(getName());
        PixelOverlayModel::doOverlay(channels);
    }

private:
    std::vector<std::string>& m_order;
};

} // namespace

TEST_F(ManagerTest, StatesFromText) {
    // Matching is by exact spelling. Three capitalisations of a word are not all accepted: "true"
    // and "True" are listed, but "enabled" and "transparent" fall back to Disabled like any
    // unknown text.
    const std::pair<const char*, PixelOverlayState> cases[] = {
        { "Disabled", PixelOverlayState::Disabled },
        { "false", PixelOverlayState::Disabled },
        { "False", PixelOverlayState::Disabled },
        { "0", PixelOverlayState::Disabled },
        { "Enabled", PixelOverlayState::Enabled },
        { "true", PixelOverlayState::Enabled },
        { "True", PixelOverlayState::Enabled },
        { "1", PixelOverlayState::Enabled },
        { "Transparent", PixelOverlayState::Transparent },
        { "TransparentRGB", PixelOverlayState::TransparentRGB },
        { "Transparent RGB", PixelOverlayState::TransparentRGB },
        { "transparent", PixelOverlayState::Disabled },
        { "", PixelOverlayState::Disabled },
        { "enabled", PixelOverlayState::Disabled },
    };
    for (const auto& [text, state] : cases) {
        EXPECT_EQ(PixelOverlayStateFromText(text), state) << text;
    }
    EXPECT_EQ(PixelOverlayStateFromNumber(3), PixelOverlayState::TransparentRGB);
    // Numbers outside the known states also fall back to Disabled, so a bad state byte cannot
    // switch a model on.
    EXPECT_EQ(PixelOverlayStateFromNumber(7), PixelOverlayState::Disabled);
}

TEST_F(ManagerTest, NoModelFileMeansNoModelsAndAutomaticModelsAllowed) {
    manager.loadModelMap();
    EXPECT_TRUE(manager.getModelsAsJson().empty());
    EXPECT_TRUE(manager.autoCreate);
    EXPECT_FALSE(manager.hasActiveOverlays());
}

TEST_F(ManagerTest, ModelFileLoadsEveryUsableModelAndNamesTheOthers) {
    // One bad entry must not stop the rest from loading. "Past" would need channels 8388607 to
    // 8388612, beyond the limit of 8388608. "Huge" has 65536 x 65536 = 4294967296 pixels, which
    // would wrap to 0 in 32 bits, yet it must be reported as too large and not as empty. "Part"
    // follows its parent "Matrix" in the list.
    writeConfig("model-overlays.json", R"({"autoCreate": false, "models": [
        {"Name":"First","StartChannel":1,"ChannelCount":30,"StringCount":1,"StrandsPerString":1},
        "not a model",
        {"Name":"Odd","Type":"Laser","StartChannel":1,"ChannelCount":3},
        {"Name":"Past","Type":"Channel","StartChannel":8388607,"ChannelCount":6},
        {"Name":"Empty","Type":"FB","Width":0,"Height":8},
        {"Name":"Huge","Type":"FB","Width":65536,"Height":65536},
        {"Name":"First","Type":"Channel","StartChannel":100,"ChannelCount":3},
        {"Name":"Bad/Cells","Type":"Channel","StartChannel":1,"ChannelCount":6,"Orientation":"custom","data":"0;one"},
        {"Name":"Matrix","Type":"FB","Width":8,"Height":4},
        {"Name":"Part","Type":"Sub","Parent":"Matrix","Width":2,"Height":2}
    ]})");
    manager.loadModelMap();
    EXPECT_EQ(modelNames(), (std::vector<std::string>{ "First", "Matrix", "Part" }));
    EXPECT_FALSE(manager.autoCreate);
    // A model without "Type" is a channel model, and says so.
    EXPECT_EQ(manager.getModelsAsJson()[0]["Type"].asString(), "Channel");
    ASSERT_NE(manager.getModel("First"), nullptr);
    // StartChannel 1 reads back as 0, because the model reports its start 0-based. The rejected
    // second "First" would have given 99.
    EXPECT_EQ(manager.getModel("First")->getStartChannel(), 0) << "the earlier of two names stays";
    EXPECT_EQ(manager.getModel("first"), nullptr) << "names are exact";
    for (const char* warning : {
             "Overlay model '' skipped: its description is not a JSON object",
             "Overlay model 'Odd' skipped: unknown type 'Laser'",
             "Overlay model 'Past' skipped: its channels run past channel 8388608",
             "Overlay model 'Empty' skipped: its size is zero",
             "Overlay model 'Huge' skipped: its size is too large",
             "Overlay model 'First' skipped: another model has that name",
             "Overlay model 'Bad/Cells' skipped: its custom layout cell 'one' is not a node number",
         }) {
        EXPECT_TRUE(hasWarning(warning)) << warning;
    }
}

// Each reading of the file replaces the warnings of the one before.
TEST_F(ManagerTest, UnreadableModelFilesLoadNothing) {
    // The second case is valid JSON but an array at the top level, and it gets the same warning as
    // broken text. The third has an object at the top with "models" of the wrong kind, which gets
    // the other warning.
    const char* const parsing = "Error parsing model-overlays.json.";
    const char* const notAList = "Overlay models not loaded: \"models\" in model-overlays.json is not a list";
    struct Case {
        const char* text;
        const char* warning;
        const char* gone;
    } cases[] = {
        { "{ \"models\": [", parsing, notAList },
        { "[1, 2]", parsing, notAList },
        { "{\"models\": {\"Name\": \"x\"}}", notAList, parsing },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeConfig("model-overlays.json", c.text);
        manager.loadModelMap();
        EXPECT_TRUE(manager.getModelsAsJson().empty());
        EXPECT_TRUE(manager.autoCreate);
        EXPECT_TRUE(hasWarning(c.warning));
        // The third case shows the replacement at work: the parsing warning raised by the case
        // before it must have gone.
        EXPECT_FALSE(hasWarning(c.gone));
    }
}

TEST_F(ManagerTest, AutomaticModelsAreChannelModelsNotWrittenToTheFile) {
    manager.loadModelMap();
    // The start is passed 0-based. With 3 channels a pixel, 96 channels make 32 pixels; 4 strings
    // of 2 strands make 8 rows, so each row is 4 pixels wide.
    manager.addAutoOverlayModel("Panels", 512, 96, 3, "horizontal", "TL", 4, 2);
    PixelOverlayModel* m = manager.getModel("Panels");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getStartChannel(), 512);
    EXPECT_EQ(m->getWidth(), 4);
    EXPECT_EQ(m->getHeight(), 8);
    Json::Value config;
    m->toJson(config);
    // The JSON form counts channels from 1, so 512 becomes 513.
    EXPECT_EQ(config["StartChannel"].asInt(), 513);
    EXPECT_TRUE(config["autoCreated"].asBool());
    EXPECT_FALSE(FileExists(dir.file("config/model-overlays.json")));
}

// The legacy file's models join those already configured; the file is
// kept under another name, so it converts once.
TEST_F(ManagerTest, LegacyFileIsConvertedOnce) {
    const std::string longName(80, 'L');
    // "Zero" is dropped for its start channel 0 and "Short" for its missing fields. The empty
    // fields of "Arch" are passed over, so 301 and 100 become its start and count. The
    // 80-character name must survive uncut.
    zuvtest::writeFile(dir.file("channelmemorymaps"), "# name,start,count,orientation,corner,strings,strands\n"
                                                      "Tree,1,300,vertical,BL,3,1\n"
                                                      "Zero,0,300,vertical,BL,3,1\n"
                                                      "Short,1,300\n"
                                                      "Old,9,9,horizontal,TL,1,1\n"
                                                      "Arch,,301,,,100,horizontal,TR,1,2\n" +
                                                          longName + ",401,30,horizontal,TL,1,1\n");
    writeConfig("model-overlays.json", R"({"autoCreate":false,"models":[{"Name":"Old","StartChannel":1,)"
                                       R"("ChannelCount":3},{"Name":"Kept","StartChannel":900,"ChannelCount":3}]})");
    manager.loadModelMap();
    EXPECT_FALSE(FileExists(dir.file("channelmemorymaps")));
    EXPECT_TRUE(FileExists(dir.file("channelmemorymaps.old")));
    Json::Value written = LoadJsonFromFile(dir.file("config/model-overlays.json"));
    // "Old" is replaced where it stood, so the order of the configured models is kept, and the new
    // ones follow in the order of the legacy file. "Kept" is written back without added defaults,
    // and autoCreate keeps its value.
    EXPECT_EQ(written, json(R"({"autoCreate":false,"models":[
        {"Name":"Old","StartChannel":9,"ChannelCount":9,"Orientation":"horizontal","StartCorner":"TL",
         "StringCount":1,"StrandsPerString":1},
        {"Name":"Kept","StartChannel":900,"ChannelCount":3},
        {"Name":"Tree","StartChannel":1,"ChannelCount":300,"Orientation":"vertical","StartCorner":"BL",
         "StringCount":3,"StrandsPerString":1},
        {"Name":"Arch","StartChannel":301,"ChannelCount":100,"Orientation":"horizontal","StartCorner":"TR",
         "StringCount":1,"StrandsPerString":2},
        {"Name":")" + longName +
                            R"(","StartChannel":401,"ChannelCount":30,"Orientation":"horizontal",
         "StartCorner":"TL","StringCount":1,"StrandsPerString":1}]})"));
    EXPECT_EQ(modelNames(), (std::vector<std::string>{ "Old", "Kept", "Tree", "Arch", longName }));
    EXPECT_EQ(manager.getModel("Old")->getChannelCount(), 9) << "the legacy file's model takes its name's place";
    EXPECT_EQ(manager.getModel("Tree")->getWidth(), 3);
    // 300 channels are 100 pixels; spread over 3 vertical strings that gives 33 whole rows, and
    // the remainder is dropped.
    EXPECT_EQ(manager.getModel("Tree")->getHeight(), 33);

    // A second legacy file later converts too, and the first copy stays.
    zuvtest::writeFile(dir.file("channelmemorymaps"), "Late,501,3,horizontal,TL,1,1\n");
    manager.loadModelMap();
    EXPECT_TRUE(FileExists(dir.file("channelmemorymaps.old")));
    EXPECT_TRUE(FileExists(dir.file("channelmemorymaps.old.1")));
    // The five models from the first load are read back from the written configuration, and "Late"
    // makes six.
    EXPECT_EQ(modelNames().size(), 6u);
}

// A legacy file that converts nothing leaves the configuration alone.
TEST_F(ManagerTest, LegacyFileWithoutModelsLeavesTheConfigurationAlone) {
    zuvtest::writeFile(dir.file("channelmemorymaps"), "# nothing here any more\n");
    const std::string config = R"({"autoCreate":false,"models":[{"Name":"Keep","StartChannel":1,"ChannelCount":3}]})";
    writeConfig("model-overlays.json", config);
    manager.loadModelMap();
    // The raw text is compared, not the parsed JSON, so rewriting the file with the same content
    // in another layout would fail here. The legacy file is still renamed, although it gave no
    // models.
    EXPECT_EQ(zuvtest::readFile(dir.file("config/model-overlays.json")), config);
    EXPECT_EQ(modelNames(), std::vector<std::string>{ "Keep" });
    EXPECT_FALSE(manager.autoCreate);
    EXPECT_FALSE(FileExists(dir.file("channelmemorymaps")));
    EXPECT_EQ(zuvtest::readFile(dir.file("channelmemorymaps.old")), "# nothing here any more\n");
}

TEST_F(ManagerTest, ColoursFromTextNeverThrow) {
    // After '#', reading stops at the first character that is not a hex digit, and no digits at
    // all give 0. Plain numbers follow C prefixes: "0x10" is 16 and "010" is octal 8. Trailing
    // text is ignored, so "12abc" is 12. The largest value accepted is 4294967295, which fills 32
    // bits.
    const std::pair<const char*, uint32_t> good[] = {
        { "#00ff00", 0x00FF00 },
        { "#FF8000zz", 0xFF8000 },
        { "#", 0 },
        { "grey", 0x808080 },
        { "gray", 0x808080 },
        { "magenta", 0xFF00FF },
        { "255", 0xFF },
        { "0x10", 0x10 },
        { "010", 8 },
        { "12abc", 12 },
        { "4294967295", 0xFFFFFFFF },
    };
    for (const auto& [text, colour] : good) {
        // Starting from 1 shows that a result of 0, as for "#", was really written.
        uint32_t c = 1;
        EXPECT_TRUE(PixelOverlayManager::mapColor(text, c)) << text;
        EXPECT_EQ(c, colour) << text;
        EXPECT_EQ(manager.mapColor(text), colour) << text;
    }
    // Colour names are matched with their case, so "Red" fails. 4294967296 is one more than 32
    // bits can hold.
    for (const char* bad : { "Red", "", "purple", "-1", "4294967296", "99999999999999999999999" }) {
        uint32_t c = 1;
        EXPECT_FALSE(PixelOverlayManager::mapColor(bad, c)) << bad;
        // The one-argument form has no way to report failure: it returns 0, the same value as
        // black.
        EXPECT_EQ(manager.mapColor(bad), 0u) << bad;
    }
}

TEST_F(ManagerTest, FontsFromFilesWinOverNamesAndUnknownNamesAreListed) {
    const std::string fonts = dir.file("fonts");
    // The empty entry comes first because it makes the fonts directory that the other two are
    // created in.
    for (const char* d : { "", "/sub", "/.hidden" }) {
        mkdir((fonts + d).c_str(), 0755);
    }
    // Empty files are enough here, since the search goes by file name and does not need a readable
    // font.
    zuvtest::writeFile(fonts + "/Plain.ttf", "");
    zuvtest::writeFile(fonts + "/sub/Deep.ttf", "");
    zuvtest::writeFile(fonts + "/.hidden/Hidden.ttf", "");
    zuvtest::writeFile(fonts + "/Upper.TTF", "");
    ASSERT_EQ(symlink((fonts + "/Plain.ttf").c_str(), (fonts + "/Linked.ttf").c_str()), 0);
    manager.findFonts(fonts);
    EXPECT_EQ(manager.mapFont("Plain"), fonts + "/Plain.ttf");
    EXPECT_EQ(manager.mapFont("Deep"), fonts + "/sub/Deep.ttf");
    // A hidden directory, an upper-case extension and a symbolic link are all passed over by the
    // search. A name without a file comes back unchanged, so the caller still has a font name to
    // use.
    for (const char* name : { "Hidden", "Upper", "Linked", "Helvetica" }) {
        EXPECT_EQ(manager.mapFont(name), name);
    }
}

TEST_F(ManagerTest, RangeOverlaysAreLaidOverTheModelsInOrder) {
    // Later ranges are laid over earlier ones, so 200 shows inside the 50s. The value 300 is cut
    // to a byte, 300 - 256 = 44. The reversed range 7 to 3 touches no channel.
    manager.setRangeOverlay(0, 9, 50);
    manager.setRangeOverlay(4, 5, 200);
    manager.setRangeOverlay(12, 12, 300);
    manager.setRangeOverlay(7, 3, 9);
    EXPECT_TRUE(manager.hasActiveOverlays());
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 14),
              (std::vector<uint8_t>{ 50, 50, 50, 50, 200, 200, 50, 50, 50, 50, 0, 0, 44, 0 }));

    // The same channels again change the value; a negative value removes.
    manager.setRangeOverlay(4, 5, 7);
    // Removal goes by the exact bounds: 0 to 9 was set and disappears, while 1 to 1 was never set
    // and changes nothing in the frame.
    manager.setRangeOverlay(0, 9, -1);
    manager.setRangeOverlay(1, 1, -1);
    std::fill(frame.begin(), frame.end(), 0);
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 14),
              (std::vector<uint8_t>{ 0, 0, 0, 0, 7, 7, 0, 0, 0, 0, 0, 0, 44, 0 }));
    // Four different ranges were set and one of them was removed, which leaves three.
    EXPECT_EQ(manager.clearRangeOverlays(), 3);
    EXPECT_FALSE(manager.hasActiveOverlays());
}

TEST_F(ManagerTest, EnabledModelsReachTheFrameByState) {
    manager.loadModelMap();
    // Six channels from channel 3 are two pixels at frame[2] to frame[7]. Only the green of the
    // first is lit, so the two transparent states give different results.
    PixelOverlayModel* m = manager.addModel(channelModel(uniqueName("State"), 3, 6));
    ASSERT_NE(m, nullptr);
    const uint8_t pixels[] = { 0, 10, 0, 0, 0, 0 };
    m->setData(pixels);

    // Nothing is laid while the model is disabled.
    frame.assign(frame.size(), 1);
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(frame[3], 1);

    struct Case {
        PixelOverlayState state;
        bool othersDraw;             // a plug-in is loaded
        std::vector<uint8_t> expect; // channels 2 to 7 (0-based)
    };
    // The frame starts at 1 throughout, so a 0 means the model wrote there. Transparent decides
    // channel by channel, and only the 10 gets through. TransparentRGB decides by pixel: the first
    // is lit and is copied whole as 0, 10, 0, while the second is black and leaves 1, 1, 1.
    const Case cases[] = {
        { PixelOverlayState::Enabled, false, { 0, 10, 0, 0, 0, 0 } },
        { PixelOverlayState::Enabled, true, { 0, 10, 0, 0, 0, 0 } },
        // Alone, the transparent states show the model as it is.
        { PixelOverlayState::Transparent, false, { 0, 10, 0, 0, 0, 0 } },
        { PixelOverlayState::TransparentRGB, false, { 0, 10, 0, 0, 0, 0 } },
        { PixelOverlayState::Transparent, true, { 1, 10, 1, 1, 1, 1 } },
        { PixelOverlayState::TransparentRGB, true, { 0, 10, 0, 1, 1, 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string((int)c.state) + (c.othersDraw ? " with a plug-in" : ""));
        if (c.othersDraw) {
            PluginManager::INSTANCE.addPlugin(new ZUVPlugins::Plugin("overlay-test"));
        }
        m->setState(c.state);
        EXPECT_TRUE(manager.hasActiveOverlays());
        std::fill(frame.begin(), frame.end(), 1);
        // As the pump does: what draws besides the overlays, once a frame.
        EXPECT_EQ(Sequence::OthersDraw(), c.othersDraw);
        manager.doOverlays(frame.data(), Sequence::OthersDraw());
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 2, frame.begin() + 8), c.expect);
        // The channels on either side of the model must keep the background value.
        EXPECT_EQ(frame[1], 1);
        EXPECT_EQ(frame[8], 1);
        // The plug-in must be gone before the next case, or a case that expects nothing else to
        // draw would see it.
        PluginManager::INSTANCE.Cleanup();
    }
    // The start is waited for because the thread comes up on its own time. The fixture's TearDown
    // stops it again.
    EXPECT_TRUE(waitFor([] { return ChannelOutputThreadIsRunning() != 0; }))
        << "enabling a model starts the output thread";
    m->setState(PixelOverlayState::Disabled);
    EXPECT_FALSE(manager.hasActiveOverlays());
}

TEST_F(ManagerTest, SubModelsAreLaidBeforeTheOtherModels) {
    std::vector<std::string> order;
    // These models are never added to the manager; setState alone brings them into the frame step.
    // Both are of the same class, so the "Type" in the configuration is what tells them apart. The
    // parent is enabled first, so laying models in the order they were enabled would fail.
    OrderModel parent(channelModel(uniqueName("Parent"), 1, 12), order);
    OrderModel sub(json(R"({"Name":")" + uniqueName("Sub") + R"(","Type":"Sub","Width":1,"Height":1})"), order);
    parent.setState(PixelOverlayState::Enabled);
    sub.setState(PixelOverlayState::Enabled);
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(order, (std::vector<std::string>{ sub.getName(), parent.getName() }));
}

TEST_F(ManagerTest, RegionsKeepADisabledParentActiveWithoutCountingItTwice) {
    PixelOverlayModel parent(channelModel(uniqueName("Host"), 1, 12)); // 4 x 1
    parent.fillData(5, 5, 5);
    // The region starts at column 1 and is 2 pixels wide, so it covers pixels 1 and 2, which are
    // frame[3] to frame[8].
    parent.setChildState("part", PixelOverlayState::Enabled, 1, 0, 2, 1);
    EXPECT_TRUE(manager.hasActiveOverlays());
    // Only the region's channels reach the frame.
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 12),
              (std::vector<uint8_t>{ 0, 0, 0, 5, 5, 5, 5, 5, 5, 0, 0, 0 }));

    parent.setState(PixelOverlayState::Enabled);
    parent.setState(PixelOverlayState::Disabled);
    EXPECT_TRUE(manager.hasActiveOverlays()) << "the region still stands";
    parent.setChildState("part", PixelOverlayState::Disabled, 1, 0, 2, 1);
    EXPECT_FALSE(manager.hasActiveOverlays()) << "one entry, counted once";

    // A region reaching past the model is cut at its edge.
    parent.setChildState("wide", PixelOverlayState::Transparent, 2, 0, 9, 3);
    std::fill(frame.begin(), frame.end(), 0);
    manager.doOverlays(frame.data(), false);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 13),
              (std::vector<uint8_t>{ 0, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 5, 0 }));
    // The region is found by its name, so the bounds given when disabling it do not have to match.
    parent.setChildState("wide", PixelOverlayState::Disabled, 0, 0, 0, 0);
    EXPECT_FALSE(manager.hasActiveOverlays());
}

TEST_F(ManagerTest, DisablingWaitsForTheFrameToTakeTheLastPicture) {
    manager.loadModelMap();
    PixelOverlayModel* m = manager.addModel(channelModel(uniqueName("Last"), 1, 3));
    ASSERT_NE(m, nullptr);
    m->setState(PixelOverlayState::Enabled);
    // Frames are flowing before the disable: with none laid it would rightly
    // give up after 100 ms, and a loaded machine can hold this thread so long
    // before its first frame.
    manager.doOverlays(frame.data(), false);
    // The pixels are written before the mark is set, so a frame step that sees the mark finds the
    // picture complete.
    m->fillOverlayBuffer(9, 8, 7);
    m->setOverlayBufferDirty(true);
    std::atomic<bool> done{ false };
    // The disable runs on its own thread because it blocks until a frame takes the picture, and
    // this thread is the one laying the frames.
    std::thread disabler([&] {
        m->setState(PixelOverlayState::Disabled);
        done = true;
    });
    // The output thread's frames.
    while (!done) {
        manager.doOverlays(frame.data(), false);
    }
    disabler.join();
    // Nothing clears the frame between passes, so the last picture stays readable after the model
    // has been disabled.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 3), (std::vector<uint8_t>{ 9, 8, 7 }));
    EXPECT_FALSE(manager.hasActiveOverlays());
}

TEST_F(ManagerTest, DisablingWhileFramesFlowWaitsForALateFrame) {
    // A loaded output thread can be several frames late; while frames are
    // flowing the last picture must still reach one.
    manager.loadModelMap();
    PixelOverlayModel* m = manager.addModel(channelModel(uniqueName("Late"), 1, 3));
    ASSERT_NE(m, nullptr);
    // Frames count as flowing for 500 ms after one is laid. A machine that
    // holds this thread so long that the late frame comes after that is a
    // case of no frames, where giving up is right: such a try is made again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The frame is cleared in each try, so a picture left by an earlier one cannot pass for
        // this one's. The model must also be enabled again, since the try before ended by
        // disabling it.
        std::fill(frame.begin(), frame.end(), 0);
        m->setState(PixelOverlayState::Enabled);
        // Read before the frame is laid, so the gap worked out below is never shorter than the
        // true time since that frame.
        const int64_t before = MonotonicMS();
        manager.doOverlays(frame.data(), false);
        m->fillOverlayBuffer(9, 8, 7);
        m->setOverlayBufferDirty(true);
        std::atomic<bool> done{ false };
        std::thread disabler([&] {
            m->setState(PixelOverlayState::Disabled);
            done = true;
        });
        // The next frame comes 300 ms late, three times the wait with no
        // frames.
        while (MonotonicMS() - before < 300 && !done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Taken before the late frame is laid. Once that frame takes the picture the disable may
        // rightly finish, and done would no longer show an early return.
        const bool gaveUp = done;
        manager.doOverlays(frame.data(), false);
        const int64_t gap = MonotonicMS() - before;
        // Joined before the gap is judged, since a std::thread destroyed while still joinable ends
        // the program.
        disabler.join();
        // The limit of 450 ms stays 50 ms inside the 500 ms window, so a try that is judged had
        // its late frame while frames still counted as flowing.
        if (gap >= 450) {
            continue;
        }
        EXPECT_FALSE(gaveUp) << "gave up on a late frame";
        EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 3), (std::vector<uint8_t>{ 9, 8, 7 }));
        EXPECT_FALSE(manager.hasActiveOverlays());
        return;
    }
    GTEST_SKIP() << "this thread was held past the frames' window in every try";
}

TEST_F(ManagerTest, ADisableArrivingWhileAFrameTakesThePictureWaitsForThatFrame) {
    // The frame step clears the buffer's mark before it copies the pixels
    // (a writer meanwhile marks it again); a disable that looks in between
    // must still see the picture as on its way. A large model keeps the
    // copy long enough for the disable to land inside it.
    manager.loadModelMap();
    constexpr int channels = 600000;
    PixelOverlayModel* m = manager.addModel(channelModel(uniqueName("Taking"), 1, channels));
    ASSERT_NE(m, nullptr);
    // While the output thread runs, the test thread leaves the frame alone and learns of its
    // progress through these atomics.
    std::atomic<bool> stop{ false };
    std::atomic<uint64_t> framesDone{ 0 };
    std::atomic<int> lastSeen{ 0 };
    std::thread output([&] {
        while (!stop) {
            manager.doOverlays(frame.data(), false);
            if (frame[channels - 1] != 0) {
                // Zeros are passed over, so frames laid after the disable do not wipe out the last
                // picture seen.
                lastSeen = frame[channels - 1];
            }
            std::fill(frame.begin(), frame.begin() + channels, 0);
            // Counted after lastSeen is stored, so whoever sees the count rise also sees what that
            // frame held.
            ++framesDone;
        }
    });
    for (int round = 1; round <= 40; ++round) {
        m->setState(PixelOverlayState::Enabled);
        // Rounds 1 to 40 fit in a byte and are never 0, so each picture differs from the one
        // before and from an empty frame.
        m->fillOverlayBuffer(round, round, round);
        // The loop that follows spins without sleeping, because a pause could outlast the copy
        // that the disable is meant to land in.
        m->setOverlayBufferDirty(true);
        // Disable once the frame step has taken the mark.
        while (m->overlayBufferIsDirty()) {
        }
        m->setState(PixelOverlayState::Disabled);
        // The disable may return while the frame holding the picture is still being finished.
        // Waiting for the count to pass this value lets that frame store what it saw before the
        // check.
        const uint64_t after = framesDone;
        ASSERT_TRUE(waitFor([&] { return framesDone > after; }));
        ASSERT_EQ(lastSeen, round) << "round " << round << ": the last picture never reached a frame";
    }
    // The thread looks at stop between frames, so it completes the one in hand before the join
    // returns.
    stop = true;
    output.join();
}

TEST_F(ManagerTest, ModelsGoneAfterCleanup) {
    manager.loadModelMap();
    const std::string name = uniqueName("Gone");
    PixelOverlayModel* m = manager.addModel(channelModel(name, 1, 3));
    ASSERT_NE(m, nullptr);
    // The model is left enabled and a range is left set, so Cleanup has to drop active overlays
    // and not just idle ones.
    m->setState(PixelOverlayState::Enabled);
    manager.setRangeOverlay(0, 0, 1);
    manager.Cleanup();
    // The model is looked up by name, because the pointer m must not be used after Cleanup.
    EXPECT_EQ(manager.getModel(name), nullptr);
    EXPECT_FALSE(manager.hasActiveOverlays());
    // Linux shows POSIX shared memory under /dev/shm, so a failed access means the name of the
    // model's data block has been removed as well.
    EXPECT_NE(access(("/dev/shm" + ModelShmName("Data", name)).c_str(), F_OK), 0);
}
