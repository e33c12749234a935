// The generic UDP output: its token language, and its plug-in handing the
// target to the UDP output of the process, which sends it to a controller
// namespace.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GenericUDPOutputData.h"
#include "PluginManager.h"
#include "TargetTestSupport.h"
#include "UDPOutput.h"
#include "Warnings.h"
#include "common.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using targettest::HasWarning;
using targettest::Packet;
using targettest::Target;
using zuvtest::PeerNamespace;

namespace {

// Target-level tests: each builds a GenericUDPOutputData straight from JSON, runs PrepareData over
// the fixture's channels and inspects the messages left in msgs, so nothing has to arrive at a
// receiver. The plug-in path is covered by the second fixture below.
class GenericUDPTarget : public targettest::UDPTargetFixture {
protected:
    // The datagram the tokens make from the first count channels (the data
    // shown as "<data>").
    std::string Datagram(const std::string& tokens, int count = 300, bool* sent = nullptr) {
        // startChannel counts from 1, so channel 1 is channels[0] and the loop below fills exactly
        // the range the target reads. The default count of 300 is 0x012C: its two bytes differ,
        // which makes the byte order of the count tokens visible.
        Json::Value config = Target(R"({"address":"10.1.2.3","port":5000,"startChannel":1})");
        config["tokens"] = tokens;
        config["channelCount"] = count;
        GenericUDPOutputData t(config);
        for (int i = 0; i < count; i++) {
            channels[i] = 'd';
        }
        // msgs is shared by successive calls in one test. Without the clearing, a target that
        // sends nothing would seem to have sent the datagram of the call before.
        msgs.clearMessages();
        t.PrepareData(channels.data(), msgs);
        // Messages are filed under the destination address, so this lookup suits single-host
        // targets; those of a broadcast target are under BROADCAST_KEY.
        auto& list = msgs.GetMessages(t.destination.sin_addr.s_addr);
        if (sent) {
            *sent = !list.empty();
        }
        if (list.empty()) {
            return "";
        }
        std::string p = Packet(list.back());
        const std::string data(count, 'd');
        // The check for empty data matters when count is 0: an empty string is found at every
        // position, so the replacing would never end.
        for (size_t at; !data.empty() && (at = p.find(data)) != std::string::npos;) {
            p.replace(at, data.size(), "<data>");
        }
        return p;
    }
};

// The rows pin down the token rules. With 300 channels {S2} gives 2C 01, low byte first, {s2}
// gives 01 2C, and without a 2 just the low byte 2C is sent. The P tokens give 100 (0x64), a third
// of the channels. Hex keeps its low byte (0x1FF becomes FF) and stops at the first character that
// is no hex digit (#1g becomes 01, 0xZZ becomes 00). Plain words of one or two characters go out
// as text, the longer ABC and 012 are dropped, and spaces only separate.
TEST_F(GenericUDPTarget, TokensMakeTheDatagram) {
    using namespace std::string_literals;
    struct Case {
        const char* tokens;
        // A std::string made from an s literal, since some datagrams hold zero bytes: as a plain C
        // string, "\x00\x64" would end before its first byte.
        std::string datagram;
    } cases[] = {
        { "0x01 {S2} {data} 0xFF", "\x01\x2C\x01<data>\xFF"s },
        { "{s2} {data}", "\x01\x2C<data>"s },
        { "{S2}", "\x2C\x01"s },
        { "{P}", "\x64"s },
        { "{p} {P1} {p1}", "\x64\x64\x64"s },
        { "{S} {s} {S1} {s1}", "\x2C\x2C\x2C\x2C"s },
        { "{p2}", "\x00\x64"s },
        { "{P2}", "\x64\x00"s },
        { "AB {data}", "AB<data>"s },
        { "ABC {data}", "<data>"s },
        { "#ff", "\xFF"s },
        { "#f", "#f"s },
        { "0x", "0x"s },
        { "0x1FF 0x7 #1g", "\xFF\x07\x01"s },
        { "0xZZ", "\x00"s },
        { "{data}  {data}", "<data><data>"s },
        { "  a   b  {data} ", "ab<data>"s },
        { "{X}", "{X}"s },
        { "012 {data}", "<data>"s },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Datagram(c.tokens), c.datagram) << c.tokens;
    }
}

