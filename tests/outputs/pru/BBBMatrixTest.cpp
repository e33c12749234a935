// The PRU panel output on a made-up BeagleBone Black: its set-up against an
// installed panel pinout and a stand-in compile script, and its images as
// the PRU double takes them from the frame buffers, rebuilt into pixels by a
// python3 decoder written from the image layout.
#include "BBBMatrix.h"

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "AutoOverlayModels.h"
#include "PRUCoreClaim.h"
#include "Plugin.h"
#include "Warnings.h"
#include "outputs/pru/PanelTestSupport.h"

namespace {

constexpr uint32_t MATRIX_DDR = 0x8F000000;
constexpr uint32_t MATRIX_DDR_SIZE = 0x400000;
// The core whose double takes the images and reads the stop command; frame counts in these tests
// are asked for this one.
constexpr int MAIN_CORE = 1;

void forgetMatrixWarnings() {
    for (const std::string& w : WarningHolder::GetWarnings()) {
        if (w.rfind("BBBMatrix: ", 0) == 0) {
            WarningHolder::RemoveWarning(w);
        }
    }
}

// Joins the output's warnings, one per line. As each ends with a newline, a test can include that
// newline in its search to make sure a message stops there.
std::string matrixWarnings() {
    std::string all;
    for (const std::string& w : WarningHolder::GetWarnings()) {
        if (w.rfind("BBBMatrix: ", 0) == 0) {
            all += w + "\n";
        }
    }
    return all;
}

// Panel o, c of a grid: output o, chain position c, placed left to right by
// chain and top to bottom by output.
Json::Value matrixPanel(int output, int chain, int w, int h, const std::string& orientation = "N") {
    Json::Value p;
    p["outputNumber"] = output;
    p["panelNumber"] = chain;
    p["xOffset"] = chain * w;
    p["yOffset"] = output * h;
    p["orientation"] = orientation;
    p["colorOrder"] = "";
    return p;
}

// Builds outputs * chain panels, output by output. startChannel counts from 1 here, whereas the
// output's constructor takes it from 0; init() below converts it. The tests change single members
// of the result to reach their case.
Json::Value matrixConfig(int outputs, int chain, int w = 32, int h = 16) {
    Json::Value config;
    config["type"] = "BBBMatrix";
    config["enabled"] = 1;
    config["startChannel"] = 1;
    config["channelCount"] = 0;
    config["panelWidth"] = w;
    config["panelHeight"] = h;
    config["colorOrder"] = "RGB";
    config["gamma"] = "2.2";
    Json::Value& panels = config["panels"];
    panels = Json::Value(Json::arrayValue);
    for (int o = 0; o < outputs; ++o) {
        for (int c = 0; c < chain; ++c) {
            panels.append(matrixPanel(o, c, w, h));
        }
    }
    return config;
}

// One clock takes 16 bytes, a 32-bit word for each of four GPIO banks, so the number of outputs
// does not matter. A 32x16 panel at depth 8 needs 16 * 32 * 1 * 8 * 8 = 32768 bytes. Depths below
// 8 still take eight planes. A lower scan has fewer rows but proportionally longer ones, which
// leaves the total unchanged.
uint32_t matrixFrameBytes(int w, int h, int chain, int depth) {
    return 16u * w * chain * std::max(depth, 8) * (h / 2);
}

class BBBMatrixTest : public ::testing::Test {
protected:
    void SetUp() override {
        forgetMatrixWarnings();
        channels.assign(1 << 20, 0);
    }
    void TearDown() override {
        if (output && initialised) {
            output->Close();
        }
        forgetMatrixWarnings();
    }

    // Tells the double how large an image will be, then starts the output. The depth is passed by
    // the caller, not read from the configuration, so tests with another depth must give the one
    // they expect to be in effect.
    bool init(const Json::Value& config, int depth = 8) {
        // A width or height of 0 means the default 32x16 panel, and the double must be given the
        // size that results from it.
        const int w = config["panelWidth"].asInt() ? config["panelWidth"].asInt() : 32;
        const int h = config["panelHeight"].asInt() ? config["panelHeight"].asInt() : 16;
        int chain = 0;
        for (const Json::Value& p : config["panels"]) {
            if (p.isObject()) {
                // Chain positions end at 15, so higher ones are counted as 15: a list of 25 panels
                // still gives a chain of 16. Entries that are not objects are passed over, as the
                // output is expected to do.
                chain = std::max(chain, std::min(p["panelNumber"].asInt(), 15) + 1);
            }
        }
        // This has to come before Init, because the program already takes the blank first image
        // while the output is starting.
        machine.cores().playPanels(MAIN_CORE, matrixFrameBytes(w, h, chain, depth));
        output = std::make_unique<BBBMatrix>((unsigned)std::max(config["startChannel"].asInt() - 1, 0), 0);
        // A test may start several outputs on the same machine and the recorded frames add up, so
        // the wait is relative to the number already there.
        const size_t framesBefore = machine.cores().panelFrames(MAIN_CORE).size();
        initialised = output->Init(config) != 0;
        // The output hands its first, blank image over as it starts; a
        // frame sent before the program took that one would be counted
        // from the wrong place on a busy machine.
        if (initialised) {
            EXPECT_TRUE(machine.cores().waitForPanelFrames(MAIN_CORE, framesBefore + 1));
        }
        return initialised;
    }

    // Prepares and sends one frame and waits for the double to take it.
    std::vector<uint8_t> sendFrame() {
        // The count before sending is also the index of the new frame, which is why frames[before]
        // is returned below. On a timeout the result is empty and the caller's size check fails
        // instead of an access out of range.
        const size_t before = machine.cores().panelFrames(MAIN_CORE).size();
        output->PrepData(channels.data());
        output->SendData(channels.data());
        EXPECT_TRUE(machine.cores().waitForPanelFrames(MAIN_CORE, before + 1));
        const auto frames = machine.cores().panelFrames(MAIN_CORE);
        return frames.size() > before ? frames[before].image : std::vector<uint8_t>();
    }

