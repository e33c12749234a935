// The receiver-card output on a real veth pair: the frames it hands the
// kernel are read back by a packet socket in the peer namespace. The binary
// runs in a network namespace of its own.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChannelLimits.h"
#include "ColorLight5a75Output.h"
#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "Warnings.h"
#include "log.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::PeerNamespace;

namespace {

// The length is passed explicitly, so exactly six bytes are taken. sendAndCapture compares them
// with bytes 6 to 11 of a captured frame, the source address field of an Ethernet header.
const std::string kCardSource = std::string("\x22\x22\x33\x44\x55\x66", 6);
const std::string kCardDestination = std::string("\x11\x22\x33\x44\x55\x66", 6);

// The cast to unsigned char comes before the widening to int. Where char is signed, a byte such as
// 0xFF would otherwise come back as -1 and spoil the shifts in type() and word().
int byteAt(const std::string& frame, size_t i) {
    return static_cast<unsigned char>(frame[i]);
}
// Reads the two bytes after the two addresses as a big-endian number. It suits the first two
// frames of a picture; in a row frame byte 13 already belongs to the row number, so those are
// checked by byte 12 alone.
int type(const std::string& frame) {
    return byteAt(frame, 12) << 8 | byteAt(frame, 13);
}
// Big-endian 16-bit read at offset i: bytes 0x01 0x3F give 319. The caller must make sure that i +
// 1 is inside the frame.
int word(const std::string& frame, size_t i) {
    return byteAt(frame, i) << 8 | byteAt(frame, i + 1);
}

// Looks for the whole text, not a part of it. Tests whose warning has a variable middle search
// WarningHolder themselves with rfind and find.
bool hasWarning(const std::string& text) {
    for (const std::string& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

// Panels of one chain on one output, chain numbers 0 up, side by side in
// the matrix.
Json::Value chainOf(int panels, int panelWidth, int panelHeight) {
    // The base configuration is a valid current layout, and tests then change or remove single
    // keys. With 2 panels of 32x16 the offsets are 0 and 32, so the matrix is 64x16 and takes 64 *
    // 16 * 3 = 3072 channels.
    Json::Value config = zuvtest::parseJson(R"({"type": "ColorLight5a75", "enabled": 1, "startChannel": 1,
        "cfgVersion": 2, "panels": []})");
    config["panelWidth"] = panelWidth;
    config["panelHeight"] = panelHeight;
    for (int p = 0; p < panels; ++p) {
        Json::Value panel;
        panel["outputNumber"] = 0;
        panel["panelNumber"] = p;
        panel["xOffset"] = p * panelWidth;
        panel["yOffset"] = 0;
        panel["orientation"] = "N";
        config["panels"].append(panel);
    }
    return config;
}

// Gives each test a fresh veth pair, a packet socket on the peer side and a zeroed channel array.
// Outputs are locals of the test bodies, so they are destroyed before TearDown cleans the overlay
// manager and before the namespace goes away.
class ColorLightCard : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager is one object for the whole process. Models and the autoCreate flag left by
        // an earlier test would change which model names the next one finds, so both are reset
        // here.
        PixelOverlayManager::INSTANCE.Cleanup();
        PixelOverlayManager::INSTANCE.autoCreate = true;
        ASSERT_TRUE(peer.ok());
        capture = peer.openPacketSocket();
        // A failed assertion here skips the test body but still runs TearDown, which then calls
        // close() with -1; that merely returns an error.
        ASSERT_GE(capture, 0);
    }
    void TearDown() override {
        close(capture);
        PixelOverlayManager::INSTANCE.Cleanup();
    }

    // Builds an output on the local end of the veth pair, overwriting any interface in the config.
    // A refused Init gives a null pointer, so callers must assert the result before using it. The
    // start channel counts from 0: 30 means the first pixel is read from channels[30].
    std::unique_ptr<ColorLight5a75Output> start(Json::Value config, unsigned int start = 0) {
        config["interface"] = peer.localIf();
        auto output = std::make_unique<ColorLight5a75Output>(start, 0);
        if (!output->Init(config)) {
            return nullptr;
        }
        return output;
    }

