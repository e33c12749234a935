// The built zuvd started as an installation, each run in network and mount
// namespaces of its own (see support/zuvd-ns.sh).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "VSEQFile.h"
#include "common.h"
#include "integration/DaemonHarness.h"
#include "support/ChildProcess.h"
#include "support/CurlClient.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;
using zuvtest::waitFor;

namespace {

std::string usageGolden() {
    std::string text = zuvtest::readFile(zuvtest::sourceDir() + "/tests/integration/golden/zuvd-usage.txt");
    std::string program = zuvtest::buildDir() + "/src/zuvd";
    return std::regex_replace(text, std::regex("@PROGRAM@"), program);
}

} // namespace

TEST(DaemonOptions, HelpPrintsTheUsageTextAndExitsZero) {
    DaemonHarness d;
    EXPECT_EQ(d.run({ "-h" }), 0);
    EXPECT_EQ(d.output(), usageGolden());
}

TEST(DaemonOptions, OptionErrorsPrintAndExitOne) {
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string stdoutStart;
        std::string stderrText;
    };
    const Case cases[] = {
        // "bridge" is named by the usage text but not accepted.
        { { "-m", "bridge" }, 1, "", "Error parsing mode\n" },
        { { "--mode=nonsense" }, 1, "", "Error parsing mode\n" },
        { { "--no-such-option" }, 1, "Usage: ", "" },
        { { "--detect-piface" }, 1, "Usage: ", "" },
        { { "-V" }, 0, "", "" },
    };
    for (const auto& c : cases) {
        DaemonHarness d;
        SCOPED_TRACE(c.options[0]);
        EXPECT_EQ(d.run(c.options), c.status);
        EXPECT_EQ(d.output().compare(0, c.stdoutStart.size(), c.stdoutStart), 0) << d.output();
        if (!c.stderrText.empty()) {
            EXPECT_EQ(d.errors(), c.stderrText);
        }
    }
}

TEST(DaemonOptions, HardwareDetectionWithoutDaughterboardExitsZero) {
    // No SPI device here: both options report it and exit 0 (1 means found).
    for (const char* option : { "-H", "--configure-hardware" }) {
        SCOPED_TRACE(option);
        DaemonHarness d;
        EXPECT_EQ(d.run({ option }), 0);
        EXPECT_NE((d.output() + d.errors()).find("Unable to set SPI speed to detect hardware\n"), std::string::npos)
            << d.output() << d.errors();
    }
}

namespace {

// The local time of day as a schedule writes it.
std::string clockText(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
    return buf;
}

// A schedule entry for the playlist from an hour ago to eleven hours on.
std::string scheduleAroundNow(const std::string& playlist) {
    const time_t now = time(nullptr);
    return R"([{"enabled": 1, "playlist": ")" + playlist + R"(", "day": 7, "startTime": ")" + clockText(now - 3600) +
           R"(", "endTime": ")" + clockText(now + 11 * 3600) + R"(", "repeat": 1, "stopType": 0}])";
}

} // namespace

class RunningDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        // A stale file from an earlier run: this system has no address yet,
        // so the daemon must remove it rather than leave it behind.
        zuvtest::writeFile(d.mediaDir() + "/zuv-info.json", "{}");
        prepare();
        if (HasFatalFailure()) {
            return;
        }
        d.start({ "-f", "--log-level", "info" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }
    // What the daemon finds in its media directory as it starts.
    virtual void prepare() {}

    DaemonHarness d;
};

constexpr int SHOW_CHANNELS = 12;
constexpr uint8_t SHOW_MARKER = 0xA5;

