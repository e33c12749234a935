// The outputs that draw into overlay models in a real zuvd in a network
// namespace of its own: fixed channel values set over HTTP go through a
// frame-buffer matrix, model pixel strings and a preview display into
// "Channel" models, read back over "/overlays"; outputs whose model does not
// exist are skipped with a warning while the others keep running.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;

namespace {

using namespace std::chrono_literals;

// "Mat" 2 x 2, "Rows" 4 x 3 and "Preview" 8 x 4, away from channels 1-12
// that the outputs read.
const char* OUTPUT_MODELS = R"({"models":[
    {"Name":"Mat","Type":"Channel","StartChannel":101,"ChannelCount":12,"StringCount":2,
     "StrandsPerString":1,"Orientation":"horizontal","StartCorner":"TL"},
    {"Name":"Rows","Type":"Channel","StartChannel":201,"ChannelCount":36,"StringCount":3,
     "StrandsPerString":1,"Orientation":"horizontal","StartCorner":"TL"},
    {"Name":"Preview","Type":"Channel","StartChannel":301,"ChannelCount":96,"StringCount":4,
     "StrandsPerString":1,"Orientation":"horizontal","StartCorner":"TL"}]})";

std::string port(const std::string& members) {
    return R"({"virtualStrings":[{"brightness":100,"gamma":"1.0",)" + members + "}]}";
}

std::string outputsConfig() {
    const std::string head = R"("enabled":1,"startChannel":1,"channelCount":12,)";
    return R"({"channelOutputs":[)"
           R"({"type":"FBMatrix",)" +
           head +
           R"("modelName":"Mat","invert":1},)"
           R"({"type":"ModelPixelStrings",)" +
           head + R"("modelName":"Rows","outputs":[)" + port(R"("startChannel":0,"pixelCount":2,"colorOrder":"RGB")") +
           "," +
           // Too long for a row of four: dropped, the next string moves up.
           port(R"("startChannel":0,"pixelCount":5,"colorOrder":"RGB")") + "," +
           port(R"("startChannel":6,"pixelCount":1,"colorOrder":"GRB")") + "," +
           port(R"("startChannel":9,"pixelCount":1,"colorOrder":"RGB")") + "," +
           // No fourth row.
           port(R"("startChannel":0,"pixelCount":1,"colorOrder":"RGB")") + "]}," + R"({"type":"VirtualDisplay",)" +
           head +
           R"("modelName":"Preview","pixelSize":2},)"
           R"({"type":"VirtualDisplay",)" +
           head +
           R"("device":"/dev/fbtest","width":16,"height":8},)"
           R"({"type":"ModelPixelStrings",)" +
           head +
           R"("modelName":"Ghost","outputs":[]},)"
           R"({"type":"FBMatrix",)" +
           head + R"("modelName":"Ghost"}]})";
}

class OverlayOutputsDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        zuvtest::writeFile(d.mediaDir() + "/config/model-overlays.json", OUTPUT_MODELS);
        zuvtest::writeFile(d.mediaDir() + "/config/co-other.json", outputsConfig());
        // Map y grows upwards: map (1, 1) is display row 2.
        zuvtest::writeFile(d.mediaDir() + "/config/virtualdisplaymap", "8,4\n1,1,0,3,RGB\n6,2,3,3,#102030\n");
        // Frame-buffer models show on displays in memory.
        d.setSetting("framebufferMemoryDevice", "1");
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }
    void TearDown() override {
        if (d.running()) {
            EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
        }
    }

    std::vector<int> data(const std::string& model) {
        std::string body;
        std::vector<int> values;
        if (d.http("GET", "/overlays/model/" + model + "/data", body) == 200) {
            const Json::Value answer = parseJson(body);
            for (const Json::Value& v : answer["data"]) {
                values.push_back(v.asInt());
            }
        }
        return values;
    }
    bool waitForData(const std::string& model, const std::vector<int>& expected) {
        return zuvtest::waitFor([&] { return data(model) == expected; }, 20s, 50ms);
    }

    DaemonHarness d;
};

} // namespace

