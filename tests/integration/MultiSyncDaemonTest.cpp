// Two daemons on one segment, each in a network namespace of its own: a
// master plays a sequence with media, a remote follows it. Both send their
// output as E1.31 to the segment's hub, where the test reads it; the frame
// number is written into the first two channels of every sequence frame,
// so the two streams can be compared packet by packet.
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "VSEQFile.h"
#include "integration/DaemonHarness.h"
#include "media/MediaTestHelpers.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::NamespaceLan;
using zuvtest::parseJson;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CHANNELS = 12;
constexpr int STEP_MS = 25;
constexpr uint32_t FRAMES = 4000; // 100 s: outlasts a slow run
constexpr uint8_t MARKER = 0xA5;  // channel 3 of every sequence frame

// One E1.31 packet seen at the hub.
struct Sample {
    double when; // milliseconds, kernel receive time
    std::string source;
    int frame; // the sequence frame it carries, -1 for any other data
    std::vector<uint8_t> data;
};

void writeSequence(const std::string& path) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, 2, VSEQFile::CompressionType::none, 1));
    ASSERT_TRUE(file);
    file->setNumFrames(FRAMES);
    file->setChannelCount(CHANNELS);
    file->setStepTime(STEP_MS);
    file->writeHeader();
    std::vector<uint8_t> data(CHANNELS);
    for (uint32_t f = 0; f < FRAMES; ++f) {
        data[0] = (uint8_t)(f >> 8);
        data[1] = (uint8_t)(f & 0xFF);
        data[2] = MARKER;
        for (int c = 3; c < CHANNELS; ++c) {
            data[c] = (uint8_t)(f + c);
        }
        file->addFrame(f, data.data());
    }
    file->finalize();
}

enum class Transport { Unicast, Multicast, Broadcast };

