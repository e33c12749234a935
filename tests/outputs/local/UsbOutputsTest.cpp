// The USB outputs: Pixelnet and DMX dongles and relay boards on
// pseudo-terminals, and the uDMX output on a recording stand-in for libusb.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelOutput.h"
#include "UDMXOutput.h"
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

// Here "type" in the keys names the kind of dongle.
using RunningOutput = zuvtest::RunningSerialOutput;

// The frame has a fixed length whatever the channel count: 6 bytes around 4096 channel slots. A
// channel of 0xAA goes out as 0xAB, so the two values look the same on the line.
TEST(USBPixelnetOutputTest, OpenFrameIsAlways4102BytesWithoutAA) {
    PtyPeer pty;
    RunningOutput out("USBPixelnet", 10, R"("type":"Pixelnet-Open")", pty);
    ASSERT_TRUE(out.started);
    unsigned char channels[10] = { 1, 0xAA, 0xAB, 3, 4, 5, 6, 7, 8, 0xAA };
    out.output->SendData(channels);
    ASSERT_TRUE(pty.waitForBytes(4102));
    const auto wire = pty.bytes();
    ASSERT_EQ(wire.size(), 4102u);
    auto decoded = Decode(wire, "pixelnet", "open");
    ASSERT_EQ(decoded["frames"].size(), 1u) << decoded.toStyledString().substr(0, 200);
    auto sent = Bytes(decoded["frames"][0]["channels"]);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 10),
              (std::vector<uint8_t>{ 1, 0xAB, 0xAB, 3, 4, 5, 6, 7, 8, 0xAB }));
    // The slots behind the 10 configured channels are filled with zeros: 4096 - 10 = 4086.
    EXPECT_EQ(std::count(sent.begin() + 10, sent.end(), 0), 4086);
}

TEST(USBPixelnetOutputTest, LynxFrameAndChannelClamp) {
    PtyPeer pty;
    RunningOutput out("USBPixelnet", 5000, R"("type":"Pixelnet-Lynx")", pty);
    ASSERT_TRUE(out.started);
    EXPECT_TRUE(HasWarningWith("USBPixelnet: 5000 channels are more than a Pixelnet frame carries"));
    // Starts at -1 so that a callback that is never called fails the check. The range is
    // inclusive, so 4096 channels end at 4095.
    int last = -1;
    out.output->GetRequiredChannelRanges([&](int, int b) { last = b; });
    EXPECT_EQ(last, 4095);
    std::vector<unsigned char> channels(5000, 0x55);
    out.output->SendData(channels.data());
    // One byte ahead of the 4096 channels; the 904 channels above the limit are not sent.
    ASSERT_TRUE(pty.waitForBytes(4097));
    auto decoded = Decode(pty.bytes(), "pixelnet", "lynx");
    ASSERT_EQ(decoded["frames"].size(), 1u);
    EXPECT_EQ(decoded["frames"][0]["size"].asInt(), 4097);
}

// Runs with exactly one universe and with more. 600 channels are cut to 512 with a warning instead
// of being refused, and the message keeps its size.
TEST(USBDMXOutputTest, ProMessageCarriesTheUniverse) {
    for (unsigned int count : { 512u, 600u }) {
        PtyPeer pty;
        RunningOutput out("USBDMX", count, R"("type":"DMX-Pro")", pty);
        ASSERT_TRUE(out.started);
        std::vector<unsigned char> channels(count);
        for (size_t i = 0; i < count; ++i) {
            channels[i] = static_cast<unsigned char>(i * 3);
        }
        out.output->SendData(channels.data());
        ASSERT_TRUE(pty.waitForBytes(518));
        const auto wire = pty.bytes();
        // The length 0x01 0x02 has its low byte first: 0x0201 = 513, the start code 0x00 and 512
        // channels. With 4 bytes before and 1 after, the message is 518 bytes.
        EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 5),
                  (std::vector<uint8_t>{ 0x7E, 0x06, 0x01, 0x02, 0x00 }));
        // Cut to one message, so that bytes following it cannot change the count.
        auto decoded = Decode(std::vector<uint8_t>(wire.begin(), wire.begin() + 518), "dmxpro");
        ASSERT_EQ(decoded["messages"].size(), 1u);
        EXPECT_EQ(decoded["messages"][0]["label"].asInt(), 6);
        EXPECT_EQ(decoded["messages"][0]["size"].asInt(), 518);
        EXPECT_EQ(Bytes(decoded["messages"][0]["channels"]),
                  std::vector<uint8_t>(channels.begin(), channels.begin() + 512));
        if (count > 512) {
            EXPECT_TRUE(HasWarningWith("DMX-Pro: 600 channels are more than a DMX universe carries"));
        }
    }
}

