// The serial controller outputs, loaded by type like the output set-up does,
// writing to pseudo-terminals. What reaches the line is judged by the
// python3 decoders written from the protocols' byte tables.
#include <string>
#include <time.h>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelOutput.h"
#include "outputs/local/SerialOutputTestSupport.h"
#include "support/PtyPeer.h"
#include "support/RecordingSerialPort.h"
#include "support/TestSupport.h"

using zuvtest::Bytes;
using zuvtest::Decode;
using zuvtest::HasWarningWith;
using zuvtest::LoadOutput;
using zuvtest::OutputConfig;
using zuvtest::PtyPeer;

namespace {

// The monotonic clock in microseconds, as the outputs and the recorder read it.
int64_t serialTestMicros() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened before the multiplication, so a 32-bit time_t cannot overflow.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The serial controllers' configurations name their own type.
struct RunningOutput : zuvtest::RunningSerialOutput {
    // The type goes in front of the other keys, with a comma only when there are any: "LOR" with
    // no keys adds just "type":"LOR" after the device.
    RunningOutput(const std::string& type, unsigned int count, const std::string& keys, PtyPeer& pty) :
        RunningSerialOutput(type, count, R"("type":")" + type + "\"" + (keys.empty() ? "" : "," + keys), pty) {}
};

TEST(GenericSerialOutputTest, HeaderChannelsAndFooterMakeOneFrame) {
    PtyPeer pty;
    RunningOutput out("GenericSerial", 3, R"("speed":115200,"header":"AB","footer":"Z")", pty);
    ASSERT_TRUE(out.started);
    unsigned char channels[3] = { 0x10, 0x00, 0xFF };
    out.output->SendData(channels);
    ASSERT_TRUE(pty.waitForBytes(6));
    // Two header bytes, three channels and one footer byte make 6; the values 0x00 and 0xFF pass
    // through unchanged.
    EXPECT_EQ(pty.bytes(), (std::vector<uint8_t>{ 0x41, 0x42, 0x10, 0x00, 0xFF, 0x5A }));
    auto decoded = Decode(pty.bytes(), "generic", "AB Z 3");
    ASSERT_EQ(decoded["frames"].size(), 1u);
    EXPECT_EQ(Bytes(decoded["frames"][0]), (std::vector<uint8_t>{ 0x10, 0x00, 0xFF }));
}

// -1 asks the output to size itself: its packet is the header and footer,
// not a buffer of 4,294,967,295 channels.
TEST(GenericSerialOutputTest, AskedToSizeItselfItHoldsNoMemoryForIt) {
    PtyPeer pty;
    // Taken before the output is made, so that memory claimed by its constructor counts as well as
    // memory claimed by Init.
    const zuvtest::PeakMemoryProbe probe;
    auto out = LoadOutput("GenericSerial", 0, static_cast<unsigned int>(-1));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Init(OutputConfig(R"({"type": "GenericSerial", "channelCount": -1, "device": ")" + pty.device() +
                                       R"(", "speed": 115200, "header": "AB", "footer": "Z"})")));
    // 16 MB leaves room for ordinary allocations, yet is far below the 4 GB that one byte a
    // channel would need.
    EXPECT_LT(probe.grownKB(), 16 * 1024);
    // With a count of 0 the channel passed below must not reach the line: "A", "B" and "Z" are the
    // 3 bytes expected.
    EXPECT_EQ(out->GetChannelCount(), 0u);
    unsigned char channel = 0x10;
    out->SendData(&channel);
    ASSERT_TRUE(pty.waitForBytes(3));
    out->Close();
    EXPECT_EQ(pty.bytes(), (std::vector<uint8_t>{ 0x41, 0x42, 0x5A }));
}