    // One frame of the output as the peer received it: the card's frames in
    // order, waiting until the expected number arrived (and a little longer
    // for any extra ones).
    std::vector<std::string> sendAndCapture(ColorLight5a75Output& output, size_t expected) {
        // The two calls take different pointers: PrepData gets the start of the whole channel
        // array, SendData the address of this output's first channel. PrepData comes first because
        // it builds the picture that the frames carry.
        output.PrepData(channels.data());
        output.SendData(channels.data() + output.GetStartChannel());
        std::vector<std::string> frames;
        zuvtest::waitFor(
            [&] {
                for (const std::string& f : zuvtest::ReceiveAll(capture, 50)) {
                    // The peer may also see traffic of the kernel's own, so only frames from the
                    // card's source address are kept. The size test must come first: compare()
                    // throws if its start position lies past the end of the string.
                    if (f.size() >= 14 && f.compare(6, 6, kCardSource) == 0) {
                        frames.push_back(f);
                    }
                }
                return frames.size() >= expected;
            },
            std::chrono::seconds(10));
        // Reading on after the expected count is reached is what lets an exact size check in the
        // tests notice surplus frames, not just missing ones.
        for (const std::string& f : zuvtest::ReceiveAll(capture, 100)) {
            if (f.size() >= 14 && f.compare(6, 6, kCardSource) == 0) {
                frames.push_back(f);
            }
        }
        return frames;
    }

    PeerNamespace peer{ 63 };
    int capture = -1;
    // The array is larger than the channel limit, so tests can pass its start together with high
    // start channels and can also check that nothing is written behind an output's range.
    std::vector<unsigned char> channels = std::vector<unsigned char>(ZUV_MAX_CHANNELS + 16, 0);
};

} // namespace