// A show scheduled to play now, sent as E1.31 universe 1 to the hub of a
// segment of namespaces that the daemon's is a member of, where a receiver
// (e131_receiver.py) records every packet. Its frames carry their number in
// channels 1 and 2 and a marker in the others, so no frame of it is dark.
class RunningShow : public RunningDaemon {
protected:
    void prepare() override {
        ASSERT_TRUE(lan.ok());
        const std::string ns = lan.addMember();
        ASSERT_FALSE(ns.empty());
        d.setNetNamespace(ns);
        std::unique_ptr<VSEQFile> file(
            VSEQFile::createVSEQFile(d.mediaDir() + "/sequences/show.vseq", 2, VSEQFile::CompressionType::none, 1));
        ASSERT_TRUE(file);
        const uint32_t frames = 2400; // a minute: outlasts a slow run
        file->setNumFrames(frames);
        file->setChannelCount(SHOW_CHANNELS);
        file->setStepTime(25);
        file->writeHeader();
        std::vector<uint8_t> data(SHOW_CHANNELS, SHOW_MARKER);
        for (uint32_t f = 0; f < frames; ++f) {
            data[0] = (uint8_t)(f >> 8);
            data[1] = (uint8_t)(f & 0xFF);
            file->addFrame(f, data.data());
        }
        file->finalize();
        zuvtest::writeFile(d.mediaDir() + "/playlists/show.json",
                           R"({"name": "show", "repeat": 1, "mainPlaylist": [
                               {"type": "sequence", "sequenceName": "show.vseq"}]})");
        zuvtest::writeFile(d.mediaDir() + "/config/schedule.json", scheduleAroundNow("show"));
        zuvtest::writeFile(d.mediaDir() + "/config/co-universes.json",
                           zuvtest::OneUniverseOutput(12, lan.hubAddress()));
    }

    // Starts the receiver in the hub; false when it does not listen.
    bool startReceiver() {
        m_receiver = std::make_unique<zuvtest::ChildProcess>(
            std::vector<std::string>{ "ip", "netns", "exec", lan.hub(), "python3",
                                      zuvtest::sourceDir() + "/tests/integration/e131_receiver.py",
                                      m_dir.file("packets") },
            m_dir.file("receiver"));
        return waitFor([&] { return zuvtest::readFile(m_dir.file("receiver")).find("ready") != std::string::npos; },
                       std::chrono::seconds(20));
    }

    struct Packet {
        int port;     // the sender's: an image sends from several sockets
        int sequence; // E1.31's: each image counts its own
        std::vector<uint8_t> values;

        bool lit() const {
            return std::any_of(values.begin(), values.end(), [](uint8_t v) { return v != 0; });
        }
        // The show's frame it carries; -1 for other data.
        int frame() const { return values.size() > 2 && values[2] == SHOW_MARKER ? values[0] << 8 | values[1] : -1; }
    };

    // Every universe-1 packet received so far.
    std::vector<Packet> received() const {
        std::vector<Packet> out;
        const std::string text = zuvtest::readFile(m_dir.file("packets"));
        // A line still being written is left for the next look.
        std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
        for (std::string line; std::getline(lines, line);) {
            const Json::Value packet = zuvtest::parseJson(line);
            if (packet["universe"].asInt() != 1) {
                continue;
            }
            Packet p{ packet["port"].asInt(), packet["sequence"].asInt(), {} };
            const std::string hex = packet["values"].asString();
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                p.values.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            out.push_back(p);
        }
        return out;
    }

    zuvtest::NamespaceLan lan{ 65, "restart" };
    zuvtest::TempDir m_dir;
    std::unique_ptr<zuvtest::ChildProcess> m_receiver;
};

TEST_F(RunningDaemon, StatusOverHttp) {
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
    Json::Value status = parseJson(body);
    EXPECT_EQ(status["zuvd"].asString(), "running");
    EXPECT_EQ(status["mode"].asInt(), 2);
    EXPECT_EQ(status["mode_name"].asString(), "player");
    EXPECT_FALSE(status["bridging"].asBool());
    EXPECT_FALSE(status["MQTT"]["configured"].asBool());
    EXPECT_TRUE(status.isMember("uptimeTotalSeconds"));
    EXPECT_FALSE(status.isMember("Status"));

    ASSERT_EQ(d.http("GET", "/zuvd/no/such/thing", body), 404);
    EXPECT_EQ(parseJson(body)["Message"].asString(), "endpoint zuvd/no/such/thing does not exist");
    // Outside every mounted family.
    EXPECT_EQ(d.http("GET", "/nothing-here", body), 404);

    EXPECT_FALSE(zuvtest::readFile(d.mediaDir() + "/zuv-info.json").size());
    EXPECT_FALSE(std::filesystem::exists(d.mediaDir() + "/zuv-info.json"));
}