// The output remembers what it sent and writes a 6-byte command for each channel that differs.
// Channels count as dark at the start, so the zeros of the first frame produce nothing.
TEST(LOROutputTest, OnlyChangedChannelsAreSentAsIntensityCommands) {
    PtyPeer pty;
    RunningOutput out("LOR", 32, R"("firstControllerId":1)", pty);
    ASSERT_TRUE(out.started);
    std::vector<unsigned char> channels(32, 0);
    channels[16] = 255;
    out.output->SendData(channels.data());
    // The first frame also carries the first heartbeat.
    ASSERT_TRUE(pty.waitForBytes(11));
    // A unit has 16 channels, so index 16 is channel 0 of the second unit: id 2 with
    // firstControllerId 1. Its command is the first 6 bytes, with 255 sent as intensity 0x01; the
    // other 5 are the heartbeat.
    EXPECT_EQ(pty.bytes(), (std::vector<uint8_t>{ 0x00, 0x02, 0x03, 0x01, 0x80, 0x00, 0x00, 0xFF, 0x81, 0x56, 0x00 }));

    pty.clear();
    out.output->SendData(channels.data()); // nothing changed
    channels[16] = 0;
    channels[17] = 128;
    // 3 of 255 is 1.2 percent and 128 of 255 is 50.2 percent, which the decoder reports as 1 and
    // 50. Fully off has the code 0xF0.
    channels[0] = 3; // 1 %
    out.output->SendData(channels.data());
    // Three changed channels at 6 bytes each; the repeated frame before them adds no commands.
    ASSERT_TRUE(pty.waitForBytes(18));
    auto decoded = Decode(pty.bytes(), "lor");
    ASSERT_FALSE(decoded.isMember("garbage"));
    Json::Value events(Json::arrayValue);
    // Heartbeats depend on the time that has passed and may turn up between the commands, so they
    // are left out before counting.
    for (const auto& e : decoded["events"]) {
        if (!e.isMember("heartbeat")) {
            events.append(e);
        }
    }
    ASSERT_EQ(events.size(), 3u) << decoded.toStyledString();
    struct Expected {
        int unit, channel, code, percent;
    };
    // Commands follow channel order, not the order of the assignments above: index 0, then 16,
    // then 17.
    const Expected expected[] = { { 1, 0, 0xE2, 1 }, { 2, 0, 0xF0, 0 }, { 2, 1, 0x80, 50 } };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i]["unit"].asInt(), expected[i].unit) << i;
        EXPECT_EQ(events[i]["channel"].asInt(), expected[i].channel) << i;
        EXPECT_EQ(events[i]["code"].asInt(), expected[i].code) << i;
        EXPECT_EQ(events[i]["percent"].asInt(), expected[i].percent) << i;
    }
}

