// The shift-register string output on a made-up BeagleBone Black: slots from
// the pinout, the offset tables and start masks in the cores' data RAM, the
// bit planes in DDR (judged by a python3 reference of the transpose), and the
// smart receivers' configuration images in the shared RAM.
#include "BBShiftStringOutput.h"

#include <algorithm>
#include <dlfcn.h>
#include <memory>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PixelString.h"
#include "Plugin.h"
#include "Sequence.h"
#include "VortanV5Codec.h"
#include "Warnings.h"
#include "outputs/pru/PruOutputTestSupport.h"

using zuvtest::PruDouble;

namespace {

// The path is relative to src/prustrings of the installation, where install() writes the script.
constexpr const char* SHIFT_SCRIPT = "BBShiftString/compileBBShiftString.sh";

// Compares the whole text, so the expected warnings below are spelled out in full, prefix and
// pinout name included.
bool hasShiftWarning(const std::string& text) {
    const std::list<std::string> warnings = WarningHolder::GetWarnings();
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

void forgetShiftWarnings() {
    for (const std::string& w : WarningHolder::GetWarnings()) {
        if (w.rfind("BBShiftString: ", 0) == 0) {
            WarningHolder::RemoveWarning(w);
        }
    }
}

// A pinout entry of the shift-string capes.
Json::Value slotEntry(int pru, int pin, int index) {
    Json::Value e;
    e["pru"] = pru;
    e["pin"] = pin;
    e["index"] = index;
    return e;
}

// A v5 port: one smart-receiver marker before each of the two strings after
// the first (empty) group: strings of b and c RGB pixels.
Json::Value v5Port(int portNumber, int start, int b, int c) {
    // The B string has 3 * b channels and the C string follows directly: with start 0 and b = 100,
    // B covers channels 0 to 299 and C begins at 300.
    return zuvtest::parseJson(R"({"portNumber": )" + std::to_string(portNumber) +
                              R"(, "differentialType": 12, "virtualStrings": [],
        "virtualStringsB": [{"startChannel": )" +
                              std::to_string(start) + R"(, "pixelCount": )" + std::to_string(b) +
                              R"(, "colorOrder": "RGB", "brightness": 100, "gamma": "1.0"}],
        "virtualStringsC": [{"startChannel": )" +
                              std::to_string(start + 3 * b) + R"(, "pixelCount": )" + std::to_string(c) +
                              R"(, "colorOrder": "RGB", "brightness": 100, "gamma": "1.0"}]})");
}

std::string bytesHex(const uint8_t* data, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Reads two digits at a time, the inverse of bytesHex(). A single digit left at the end is
// ignored.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Bit i moves to bit 7 - i, so 0x12 becomes 0x48. Applying it twice gives the byte back.
uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & (1 << i)) {
            r |= (uint8_t)(0x80 >> i);
        }
    }
    return r;
}

// A test calls install() with the pinout entries, play() for each core whose frames it wants
// recorded, then init() and frame(). The order matters: Init needs the pinout and the script in
// place, and frame() waits just for the cores named to play().
class BBShiftStrings : public ::testing::Test {
protected:
    void SetUp() override {
        forgetShiftWarnings();
        machine.fakeScript(SHIFT_SCRIPT, "unused.out");
        channels.assign(ZUV_CHANNEL_BUFFER_SIZE, 0);
        channels[PIXEL_STRING_FULL_INDEX] = 255;
    }
    void TearDown() override {
        if (output && initialised) {
            output->Close();
        }
        forgetShiftWarnings();
    }
    // The pinout (its "outputs" entries) and a script that leaves the
    // program of the core it is asked for.
    void install(const Json::Value& entries, const Json::Value& listeners = Json::Value()) {
        Json::Value pinout;
        pinout["name"] = "Shift";
        pinout["outputs"] = entries;
        if (!listeners.isNull()) {
            pinout["vortanV5Listeners"] = listeners;
        }
        machine.writePinoutText("Shift", Json::writeString(Json::StreamWriterBuilder(), pinout));
        // The script adds a tab-separated line with its path and arguments to compile.log, which
        // compileRuns() reads back, and then writes a small ELF program to
        // /tmp/BBShiftString_pru0.out or the same name with 1, depending on its first argument.
        const std::string path = machine.install.path() + "/src/prustrings/" + SHIFT_SCRIPT;
        // Leaves the program of the core named by its first argument.
        zuvtest::writeFile(
            path, "{ printf 'run'; for a in \"$0\" \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> '" +
                      machine.scratch.file("compile.log") + "'\nexec python3 '" + zuvtest::sourceDir() +
                      "/tests/platform/pru/make_pru_elf.py' '" + machine.root.path() +
                      "/tmp/BBShiftString_pru'\"$1\"'.out' '{\"segments\": [{\"vaddr\": 0, \"words\": [7]}]}'\n");
    }
    Json::Value configOf(const Json::Value& ports) {
        Json::Value config;
        config["type"] = "BBShiftString";
        config["subType"] = "Shift";
        config["channelCount"] = 100000;
        config["outputs"] = ports;
        return config;
    }
    int init(const Json::Value& config) {
        output = std::make_unique<BBShiftStringOutput>(0, 100000);
        const int result = output->Init(config);
        initialised = result != 0;
        return result;
    }
    void play(int core, size_t ddrBytes) {
        machine.cores().playStrings(core, ddrBytes);
        // Remembered so that frame() waits for this core; a core that is not played records
        // nothing, and waiting for it would time out.
        playing.push_back(core);
    }
    void frame() {
        // Both counts are taken before the hand-over, so a frame recorded earlier is not mistaken
        // for this one.
        const size_t before[2] = { machine.cores().frames(0).size(), machine.cores().frames(1).size() };
        // PrepData lays out the frame from the channels and SendData hands it to the cores, so
        // they are called in this order for every frame.
        output->PrepData(channels.data());
        output->SendData(channels.data());
        for (int core : playing) {
            ASSERT_TRUE(machine.cores().waitForFrames(core, before[core] + 1)) << "PRU " << core;
        }
    }

    zuvtest::PruStringsMachine machine;
    std::vector<uint8_t> channels;
    std::unique_ptr<BBShiftStringOutput> output;
    bool initialised = false;
    std::vector<int> playing;
};

// A slot is pin * 8 + index, here 3 * 8 + 5 = 29. In DDR each bit plane has eight bytes, one per
// index, and the pin picks the bit in that byte.
TEST_F(BBShiftStrings, APortOnPRU0Pin3Index5IsSlot29AndDrivesBit3OfByte5) {
    Json::Value entries(Json::arrayValue);
    entries.append(slotEntry(0, 3, 5));
    install(entries);
    // The size is that of 64 slots of 300 channels each, the length of the 100 RGB pixels below.
    play(0, 64 * 300);
    for (const char* pin : { "P9_31", "P8_39" }) {
        machine.root.write(std::string("/sys/devices/platform/ocp/ocp:") + pin + "_pinmux/state", "default\n");
    }
    Json::Value ports(Json::arrayValue);
    ports.append(zuvtest::PortWithString(0, R"("startChannel": 0, "pixelCount": 100, "colorOrder": "RGB")"));
    ASSERT_EQ(init(configOf(ports)), 1);

    // Only PRU 0's program is built and started; PRU 1's pins stay as they were.
    const auto runs = machine.compileRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{ machine.install.path() + "/src/prustrings/" + SHIFT_SCRIPT, "0",
                                                  "-DRUNNING_ON_PRU0" }));
    EXPECT_EQ(machine.root.readWord(PruDouble::controlRegister(1)), 0u) << "PRU 1 is never touched";
    EXPECT_EQ(machine.root.read("/sys/devices/platform/ocp/ocp:P9_31_pinmux/state"), "pruout\n");
    EXPECT_EQ(machine.root.read("/sys/devices/platform/ocp/ocp:P8_39_pinmux/state"), "default\n");

