// The outputs that draw into overlay models, loaded through their plug-ins
// like the daemon loads them: the preview drawn into a model, a channel
// block shown as a picture and pixel strings laid out as a model's rows.
#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include "ChannelLimits.h"
#include "ChannelOutput.h"
#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "PixelString.h"
#include "Plugin.h"
#include "PluginManager.h"
#include "Sequence.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "outputs/VirtualDisplayTestSupport.h"
#include "overlays/ChannelModel.h"
#include "support/TestSupport.h"

using zuvtest::parseJson;

namespace {

// Names of shared-memory blocks are global: every model name carries the
// process id.
std::string unique(const std::string& base) {
    return base + "-" + std::to_string(getpid());
}

bool hasWarning(const std::string& text) {
    const std::list<std::string> w = WarningHolder::GetWarnings();
    return std::find(w.begin(), w.end(), text) != w.end();
}

uint32_t pixel(const PixelOverlayModel* m, int x, int y) {
    int r = 0;
    int g = 0;
    int b = 0;
    m->getPixelValue(x, y, r, g, b);
    return (uint32_t)(r << 16 | g << 8 | b);
}

// Every pixel of the model as 0xRRGGBB, rows from the top.
std::vector<uint32_t> picture(const PixelOverlayModel* m) {
    std::vector<uint32_t> all;
    for (int y = 0; y < m->getHeight(); ++y) {
        for (int x = 0; x < m->getWidth(); ++x) {
            all.push_back(pixel(m, x, y));
        }
    }
    return all;
}

class OverlayModelOutputs : public ::testing::Test {
protected:
    // The tests hand the outputs their frames themselves: no output thread
    // lays the models over frames meanwhile (enabling a model would start
    // one).
    static void SetUpTestSuite() { CloseChannelOutputThread(); }

    void SetUp() override {
        manager.Cleanup();
        // The automatic channel model's name would be the same in every
        // process; only the tests of its naming turn it on.
        manager.autoCreate = false;
        channels.assign(ZUV_CHANNEL_BUFFER_SIZE, 0);
        channels[PIXEL_STRING_FULL_INDEX] = 255;
    }
    void TearDown() override {
        for (auto& o : outputs) {
            o->Close();
        }
        outputs.clear();
        manager.Cleanup();
        manager.autoCreate = true;
    }

    // A new output of the type through its plug-in; owned by the fixture.
    ChannelOutput* load(const std::string& type, unsigned start = 0, unsigned count = 0) {
        auto* plugin =
            dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(PluginManager::INSTANCE.findPlugin(type, "zuv-co-" + type));
        EXPECT_NE(plugin, nullptr) << type;
        if (!plugin) {
            return nullptr;
        }
        outputs.emplace_back(plugin->createChannelOutput(start, count));
        return outputs.back().get();
    }
    // Deletes an output as the set-up code does after a failed Init.
    void drop(ChannelOutput* output) {
        outputs.erase(std::find_if(outputs.begin(), outputs.end(), [&](auto& o) { return o.get() == output; }));
    }
    // A w x h "Channel" model laid row by row from the top left, from the
    // 1-based channel on.
    PixelOverlayModel* channelModel(const std::string& name, int start, int w, int h) {
        return manager.addModel(overlaytest::channelModel(name, start, w * h * 3, h));
    }
    Json::Value modelConfig(const std::string& name) {
        Json::Value c;
        if (PixelOverlayModel* m = manager.getModel(name)) {
            m->toJson(c);
        }
        return c;
    }