// A repeating playlist started through the command API is stepped by the
// main loop and reported in the daemon status and by "/player".
TEST_F(RunningDaemon, PlaylistPlaysOnRepeatAndStops) {
    std::filesystem::create_directories(d.mediaDir() + "/playlists");
    zuvtest::writeFile(d.mediaDir() + "/playlists/loop.json",
                       R"({"name": "loop", "repeat": 1, "mainPlaylist": [
                           {"type": "pause", "duration": 0.1}, {"type": "pause", "duration": 0.1}]})");
    std::string body;
    ASSERT_EQ(d.http("GET", "/command/Start%20Playlist/loop/true", body), 200);
    EXPECT_EQ(body, "Playlist Starting");

    Json::Value player;
    waitFor(
        [&] {
            player = d.http("GET", "/player", body) == 200 ? parseJson(body)["playlists"][0] : Json::Value();
            return player["loop"].asInt() >= 2;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    EXPECT_GE(player["loop"].asInt(), 2) << body;
    EXPECT_EQ(player["currentState"].asString(), "playing");

    ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
    Json::Value status = parseJson(body);
    EXPECT_EQ(status["status"].asInt(), 1);
    EXPECT_EQ(status["status_name"].asString(), "playing");
    EXPECT_EQ(status["current_playlist"]["playlist"].asString(), "loop");
    EXPECT_EQ(status["current_playlist"]["count"].asString(), "2");
    EXPECT_EQ(status["repeat_mode"].asInt(), 1);
    EXPECT_EQ(status["current_playlist"]["type"].asString(), "pause");
    EXPECT_TRUE(status.isMember("next_playlist"));

    ASSERT_EQ(d.http("GET", "/command/Stop%20Now", body), 200);
    ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
    status = parseJson(body);
    EXPECT_EQ(status["status_name"].asString(), "idle");
    EXPECT_EQ(status["current_playlist"]["playlist"].asString(), "");
}

// The demo show: the demo sequence in a playlist on repeat, started by the
// scheduler in a window around the time of day, as run-demo.sh sets it up.
TEST_F(RunningDaemon, DemoPlaylistPlaysTheSequence) {
    std::filesystem::create_directories(d.mediaDir() + "/playlists");
    std::filesystem::create_directories(d.mediaDir() + "/sequences");
    int exitStatus = -1;
    zuvtest::runProgram({ zuvtest::buildDir() + "/demo/make-demo-sequence", d.mediaDir() + "/sequences/demo.vseq" },
                        &exitStatus);
    ASSERT_EQ(exitStatus, 0);
    zuvtest::writeFile(d.mediaDir() + "/playlists/demo.json",
                       R"({"name": "demo", "repeat": 1, "loopCount": 0, "mainPlaylist": [
                           {"type": "sequence", "enabled": 1, "playOnce": 0, "sequenceName": "demo.vseq"}]})");
    zuvtest::writeFile(d.mediaDir() + "/config/schedule.json", scheduleAroundNow("demo"));
    std::string body;
    ASSERT_EQ(d.http("POST", "/zuvd/schedule", body, R"({"command": "reload"})"), 200);
    EXPECT_EQ(parseJson(body)["Message"].asString(), "Schedule reload triggered");
    Json::Value status;
    waitFor(
        [&] {
            status = d.http("GET", "/zuvd/status", body) == 200 ? parseJson(body) : Json::Value();
            return status["seconds_played"].asString() != "0";
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    EXPECT_EQ(status["status_name"].asString(), "playing") << body;
    EXPECT_EQ(status["scheduler"]["status"].asString(), "playing");
    EXPECT_EQ(status["current_playlist"]["type"].asString(), "sequence");
    EXPECT_EQ(status["current_sequence"].asString(), "demo.vseq");
    EXPECT_EQ(status["repeat_mode"].asInt(), 1);
    EXPECT_NE(status["seconds_played"].asString(), "0");
}

TEST_F(RunningDaemon, CommandSocketAnswersAndRefusesBadRequests) {
    // Idle player: mode, status, volume, next playlist and its start.
    EXPECT_EQ(d.command("s"), "2,0,70,No playlist scheduled.,\n");
    EXPECT_EQ(d.command("bogus"), "Invalid command: 'bogus'\n");
    EXPECT_TRUE(std::regex_match(d.command("GetZUVDUptime"), std::regex("2,1,ZUVD Uptime,[0-9]+,,,,,,,,,\n")));
    EXPECT_EQ(d.command("LogLevel,Command,debug"), "2,1,Log Level Updated,Command,debug,,,,,,,,,\n");
    EXPECT_EQ(d.command("LogLevel,NoSuchLogger,debug"), "2,0,Error Updating Log Level,NoSuchLogger,debug,,,,,,,,,\n");
    EXPECT_EQ(d.command("LogLevel,Command"), "2,0,Missing Argument,LogLevel,,,,,,,,,\n");
    EXPECT_EQ(d.command(",,,"), "Invalid command: ''\n");
    EXPECT_EQ(d.command("t," + std::string(2000, 'x')), "2,0,Argument Too Long,t,,,,,,,,,\n");
    // The daemon is still there after all of that.
    std::string body;
    EXPECT_EQ(d.http("GET", "/zuvd/version", body), 200);
}

TEST_F(RunningDaemon, SigtermStopsInOrderWithStatusZero) {
    EXPECT_EQ(d.terminate(), 0);
    EXPECT_NE(d.output().find("Caught signal 15"), std::string::npos);
    EXPECT_NE(d.output().find("Main Loop complete, shutting down."), std::string::npos);
}

// Restarted while its schedule plays a show, the daemon keeps its process
// and its ports and picks the show up again where it was, and the old image
// leaves the lights as they are: not one dark frame from it after the show,
// up to the new image's first frame.
TEST_F(RunningShow, RestartKeepsTheProcessItsPortsAndTheLights) {
    ASSERT_TRUE(startReceiver()) << zuvtest::readFile(m_dir.file("receiver"));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto all = received();
            return std::count_if(all.begin(), all.end(), [](const Packet& p) { return p.frame() >= 0; }) >= 10;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50)))
        << "the show is not on the wire\n"
        << d.output();
    // Every port the old image sends from has sent by now.
    std::set<int> oldPorts;
    for (const Packet& p : received()) {
        oldPorts.insert(p.port);
    }
    pid_t before = d.pid();
    EXPECT_EQ(d.command("restart"), "");
    // The same process executes the daemon again, now with -r.
    const std::string restarted("\0-r", 3);
    std::string cmdline;
    waitFor(
        [&] {
            cmdline = zuvtest::readFile("/proc/" + std::to_string(before) + "/cmdline");
            return cmdline.find(restarted) != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    // The new image binds the same HTTP port and command socket again.
    ASSERT_TRUE(d.waitForHttp()) << d.output();
    EXPECT_EQ(d.pid(), before);
    EXPECT_NE(cmdline.find(std::string("-f\0--log-level\0", 15)), std::string::npos);
    EXPECT_NE(cmdline.find(std::string("\0-r", 3)), std::string::npos);
    EXPECT_NE(d.output().find("Performing Restart."), std::string::npos);
    EXPECT_TRUE(std::regex_match(d.command("GetZUVDUptime"), std::regex("2,1,ZUVD Uptime,[0-9]+,,,,,,,,,\n")));
    // The scheduled playlist resumes at its entry.
    EXPECT_NE(cmdline.find(std::string("\0-p\0show\0-P\0", 12) + "0"), std::string::npos) << cmdline;

    // The new image plays the show from the entry's start again: its frame
    // numbers begin anew. Ten of its frames after that.
    std::vector<Packet> all;
    auto resumedFrames = [&] {
        all = received();
        int last = -1;
        size_t after = 0;
        for (const Packet& p : all) {
            if (p.frame() >= 0) {
                after += after || p.frame() < last ? 1 : 0;
                last = p.frame();
            }
        }
        return after;
    };
    ASSERT_TRUE(waitFor([&] { return resumedFrames() >= 10; }, std::chrono::seconds(30), std::chrono::milliseconds(50)))
        << "the show did not resume\n"
        << d.output();
    // The old image's packets: from its first show frame on, those from its
    // ports that number on from the one before; the first that does not is
    // the new image's (its sockets and its count are new).
    const auto first = std::find_if(all.begin(), all.end(), [](const Packet& p) { return p.frame() >= 0; });
    ASSERT_NE(first, all.end());
    auto end = first + 1;
    while (end != all.end() && oldPorts.count(end->port) && end->sequence == ((end - 1)->sequence + 1) % 256) {
        ++end;
    }
    ASSERT_NE(end, all.end()) << "the new image's packets are not told apart from the old one's";
    std::string seen;
    for (auto p = first; p != all.end(); ++p) {
        seen += (p == end ? "| " : "") + (p->lit() ? std::to_string(p->frame()) : std::string("dark")) + " ";
    }
    EXPECT_TRUE(std::all_of(first, end, [](const Packet& p) { return p.lit(); }))
        << "frames from the old image's first show frame on (| the new image's first): " << seen;
    EXPECT_EQ(d.terminate(), 0);
}

TEST_F(RunningDaemon, FatalSignalWritesCrashReportAndExits255) {
    // The report names the sequence that was playing.
    int exitStatus = -1;
    zuvtest::runProgram({ zuvtest::buildDir() + "/demo/make-demo-sequence", d.mediaDir() + "/sequences/demo.vseq" },
                        &exitStatus);
    ASSERT_EQ(exitStatus, 0);
    ASSERT_EQ(d.command("StartSequence,demo.vseq,0"), "");
    std::string status;
    waitFor(
        [&] {
            status = d.command("s");
            return status.find(",demo.vseq,") != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(25));
    ASSERT_NE(status.find(",demo.vseq,"), std::string::npos) << status;

    ASSERT_EQ(kill(d.pid(), SIGSEGV), 0);
    EXPECT_EQ(d.waitForExit(90), 255);
    EXPECT_NE(d.output().find("Crash handler called:  11"), std::string::npos);
    EXPECT_NE(d.output().find("   while playing  demo.vseq  at  "), std::string::npos);
    EXPECT_NE(zuvtest::readFile(d.wwwDir() + "/warnings.json").find("ZUVD has crashed.  Check crash reports."),
              std::string::npos);
    int archives = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.mediaDir() + "/crashes")) {
        archives += e.path().extension() == ".zip" ? 1 : 0;
    }
    EXPECT_EQ(archives, 1);
}