TEST_F(GenericUDPTarget, UnknownBraceWordIsPrintedAndSentAsText) {
    // Capturing has to begin before Datagram, which both builds the target and prepares the frame,
    // so the message is caught whichever of the two prints it.
    testing::internal::CaptureStdout();
    std::string p = Datagram("{X} {data}");
    // The log may follow on the same stream.
    const std::string printed = testing::internal::GetCapturedStdout();
    // 19 is the length of the expected text; comparing just that much leaves room for whatever is
    // logged after it.
    EXPECT_EQ(printed.substr(0, 19), "Unknown token -{X}-") << printed;
    EXPECT_EQ(p, "{X}<data>");
}

TEST_F(GenericUDPTarget, BroadcastAddressGoesOnTheBroadcastSocketAndIsNotPinged) {
    GenericUDPOutputData t(Target(R"({"address":"10.1.2.255","port":5000,"startChannel":1,"channelCount":3,
                                      "tokens":"{data}"})"));
    EXPECT_TRUE(t.broadcast);
    EXPECT_FALSE(t.IsPingable());
    t.PrepareData(channels.data(), msgs);
    // Only the key is shared between broadcast targets. The message itself still carries the
    // target's own address and port, as the next check shows.
    EXPECT_EQ(msgs.GetMessages(BROADCAST_KEY).size(), 1u);
    EXPECT_EQ(targettest::Destination(msgs.GetMessages(BROADCAST_KEY)[0]), "10.1.2.255:5000");

    // The counterpart: the same settings with a host address must give neither the broadcast flag
    // nor the ban on pings.
    GenericUDPOutputData u(Target(R"({"address":"10.1.2.3","port":5000,"startChannel":1,"channelCount":3,
                                      "tokens":"{data}"})"));
    EXPECT_FALSE(u.broadcast);
    EXPECT_TRUE(u.IsPingable());
    EXPECT_EQ(u.GetOutputTypeString(), "GenericUDP");
}

// The channels never change here, so after frame 0 each send is a repeat: ten frames are held back
// and the eleventh goes out. Frames 0 to 22 are just enough to see two repeats, at 11 and 22.
TEST_F(GenericUDPTarget, DeDuplicatedUnchangedRangeGoesOutEveryEleventhFrame) {
    GenericUDPOutputData t(Target(R"({"address":"10.1.2.3","port":5000,"startChannel":1,"channelCount":10,
                                      "tokens":"{data}","deDuplicate":1})"));
    std::vector<int> sentFrames;
    for (int frame = 0; frame < 23; frame++) {
        // Cleared for each frame, or the message of frame 0 would make every later frame count as
        // sent.
        msgs.clearMessages();
        t.PrepareData(channels.data(), msgs);
        if (!msgs.GetMessages(t.destination.sin_addr.s_addr).empty()) {
            sentFrames.push_back(frame);
        }
    }
    EXPECT_EQ(sentFrames, (std::vector<int>{ 0, 11, 22 }));
}

