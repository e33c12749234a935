#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ChannelOutputSetup.h"
#include "NetworkMonitor.h"
#include "PluginManager.h"
#include "TargetTestSupport.h"
#include "UDPOutput.h"
#include "Warnings.h"
#include "common.h"
#include "ping.h"
#include "settings.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using targettest::HasWarning;
using zuvtest::PeerNamespace;
using zuvtest::ReceiveAll;
using zuvtest::Shell;

namespace {

int Universe(const std::string& packet) {
    return packet.size() < 126 ? -1 : (static_cast<uint8_t>(packet[113]) << 8) | static_cast<uint8_t>(packet[114]);
}

// One UDP output made by its plug-in, as the output set-up makes it, with a
// controller namespace at the other end of a veth pair.
class UDPOutputFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int subnet = 60;
        peer = std::make_unique<PeerNamespace>(subnet++);
        ASSERT_TRUE(peer->ok());
        channels.assign(8388608, 0);
    }
    void TearDown() override {
        if (output) {
            output->Close();
            delete output;
            output = nullptr;
        }
    }

    UDPOutput* Create(Json::Value config) {
        auto* plugin = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin("UDPOutput", "zuv-co-UDPOutput"));
        EXPECT_NE(plugin, nullptr);
        if (!plugin) {
            return nullptr;
        }
        output = static_cast<UDPOutput*>(plugin->createChannelOutput(0, 0));
        config["type"] = "universes";
        if (!config.isMember("enabled")) {
            config["enabled"] = 1;
        }
        EXPECT_TRUE(output->Init(config));
        return output;
    }
    Json::Value Config(const std::string& universes, const std::string& extra = "") {
        return LoadJsonFromString("{\"interface\":\"" + peer->localIf() + "\"" + extra + ",\"universes\":" + universes +
                                  "}");
    }
    void Frame(unsigned char fill) {
        for (int i = 0; i < 4096; i++) {
            channels[i] = static_cast<unsigned char>(fill + i);
        }
        output->PrepData(channels.data());
        output->SendData(channels.data());
    }

    // Two targets of eight channels each, both sent as universe 5: each
    // packet carries its own target's channels.
    void ExpectUniverseFiveFromBothTargets(int rx) {
        const auto packets = zuvtest::ReceiveUntilMarker(rx, peer->peerAddress(), 5568);
        ASSERT_EQ(packets.size(), 2u);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(Universe(packets[i]), 5);
            EXPECT_EQ(packets[i].substr(126), std::string(reinterpret_cast<const char*>(channels.data()) + 8 * i, 8));
        }
    }

    std::unique_ptr<PeerNamespace> peer;
    std::vector<unsigned char> channels;
    UDPOutput* output = nullptr;
};

TEST_F(UDPOutputFixture, LoadedByTypeSendsMulticastUniversesThreadedOrNot) {
    for (int threaded : { 1, 0 }) {
        SCOPED_TRACE(threaded ? "threaded" : "on the calling thread");
        int rx = peer->openUdpSocket(5568, { "239.255.0.1", "239.255.0.2", "239.255.0.3" });
        ASSERT_GE(rx, 0);
        Create(Config(R"([{"type":0,"id":1,"universeCount":3,"channelCount":512,"startChannel":1},
                          {"type":9},{"type":-1}])",
                      ",\"threaded\":" + std::to_string(threaded)));
        std::vector<std::pair<int, int>> ranges;
        output->GetRequiredChannelRanges([&](int a, int b) { ranges.emplace_back(a, b); });
        EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{ { 0, 1535 } }));
        EXPECT_EQ(output->GetOutputs().size(), 1u);

        Frame(10);
        auto packets = ReceiveAll(rx);
        ASSERT_EQ(packets.size(), 3u);
        for (int u = 0; u < 3; u++) {
            ASSERT_EQ(packets[u].size(), 638u);
            EXPECT_EQ(Universe(packets[u]), u + 1);
            EXPECT_EQ(0, memcmp(packets[u].data() + 126, channels.data() + u * 512, 512));
        }
        close(rx);
        output->Close();
        delete output;
        output = nullptr;
    }
}