TEST_F(OverlayOutputsDaemon, ChannelValuesReachTheModelsThroughTheOutputs) {
    // Channels 1-12 hold 10, 20, ... 120.
    for (int ch = 1; ch <= 12; ++ch) {
        std::string body;
        const std::string range = std::to_string(ch) + "-" + std::to_string(ch);
        ASSERT_EQ(d.http("PUT", "/overlays/range/" + range + "/" + std::to_string(ch * 10), body), 200) << body;
    }

    // Inverted: the first channel row is the bottom row.
    EXPECT_TRUE(waitForData("Mat", { 70, 80, 90, 100, 110, 120, 10, 20, 30, 40, 50, 60 }))
        << testing::PrintToString(data("Mat"));

    std::vector<int> rows(36, 0);
    const std::vector<int> row0 = { 10, 20, 30, 40, 50, 60 };
    std::copy(row0.begin(), row0.end(), rows.begin());
    const std::vector<int> row1 = { 80, 70, 90 }; // GRB
    std::copy(row1.begin(), row1.end(), rows.begin() + 12);
    const std::vector<int> row2 = { 100, 110, 120 };
    std::copy(row2.begin(), row2.end(), rows.begin() + 24);
    EXPECT_TRUE(waitForData("Rows", rows)) << testing::PrintToString(data("Rows"));

    // Pixel size 2: each pixel in full, its neighbours at 3/4.
    std::vector<int> preview(96, 0);
    const auto put = [&](int x, int y, std::vector<int> rgb) {
        std::copy(rgb.begin(), rgb.end(), preview.begin() + (y * 8 + x) * 3);
    };
    put(1, 2, { 10, 20, 30 });
    for (auto [x, y] : { std::pair{ 1, 3 }, { 1, 1 }, { 0, 2 }, { 2, 2 } }) {
        put(x, y, { 6, 15, 21 });
    }
    put(6, 1, { 16, 32, 48 });
    for (auto [x, y] : { std::pair{ 6, 2 }, { 6, 0 }, { 5, 1 }, { 7, 1 } }) {
        put(x, y, { 12, 24, 36 });
    }
    EXPECT_TRUE(waitForData("Preview", preview)) << testing::PrintToString(data("Preview"));

    // The enabled models are laid over their own channels.
    std::string body;
    ASSERT_EQ(d.http("GET", "/overlays/models", body), 200);
    const Json::Value models = parseJson(body);
    std::map<std::string, Json::Value> byName;
    for (const Json::Value& m : models) {
        byName[m["Name"].asString()] = m;
    }
    EXPECT_EQ(byName["Mat"]["isActive"].asInt(), 0);
    EXPECT_EQ(byName["Rows"]["isActive"].asInt(), 1);
    EXPECT_EQ(byName["Preview"]["isActive"].asInt(), 1);
    // The models the outputs added: the preview's frame-buffer model and the
    // matrix's channel model.
    const Json::Value& fb = byName["FB - fbtest"];
    EXPECT_EQ(fb["Type"].asString(), "FB");
    EXPECT_EQ(fb["Device"].asString(), "/dev/fbtest");
    EXPECT_EQ(fb["isActive"].asInt(), 1);
    EXPECT_TRUE(fb["autoCreated"].asBool());
    EXPECT_EQ(byName["VirtualMatrix"]["StartChannel"].asInt(), 1);
    EXPECT_EQ(byName["VirtualMatrix"]["ChannelCount"].asInt(), 12);

    // The outputs without a model were skipped with a warning.
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    EXPECT_NE(body.find("ModelPixelStringsOutput: Invalid Pixel Overlay Model: Ghost"), std::string::npos) << body;
    EXPECT_NE(body.find("VirtualMatrix: Invalid Pixel Overlay Model: Ghost"), std::string::npos) << body;
}
