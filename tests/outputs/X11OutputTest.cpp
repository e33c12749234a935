// The X11 preview outputs, loaded by type as the output set-up loads them,
// drawing into an Xvfb server of the test's own; what they show is read
// back from the server as a user would see it.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// After GoogleTest, whose headers use the name None that Xlib defines as a
// macro (a GCC tree, without the precompiled GoogleTest, reads them here).
#include <X11/Xlib.h>

#include "ChannelLimits.h"
#include "ChannelOutput.h"
#include "PanelMatrix.h"
#include "PluginManager.h"
#include "common.h"
#include "log.h"
#include "support/TestSupport.h"
#include "support/X11Screen.h"
#include "support/XvfbServer.h"

namespace {

using zuvtest::X11Screen;

// Colours are 0xRRGGBB, the form in which the pixels read back from the server are compared.
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;

// The start channel is zero-based, one less than the startChannel of a configuration. A missing
// plug-in records a test failure but still returns null, so the caller has to check the result.
std::unique_ptr<ChannelOutput> Load(const std::string& type, unsigned start, unsigned count) {
    auto* plugin =
        dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(PluginManager::INSTANCE.findPlugin(type, "zuv-co-" + type));
    EXPECT_NE(plugin, nullptr) << type;
    return std::unique_ptr<ChannelOutput>(plugin ? plugin->createChannelOutput(start, count) : nullptr);
}

// width × height pixels, each a block of scale × scale, from a picture of
// one colour per channel pixel.
std::vector<uint32_t> Scaled(const std::vector<uint32_t>& picture, int width, int scale) {
    // The height follows from the picture's size, which must be a multiple of the width: the
    // division would drop a partial last row.
    const int height = static_cast<int>(picture.size()) / width;
    std::vector<uint32_t> out;
    for (int y = 0; y < height * scale; ++y) {
        for (int x = 0; x < width * scale; ++x) {
            // Integer division repeats each source pixel across its block. With width 2 and scale
            // 3, x 0 to 2 read pixel 0 and x 3 to 5 read pixel 1, and the same row is read for
            // three values of y.
            out.push_back(picture[(y / scale) * width + x / scale]);
        }
    }
    return out;
}

// One Xvfb server serves the whole suite, while each test gets its own log directory, its own
// connection for looking at the screen, and at most one output at a time.
class X11OutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Xlib wants this before its other calls when several threads use it; here the outputs
        // draw from a send thread while the test reads the screen.
        XInitThreads();
        server = new zuvtest::XvfbServer();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        // A failed assertion in SetUp keeps the test body from running, so the tests can rely on a
        // live server and a connected screen.
        ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
        // Set again for every test, because some tests point DISPLAY at another server and leave
        // it there.
        setenv("DISPLAY", server->display().c_str(), 1);
        SetLogFile(dir.file("log"), false);
        screen = std::make_unique<X11Screen>(server->display());
        ASSERT_TRUE(screen->connected());
    }
    void TearDown() override {
        // Catches the output of a test that ended early or did not close it itself. Tests that
        // reset the output leave null here, and nothing is closed twice.
        if (output) {
            output->Close();
            output.reset();
        }
        // TearDown runs before the fixture's members are destroyed, so the log leaves the file
        // while its directory object still exists.
        SetLogFile("", false);
    }

    // An output of the type, initialised from the JSON object text.
    bool Start(const std::string& type, unsigned start, unsigned count, const std::string& config) {
        // A missing plug-in and a refused configuration both give false. After a refusal the
        // output stays set, so tests that expect one reset it, or TearDown would close an output
        // that was not initialised. Assigning also destroys an earlier output, which is why loops
        // close theirs first.
        output = Load(type, start, count);
        return output && output->Init(LoadJsonFromString(config));
    }

    std::string log() const { return zuvtest::readFile(dir.file("log")); }

    static zuvtest::XvfbServer* server;
    zuvtest::TempDir dir;
    std::unique_ptr<X11Screen> screen;
    std::unique_ptr<ChannelOutput> output;
};

zuvtest::XvfbServer* X11OutputTest::server = nullptr;

