/*
 * Checks the base class of channel outputs without hardware: its channel range, its type name, its
 * CSV line and the pins it sets up from a configuration. PlainOutput adds only what is needed to
 * create an object, so the results come from the base. For the pin test, FakeOutputBoard becomes
 * the pin table, Init looks pins up in it by name, and each FakePin logs the calls it gets for the
 * test to compare.
 */
#include "ChannelOutput.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChannelLimits.h"
#include "PinCapabilities.h"
#include "common.h"

namespace {

// Pins that remember what was done to them, served by a test board table.
class FakePin : public PinCapabilitiesFluent<FakePin> {
public:
    explicit FakePin(const std::string& n) : PinCapabilitiesFluent(n, 0) {}

    int configPin(const std::string& mode, bool directionOut) const override {
        // Mode and direction share one entry, so a pin set up with gpio_pu as an output logs
        // "config gpio_pu out".
        calls.push_back("config " + mode + (directionOut ? " out" : " in"));
        return 0;
    }
    int getValue() const override { return 0; }
    void setValue(bool v) const override { calls.push_back(v ? "set 1" : "set 0"); }
    int setupPWM(int) const override { return 0; }
    void setPWMValue(int) const override {}
    bool supportPWM() const override { return false; }

    // Mutable because the overrides that log here are const; the order of entries is the order of
    // the calls.
    mutable std::vector<std::string> calls;
};

class FakeOutputBoard : public PinCapabilitiesProvider {
public:
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override {
        auto it = pins.find(name);
        if (it == pins.end()) {
            // An unknown name still has to yield a reference, so it gets the shared placeholder.
            return none;
        }
        return *it->second;
    }
    const PinCapabilities& getPinByGPIO(int) override { return none; }
    const PinCapabilities& getPinByUART(const std::string&) override { return none; }
    std::vector<std::string> getPinNames() override { return {}; }

    // Owns the pins: references handed out by getPinByName hold only while their entry stays here.
    std::map<std::string, std::unique_ptr<FakePin>> pins;
    NoPinCapabilities none{ "-none-", 0 };
};

class PlainOutput : public ChannelOutput {
public:
    using ChannelOutput::ChannelOutput;
    int SendData(unsigned char*) override { return 0; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>&) override {}
    const std::string& typeName() const { return m_typeName; }
};

Json::Value json(const std::string& text) {
    Json::Value v;
    // A parse failure marks the test as failed but does not stop it, and the text is printed to
    // show which literal was bad.
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

} // namespace

TEST(ChannelOutput, InitTakesTypeAndTurnsAllOnesCountIntoZero) {
    PlainOutput out(10, static_cast<unsigned>(-1));
    EXPECT_EQ(out.Init(json(R"({"type":"Plain"})")), 1);
    EXPECT_EQ(out.GetChannelCount(), 0u);
    EXPECT_EQ(out.GetStartChannel(), 10u);
    EXPECT_EQ(out.typeName(), "Plain");
    EXPECT_NE(out.GetOutputType().find("PlainOutput"), std::string::npos);
    EXPECT_NE(out.GetOutputType()[0], '*');
    // A type of the wrong kind is read as empty, never thrown.
    PlainOutput odd(0, 1);
    // Here base is a list instead of an object holding gpios, and Init must still return 1.
    EXPECT_EQ(odd.Init(json(R"({"type":{"x":1},"base":[1]})")), 1);
    EXPECT_EQ(odd.typeName(), "");
}

// A derived output's Init sizes its buffers before it calls the base's: the
// count it reads there is settled already, -1 as no channels and a count
// past the channel data as the channels that are there.
TEST(ChannelOutput, CountsAreSettledBeforeAnyInitSizesByThem) {
    const struct {
        unsigned int start;
        unsigned int count;
        // Only all ones means no channels: -2 is just a huge count, cut to ZUV_MAX_CHANNELS from
        // start 0. From ZUV_MAX_CHANNELS - 8 only 8 channels remain, so 100 becomes 8.
        unsigned int settled;
    } cases[] = {
        { 10, static_cast<unsigned int>(-1), 0 },  { 0, static_cast<unsigned int>(-2), ZUV_MAX_CHANNELS },
        { ZUV_MAX_CHANNELS - 8, 100, 8 },          { ZUV_MAX_CHANNELS, 5, 0 },
        { 0, ZUV_MAX_CHANNELS, ZUV_MAX_CHANNELS }, { 100, 512, 512 },
    };
    for (const auto& c : cases) {
        // Init is never called here, so the count must be settled by the constructor alone.
        PlainOutput out(c.start, c.count);
        EXPECT_EQ(out.GetChannelCount(), c.settled) << c.start << " " << c.count;
        EXPECT_EQ(out.GetStartChannel(), c.start);
    }
}

TEST(ChannelOutput, ConvertToCSV) {
    PlainOutput out(0, 1);
    std::string line;
    out.ConvertToCSV(json(R"({"type":"X"})"), line);
    EXPECT_EQ(line, "0,X,1,1,type=X");
    // The same string is passed again: without a type the earlier row must be cleared, not left in
    // place.
    out.ConvertToCSV(json(R"({"enabled":1})"), line);
    EXPECT_EQ(line, "");
}

TEST(ChannelOutput, ConfiguresBaseGpios) {
    auto* board = new FakeOutputBoard(); // kept by the pin layer for the rest of the process
    // The name nosuchpin is left out on purpose, so that the last element below meets a failed
    // lookup.
    for (const char* n : { "P1", "P2", "P3", "P4", "P5", "P6", "P7" }) {
        board->pins[n] = std::make_unique<FakePin>(n);
    }
    // Has to come before Init, whose pin lookups go through this table.
    PinCapabilities::InitGPIO("test", board);

    PlainOutput out(0, 4);
    out.Init(json(R"({"type":"Plain","base":{"gpios":[
        {"pin":"P1","mode":"gpio","direction":"in","value":1},
        {"pin":"P2","mode":"gpio_pu","direction":"out","value":0},
        {"pin":"P3","mode":"gpio","direction":"out","value":2},
        {"pin":"P4","direction":"out","value":1},
        {"pin":"P5","mode":"pwm","direction":"in"},
        {"pin":"P6","mode":"gpio_pd","direction":"sideways","value":1},
        {"pin":"P7","mode":"gpio","direction":"out","value":"1"},
        {"pin":"nosuchpin","mode":"gpio","direction":"out","value":1}]}})"));

    using V = std::vector<std::string>;
    // Comparing the whole log also proves the order, direction before value, and that nothing else
    // was called; a value is set even on an input.
    EXPECT_EQ(board->pins["P1"]->calls, (V{ "config gpio in", "set 1" }));
    EXPECT_EQ(board->pins["P2"]->calls, (V{ "config gpio_pu out", "set 0" }));
    EXPECT_EQ(board->pins["P3"]->calls, (V{ "config gpio out" })); // value 2 is refused
    EXPECT_EQ(board->pins["P4"]->calls, V{});                      // no mode: ignored
    EXPECT_EQ(board->pins["P5"]->calls, (V{ "config pwm out" }));  // board functions always out
    // A direction that is neither in nor out drops the whole element, so its valid value is not
    // applied either.
    EXPECT_EQ(board->pins["P6"]->calls, V{});
    EXPECT_EQ(board->pins["P7"]->calls, V{}); // a value of the wrong type skips the element

    // A null ptr() is what tells the placeholder from a real pin.
    EXPECT_EQ(PinCapabilities::getPinByName("nosuchpin").ptr(), nullptr);
    EXPECT_EQ(PinCapabilities::getPinByName("nosuchpin").name, "-none-");
}