// Checks a whole picture byte by byte: two leading frames, then one or more frames for each row
// from top to bottom. The expected total is 2 + rows * pieces, so 16 rows in one piece give 18 and
// 32 rows in two pieces give 66.
TEST_F(ColorLightCard, FramesOfAPictureMatchTheCardProtocol) {
    struct Case {
        int panels, panelWidth, panelHeight;
        size_t frames;
        std::vector<std::pair<int, int>> rowPieces; // pixel offset, pixel count of each row's frames
    };
    // The last case is 8 * 64 = 512 pixels wide and must be split. A frame of 497 pixels carries 7
    // + 497 * 3 = 1498 bytes after the 14-byte Ethernet header; one pixel more would make 1501,
    // above the usual 1500-byte limit. The remaining 15 pixels go in a second frame.
    const Case cases[] = {
        { 2, 32, 16, 18, { { 0, 64 } } },
        { 4, 64, 32, 34, { { 0, 256 } } },
        { 8, 64, 32, 66, { { 0, 497 }, { 497, 15 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.panels) + " panels of " + std::to_string(c.panelWidth));
        auto output = start(chainOf(c.panels, c.panelWidth, c.panelHeight));
        ASSERT_TRUE(output);
        EXPECT_EQ(output->GetChannelCount(), static_cast<unsigned>(c.panels * c.panelWidth * c.panelHeight * 3));

        const std::vector<std::string> frames = sendAndCapture(*output, c.frames);
        ASSERT_EQ(frames.size(), c.frames);
        for (const std::string& f : frames) {
            EXPECT_EQ(f.substr(0, 6), kCardDestination);
        }
        EXPECT_EQ(type(frames[0]), 0x0101);
        // Joining the frame's own header to the expected payload checks length and content in one
        // comparison. This frame must be 14 + 98 = 112 bytes, the next one 14 + 3 + 60 = 77.
        EXPECT_EQ(frames[0], frames[0].substr(0, 14) + std::string(98, '\0'));
        EXPECT_EQ(type(frames[1]), 0x0AFF);
        EXPECT_EQ(frames[1], frames[1].substr(0, 14) + std::string("\xFF\xFF\xFF") + std::string(60, '\0'));

        size_t i = 2;
        for (int row = 0; row < c.panelHeight; ++row) {
            for (const auto& [offset, count] : c.rowPieces) {
                // Stops before an index past the end, in case the table's frame total and its row
                // pieces disagree.
                ASSERT_LT(i, frames.size());
                const std::string& f = frames[i++];
                EXPECT_EQ(byteAt(f, 12), 0x55);
                // The row number starts at byte 13, directly after the 0x55 byte, so it takes the
                // place of the low byte of the Ethernet type.
                EXPECT_EQ(word(f, 13), row);
                EXPECT_EQ(word(f, 15), offset);
                EXPECT_EQ(word(f, 17), count);
                EXPECT_EQ(word(f, 19), 0x0880);
                // Pixel data starts at byte 21, after the 14-byte Ethernet header and 7 bytes of
                // row header. A row of 64 pixels makes 21 + 192 = 213 bytes.
                EXPECT_EQ(f.size(), 21u + 3u * count);
            }
        }
    }
}

// The rows are only 4 pixels wide, so each needs one frame and 320 rows give 322 frames with the
// two leading ones. A row number cut to one byte would start again at 0 on row 256.
TEST_F(ColorLightCard, RowNumbersAbove255UseTheHighByte) {
    // Two outputs of 160-row panels: picture rows 0 to 319.
    Json::Value config = chainOf(1, 4, 160);
    Json::Value second = config["panels"][0];
    second["outputNumber"] = 1;
    second["yOffset"] = 160;
    config["panels"].append(second);
    auto output = start(config);
    ASSERT_TRUE(output);
    const std::vector<std::string> frames = sendAndCapture(*output, 322);
    ASSERT_EQ(frames.size(), 322u);
    // Index 2 + 256 is the frame of row 256, which is 0x0100: high byte 1, low byte 0. The last
    // row, 319, is 0x013F and needs both bytes.
    EXPECT_EQ(byteAt(frames[2 + 256], 13), 1);
    EXPECT_EQ(byteAt(frames[2 + 256], 14), 0);
    EXPECT_EQ(word(frames.back(), 13), 319);
}

// Sends a picture of one even value and checks every pixel byte of the row frames. The start
// channel of 30 also proves the offset, since the channels outside the output's range are 0 and
// would show up as wrong bytes.
TEST_F(ColorLightCard, GammaCorrectsThePictureOnTheWire) {
    struct Case {
        const char* gamma; // null: no "gamma" key
        int in, out;
    };
    // For 2.2 the expected value is 255 * (128 / 255)^2.2, about 55.98, so 56; the end points 0
    // and 255 stay put. A missing key, "0", "60" and the non-numeric "dark" must leave the values
    // as they are without making Init fail.
    const Case cases[] = {
        { "2.2", 128, 56 },    { "2.2", 255, 255 }, { "2.2", 0, 0 },      { "0", 128, 128 },
        { nullptr, 128, 128 }, { "60", 128, 128 },  { "dark", 200, 200 }, { "1.0", 77, 77 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gamma ? c.gamma : "(none)") + " " + std::to_string(c.in));
        Json::Value config = chainOf(2, 32, 16);
        if (c.gamma) {
            config["gamma"] = c.gamma;
        }
        auto output = start(config, 30);
        ASSERT_TRUE(output);
        std::fill(channels.begin(), channels.end(), 0);
        std::fill_n(channels.begin() + 30, output->GetChannelCount(), static_cast<unsigned char>(c.in));
        const std::vector<std::string> frames = sendAndCapture(*output, 18);
        ASSERT_EQ(frames.size(), 18u);
        for (size_t i = 2; i < frames.size(); ++i) {
            // Skips the 21 header bytes; what is left is 64 pixels of 3 bytes, so 192 equal
            // values.
            EXPECT_EQ(frames[i].substr(21), std::string(192, static_cast<char>(c.out))) << "row frame " << i;
        }
    }
}