// The output reads its clock during the call that writes the heartbeat, so
// its time lies between the call's start and the write's stamp; a busy
// machine only moves the stamps, never the bounds drawn from them.
TEST(LOROutputTest, HeartbeatComesEvery300ms) {
    PtyPeer pty;
    // Declared before the output, so it is in place when the port is opened and outlives the
    // output's Close.
    zuvtest::RecordingSerialPort recorder;
    RunningOutput out("LOR", 16, "", pty);
    ASSERT_TRUE(out.started);
    std::vector<unsigned char> channels(16, 0);
    struct Beat {
        int64_t callStart;         // the start of the call that wrote it
        int64_t previousCallStart; // the start of the call before that one
        int64_t written;           // the write's stamp
    };
    std::vector<Beat> beats;
    // The recorder returns its whole list at every call; this index outlives the lambda's calls,
    // so each write becomes one beat.
    size_t seen = 0;
    int64_t previousCallStart = -1;
    zuvtest::waitFor(
        [&] {
            const int64_t callStart = serialTestMicros();
            out.output->SendData(channels.data());
            const auto events = recorder.events();
            for (; seen < events.size(); ++seen) {
                if (events[seen].op == "write") {
                    // All channels stay dark, so a write can hold nothing but the 5 heartbeat
                    // bytes.
                    EXPECT_EQ(events[seen].bytes, (std::vector<uint8_t>{ 0x00, 0xFF, 0x81, 0x56, 0x00 }));
                    beats.push_back({ callStart, previousCallStart, events[seen].micros });
                }
            }
            previousCallStart = callStart;
            return beats.size() >= 4;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(2));
    ASSERT_GE(beats.size(), 4u);
    std::string gaps;
    // Say a beat's call starts at 1,000 us, the output reads its clock at 1,200 and the write is
    // stamped 1,500. The next beat is due at 301,200, so its stamp is at least 300,000 after
    // 1,000. A call starting at 301,500 or later would surely have been due, so the call before
    // the beat must have started earlier than that.
    for (size_t i = 1; i < beats.size(); ++i) {
        gaps += std::to_string((beats[i].written - beats[i - 1].written) / 1000) + " ";
        // Not before 300 ms have passed since the last one...
        EXPECT_GE(beats[i].written - beats[i - 1].callStart, 300000) << "heartbeat " << i << " came early";
        // ...and in the first call after that: the call before it was not due.
        EXPECT_LT(beats[i].previousCallStart - beats[i - 1].written, 300000)
            << "heartbeat " << i << " was held back past a call when it was due";
    }
    // The gaps go into the test report for reading; no check depends on them.
    RecordProperty("heartbeat_gaps_ms", gaps);
}

// A device that stops reading must never get half a command followed by
// the next one; frames that cannot start are dropped and counted.
TEST(LOROutputTest, StalledDeviceGetsWholeCommandsOnly) {
    PtyPeer pty;
    // Reading stops before the output exists, so everything it writes stays in the pty's buffer.
    pty.setReading(false);
    RunningOutput out("LOR", 3840, R"("speed":9600)", pty);
    ASSERT_TRUE(out.started);
    std::vector<unsigned char> on(3840, 255), off(3840, 0);
    // 23,040 bytes a frame: by the third the pty is full whatever its size,
    // so at least one frame is dropped.
    out.output->SendData(on.data());
    out.output->SendData(off.data());
    out.output->SendData(on.data());
    EXPECT_TRUE(HasWarningWith("LOR /dev/" + pty.device() + ": the device is not taking data"));

    pty.setReading(true);
    // One full and one dark frame of 3840 six-byte commands plus the first heartbeat: 46,085
    // bytes.
    const size_t expected = 2 * 3840 * 6 + 5;
    ASSERT_TRUE(zuvtest::waitFor([&] {
        // The dark frame is offered again and again, because a dropped frame leaves nothing behind
        // that would arrive by waiting alone. Once it is through, repeats add no commands.
        out.output->SendData(off.data());
        return pty.bytes().size() >= expected;
    }));
    // Later heartbeats can only follow the second frame whole.
    auto wire = pty.bytes();
    wire.resize(expected);
    auto decoded = Decode(wire, "lor");
    ASSERT_FALSE(decoded.isMember("garbage")) << decoded["garbage"].toStyledString();
    ASSERT_FALSE(decoded.isMember("partial"));
    // Every channel must have gone to full once and to dark once. A lost or doubled command shifts
    // one of the counts, and a torn one shows up as garbage or partial above.
    int full = 0, dark = 0;
    for (const auto& e : decoded["events"]) {
        if (e.isMember("percent")) {
            (e["percent"].asInt() == 100 ? full : dark)++;
        }
    }
    EXPECT_EQ(full, 3840);
    EXPECT_EQ(dark, 3840);
}

// Each unit's packet is a 3-byte head, its skip and data counts, 3 bytes a pixel and a closing
// 0x00. The four units cover no skip, a short skip, a long data block, and a long skip with long
// data.
TEST(LOREnhancedOutputTest, UnitPacketsCarrySkipAndDataCounts) {
    PtyPeer pty;
    RunningOutput out("LOREnhanced", 600,
                      R"("units":[{"unitId":5,"numOfPixels":2,"lorStartPixel":1,"zuvStartAddr":1},
                                  {"unitId":6,"numOfPixels":1,"lorStartPixel":2,"zuvStartAddr":4},
                                  {"unitId":7,"numOfPixels":170,"lorStartPixel":1,"zuvStartAddr":1},
                                  {"unitId":8,"numOfPixels":70,"lorStartPixel":100,"zuvStartAddr":1}])",
                      pty);
    ASSERT_TRUE(out.started);
    std::vector<unsigned char> channels(600);
    for (size_t i = 0; i < channels.size(); ++i) {
        // The values wrap after 255, so a channel's value is its index modulo 256.
        channels[i] = static_cast<unsigned char>(i);
    }
    out.output->SendData(channels.data());
    // By unit: 11 bytes for 2 pixels, 9 for 1 pixel with one skip byte, 518 for 170 pixels and 220
    // for 70 pixels behind a long skip. With the heartbeat's 5 that makes 763.
    const size_t size = (3 + 1 + 6 + 1) + (3 + 1 + 1 + 3 + 1) + (3 + 4 + 510 + 1) + (3 + 4 + 2 + 210 + 1) + 5;
    ASSERT_TRUE(pty.waitForBytes(size));
    const auto wire = pty.bytes();
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 11),
              (std::vector<uint8_t>{ 0x00, 5, 0x8E, 0x06, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00 }))
        << "channel value 0 goes out as 1";
    // The first packet is 11 bytes long and the head of the second takes 3, so index 14 is its
    // first count byte.
    EXPECT_EQ(wire[11 + 3], 0x23) << "start pixel 2 skips 3 channels";

    auto decoded = Decode(wire, "lorenhanced");
    ASSERT_FALSE(decoded.isMember("garbage"));
    const auto& units = decoded["events"];
    ASSERT_EQ(units.size(), 5u);
    EXPECT_EQ(units[1]["skip"].asInt(), 3);
    // zuvStartAddr counts from 1, so 4 reads indexes 3 to 5, which hold their own index as value.
    EXPECT_EQ(Bytes(units[1]["data"]), (std::vector<uint8_t>{ 3, 4, 5 }));
    EXPECT_EQ(units[2]["data"].size(), 510u);
    EXPECT_EQ(units[3]["skip"].asInt(), 297);
    // Start pixel 100 skips 99 * 3 = 297 channels, split into 255 + 42: the second and fourth of
    // these bytes.
    EXPECT_EQ(Bytes(units[3]["skipBytes"]), (std::vector<uint8_t>{ 0x3F, 0xFF, 0x3F, 42 }));
    EXPECT_EQ(units[3]["data"].size(), 210u);
    EXPECT_TRUE(units[4].isMember("heartbeat"));
    EXPECT_EQ(wire.size(), size);
}