class SyncedDaemons : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        ASSERT_TRUE(lan.ok());
        masterNs = lan.addMember();
        remoteNs = lan.addMember();
        ASSERT_FALSE(masterNs.empty());
        ASSERT_FALSE(remoteNs.empty());
        hub = lan.openHubSocket(5568);
        ASSERT_GE(hub, 0);

        prepare(master, masterNs, "master-sync");
        prepare(remote, remoteNs, "remote-sync");
        switch (GetParam()) {
        case Transport::Unicast:
            master.setSetting("MultiSyncRemotes", lan.memberAddress(2));
            break;
        case Transport::Multicast:
            break; // no remotes: the group
        case Transport::Broadcast:
            // A remote that is not there keeps the group out of it.
            master.setSetting("MultiSyncRemotes", lan.memberAddress(200));
            master.setSetting("MultiSyncBroadcast", "1");
            break;
        }
        remote.setSetting("remoteOffset", "0");
        master.start({ "-f", "-m", "master" });
        remote.start({ "-f", "-m", "remote" });
        ASSERT_TRUE(master.waitForHttp()) << master.output() << master.errors();
        ASSERT_TRUE(remote.waitForHttp()) << remote.output() << remote.errors();
    }

    void TearDown() override {
        for (DaemonHarness* d : { &master, &remote }) {
            if (d->running()) {
                EXPECT_EQ(d->terminate(), 0) << d->output() << d->errors();
            }
        }
        if (hub >= 0) {
            close(hub);
        }
    }

    void prepare(DaemonHarness& d, const std::string& ns, const std::string& host) {
        d.setNetNamespace(ns);
        d.setEnvironment("SDL_AUDIODRIVER", "disk");
        d.setEnvironment("SDL_DISKAUDIOFILE", d.mediaDir() + "/played.raw");
        // The remote plays its audio through libvlc: no sound card here.
        // Options as separate words: a settings value never holds "=" (the
        // value was cut to "--aout", and libvlc refused it at every start).
        d.setSetting("VLCOptions", "--aout adummy --vout vdummy");
        d.setSetting("HostName", host);
        d.setSetting("LogLevel_Sync", "debug");
        zuvtest::writeFile(d.mediaDir() + "/config/co-universes.json",
                           zuvtest::OneUniverseOutput(CHANNELS, lan.hubAddress()));
        writeSequence(d.mediaDir() + "/sequences/show.vseq");
        std::filesystem::create_directories(d.mediaDir() + "/music");
        mediatest::makeSine(d.mediaDir() + "/music/song.wav", 100, 44100, 2);
        zuvtest::writeFile(d.mediaDir() + "/playlists/show.json",
                           R"({"name": "show", "mainPlaylist": [
                               {"type": "both", "sequenceName": "show.vseq", "mediaName": "song.wav"}]})");
    }

    // Every E1.31 packet that reaches the hub for the given time, stamped
    // by the kernel as it arrives (so a busy test process does not blur
    // the order in time).
    std::vector<Sample> collect(int ms) {
        std::vector<Sample> out;
        int on = 1;
        setsockopt(hub, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        uint8_t buffer[1500];
        char control[256];
        while (Clock::now() < deadline) {
            pollfd p = { hub, POLLIN, 0 };
            poll(&p, 1, 20);
            while (true) {
                sockaddr_in from;
                iovec iov = { buffer, sizeof(buffer) };
                msghdr msg = {};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof(from);
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof(control);
                ssize_t n = recvmsg(hub, &msg, MSG_DONTWAIT);
                if (n <= 0) {
                    break;
                }
                Sample s;
                s.when = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts;
                        memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                        s.when = ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
                    }
                }
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
                s.source = text;
                s.frame = -1;
                if (n >= 126 + CHANNELS) {
                    s.data.assign(buffer + 126, buffer + 126 + CHANNELS);
                    if (s.data[2] == MARKER) {
                        s.frame = s.data[0] << 8 | s.data[1];
                    }
                }
                out.push_back(std::move(s));
            }
        }
        return out;
    }

    // Collects until the remote's stream has shown a sequence frame for a
    // while (or time is up); the samples of the last `ms` milliseconds.
    std::vector<Sample> collectWhileFollowing(int ms) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            auto s = collect(500);
            if (std::any_of(s.begin(), s.end(), [&](const Sample& x) { return fromRemote(x) && x.frame >= 0; })) {
                break;
            }
        }
        collect(1000); // settling
        return collect(ms);
    }

    bool fromRemote(const Sample& s) const { return s.source == lan.memberAddress(2); }
    bool fromMaster(const Sample& s) const { return s.source == lan.memberAddress(1); }

    // For each remote sequence frame, its distance from where the master
    // was at that moment: between two master frames the master's position
    // is interpolated, so a master that stalled is not taken for a remote
    // that ran ahead.
    std::vector<double> remoteLag(const std::vector<Sample>& samples) {
        std::vector<const Sample*> masters;
        for (const auto& s : samples) {
            if (fromMaster(s) && s.frame >= 0) {
                masters.push_back(&s);
            }
        }
        std::vector<double> lag;
        size_t next = 0;
        for (const auto& s : samples) {
            if (!fromRemote(s) || s.frame < 0) {
                continue;
            }
            while (next < masters.size() && masters[next]->when <= s.when) {
                ++next;
            }
            if (next == 0 || next == masters.size()) {
                continue; // no master frame on both sides
            }
            const Sample* before = masters[next - 1];
            const Sample* after = masters[next];
            const double span = after->when - before->when;
            const double share = span > 0 ? (s.when - before->when) / span : 0.0;
            lag.push_back(std::abs(s.frame - (before->frame + share * (after->frame - before->frame))));
        }
        return lag;
    }

    // Four remote frames in five within `frames` of the master. Both
    // daemons' sends are timed by threads that a loaded test machine (and
    // the sanitizers) delay now and then by a frame or two, so a stricter
    // share fails on the measurement; a constant offset or a drift beyond
    // the bound fails nearly every frame.
    void expectInStep(const std::vector<Sample>& samples, const char* what, double frames = 2.0) {
        std::vector<double> lag = remoteLag(samples);
        size_t fromR = 0, seqR = 0, fromM = 0, seqM = 0;
        std::string firstR;
        for (const auto& x : samples) {
            if (fromRemote(x)) {
                ++fromR;
                seqR += x.frame >= 0;
                if (firstR.size() < 200) {
                    for (uint8_t b : x.data) {
                        firstR += std::to_string(b) + " ";
                    }
                    firstR += "| ";
                }
            } else if (fromMaster(x)) {
                ++fromM;
                seqM += x.frame >= 0;
            }
        }
        ASSERT_GT(lag.size(), 40u) << what << ": the remote sent too few sequence frames: remote " << fromR << " ("
                                   << seqR << " of the sequence), master " << fromM << " (" << seqM << "); remote data "
                                   << firstR;
        const size_t within = std::count_if(lag.begin(), lag.end(), [&](double d) { return d <= frames; });
        std::string series;
        for (double d : lag) {
            series += std::to_string((int)(d * 10)) + " ";
        }
        std::sort(lag.begin(), lag.end());
        printf("%s: %zu remote frames, %zu within %.0f frames of the master; median %.2f, worst %.2f\n", what,
               lag.size(), within, frames, lag[lag.size() / 2], lag.back());
        EXPECT_GE(within * 100, lag.size() * 80)
            << what << ": " << within << " of " << lag.size() << " remote frames within " << frames
            << " frames; median " << lag[lag.size() / 2] << ", worst " << lag.back()
            << "\nin tenths of a frame, in time order: " << series;
    }

    Json::Value status(DaemonHarness& d) {
        std::string body;
        EXPECT_EQ(d.http("GET", "/zuvd/status", body), 200);
        return parseJson(body);
    }

    Json::Value syncStats(DaemonHarness& d) {
        std::string body;
        EXPECT_EQ(d.http("GET", "/zuvd/multiSyncStats", body), 200);
        return parseJson(body);
    }

    std::string post(DaemonHarness& d, const std::string& path, const std::string& body) {
        std::string answer;
        EXPECT_EQ(d.http("POST", path, answer, body), 200) << path << " " << body;
        return answer;
    }

    NamespaceLan lan{ 60, "sync" };
    std::string masterNs;
    std::string remoteNs;
    int hub = -1;
    DaemonHarness master;
    DaemonHarness remote;
};

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    switch (info.param) {
    case Transport::Unicast:
        return "Unicast";
    case Transport::Multicast:
        return "Multicast";
    default:
        return "Broadcast";
    }
}

} // namespace