    // The board's memory is a file in which the offset is the physical address, so a buffer is
    // read by its address as the PRU sees it. Needs the EXPECT forms, since ASSERT cannot be used
    // in a method that returns a value.
    std::vector<uint8_t> readDdr(uint32_t address, size_t count) {
        std::vector<uint8_t> bytes(count);
        const int fd = open(machine.root.file("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, bytes.data(), count, address), (ssize_t)count);
        close(fd);
        return bytes;
    }

    // The C++ standard fixes the sequence of mt19937 for a given seed, so a failing image can be
    // reproduced exactly.
    void fillRandom(size_t count, unsigned seed) {
        std::mt19937 random(seed);
        for (size_t i = 0; i < count; ++i) {
            channels[i] = (uint8_t)(random() & 0xFF);
        }
    }

    // Returns the last build, each word followed by a space. Searching for " -DOUTPUTS=1 " with
    // both spaces therefore matches the whole option, even at the end of the line, and not the
    // start of a longer number. Without any build the text is empty.
    std::string compileArguments() {
        const auto runs = machine.compileRuns();
        std::string all;
        if (!runs.empty()) {
            for (const std::string& a : runs.back()) {
                all += a + " ";
            }
        }
        return all;
    }

    // Stands before the output so that it is destroyed after it, as the output works on the
    // machine's files until it is gone.
    zuvtest::PanelMachine machine;
    std::unique_ptr<BBBMatrix> output;
    bool initialised = false;
    std::vector<uint8_t> channels;
};

// ---------------------------------------------------------------- images

struct ImageCase {
    std::string name;
    int outputs, chain, w, h;
    std::function<void(Json::Value&)> adjust;
    int depth;
    float gamma;
    std::string interleave; // the decoder's wiring
    int interleaveWidth;
    bool byRow;
};

// Works in two passes. The first starts each case, sends one random frame, notes what the matrix
// should show and stores the image with its layout. The second compares the decoder's pixels with
// those notes, after applying orientation, inversion, gamma and depth.
TEST_F(BBBMatrixTest, DecodedImagesShowTheChannelDataAfterGamma) {
    const std::vector<ImageCase> cases = {
        { "two outputs of two 32x16 panels", 2, 2, 32, 16, [](Json::Value&) {}, 8, 2.2f, "none", 1, false },
        { "a sub-matrix, an upside-down panel and inverted data", 1, 2, 32, 16,
          [](Json::Value& c) {
              c["invertedData"] = 1;
              c["panels"][1]["orientation"] = "U";
              Json::Value sub;
              sub["enabled"] = 1;
              // The 64x16 matrix uses the channels up to 3072, so the sub-matrix starts at channel
              // 3073, counted from 1. At offset 30 and 8 wide it covers columns 30 to 37 and so
              // crosses the border between the two panels at column 32.
              sub["startChannel"] = 64 * 16 * 3 + 1; // the channels after the matrix
              sub["width"] = 8;
              sub["height"] = 4;
              sub["xOffset"] = 30;
              sub["yOffset"] = 3;
              c["subMatrices"].append(sub);
          },
          8, 2.2f, "none", 1, false },
        { "interleave 8 on scan 4, row by row at depth 10", 2, 1, 32, 16,
          [](Json::Value& c) {
              c["panelScan"] = 4;
              c["panelInterleave"] = "8";
              c["panelOutputOrder"] = true;
              c["panelColorDepth"] = 10;
              c["gamma"] = "1.8";
          },
          10, 1.8f, "simple", 8, true },
        { "zigzag on three outputs of 32x32 with scan 8", 3, 1, 32, 32,
          [](Json::Value& c) {
              c["panelScan"] = 8;
              c["panelInterleave"] = "4z";
          },
          8, 2.2f, "zigzag", 4, false },
        { "depth 6 shows the top bits", 1, 1, 32, 16,
          [](Json::Value& c) {
              c["panelColorDepth"] = 6;
              c["gamma"] = "1.0";
          },
          6, 1.0f, "none", 1, false },
    };
    // Every image is taken first and decoded in one python3 run.
    struct Taken {
        Json::Value config;
        std::vector<uint8_t> shown;
    };
    std::vector<Taken> taken;
    zuvtest::TempDir dir;
    std::string requests;
    unsigned seed = 1;
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value config = matrixConfig(c.outputs, c.chain, c.w, c.h);
        c.adjust(config);
        ASSERT_TRUE(init(config, c.depth)) << matrixWarnings();
        ASSERT_TRUE(machine.cores().waitForPanelFrames(MAIN_CORE, 1)); // the blank frame of the start

        const int matrixW = c.chain * c.w;
        const int matrixH = c.outputs * c.h;
        const size_t matrixBytes = (size_t)matrixW * matrixH * 3;
        // Fills the matrix and a further 8 * 4 * 3 = 96 channels, which are those of the
        // sub-matrix. Cases without one ignore them.
        fillRandom(matrixBytes + 8 * 4 * 3, seed++);
        // What the matrix shows: its channels with the sub-matrix pasted.
        std::vector<uint8_t> shown(channels.begin(), channels.begin() + matrixBytes);
        for (const Json::Value& sub : config["subMatrices"]) {
            const int start = sub["startChannel"].asInt() - 1;
            for (int y = 0; y < sub["height"].asInt(); ++y) {
                for (int x = 0; x < sub["width"].asInt(); ++x) {
                    const int mx = sub["xOffset"].asInt() + x;
                    const int my = sub["yOffset"].asInt() + y;
                    for (int k = 0; k < 3; ++k) {
                        // Reads from the untouched channel data and writes to the copy, so the
                        // expected picture does not depend on the output's own pasting.
                        shown[3 * (my * matrixW + mx) + k] = channels[start + 3 * (y * sub["width"].asInt() + x) + k];
                    }
                }
            }
        }
        const std::vector<uint8_t> image = sendFrame();
        // The double was told the size worked out by matrixFrameBytes; comparing it with the
        // output's own figure checks that the two formulas agree.
        ASSERT_EQ(image.size(), output->frameBytes());
        // Closed within the loop because the next case starts a new output on the same cores.
        // Clearing the flag keeps TearDown from closing it again.
        output->Close();
        initialised = false;
        machine.cores().playPanels(MAIN_CORE, 0);

        // The number is taken before the push_back at the end of the loop, so image n, layout n
        // and taken[n] belong to the same case.
        const std::string n = std::to_string(taken.size());
        zuvtest::writeFile(dir.file("image" + n), std::string(image.begin(), image.end()));
        Json::Value layout;
        layout["W"] = c.w;
        layout["H"] = c.h;
        // Without a configured scan the panels of these cases are 16 high, and 8 is half of that.
        // The 32 high case sets its scan itself.
        layout["S"] = config.isMember("panelScan") ? config["panelScan"].asInt() : 8;
        layout["D"] = c.depth;
        layout["L"] = c.chain;
        layout["byRow"] = c.byRow;
        layout["interleave"] = c.interleave;
        layout["I"] = c.interleaveWidth;
        layout["pinout"] = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
        for (const auto& [pin, number] : zuvtest::PanelTestPinNumbers()) {
            layout["gpio"][pin] = number;
        }
        // Panels are listed in the order of the configuration, and the comparison below pairs
        // answer n with panel n.
        for (const Json::Value& p : config["panels"]) {
            Json::Value entry;
            entry["output"] = p["outputNumber"];
            entry["chain"] = p["panelNumber"];
            layout["panels"].append(entry);
        }
        zuvtest::writeFile(dir.file("layout" + n), Json::writeString(Json::StreamWriterBuilder(), layout));
        // The first picture is also left in the build tree to look at.
        requests += "decode " + dir.file("image" + n) + " " + dir.file("layout" + n) +
                    (taken.empty() ? " " + zuvtest::buildDir() + "/tests/bbbmatrix-panels.png" : "") + "\n";
        taken.push_back({ config, shown });
    }
    zuvtest::writeFile(dir.file("requests"), requests);
    // The answers come back in the order of the requests, one for each case, which the size check
    // and the index t rely on.
    const Json::Value answers = zuvtest::PanelsReference("batch " + dir.file("requests"));
    ASSERT_EQ(answers.size(), cases.size());

    for (size_t t = 0; t < cases.size(); ++t) {
        const ImageCase& c = cases[t];
        SCOPED_TRACE(c.name);
        const Json::Value& config = taken[t].config;
        const std::vector<uint8_t>& shown = taken[t].shown;
        const Json::Value& decoded = answers[(Json::ArrayIndex)t];
        ASSERT_EQ(decoded.size(), config["panels"].size());
        const int matrixW = c.chain * c.w;
        const int matrixH = c.outputs * c.h;

        std::array<uint16_t, 256> gamma = PanelGammaTable(c.gamma, c.depth);
        for (uint16_t& v : gamma) {
            // Below depth 8 just the top bits are shown: at depth 6 a table value of 255 is
            // shifted by 2 and expected as 63. At depth 8 and above the shift is 0.
            v = (uint16_t)(v >> std::max(0, 8 - c.depth));
        }
        int lit = 0;
        for (Json::ArrayIndex n = 0; n < decoded.size(); ++n) {
            const Json::Value& p = config["panels"][n];
            const bool upsideDown = p["orientation"].asString() == "U";
            int mismatches = 0;
            for (int y = 0; y < c.h; ++y) {
                for (int x = 0; x < c.w; ++x) {
                    // An upside-down panel is turned by 180 degrees, so both axes are mirrored
                    // within the panel: x = 0 of a 32 wide panel reads its column 31.
                    const int mx = p["xOffset"].asInt() + (upsideDown ? c.w - 1 - x : x);
                    int my = p["yOffset"].asInt() + (upsideDown ? c.h - 1 - y : y);
                    // Inversion mirrors the rows of the whole matrix and not those of one panel,
                    // so it is applied after the panel's offset and orientation. With a height of
                    // 16, row 0 becomes row 15.
                    if (config["invertedData"].asInt()) {
                        my = matrixH - 1 - my;
                    }
                    const Json::Value& rgb = decoded[n][y * c.w + x];
                    for (int k = 0; k < 3; ++k) {
                        const int want = gamma[shown[3 * (my * matrixW + mx) + k]];
                        lit += want != 0;
                        // The counter is raised only for a wrong value, since && skips its right
                        // side otherwise. The first three mismatches of a panel are printed and
                        // the rest are just counted.
                        if (rgb[k].asInt() != want && ++mismatches < 4) {
                            ADD_FAILURE() << "panel " << n << " pixel " << x << "," << y << " colour " << k << ": "
                                          << rgb[k].asInt() << " instead of " << want;
                        }
                    }
                }
            }
            EXPECT_EQ(mismatches, 0) << "panel " << n;
        }
        // An image that is dark on both sides would match without proving anything, so at least
        // one expected value must be nonzero.
        EXPECT_GT(lit, 0);
    }
    // Bytes 1 to 3 of a PNG file spell its name, which shows that the decoder really wrote a
    // picture.
    EXPECT_EQ(zuvtest::readFile(zuvtest::buildDir() + "/tests/bbbmatrix-panels.png").substr(1, 3), "PNG");
}

// Lights just the right-hand panel and looks at the raw words. The data shifted out first travels
// furthest, so the panel at the end of the chain has to come first in a row. No frame is sent,
// since PrepData alone builds the image.
TEST_F(BBBMatrixTest, FarEndOfTheChainIsStoredFirst) {
    ASSERT_TRUE(init(matrixConfig(1, 2)));
    // Only the panel at chain position 1 (the right one) is lit.
    for (int y = 0; y < 16; ++y) {
        for (int x = 32; x < 64; ++x) {
            // Full red has all its bits set, so the red lines are expected to be high in whichever
            // plane is looked at.
            channels[3 * (y * 64 + x)] = 255;
        }
    }
    output->PrepData(channels.data());
    const uint32_t* image = output->image();
    // Each address row holds chain 1's 32 clocks, then chain 0's.
    const uint32_t rowWords = 4 * 2 * 32;
    for (uint32_t clock = 0; clock < 64; ++clock) {
        // Word 2 of the four is bank 2, which carries both red lines of the first output: r1 for
        // the upper half of the panel and r2 for the lower.
        const uint32_t bank2 = image[4 * clock + 2];
        if (clock < 32) {
            EXPECT_EQ(bank2 & (1u << 2), 1u << 2) << clock; // r1 of output 1
            EXPECT_EQ(bank2 & (1u << 4), 1u << 4) << clock; // r2
        } else {
            EXPECT_EQ(bank2, 0u) << clock;
        }
    }
    EXPECT_EQ(image[rowWords + 2] & (1u << 2), 1u << 2);
}

// ---------------------------------------------------------------- frame buffers

TEST(BBBMatrixBuffers, CountAndStrideForFrameSizes) {
    struct Case {
        uint32_t frame, offset, region, stride;
        int count;
    };
    const std::vector<Case> cases = {
        { 32768, 0, 0x400000, 40960, 8 },
        { 2097152, 0, 0x400000, 2105344, 1 },
        { 1048676, 0, 0x400000, 1056768, 3 },
        { 1048576, 3145728, 0x400000, 1056768, 0 },
        { 32768, 0x400000 - 40960, 0x400000, 40960, 0 }, // ends exactly at the region's end
        { 32768, 0x400000 - 40961, 0x400000, 40960, 1 },
        { 32768, 0x500000, 0x400000, 40960, 0 }, // beyond the region
        { 4000000000u, 0, 0x400000, 4000006144u, 0 },
    };
    for (const Case& c : cases) {
        const PanelFrameBuffers b = PanelFrameBufferLayout(c.frame, c.offset, c.region);
        EXPECT_EQ(b.stride, c.stride) << c.frame << " at " << c.offset;
        EXPECT_EQ(b.count, c.count) << c.frame << " at " << c.offset;
    }
}

// The blank image goes to buffer 0 and the following frames to 7, 6 and so on down to 0, then to 7
// again. PrepData already writes into the buffer that comes next, so SendData has no image to copy
// here.
TEST_F(BBBMatrixTest, BuffersRotateDownwardsAndPrepWritesTheNextOne) {
    ASSERT_TRUE(init(matrixConfig(1, 1)));
    ASSERT_EQ(output->frameBuffers().count, 8);
    const uint32_t stride = output->frameBuffers().stride;
    ASSERT_TRUE(machine.cores().waitForPanelFrames(MAIN_CORE, 1));
    EXPECT_EQ(machine.cores().panelFrames(MAIN_CORE)[0].address, MATRIX_DDR);

    channels[0] = 200;
    output->PrepData(channels.data());
    // With more than two buffers the image is already in the next one.
    const std::vector<uint8_t> next = readDdr(MATRIX_DDR + 7 * stride, output->frameBytes());
    EXPECT_EQ(0, memcmp(next.data(), output->image(), output->frameBytes()));
    output->SendData(channels.data());
    ASSERT_TRUE(machine.cores().waitForPanelFrames(MAIN_CORE, 2));
    for (int n = 0; n < 9; ++n) {
        sendFrame();
    }
    const auto frames = machine.cores().panelFrames(MAIN_CORE);
    // One blank frame from the start, one sent by hand and nine from the loop make eleven; the
    // addresses are compared from the second one on.
    ASSERT_EQ(frames.size(), 11u);
    const int expected[] = { 7, 6, 5, 4, 3, 2, 1, 0, 7, 6 };
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(frames[n + 1].address, MATRIX_DDR + expected[n] * stride) << n;
    }
}

// Covers the case in which preparing must not touch the other buffer. After PrepData that buffer
// is still blank, and the image appears in it with SendData.
TEST_F(BBBMatrixTest, WithTwoBuffersSendCopiesTheImage) {
    Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    // Room for exactly two buffers of 40960 bytes below the region's end.
    pinout["dataOffset"] = (MATRIX_DDR_SIZE - 2 * 40960 - 1024) / 1024;
    machine.installPinout("Pannix", Json::writeString(Json::StreamWriterBuilder(), pinout));
    ASSERT_TRUE(init(matrixConfig(1, 1)));
    ASSERT_EQ(output->frameBuffers().count, 2);
    const uint32_t first = MATRIX_DDR + pinout["dataOffset"].asUInt() * 1024;
    ASSERT_TRUE(machine.cores().waitForPanelFrames(MAIN_CORE, 1));
    EXPECT_EQ(machine.cores().panelFrames(MAIN_CORE)[0].address, first);

    channels[0] = 255;
    output->PrepData(channels.data());
    const std::vector<uint8_t> before = readDdr(first + 40960, output->frameBytes());
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](uint8_t b) { return b == 0; }));
    output->SendData(channels.data());
    ASSERT_TRUE(machine.cores().waitForPanelFrames(MAIN_CORE, 2));
    const auto frame = machine.cores().panelFrames(MAIN_CORE)[1];
    EXPECT_EQ(frame.address, first + 40960);
    EXPECT_EQ(0, memcmp(frame.image.data(), output->image(), output->frameBytes()));
}