// The limits behind two of the rows: 8388608 is the last channel, so 3 channels from there run
// past the end, and one byte plus twice 60000 channels makes 120001 bytes. The largest target
// further down has 1 + 65506 = 65507 bytes, exactly the limit, and must stay valid.
TEST_F(GenericUDPTarget, UnusableConfigurationDisablesTheTargetWithAWarning) {
    struct Case {
        const char* config;
        // Each text differs from the others, through the description letter or the host name, so a
        // row cannot pass on a warning left by an earlier one.
        const char* warning;
    } cases[] = {
        { R"({"address":"10.1.2.3","startChannel":1,"channelCount":3,"tokens":"{data}","description":"a"})",
          "GenericUDP output a to 10.1.2.3 has no port - disabling output" },
        { R"({"address":"10.1.2.3","port":0,"startChannel":1,"channelCount":3,"tokens":"{data}","description":"b"})",
          "GenericUDP output b to 10.1.2.3 has no port - disabling output" },
        { R"({"address":"10.1.2.3","port":70000,"startChannel":1,"channelCount":3,"tokens":"{data}",
              "description":"c"})",
          "GenericUDP output c to 10.1.2.3 has the invalid port 70000 - disabling output" },
        { R"({"address":"10.1.2.3","port":9,"startChannel":1,"channelCount":3,"tokens":"ABC","description":"d"})",
          "GenericUDP output d to 10.1.2.3 has no tokens to send - disabling output" },
        { R"({"address":"10.1.2.3","port":9,"startChannel":8388608,"channelCount":3,"tokens":"{data}",
              "description":"e"})",
          "GenericUDP output e to 10.1.2.3 at channel 8388608 with 3 channels does not fit in the channel data - "
          "disabling output" },
        { R"({"address":"10.1.2.3","port":9,"startChannel":1,"channelCount":60000,"tokens":"0x01 {data} {data}",
              "description":"g"})",
          "GenericUDP output g to 10.1.2.3 would send datagrams of 120001 bytes, more than the 65507 a UDP "
          "datagram holds - disabling output" },
        { R"({"address":"no.such.host.invalid","port":9,"startChannel":1,"channelCount":3,"tokens":"{data}",
              "active":0})",
          "Could not resolve host name no.such.host.invalid - disabling output" },
        // Without an address there is nothing to look up, switched on or off.
        { R"({"port":9,"startChannel":1,"channelCount":3,"tokens":"{data}","description":"i"})",
          "GenericUDP target i has no address - disabling output" },
        { R"({"address":"","port":9,"startChannel":1,"channelCount":3,"tokens":"{data}","active":0,
              "description":"j"})",
          "GenericUDP target j has no address - disabling output" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        GenericUDPOutputData t(Target(c.config));
        EXPECT_FALSE(t.valid);
        EXPECT_FALSE(t.active);
        EXPECT_TRUE(HasWarning(c.warning));
    }

    // Without {data} the datagram still goes out, with a warning.
    GenericUDPOutputData fixed(Target(R"({"address":"10.1.2.3","port":9,"startChannel":1,"channelCount":3,
                                          "tokens":"0x01 0x02","description":"f"})"));
    EXPECT_TRUE(fixed.valid);
    EXPECT_TRUE(HasWarning("GenericUDP output f to 10.1.2.3: the tokens hold no {data}, no channel data is sent"));

    // The largest datagram there is still goes.
    GenericUDPOutputData largest(Target(R"({"address":"10.1.2.3","port":9,"startChannel":1,"channelCount":65506,
                                            "tokens":"0x01 {data}","description":"h"})"));
    EXPECT_TRUE(largest.valid);
}

// The real plug-ins, loaded by type as the output set-up loads them.
class GenericUDPPluginTest : public ::testing::Test {
protected:
    // Runs also when an ASSERT has ended a test early, so the outputs are freed here and not in
    // the tests. The generic output goes first, while the UDP output that took its target still
    // exists. A pointer is null if the test never loaded that output.
    void TearDown() override {
        if (generic) {
            generic->Close();
            delete generic;
        }
        if (udp) {
            udp->Close();
            delete udp;
        }
    }
    ChannelOutput* Load(const std::string& type) {
        // The cast gives null both for a plug-in that was not found and for one that makes no
        // channel outputs.
        auto* plugin =
            dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(PluginManager::INSTANCE.findPlugin(type, "zuv-co-" + type));
        // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void;
        // the null is passed on for the caller to check.
        EXPECT_NE(plugin, nullptr) << type;
        return plugin ? plugin->createChannelOutput(0, 300) : nullptr;
    }
    // Overwrites generic without freeing it, so a caller that has one must close and delete it
    // first. The extra text lands between the address and the closing brace and so has to start
    // with a comma, as in ,"active":0.
    bool InitGeneric(const std::string& address, const std::string& extra = "") {
        generic = Load("GenericUDP");
        if (!generic) {
            return false;
        }
        return generic->Init(LoadJsonFromString(R"({"type":"GenericUDP","enabled":1,"startChannel":1,
            "channelCount":300,"port":5555,"tokens":"0x01 {S2} {data} 0xFF","address":")" +
                                                address + "\"" + extra + "}"));
    }