TEST_F(UDPOutputFixture, DeDuplicatedUnicastUniverseGoesOutEveryEleventhFrame) {
    int rx = peer->openUdpSocket(5568);
    ASSERT_GE(rx, 0);
    Create(Config(R"([{"type":1,"id":1,"universeCount":2,"channelCount":512,"startChannel":1,
                       "deDuplicate":1,"address":")" +
                  peer->peerAddress() + "\"}]"));
    for (int frame = 0; frame < 12; frame++) {
        channels[600] = static_cast<unsigned char>(frame); // only universe 2 changes
        output->PrepData(channels.data());
        output->SendData(channels.data());
    }
    // Wait for the 14 expected packets however slowly the veth delivers
    // them, then for any more that should not have been sent.
    int counts[3] = { 0, 0, 0 };
    auto count = [&](const std::vector<std::string>& packets) {
        for (auto& p : packets) {
            int u = Universe(p);
            ASSERT_TRUE(u == 1 || u == 2);
            counts[u]++;
        }
    };
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            count(ReceiveAll(rx, 0));
            return counts[1] + counts[2] >= 14;
        },
        std::chrono::seconds(10)))
        << counts[1] << " + " << counts[2] << " packets";
    count(ReceiveAll(rx));
    EXPECT_EQ(counts[1], 2);
    EXPECT_EQ(counts[2], 12);
    close(rx);
}

TEST_F(UDPOutputFixture, DefaultInterfacePrefersNamesStartingWithE) {
    struct Case {
        std::vector<std::string> interfaces;
        std::string expected;
    };
    // The fixture's own veth ("zl...") is in every case; it comes first.
    Case cases[] = {
        { {}, peer->localIf() },
        { { "wzuv0", "ezuv0" }, "ezuv0" },
    };
    for (auto& c : cases) {
        for (size_t i = 0; i < c.interfaces.size(); i++) {
            ASSERT_TRUE(Shell("ip link add " + c.interfaces[i] + " type veth peer name " + c.interfaces[i] + "p"));
            ASSERT_TRUE(Shell("ip addr add 10.55." + std::to_string(i) + ".1/24 dev " + c.interfaces[i]));
        }
        Create(LoadJsonFromString(R"({"universes":[]})"));
        EXPECT_EQ(output->GetInterface(), c.expected);
        output->Close();
        delete output;
        output = nullptr;
        for (auto& i : c.interfaces) {
            Shell("ip link del " + i);
        }
    }
}

TEST_F(UDPOutputFixture, TargetAtAnOwnAddressIsSwitchedOff) {
    std::string target =
        R"([{"type":1,"id":1,"channelCount":8,"startChannel":1,"address":")" + peer->localAddress() + "\"}]";
    std::string warning = "UDP Output set to send data to myself.  Disabling " + peer->localAddress();
    Create(Config(target));
    EXPECT_FALSE(output->GetOutputs().front()->active);
    EXPECT_TRUE(HasWarning(warning));
    WarningHolder::RemoveWarning(warning);
    output->Close();
    delete output;

    SetSetting("DisableFakeNetworkBridges", 1);
    Create(Config(target));
    EXPECT_TRUE(output->GetOutputs().front()->active);
    SetSetting("DisableFakeNetworkBridges", 0);
}

TEST_F(UDPOutputFixture, BrokenTargetsAreSkippedWithAWarning) {
    struct Case {
        std::string universes;
        std::string warning;
        size_t kept;
    };
    const std::string good =
        R"({"type":4,"channelCount":8,"startChannel":1,"monitor":0,"address":")" + peer->peerAddress() + "\"}";
    const std::string skipping = "Skipping UDP target ";
    const std::string file = " in co-universes.json: ";
    Case cases[] = {
        { R"({"type":1,"channelCount":8})",
          "co-universes.json: \"universes\" is not a list - no UDP targets are sent to", 0 },
        { "[\"x\"," + good + "]", skipping + "1" + file + "not an object", 1 },
        { "[" + good + R"(,{"type":9,"channelCount":8,"startChannel":1}])", skipping + "2" + file + "unknown type 9",
          1 },
        { R"([{"type":4,"channelCount":0,"startChannel":1,"address":"10.0.0.9"},)" + good + "]",
          skipping + "1" + file + "channelCount 0 is not positive", 1 },
        { R"([{"type":1,"id":1,"channelCount":-5,"startChannel":1,"address":"10.0.0.9"},)" + good + "]",
          skipping + "1" + file + "channelCount -5 is not positive", 1 },
        { R"([{"type":0,"id":1,"universeCount":-2,"channelCount":8,"startChannel":1},)" + good + "]",
          skipping + "1" + file + "universeCount -2 is negative", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.universes);
        Create(Config(c.universes));
        EXPECT_TRUE(HasWarning(c.warning));
        EXPECT_EQ(output->GetOutputs().size(), c.kept);
        WarningHolder::RemoveWarning(c.warning);
        output->Close();
        delete output;
        output = nullptr;
    }

    // An interface that does not exist is warned about; one that does is not.
    const std::string missing =
        "co-universes.json: network interface zuvnone0 does not exist - UDP targets are not sent to until it does";
    Create(LoadJsonFromString(R"({"interface":"zuvnone0","universes":[]})"));
    EXPECT_TRUE(HasWarning(missing));
    WarningHolder::RemoveWarning(missing);
    output->Close();
    delete output;
    output = nullptr;
    Create(Config("[]"));
    for (const auto& w : WarningHolder::GetWarnings()) {
        EXPECT_EQ(w.find("network interface"), std::string::npos) << w;
    }
    output->Close();
    delete output;
    output = nullptr;

    // A misspelt key of the output's own is named with the key meant.
    const std::string misspelt = "UDP output of channelOutputs entry 1 in co-universes.json: unknown key "
                                 "\"threadded\" (did you mean \"threaded\"?) - it is not read";
    Create(Config("[]", ",\"threadded\":0"));
    EXPECT_TRUE(HasWarning(misspelt));
    WarningHolder::RemoveWarning(misspelt);
}