// Two pixels by one at scale 3 make a window of 6 by 3. The start channel is 5 in the
// configuration and 4 in the call, the same channel counted from one and from zero.
TEST_F(X11OutputTest, TwoPixelMatrixAtScaleThreeIsARedAndABlueBlock) {
    ASSERT_TRUE(Start("X11Matrix", 4, 6,
                      R"({"type":"X11Matrix","startChannel":5,"channelCount":6,"width":2,"height":1,"scale":3,
                          "title":"Two pixels"})"));
    auto window = screen->waitForWindow("Two pixels");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 6);
    EXPECT_EQ(window->height, 3);
    // The configuration names neither a position nor a border, so these values are the output's
    // own.
    EXPECT_EQ(window->x, 100);
    EXPECT_EQ(window->y, 100);
    EXPECT_EQ(window->border, 5);
    EXPECT_EQ(window->iconName, "Two pixels");

    // Three channels make a pixel, in the order red, green, blue: 255, 0, 0 is the red block and
    // 0, 0, 255 the blue one.
    unsigned char channels[6] = { 255, 0, 0, 0, 0, 255 };
    output->SendData(channels);
    std::vector<uint32_t> seen;
    EXPECT_TRUE(screen->waitForPixels(*window, Scaled({ kRed, kBlue }, 2, 3), seen));

    // The -1 start values make the test fail if no range is reported at all. Both ends are
    // inclusive: 4 + 6 - 1 = 9.
    int first = -1, last = -1;
    output->GetRequiredChannelRanges([&](int a, int b) { first = a, last = b; });
    EXPECT_EQ(first, 4);
    EXPECT_EQ(last, 9);
}

// A scale of 0 counts as not given and becomes 10, so 2 pixels span 20. Without a title the window
// carries the type's name.
TEST_F(X11OutputTest, MatrixDefaultsToScaleTenAndItsOwnTitle) {
    ASSERT_TRUE(Start("X11Matrix", 0, 12, R"({"type":"X11Matrix","width":2,"height":2,"scale":0})"));
    auto window = screen->waitForWindow("X11Matrix");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 20);
    EXPECT_EQ(window->height, 20);
}

// Each case breaks one rule and must log its own message. The 48 channels would be enough for a
// 4x4 matrix, so the size is what gets refused there; 2x2 needs 2 * 2 * 3 = 12 channels, and 11 is
// one short. A missing height reads as 0.
TEST_F(X11OutputTest, MatrixConfigurationsThatCannotBeShownAreRefused) {
    struct Case {
        const char* config;
        unsigned count;
        const char* message;
    } cases[] = {
        { R"({"width":0,"height":4})", 48, "Invalid X11Matrix size 0x4" },
        { R"({"width":4})", 48, "Invalid X11Matrix size 4x0" },
        { R"({"width":2,"height":2})", 11, "X11Matrix of 2x2 needs 12 channels, the output has 11" },
        { R"({"width":"wide","height":2})", 12, "Invalid X11Matrix configuration: 'width'" },
        { R"({"width":2000,"height":2,"scale":10})", 12000, "Invalid preview window size 2000x2 at scale 10" },
    };
    for (const Case& c : cases) {
        SetLogFile(dir.file("case.log"), false);
        EXPECT_FALSE(Start("X11Matrix", 0, c.count, c.config)) << c.config;
        // Dropped without Close, since Init refused it; TearDown then finds nothing to close.
        output.reset();
        EXPECT_NE(zuvtest::readFile(dir.file("case.log")).find(c.message), std::string::npos)
            << c.config << "\n"
            << zuvtest::readFile(dir.file("case.log"));
    }
}

TEST_F(X11OutputTest, WithoutAnXServerInitFailsAndSaysWhichDisplay) {
    // A display number whose socket nobody listens on.
    int number = 4000;
    // Skips every number that has a socket file, so that the chosen display is not one in use.
    while (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) {
        ++number;
    }
    const std::string name = ":" + std::to_string(number);
    setenv("DISPLAY", name.c_str(), 1);
    for (const char* type : { "X11Matrix", "X11PanelMatrix" }) {
        // One configuration serves both types: the matrix reads width and height, the panel matrix
        // its panel size and list, and both come to 2x2 pixels or 12 channels.
        EXPECT_FALSE(Start(type, 0, 12,
                           R"({"width":2,"height":2,"panelWidth":2,"panelHeight":2,
                               "panels":[{"outputNumber":0,"panelNumber":0,"xOffset":0,"yOffset":0}]})"))
            << type;
        output.reset();
    }
    const std::string text = log();
    size_t count = 0;
    // The newline in the search text ends the display name, so that :4000 is not found within
    // :40001. Searching on from at + 1 keeps the loop from finding the same message again.
    for (size_t at = text.find("Unable to connect to X Server: " + name + "\n"); at != std::string::npos;
         at = text.find("Unable to connect to X Server: " + name + "\n", at + 1)) {
        ++count;
    }
    // One message for each of the two types, so neither fails silently or reports twice.
    EXPECT_EQ(count, 2u) << text;
}