TEST_F(BBBMatrixTest, ImageThatLeavesNoWholeBufferIsRefused) {
    Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    // An offset of 4095 * 1024 leaves 1024 bytes of the 4 MiB region, far less than one stride of
    // 40960.
    pinout["dataOffset"] = 4095;
    machine.installPinout("Pannix", Json::writeString(Json::StreamWriterBuilder(), pinout));
    EXPECT_FALSE(init(matrixConfig(1, 1)));
    EXPECT_NE(matrixWarnings().find("does not fit the PRU's DDR region"), std::string::npos) << matrixWarnings();
    // The double reports the halt with a delay, so it is polled for. No frame may have been taken
    // before that, not even the blank one.
    EXPECT_TRUE(zuvtest::waitFor([&] { return machine.cores().halted(MAIN_CORE); }));
    EXPECT_TRUE(machine.cores().panelFrames(MAIN_CORE).empty());
}

// ---------------------------------------------------------------- start and stop

TEST_F(BBBMatrixTest, StartsBothCoresAndStopsThemWithTheStopCommand) {
    ASSERT_TRUE(init(matrixConfig(2, 2)));
    EXPECT_TRUE(machine.cores().waitForStarts(0, 1));
    EXPECT_TRUE(machine.cores().waitForStarts(1, 1));
    EXPECT_EQ(output->GetOutputType(), "BBB Panels");
    EXPECT_EQ(output->GetChannelCount(), 64u * 32 * 3);
    const std::string header = machine.seenHeader("PanelPinConfiguration.hp");
    EXPECT_NE(header.find("#define r11_gpio 2\n#define r11_pin  2\n"), std::string::npos) << header;
    const std::string args = compileArguments();
    // The build tree's path must not turn up in the command, which shows that the script of the
    // installed tree is used.
    EXPECT_EQ(args.find(zuvtest::buildDir()), std::string::npos);
    EXPECT_NE(args.find("/src/pru/compileMatrix.sh -DRUNNING_ON_PRU1 -DRUNNING_ON_PRU=1 -DOUTPUTS=2 -DROWS=8 -DBITS=8 "
                        "-DROW_LEN=64 -DBRIGHTNESS8="),
              std::string::npos)
        << args;

    output->Close();
    initialised = false;
    // The double reads the command on its next poll, which a busy machine may delay.
    EXPECT_TRUE(zuvtest::waitFor([&] { return machine.cores().panelStopRequested(MAIN_CORE); }));
    EXPECT_TRUE(zuvtest::waitFor([&] { return machine.cores().halted(0) && machine.cores().halted(1); }));
}