// QUIT and USR1 ask for a crash report; the daemon then stops in order.
TEST(DaemonSignals, QuitAndUsr1ReportThenStopInOrder) {
    for (int sig : { SIGQUIT, SIGUSR1 }) {
        SCOPED_TRACE(sig);
        DaemonHarness d;
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        ASSERT_EQ(kill(d.pid(), sig), 0);
        // The report attaches gdb (bounded at 20 s) and packs an archive:
        // on a loaded machine that took over a minute.
        EXPECT_EQ(d.waitForExit(240), 0) << d.output();
        EXPECT_NE(d.output().find("Crash handler called:  " + std::to_string(sig)), std::string::npos);
        EXPECT_NE(d.output().find("Main Loop complete, shutting down."), std::string::npos);
        EXPECT_EQ(zuvtest::readFile(d.wwwDir() + "/warnings.json").find("ZUVD has crashed"), std::string::npos);
        int archives = 0;
        for (const auto& e : std::filesystem::directory_iterator(d.mediaDir() + "/crashes")) {
            archives += e.path().extension() == ".zip" ? 1 : 0;
        }
        EXPECT_EQ(archives, 1);
    }
}

// gdb's report of a crash reaches the log a line for each of its lines,
// each escaped on its own, so that the report of twenty threads (some 70 KB,
// far beyond what one log line holds) is kept whole. A stand-in gdb first in
// PATH prints such a report.
TEST(DaemonSignals, CrashStackIsLoggedALineForEachOfItsLines) {
    DaemonHarness d;
    const std::string bin = d.mediaDir() + "/bin";
    std::filesystem::create_directories(bin);
    std::string stack = "[Thread debugging using libthread_db enabled]\n";
    for (int thread = 20; thread > 0; --thread) {
        stack += "\nThread " + std::to_string(thread) + " (Thread 0x7f3a0affd640 (LWP " +
                 std::to_string(1200 + thread) + ") \"ZUV-Thread" + std::to_string(thread) + "\"):\n";
        for (int frame = 0; frame < 25; ++frame) {
            stack += "#" + std::to_string(frame) +
                     "  0x00007f3a1c2e4d7f in Playlist::Process (this=0x55d0c0a1e2b0, name=" +
                     "0x55d0c0a1f000 \"Rock\\Roll\") at /home/build/zuv/src/player/Playlist.cpp:" +
                     std::to_string(100 + frame) + "\n";
        }
    }
    stack += "#25 0x00007f3a1c2e4d7f in Sequence::OpenSequenceFile (name=\"show\x1b[2J\r.vseq\")\n";
    stack += "[Inferior 1 (process 1200) detached]\n";
    ASSERT_GT(stack.size(), 4 * kLongestLine);
    zuvtest::writeFile(bin + "/report.txt", stack);
    zuvtest::writeFile(bin + "/gdb", "#!/bin/sh\nexec cat '" + bin + "/report.txt'\n");
    std::filesystem::permissions(bin + "/gdb", std::filesystem::perms::owner_all);
    const char* path = getenv("PATH");
    d.setEnvironment("PATH", bin + ":" + (path ? path : ""));
    d.setSetting("ShareCrashData", "0");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    ASSERT_EQ(kill(d.pid(), SIGUSR1), 0);
    EXPECT_EQ(d.waitForExit(240), 0) << d.output();

    // The crash handler's messages, in order.
    std::vector<std::string> messages;
    std::istringstream log(zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log"));
    for (std::string line; std::getline(log, line);) {
        const size_t place = line.find("/CrashHandler.cpp:");
        const size_t text = place == std::string::npos ? place : line.find(": ", place);
        if (text != std::string::npos) {
            messages.push_back(line.substr(text + 2));
        }
    }
    const auto header = std::find(messages.begin(), messages.end(), "Stack: ");
    ASSERT_NE(header, messages.end()) << "no line \"Stack: \" among " << messages.size() << " messages";
    std::vector<std::string> expected;
    std::istringstream lines(stack);
    for (std::string line; std::getline(lines, line);) {
        expected.push_back(EscapeText(line));
    }
    const std::vector<std::string> logged(
        header + 1, header + 1 + std::min<ptrdiff_t>(messages.end() - header - 1, (ptrdiff_t)expected.size()));
    EXPECT_EQ(logged.size(), expected.size());
    EXPECT_TRUE(logged == expected) << "first line: " << (logged.empty() ? "none" : logged[0].substr(0, 200));
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "#25 0x00007f3a1c2e4d7f in Sequence::OpenSequenceFile (name=\"show\\x1b[2J\\r.vseq\")"),
              logged.end());
}