// Three 8x6 panels: upright RGB at (0, 0) and upside-down BGR at (8, 0) on
// output 0, turned right at (16, 0) on output 1; the third panel's 6x8
// footprint makes the wall 22x8, with nothing under the first two.
constexpr const char* kWall = R"({"type":"X11PanelMatrix","panelWidth":8,"panelHeight":6,"scale":2,
    "title":"Wall","colorOrder":"BGR","panels":[
    {"outputNumber":0,"panelNumber":0,"xOffset":0,"yOffset":0,"orientation":"N","colorOrder":"RGB"},
    {"outputNumber":0,"panelNumber":1,"xOffset":8,"yOffset":0,"orientation":"U","colorOrder":""},
    {"outputNumber":1,"panelNumber":0,"xOffset":16,"yOffset":0,"orientation":"R","colorOrder":"RGB"}]})";

// Compares the window with the pattern drawn through a second, separately built PanelMatrix, so
// the wall's configuration and this layout must describe the same three panels.
TEST_F(X11OutputTest, PanelTestPatternShowsEachPanelAsMounted) {
    ASSERT_TRUE(Start("X11PanelMatrix", 0, 0, kWall));
    auto window = screen->waitForWindow("Wall");
    ASSERT_TRUE(window);
    // The wall of 22x8 pixels at scale 2.
    ASSERT_EQ(window->width, 44);
    ASSERT_EQ(window->height, 16);
    // The output was started with a count of 0, so its 528 channels come from the panels' extent.
    EXPECT_EQ(output->GetChannelCount(), 22u * 8 * 3);

    // The panels' own test pattern, drawn into the channels the way the
    // panel outputs draw it.
    PanelMatrix layout(8, 6);
    layout.AddPanel(0, 0, 'N', 0, 0, ZUVColorOrder::kColorOrderRGB);
    // The configuration leaves this panel's colour order empty, which means the wall's BGR; here
    // it has to be named.
    layout.AddPanel(0, 1, 'U', 8, 0, ZUVColorOrder::kColorOrderBGR);
    layout.AddPanel(1, 0, 'R', 16, 0, ZUVColorOrder::kColorOrderRGB);
    // Starts out all zero, so places that no panel covers stay black.
    std::vector<unsigned char> channels(22 * 8 * 3);
    for (int p = 0; p < layout.PanelCount(); ++p) {
        layout.panels[p].drawTestPattern(channels.data(), 0, 0);
    }
    output->SendData(channels.data());

    // In its own rows and columns each panel has blue top and bottom edges,
    // a green first and a red last column and a white centre, in the wire
    // colours of an RGB panel; a BGR panel shows blue as red.
    struct Spot {
        // Position in wall pixels, before scaling. The third panel, for example, covers columns 16
        // to 21 and rows 0 to 7.
        int x, y;
        uint32_t colour;
        const char* what;
    } spots[] = {
        { 7, 0, kBlue, "upright: top edge" },
        { 7, 5, kBlue, "upright: bottom edge" },
        { 0, 2, kGreen, "upright: first column" },
        { 7, 2, kRed, "upright: last column" },
        { 3, 2, kWhite, "upright: centre" },
        { 6, 1, kBlack, "upright: inside" },
        { 8, 5, kRed, "upside down BGR: its top edge at the bottom" },
        { 8, 0, kRed, "upside down BGR: its bottom edge at the top" },
        { 15, 3, kGreen, "upside down BGR: its first column at the right" },
        { 8, 3, kBlue, "upside down BGR: its last column at the left" },
        { 12, 3, kWhite, "upside down BGR: centre" },
        { 9, 4, kBlack, "upside down BGR: inside" },
        { 21, 7, kBlue, "turned right: its top edge at the right" },
        { 19, 0, kGreen, "turned right: its first column at the top" },
        { 19, 7, kRed, "turned right: its last column at the bottom" },
        { 0, 7, kBlack, "no panel below the first one" },
    };
    std::vector<uint32_t> seen;
    // Waits for wall pixel (3, 2), the upright panel's white centre, which a still black window
    // cannot show. At scale 2 it begins in row 4, column 6, so the index is 4 * 44 + 6 = 182. The
    // size is tested first, so that an empty or short reading is not indexed.
    ASSERT_TRUE(zuvtest::waitFor([&] {
        seen = screen->pixels(*window);
        return seen.size() == 44u * 16 && seen[2 * 44 * 2 + 2 * 3] == kWhite;
    })) << "the test pattern never showed";
    for (const Spot& s : spots) {
        for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
                // Checks all four screen pixels of the block. Spot (21, 7) covers columns 42 and
                // 43 of rows 14 and 15; its last index, 15 * 44 + 43 = 703, is the last of the 704
                // pixels.
                EXPECT_EQ(seen[(s.y * 2 + dy) * 44 + s.x * 2 + dx], s.colour) << s.what << " at " << s.x << "," << s.y;
            }
        }
    }
}