    channels[0] = 0xA5;
    frame();
    const PruDouble::StringsFrame f = machine.cores().frames(0).at(0);
    EXPECT_EQ(f.length, 300u);
    // The start masks have one byte per index. Just byte 5 is set, with bit 3 for pin 3, which is
    // 0x08.
    EXPECT_EQ(f.masks, (std::vector<uint8_t>{ 0, 0, 0, 0, 0, 0x08, 0, 0 }));
    EXPECT_EQ(f.records, (std::vector<uint8_t>{ 0xFF, 0xFF, 0, 0 })) << "the port's end is the end word";
    // The planes start with the highest bit. For 0xA5, plane 0 has bit 7 set and holds 0x08 in
    // byte 5, plane 1 holds 0, and plane 2 holds 0x08 again.
    for (int g = 0; g < 8; ++g) {
        EXPECT_EQ(f.ddr[8 * g + 5], ((0xA5 >> (7 - g)) & 1) << 3) << "plane " << g;
    }
}

TEST_F(BBShiftStrings, TheBitPlanesInDDRAreThePortsBytesTransposed) {
    // Ports in slots spread over both cores, lines and chain positions.
    const int places[][3] = { { 1, 0, 0 }, { 1, 7, 7 }, { 1, 2, 6 }, { 1, 5, 1 }, { 0, 4, 4 } };
    Json::Value entries(Json::arrayValue);
    Json::Value ports(Json::arrayValue);
    // Lengths in channels, three to a pixel. The longest on PRU 1 is 90, which sets the frame's
    // length for that core; shorter ports are padded.
    const int lengths[] = { 30, 90, 60, 45, 30 };
    for (int i = 0; i < 5; ++i) {
        entries.append(slotEntry(places[i][0], places[i][1], places[i][2]));
        ports.append(zuvtest::PortWithString(i, "\"startChannel\": " + std::to_string(200 * i) +
                                                    ", \"pixelCount\": " + std::to_string(lengths[i] / 3) +
                                                    (i == 2 ? ", \"reverse\": 1" : "") + ", \"colorOrder\": \"GRB\""));
    }
    install(entries);
    // Just PRU 1 is played. The fifth port sits on PRU 0 and is there to show that its bytes stay
    // out of PRU 1's frame.
    play(1, 64 * 90);
    // The factor 37 is odd, so the values run through all 256 bytes before they repeat.
    for (size_t i = 0; i < 1000; ++i) {
        channels[i] = (uint8_t)(i * 37 + 11);
    }
    ASSERT_EQ(init(configOf(ports)), 1);
    frame();
    const PruDouble::StringsFrame f = machine.cores().frames(1).at(0);
    ASSERT_EQ(f.length, 90u);
    // The reference undoes the transpose and returns one hex string for each of the 64 slots.
    const Json::Value slots = zuvtest::RunStringsReference("unflip", f.ddr, "90");
    ASSERT_TRUE(slots.isArray() && slots.size() == 64u) << slots;
    for (int s = 0; s < 64; ++s) {
        int port = -1;
        // The loop stops before the fifth port, so slot 36, where that port would be, is expected
        // to be zeros on PRU 1.
        for (int i = 0; i < 4; ++i) {
            if (places[i][1] * 8 + places[i][2] == s) {
                port = i;
            }
        }
        // 90 bytes are 180 hex digits. The port's own bytes replace the start, and whatever lies
        // beyond its length must stay zero.
        std::string expected(180, '0');
        if (port >= 0) {
            // A separate PixelString made from the same configuration gives the expected bytes, so
            // colour order and reversal are taken into account without being worked out again
            // here.
            PixelString p(true);
            ASSERT_TRUE(p.Init(ports[port]));
            expected.replace(0, 2 * lengths[port], bytesHex(p.prepareOutput(channels.data()), lengths[port]));
        }
        EXPECT_EQ(slots[s].asString(), expected) << "slot " << s;
    }

    // And the transpose itself against the reference, on bytes of every value.
    std::vector<uint8_t> source(64 * 4);
    // The factor 151 is odd and there are 256 bytes, so each value occurs exactly once.
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = (uint8_t)(i * 151 + 7);
    }
    std::vector<uint8_t> planes(source.size());
    BBShiftStringOutput::bitFlipData(source.data(), planes.data(), 4);
    EXPECT_EQ(zuvtest::RunStringsReference("flip", source, "4").asString(), bytesHex(planes.data(), planes.size()));
}