// Targets that are still made but that receivers ignore, or whose address
// does not resolve or is missing, are named in one warning each with their
// place in the file and their description (a misspelt "address" with the
// key meant; an address that does not resolve in the target's own words,
// which say that only it is not sent to, and an address with a port with
// what to write instead); universes outside what E1.31 receivers take still
// go out as configured. Art-Net's universe 0 is a universe like the others;
// a target switched off needs no address.
TEST_F(UDPOutputFixture, TargetsReceiversIgnoreOrThatCannotBeReachedAreNamedWithTheirFile) {
    struct Case {
        std::string target;
        std::string warning; // empty: none of the targets' place
        std::vector<int> sent;
    };
    const std::string peerAddress = "\"address\":\"" + peer->peerAddress() + "\",\"monitor\":0";
    const Case cases[] = {
        { R"({"type":1,"id":0,"channelCount":8,"startChannel":1,"description":"porch",)" + peerAddress + "}",
          "UDP target 1 (porch) in co-universes.json: E1.31 universe 0 is sent, but E1.31 receivers take universes 1 "
          "to 63999",
          { 0 } },
        { R"({"type":1,"id":63999,"universeCount":3,"channelCount":8,"startChannel":1,)" + peerAddress + "}",
          "UDP target 1 in co-universes.json: E1.31 universes 64000 to 64001 are sent, but E1.31 receivers take "
          "universes 1 to 63999",
          { 63999, 64000, 64001 } },
        { R"({"type":1,"id":1,"universeCount":2,"channelCount":8,"startChannel":1,)" + peerAddress + "}",
          "",
          { 1, 2 } },
        { R"({"type":3,"id":0,"channelCount":8,"startChannel":1,)" + peerAddress + "}", "", {} },
        { R"({"type":1,"id":0,"channelCount":8,"startChannel":1,"active":0,)" + peerAddress + "}", "", {} },
        { R"({"type":1,"id":1,"channelCount":8,"startChannel":1,"description":"roof","address":"10.0.0.300"})",
          "Could not resolve host name 10.0.0.300 - disabling output to UDP target 1 (roof) in co-universes.json only",
          {} },
        { R"({"type":3,"id":1,"channelCount":8,"startChannel":1,"address":"10.0.0.9:6454"})",
          "Could not resolve host name 10.0.0.9:6454 - disabling output to UDP target 1 in co-universes.json only; "
          "the port is not needed, Art-Net always goes to port 6454: write the address alone, 10.0.0.9",
          {} },
        { R"({"type":1,"id":1,"channelCount":8,"startChannel":1,"description":"porch"})",
          "UDP target 1 (porch) in co-universes.json: no \"address\" - not sent to; add the address of its "
          "controller",
          {} },
        { R"({"type":3,"id":1,"channelCount":8,"startChannel":1,"address":""})",
          "UDP target 1 in co-universes.json: no \"address\" - not sent to; add the address of its controller",
          {} },
        { R"({"type":8,"channelCount":8,"startChannel":1,"description":"tree"})",
          "UDP target 1 (tree) in co-universes.json: no \"address\" - not sent to; add the address of its "
          "controller",
          {} },
        { R"({"type":6,"id":1,"channelCount":8,"startChannel":1,"Address":"10.0.0.9"})",
          "UDP target 1 in co-universes.json: no \"address\" (unknown key \"Address\": did you mean "
          "\"address\"?) - not sent to; add the address of its controller",
          {} },
        { R"({"type":1,"id":1,"channelCount":8,"startChannel":1,"active":0})", "", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const int rx = peer->openUdpSocket(5568);
        ASSERT_GE(rx, 0);
        Create(Config("[" + c.target + "]", ",\"threaded\":0"));
        ASSERT_EQ(output->GetOutputs().size(), 1u);
        std::vector<std::string> named;
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w.rfind("UDP target ", 0) == 0 || w.rfind("Could not resolve host name ", 0) == 0) {
                named.push_back(w);
                WarningHolder::RemoveWarning(w);
            }
        }
        EXPECT_EQ(named, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{ c.warning });
        Frame(1);
        std::vector<int> universes;
        for (const auto& packet : zuvtest::ReceiveUntilMarker(rx, peer->peerAddress(), 5568)) {
            universes.push_back(Universe(packet));
        }
        EXPECT_EQ(universes, c.sent);
        close(rx);
        output->Close();
        delete output;
        output = nullptr;
    }
    // A missing address is only the target's named warning.
    for (const char* own : { "e1.31 target porch", "ArtNet target", "Twinkly target tree", "KiNet target" }) {
        EXPECT_FALSE(HasWarning(own + std::string(" has no address - disabling output"))) << own;
    }
    EXPECT_FALSE(HasWarning("Could not resolve host name  - disabling output"));
}