// A pty carries neither breaks nor RTS: the port calls are recorded, and the
// line they make is drawn from the record and decoded by sigrok's uart
// decoder.
TEST(USBDMXOutputTest, OpenDongleDrainsBreaksMarksAndRepeats) {
    PtyPeer pty;
    // In place before the output opens its port, or the "open" expected first below would not be
    // recorded.
    zuvtest::RecordingSerialPort recorder;
    RunningOutput out("USBDMX", 4, R"("type":"DMX-Open")", pty);
    ASSERT_TRUE(out.started);
    unsigned char channels[4] = { 0x11, 0x22, 0xFF, 0x80 };
    // The single call for new data; the later packets are the output's own repeats.
    out.output->SendData(channels);

    // Three packets: the frame and two repeats without new data.
    auto writes = [&] {
        std::vector<zuvtest::RecordingSerialPort::Event> w;
        for (const auto& e : recorder.events()) {
            if (e.op == "write") {
                w.push_back(e);
            }
        }
        return w;
    };
    ASSERT_TRUE(zuvtest::waitFor([&] { return writes().size() >= 3; }, std::chrono::seconds(5)));
    // Closed before the record is read for the checks, so the output adds no more packets while
    // they are compared. Clearing started keeps the destructor from closing it again.
    out.output->Close();
    out.started = false;

    std::vector<std::string> ops;
    for (const auto& e : recorder.events()) {
        ops.push_back(e.op);
    }
    // Draining comes before the break, which would otherwise cut into bytes still leaving the
    // port. The data may follow only after the break has ended.
    const std::vector<std::string> start = { "open", "clearRTS", "drain", "breakOn", "breakOff", "write" };
    ASSERT_GE(ops.size(), start.size());
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + start.size()), start);
    const auto w = writes();
    for (const auto& e : w) {
        // The start code 0x00 and the 4 configured channels; this packet is not padded to a full
        // universe.
        EXPECT_EQ(e.bytes, (std::vector<uint8_t>{ 0x00, 0x11, 0x22, 0xFF, 0x80 }));
    }
    // Both are repeats, so the time between them is the idle wait and does not depend on when
    // SendData was called.
    EXPECT_GE(w[2].micros - w[1].micros, 250000) << "repeats come after the 250 ms wait";

    zuvtest::TempDir dir;
    zuvtest::writeFile(dir.file("timeline.json"), recorder.timelineJson());
    const std::string text = zuvtest::CommandOutput(
        "python3 " + zuvtest::sourceDir() + "/tests/support/serial_decode.py dmxline " + dir.file("timeline.json"));
    // OutputConfig serves here as a plain JSON parser that also reports text it cannot parse.
    const Json::Value line = OutputConfig(text);
    ASSERT_EQ(line["packets"].size(), w.size()) << text;
    for (const auto& packet : line["packets"]) {
        EXPECT_EQ(Bytes(packet), (std::vector<uint8_t>{ 0x00, 0x11, 0x22, 0xFF, 0x80 }));
    }
    // Breaks and marks are checked for their shortest length in microseconds alone, since a busy
    // machine can stretch them.
    for (const auto& b : line["breakMicros"]) {
        EXPECT_GE(b.asInt(), 88);
    }
    for (const auto& m : line["markMicros"]) {
        EXPECT_GE(m.asInt(), 8);
    }
}

