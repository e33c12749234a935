// The MQTT channel output: its template keys, and what it publishes through
// the client to a real broker as its channels change.
#include "MQTTOutput.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "TopicPublisher.h"
#include "mqtt.h"
#include "settings.h"
#include "support/MosquittoBroker.h"
#include "support/TestSupport.h"

using zuvtest::MosquittoBroker;
using zuvtest::MqttSubscriber;

namespace {

using namespace std::chrono_literals;

// The bars and commas give each value a fixed place, so an expected string reads as raw values,
// the same in percent, the switch, then the six colour keys in this order.
const char* const EVERY_KEY = "%R%,%G%,%B%,%W%|%RS%,%GS%,%BS%,%WS%|%SW%|%H%,%S%,%SI%,%SV%,%I%,%V%";

// The channel type goes in unchecked, so a test can also pass one the output does not know.
Json::Value outputConfig(const std::string& channelType, const std::string& payload = EVERY_KEY) {
    Json::Value config;
    config["type"] = "MQTT";
    config["topic"] = "yard/light";
    config["payload"] = payload;
    config["channelType"] = channelType;
    return config;
}

} // namespace

TEST(MQTTOutputTemplate, EveryKeyIsReplacedByItsValue) {
    struct Case {
        int r, g, b, w;
        std::string expected;
    };
    // Percentages are cut, not rounded: 200 of 255 is 78.4 and gives 78, 20 is 7.8 and gives 7.
    // The switch reads ON in the rows with a channel at 255 and OFF in those whose largest is 200
    // or less. For 255,0,1 the hue is 60 * (0 - 1) / 255, about -0.2, which wraps to 359.8 and
    // gives 359.
    const Case cases[] = {
        { 255, 128, 0, 0, "255,128,0,0|100,50,0,0|ON|30,100,100,100,50,100" },
        { 200, 200, 200, 0, "200,200,200,0|78,78,78,0|OFF|0,0,0,0,78,78" },
        { 0, 0, 0, 128, "0,0,0,128|0,0,0,50|OFF|0,0,0,0,0,0" },
        { 0, 0, 0, 0, "0,0,0,0|0,0,0,0|OFF|0,0,0,0,0,0" },
        { 0, 255, 0, 0, "0,255,0,0|0,100,0,0|ON|120,100,100,100,33,100" },
        { 0, 0, 255, 0, "0,0,255,0|0,0,100,0|ON|240,100,100,100,33,100" },
        // Red is largest and blue above green: the hue wraps below 360.
        { 255, 0, 1, 0, "255,0,1,0|100,0,0,0|ON|359,100,100,100,33,100" },
        { 51, 102, 153, 0, "51,102,153,0|20,40,60,0|OFF|210,50,50,66,40,60" },
        // White does not enter the colour keys, but switches "%SW%".
        { 10, 20, 30, 255, "10,20,30,255|3,7,11,100|ON|210,50,50,66,7,11" },
    };
    for (const auto& c : cases) {
        // ReplaceValues edits the string in place, so each row starts from a fresh copy of the
        // template.
        std::string text = EVERY_KEY;
        MQTTOutput::ReplaceValues(text, c.r, c.g, c.b, c.w);
        EXPECT_EQ(text, c.expected) << c.r << "," << c.g << "," << c.b << "," << c.w;
    }
    // A key may occur twice in a row (7 gives "77"), while an unknown one such as "%X%" stays in
    // the text as it is.
    std::string repeated = "%R%%R% {\"state\":\"%SW%\"} %X%";
    MQTTOutput::ReplaceValues(repeated, 7, 0, 0, 0);
    EXPECT_EQ(repeated, "77 {\"state\":\"OFF\"} %X%");
}

class MQTTOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSetting("HostName", "stage");
        ASSERT_TRUE(broker.start()) << broker.log();
    }
    // The output publishes through the client, so it is closed and destroyed before the client
    // goes. It is null in tests that use local outputs.
    void TearDown() override {
        if (output) {
            output->Close();
        }
        output.reset();
        client.reset();
        SetSetting("HostName", "");
    }

    bool connectClient() {
        client = std::make_unique<MosquittoClient>("127.0.0.1", broker.port(), "");
        // As the daemon does: the client is the publisher the output finds.
        mqtt = client.get();
        SetTopicPublisher(client.get());
        // Init returning true does not yet mean a connection, hence the wait for up to ten
        // seconds.
        return client->Init("", "", "") && zuvtest::waitFor([&] { return client->IsConnected(); }, 10s);
    }

    MosquittoBroker broker;
    std::unique_ptr<MosquittoClient> client;
    std::unique_ptr<MQTTOutput> output;
};