// Fakes the counters of the PRU program and places a named pipe at the path of the statistics
// file. Opening a pipe for writing blocks until someone reads, so frames prepared on a thread that
// writes the file itself would hang. The text is then checked against the faked numbers.
TEST_F(BBBMatrixTest, StatisticsReachTheirFileWithoutTheOutputThreadWaitingOnIt) {
    // Line 0 (two characters at least) switches statistics on; line 1 sets
    // the times of the first plane.
    mkdir(machine.media.file("config").c_str(), 0755);
    zuvtest::writeFile(machine.media.file("config/ledscape_dimming"), "01\nA0 B0\n");
    ASSERT_TRUE(init(matrixConfig(1, 1)));
    // What the program counted: record n holds 0x100 + n, 0x200 + n, 0x300 + n.
    {
        const int fd = open(machine.root.file("/dev/mem").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (uint32_t n = 0; n < 64; ++n) {
            const uint32_t words[3] = { 0x100 + n, 0x200 + n, 0x300 + n };
            // A record is three 32-bit words, 12 bytes, and the first lies at offset 28 of the
            // data RAM. The 64 records are 8 rows of 8 planes.
            EXPECT_EQ(pwrite(fd, words, sizeof(words), (off_t)(zuvtest::PruDouble::dataRam(MAIN_CORE) + 28 + 12 * n)),
                      (ssize_t)sizeof(words));
        }
        close(fd);
    }
    // A reader that never comes: opening this for writing would wait for
    // one for ever.
    const std::string stats = machine.root.file("/tmp/framerates.txt");
    ASSERT_EQ(mkfifo(stats.c_str(), 0644), 0);
    std::atomic<bool> prepared{ false };
    // Frames are prepared on a second thread so that a blocked one is noticed by the timeout
    // instead of stopping the whole test.
    std::thread outputThread([&] {
        for (int i = 0; i < 20; ++i) {
            output->PrepData(channels.data());
        }
        prepared = true;
    });
    const bool returned = zuvtest::waitFor([&] { return prepared.load(); }, std::chrono::seconds(30));
    if (!returned) {
        // Lets the stuck frame go, so the test can end.
        const int reader = open(stats.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_TRUE(zuvtest::waitFor([&] { return prepared.load(); }, std::chrono::seconds(30)));
        close(reader);
    }
    outputThread.join();
    EXPECT_TRUE(returned) << "the output thread waited on the statistics file";

    std::string text;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            struct stat st {};
            // Reads just when the path has become a regular file. As long as it is still the pipe,
            // a read could block this thread, so the text stays empty and the poll goes on.
            text = stat(stats.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? zuvtest::readFile(stats) : "";
            return !text.empty();
        },
        std::chrono::seconds(30)));
    // Eight planes, then the 8 rows x 8 planes of records, then the average.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8 + 64 + 1) << text;
    EXPECT_EQ(text.rfind("DV: 8          A0         B0\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nr 0  b 8:        100        200        300\n"), std::string::npos) << text;
    // Row 7 with plane 1 is the last record, n = 63 = 0x3F, hence 13F, 23F and 33F; row 0 with
    // plane 8 above is record 0.
    EXPECT_NE(text.find("\nr 7  b 1:        13F        23F        33F\n"), std::string::npos) << text;
    // The first words run from 0x100 to 0x13F; their mean is 0x11F and a half, printed without the
    // fraction.
    const std::string last = "Average Per Row/Bit:        11F\n";
    // The length is compared first because substr with a start beyond the end would throw; a text
    // that is too short is then shown whole.
    EXPECT_EQ(text.size() > last.size() ? text.substr(text.size() - last.size()) : text, last);
}