// The mistakes of co-universes.json that still send
// (tests/fixtures/mistakes/co-universes.json), each named in one warning
// with the file, the targets and the numbers: two targets that send the same
// universes (KiNet ports, DDP data) to the same receiver, a universe larger
// than a universe holds, a target without an address (one under a misspelt
// key), whose channels are still its own, an address written with its port,
// which only that target's output is disabled for, and an output
// channelCount beyond the channels its targets carry. The same universe to
// another address, in another protocol or from a target switched off stays
// quiet. What goes out is as before: both of two colliding targets send.
TEST_F(UDPOutputFixture, MistakesOfTheFileAreWarnedWithTheTargetsAndTheirNumbers) {
    auto takeWarnings = [] {
        std::vector<std::string> taken;
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w.rfind("UDP target", 0) == 0 || w.rfind("co-universes.json: ", 0) == 0 ||
                w.find(" - disabling output") != std::string::npos) {
                taken.push_back(w);
                WarningHolder::RemoveWarning(w);
            }
        }
        std::sort(taken.begin(), taken.end());
        return taken;
    };
    takeWarnings();
    Json::Value file = LoadJsonFromFile(zuvtest::sourceDir() + "/tests/fixtures/mistakes/co-universes.json");
    ASSERT_TRUE(file["channelOutputs"].isArray());
    Json::Value config = file["channelOutputs"][0];
    config["interface"] = peer->localIf();
    Create(config);
    EXPECT_EQ(output->GetOutputs().size(), 16u);

    const std::string twoFrames = ": the receiver gets two different frames each time - change one of them";
    std::vector<std::string> expected = {
        "UDP targets 1 (porch) and 2 (garage) in co-universes.json both send E1.31 universe 5 to 10.0.0.9" + twoFrames,
        "UDP targets 4 (tree) and 5 (star) in co-universes.json both send E1.31 universe 3 by multicast" + twoFrames,
        "UDP targets 6 (arch) and 7 (gate) in co-universes.json both send Art-Net universe 5 to 10.0.0.9" + twoFrames,
        "UDP targets 10 (pool) and 11 (pond) in co-universes.json both send KiNet port 2 to 10.0.0.12" + twoFrames,
        "UDP targets 12 (roof) and 13 (eaves) in co-universes.json both send DDP data offsets 2400 to 2499 to "
        "10.0.0.13" +
            twoFrames,
        "UDP target 9 (big) in co-universes.json: E1.31 universe 9 has 600 channels, an E1.31 universe holds 1 to "
        "512 - not sent to",
        "UDP target 14 (shed) in co-universes.json: no \"address\" - not sent to; add the address of its controller",
        "UDP target 15 (well) in co-universes.json: no \"address\" (unknown key \"adress\": did you mean "
        "\"address\"?) - not sent to; add the address of its controller",
        "Could not resolve host name 10.0.0.16:5568 - disabling output to UDP target 16 (attic) in co-universes.json "
        "only; the port is not needed, E1.31 always goes to port 5568: write the address alone, 10.0.0.16",
        "co-universes.json: the UDP output's channelCount 6000 takes channels 1 to 6000, but no UDP target carries "
        "channels 1501 to 2100 and 5601 to 6000 - they go nowhere; lower channelCount or add targets for them",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(takeWarnings(), expected);
    output->Close();
    delete output;
    output = nullptr;

    const int rx = peer->openUdpSocket(5568);
    ASSERT_GE(rx, 0);
    const std::string target =
        R"({"type":1,"id":5,"channelCount":8,"monitor":0,"address":")" + peer->peerAddress() + "\"";
    Create(Config("[" + target + R"(,"startChannel":1},)" + target + R"(,"startChannel":9}])", ",\"threaded\":0"));
    EXPECT_EQ(takeWarnings(), std::vector<std::string>{ "UDP targets 1 and 2 in co-universes.json both send E1.31 "
                                                        "universe 5 to " +
                                                        peer->peerAddress() + twoFrames });
    Frame(1);
    ExpectUniverseFiveFromBothTargets(rx);
    close(rx);
}