// 0x7E starts a frame and 0x7D is a pad, so neither may appear as channel data. The values start
// at 0x70, which puts 0x7D, 0x7E and 0x7F at indexes 0x0D to 0x0F, where the replaced bytes are
// checked.
TEST(USBRenardOutputTest, SyncPadsAndSubstitutedBytes) {
    PtyPeer pty;
    RunningOutput out("USBRenard", 150, R"("renardspeed":57600)", pty);
    ASSERT_TRUE(out.started);
    std::vector<unsigned char> channels(150);
    for (size_t i = 0; i < channels.size(); ++i) {
        channels[i] = static_cast<unsigned char>(i + 0x70);
    }
    out.output->SendData(channels.data());
    // Two bytes to start the frame, 0x7E and 0x80, then two pads and 150 channels. The pads stand
    // before channels 0 and 100.
    ASSERT_TRUE(pty.waitForBytes(2 + 2 + 150));
    const auto wire = pty.bytes();
    EXPECT_EQ(wire.size(), 154u);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 3), (std::vector<uint8_t>{ 0x7E, 0x80, 0x7D }));
    auto decoded = Decode(wire, "renard");
    ASSERT_EQ(decoded["frames"].size(), 1u);
    const auto& frame = decoded["frames"][0];
    EXPECT_EQ(Bytes(frame["padsBefore"]), (std::vector<uint8_t>{ 0, 100 }));
    auto sent = Bytes(frame["channels"]);
    ASSERT_EQ(sent.size(), 150u);
    EXPECT_EQ(sent[0x0D], 0x7C); // 7D
    EXPECT_EQ(sent[0x0E], 0x7C); // 7E
    EXPECT_EQ(sent[0x0F], 0x80); // 7F
    EXPECT_EQ(sent[0x10], 0x80);
    EXPECT_EQ(sent[0], 0x70);
}

// Checks both sides of the limit: 286 channels are accepted, one more is refused. Each output has
// its own pty.
TEST(USBRenardOutputTest, ChannelsBeyondTheSpeedsLimitAreRefused) {
    PtyPeer pty;
    RunningOutput fits("USBRenard", 286, R"("renardspeed":57600)", pty);
    EXPECT_TRUE(fits.started);
    PtyPeer other;
    RunningOutput over("USBRenard", 287, R"("renardspeed":57600)", other);
    EXPECT_FALSE(over.started);
    EXPECT_TRUE(HasWarningWith("USBRenard: 287 channels are more than 286 at 57600 baud"));
}