TEST_F(BBShiftStrings, AV5PortOnPRU0StartsPRU1OneChannelLongerAndSendsItsImageEveryTwelfthFrame) {
    Json::Value entries(Json::arrayValue);
    entries.append(slotEntry(0, 1, 2));
    entries.append(slotEntry(0, 1, 3));
    install(entries);
    // Just 64 bytes are recorded per frame, because this test looks at the lengths and the image
    // and not at the planes.
    play(0, 64);
    play(1, 64);
    Json::Value ports(Json::arrayValue);
    ports.append(v5Port(0, 0, 100, 200));
    ports.append(zuvtest::PortWithString(1, R"("startChannel": 3000, "pixelCount": 10, "colorOrder": "RGB")"));
    ASSERT_EQ(init(configOf(ports)), 1);
    // Two builds although both ports are on PRU 0: the v5 port makes PRU 1 run as well.
    EXPECT_EQ(machine.compileRuns().size(), 2u);
    ASSERT_TRUE(machine.cores().waitForStarts(0, 1));
    ASSERT_TRUE(machine.cores().waitForStarts(1, 1));

    // 25 frames are enough to see the image three times, with the first, 13th and 25th frame.
    for (int i = 0; i < 25; ++i) {
        frame();
    }
    for (int core : { 0, 1 }) {
        const auto frames = machine.cores().frames(core);
        ASSERT_EQ(frames.size(), 25u);
        for (size_t i = 0; i < frames.size(); ++i) {
            const bool image = i == 0 || i == 12 || i == 24;
            // Bit 16 of the length word announces an image; the low 16 bits are the number of
            // channels. Those are 3 * (100 + 200) = 900 on PRU 0 and one more on PRU 1.
            EXPECT_EQ((frames[i].length & 0x10000) != 0, image) << "PRU " << core << " frame " << i + 1;
            EXPECT_EQ(frames[i].length & 0xFFFF, core == 0 ? 900u : 901u);
        }
    }
    // The image carries the chain's packet in the head port's slot, each
    // byte's bits reversed; a slot without a port carries nothing.
    const std::vector<uint8_t> image = machine.cores().frames(0).at(12).image;
    // 64 slots of 57 bytes make 3648, which is why the reference is asked for a length of 57.
    ASSERT_EQ(image.size(), 3648u);
    const Json::Value slots = zuvtest::RunStringsReference("unflip", image, "57");
    ASSERT_TRUE(slots.isArray() && slots.size() == 64u) << slots;
    // Slot 10 belongs to pin 1, index 2, the port at the head of the chain.
    std::vector<uint8_t> area = fromHex(slots[8 * 1 + 2].asString());
    for (uint8_t& b : area) {
        b = reversed(b);
    }
    Json::Value packet;
    ASSERT_TRUE(decodeVortanV5Packet(area.data(), (int)area.size(), packet));
    // The start channels are running totals over the first port's groups: the empty first one,
    // then B from 0, C from 300, and the end at 900. The other three ports of the packet stay at
    // zero.
    EXPECT_EQ(packet, zuvtest::parseJson(R"({"type": "config", "ports": [{"startChannels": [0, 0, 300, 900]},
        {"startChannels": [0]}, {"startChannels": [0]}, {"startChannels": [0]}]})"));
    // 114 zero digits are the 57 bytes of an empty slot.
    EXPECT_EQ(slots[8 * 1 + 3].asString(), std::string(114, '0')) << "the second port heads no chain";
    EXPECT_EQ(slots[0].asString(), std::string(114, '0'));
    EXPECT_TRUE(hasShiftWarning("BBShiftString: Shift: port 2 is in the receiver chain of port 1 but has no smart "
                                "receivers, left out of the chain"));
}