// Any value but 0 switches a relay on. Channels 0 and 7 set bits 0 and 7 of the first byte, 0x81;
// channel 9 is bit 1 of the second, 0x02. The unused bits stay 0.
TEST(USBRelayOutputTest, RelaysArePackedLeastSignificantBitFirst) {
    PtyPeer pty;
    RunningOutput out("USBRelay", 10, R"("subType":"Bit")", pty);
    ASSERT_TRUE(out.started);
    unsigned char channels[10] = { 1, 0, 0, 0, 0, 0, 0, 255, 0, 7 };
    out.output->SendData(channels);
    ASSERT_TRUE(pty.waitForBytes(2));
    EXPECT_EQ(pty.bytes(), (std::vector<uint8_t>{ 0x81, 0x02 }));
    auto decoded = Decode(pty.bytes(), "relay", "10");
    EXPECT_EQ(Bytes(decoded["relays"]), (std::vector<uint8_t>{ 1, 0, 0, 0, 0, 0, 0, 1, 0, 1 }));
}

TEST(USBRelayOutputTest, ICStationModuleTellsItsRelayCount) {
    PtyPeer pty;
    // Must be set before the output is made, because the module is asked during Init.
    pty.answer(0x50, 0xAC);
    RunningOutput out("USBRelay", 4, R"("subType":"ICStation")", pty);
    ASSERT_TRUE(out.started);
    int first = -1, last = -1;
    out.output->GetRequiredChannelRanges([&](int a, int b) { first = a, last = b; });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 7);
    // Sized for the 8 relays the module reported, not the 4 configured: SendData reads up to index
    // 7.
    std::vector<unsigned char> channels(8, 0);
    channels[7] = 1;
    out.output->SendData(channels.data());
    ASSERT_TRUE(pty.waitForBytes(3));
    // The query 0x50 from Init, then 0x51, then the relay byte with bit 7 set for channel 7.
    EXPECT_EQ(pty.bytes(), (std::vector<uint8_t>{ 0x50, 0x51, 0x80 }));
}

// A libusb stand-in with a list of devices. What it sees is kept in a
// record the test owns, since the output owns the stand-in.
struct UsbRecord {
    struct Transfer {
        uint8_t requestType, request;
        uint16_t value, index;
        std::vector<uint8_t> data;
    };
    std::vector<UsbAccess::DeviceInfo> list;
    std::vector<Transfer> transfers;
    std::vector<void*> opened, closed;
    // References still held: devices() adds one for each device listed and unref() takes one back,
    // so 0 means that none leaked.
    int refs = 0;
    bool initOk = true, openOk = true;
    // Guards transfers, which a test polls while the output may still be adding to them; the other
    // members are used without it.
    std::mutex lock;

    size_t transferCount() {
        std::lock_guard<std::mutex> g(lock);
        return transfers.size();
    }
};

// Holds the record by reference, so the record must be declared before the output and outlive it.
class RecordingUsb : public UsbAccess {
public:
    explicit RecordingUsb(UsbRecord& record) : r(record) {}
    bool init() override { return r.initOk; }
    std::vector<DeviceInfo> devices() override {
        r.refs += static_cast<int>(r.list.size());
        return r.list;
    }
    void unref(void*) override { --r.refs; }
    void* open(void* device) override {
        if (!r.openOk) {
            return nullptr;
        }
        r.opened.push_back(device);
        // The device pointer doubles as the handle, so opened and closed can be compared with the
        // same token.
        return device;
    }
    int controlTransfer(void*, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, unsigned int) override {
        std::lock_guard<std::mutex> g(r.lock);
        // The bytes are copied, since the buffer belongs to the output and may change after the
        // call.
        r.transfers.push_back({ requestType, request, value, index, std::vector<uint8_t>(data, data + length) });
        return length;
    }
    void close(void* handle) override { r.closed.push_back(handle); }

private:
    UsbRecord& r;
};