TEST_F(X11OutputTest, PanelGammaMapsChannelValues) {
    struct Case {
        const char* gamma;
        uint32_t grey; // what channel value 128 shows as
    } cases[] = {
        { nullptr, 0x383838 }, { "2.2", 0x383838 }, { "\"2.2\"", 0x383838 }, { "0.001", 0x383838 },
        { "60", 0x383838 },    { "1.0", 0x808080 }, { "\"1\"", 0x808080 },   { "\"none\"", 0x383838 },
    };
    int n = 0;
    for (const Case& c : cases) {
        // A title of its own for each round, so that the wait cannot pick up the window of an
        // earlier one.
        const std::string title = "Gamma " + std::to_string(++n);
        std::string config = R"({"panelWidth":2,"panelHeight":1,"scale":1,"title":")" + title +
                             R"(","panels":[{"outputNumber":0,"panelNumber":0,"xOffset":0,"yOffset":0}])";
        if (c.gamma) {
            // Pasted in as raw JSON: the quotes in the table decide whether the output reads a
            // number or a string.
            config += std::string(R"(,"gamma":)") + c.gamma;
        }
        config += "}";
        ASSERT_TRUE(Start("X11PanelMatrix", 0, 6, config)) << config;
        auto window = screen->waitForWindow(title);
        ASSERT_TRUE(window);
        unsigned char channels[6] = { 128, 128, 128, 128, 128, 128 };
        output->SendData(channels);
        std::vector<uint32_t> seen;
        // Both pixels of the 2x1 panel must show the grey. The message guards against an empty
        // reading before it takes the first pixel.
        EXPECT_TRUE(screen->waitForPixels(*window, { c.grey, c.grey }, seen))
            << config << " shows " << std::hex << (seen.empty() ? 0u : seen[0]);
        output->Close();
        output.reset();
    }
}