// Panels use both cores unless the board drives them from one: a core that
// another PRU output holds refuses the panels before any pin or program is
// touched, and the panels hold theirs until they are closed.
TEST_F(BBBMatrixTest, CoresHeldByAnotherOutputRefuseThePanelsAndTheirOwnAreFreedOnClose) {
    {
        // The claim lasts until the end of this block. It covers core 0 alone, yet the panels need
        // both, and after the refusal core 1 must not be left claimed either.
        PRUCoreClaim other = PRUCoreClaim::Claim(0, "BBBSerial");
        ASSERT_TRUE(other);
        EXPECT_FALSE(init(matrixConfig(1, 1)));
        EXPECT_NE(matrixWarnings().find("already runs the program of BBBSerial"), std::string::npos)
            << matrixWarnings();
        EXPECT_TRUE(machine.cores().starts(0).empty());
        EXPECT_TRUE(machine.cores().starts(1).empty());
        EXPECT_EQ(PRUCoreClaim::Holder(1), "");
    }
    forgetMatrixWarnings();
    ASSERT_TRUE(init(matrixConfig(1, 1)));
    EXPECT_EQ(PRUCoreClaim::Holder(0), "BBBMatrix");
    EXPECT_EQ(PRUCoreClaim::Holder(1), "BBBMatrix");
    output->Close();
    initialised = false;
    EXPECT_EQ(PRUCoreClaim::Holder(0), "");
    EXPECT_EQ(PRUCoreClaim::Holder(1), "");
}