// The UDP targets of every entry of co-universes.json are compared
// (tests/fixtures/mistakes/co-universes-entries.json, set up as the daemon
// does): a copied output block that sends what an earlier entry sends to the
// same receiver is warned, naming both targets and their entries; targets
// of one entry past the first, and their other mistakes, name the entry. A
// disabled entry, another protocol and a target switched off stay quiet.
// An entry whose "universes" or "enabled" is misspelt is named with the key
// meant (the channels its targets were to carry are not warned about as
// well). What goes out is as before: both entries send.
TEST_F(UDPOutputFixture, TargetsOfDifferentEntriesThatSendTheSameAreWarnedWithTheirEntries) {
    auto takeWarnings = [] {
        std::vector<std::string> taken;
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w.find("co-universes.json") != std::string::npos) {
                taken.push_back(w);
                WarningHolder::RemoveWarning(w);
            }
        }
        std::sort(taken.begin(), taken.end());
        return taken;
    };
    zuvtest::TempDir media;
    const std::string oldMedia = getZUVMediaDir();
    setZUVMediaDir(media.path());
    mkdir(media.file("config").c_str(), 0755);
    // The file with this test's interface in each entry, set up and closed
    // as the daemon does.
    auto setUp = [&](Json::Value file) {
        for (Json::Value& entry : file["channelOutputs"]) {
            entry["interface"] = peer->localIf();
            entry["threaded"] = 0;
        }
        zuvtest::writeFile(media.file("config/co-universes.json"), SaveJsonToString(file));
        takeWarnings();
        InitializeChannelOutputs();
        return takeWarnings();
    };
    auto closeAll = [] {
        CloseChannelOutputs();
        channelOutputs.clear();
    };

    const Json::Value fixture =
        LoadJsonFromFile(zuvtest::sourceDir() + "/tests/fixtures/mistakes/co-universes-entries.json");
    ASSERT_TRUE(fixture["channelOutputs"].isArray());
    const std::string twoFrames = ": the receiver gets two different frames each time - change one of them";
    std::vector<std::string> expected = {
        "UDP targets 1 (porch) of channelOutputs entry 1 and 1 (porch) of channelOutputs entry 3 in "
        "co-universes.json both send E1.31 universe 1 to 10.0.0.9" +
            twoFrames,
        "UDP targets 2 (tree) of channelOutputs entry 1 and 3 (star) of channelOutputs entry 3 in co-universes.json "
        "both send E1.31 universe 21 by multicast" +
            twoFrames,
        "UDP targets 6 (side) and 7 (side) of channelOutputs entry 3 in co-universes.json both send E1.31 universe 5 "
        "to 10.0.0.10" +
            twoFrames,
        "UDP target 8 (big) of channelOutputs entry 3 in co-universes.json: E1.31 universe 9 has 600 channels, an "
        "E1.31 universe holds 1 to 512 - not sent to",
        "Skipping UDP target 9 of channelOutputs entry 3 in co-universes.json: unknown type 12",
        "UDP output of channelOutputs entry 4 in co-universes.json: unknown key \"universe\" (did you mean "
        "\"universes\"?) - the targets under it are not read, so none is sent to",
        "channelOutputs entry 5 in " + media.file("config/co-universes.json") +
            ": unknown key \"enable\" (did you mean \"enabled\"?) - the output is taken as disabled",
        "co-universes.json, channelOutputs entry 6: the UDP output's channelCount 100 takes channels 2101 to 2200, "
        "but no UDP target carries channels 2101 to 2200 - they go nowhere; lower channelCount or add targets for "
        "them",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(setUp(fixture), expected);
    ASSERT_EQ(channelOutputs.size(), 4u) << "the disabled entries make no output";
    closeAll();
    EXPECT_EQ(setUp(fixture), expected) << "a second set-up compares with its own outputs only";
    closeAll();

    const int rx = peer->openUdpSocket(5568);
    ASSERT_GE(rx, 0);
    Json::Value copied;
    for (int start : { 1, 9 }) {
        Json::Value entry = LoadJsonFromString(R"({"type":"universes","enabled":1,"channelCount":8,"universes":[
            {"type":1,"id":5,"channelCount":8,"monitor":0}]})");
        entry["startChannel"] = start;
        entry["universes"][0]["startChannel"] = start;
        entry["universes"][0]["address"] = peer->peerAddress();
        copied["channelOutputs"].append(entry);
    }
    EXPECT_EQ(setUp(copied), std::vector<std::string>{ "UDP targets 1 of channelOutputs entry 1 and 1 of "
                                                       "channelOutputs entry 2 in co-universes.json both send E1.31 "
                                                       "universe 5 to " +
                                                       peer->peerAddress() + twoFrames });
    for (int i = 0; i < 16; i++) {
        channels[i] = static_cast<unsigned char>(0x40 + i);
    }
    PrepareChannelData(reinterpret_cast<char*>(channels.data()));
    SendChannelData(reinterpret_cast<const char*>(channels.data()));
    ExpectUniverseFiveFromBothTargets(rx);
    close(rx);
    closeAll();

    // A controller that does not answer while the first entry is set up is
    // still compared: it is sent to again once it answers.
    const std::string silent = peer->peerAddress().substr(0, peer->peerAddress().rfind('.')) + ".77";
    for (Json::Value& entry : copied["channelOutputs"]) {
        entry["universes"][0]["address"] = silent;
        entry["universes"][0].removeMember("monitor");
    }
    EXPECT_EQ(setUp(copied), std::vector<std::string>{ "UDP targets 1 of channelOutputs entry 1 and 1 of "
                                                       "channelOutputs entry 2 in co-universes.json both send E1.31 "
                                                       "universe 5 to " +
                                                       silent + twoFrames });
    ASSERT_EQ(channelOutputs.size(), 2u);
    const auto* first = static_cast<UDPOutput*>(channelOutputs[0].output);
    ASSERT_EQ(first->GetOutputs().size(), 1u);
    EXPECT_FALSE(first->GetOutputs().front()->valid) << "the first entry's controller did not answer";
    closeAll();
    for (const auto& w : zuvtest::warningsAbout(silent)) {
        WarningHolder::RemoveWarning(w);
    }
    setZUVMediaDir(oldMedia);
}