// Shows how the presence of cfgVersion changes where a panel's pixels land. It reads picture()
// after PrepData and sends no frames, so the mapping is tested apart from the wire format.
TEST_F(ColorLightCard, ConfigurationVersionDecidesChainOrderAndOrientation) {
    // Two 4x2 panels side by side: the first panel's matrix area is red with
    // a white top-left pixel, the second's blue.
    struct Case {
        bool versioned;
        const char* orientation;
        int redSlot;          // chain slot of panel 0 in the picture row
        int whiteRow, whiteX; // where the white pixel lands in that slot
    };
    // Turning a 4x2 panel by 180 degrees moves its top-left pixel (0, 0) to x 3, row 1. In the
    // versioned cases panel 0 is the right slot, so its white pixel is at picture x 4, row 0. An
    // empty orientation gives the same result as N in both kinds of layout.
    const Case cases[] = {
        { true, "N", 1, 0, 0 },                          // chain 0 is at the right
        { false, "N", 0, 1, 3 },                         // old layouts: N is turned upside down
        { false, "U", 0, 0, 0 }, { false, "", 0, 1, 3 }, // no orientation means U in old layouts
        { true, "", 1, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.versioned ? "v2 " : "old ") + c.orientation);
        Json::Value config = chainOf(2, 4, 2);
        if (!c.versioned) {
            // The key is removed rather than set to a lower number, so this covers configurations
            // that carry no version at all.
            config.removeMember("cfgVersion");
        }
        for (Json::Value& p : config["panels"]) {
            p["orientation"] = c.orientation;
        }
        auto output = start(config);
        ASSERT_TRUE(output);
        std::fill(channels.begin(), channels.end(), 0);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 8; ++x) {
                // The matrix is 8 pixels wide and stored row by row. Adding 0 picks the red
                // channel for the left panel's area, adding 2 the blue one for the right panel's.
                channels[(y * 8 + x) * 3 + (x < 4 ? 0 : 2)] = 255;
            }
        }
        // The first pixel already has red at 255 from the loop, so filling green and blue makes it
        // white. This one odd pixel is what makes a turned panel visible.
        channels[1] = channels[2] = 255;
        output->PrepData(channels.data());
        const std::vector<unsigned char>& picture = output->picture();
        ASSERT_EQ(picture.size(), 2u * 8 * 3);
        for (int row = 0; row < 2; ++row) {
            for (int x = 0; x < 8; ++x) {
                const int slot = x / 4;
                const unsigned char* px = &picture[(row * 8 + x) * 3];
                const bool white = slot == c.redSlot && row == c.whiteRow && x % 4 == c.whiteX;
                const std::vector<int> expected = white               ? std::vector<int>{ 255, 255, 255 }
                                                  : slot == c.redSlot ? std::vector<int>{ 255, 0, 0 }
                                                                      : std::vector<int>{ 0, 0, 255 };
                EXPECT_EQ((std::vector<int>{ px[0], px[1], px[2] }), expected) << "row " << row << " x " << x;
            }
        }
    }
}

// The matrix is 2x2, so the picture has 12 bytes. The colour order must apply to sub-matrix pixels
// too: channels 1, 2, 3 come out as 2, 1, 3 under GRB.
TEST_F(ColorLightCard, PanelColourOrderAndSubMatricesShapeThePicture) {
    Json::Value config = chainOf(1, 2, 2);
    config["colorOrder"] = "GRB";
    config["subMatrices"] = zuvtest::parseJson(
        R"([{"enabled": 1, "startChannel": 101, "width": 1, "height": 1, "xOffset": 1, "yOffset": 1}])");
    auto output = start(config);
    ASSERT_TRUE(output);
    std::fill(channels.begin(), channels.end(), 0);
    channels[0] = 10; // pixel (0, 0): r 10, g 20, b 30
    channels[1] = 20;
    channels[2] = 30;
    // startChannel counts from 1 in the configuration, so 101 is index 100 here. Pixel (1, 1)
    // begins at picture byte (1 * 2 + 1) * 3 = 9.
    channels[100] = 1; // the sub-matrix pixel lands at (1, 1)
    channels[101] = 2;
    channels[102] = 3;
    output->PrepData(channels.data());
    const std::vector<unsigned char>& p = output->picture();
    ASSERT_EQ(p.size(), 12u);
    EXPECT_EQ((std::vector<int>{ p[0], p[1], p[2] }), (std::vector<int>{ 20, 10, 30 }));
    EXPECT_EQ((std::vector<int>{ p[9], p[10], p[11] }), (std::vector<int>{ 2, 1, 3 }));
}

// The x offset is the largest 32-bit int, so adding the width of 1 to it in that type would
// overflow. The sub-matrix must be dropped with a warning while Init still succeeds and the main
// matrix keeps working.
TEST_F(ColorLightCard, ASubMatrixOutsideTheMatrixIsSkippedWithAWarning) {
    Json::Value config = chainOf(1, 2, 2);
    config["subMatrices"] = zuvtest::parseJson(
        R"([{"enabled": 1, "startChannel": 101, "width": 1, "height": 1, "xOffset": 2147483647, "yOffset": 0}])");
    auto output = start(config);
    ASSERT_TRUE(output);
    bool warned = false;
    for (const std::string& w : WarningHolder::GetWarnings()) {
        warned = warned || (w.rfind("ColorLight: Sub-matrix ", 0) == 0 &&
                            w.find("skipped: it lies outside the 2x2 matrix") != std::string::npos);
    }
    EXPECT_TRUE(warned);
    std::fill(channels.begin(), channels.end(), 0);
    // Puts a value where the skipped sub-matrix would have read. The main matrix uses only
    // channels 0 to 11, so a picture of zeros shows that the value was not copied in.
    channels[100] = 9;
    output->PrepData(channels.data());
    const std::vector<unsigned char>& p = output->picture();
    EXPECT_EQ(std::count(p.begin(), p.end(), 0), static_cast<long>(p.size()));
}