// A pinout with singlePRU set builds with the SINGLEPRU option and leaves core 0 unstarted, while
// the image still goes through the main core.
TEST_F(BBBMatrixTest, SinglePruBoardStartsOnlyItsCore) {
    Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    pinout["singlePRU"] = true;
    machine.installPinout("Pannix", Json::writeString(Json::StreamWriterBuilder(), pinout));
    machine.panelScript(0, false);
    ASSERT_TRUE(init(matrixConfig(1, 1)));
    EXPECT_TRUE(machine.cores().waitForStarts(MAIN_CORE, 1));
    EXPECT_TRUE(machine.cores().starts(0).empty());
    EXPECT_NE(compileArguments().find(" -DSINGLEPRU "), std::string::npos);
}

TEST_F(BBBMatrixTest, FailedBuildLeavesTheCoresAlone) {
    // Makes the build fail. Neither core may then be started, since there is no program to load.
    machine.panelScript(1);
    EXPECT_FALSE(init(matrixConfig(1, 1)));
    EXPECT_NE(matrixWarnings().find("BBBMatrix: Could not start PRU"), std::string::npos) << matrixWarnings();
    EXPECT_TRUE(machine.cores().starts(0).empty());
    EXPECT_TRUE(machine.cores().starts(1).empty());
}