// Pumps the monitor's socket as the main loop would, until the predicate
// holds or 5 s passed.
template <typename Pred>
bool PumpUntil(FDCallbackMap& map, Pred pred) {
    auto deadline = GetTimeMS() + 5000;
    while (!pred() && GetTimeMS() < deadline) {
        auto& [fd, cb] = *map.begin();
        pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 50) > 0) {
            cb(fd);
        }
    }
    return pred();
}

TEST_F(UDPOutputFixture, SocketsFollowTheInterfaceAddressEvenWithAForcedSocket) {
    FDCallbackMap map;
    MapReactor reactor(map);
    NetworkMonitor::INSTANCE.Init(reactor);
    ASSERT_EQ(map.size(), 1u);
    int rx = peer->openUdpSocket(5568);
    std::string local = peer->localAddress() + "/24 dev " + peer->localIf();
    Create(Config(R"([{"type":1,"id":1,"channelCount":8,"startChannel":1,"address":")" + peer->peerAddress() + "\"}]"));
    ASSERT_TRUE(output->IsNetworkUp());
    Frame(1);
    EXPECT_EQ(ReceiveAll(rx).size(), 1u);

    ASSERT_TRUE(Shell("ip addr del " + local));
    EXPECT_TRUE(PumpUntil(map, [&]() { return !output->IsNetworkUp(); }));
    EXPECT_EQ(output->SocketCount(), 0u);
    Frame(2);
    EXPECT_EQ(ReceiveAll(rx, 100).size(), 0u);

    // Another part forces its socket while the interface is down.
    int forced = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    output->ForceSocket(ARTNET_KEY, forced);

    ASSERT_TRUE(Shell("ip addr add " + local));
    EXPECT_TRUE(PumpUntil(map, [&]() { return output->IsNetworkUp(); }));
    EXPECT_GE(output->SocketCount(), 2u);
    Frame(3);
    auto packets = ReceiveAll(rx);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(packets[0][126]), 3);
    output->Close();
    close(forced); // the output never closes a forced socket
    close(rx);
}

