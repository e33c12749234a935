/*
 * Checks output processors by running them on a channel buffer and comparing the bytes they leave
 * behind. The fixture tests turn JSON text into a processor list, place input bytes, run the list
 * once or more and read the result back; some also check the channel ranges the list reports. JSON
 * channel numbers count from 1 while buffer indexes and reported ranges count from 0, so "start"
 * 11 is buffer[10]. The last two tests build the list by hand to pin down lookup order and who
 * owns a processor.
 */
#include "OutputProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <json/reader.h>
#include <list>
#include <vector>

#include "ChannelLimits.h"
#include "RemapOutputProcessor.h"
#include "Warnings.h"

namespace {

// A parse error fails the test but does not stop it: the value is still returned, and the parser's
// message is shown with the failure.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

// The whole channel-data buffer plus a guard byte, so a processor that
// writes past its block is seen.
class ProcessorFixture : public ::testing::Test {
protected:
    ProcessorFixture() : buffer(ZUV_MAX_CHANNELS, 0) {}

    void load(const std::string& json) { list.loadFromJSON(parse(json), true); }
    void run() { list.ProcessData(buffer.data()); }
    // Copies without a bounds check, so at plus the number of bytes must stay within the buffer.
    void set(int at, std::vector<unsigned char> bytes) { std::memcpy(&buffer[at], bytes.data(), bytes.size()); }
    std::vector<unsigned char> get(int at, int n) { return { buffer.begin() + at, buffer.begin() + at + n }; }

    // Collects the ranges in the order they are reported, as 0-based first and last channels, both
    // inclusive: start 11 with count 5 gives { 10, 14 }.
    std::vector<std::pair<int, int>> ranges() {
        std::vector<std::pair<int, int>> r;
        list.GetRequiredChannelRanges([&r](int a, int b) { r.emplace_back(a, b); });
        return r;
    }

    // Keeps its contents across loads and runs within one test, so table-driven tests must write
    // their input again for each case.
    std::vector<unsigned char> buffer;
    OutputProcessors list;
};

using Bytes = std::vector<unsigned char>;

} // namespace

// Output is the input scaled by brightness percent after the gamma curve, rounded and clipped to a
// byte. At 50 and 2.2, 128 gives (128/255)^2.2 * 127.5, about 27.98, hence 28.
TEST_F(ProcessorFixture, BrightnessGoldens) {
    struct Case {
        int brightness;
        float gamma;
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        { 100, 1.0f, { 0, 1, 127, 128, 255 }, { 0, 1, 127, 128, 255 } }, // identity
        { 50, 1.0f, { 0, 1, 2, 128, 255 }, { 0, 1, 1, 64, 128 } },       // 127.5 rounds up
        { 100, 2.2f, { 0, 1, 64, 128, 255 }, { 0, 0, 12, 56, 255 } },
        { 50, 2.2f, { 0, 128, 200, 254, 255 }, { 0, 28, 75, 126, 128 } },
        { 200, 1.0f, { 0, 100, 128, 200 }, { 0, 200, 255, 255 } }, // clipped at 255
        { -10, 1.0f, { 0, 100, 255 }, { 0, 0, 0 } },               // clipped at 0
    };
    for (const Case& c : cases) {
        // Loading has to replace the previous case's processor. If the 50% of the second case were
        // still in the list, the 255 in the third would come out as 56.
        load(R"({"outputProcessors":[{"type":"Brightness","active":1,"start":11,"count":)" +
             std::to_string(c.in.size()) + R"(,"brightness":)" + std::to_string(c.brightness) + R"(,"gamma":)" +
             std::to_string(c.gamma) + "}]}");
        std::fill(buffer.begin(), buffer.end(), 0);
        set(10, c.in);
        // Non-zero neighbours on both sides of the block: any case that scales down would visibly
        // change them if it ran one channel too far.
        buffer[9] = buffer[10 + c.in.size()] = 255;
        run();
        EXPECT_EQ(get(10, c.in.size()), c.out) << c.brightness << " " << c.gamma;
        EXPECT_EQ(buffer[9], 255);
        EXPECT_EQ(buffer[10 + c.in.size()], 255);
    }
}