// A start that fails after the pins were switched over to the panels (the
// build, or the image that does not fit the DDR region once the cores run)
// hands every pin back in its default function, as Close does.
TEST_F(BBBMatrixTest, FailedStartHandsItsPinsBack) {
    const Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    std::vector<std::string> pins;
    for (const Json::Value& control : pinout["controls"]) {
        // Entries of the controls list that are not objects carry no pin and are passed over.
        if (control.isObject()) {
            pins.push_back(control["pin"].asString());
        }
    }
    for (const Json::Value& out : pinout["outputs"]) {
        for (const std::string& colour : out["pins"].getMemberNames()) {
            pins.push_back(out["pins"][colour].asString());
        }
    }
    auto stateOf = [&](std::string pin) {
        // The pinout writes P8-07 while the pin's directory uses P8_07. The parameter is a copy,
        // so the caller's name keeps its dash.
        pin[2] = '_';
        return "/sys/devices/platform/ocp/ocp:" + pin + "_pinmux/state";
    };
    struct Case {
        std::string name;
        std::function<void()> breakIt;
        std::string warning;
    };
    const Case cases[] = {
        { "the build fails", [&] { machine.panelScript(1); }, "BBBMatrix: Could not start PRU" },
        { "the image does not fit",
          [&] {
              Json::Value tight = pinout;
              tight["dataOffset"] = 4095;
              machine.installPinout("Pannix", Json::writeString(Json::StreamWriterBuilder(), tight));
          },
          "does not fit the PRU's DDR region" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case broke, as the machine is shared by both.
        machine.installPinout("Pannix", Json::writeString(Json::StreamWriterBuilder(), pinout));
        machine.panelScript();
        for (const std::string& pin : pins) {
            machine.root.write(stateOf(pin), "default\n");
        }
        // Started, the panels hold their pins.
        ASSERT_TRUE(init(matrixConfig(3, 1)));
        // Two samples show that the pins really left their default state, without which the check
        // after Close would prove nothing. P8-07 is driven as plain GPIO, P8-11 by the PRU.
        EXPECT_EQ(machine.root.read(stateOf("P8-07")), "gpio\n");
        EXPECT_EQ(machine.root.read(stateOf("P8-11")), "pruout\n");
        output->Close();
        initialised = false;
        for (const std::string& pin : pins) {
            EXPECT_EQ(machine.root.read(stateOf(pin)), "default\n") << "after Close: " << pin;
        }

        // Counted after the successful start, so the comparison below sees the build of the
        // failing one alone.
        const size_t builds = machine.compileRuns().size();
        forgetMatrixWarnings();
        c.breakIt();
        EXPECT_FALSE(init(matrixConfig(3, 1)));
        EXPECT_NE(matrixWarnings().find(c.warning), std::string::npos) << matrixWarnings();
        // The program was built for the pins, so they had been switched over.
        EXPECT_EQ(machine.compileRuns().size(), builds + 1);
        for (const std::string& pin : pins) {
            EXPECT_EQ(machine.root.read(stateOf(pin)), "default\n") << pin;
        }
    }
}

// A PRU program built for output-enable on a PWM pin publishes its period;
// the on-times follow from it. No board pin takes this road (see the pin
// header), so it is driven here directly.
TEST_F(BBBMatrixTest, PwmPeriodIsAwaitedWithABound) {
    machine.cores().playPanels(0, 0, 0x1F40);
    BBBPru pru(0);
    ASSERT_TRUE(pru.isMapped());
    // Cleared before the program runs, so that a period found afterwards was published by it.
    memset(pru.dataRam, 0, 32);
    // The program the compile script stand-in copies.
    ASSERT_EQ(pru.run(machine.scratch.file("program.out")), 0);
    EXPECT_EQ(WaitForPanelPWMPeriod(pru.dataRam, std::chrono::seconds(10)), 0x1F40);
    WritePanelPWMOnTimes(pru.dataRam, 0x1F40, 5);
    for (int k = 0; k < 8; ++k) {
        uint16_t v;
        // The on-times are 16-bit values stored downwards from offset 26, each half the one
        // before. A period of 0x1F40 = 8000 at brightness 5 of 10 gives 4000 at offset 26, 2000 at
        // 24, and finally 4000 >> 7 = 31 at offset 12.
        memcpy(&v, pru.dataRam + 26 - 2 * k, 2);
        EXPECT_EQ(v, (0x1F40 * 5 / 10) >> k) << k;
    }
    pru.stop();

    // A program that never publishes one: the wait ends.
    uint8_t silent[32] = {};
    // Nothing ever writes to this buffer, so the call can end only through its time limit, and 0
    // reports that no period came.
    EXPECT_EQ(WaitForPanelPWMPeriod(silent, std::chrono::milliseconds(50)), 0);
}

// ---------------------------------------------------------------- bad input

TEST_F(BBBMatrixTest, BadInputIsWarnedAboutAndSkippedOrRefused) {
    struct Case {
        std::string name;
        std::function<void(Json::Value&)> adjust;
        bool starts;
        std::string warning;
    };
    const std::vector<Case> cases = {
        { "panels too wide", [](Json::Value& c) { c["panelWidth"] = 200; }, false,
          "BBBMatrix: Panels of 200x16 cannot be driven" },
        { "odd panel height", [](Json::Value& c) { c["panelHeight"] = 15; }, false,
          "BBBMatrix: Panels of 32x15 cannot be driven" },
        { "scan that does not divide the panel", [](Json::Value& c) { c["panelScan"] = 3; }, false,
          "BBBMatrix: Panels of 32x16 with scan 3 cannot be driven" },
        { "the 25th panel of an output",
          [](Json::Value& c) {
              // Together with the panel already there this makes 25. Positions 0 to 15 can be
              // driven, and the first one too many is number 16, which the warning names.
              for (int n = 1; n < 25; ++n) {
                  c["panels"].append(matrixPanel(0, n, 32, 16));
              }
          },
          true, "is number 16 in its chain, chains hold panels 0 to 15; skipped" },
        { "a ninth output", [](Json::Value& c) { c["panels"].append(matrixPanel(8, 0, 32, 16)); }, true,
          "is on output 8, outputs are 0 to 7; skipped" },
        { "two panels in one place", [](Json::Value& c) { c["panels"].append(matrixPanel(0, 0, 32, 16)); }, true,
          "takes the place of another panel on output 0; skipped" },
        { "unknown interleave text",
          [](Json::Value& c) {
              c["panelScan"] = 4;
              c["panelInterleave"] = "8x";
          },
          true, "BBBMatrix: Unknown panel interleave '8x', using 8" },
        { "interleave wider than the panel's share",
          [](Json::Value& c) {
              c["panelScan"] = 4;
              c["panelInterleave"] = "64";
          },
          false, "BBBMatrix: Panel interleave 64 does not fit 32x16 panels with scan 4" },
        { "no panels", [](Json::Value& c) { c["panels"] = "many"; }, false, "BBBMatrix: No panels configured" },
        { "a panel that is not an object", [](Json::Value& c) { c["panels"].append(7); }, true,
          "BBBMatrix: Panel 7 is not an object, skipped" },
        { "a sub-matrix as large as int allows",
          [](Json::Value& c) {
              // Width times height times three is about 1.4e19, more than a signed 64-bit number
              // can hold, so the size has to be judged without trusting a plain product.
              c["subMatrices"] = zuvtest::parseJson(R"([{"enabled": 1, "startChannel": 1, "width": 2147483647,
                  "height": 2147483647, "xOffset": -5, "yOffset": -5}])");
          },
          true, "skipped: a block of 2147483647x2147483647 pixels does not fit in the channel data" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgotten per case, as the search below would otherwise also find messages of an earlier
        // one.
        forgetMatrixWarnings();
        Json::Value config = matrixConfig(1, 1);
        c.adjust(config);
        EXPECT_EQ(init(config), c.starts);
        EXPECT_NE(matrixWarnings().find(c.warning), std::string::npos) << matrixWarnings();
        if (initialised) {
            // What stays is driven within its image.
            sendFrame();
            output->Close();
            initialised = false;
        }
    }
}

// A negative depth stands for its absolute value: -10 is used as 10 and -7 as 7. The values 14 and
// 5 are replaced by 8. The blank row option appears for -10 with row order and not for -7 without
// it.
TEST_F(BBBMatrixTest, OutOfRangeNumbersTakeTheirDefaults) {
    struct Case {
        int depthIn;
        bool byRow;
        int depth;
        bool blankRow;
    };
    const std::vector<Case> cases = {
        { -10, true, 10, true },
        { 14, false, 8, false },
        { 5, false, 8, false },
        { -7, false, 7, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depthIn);
        Json::Value config = matrixConfig(1, 1, 0, 0);
        config["panelColorDepth"] = c.depthIn;
        config["panelOutputOrder"] = c.byRow;
        config["brightness"] = 0;
        // The double is given the depth that should result, not the configured one, so the image
        // size it expects matches what the output makes.
        ASSERT_TRUE(init(config, c.depth));
        EXPECT_EQ(output->colorDepth(), c.depth);
        const std::string args = compileArguments();
        EXPECT_NE(args.find(" -DBITS=" + std::to_string(c.depth) + " "), std::string::npos) << args;
        EXPECT_EQ(args.find("-DOUTPUTBLANKROW") != std::string::npos, c.blankRow) << args;
        // Panel size 0 stands for 32x16.
        EXPECT_NE(args.find("-DROW_LEN=32 "), std::string::npos) << args;
        output->Close();
        initialised = false;
    }
}