TEST_F(UDPOutputFixture, AnInterfaceWithoutAddressStartsWhenOneArrives) {
    FDCallbackMap map;
    MapReactor reactor(map);
    NetworkMonitor::INSTANCE.Init(reactor);
    ASSERT_TRUE(Shell("ip addr flush dev " + peer->localIf()));
    int rx = peer->openUdpSocket(5568);
    Create(Config(R"([{"type":1,"id":1,"channelCount":8,"startChannel":1,"monitor":0,"address":")" +
                  peer->peerAddress() + "\"}]"));
    EXPECT_FALSE(output->IsNetworkUp());
    EXPECT_EQ(output->SocketCount(), 0u);
    Frame(1);
    EXPECT_EQ(ReceiveAll(rx, 100).size(), 0u);
    ASSERT_TRUE(Shell("ip addr add " + peer->localAddress() + "/24 dev " + peer->localIf()));
    EXPECT_TRUE(PumpUntil(map, [&]() { return output->IsNetworkUp(); }));
    Frame(2);
    EXPECT_EQ(ReceiveAll(rx).size(), 1u);
    close(rx);
}

TEST_F(UDPOutputFixture, FiveHundredUnicastControllersShareABoundedSetOfSockets) {
    ASSERT_TRUE(Shell("ip route add 10.98.0.0/16 via " + peer->peerAddress()));
    // Resolve the gateway first: the kernel keeps only a few datagrams while
    // it waits for a neighbour.
    ASSERT_GT(ping(peer->peerAddress(), 1000), 0);
    Json::Value universes(Json::arrayValue);
    for (int i = 0; i < 500; i++) {
        Json::Value t;
        t["type"] = 1;
        t["id"] = i + 1;
        t["channelCount"] = 16;
        t["startChannel"] = i * 16 + 1;
        t["monitor"] = 0;
        t["address"] = "10.98." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        universes.append(t);
    }
    // On the calling thread every frame goes out whole; with workers a frame
    // may be cut short by the 50 ms wait on a loaded machine.
    for (int threaded : { 0, 1 }) {
        SCOPED_TRACE(threaded ? "threaded" : "on the calling thread");
        Json::Value config = Config("[]", ",\"threaded\":" + std::to_string(threaded));
        config["universes"] = universes;
        Create(config);
        long before = zuvtest::InterfacePackets(peer->exec(""), peer->peerIf(), "rx");
        for (int frame = 0; frame < 3; frame++) {
            Frame(static_cast<unsigned char>(frame));
        }
        EXPECT_LE(output->SocketCount(), UDPOutput::MAX_SHARED_SOCKETS + 2);
        long expected = threaded ? 500 : 1500;
        long after = before;
        for (int i = 0; i < 20 && after - before < expected; i++) {
            after = zuvtest::InterfacePackets(peer->exec(""), peer->peerIf(), "rx");
        }
        EXPECT_GE(after - before, expected);
        output->Close();
        delete output;
        output = nullptr;
    }
}

// A target of the test's own that puts a long list on one key with one
// datagram the kernel refuses in the middle.
class CountingTarget : public UDPOutputData {
public:
    CountingTarget(const std::string& peerAddress, int count, int bad) :
        UDPOutputData(Json::Value(Json::objectValue)),
        ids(count),
        iov(count) {
        memset(&dest, 0, sizeof(dest));
        dest.sin_family = AF_INET;
        dest.sin_port = htons(5568);
        inet_pton(AF_INET, peerAddress.c_str(), &dest.sin_addr);
        badDest = dest;
        badDest.sin_family = AF_UNIX; // refused with EAFNOSUPPORT / EINVAL
        for (int i = 0; i < count; i++) {
            ids[i] = i;
            iov[i].iov_base = &ids[i];
            iov[i].iov_len = sizeof(int);
        }
        this->bad = bad;
        this->count = count;
    }
    bool IsPingable() override { return false; }
    void DumpConfig() override {}
    void PrepareData(unsigned char*, UDPOutputMessages& msgs) override {
        auto& list = msgs.GetMessages(dest.sin_addr.s_addr);
        for (int i = 0; i < count; i++) {
            mmsghdr m;
            memset(&m, 0, sizeof(m));
            m.msg_hdr.msg_name = i == bad ? &badDest : &dest;
            m.msg_hdr.msg_namelen = sizeof(dest);
            m.msg_hdr.msg_iov = &iov[i];
            m.msg_hdr.msg_iovlen = 1;
            list.push_back(m);
        }
    }
    sockaddr_in dest, badDest;
    std::vector<int> ids;
    std::vector<iovec> iov;
    int bad;
    int count; // messages in the next frame
};

TEST_F(UDPOutputFixture, AFailingDatagramDoesNotBlockTheRestOfALongList) {
    int rx = peer->openUdpSocket(5568);
    Create(Config("[]"));
    output->addOutput(new CountingTarget(peer->peerAddress(), 1500, 700));
    output->PrepData(channels.data());
    output->SendData(channels.data());
    auto packets = ReceiveAll(rx);
    std::vector<int> got;
    for (auto& p : packets) {
        int id;
        memcpy(&id, p.data(), sizeof(id));
        got.push_back(id);
    }
    ASSERT_EQ(got.size(), 1499u);
    EXPECT_EQ(got[699], 699);
    EXPECT_EQ(got[700], 701);
    EXPECT_EQ(got.back(), 1499);
    close(rx);
}