// Each case spoils one thing in a valid configuration. Init must return false, leave a warning and
// register no overlay model.
TEST_F(ColorLightCard, UnusableConfigurationsWarnAndDisableTheOutput) {
    struct Case {
        const char* what;
        std::function<void(Json::Value&)> change;
        std::string warning; // empty: any "Invalid panel layout" warning
    };
    const Case cases[] = {
        { "missing interface", [](Json::Value& c) { c["interface"] = "zrxmissing0"; },
          "ColorLight: Error getting index of interface zrxmissing0" },
        { "no panels", [](Json::Value& c) { c["panels"] = Json::arrayValue; }, "" },
        { "negative chain", [](Json::Value& c) { c["panels"][0]["panelNumber"] = -1; }, "" },
        { "output out of range", [](Json::Value& c) { c["panels"][0]["outputNumber"] = 40; }, "" },
        { "bad orientation", [](Json::Value& c) { c["panels"][0]["orientation"] = "X"; }, "" },
        { "panel not an object", [](Json::Value& c) { c["panels"][0] = 5; }, "" },
        { "negative width", [](Json::Value& c) { c["panelWidth"] = -4; }, "" },
        { "picture too large", [](Json::Value& c) { c["panelWidth"] = 40000; }, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value config = chainOf(2, 32, 16);
        // The interface is set before the change runs, so the first case can replace it. start()
        // is not used here because it would put the valid name back.
        config["interface"] = peer.localIf();
        c.change(config);
        ColorLight5a75Output output(0, 0);
        EXPECT_FALSE(output.Init(config));
        if (c.warning.empty()) {
            bool found = false;
            for (const std::string& w : WarningHolder::GetWarnings()) {
                found = found || w.rfind("ColorLight: Invalid panel layout: ", 0) == 0;
            }
            EXPECT_TRUE(found);
        } else {
            EXPECT_TRUE(hasWarning(c.warning));
        }
        // "LED Panels" is the model name used when the configuration has no description, so this
        // is where a model created too early would be found.
        EXPECT_EQ(PixelOverlayManager::INSTANCE.getModel("LED Panels"), nullptr);
    }
}

// The test runs in a forked child, so the dropped capabilities do not affect later tests. The
// child reports through its exit code, as a failed assertion there would not reach the parent.
TEST_F(ColorLightCard, WithoutRawSocketRightsTheOutputIsDisabled) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Drop every capability of this process, as for a daemon not run
        // as root.
        __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
        // Version 3 of the interface spreads the capability bits over two structures, so two are
        // needed. Zeroed, they clear the effective, permitted and inheritable sets; pid 0 in the
        // header means the caller.
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capset, &header, data) != 0) {
            _exit(3);
        }
        Json::Value config = chainOf(2, 32, 16);
        config["interface"] = peer.localIf();
        ColorLight5a75Output output(0, 0);
        const bool ok = output.Init(config);
        // _exit ends the child without running the test framework's remaining code or static
        // destructors. The success of Init is tested first, so code 0 needs both a refused Init
        // and the exact warning.
        _exit(ok ? 1 : hasWarning("ColorLight: Error creating raw socket") ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Init succeeded, 2: no warning, 3: capabilities not dropped";
}