TEST_F(MQTTOutputTest, PublishesTheTemplateOnlyWhenItsChannelsChange) {
    ASSERT_TRUE(connectClient());
    // The format prints the retained flag, the QoS, the topic and the payload, so "0 1 yard/light"
    // is a live message at QoS 1.
    MqttSubscriber sub(broker, { "yard/#" }, "%r %q %t %p");
    ASSERT_TRUE(sub.waitSubscribed());

    output = std::make_unique<MQTTOutput>(0, 10);
    ASSERT_TRUE(output->Init(outputConfig("RGB")));
    // Frames given straight to the send step, in order; the send thread
    // only runs when a frame is handed to it.
    std::vector<unsigned char> frame(10, 0);
    output->RawSendData(frame.data()); // dark, as the last values start
    frame[0] = 255;
    frame[1] = 128;
    frame[3] = 99; // beyond the three channels of the type
    output->RawSendData(frame.data());
    output->RawSendData(frame.data());
    frame[3] = 0;
    output->RawSendData(frame.data());
    frame[0] = frame[1] = frame[2] = 200;
    output->RawSendData(frame.data());

    // Waiting for the last message first makes the comparison below complete: five frames went in
    // and exactly two messages may come out.
    ASSERT_TRUE(sub.waitForLine("0 1 yard/light 200,200,200,0|78,78,78,0|OFF|0,0,0,0,78,78"));
    EXPECT_EQ(sub.lines(), (std::vector<std::string>{ "0 1 yard/light 255,128,0,0|100,50,0,0|ON|30,100,100,100,50,100",
                                                      "0 1 yard/light 200,200,200,0|78,78,78,0|OFF|0,0,0,0,78,78" }));
}

TEST_F(MQTTOutputTest, FramesHandedToTheOutputGoOutFromItsSendThread) {
    ASSERT_TRUE(connectClient());
    MqttSubscriber sub(broker, { "yard/#" });
    ASSERT_TRUE(sub.waitSubscribed());
    output = std::make_unique<MQTTOutput>(5, 1);
    ASSERT_TRUE(output->Init(outputConfig("Single", "{\"brightness\":%WS%,\"raw\":%W%,\"red\":%R%}")));
    // The pointer is to the output's own first channel, not to the start of a whole frame,
    // although the output begins at channel 5. A "Single" value counts as white: 128 fills %W%,
    // gives 50 for %WS% and leaves %R% at 0.
    unsigned char value = 128;
    output->SendData(&value);
    EXPECT_TRUE(sub.waitForLine("yard/light {\"brightness\":50,\"raw\":128,\"red\":0}"));
}

TEST_F(MQTTOutputTest, RequiresOnlyTheChannelsOfItsType) {
    ASSERT_TRUE(connectClient());
    struct Case {
        std::string type;
        std::pair<int, int> range;
    };
    // Ranges count from the output's start channel and include both ends: RGB at 20 needs 20 to
    // 22, though the output is given ten channels.
    const Case cases[] = {
        { "RGB", { 20, 22 } },
        { "RGBW", { 20, 23 } },
        { "Single", { 20, 20 } },
        { "Unknown", { 20, 22 } }, // keeps the default type
    };
    for (const auto& c : cases) {
        MQTTOutput out(20, 10);
        ASSERT_TRUE(out.Init(outputConfig(c.type)));
        std::vector<std::pair<int, int>> ranges;
        out.GetRequiredChannelRanges([&](int a, int b) { ranges.emplace_back(a, b); });
        EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ c.range })) << c.type;
        out.Close();
    }
}

TEST_F(MQTTOutputTest, DoesNotStartWithoutAClientOrWithFewerChannelsThanItsType) {
    // This has to come before connectClient, which provides the publisher that Init looks for.
    MQTTOutput withoutClient(0, 3);
    EXPECT_FALSE(withoutClient.Init(outputConfig("RGB")));

    ASSERT_TRUE(connectClient());
    // RGBW needs four channels and gets three.
    MQTTOutput tooShort(0, 3);
    EXPECT_FALSE(tooShort.Init(outputConfig("RGBW")));
    MQTTOutput badTopic(0, 3);
    Json::Value config = outputConfig("RGB");
    // Three channels are enough for RGB, so the topic, an array instead of a string, is the one
    // thing wrong here.
    config["topic"] = Json::Value(Json::arrayValue);
    EXPECT_FALSE(badTopic.Init(config));
}

TEST_F(MQTTOutputTest, NothingIsSentWhileDisconnectedAndTheCurrentValuesFollowTheReconnect) {
    ASSERT_TRUE(connectClient());
    output = std::make_unique<MQTTOutput>(0, 3);
    ASSERT_TRUE(output->Init(outputConfig("RGB", "%R%-%G%-%B%")));

    broker.stop();
    ASSERT_TRUE(zuvtest::waitFor([&] { return !client->IsConnected(); }, 10s));
    std::vector<unsigned char> frame = { 1, 2, 3 };
    output->RawSendData(frame.data());

    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_TRUE(zuvtest::waitFor([&] { return client->IsConnected(); }, 10s));
    MqttSubscriber sub(broker, { "yard/#" });
    ASSERT_TRUE(sub.waitSubscribed());
    // The same frame again: had the one given during the outage been remembered as sent, nothing
    // would have changed and no message would follow.
    output->RawSendData(frame.data());
    EXPECT_TRUE(sub.waitForLine("yard/light 1-2-3"));
}