TEST_P(SyncedDaemons, RemoteFollowsPlayStartAtAPositionAndStop) {
    Json::Value s = status(master);
    EXPECT_EQ(s["mode_name"], "player");
    EXPECT_EQ(s["multisync"], true);
    s = status(remote);
    EXPECT_EQ(s["mode_name"], "remote");
    EXPECT_EQ(s["multisync"], false);

    // A sequence with media from a playlist.
    EXPECT_EQ(master.command("P,show"), "2,1,Playlist Started,,,,,,,,,,\n");
    auto samples = collectWhileFollowing(3000);
    // With media the master follows its audio clock, which on a loaded
    // machine may make it skip four frames at once; the remote closes such
    // a gap over a couple of seconds rather than jumping.
    expectInStep(samples, "playlist", 4.0);
    s = status(remote);
    EXPECT_EQ(s["status_name"], "playing") << s;
    EXPECT_EQ(s["sequence_filename"], "show.vseq") << s;
    // The media packets reach the remote's media output (which plays audio
    // through the VLC output on a remote).
    Json::Value stats = syncStats(remote);
    ASSERT_EQ(stats["systems"].size(), 1u) << stats;
    EXPECT_EQ(stats["systems"][0]["pktSyncMedOpen"].asInt(), 1) << stats;
    EXPECT_EQ(stats["systems"][0]["pktSyncMedStart"].asInt(), 1) << stats;
    EXPECT_GT(stats["systems"][0]["pktSyncMedSync"].asInt(), 2) << stats;

    // Stop: the remote closes the sequence, and its output stops moving.
    EXPECT_EQ(master.command("d"), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    const bool stopped = zuvtest::waitFor(
        [&] {
            s = status(remote);
            return s["sequence_filename"] == "";
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    EXPECT_TRUE(stopped) << s;
    collect(300);
    std::set<int> held;
    for (const auto& x : collect(1000)) {
        if (fromRemote(x) && x.frame >= 0) {
            held.insert(x.frame);
        }
    }
    EXPECT_LE(held.size(), 1u) << "the remote's frames still advance after the stop";

    // The sequence started again 60 s in: the remote jumps there.
    master.command("StartSequence,show.vseq,60");
    samples = collectWhileFollowing(3000);
    expectInStep(samples, "start at 60 s");
    for (const auto& x : samples) {
        if (fromRemote(x) && x.frame >= 0) {
            EXPECT_GE(x.frame, 2400 - 2);
            break;
        }
    }
    stats = syncStats(remote);
    EXPECT_EQ(stats["masterIP"], lan.memberAddress(1)) << stats;
    ASSERT_EQ(stats["systems"].size(), 1u) << stats;
    const Json::Value& fromMasterStats = stats["systems"][0];
    EXPECT_GE(fromMasterStats["pktSyncSeqOpen"].asInt(), 2) << stats;
    EXPECT_GE(fromMasterStats["pktSyncSeqStart"].asInt(), 2) << stats;
    EXPECT_GE(fromMasterStats["pktSyncSeqStop"].asInt(), 1) << stats;
    EXPECT_GE(fromMasterStats["pktSyncMedOpen"].asInt(), 1) << stats;
    EXPECT_GT(fromMasterStats["pktSyncSeqSync"].asInt(), 10) << stats;
    EXPECT_EQ(fromMasterStats["pktError"].asInt(), 0) << stats;

    // A flood of garbage from the hub (bounded: 3 s at most 20,000 a
    // second) is counted and dropped; the remote keeps following.
    int flooder = lan.openHubSocket(0);
    ASSERT_GE(flooder, 0);
    std::atomic<bool> stop{ false };
    std::atomic<int> sent{ 0 };
    std::thread flood([&]() {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(32320);
        inet_pton(AF_INET, lan.memberAddress(2).c_str(), &to.sin_addr);
        const char junk[] = "ZUVD\x01\xff\xff not a packet";
        for (int i = 0; i < 60000 && !stop; ++i) {
            sendto(flooder, junk, sizeof(junk), 0, (sockaddr*)&to, sizeof(to));
            ++sent;
            if (i % 100 == 99) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    samples = collect(3000);
    stop = true;
    flood.join();
    close(flooder);
    expectInStep(samples, "under a flood");
    stats = syncStats(remote);
    int errors = 0;
    for (const auto& r : stats["systems"]) {
        if (r["sourceIP"] == lan.hubAddress()) {
            errors = r["pktError"].asInt();
        }
    }
    EXPECT_GT(errors, 0) << stats;
    EXPECT_LE(errors, sent.load());
}

TEST_P(SyncedDaemons, ForwardedCommandRunsOnlyWhereAddressed) {
    auto remoteShowsTestColour = [&]() {
        for (int i = 0; i < 3; ++i) {
            for (const auto& x : collect(500)) {
                if (fromRemote(x) && x.data.size() >= 3 && x.data[0] == 0x0A && x.data[1] == 0x0B &&
                    x.data[2] == 0x0C) {
                    return true;
                }
            }
        }
        return false;
    };
    const std::string start = R"({"command": "Test Start", "args": ["1000", "RGB Single Color", "*", "#0A0B0C"],
                                  "multisyncCommand": true, "multisyncHosts": ")";
    // Addressed to two other systems: sent, but not run here or there.
    post(master, "/command", start + R"(nobody,somebody"})");
    EXPECT_FALSE(remoteShowsTestColour());
    EXPECT_NE(status(master)["status_name"], "testing");

    // Addressed to the remote by name among others: it runs there only.
    post(master, "/command", start + R"(nobody,remote-sync"})");
    EXPECT_TRUE(remoteShowsTestColour());
    EXPECT_EQ(status(remote)["status_name"], "testing");
    EXPECT_NE(status(master)["status_name"], "testing");
    post(master, "/command",
         R"({"command": "Test Stop", "args": [], "multisyncCommand": true,
                                 "multisyncHosts": ")" +
             lan.memberAddress(2) + "\"}");
    EXPECT_TRUE(zuvtest::waitFor([&] { return status(remote)["status_name"] != "testing"; }, std::chrono::seconds(5),
                                 std::chrono::milliseconds(100)));
    Json::Value stats = syncStats(remote);
    ASSERT_EQ(stats["systems"].size(), 1u) << stats;
    EXPECT_EQ(stats["systems"][0]["pktZUVCommand"].asInt(), 2) << stats;
}

INSTANTIATE_TEST_SUITE_P(Transports, SyncedDaemons,
                         ::testing::Values(Transport::Unicast, Transport::Multicast, Transport::Broadcast),
                         transportName);