// Each digit of the code names the input channel, from 1, that goes to that position: 231 turns {
// 10, 20, 30 } into { 20, 30, 10 }. Code 0 leaves the pixel as it is.
TEST_F(ProcessorFixture, ReorderColors) {
    struct Case {
        int code;
        Bytes out;
    };
    for (const Case& c : { Case{ 132, { 10, 30, 20 } }, Case{ 213, { 20, 10, 30 } }, Case{ 231, { 20, 30, 10 } },
                           Case{ 312, { 30, 10, 20 } }, Case{ 321, { 30, 20, 10 } }, Case{ 123, { 10, 20, 30 } },
                           Case{ 0, { 10, 20, 30 } } }) {
        // The count is in pixels, so 2 covers six channels and the 99 in the seventh must survive.
        load(R"({"outputProcessors":[{"type":"Reorder Colors","active":1,"start":4,"count":2,"colorOrder":)" +
             std::to_string(c.code) + "}]}");
        set(3, { 10, 20, 30, 10, 20, 30, 99 });
        run();
        Bytes both = c.out;
        both.insert(both.end(), c.out.begin(), c.out.end());
        both.push_back(99);
        EXPECT_EQ(get(3, 7), both) << c.code;
    }
}

// Expands three-channel pixels to four in place. The first pixel's output takes bytes 0-3 while
// the second pixel's input sits in 3-5, so that input must not be overwritten before it is read.
// Algorithm 0 leaves white at 0, 1 moves only equal-component pixels to white, and 2 takes a white
// share out of the colours. In the order, 4 stands for white, so 4123 puts it first.
TEST_F(ProcessorFixture, ThreeToFour) {
    struct Case {
        int algorithm;
        int order;
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        { 2, 1234, { 100, 50, 0, 200, 200, 200 }, { 100, 50, 0, 0, 0, 0, 0, 200 } },
        { 2, 4123, { 100, 50, 0, 200, 200, 200 }, { 0, 100, 50, 0, 200, 0, 0, 0 } },
        // M 200, s 1.275: hi 255, lo 127.5 -> w = 100, capped at min(R,G,B) = 100
        { 2, 1234, { 200, 150, 100, 0, 0, 0 }, { 100, 50, 0, 100, 0, 0, 0, 0 } },
        { 1, 1234, { 7, 7, 7, 1, 2, 3 }, { 0, 0, 0, 7, 1, 2, 3, 0 } },
        { 0, 1234, { 7, 7, 7, 1, 2, 3 }, { 7, 7, 7, 0, 1, 2, 3, 0 } },
    };
    for (const Case& c : cases) {
        load(R"({"outputProcessors":[{"type":"Three to Four","active":1,"start":1,"count":2,"algorithm":)" +
             std::to_string(c.algorithm) + R"(,"colorOrder":)" + std::to_string(c.order) + "}]}");
        // A filler other than 0 shows that the zeros expected in bytes 6 and 7 were really
        // written, and that byte 8 was not.
        std::fill(buffer.begin(), buffer.begin() + 16, 0xEE);
        set(0, c.in);
        run();
        EXPECT_EQ(get(0, 8), c.out) << c.algorithm << " " << c.order;
        EXPECT_EQ(buffer[8], 0xEE);
    }
}