// Covers the name, range and corner of the models made by Init. A description becomes the name, a
// second use of it gets "-1" added, and without one the name is "LED Panels". The start channels
// follow on from each other: 3072 channels for each wall, then 1536 for the single panel.
TEST_F(ColorLightCard, EachOutputGetsAnAutomaticOverlayModel) {
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    Json::Value wall = chainOf(2, 32, 16);
    wall["description"] = "Wall";
    auto first = start(wall, 0);
    auto second = start(wall, 3072);
    Json::Value plain = chainOf(1, 32, 16);
    // The only setting besides the description that differs from the walls; it moves the expected
    // start corner from top left to bottom left.
    plain["invertedData"] = 1;
    auto third = start(plain, 6144);
    ASSERT_TRUE(first && second && third);

    struct Expected {
        const char* name;
        int start, count;
        const char* corner;
    };
    for (const Expected& e : { Expected{ "Wall", 0, 3072, "TL" }, Expected{ "Wall-1", 3072, 3072, "TL" },
                               Expected{ "LED Panels", 6144, 1536, "BL" } }) {
        SCOPED_TRACE(e.name);
        PixelOverlayModel* model = manager.getModel(e.name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->getStartChannel(), e.start);
        EXPECT_EQ(model->getChannelCount(), e.count);
        EXPECT_EQ(model->getHeight(), 16);
        Json::Value json;
        model->toJson(json);
        EXPECT_EQ(json["StartCorner"].asString(), e.corner);
        EXPECT_EQ(json["Orientation"].asString(), "H");
        EXPECT_TRUE(json["autoCreated"].asBool());
    }

    // The old models go first, since "Wall" would otherwise still be found and the check below
    // would say nothing about the flag. SetUp turns autoCreate on again for the next test.
    manager.Cleanup();
    manager.autoCreate = false;
    auto fourth = start(wall, 0);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(manager.getModel("Wall"), nullptr);
}

// OverlayTestData gets the start of the channel array and must add the start channel itself. The
// output owns indexes 300 to 3371, and everything before and after must stay 0.
TEST_F(ColorLightCard, TestPatternLabelsEveryPanelInsideTheMatrix) {
    Json::Value config = chainOf(2, 32, 16);
    auto output = start(config, 300);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->SupportsTesting());
    EXPECT_EQ(output->GetOutputType(), "ColorLight Panels");
    std::fill(channels.begin(), channels.end(), 0);
    output->OverlayTestData(channels.data(), 0, 0.0f, 1);
    const size_t end = 300 + output->GetChannelCount();
    EXPECT_TRUE(std::all_of(channels.begin(), channels.begin() + 300, [](unsigned char v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(channels.begin() + end, channels.end(), [](unsigned char v) { return v == 0; }));
    // Each panel shows its edges and, at y = 1, white digits right of its
    // middle: the output number at x = 17 and the chain label at x = 24.
    auto pixel = [&](int x, int y) { return &channels[300 + (y * 64 + x) * 3]; };
    for (int slot = 0; slot < 2; ++slot) {
        const int left = slot * 32;
        // The bitwise AND of the three colours is 255 only if each of them is 255, so this accepts
        // pure white and nothing else. For the second panel x is 32 + 17 = 49.
        EXPECT_EQ(pixel(left + 17, 1)[0] & pixel(left + 17, 1)[1] & pixel(left + 17, 1)[2], 255) << slot;
        EXPECT_EQ(pixel(left + 24, 1)[0] & pixel(left + 24, 1)[1] & pixel(left + 24, 1)[2], 255) << slot;
        const unsigned char* corner = pixel(left, 0);
        EXPECT_GT(corner[0] + corner[1] + corner[2], 0) << slot;
    }
}

// Taking the interface down makes the kernel refuse frames. Each failed SendData must raise the
// count by one, and a picture that goes out must set it back to 0.
TEST_F(ColorLightCard, FramesTheKernelRefusesAreCutAndRepeatedCutsWarn) {
    auto output = start(chainOf(2, 32, 16));
    ASSERT_TRUE(output);
    ASSERT_TRUE(zuvtest::Shell("ip link set " + peer.localIf() + " down"));
    for (int frame = 1; frame <= 4; ++frame) {
        output->SendData(channels.data());
        EXPECT_EQ(output->slowFrameCount(), frame);
    }
    EXPECT_TRUE(hasWarning("Repeated frames taking more than 22ms to send to ColorLight"));

    ASSERT_TRUE(zuvtest::Shell("ip link set " + peer.localIf() + " up"));
    zuvtest::ReceiveAll(capture, 50);
    // The link takes a moment to come up, so sending is repeated until the count is back at 0
    // instead of being checked once.
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            output->SendData(channels.data());
            return output->slowFrameCount() == 0;
        },
        std::chrono::seconds(10)));
    // Whole frames flow again: drain the recovering ones, then count one.
    zuvtest::ReceiveAll(capture, 300);
    EXPECT_EQ(sendAndCapture(*output, 18).size(), 18u);
}