TEST_F(X11OutputTest, SubMatricesComeFromAnywhereInTheChannelDataAndLeaveItAlone) {
    // A 4x2 wall at channel 31; the first sub-matrix always pastes the two
    // pixels at channel 101 at (1, 0), the second pastes the pixel at
    // channel 201 at (3, 1) while its switch channel (the first after the
    // wall, plus one) is not 0.
    ASSERT_TRUE(Start("X11PanelMatrix", 30, 24, R"({"panelWidth":4,"panelHeight":2,"scale":1,"title":"Subs",
        "panels":[{"outputNumber":0,"panelNumber":0,"xOffset":0,"yOffset":0}],
        "subMatrices":[{"enabled":1,"startChannel":101,"width":2,"height":1,"xOffset":1,"yOffset":0},
                       {"enabled":0,"startChannel":201,"width":1,"height":1,"xOffset":3,"yOffset":1}]})"));
    auto window = screen->waitForWindow("Subs");
    ASSERT_TRUE(window);
    // The whole channel range is needed, not just the wall's 24 channels, because the sub-matrices
    // read from channels outside the wall.
    std::vector<unsigned char> data(ZUV_MAX_CHANNELS, 0);
    // The wall's own channels, 4 * 2 * 3 = 24 from index 30, are all 255, so any pixel that is not
    // pasted over shows white.
    std::fill(data.begin() + 30, data.begin() + 54, 255);
    const unsigned char sources[] = { 255, 0, 0, 0, 255, 0 };
    // Channel 101 is index 100: a red pixel, then a green one.
    std::copy(std::begin(sources), std::end(sources), data.begin() + 100);
    // The third colour of the pixel at channel 201, which makes it blue.
    data[200 + 2] = 255;
    const std::vector<unsigned char> before = data;

    struct Case {
        unsigned char switchValue;
        // The last case goes back to 0 to show that a pasted pixel does not linger once its switch
        // is off.
        uint32_t lastPixel;
    } cases[] = { { 0, kWhite }, { 1, kBlue }, { 0, kWhite } };
    for (const Case& c : cases) {
        // The wall ends at index 53, so 54 is the first channel after it and 55 the second
        // sub-matrix's switch.
        data[54 + 1] = c.switchValue;
        // PrepData gets the data from channel 0 on, as it must reach the sub-matrices' sources,
        // while SendData gets it from the output's own start channel.
        output->PrepData(data.data());
        output->SendData(data.data() + 30);
        std::vector<uint32_t> seen;
        // The wall is 4 pixels wide, so the first sub-matrix lands on pixels 1 and 2, and the
        // second, at (3, 1), on pixel 1 * 4 + 3 = 7.
        EXPECT_TRUE(
            screen->waitForPixels(*window, { kWhite, kRed, kGreen, kWhite, kWhite, kWhite, kWhite, c.lastPixel }, seen))
            << "switch " << int(c.switchValue);
        // Undoes the test's own change, so that the comparison finds only what the output changed.
        data[54 + 1] = 0;
        EXPECT_TRUE(data == before) << "the channel data was changed";
    }
}

// A bad panel costs only itself, but when no panel is left the whole output is refused.
TEST_F(X11OutputTest, BadPanelsAreSkippedAndAWallWithoutPanelsIsRefused) {
    struct Case {
        const char* panels;
        const char* message;
    } refused[] = {
        { R"("none")", "X11PanelMatrix has no \"panels\" list" },
        { R"([])", "X11PanelMatrix has no \"panels\" list" },
        { R"([{"outputNumber":0,"orientation":"X"}])", "Invalid orientation 'X'" },
        { R"([{"outputNumber":99}])", "Invalid panel output 99" },
        { R"([{"outputNumber":0,"xOffset":-4}])", "Invalid panel position -4x0" },
        { R"([{"outputNumber":"zero"}, 7])", "Skipping X11PanelMatrix panel 2: the item is not a JSON object" },
    };
    for (const Case& c : refused) {
        SetLogFile(dir.file("case.log"), false);
        EXPECT_FALSE(
            Start("X11PanelMatrix", 0, 0, std::string(R"({"panelWidth":2,"panelHeight":2,"panels":)") + c.panels + "}"))
            << c.panels;
        output.reset();
        const std::string text = zuvtest::readFile(dir.file("case.log"));
        EXPECT_NE(text.find(c.message), std::string::npos) << c.panels << "\n" << text;
        // Where the list holds only bad panels, the log must give both the panel's fault and the
        // resulting lack of panels.
        EXPECT_NE(text.find("X11PanelMatrix has no"), std::string::npos) << c.panels << "\n" << text;
    }

    // Back to the test's main log, which log() reads below.
    SetLogFile(dir.file("log"), false);
    // The first panel's orientation is bad and the second's is empty, which is accepted. Had the
    // first one counted, at xOffset 4 and 2 wide, the wall would be 6 wide instead of 2.
    ASSERT_TRUE(Start("X11PanelMatrix", 0, 0, R"({"panelWidth":2,"panelHeight":2,"scale":1,"title":"Kept",
        "panels":[{"outputNumber":0,"xOffset":4,"orientation":"Q"},
                  {"outputNumber":0,"panelNumber":0,"xOffset":0,"yOffset":0,"orientation":""}]})"));
    auto window = screen->waitForWindow("Kept");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 2);
    EXPECT_EQ(window->height, 2);
    // Panels are numbered from 1 in the messages.
    EXPECT_NE(log().find("Skipping X11PanelMatrix panel 1"), std::string::npos);
}