    // Both outputs belong to the test; one that is deleted midway must be set to null or replaced,
    // or TearDown would delete it again.
    ChannelOutput* udp = nullptr;
    ChannelOutput* generic = nullptr;
};

// The whole path with real sockets: the generic plug-in adds its target to the loaded UDP output,
// whose PrepData and SendData then carry the datagram to a socket in the peer namespace. It runs
// once for a host address and once for a broadcast address.
TEST_F(GenericUDPPluginTest, TargetJoinsTheUDPOutputAndItsDatagramsReachTheController) {
    PeerNamespace peer(120);
    ASSERT_TRUE(peer.ok());
    udp = Load("UDPOutput");
    ASSERT_NE(udp, nullptr);
    ASSERT_TRUE(udp->Init(LoadJsonFromString(R"({"type":"universes","enabled":1,"threaded":0,"interface":")" +
                                             peer.localIf() + R"(","universes":[]})")));
    UDPOutput* output = static_cast<UDPOutput*>(udp);

    for (const std::string& address : { peer.peerAddress(), std::string("10.99.120.255") }) {
        SCOPED_TRACE(address);
        int rx = peer.openUdpSocket(5555);
        ASSERT_GE(rx, 0);
        // Counted while the previous round's target is still listed. Closing the generic output
        // does not take its target out of the UDP output, so the second round also expects exactly
        // one more.
        const size_t before = output->GetOutputs().size();
        if (generic) {
            generic->Close();
            delete generic;
            generic = nullptr;
        }
        ASSERT_TRUE(InitGeneric(address));
        ASSERT_EQ(output->GetOutputs().size(), before + 1) << "one UDP output in the process";
        int first = -1, last = -1;
        // The range is zero-based and includes its last channel: startChannel 1 with 300 channels
        // gives 0 to 299.
        generic->GetRequiredChannelRanges([&](int a, int b) { first = a, last = b; });
        EXPECT_EQ(first, 0);
        EXPECT_EQ(last, 299);

        std::vector<unsigned char> channels(8388608);
        for (int i = 0; i < 300; i++) {
            // The values wrap at 256, so channel 85 (85 * 3 + 1 = 256) is 0. Neighbouring channels
            // always differ, which would show a range shifted by one.
            channels[i] = static_cast<unsigned char>(i * 3 + 1);
        }
        // Only the newest target sends: the older ones saw the same data.
        for (auto* o : output->GetOutputs()) {
            // Otherwise the target of the first round would send to the same port again in the
            // second, and the check for exactly one datagram would fail.
            o->active = o == output->GetOutputs().back();
        }
        output->PrepData(channels.data());
        output->SendData(channels.data());
        auto got = zuvtest::ReceiveAll(rx);
        close(rx);
        ASSERT_EQ(got.size(), 1u);
        std::string expected = "\x01\x2C\x01";
        // Appended with an explicit length, because the channel data holds zero bytes.
        expected.append(reinterpret_cast<const char*>(channels.data()), 300);
        expected += '\xFF';
        EXPECT_EQ(got[0], expected);
    }
}