// The start's volume change runs amixer beside the loop while the daemon
// already answers: a QUIT that comes meanwhile is still acted on.
TEST(DaemonSignals, QuitWhileTheMixerRunsIsActedOn) {
    DaemonHarness d;
    // Under the media directory: the daemon's /tmp is private.
    const std::string bin = d.mediaDir() + "/bin";
    std::filesystem::create_directories(bin);
    // Says it runs, then holds the mixer until released (bounded, so a
    // daemon that never stops cannot keep it for ever).
    zuvtest::writeFile(bin + "/amixer", "#!/bin/sh\ntouch '" + bin + "/running'\ni=0\nwhile [ ! -e '" + bin +
                                            "/release' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
    std::filesystem::permissions(bin + "/amixer", std::filesystem::perms::owner_all);
    const char* path = getenv("PATH");
    d.setEnvironment("PATH", bin + ":" + (path ? path : ""));
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(bin + "/running"); }, std::chrono::seconds(60)));
    ASSERT_EQ(kill(d.pid(), SIGQUIT), 0);
    zuvtest::writeFile(bin + "/release", "");
    // As above: a report can take minutes on a loaded machine.
    EXPECT_EQ(d.waitForExit(240), 0) << d.output();
    EXPECT_NE(d.output().find("Crash handler called:  3"), std::string::npos) << d.output();
    EXPECT_NE(d.output().find("Main Loop complete, shutting down."), std::string::npos);
}