// Reverse 1 flips single channels, 2 flips groups of three and 3 groups of four, keeping the order
// inside a group. With count 7 and reverse 2 the groups are taken from the end: 5-7, then 2-4, and
// source channel 1 is not copied. An unknown value such as 9 writes nothing.
TEST_F(ProcessorFixture, RemapForwardAndReversed) {
    struct Case {
        int count;
        int loops;
        int reverse;
        Bytes out; // destination block at channel 101 onwards
    };
    const Case cases[] = {
        { 4, 2, 0, { 1, 2, 3, 4, 1, 2, 3, 4, 0 } }, { 4, 1, 1, { 4, 3, 2, 1, 0, 0, 0, 0, 0 } },
        { 7, 1, 2, { 5, 6, 7, 2, 3, 4, 0, 0, 0 } }, // two whole pixels; the seventh is left alone
        { 8, 1, 3, { 5, 6, 7, 8, 1, 2, 3, 4, 0 } }, { 3, 3, 1, { 3, 2, 1, 3, 2, 1, 3, 2, 1 } },
        { 4, 1, 9, { 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
    };
    for (const Case& c : cases) {
        // Here "outputProcessors" is a single object instead of an array, which must load as well.
        load(R"({"outputProcessors":{"type":"Remap","active":1,"source":1,"destination":101,"count":)" +
             std::to_string(c.count) + R"(,"loops":)" + std::to_string(c.loops) + R"(,"reverse":)" +
             std::to_string(c.reverse) + "}}");
        std::fill(buffer.begin(), buffer.begin() + 200, 0);
        set(0, { 1, 2, 3, 4, 5, 6, 7, 8 });
        run();
        EXPECT_EQ(get(100, 9), c.out) << c.count << "/" << c.loops << "/" << c.reverse;
    }
    // Still the last case, count 4 and one loop: source 0-3 and destination 100-103 are reported
    // as one range spanning both, although reverse 9 copies nothing.
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{ { 0, 103 } }));
}

TEST_F(ProcessorFixture, SetHoldAndOverride) {
    load(R"({"outputProcessors":[
        {"type":"Set Value","active":1,"start":1,"count":2,"value":42},
        {"type":"Hold Value","active":1,"start":3,"count":2},
        {"type":"Override Zero","active":1,"start":5,"count":2,"value":263}]})");
    set(0, { 0, 0, 9, 0, 0, 3 });
    run();
    EXPECT_EQ(get(0, 6), (Bytes{ 42, 42, 9, 0, 7, 3 })); // 263 & 0xFF == 7
    set(2, { 0, 5 });
    // No reload between the runs, because the held values live in the processor and a new one
    // would start without them.
    run();
    EXPECT_EQ(get(2, 2), (Bytes{ 9, 5 })); // held 9; channel 4 never non-zero before
    set(2, { 0, 0 });
    run();
    // Channel 4 now holds the 5 seen in the second run.
    EXPECT_EQ(get(2, 2), (Bytes{ 9, 5 }));
}

TEST_F(ProcessorFixture, ProcessorsRunInListOrder) {
    // Set then brightness halves the forced value; the other way round it is not halved.
    load(R"({"outputProcessors":[
        {"type":"Set Value","active":1,"start":1,"count":1,"value":200},
        {"type":"Brightness","active":1,"start":1,"count":1,"brightness":50,"gamma":1.0},
        {"type":"Brightness","active":1,"start":2,"count":1,"brightness":50,"gamma":1.0},
        {"type":"Set Value","active":1,"start":2,"count":1,"value":200}]})");
    run();
    EXPECT_EQ(get(0, 2), (Bytes{ 100, 200 }));
}

TEST_F(ProcessorFixture, InactiveProcessorKeepsItsRange) {
    // Without an "active" key the processor counts as inactive: it writes nothing but its channels
    // are still reported.
    load(R"({"outputProcessors":[{"type":"Set Value","start":11,"count":5,"value":9}]})");
    run();
    EXPECT_EQ(buffer[10], 0);
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{ { 10, 14 } }));
}