// Just the addresses matter, as distinct device pointers; the values are not read.
int deviceTokens[4];

TEST(UDMXOutputTest, LastMatchingDeviceGetsOneControlTransferPerFrame) {
    UsbRecord record;
    // The first and third entries match by vendor and product id together. The second and fourth
    // share one id with a match and must be passed over.
    record.list = { { &deviceTokens[0], 0x16C0, 0x05DC, 1, 2 },
                    { &deviceTokens[1], 0x1234, 0x05DC, 1, 3 },
                    { &deviceTokens[2], 0x03EB, 0x8888, 1, 4 },
                    { &deviceTokens[3], 0x16C0, 0x1111, 1, 5 } };
    UsbRecord* rec = &record;
    auto output = std::make_unique<UDMXOutput>(0, 24, std::make_unique<RecordingUsb>(record));
    // Checked before Init, so the choice is made in the constructor: 4 references taken, 3 given
    // back.
    EXPECT_EQ(rec->refs, 1) << "only the chosen device keeps its reference";
    ASSERT_TRUE(output->Init(OutputConfig(R"({"type":"UDMX","startChannel":1,"channelCount":24})")));
    EXPECT_EQ(rec->opened, std::vector<void*>{ &deviceTokens[2] });
    std::vector<unsigned char> channels(24);
    for (int i = 0; i < 24; ++i) {
        channels[i] = static_cast<unsigned char>(i + 1);
    }
    output->SendData(channels.data());
    // The transfer may come after SendData has returned, so the test waits for it before closing.
    ASSERT_TRUE(zuvtest::waitFor([&] { return rec->transferCount() >= 1; }));
    output->Close();
    {
        std::lock_guard<std::mutex> g(rec->lock);
        const auto& t = rec->transfers[0];
        EXPECT_EQ(t.requestType, 0x41);
        EXPECT_EQ(t.request, 2);
        // The 24 channels follow a leading 0, so value and data length are both 25.
        EXPECT_EQ(t.value, 25);
        EXPECT_EQ(t.index, 0);
        ASSERT_EQ(t.data.size(), 25u);
        EXPECT_EQ(t.data[0], 0);
        EXPECT_EQ(std::vector<uint8_t>(t.data.begin() + 1, t.data.end()),
                  std::vector<uint8_t>(channels.begin(), channels.end()));
    }
    EXPECT_EQ(rec->closed, std::vector<void*>{ &deviceTokens[2] });
    // Close gave up the handle; the device's reference must be gone once the output is deleted.
    output.reset();
    EXPECT_EQ(rec->refs, 0);
}

// Three failures with a warning each: no matching device, a device that does not open, and a
// library that does not start. Init returns false in all of them.
TEST(UDMXOutputTest, MissingOrUnopenableDeviceRefusesTheOutput) {
    UsbRecord none;
    UDMXOutput withoutDevice(0, 8, std::make_unique<RecordingUsb>(none));
    EXPECT_FALSE(withoutDevice.Init(OutputConfig(R"({"type":"UDMX"})")));
    EXPECT_TRUE(HasWarningWith("USBDMX: Error Opening uDMX Device"));

    UsbRecord locked;
    locked.list = { { &deviceTokens[0], 0x16C0, 0x05DC, 3, 7 } };
    locked.openOk = false;
    UDMXOutput unopenable(0, 8, std::make_unique<RecordingUsb>(locked));
    EXPECT_FALSE(unopenable.Init(OutputConfig(R"({"type":"UDMX"})")));
    EXPECT_TRUE(HasWarningWith("USBDMX: Error Opening USB Device"));

    UsbRecord broken;
    broken.initOk = false;
    UDMXOutput noLibrary(0, 8, std::make_unique<RecordingUsb>(broken));
    // Checked before Init, because the library is started in the constructor.
    EXPECT_TRUE(HasWarningWith("USBDMX: Error Starting LibUSB"));
    EXPECT_FALSE(noLibrary.Init(OutputConfig(R"({"type":"UDMX"})")));
}

} // namespace