// The peer namespace's count of UDP datagrams that arrived but were dropped
// (a full receive buffer): with those read, it accounts for every datagram
// sent to it, whatever the socket could hold.
long PeerUdpInErrors(const PeerNamespace& peer) {
    std::istringstream lines(zuvtest::CommandOutput(peer.exec("cat /proc/net/snmp")));
    std::string names, values, line;
    while (std::getline(lines, line)) {
        if (line.rfind("Udp: ", 0) == 0) {
            (names.empty() ? names : values) = line;
        }
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
        if (name == "InErrors") {
            return std::stol(value);
        }
    }
    return -1;
}

// A frame too long to send within the 50 ms wait leaves its worker busy;
// the next frame's lists grow (and move) only once that worker is done, so
// the sanitizer sees no access to freed storage, and both frames reach the
// peer whole.
TEST_F(UDPOutputFixture, ALateWorkerNeverTouchesTheNextFramesLists) {
    int rx = peer->openUdpSocket(5568);
    ASSERT_GE(rx, 0);
    const long droppedBefore = PeerUdpInErrors(*peer);
    ASSERT_GE(droppedBefore, 0);
    long read = 0;
    bool wellFormed = true;
    auto arrived = [&] {
        char buffer[64];
        ssize_t n;
        while ((n = recv(rx, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0) {
            int id = -1;
            wellFormed = wellFormed && n == sizeof(id);
            memcpy(&id, buffer, std::min<size_t>(sizeof(id), static_cast<size_t>(n)));
            wellFormed = wellFormed && id >= 0 && id < 120000;
            ++read;
        }
        return read + PeerUdpInErrors(*peer) - droppedBefore;
    };
    Create(Config("[]", ",\"threaded\":1"));
    auto* target = new CountingTarget(peer->peerAddress(), 120000, -1);
    output->addOutput(target);
    target->count = 40000;
    output->PrepData(channels.data());
    output->SendData(channels.data());
    // A frame whose lists no worker took yet is dropped for the next one,
    // as it should be; on a loaded machine a worker can start late.
    ASSERT_TRUE(zuvtest::waitFor([&] { return arrived() > 0; }, std::chrono::seconds(30)));
    target->count = 120000;
    output->PrepData(channels.data());
    output->SendData(channels.data());
    output->Close();

    // Close waited for the worker: every datagram is on its way.
    EXPECT_TRUE(
        zuvtest::waitFor([&] { return arrived() >= 160000; }, std::chrono::seconds(30), std::chrono::milliseconds(50)));
    EXPECT_EQ(arrived(), 160000);
    EXPECT_GT(read, 0);
    EXPECT_TRUE(wellFormed) << "a datagram that is not one of the list's";
    close(rx);
}

TEST_F(UDPOutputFixture, UnreachableTargetIsWarnedAndPutBack) {
    ASSERT_TRUE(Shell(peer->exec("sysctl -q -w net.ipv4.icmp_echo_ignore_all=1")));
    int rx = peer->openUdpSocket(5568, { "239.255.0.9" });
    // Init checks three times, so the silent controller is out right away;
    // the multicast universe is never checked.
    Create(Config(R"([{"type":1,"id":1,"channelCount":8,"startChannel":1,"description":"porch","address":")" +
                  peer->peerAddress() + R"("},{"type":0,"id":9,"channelCount":8,"startChannel":1}])"));
    auto* unicast = output->GetOutputs().front();
    auto* multicast = output->GetOutputs().back();
    std::string warning = "Cannot Ping e1.31 Channel Data Target " + peer->peerAddress() + " porch";
    EXPECT_FALSE(unicast->valid);
    EXPECT_TRUE(multicast->valid);
    EXPECT_TRUE(HasWarning(warning));
    Frame(1);
    auto packets = ReceiveAll(rx);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(Universe(packets[0]), 9);

    ASSERT_TRUE(Shell(peer->exec("sysctl -q -w net.ipv4.icmp_echo_ignore_all=0")));
    output->PingControllers(true);
    EXPECT_TRUE(unicast->valid);
    EXPECT_EQ(unicast->failCount, 0);
    EXPECT_FALSE(HasWarning(warning));
    Frame(2);
    EXPECT_EQ(ReceiveAll(rx).size(), 2u);
    close(rx);
}

} // namespace
