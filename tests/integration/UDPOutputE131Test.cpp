// The UDP output's E1.31 packets checked by receivers nobody here wrote:
// OLA's E1.31 input (read back over its HTTP API) and tshark's dissector.
// Everything runs in namespaces the test makes; olad and tshark live in a
// controller namespace at the far end of a veth pair.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ChannelOutput.h"
#include "PluginManager.h"
#include "common.h"
#include "support/ChildProcess.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "support/TsharkCapture.h"

using zuvtest::ChildProcess;
using zuvtest::PeerNamespace;
using zuvtest::Shell;
using zuvtest::TsharkCapture;

namespace {

std::string Capture(const std::string& command) {
    std::string text;
    if (FILE* p = popen(command.c_str(), "re")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) {
            text.append(buffer, n);
        }
        pclose(p);
    }
    return text;
}

unsigned char Value(int frame, int channel) {
    return static_cast<unsigned char>(channel * 3 + frame * 17);
}

constexpr int FRAMES = 12;
const char* const SOURCE_NAME = "ZUV SHOW PLAYER E1.31 OUTPUT FOR LIGHTING DISPLAY CONTROLS";

// The range of ports this namespace gives sockets bound to port 0 (the
// output's), narrowed while it lives.
class LocalPortRange {
public:
    LocalPortRange() : m_saved(zuvtest::readFile(PATH)) {}
    ~LocalPortRange() { restore(); }
    LocalPortRange(const LocalPortRange&) = delete;
    LocalPortRange& operator=(const LocalPortRange&) = delete;

    bool set(int first, int last) { return write(std::to_string(first) + " " + std::to_string(last) + "\n"); }
    void restore() {
        if (!m_saved.empty()) {
            write(m_saved);
        }
    }

private:
    static constexpr const char* PATH = "/proc/sys/net/ipv4/ip_local_port_range";
    bool write(const std::string& range) {
        std::ofstream out(PATH);
        out << range;
        out.close();
        return !out.fail();
    }
    std::string m_saved;
};

// The source port a sender picks is its own affair; receivers go by the
// destination port 5568. One a protocol is registered on (44818 is
// EtherNet/IP's) must not keep a packet from being read as E1.31.
struct SourcePortCase {
    const char* name;
    int forced; // the port one of the output's data sockets gets; 0: any
};

void PrintTo(const SourcePortCase& c, std::ostream* out) {
    *out << c.name;
}

class E131Receivers : public ::testing::TestWithParam<SourcePortCase> {
protected:
    void SetUp() override {
        peer = std::make_unique<PeerNamespace>(80);
        ASSERT_TRUE(peer->ok());
        chmod(dir.path().c_str(), 0777);
    }