// The target's own warning names only the address; the output's, which
// replaces it, adds which output and file it is, and for an address written
// with a port where the port goes. A missing address is told once, by the
// output.
TEST_F(GenericUDPPluginTest, AnAddressThatDoesNotResolveIsNamedWithTheOutputAndItsFile) {
    // The UDP output has to be up before the generic one starts; without it Init gives the warning
    // of the last test instead.
    udp = Load("UDPOutput");
    ASSERT_NE(udp, nullptr);
    ASSERT_TRUE(udp->Init(LoadJsonFromString(R"({"type":"universes","enabled":1,"universes":[]})")));
    generic = Load("GenericUDP");
    ASSERT_NE(generic, nullptr);
    // Set before Init, since Init raises the warning that names the file.
    generic->SetConfigFile("/media/config/co-other.json");
    ASSERT_TRUE(generic->Init(LoadJsonFromString(R"({"type":"GenericUDP","enabled":1,"startChannel":1,
        "channelCount":3,"port":5555,"tokens":"{data}","address":"10.0.0.300","description":"porch"})")));
    EXPECT_TRUE(HasWarning("Could not resolve host name 10.0.0.300 - disabling output to GenericUDP output porch in "
                           "/media/config/co-other.json"));
    // The shorter text is the beginning of the longer one, so this check relies on HasWarning
    // comparing whole warnings.
    EXPECT_FALSE(HasWarning("Could not resolve host name 10.0.0.300 - disabling output"));

    struct Case {
        const char* config;
        // Entry 0 leaves the entry out of the warning, while 2 and 3 are named as "channelOutputs
        // entry". The last two rows differ in the port: 6000 is not the configured 5555, so the
        // user is told to move it; 5555 is there already, so only the address needs changing.
        int entry;
        std::string warning;
        // The target's own, which the output's replaces.
        std::string replaced;
    } cases[] = {
        { R"({"description":"shed"})", 0,
          "GenericUDP output shed in /media/config/co-other.json: no \"address\" - not sent to; add the address of "
          "its receiver",
          "GenericUDP target shed has no address - disabling output" },
        { R"({"address":"","active":0})", 3,
          "GenericUDP output of channelOutputs entry 3 in /media/config/co-other.json: no \"address\" - not sent to; "
          "add the address of its receiver",
          "GenericUDP target has no address - disabling output" },
        { R"({"address":"10.1.2.3:6000","description":"gate"})", 2,
          "Could not resolve host name 10.1.2.3:6000 - disabling output to GenericUDP output gate of channelOutputs "
          "entry 2 in /media/config/co-other.json; the port goes in its \"port\": write the address alone, 10.1.2.3, "
          "and 6000 in \"port\"",
          "Could not resolve host name 10.1.2.3:6000 - disabling output" },
        { R"({"address":"10.1.2.3:5555","description":"gate"})", 0,
          "Could not resolve host name 10.1.2.3:5555 - disabling output to GenericUDP output gate in "
          "/media/config/co-other.json; its \"port\" holds 5555 already: write the address alone, 10.1.2.3",
          "Could not resolve host name 10.1.2.3:5555 - disabling output" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        generic->Close();
        delete generic;
        generic = Load("GenericUDP");
        ASSERT_NE(generic, nullptr);
        generic->SetConfigFile("/media/config/co-other.json", c.entry);
        Json::Value config = LoadJsonFromString(R"({"type":"GenericUDP","enabled":1,"startChannel":1,
            "channelCount":3,"port":5555,"tokens":"{data}"})");
        // Lays the row's keys over the common settings, adding or replacing them. The names come
        // back as a vector of their own, so the loop does not depend on the temporary JSON value
        // they were read from.
        for (const std::string& key : LoadJsonFromString(c.config).getMemberNames()) {
            config[key] = LoadJsonFromString(c.config)[key];
        }
        // A target that cannot be sent to is reported by warning alone; Init still succeeds.
        ASSERT_TRUE(generic->Init(config));
        EXPECT_TRUE(HasWarning(c.warning));
        EXPECT_FALSE(HasWarning(c.replaced));
        // With the empty name between its two spaces, this text would mean that a missing address
        // had been looked up as a host.
        EXPECT_FALSE(HasWarning("Could not resolve host name  - disabling output"));
    }
}

// Depends on TearDown having closed and deleted the UDP outputs of the tests before. A missing UDP
// output is no failure of Init: it returns true and leaves a warning.
TEST_F(GenericUDPPluginTest, WithoutAUDPOutputItSendsNothingButStarts) {
    // Every UDP output of the earlier tests is gone.
    EXPECT_TRUE(InitGeneric("10.1.2.3"));
    EXPECT_TRUE(HasWarning("GenericUDP output: the UDP outputs must be enabled for it to send"));
}

} // namespace