// Each refused configuration names its output in a user warning.
TEST(SerialOutputsBadInputTest, RefusedWithAWarningNamingTheOutput) {
    struct Case {
        const char* type;
        unsigned int count;
        const char* keys; // with %DEV% for the pty's device name
        const char* warning;
    };
    // Types are matched with their case: "dmx-pro" and "bit" are refused, while "DMX-Pro" and
    // "Bit" work in the USB tests. A known dongle type names itself in the warning; an unknown one
    // is reported as USBDMX. Units are numbered from 1 in warnings, whatever their id.
    const Case cases[] = {
        { "GenericSerial", 3, R"("device":"UNKNOWN")", "GenericSerial: Error opening device: UNKNOWN" },
        { "GenericSerial", 3, R"("device":"%DEV%","speed":"fast")", "GenericSerial: invalid configuration" },
        { "GenericSerial", 3, R"("device":"%DEV%","header":{"a":1})", "GenericSerial: invalid configuration" },
        { "GenericSerial", 3, R"("device":"%DEV%","header":"\u00ff\u20ac")", "GenericSerial: header and footer" },
        { "LOR", 16, "", "LOR: Missing Device Name" },
        { "LOR", 16, R"("device":"%DEV%","speed":"9600 baud")", "LOR: invalid configuration" },
        { "LOR", 3841, R"("device":"%DEV%")", "LOR: 3841 channels are more than the 3840" },
        { "LOREnhanced", 30, R"("device":"%DEV%","units":[{"unitId":1,"numOfPixels":0,"zuvStartAddr":1}])",
          "LOREnhanced: unit 1 (id 1) has no pixels" },
        { "LOREnhanced", 30, R"("device":"%DEV%","units":[{"unitId":1,"numOfPixels":2,"zuvStartAddr":0}])",
          "LOREnhanced: unit 1 (id 1) reads channels outside the output" },
        { "LOREnhanced", 30, R"("device":"%DEV%","units":[{"unitId":241,"numOfPixels":2,"zuvStartAddr":1}])",
          "LOREnhanced: unit 1 (id 241) has an invalid unit id" },
        { "LOREnhanced", 30, R"("device":"%DEV%","units":{"unitId":1})", "LOREnhanced: 'units' is not a list" },
        { "USBRenard", 10, "", "USBRenard: Missing Device Name" },
        { "USBRenard", 10, R"("device":"%DEV%","renardspeed":12345)", "USBRenard: 12345 is not a Renard speed" },
        { "USBRenard", 10, R"("device":"%DEV%","renardspeed":"fast")", "USBRenard: invalid configuration" },
        { "USBDMX", 512, R"("device":"%DEV%","type":"dmx-pro")", "USBDMX: Invalid Config.  Unknown device or type." },
        { "USBDMX", 512, R"("device":"%DEV%","type":"DMX-Pro2")", "USBDMX: Invalid Config.  Unknown device or type." },
        { "USBDMX", 512, R"("type":"DMX-Pro")", "DMX-Pro: Invalid Config.  Unknown device or type." },
        { "USBDMX", 512, R"("device":"zuv-no-such-tty","type":"DMX-Pro")",
          "DMX-Pro: Error opening device: /dev/zuv-no-such-tty" },
        { "USBDMX", 512, R"("device":"zuv-no-such-tty","type":"DMX-Open")",
          "DMX-Open: Error opening device: /dev/zuv-no-such-tty" },
        { "USBPixelnet", 100, R"("device":"%DEV%","type":"Pixelnet")", "USBPixelnet: Invalid Config." },
        { "USBRelay", 8, R"("device":"%DEV%","subType":"bit")", "USBRelay: Invalid Config" },
    };
    for (const auto& c : cases) {
        PtyPeer pty;
        std::string keys = c.keys;
        const auto at = keys.find("%DEV%");
        if (at != std::string::npos) {
            keys.replace(at, 5, pty.device());
        }
        // RunningOutput is no help here, since it adds a device even to the cases that must lack
        // one.
        auto output = LoadOutput(c.type, 0, c.count);
        ASSERT_TRUE(output) << c.type;
        // The USBDMX and USBPixelnet keys bring a second "type". The later member replaces the
        // earlier one when the text is parsed, so the dongle type is what Init sees.
        const std::string json = std::string(R"({"type":")") + c.type + R"(","enabled":1,"startChannel":1,)" +
                                 R"("channelCount":)" + std::to_string(c.count) + (keys.empty() ? "" : ",") + keys +
                                 "}";
        EXPECT_FALSE(output->Init(OutputConfig(json))) << json;
        EXPECT_TRUE(HasWarningWith(c.warning)) << json;
    }
}

// "device" is a name below /dev: one that climbs out of it is refused
// before anything is opened, for every serial and USB output.
TEST(SerialOutputsBadInputTest, DeviceNamesLeavingDevAreRefused) {
    zuvtest::TempDir dir;
    const std::string target = dir.file("x");
    // The file really exists, so opening it could succeed; a refusal cannot be put down to a
    // missing path.
    zuvtest::writeFile(target, "");
    // Without its leading slash the path can follow "../": from /dev, "../tmp/x" leads to /tmp/x.
    const std::string outside = target.substr(1); // relative to /
    struct Output {
        const char* type;
        const char* keys;
        const char* name; // what the warning calls the output
    };
    const Output outputs[] = {
        { "GenericSerial", "", "GenericSerial" },
        { "LOR", "", "LOR" },
        { "LOREnhanced", R"("units":[{"unitId":1,"numOfPixels":1,"lorStartPixel":1,"zuvStartAddr":1}])",
          "LOREnhanced" },
        { "USBRenard", R"("renardspeed":57600)", "USBRenard" },
        { "USBDMX", R"("type":"DMX-Open")", "DMX-Open" },
        { "USBPixelnet", R"("type":"Pixelnet-Lynx")", "USBPixelnet" },
        { "USBRelay", R"("subType":"Bit")", "USBRelay" },
    };
    // Climbs out at once, climbs out by way of a subdirectory of /dev, and names the parent
    // directory alone. The second does not begin with "..", so looking at the start of the name is
    // not enough.
    for (const std::string& device : { "../" + outside, "pts/../../" + outside, std::string("..") }) {
        for (const auto& o : outputs) {
            SCOPED_TRACE(std::string(o.type) + " " + device);
            auto output = LoadOutput(o.type, 0, 3);
            ASSERT_TRUE(output);
            const std::string json = std::string(R"({"type":")") + o.type +
                                     R"(","enabled":1,"startChannel":1,"channelCount":3,"device":")" + device + "\"" +
                                     (*o.keys ? "," : "") + o.keys + "}";
            EXPECT_FALSE(output->Init(OutputConfig(json))) << json;
            EXPECT_TRUE(HasWarningWith(std::string(o.name) + ": device '" + device + "' is not a name below /dev"));
        }
    }
    // Still empty, so no output wrote to the file through any of the names.
    EXPECT_EQ(zuvtest::readFile(target), "");
}

// A bad unit is skipped; the others still go out.
TEST(SerialOutputsBadInputTest, OverlappingLOREnhancedUnitIsSkipped) {
    PtyPeer pty;
    // Both units have id 9. The first covers pixels 1 to 4 and the second 3 to 6, so they share
    // pixels 3 and 4; the later one in the list is dropped and Init still succeeds.
    RunningOutput out("LOREnhanced", 30,
                      R"("units":[{"unitId":9,"numOfPixels":4,"lorStartPixel":1,"zuvStartAddr":1},
                                  {"unitId":9,"numOfPixels":4,"lorStartPixel":3,"zuvStartAddr":13}])",
                      pty);
    ASSERT_TRUE(out.started);
    EXPECT_TRUE(HasWarningWith("LOREnhanced: unit 2 (id 9) overlaps another unit with the same id"));
    std::vector<unsigned char> channels(30, 9);
    out.output->SendData(channels.data());
    // One packet with 4 pixels, 17 bytes in all, and the 5-byte heartbeat: the two events counted
    // below.
    ASSERT_TRUE(pty.waitForBytes(3 + 1 + 12 + 1 + 5));
    auto decoded = Decode(pty.bytes(), "lorenhanced");
    ASSERT_EQ(decoded["events"].size(), 2u);
    EXPECT_EQ(decoded["events"][0]["data"].size(), 12u);
}

} // namespace