TEST_F(BBShiftStrings, BadSlotsAndTablesAreRefusedWithAWarning) {
    struct Case {
        const char* what;
        Json::Value entries;
        // Channels per port, in the order of the pinout entries; the cases with fewer entries do
        // not use the rest.
        int lengths[3];
        int result;
        std::string warning;
    };
    auto entriesOf = [](std::initializer_list<Json::Value> list) {
        Json::Value a(Json::arrayValue);
        for (const Json::Value& v : list) {
            a.append(v);
        }
        return a;
    };
    // A bad or doubly used slot costs just its own port, and Init still succeeds with the others;
    // of two ports on one slot the first keeps it. Init fails when no port is left, as in the last
    // case.
    const Case cases[] = {
        { "pin outside 0..7",
          entriesOf({ slotEntry(0, 0, 0), slotEntry(0, 8, 0) }),
          { 30, 30, 0 },
          1,
          "BBShiftString: Shift: port 2 needs a pin and an index from 0 to 7 in the pinout, skipped" },
        { "index outside 0..7",
          entriesOf({ slotEntry(1, 0, -1), slotEntry(1, 0, 1) }),
          { 30, 30, 0 },
          1,
          "BBShiftString: Shift: port 1 needs a pin and an index from 0 to 7 in the pinout, skipped" },
        { "two ports on one slot",
          entriesOf({ slotEntry(1, 2, 2), slotEntry(0, 0, 0), slotEntry(1, 2, 2) }),
          { 30, 30, 30 },
          1,
          "BBShiftString: Shift: port 3 is on the slot of port 1, skipped" },
        { "no port has a slot",
          entriesOf({ slotEntry(1, 9, 9) }),
          { 30, 0, 0 },
          0,
          "BBShiftString: Shift: no port with pixels has a slot" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install(c.entries);
        Json::Value ports(Json::arrayValue);
        for (int i = 0; i < (int)c.entries.size(); ++i) {
            ports.append(zuvtest::SingleChannelPort(i, 100 * i, c.lengths[i]));
        }
        // A local output is used, so the fixture's TearDown has nothing to close and each case
        // starts anew.
        BBShiftStringOutput out(0, 100000);
        EXPECT_EQ(out.Init(configOf(ports)), c.result);
        EXPECT_TRUE(hasShiftWarning(c.warning)) << c.warning;
        if (c.result) {
            out.Close();
        }
        forgetShiftWarnings();
    }

    // Ports whose receiver markers switch their lines at more offsets than
    // the core's data RAM holds: six receivers a port, the markers of each
    // port at offsets of their own.
    Json::Value entries(Json::arrayValue);
    Json::Value ports(Json::arrayValue);
    for (int s = 0; s < 64; ++s) {
        entries.append(slotEntry(1, s / 8, s % 8));
        Json::Value port;
        port["portNumber"] = s;
        port["differentialType"] = 9;
        // The first string has 1 + 120 * s channels, so it ends at 1, 121, 241 and so on up to
        // 7561. Every port's following markers therefore fall on offsets no other port shares.
        port["virtualStrings"] = zuvtest::SingleChannelPort(s, 0, 1 + 120 * s)["virtualStrings"];
        for (const char* key :
             { "virtualStringsB", "virtualStringsC", "virtualStringsD", "virtualStringsE", "virtualStringsF" }) {
            port[key] = zuvtest::SingleChannelPort(s, 0, 1)["virtualStrings"];
        }
        ports.append(port);
    }
    install(entries);
    // The earlier cases have run programs on PRU 1, so its register is compared with the value
    // found here and not with zero.
    const uint32_t control = machine.root.readWord(PruDouble::controlRegister(1));
    BBShiftStringOutput out(0, 100000);
    EXPECT_EQ(out.Init(configOf(ports)), 0);
    EXPECT_TRUE(hasShiftWarning(
        "BBShiftString: Shift: the ports switch at too many channel offsets for the PRU's offset table"));
    EXPECT_EQ(machine.root.readWord(PruDouble::controlRegister(1)), control) << "PRU 1 is left as it was";
}

TEST_F(BBShiftStrings, ThePluginLeavesOutputsTheSetUpDeletedAlone) {
    void* library = dlopen((zuvtest::buildDir() + "/src/libzuv-co-BBShiftString.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The plugin is reached through its exported function, as a loader would do, and the two casts
    // below view the same object through different interfaces.
    auto create = reinterpret_cast<ZUVPlugins::Plugin* (*)()>(dlsym(library, "createPlugin"));
    ASSERT_NE(create, nullptr);
    std::unique_ptr<ZUVPlugins::Plugin> plugin(create());
    auto* outputs = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(plugin.get());
    auto* api = dynamic_cast<ZUVPlugins::APIProviderPlugin*>(plugin.get());
    ASSERT_TRUE(outputs && api);
    EXPECT_EQ(plugin->getName(), "BBShiftString");
    // The output's code lives in the loaded library, so it has to be destroyed before dlclose.
    std::unique_ptr<ChannelOutput> out(outputs->createChannelOutput(0, 10));
    Json::Value config;
    config["subType"] = "NoSuchPinout";
    EXPECT_EQ(out->Init(config), 0);
    out.reset(); // as the set-up does with an output that failed
    FDCallbackMap callbacks;
    // The plugin must no longer refer to the deleted output: asking for control callbacks may
    // neither touch it nor register anything on its behalf.
    api->addControlCallbacks(callbacks);
    EXPECT_TRUE(callbacks.empty());
    // The plugin's destructor is in the library too, so it runs before the library is unloaded.
    plugin.reset();
    dlclose(library);
}

} // namespace