// With -d the started process ends at once and the detached daemon serves
// with its standard descriptors on /dev/null.
TEST(DaemonOptions, DaemoniseDetachesOntoDevNull) {
    // The detached daemon is re-parented to this process, which can then
    // wait for it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    DaemonHarness d;
    d.start({ "-d" });
    EXPECT_EQ(d.waitForExit(), 0) << d.errors();
    ASSERT_TRUE(d.adoptDetachedDaemon());
    ASSERT_TRUE(d.waitForHttp());
    for (int fd = 0; fd < 3; ++fd) {
        char target[256] = {};
        std::string link = "/proc/" + std::to_string(d.pid()) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    // Nor does it keep, under other numbers, the files the harness started
    // it with: descriptors left open across exec stay with the daemon and
    // go on to every child it starts.
    const std::string root = d.mediaDir().substr(0, d.mediaDir().rfind('/'));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid()) + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        EXPECT_NE(target, root + "/stdout") << entry.path();
        EXPECT_NE(target, root + "/stderr") << entry.path();
    }
    // Logging goes to the log file, not to the terminal that was left. The
    // API answers a moment before the loop's start is logged.
    const std::string log = d.mediaDir() + "/logs/zuvd.log";
    waitFor([&] { return zuvtest::readFile(log).find("Starting main processing loop") != std::string::npos; },
            std::chrono::seconds(10), std::chrono::milliseconds(25));
    EXPECT_NE(zuvtest::readFile(log).find("Starting main processing loop"), std::string::npos);
    EXPECT_EQ(d.terminate(), 0);
}

// Started as the leader of a terminal's session (ssh -t host zuvd -d), the
// daemon detaches while the terminal hangs up on the group the leader leaves
// as it ends: the detached daemon takes no hang-up of it and serves on, until
// it is asked to stop. The hang-up comes between the two forks, where a
// child run late (a loaded machine, here a preloaded wait after each fork)
// still is; as they come, each start is a throw of the dice.
TEST(DaemonOptions, DetachingFromATerminalsSessionTakesNoHangUp) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char* what;
        bool lateChild;
        int runs;
    };
    for (const Case c : { Case{ "children run late", true, 3 }, Case{ "as they come", false, 3 } }) {
        SCOPED_TRACE(c.what);
        int stopped = 0;
        std::string firstStoppedLog;
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE("run " + std::to_string(run + 1));
            DaemonHarness d;
            d.leadTerminalSession();
            if (c.lateChild) {
                d.setEnvironment("ZUVD_PRELOAD", zuvtest::buildDir() + "/tests/liblatechild.so");
            }
            d.start({ "-d" });
            ASSERT_EQ(d.waitForExit(), 0) << d.output() << d.errors();
            ASSERT_TRUE(d.adoptDetachedDaemon()) << d.output() << d.errors();
            const bool answered = d.waitForHttp(30);
            // A hang-up taken stops the daemon at once: the TERM finds it
            // gone or stopping, and the log names the signal that stopped it.
            const int status = d.terminate();
            const std::string log = zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log");
            ASSERT_NE(log.find("Caught signal"), std::string::npos) << "no stop was logged\n" << log;
            const bool tookHangUp = log.find("Caught signal " + std::to_string(SIGHUP) + "\n") != std::string::npos;
            if (tookHangUp || !answered || status != 0) {
                ++stopped;
                firstStoppedLog = firstStoppedLog.empty() ? log : firstStoppedLog;
            }
        }
        EXPECT_EQ(stopped, 0) << stopped << " of " << c.runs << " detached daemons stopped at the hang-up\n"
                              << firstStoppedLog;
    }
}