// A link that is down refuses every frame at once: the output does not retry
// it until the cut (which would burn the output thread every frame), and
// the warning names the error the first send met; it is logged once while
// the link stays down.
TEST_F(ColorLightCard, APermanentSendErrorIsNotRetriedAndIsReported) {
    auto output = start(chainOf(2, 32, 16));
    ASSERT_TRUE(output);
    ASSERT_TRUE(zuvtest::Shell("ip link set " + peer.localIf() + " down"));
    zuvtest::TempDir dir;
    // The log goes to a temporary file only around the two sends, and the file is read after the
    // log has been switched back.
    SetLogFile(dir.file("log"), false);
    output->SendData(channels.data());
    output->SendData(channels.data());
    SetLogFile("", true);
    ASSERT_TRUE(zuvtest::Shell("ip link set " + peer.localIf() + " up"));
    EXPECT_EQ(output->slowFrameCount(), 2);
    const std::string log = zuvtest::readFile(dir.file("log"));
    size_t lines = 0;
    for (size_t at = log.find("sendmmsg() failed for ColorLight output"); at != std::string::npos;
         at = log.find("sendmmsg() failed for ColorLight output", at + 1)) {
        ++lines;
        // Cuts out the single log line, so the checks below cannot be met by text from another
        // line. Without a line break the length is huge and substr stops at the end of the log.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        // None of the 18 frames, 2 leading and 16 rows, was accepted. The error count of 0 checked
        // below goes with the first send not being retried.
        EXPECT_NE(line.find("output count: 0/18"), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("error: ") + std::to_string(ENETDOWN) + "   " + strerror(ENETDOWN)),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("errorcount: 0"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u) << log;
}

static size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search goes on one character after the last hit, and npos ends the loop, so text without
    // the part gives 0.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Frames go out 40 times a second: a link that stays down is warned about
// when it goes down and when frames go out again, not every frame (a board
// logs to an SD card). The user warning stays up all the while.
TEST_F(ColorLightCard, ALinkThatStaysDownIsWarnedAboutOnceEachWay) {
    auto output = start(chainOf(2, 32, 16));
    ASSERT_TRUE(output);
    zuvtest::TempDir dir;
    SetLogFile(dir.file("log"), false);
    ASSERT_TRUE(zuvtest::Shell("ip link set " + peer.localIf() + " down"));
    for (int frame = 1; frame <= 8; ++frame) {
        output->SendData(channels.data());
    }
    EXPECT_EQ(output->slowFrameCount(), 8);
    EXPECT_TRUE(hasWarning("Repeated frames taking more than 22ms to send to ColorLight"));
    ASSERT_TRUE(zuvtest::Shell("ip link set " + peer.localIf() + " up"));
    // The result is kept and asserted after the log is switched back, because a failed ASSERT
    // leaves the test at once.
    const bool flowing = zuvtest::waitFor(
        [&] {
            output->SendData(channels.data());
            return output->slowFrameCount() == 0;
        },
        std::chrono::seconds(10));
    // A second period down is warned about again.
    ASSERT_TRUE(zuvtest::Shell("ip link set " + peer.localIf() + " down"));
    output->SendData(channels.data());
    output->SendData(channels.data());
    ASSERT_TRUE(zuvtest::Shell("ip link set " + peer.localIf() + " up"));
    SetLogFile("", true);
    ASSERT_TRUE(flowing);

    const std::string log = zuvtest::readFile(dir.file("log"));
    EXPECT_EQ(countOf(log, "sendmmsg() failed for ColorLight output"), 2u) << log;
    EXPECT_EQ(countOf(log, "ColorLight output: the link refuses frames; said again when they go out"), 2u) << log;
    // Eight failures in a row log this line once, and the two sends of the second period add no
    // further one.
    EXPECT_EQ(countOf(log, "Repeated frames taking more than 22ms to send to ColorLight"), 1u) << log;
    // The link may refuse a frame or two more while it comes up.
    const std::string again = "ColorLight output: frames go out again after ";
    // Nothing is sent after the link comes up the second time, so only the first recovery is
    // reported. Exactly one hit also makes the find() below valid.
    ASSERT_EQ(countOf(log, again), 1u) << log;
    // atoi reads the number that directly follows the text. It is at least the 8 pictures sent
    // while the link was down.
    EXPECT_GE(std::atoi(log.c_str() + log.find(again) + again.size()), 8) << log;
}