TEST_F(X11OutputTest, ClosingWhileTheSendThreadDrawsReleasesEverythingAfterIt) {
    // A big window keeps the send thread busy drawing and putting it when
    // Close comes; under the address sanitizer a canvas released under the
    // drawing thread fails the test.
    std::vector<unsigned char> channels(64 * 32 * 3, 200);
    for (int round = 0; round < 10; ++round) {
        // At scale 10 the window is 640x320, and the 64 * 32 * 3 = 6144 channels match the buffer
        // above.
        ASSERT_TRUE(Start("X11Matrix", 0, channels.size(), R"({"width":64,"height":32,"scale":10,"title":"Busy"})"));
        for (int frame = 0; frame < 3; ++frame) {
            // Changes the first pixel's red, so each frame differs from the one before.
            channels[0] = static_cast<unsigned char>(frame);
            output->SendData(channels.data());
        }
        // Closes straight after the last frame, without waiting for it to show; ten rounds give
        // the overlap with the drawing more chances to happen.
        output->Close();
        output.reset();
    }
    EXPECT_FALSE(screen->findWindow("Busy")) << "a closed output left its window";
}

// By default Xlib ends the process when a connection breaks, so reaching the end of this test is
// itself part of the result.
TEST_F(X11OutputTest, ALostXServerEndsOnlyTheDrawing) {
    // The loss is found by the send thread drawing a frame, or by Close.
    struct Case {
        const char* type;
        // With 0 frames the send thread is given nothing to draw, which leaves the loss for Close
        // to find.
        int frames;
    } cases[] = { { "X11Matrix", 3 }, { "X11PanelMatrix", 3 }, { "X11Matrix", 0 } };
    for (const Case& c : cases) {
        const char* type = c.type;
        SCOPED_TRACE(std::string(type) + " after " + std::to_string(c.frames) + " frames");
        SetLogFile(dir.file("lost.log"), false);
        // Each case has a server of its own to lose, so the suite's shared one stays up.
        zuvtest::XvfbServer own;
        ASSERT_FALSE(own.display().empty());
        setenv("DISPLAY", own.display().c_str(), 1);
        ASSERT_TRUE(Start(type, 0, 12,
                          R"({"width":2,"height":2,"panelWidth":2,"panelHeight":2,
                              "panels":[{"outputNumber":0,"panelNumber":0,"xOffset":0,"yOffset":0}]})"));
        {
            // The inner scope destroys this viewer before the server stops, so the test holds no
            // connection of its own to that server when it goes. With no title configured, the
            // window is found by the type's name.
            X11Screen ownScreen(own.display());
            ASSERT_TRUE(ownScreen.waitForWindow(type));
        }
        own.stop();
        unsigned char channels[12] = {};
        for (int frame = 0; frame < c.frames; ++frame) {
            output->SendData(channels);
        }
        // Reads the file afresh on each call, so it can be polled.
        auto lost = [&] {
            return zuvtest::readFile(dir.file("lost.log")).find("Lost the connection to X Server") != std::string::npos;
        };
        // After frames were sent, the message must come before Close is called, which pins it on
        // the drawing.
        if (c.frames) {
            EXPECT_TRUE(zuvtest::waitFor(lost)) << zuvtest::readFile(dir.file("lost.log"));
        }
        output->Close();
        output.reset();
        // For the case without frames this is the first check, and the message has to come from
        // Close.
        EXPECT_TRUE(lost()) << zuvtest::readFile(dir.file("lost.log"));
    }
    // The process is still here, and the shared server still serves.
    setenv("DISPLAY", server->display().c_str(), 1);
    // A new output must still start and show its window after three lost connections in the same
    // process.
    EXPECT_TRUE(Start("X11Matrix", 0, 12, R"({"width":2,"height":2,"scale":1,"title":"After"})"));
    EXPECT_TRUE(screen->waitForWindow("After"));
}

} // namespace