// A restart marker left in the media directory's tmp makes the start a
// restart, and the daemon removes it.
TEST(DaemonOptions, RestartMarkerIsConsumed) {
    DaemonHarness d;
    zuvtest::writeFile(d.mediaDir() + "/tmp/zuvd_restarted", "");
    d.start({ "-f", "--log-level", "debug:General" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    EXPECT_FALSE(std::filesystem::exists(d.mediaDir() + "/tmp/zuvd_restarted"));
    // The level string of --log-level is printed as it is parsed.
    EXPECT_NE(d.output().find("debug:General"), std::string::npos) << d.output().substr(0, 300);
    EXPECT_EQ(d.terminate(), 0);
}

namespace {

// Takes one HTTP request on 127.0.0.1:8089 of the namespace it runs in,
// writes it to the file and answers 200.
const char* UPLOAD_RECEIVER = R"PY(
import socket, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 8089))
srv.listen(1)
open(sys.argv[1] + ".ready", "w").close()
c, _ = srv.accept()
c.settimeout(30)
data = b""
while b"\r\n\r\n" not in data:
    data += c.recv(65536)
head, body = data.split(b"\r\n\r\n", 1)
length = 0
for line in head.split(b"\r\n"):
    if line.lower().startswith(b"content-length:"):
        length = int(line.split(b":")[1])
    if line.lower().startswith(b"expect: 100-continue"):
        c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
while len(body) < length:
    body += c.recv(65536)
c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
c.close()
open(sys.argv[1], "wb").write(head + b"\r\n\r\n" + body)
)PY";

} // namespace

// With a report server set, the crash archive is uploaded to it as the form
// field "userfile"; without one (the default) nothing is sent, which the
// other crash tests show by having no network beyond loopback.
TEST(DaemonCrashReport, ArchiveIsUploadedToTheConfiguredServer) {
    DaemonHarness d;
    d.setSetting("CrashReportServer", "http://127.0.0.1:8089");
    d.setSetting("ShareCrashData", "1");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string record = d.mediaDir() + "/upload.txt";
    zuvtest::ChildProcess receiver(
        { "nsenter", "-t", std::to_string(d.pid()), "-n", "python3", "-c", UPLOAD_RECEIVER, record },
        d.mediaDir() + "/receiver.log");
    waitFor([&] { return std::filesystem::exists(record + ".ready"); }, std::chrono::seconds(10),
            std::chrono::milliseconds(25));
    ASSERT_TRUE(std::filesystem::exists(record + ".ready")) << zuvtest::readFile(d.mediaDir() + "/receiver.log");

    ASSERT_EQ(kill(d.pid(), SIGABRT), 0);
    EXPECT_EQ(d.waitForExit(90), 255);
    std::string request = zuvtest::readFile(record);
    EXPECT_EQ(request.rfind("POST /crashUpload/index.php ", 0), 0u) << request.substr(0, 200);
    EXPECT_NE(request.find("name=\"userfile\"; filename=\"zuv-BBB-"), std::string::npos);
    // ShareCrashData 1: the archive holds the crash log alone.
    EXPECT_NE(request.find("zuvd_crash.log"), std::string::npos);
    EXPECT_EQ(request.find("settings"), std::string::npos);
}

// A fresh installation has no media directory: the daemon makes it with
// the folders it reads and writes, so the log goes to its file from the
// first line on.
TEST(DaemonMediaDirectory, StartCreatesTheMediaDirectoryAndItsFolders) {
    DaemonHarness d;
    std::filesystem::remove_all(d.mediaDir());
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    for (const char* folder : { "config", "logs", "tmp", "sequences", "playlists", "music", "videos", "images",
                                "effects", "scripts", "plugins", "events" }) {
        EXPECT_TRUE(std::filesystem::is_directory(d.mediaDir() + "/" + folder)) << folder;
    }
    EXPECT_NE(zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log").find("Creating Scheduler, Playlist, and Sequence"),
              std::string::npos)
        << d.output();
    EXPECT_EQ(d.errors().find("Unable to open log file"), std::string::npos) << d.errors();
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    EXPECT_EQ(body.find("Could not create"), std::string::npos) << body;
    EXPECT_EQ(d.terminate(), 0);
}

// A folder that cannot be made (here a file of its name) is one warning
// that names it; the rest are made and the daemon runs on.
TEST(DaemonMediaDirectory, FolderThatCannotBeMadeIsNamedInOneWarning) {
    DaemonHarness d;
    std::filesystem::remove_all(d.mediaDir() + "/scripts");
    zuvtest::writeFile(d.mediaDir() + "/scripts", "not a folder");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    const Json::Value warnings = parseJson(body);
    std::vector<std::string> ours;
    for (const Json::Value& w : warnings) {
        if (w.asString().find("Could not create") != std::string::npos) {
            ours.push_back(w.asString());
        }
    }
    EXPECT_EQ(ours, std::vector<std::string>{ "Could not create the media directory " + d.mediaDir() +
                                              " or its folders (scripts): not a directory" })
        << body;
    EXPECT_TRUE(std::filesystem::is_directory(d.mediaDir() + "/images"));
    EXPECT_EQ(d.terminate(), 0);
}