    // olad with only its E1.31 plug-in, listening on the peer's address,
    // its first two input ports patched to universes 1 and 2.
    void StartOla() {
        for (const char* p : { "artnet",  "dummy",   "espnet",           "ftdidmx", "gpio",     "karate",   "kinet",
                               "milinst", "opendmx", "openpixelcontrol", "osc",     "pathport", "renard",   "sandnet",
                               "shownet", "spi",     "stageprofi",       "uartdmx", "usbdmx",   "usbserial" }) {
            zuvtest::writeFile(dir.file(std::string("ola-") + p + ".conf"), "enabled = false\n");
        }
        zuvtest::writeFile(dir.file("ola-e131.conf"), "enabled = true\ninput_ports = 2\noutput_ports = 0\nip = " +
                                                          peer->peerAddress() + "\nignore_preview = true\n");
        // olad refuses to run as root.
        olad = std::make_unique<ChildProcess>(std::vector<std::string>{ "ip", "netns", "exec", peer->name(), "setpriv",
                                                                        "--reuid=nobody", "--regid=nogroup",
                                                                        "--clear-groups", "olad", "-c", dir.path(),
                                                                        "--no-register-with-dns-sd", "-l", "2" },
                                              dir.file("olad.log"));
        std::string device;
        ASSERT_TRUE(zuvtest::waitFor(
            [&]() {
                std::istringstream info(Capture(peer->exec("ola_dev_info 2>/dev/null")));
                std::string line;
                while (std::getline(info, line)) {
                    // "Device 4: E1.31 ..."
                    size_t colon = line.find(": E1.31");
                    if (startsWith(line, "Device ") && colon != std::string::npos) {
                        device = line.substr(7, colon - 7);
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(50)))
            << zuvtest::readFile(dir.file("olad.log"));
        for (int port : { 0, 1 }) {
            ASSERT_TRUE(Shell(peer->exec("ola_patch -d " + device + " -p " + std::to_string(port) + " -i -u " +
                                         std::to_string(port + 1))));
        }
    }

    void StartCapture() {
        tshark = std::make_unique<TsharkCapture>(*peer, "udp port 5568", dir.file("e131.pcapng"));
        ASSERT_TRUE(tshark->waitStarted()) << tshark->log();
    }

    // One row per E1.31 packet: universe, sequence, priority, source, count,
    // source port, data.
    zuvtest::E131Dissection Dissect() {
        return tshark->dissectE131("acn.dmx.universe",
                                   { "acn.dmx.universe", "acn.dmx.seq_number", "acn.dmx.priority",
                                     "acn.dmx.source_name", "acn.dmx.count", "udp.srcport", "udp.payload" });
    }

    // Sent on the calling thread: a send worker that a loaded machine holds
    // past the next frame loses its frame by design (the threaded way is
    // the output's own tests'), and this test checks every frame's bytes.
    ChannelOutput* CreateOutput() {
        auto* plugin = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin("UDPOutput", "zuv-co-UDPOutput"));
        EXPECT_NE(plugin, nullptr);
        if (!plugin) {
            return nullptr;
        }
        ChannelOutput* out = plugin->createChannelOutput(0, 0);
        std::string p = peer->peerAddress();
        Json::Value config = LoadJsonFromString(R"({"type":"universes","enabled":1,"threaded":0,"interface":")" +
                                                peer->localIf() + R"(","universes":[
            {"type":0,"id":1,"channelCount":512,"startChannel":1,"priority":150,"description":"multicast"},
            {"type":1,"id":2,"channelCount":170,"startChannel":513,"priority":90,"address":")" +
                                                p + R"("},
            {"type":1,"id":3,"channelCount":100,"startChannel":1001,"deDuplicate":1,"address":")" +
                                                p + R"("}]})");
        EXPECT_TRUE(out->Init(config));
        return out;
    }

