// The demo's preview page in headless Chromium, connected to a real zuvd
// that plays a known sequence through the HTTP preview in its own network
// namespace: the screenshot shows the sequence's colours at the pixels of
// the demo's pixel map.
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VSEQFile.h"
#include "integration/DaemonHarness.h"
#include "support/CurlClient.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

constexpr int PIXELS = 50;
constexpr int SCALE = 8; // the page's default screen pixels per map unit

struct MapPixel {
    int x, y, channel;
};

// The demo's pixel map: its header and RGB pixels.
bool readMap(const std::string& path, int& width, int& height, std::vector<MapPixel>& pixels) {
    std::ifstream in(path);
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        MapPixel p{};
        int cpn = 0;
        char color[8] = {};
        if (!header) {
            header = sscanf(line.c_str(), "%d,%d", &width, &height) == 2;
        } else if (sscanf(line.c_str(), "%d,%d,%d,%d,%7s", &p.x, &p.y, &p.channel, &cpn, color) == 5 && cpn == 3 &&
                   std::string(color) == "RGB") {
            pixels.push_back(p);
        } else {
            return false;
        }
    }
    return header;
}

// The colour the sequence gives pixel i: all different, none black.
std::array<int, 3> sequenceColour(int i) {
    return { 255 - 5 * i, 40 + 4 * i, i % 2 ? 230 : 20 };
}

// What the page draws for it: 6 bits a component, stretched back to 8.
std::array<int, 3> shown(std::array<int, 3> c) {
    for (int& v : c) {
        v >>= 2;
        v = (v << 2) | (v >> 4);
    }
    return c;
}

// A picture in binary PPM, as GraphicsMagick converts it.
struct Picture {
    int width = 0;
    int height = 0;
    std::string pixels;
    std::array<int, 3> at(int x, int y) const {
        const size_t i = 3 * (static_cast<size_t>(y) * width + x);
        return { (unsigned char)pixels[i], (unsigned char)pixels[i + 1], (unsigned char)pixels[i + 2] };
    }
};

bool readPpm(const std::string& data, Picture& picture) {
    std::istringstream in(data);
    std::string magic;
    int maxValue = 0;
    in >> magic >> picture.width >> picture.height >> maxValue;
    in.get();
    if (magic != "P6" || maxValue != 255 || picture.width <= 0 || picture.height <= 0) {
        return false;
    }
    picture.pixels.assign(std::istreambuf_iterator<char>(in), {});
    return picture.pixels.size() == 3u * picture.width * picture.height;
}

bool near(const std::array<int, 3>& a, const std::array<int, 3>& b) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > 2) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(PreviewInBrowser, DemoPageShowsThePlayingSequenceAtTheMappedPixels) {
    int width = 0;
    int height = 0;
    std::vector<MapPixel> map;
    const std::string mapFile = zuvtest::sourceDir() + "/demo/virtualdisplaymap";
    ASSERT_TRUE(readMap(mapFile, width, height, map));
    ASSERT_EQ(map.size(), static_cast<size_t>(PIXELS));

    DaemonHarness d;
    std::filesystem::copy_file(mapFile, d.mediaDir() + "/config/virtualdisplaymap");
    zuvtest::writeFile(d.mediaDir() + "/config/co-other.json",
                       R"({"channelOutputs":[{"type":"HTTPVirtualDisplay","enabled":1,"startChannel":1,)"
                       R"("channelCount":150}]})");
    {
        // A minute of one still picture.
        std::unique_ptr<VSEQFile> file(
            VSEQFile::createVSEQFile(d.mediaDir() + "/sequences/still.vseq", 2, VSEQFile::CompressionType::none, 1));
        ASSERT_TRUE(file);
        file->setNumFrames(2400);
        file->setChannelCount(3 * PIXELS);
        file->setStepTime(25);
        file->writeHeader();
        std::vector<unsigned char> data(3 * PIXELS);
        for (const MapPixel& p : map) {
            const auto c = sequenceColour(p.channel / 3);
            for (int k = 0; k < 3; ++k) {
                data[p.channel + k] = static_cast<unsigned char>(c[k]);
            }
        }
        for (uint32_t f = 0; f < 2400; ++f) {
            file->addFrame(f, data.data());
        }
        file->finalize();
    }
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    EXPECT_EQ(d.command("StartSequence,still.vseq,0"), "");

    // The page as a user opens it, from the file, with its defaults.
    zuvtest::TempDir dir;
    const std::string shot = dir.file("shot.png");
    const int viewWidth = width * SCALE;
    const int viewHeight = height * SCALE + 40;
    int status = -1;
    const std::string log = zuvtest::runProgram({ "nsenter", "-t", std::to_string(d.pid()), "-n", "python3",
                                                  zuvtest::sourceDir() + "/tests/support/browser_shot.py",
                                                  "file://" + zuvtest::sourceDir() + "/demo/preview.html", shot,
                                                  std::to_string(viewWidth), std::to_string(viewHeight),
                                                  "document.getElementById('status').dataset.lit === '50'", "60" },
                                                &status);
    ASSERT_EQ(status, 0) << log << d.output() << d.errors();

    Picture picture;
    ASSERT_TRUE(readPpm(zuvtest::runProgram({ "gm", "convert", shot, "ppm:-" }), picture));
    ASSERT_EQ(picture.width, viewWidth);
    for (const MapPixel& p : map) {
        // The stream's y counts from the top: preview height less the map's y.
        const int x = (p.x * 2 + 1) * SCALE / 2;
        const int y = ((height - p.y) * 2 - 1) * SCALE / 2;
        const auto expected = shown(sequenceColour(p.channel / 3));
        const auto got = picture.at(x, y);
        EXPECT_TRUE(near(got, expected)) << "pixel at channel " << p.channel + 1 << " (" << x << ", " << y
                                         << "): " << got[0] << "," << got[1] << "," << got[2] << " instead of "
                                         << expected[0] << "," << expected[1] << "," << expected[2];
    }
    // Inside the ring nothing is drawn.
    EXPECT_EQ(picture.at(viewWidth / 2, height * SCALE / 2), (std::array<int, 3>{ 0, 0, 0 }));

    // The preview's server and threads go with an orderly stop.
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
}