// A mode the daemon does not know stops it, as before, and it says which
// setting in which file holds what, and what it may hold: on standard error
// and in its log.
TEST(DaemonSettings, AnInvalidModeStopsTheDaemonAndSaysWhy) {
    DaemonHarness d;
    d.setSetting("zuvMode", "Player");
    EXPECT_EQ(d.run({ "-f" }), 1);
    const std::string why = "zuvMode \"Player\" in " + d.mediaDir() +
                            "/settings is not a valid mode; valid values are \"player\", \"remote\", \"master\" and "
                            "\"bridge\"\n";
    EXPECT_EQ(d.errors(), "Error parsing mode\n" + why);
    const std::string log = zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log");
    EXPECT_NE(log.find("[Settings] "), std::string::npos) << log;
    EXPECT_NE(log.find(": " + why), std::string::npos) << log;
}

// Values a setting cannot take keep its default and are named in a
// warning and the log: a word for the volume does not mute the show, an
// idle frame interval of 0 does not flood the controllers, a misspelt log
// level leaves the level as it was. A line that is no setting and a
// misspelt name are named with their line: the file is read before the
// daemon's log and warnings are up, and they still get there.
TEST(DaemonSettings, ValuesASettingCannotTakeKeepTheDefault) {
    DaemonHarness d;
    d.setSetting("volume", "loud");
    d.setSetting("E131BridgingInterval", "0");
    d.setSetting("LogLevel_Sync", "verbose");
    {
        std::ofstream settings(d.mediaDir() + "/settings", std::ios::app);
        settings << "HostName: \"yard\"\nvolumme = \"50\"\n";
    }
    const std::string at = "Settings file " + d.mediaDir() + "/settings, line ";
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
    EXPECT_EQ(parseJson(body)["volume"].asInt(), 70) << body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    const std::string log = zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log");
    std::vector<std::string> warnings;
    for (const Json::Value& warning : parseJson(body)) {
        warnings.push_back(warning.asString());
    }
    for (const std::string& warning :
         { std::string("Setting volume refused: it must be a whole number"),
           std::string("Setting E131BridgingInterval refused: it must be a whole number from 1 to 2147483"),
           std::string("Setting LogLevel_Sync refused: it must be error, warn, info, debug or excess"),
           at + "4: 'HostName: \"yard\"' is no setting; write it as name = \"value\"",
           at + "5: no setting is named volumme; did you mean volume?" }) {
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end()) << warning << "\n" << body;
        EXPECT_NE(log.find(warning), std::string::npos) << warning;
    }
    ASSERT_EQ(d.http("GET", "/zuvd/log", body), 200);
    EXPECT_EQ(parseJson(body)["log"]["Sync"].asString(), "info") << body;
    EXPECT_EQ(d.terminate(), 0);
}

// A configuration file with a syntax error says where it is broken: the
// file, the line and the column, in a warning beside what it costs.
TEST(DaemonFiles, JsonSyntaxErrorsAreWarnedWithTheirPlace) {
    DaemonHarness d;
    const std::string config = d.mediaDir() + "/config/";
    const struct {
        std::string path;
        const char* text;
        const char* place;
    } files[] = {
        { config + "commandPresets.json", "{\"commands\": [\n  {\"name\": \"a\" \"command\": \"x\"}\n]}",
          "line 2, column 16: Missing ',' or '}' in object declaration" },
        { config + "co-universes.json", "{\"channelOutputs\": [\n]\n\"x\"",
          "line 3, column 1: Missing ',' or '}' in object declaration" },
        { config + "model-overlays.json", "{\"models\": [{\"Name\": \"a\",}\n",
          "line 2, column 1: Missing ',' or ']' in array declaration" },
        { config + "gpio.json", "[\n  {\"enabled\": true, \"pin\": \"P9-12\",\n",
          "line 3, column 1: Missing '}' or object member name" },
        { d.mediaDir() + "/playlists/typo.json", "{\"name\": \"typo\",\n \"mainPlaylist\": [}\n",
          "line 2, column 19: Syntax error: value, object or array expected." },
    };
    for (const auto& f : files) {
        zuvtest::writeFile(f.path, f.text);
    }
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::string body;
    d.http("GET", "/command/Start%20Playlist/typo/false", body);
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    for (const auto& f : files) {
        const std::string warning = f.path + " is not valid JSON at " + f.place;
        EXPECT_NE(body.find(warning), std::string::npos) << warning << "\n" << body;
    }
    EXPECT_EQ(body.find("gpio.json is not a JSON array"), std::string::npos) << body;
    EXPECT_EQ(d.terminate(), 0);
}