    zuvtest::PreviewMedia media;
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    std::vector<std::unique_ptr<ChannelOutput>> outputs;
    std::vector<unsigned char> channels;
};

// ------------------------------------------------------------ VirtualDisplay

TEST_F(OverlayModelOutputs, VirtualDisplayDrawsEachPreviewPixelAndItsNeighboursIntoTheModel) {
    const std::string name = unique("Preview");
    PixelOverlayModel* model = channelModel(name, 1001, 64, 32);
    ASSERT_NE(model, nullptr);
    // Map units are display pixels; y grows upwards, so map y 21 is row 10.
    media.writeMap("64,32\n"
                   "0,21,0,3,RGB\n"
                   "10,30,3,3,GRB\n"
                   "63,0,6,1,White\n"
                   "20,20,9,3,#0A0B0C\n");
    channels[0] = 200, channels[1] = 100, channels[2] = 40;
    channels[3] = 40, channels[4] = 80, channels[5] = 120;
    channels[6] = 77;

    struct Case {
        int pixelSize;
        // pixel (x, y) -> colour; every other pixel stays black
        std::vector<std::tuple<int, int, uint32_t>> lit;
    };
    const Case cases[] = {
        { 1, { { 0, 10, 0xC86428 }, { 10, 1, 0x502878 }, { 63, 31, 0x4D4D4D }, { 20, 11, 0x0A0B0C } } },
        // Size 2 dims the four neighbours to 3/4 of each component; none is
        // drawn off the model.
        { 2,
          { { 0, 10, 0xC86428 },
            { 0, 11, 0x964B1E },
            { 0, 9, 0x964B1E },
            { 1, 10, 0x964B1E },
            { 10, 1, 0x502878 },
            { 10, 2, 0x3C1E5A },
            { 10, 0, 0x3C1E5A },
            { 9, 1, 0x3C1E5A },
            { 11, 1, 0x3C1E5A },
            { 63, 31, 0x4D4D4D },
            { 63, 30, 0x393939 },
            { 62, 31, 0x393939 },
            { 20, 11, 0x0A0B0C },
            { 20, 12, 0x060609 },
            { 20, 10, 0x060609 },
            { 19, 11, 0x060609 },
            { 21, 11, 0x060609 } } },
        // Larger sizes draw the neighbours in full.
        { 3,
          { { 0, 10, 0xC86428 },
            { 0, 11, 0xC86428 },
            { 0, 9, 0xC86428 },
            { 1, 10, 0xC86428 },
            { 10, 1, 0x502878 },
            { 10, 2, 0x502878 },
            { 10, 0, 0x502878 },
            { 9, 1, 0x502878 },
            { 11, 1, 0x502878 },
            { 63, 31, 0x4D4D4D },
            { 63, 30, 0x4D4D4D },
            { 62, 31, 0x4D4D4D },
            { 20, 11, 0x0A0B0C },
            { 20, 12, 0x0A0B0C },
            { 20, 10, 0x0A0B0C },
            { 19, 11, 0x0A0B0C },
            { 21, 11, 0x0A0B0C } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelSize);
        model->clearData();
        ChannelOutput* out = load("VirtualDisplay", 0, 12);
        ASSERT_NE(out, nullptr);
        // The upper-case key loses to the lower-case one.
        ASSERT_TRUE(out->Init(parseJson(R"({"type":"VirtualDisplay","ModelName":"Nope","modelName":")" + name +
                                        R"(","pixelSize":)" + std::to_string(c.pixelSize) + "}")));
        EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
        out->SendData(channels.data());
        std::vector<uint32_t> expected(64 * 32, 0);
        for (const auto& [x, y, colour] : c.lit) {
            expected[y * 64 + x] = colour;
        }
        EXPECT_EQ(picture(model), expected);
        drop(out);
    }
}

TEST_F(OverlayModelOutputs, VirtualDisplayReadsTheMapsChannelsFromTheStartOfTheChannelData) {
    const std::string name = unique("Preview");
    PixelOverlayModel* model = channelModel(name, 1001, 4, 4);
    media.writeMap("4,4\n1,1,30,3,RGB\n");
    channels[30] = 9, channels[31] = 8, channels[32] = 7;
    ChannelOutput* out = load("VirtualDisplay", 20, 30);
    ASSERT_TRUE(out->Init(parseJson(R"({"modelName":")" + name + R"(","pixelSize":1})")));
    int first = -1;
    int last = -1;
    out->GetRequiredChannelRanges([&](int a, int b) { first = a, last = b; });
    EXPECT_EQ(first, 30);
    EXPECT_EQ(last, 32);
    // The set-up hands the output the data from its own first channel.
    out->SendData(channels.data() + 20);
    EXPECT_EQ(pixel(model, 1, 2), 0x090807u);
}

TEST_F(OverlayModelOutputs, VirtualDisplayAddsTheFrameBufferModelOfItsDeviceAndTakesItBackWhenSetUpAgain) {
    media.writeMap("640,480\n");
    // A device named "memory..." is a display in memory wherever frame
    // buffers are real; without "/dev/" the model's device is the same text.
    const std::string device = unique("memory-vd");
    const std::string name = "FB - " + device;
    const std::string config = R"({"type":"VirtualDisplay","device":")" + device + R"(","width":640,"height":480})";

    ChannelOutput* first = load("VirtualDisplay");
    ASSERT_TRUE(first->Init(parseJson(config)));
    const Json::Value made = modelConfig(name);
    EXPECT_EQ(made["Type"].asString(), "FB");
    EXPECT_EQ(made["Width"].asInt(), 640);
    EXPECT_EQ(made["Height"].asInt(), 480);
    EXPECT_EQ(made["PixelSize"].asInt(), 1);
    EXPECT_EQ(made["Device"].asString(), device);
    EXPECT_TRUE(made["autoCreated"].asBool());
    PixelOverlayModel* model = manager.getModel(name);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);

    // A second output for the same device while the first one lives.
    ChannelOutput* second = load("VirtualDisplay");
    EXPECT_FALSE(second->Init(parseJson(config)));
    drop(second);

    // The outputs are set up again: the model is the same one.
    first->Close();
    drop(first);
    ChannelOutput* again = load("VirtualDisplay");
    ASSERT_TRUE(again->Init(parseJson(config)));
    EXPECT_EQ(manager.getModel(name), model);
    again->Close();
    drop(again);

    // ...but not one made for another size or device text.
    for (const std::string& other : { R"({"device":")" + device + R"(","width":320,"height":240})",
                                      R"({"device":"/dev/)" + device + R"(","width":640,"height":480})" }) {
        SCOPED_TRACE(other);
        ChannelOutput* out = load("VirtualDisplay");
        EXPECT_FALSE(out->Init(parseJson(other)));
        drop(out);
    }
    EXPECT_EQ(manager.getModel(name), model);
}

TEST_F(OverlayModelOutputs, VirtualDisplayRefusesConfigurationsWithoutAModel) {
    media.writeMap("8,8\n");
    const std::string device = unique("fbbad");
    const struct {
        const char* what;
        std::string config;
        std::string logged;
    } cases[] = {
        { "width 0", R"({"device":"/dev/)" + device + R"(","width":0,"height":480})",
          "Empty Pixel Overlay Model name\n" },
        { "no device", R"({"width":640,"height":480})", "Empty Pixel Overlay Model name\n" },
        { "device is only /dev/", R"({"device":"/dev/","width":640,"height":480})",
          "Empty Pixel Overlay Model name\n" },
        { "width not a number", R"({"device":"/dev/)" + device + R"(","width":"x","height":480})",
          "Empty Pixel Overlay Model name\n" },
        { "unknown model", R"({"modelName":"NoSuchModel"})", "Invalid Pixel Overlay Model: 'NoSuchModel'\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelOutput* out = load("VirtualDisplay");
        EXPECT_FALSE(out->Init(parseJson(c.config)));
        EXPECT_NE(media.logged().find(c.logged), std::string::npos);
        EXPECT_EQ(manager.getModel("FB - " + device), nullptr);
        drop(out);
    }
}

TEST_F(OverlayModelOutputs, AFailedInitPutsTheModelsEarlierStateBack) {
    const std::string name = unique("Kept");
    PixelOverlayModel* model = channelModel(name, 1, 8, 2);
    const struct {
        const char* type;
        PixelOverlayState before;
        std::string config;
    } cases[] = {
        // No pixel map file.
        { "VirtualDisplay", PixelOverlayState::Disabled, R"({"modelName":")" + name + R"("})" },
        { "VirtualDisplay", PixelOverlayState::Transparent, R"({"modelName":")" + name + R"("})" },
        // A string the port reader refuses.
        { "ModelPixelStrings", PixelOverlayState::Disabled,
          R"({"modelName":")" + name + R"(","outputs":[{"virtualStrings":[{"pixelCount":-1}]}]})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        model->setState(c.before);
        ChannelOutput* out = load(c.type);
        EXPECT_FALSE(out->Init(parseJson(c.config)));
        EXPECT_EQ(model->getState(), c.before);
        drop(out);
    }
}

// ------------------------------------------------------------ FBMatrix

TEST_F(OverlayModelOutputs, FBMatrixShowsItsChannelBlockAsTheModelsPicture) {
    const std::string name = unique("Mat");
    PixelOverlayModel* model = channelModel(name, 5001, 2, 2);
    for (int i = 0; i < 12; ++i) {
        channels[100 + i] = (unsigned char)(i + 1);
    }
    const struct {
        int invert;
        std::vector<uint32_t> picture;
    } cases[] = {
        { 0, { 0x010203, 0x040506, 0x070809, 0x0A0B0C } },
        // The first channel row becomes the bottom row.
        { 1, { 0x070809, 0x0A0B0C, 0x010203, 0x040506 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.invert);
        // The model's size decides the channels, not the configured count.
        ChannelOutput* out = load("FBMatrix", 100, 3);
        ASSERT_TRUE(out->Init(parseJson(R"({"type":"FBMatrix","modelName":")" + name + R"(","invert":)" +
                                        std::to_string(c.invert) + "}")));
        EXPECT_EQ(out->GetChannelCount(), 12u);
        int first = -1;
        int last = -1;
        out->GetRequiredChannelRanges([&](int a, int b) { first = a, last = b; });
        EXPECT_EQ(first, 100);
        EXPECT_EQ(last, 111);
        out->PrepData(channels.data());
        out->SendData(channels.data() + 100);
        EXPECT_EQ(picture(model), c.picture);
        // The disabled model left the frame alone.
        EXPECT_EQ(channels[5000], 0);
        drop(out);
    }
}

TEST_F(OverlayModelOutputs, FBMatrixRefusesAModelWhosePictureRunsPastTheChannelData) {
    const std::string name = unique("Big");
    channelModel(name, 1, 4, 2);
    ChannelOutput* out = load("FBMatrix", ZUV_MAX_CHANNELS - 10, 3);
    EXPECT_FALSE(out->Init(parseJson(R"({"modelName":")" + name + R"("})")));
    EXPECT_TRUE(hasWarning("VirtualMatrix: Pixel Overlay Model " + name +
                           " needs channels past the end of the channel data. Output skipped."));

    // The last channels exactly are fine.
    ChannelOutput* fits = load("FBMatrix", ZUV_MAX_CHANNELS - 24, 3);
    ASSERT_TRUE(fits->Init(parseJson(R"({"modelName":")" + name + R"("})")));
    std::fill(channels.end() - 8 - 24, channels.end() - 8, 0x42);
    fits->PrepData(channels.data());
    fits->SendData(channels.data() + ZUV_MAX_CHANNELS - 24);
    EXPECT_EQ(pixel(manager.getModel(name), 3, 1), 0x424242u);
}

TEST_F(OverlayModelOutputs, FBMatrixAddsTheFrameBufferModelOfItsDevice) {
    const std::string device = unique("memory-fbm");
    const std::string name = "FB - " + device;
    const struct {
        const char* scaling;
        int pixelSize;
    } cases[] = { { "\"x\"", 1 }, { "0", 1 }, { "2", 2 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scaling);
        manager.Cleanup();
        ChannelOutput* out = load("FBMatrix");
        ASSERT_TRUE(out->Init(parseJson(R"({"device":"/dev/)" + device + R"(","width":64,"height":32,"scaling":)" +
                                        c.scaling + R"(,"description":")" + unique("VM") + "\"}")));
        const Json::Value made = modelConfig(name);
        EXPECT_EQ(made["Type"].asString(), "FB");
        EXPECT_EQ(made["Width"].asInt(), 64);
        EXPECT_EQ(made["Height"].asInt(), 32);
        EXPECT_EQ(made["PixelSize"].asInt(), c.pixelSize);
        EXPECT_EQ(made["Device"].asString(), device);
        EXPECT_TRUE(made["autoCreated"].asBool());

        // Another output for the same device is refused while this one lives.
        ChannelOutput* second = load("FBMatrix");
        EXPECT_FALSE(second->Init(parseJson(R"({"device":")" + device + R"(","width":64,"height":32,"scaling":1})")));
        EXPECT_TRUE(hasWarning("VirtualMatrix: Empty Pixel Overlay Model name"));
        drop(second);
        drop(out);
    }
}

TEST_F(OverlayModelOutputs, FBMatrixRefusals) {
    const std::string device = unique("fbr");
    const struct {
        const char* what;
        std::string config;
        std::string warning;
    } cases[] = {
        { "no scaling", R"({"device":")" + device + R"(","width":64,"height":32})",
          "VirtualMatrix: Empty Pixel Overlay Model name" },
        { "height 0", R"({"device":")" + device + R"(","width":64,"height":0,"scaling":1})",
          "VirtualMatrix: Empty Pixel Overlay Model name" },
        { "unknown model", R"({"modelName":"Ghost"})", "VirtualMatrix: Invalid Pixel Overlay Model: Ghost" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelOutput* out = load("FBMatrix");
        EXPECT_FALSE(out->Init(parseJson(c.config)));
        EXPECT_TRUE(hasWarning(c.warning));
        EXPECT_EQ(manager.getModel("FB - " + device), nullptr);
        drop(out);
    }
}

TEST_F(OverlayModelOutputs, FBMatrixNamesItsChannelModelAfterTheFirstFreeName) {
    const std::string base = unique("VM");
    const std::string model = unique("Shown");
    channelModel(model, 1, 4, 2);
    channelModel(base, 500, 1, 1);
    channelModel(base + "-1", 600, 1, 1);
    const std::string config = R"({"modelName":")" + model + R"(","description":")" + base + "\"}";
    manager.autoCreate = true;

    ChannelOutput* out = load("FBMatrix", 30, 24);
    ASSERT_TRUE(out->Init(parseJson(config)));
    const Json::Value made = modelConfig(base + "-2");
    EXPECT_EQ(made["StartChannel"].asInt(), 31);
    EXPECT_EQ(made["ChannelCount"].asInt(), 24);
    EXPECT_EQ(made["StringCount"].asInt(), 2);
    EXPECT_TRUE(made["autoCreated"].asBool());

    // Set up again, it finds its own channel model instead of adding another.
    drop(out);
    ASSERT_TRUE(load("FBMatrix", 30, 24)->Init(parseJson(config)));
    EXPECT_EQ(manager.getModel(base + "-3"), nullptr);

    // Without automatic models, none is added.
    manager.autoCreate = false;
    ASSERT_TRUE(load("FBMatrix", 60, 24)->Init(parseJson(config)));
    EXPECT_EQ(manager.getModel(base + "-3"), nullptr);
}

// ------------------------------------------------------------ ModelPixelStrings

// One port of one string.
std::string port(const std::string& members) {
    return R"({"virtualStrings":[{"brightness":100,"gamma":"1.0",)" + members + "}]}";
}

TEST_F(OverlayModelOutputs, ModelPixelStringsLaysTheStringsThatFitOutAsRows) {
    const std::string name = unique("Rows");
    PixelOverlayModel* model = channelModel(name, 3001, 4, 3);
    model->fillData(9, 9, 9);
    model->setBufferIsDirty(false);
    for (int i = 0; i < 30; ++i) {
        channels[i] = (unsigned char)(10 + i);
    }
    channels[600] = 200;
    const std::string outputs =
        "[" + port(R"("startChannel":0,"pixelCount":2,"colorOrder":"RGB")") + "," +
        // Five pixels for a row of four: dropped; the next string moves up.
        port(R"("startChannel":0,"pixelCount":5,"colorOrder":"RGB")") + "," +
        // Thirteen single-channel pixels are 13 channels: one past the row.
        port(R"("startChannel":0,"pixelCount":13,"colorOrder":"W")") + "," +
        port(R"("startChannel":6,"pixelCount":1,"colorOrder":"GRB")") + "," +
        R"({"virtualStrings":[{"brightness":50,"gamma":"1.0","startChannel":600,"pixelCount":1,"colorOrder":"W"}]})" +
        "," +
        // A fourth string for a model of three rows.
        port(R"("startChannel":9,"pixelCount":1,"colorOrder":"RGB")") + "]";

    ChannelOutput* out = load("ModelPixelStrings", 0, 30);
    ASSERT_TRUE(out->Init(
        parseJson(R"({"type":"ModelPixelStrings","modelName":")" + name + R"(","outputs":)" + outputs + "}")));
    EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
    const std::string log = media.logged();
    EXPECT_NE(log.find("ERROR, string length of 5 is too long for model width of 4\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR, string of 13 channels is too long for model width of 4\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR, string 4 has no row in a model of height 3\n"), std::string::npos);

    int first = -1;
    int last = -1;
    out->GetRequiredChannelRanges([&](int a, int b) { first = a, last = b; });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 600);

    const std::vector<uint32_t> expected = {
        0x0A0B0C, 0x0D0E0F, 0, 0, // two pixels, the rest of the row black
        0x111012, 0,        0, 0, // GRB
        0x640000, 0,        0, 0, // one channel at half brightness
    };
    // The send thread marks the model changed once the picture is in.
    out->PrepData(channels.data());
    out->SendData(channels.data());
    ASSERT_TRUE(zuvtest::waitFor([&] { return model->needRefresh(); }));
    EXPECT_EQ(picture(model), expected);

    // The next frame replaces the picture.
    model->setBufferIsDirty(false);
    channels[0] = 1;
    out->PrepData(channels.data());
    out->SendData(channels.data());
    ASSERT_TRUE(zuvtest::waitFor([&] { return model->needRefresh(); }));
    EXPECT_EQ(pixel(model, 0, 0), 0x010B0Cu);
}

TEST_F(OverlayModelOutputs, ModelPixelStringsWithoutItsModelIsRefusedWithAWarning) {
    const struct {
        const char* config;
        const char* warning;
    } cases[] = {
        { R"({"outputs":[]})", "ModelPixelStringsOutput: Empty Pixel Overlay Model name" },
        { R"({"modelName":"Ghost","outputs":[]})", "ModelPixelStringsOutput: Invalid Pixel Overlay Model: Ghost" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        ChannelOutput* out = load("ModelPixelStrings");
        EXPECT_FALSE(out->Init(parseJson(c.config)));
        EXPECT_TRUE(hasWarning(c.warning));
        drop(out);
    }
}

} // namespace