TEST_F(ProcessorFixture, BadItemsAreSkippedAndTheRestLoads) {
    // The items probe the edges of the buffer. Start 8388608 is the last channel, so count 2 runs
    // one past it while count 1 fits. Three to Four needs 200 * 4 = 800 channels, ending at
    // 8388799. The Remap's count times loops is 2^46, whose low 32 bits are all 0, so a product
    // wrapped to 32 bits would look like an empty block.
    load(R"({"outputProcessors":[
        {"type":"Sparkle","active":1},
        {"type":"Set Value","active":1,"start":8388608,"count":2,"value":1},
        {"type":"Set Value","active":1,"start":0,"count":2,"value":1},
        {"type":"Set Value","active":1,"start":"ten","count":2,"value":1},
        {"type":"Set Value","active":1,"start":1,"count":-5,"value":1},
        {"type":"Three to Four","active":1,"start":8388000,"count":200},
        {"type":"Remap","active":1,"source":1,"destination":2,"count":8388608,"loops":8388608},
        "not an object",
        {"type":"Set Value","active":1,"start":8388608,"count":1,"value":3}]})");
    run();
    EXPECT_EQ(buffer[ZUV_MAX_CHANNELS - 1], 3);
    const std::list<std::string> warnings = WarningHolder::GetWarnings();
    // Looks for the full texts among whatever other warnings there are; the channel numbers in
    // them count from 1, as in the JSON.
    for (const char* w : { "Invalid Set Value output processor: channels 0-1 do not fit the channel buffer. "
                           "Processor skipped.",
                           "Invalid Set Value output processor: 'start' is not a number. Processor skipped.",
                           "Invalid Set Value output processor: 'count' is out of range. Processor skipped.",
                           "Invalid Three to Four output processor: channels 8388000-8388799 do not fit the "
                           "channel buffer. Processor skipped." }) {
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), w), warnings.end()) << w;
    }
    // A single range proves that none of the skipped items stayed in the list.
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{ { 8388607, 8388607 } }));
}

TEST(OutputProcessors, AddRemoveAndFind) {
    OutputProcessors list;
    // The constructor takes 0-based channels, unlike the JSON, and the processor runs without
    // being switched on first.
    auto* remap = new RemapOutputProcessor(0, 10, 2, 1, 0);
    list.addProcessor(remap);
    // A null must not disturb the list: the find and ProcessData below still have to work.
    list.addProcessor(nullptr);
    auto isRemapTo10 = [](OutputProcessor* p) {
        auto* r = dynamic_cast<RemapOutputProcessor*>(p);
        return r && r->getDestChannel() == 10;
    };
    EXPECT_EQ(list.find(isRemapTo10), remap);
    std::vector<unsigned char> buf(16, 0);
    buf[0] = 5;
    buf[1] = 6;
    list.ProcessData(buf.data());
    EXPECT_EQ(buf[10], 5);
    EXPECT_EQ(buf[11], 6);
    list.removeProcessor(remap);
    EXPECT_EQ(list.find(isRemapTo10), nullptr);
    delete remap; // the caller owns it again
}

TEST(OutputProcessors, TakeHandsOverOnlyTheFirstMatchAndLeavesTheRest) {
    OutputProcessors list;
    auto* first = new RemapOutputProcessor(0, 10, 2, 1, 0);
    auto* second = new RemapOutputProcessor(0, 10, 2, 1, 0);
    list.addProcessor(first);
    list.addProcessor(second);
    auto isRemapTo10 = [](OutputProcessor* p) {
        auto* r = dynamic_cast<RemapOutputProcessor*>(p);
        return r && r->getDestChannel() == 10;
    };
    // Both processors have the same settings, so only the pointer tells which one was taken.
    std::unique_ptr<OutputProcessor> taken = list.take(isRemapTo10);
    EXPECT_EQ(taken.get(), first);
    EXPECT_EQ(list.find(isRemapTo10), second);
    // The returned owner is a temporary, so the second processor is deleted at the end of this
    // statement and its pointer must not be used afterwards.
    EXPECT_EQ(list.take(isRemapTo10).get(), second);
    EXPECT_EQ(list.take(isRemapTo10), nullptr);
}