    // The sequence: every channel changes every frame except 1001 onwards,
    // which stay constant; frames 25 ms apart.
    void Play(ChannelOutput* out) {
        for (int i = 1000; i < 1100; i++) {
            channels[i] = static_cast<unsigned char>(i);
        }
        for (int f = 0; f < FRAMES; f++) {
            for (int c = 0; c < 1000; c++) {
                channels[c] = Value(f, c);
            }
            out->PrepData(channels.data());
            out->SendData(channels.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    zuvtest::TempDir dir;
    std::unique_ptr<PeerNamespace> peer;
    std::unique_ptr<ChildProcess> olad;
    std::unique_ptr<TsharkCapture> tshark;
    std::vector<unsigned char> channels = std::vector<unsigned char>(8388608);
};

std::string Hex(const unsigned char* data, int length) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < length; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

TEST_P(E131Receivers, OlaAndTsharkSeeTheSequencePlayed) {
    const SourcePortCase& c = GetParam();
    StartOla();
    StartCapture();
    // olad must have joined the multicast universe's group before the first
    // frame.
    ASSERT_TRUE(zuvtest::waitFor([&] { return contains(Capture(peer->exec("ip maddr show")), "239.255.0.1"); },
                                 std::chrono::seconds(10), std::chrono::milliseconds(50)));
    LocalPortRange ports;
    if (c.forced) {
        // The output's broadcast socket, made by Init, takes the port below;
        // the first frame makes its ten data sockets (five for the
        // multicast universes, five for the unicast address), which take
        // the ten ports from the forced one on.
        ASSERT_TRUE(ports.set(c.forced - 1, c.forced - 1));
    }
    ChannelOutput* out = CreateOutput();
    ASSERT_NE(out, nullptr);
    if (c.forced) {
        ASSERT_TRUE(ports.set(c.forced, c.forced + 9));
    }
    Play(out);
    out->Close();
    delete out;
    // The capture's markers need a port of their own.
    ports.restore();
    struct Expect {
        int universe, packets, priority, count, start;
    } expected[] = { { 1, FRAMES, 150, 513, 0 }, { 2, FRAMES, 90, 171, 512 }, { 3, 2, 0, 101, 1000 } };
    size_t sent = 0;
    for (auto& e : expected) {
        sent += e.packets;
    }
    // Every E1.31 packet carries the ACN packet identifier once.
    EXPECT_TRUE(tshark->finish("ASC-E1.17", sent, 20000)) << tshark->log();

    const zuvtest::E131Dissection dissection = Dissect();
    EXPECT_TRUE(dissection.undecoded.empty()) << "captured, not read as E1.31:\n" << dissection.describeUndecoded();
    std::map<int, std::vector<std::vector<std::string>>> byUniverse;
    bool fromForcedPort = false;
    for (auto& row : dissection.rows) {
        ASSERT_GE(row.size(), 7u);
        byUniverse[std::stoi(row[0])].push_back(row);
        fromForcedPort |= row[5] == std::to_string(c.forced);
    }
    if (c.forced) {
        EXPECT_TRUE(fromForcedPort) << "no packet came from port " << c.forced;
    }
    for (auto& e : expected) {
        SCOPED_TRACE("universe " + std::to_string(e.universe));
        auto& rows = byUniverse[e.universe];
        ASSERT_EQ(static_cast<int>(rows.size()), e.packets) << tshark->log();
        for (int i = 0; i < e.packets; i++) {
            auto& r = rows[i];
            EXPECT_EQ(std::stoi(r[1]), i + 1) << "sequence number";
            EXPECT_EQ(std::stoi(r[2]), e.priority);
            EXPECT_EQ(r[3], SOURCE_NAME);
            EXPECT_EQ(std::stoi(r[4]), e.count);
            // The payload ends with the universe's channels of the frame sent.
            int frame = e.universe == 3 ? (i == 0 ? 0 : 10 + 1) : i;
            std::vector<unsigned char> data(e.count - 1);
            for (int c = 0; c < e.count - 1; c++) {
                int ch = e.start + c;
                data[c] = ch >= 1000 ? static_cast<unsigned char>(ch) : Value(frame, ch);
            }
            std::string payload = r.back();
            payload.erase(std::remove(payload.begin(), payload.end(), ':'), payload.end());
            EXPECT_TRUE(endsWith(payload, Hex(data.data(), e.count - 1))) << "packet " << i;
        }
    }

    // OLA merged what it received: the last frame of universes 1 and 2.
    for (int u : { 1, 2 }) {
        SCOPED_TRACE("OLA universe " + std::to_string(u));
        Json::Value dmx = LoadJsonFromString(
            Capture(peer->exec("curl -s 'http://127.0.0.1:9090/get_dmx?u=" + std::to_string(u) + "'")));
        const Json::Value& values = dmx["dmx"];
        int count = u == 1 ? 512 : 170;
        int start = u == 1 ? 0 : 512;
        ASSERT_TRUE(values.isArray());
        ASSERT_GE(static_cast<int>(values.size()), count);
        for (int c = 0; c < count; c++) {
            ASSERT_EQ(values[c].asInt(), Value(FRAMES - 1, start + c)) << "channel " << c + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SourcePorts, E131Receivers,
                         ::testing::Values(SourcePortCase{ "AnyPort", 0 }, SourcePortCase{ "EtherNetIPPort", 44818 }),
                         [](const ::testing::TestParamInfo<SourcePortCase>& info) { return info.param.name; });

} // namespace