// A pinout file that is absent and one that does not parse give different warnings, and in both
// cases Init stops before anything is compiled.
TEST_F(BBBMatrixTest, MissingOrUnreadablePinoutFailsTheOutput) {
    machine.root.remove("/opt/zuv/capes/bbb/panels/Pannix.json");
    EXPECT_FALSE(init(matrixConfig(1, 1)));
    EXPECT_NE(matrixWarnings().find("BBBMatrix: No output pin configuration for Pannix\n"), std::string::npos)
        << matrixWarnings();
    forgetMatrixWarnings();
    machine.installPinout("Pannix", "{ not json");
    EXPECT_FALSE(init(matrixConfig(1, 1)));
    EXPECT_NE(matrixWarnings().find("BBBMatrix: Could not read pin configuration for Pannix\n"), std::string::npos)
        << matrixWarnings();
    EXPECT_TRUE(machine.compileRuns().empty());
}

TEST_F(BBBMatrixTest, PanelsOnOutputsTheBoardLacksAreNotShown) {
    Json::Value pinout = zuvtest::parseJson(zuvtest::PanelTestPinoutText());
    // Leaves the board with one output while two are configured. The output starts with the one it
    // has, warns about the other and must still take a frame whose channel data covers both.
    pinout["outputs"].resize(1);
    machine.installPinout("Pannix", Json::writeString(Json::StreamWriterBuilder(), pinout));
    ASSERT_TRUE(init(matrixConfig(2, 1)));
    EXPECT_NE(matrixWarnings().find("Panels on output 2 and above are not shown"), std::string::npos)
        << matrixWarnings();
    EXPECT_NE(compileArguments().find(" -DOUTPUTS=1 "), std::string::npos);
    fillRandom(64 * 16 * 3, 9);
    sendFrame();
}

// ---------------------------------------------------------------- overlay model

// Models known by name only; records what the output adds.
class PanelRecordedModels : public AutoOverlayModels {
public:
    bool autoCreateEnabled() const noexcept override { return enabled; }
    void addAutoOverlayModel(const std::string& name, uint32_t startChannel, uint32_t channelCount,
                             uint32_t channelsPerNode, const std::string& orientation, const std::string& startCorner,
                             uint32_t stringCount, uint32_t strandsPerString) override {
        // Puts the arguments into one line of text, so the test can compare complete calls as
        // strings. The name counts as taken from then on.
        added.push_back(name + " " + std::to_string(startChannel) + " " + std::to_string(channelCount) + " " +
                        std::to_string(channelsPerNode) + " " + orientation + " " + startCorner + " " +
                        std::to_string(stringCount) + " " + std::to_string(strandsPerString));
        taken.insert(name);
    }
    OverlayModel* addModel(Json::Value) override { return nullptr; }
    OverlayModel* getModel(const std::string& name) override {
        // The pointer only says that the name exists. It does not point to a real OverlayModel and
        // must not be used for anything but a comparison with null.
        return taken.count(name) ? reinterpret_cast<OverlayModel*>(this) : nullptr;
    }

    bool enabled = true;
    std::set<std::string> taken;
    std::vector<std::string> added;
};

// Starts the output three times. As "LED Panels" is already taken, the first model becomes "LED
// Panels-1"; the second uses the description and starts at the bottom left because of the
// inversion; the third adds nothing, as automatic models are switched off.
TEST_F(BBBMatrixTest, AddsANumberedLedPanelsModelOverItsChannels) {
    PanelRecordedModels models;
    AutoOverlayModels& before = TheAutoOverlayModels();
    SetAutoOverlayModels(&models);
    models.taken = { "LED Panels" };

    Json::Value config = matrixConfig(2, 2);
    // Channel 101, counted from 1, is recorded as 100. The 64x32 matrix has 64 * 32 * 3 = 6144
    // channels, with one string for each of its 32 rows.
    config["startChannel"] = 101;
    ASSERT_TRUE(init(config));
    output->Close();
    initialised = false;
    config["invertedData"] = 1;
    config["description"] = "Wall";
    ASSERT_TRUE(init(config));
    output->Close();
    initialised = false;
    models.enabled = false;
    ASSERT_TRUE(init(config));
    // The registered object is a local variable, so the previous one has to be put back before it
    // goes out of scope.
    SetAutoOverlayModels(&before);
    EXPECT_EQ(models.added,
              (std::vector<std::string>{ "LED Panels-1 100 6144 3 H TL 32 1", "Wall 100 6144 3 H BL 32 1" }));
}

// ---------------------------------------------------------------- plug-in names

TEST(BBBMatrixPlugin, BothLibraryNamesGiveThePanelOutput) {
    for (const char* name : { "libzuv-co-BBBMatrix.so", "libzuv-co-matrix-BBBMatrix.so" }) {
        SCOPED_TRACE(name);
        // RTLD_NOW resolves the library's functions at once, so a missing one fails here with a
        // message. The handle is never closed, as the objects created below run code from the
        // library until they are destroyed.
        void* handle = dlopen((zuvtest::buildDir() + "/src/" + name).c_str(), RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto create = reinterpret_cast<ZUVPlugins::Plugin* (*)()>(dlsym(handle, "createPlugin"));
        ASSERT_NE(create, nullptr);
        std::unique_ptr<ZUVPlugins::Plugin> plugin(create());
        EXPECT_EQ(plugin->getName(), "BBBMatrix");
        auto* outputs = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(plugin.get());
        ASSERT_NE(outputs, nullptr);
        // Declared after the plug-in and therefore destroyed before it.
        std::unique_ptr<ChannelOutput> made(outputs->createChannelOutput(0, 0));
        EXPECT_EQ(made->GetOutputType(), "BBB Panels");
    }
}

} // namespace
