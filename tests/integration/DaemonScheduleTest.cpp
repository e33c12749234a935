// The scheduler of a real zuvd whose wall clock is faked (libfaketime): it
// starts well before a window, with time to spare on a loaded machine, and
// is moved on to a few seconds before the window once what comes before it
// is seen. What plays is read from /zuvd/status and from the E1.31 packets
// the daemon sends to a receiver in its namespace.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "VSEQFile.h"
#include "integration/DaemonHarness.h"
#include "schedule/ScheduleTestSupport.h"
#include "support/ChildProcess.h"
#include "support/CurlClient.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;
using zuvtest::zoneTime;

namespace {

constexpr int SCHEDULE_CHANNELS = 12;
constexpr int SHOW_VALUE = 0x77;
constexpr int MANUAL_VALUE = 0x11;
const char* const ZONE = "America/New_York";

// The output's interface in the daemon's namespace, added once it runs (the
// output leaves loopback alone): a veth pair of which one end has the
// address that the output sends from and to.
const char* WIRE = "ip link add schedwire0 type veth peer name schedwire1 && "
                   "ip addr add 10.78.1.1/24 dev schedwire0 && ip link set schedwire1 up && "
                   "ip link set schedwire0 up";

// Receives E1.31 on that address and prints, for each packet, the real time
// and the value of its first channel.
const char* RECEIVER = R"PY(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.78.1.1", 5568))
print("ready", flush=True)
while True:
    data = s.recv(1500)
    print("%.3f %d" % (time.time(), data[126] if len(data) > 126 else -1), flush=True)
)PY";

// Seconds of the day of an "HH:MM:SS" text.
int clockSeconds(const std::string& text) {
    int h = 0, m = 0, sec = 0;
    sscanf(text.c_str(), "%d:%d:%d", &h, &m, &sec);
    return h * 3600 + m * 60 + sec;
}

class ScheduledDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [name, value] : { std::pair<const char*, int>{ "show", SHOW_VALUE },
                                           std::pair<const char*, int>{ "manual", MANUAL_VALUE } }) {
            writeSequence(std::string(name) + ".vseq", value);
            zuvtest::writeFile(d.mediaDir() + "/playlists/" + name + ".json", std::string(R"({"name": ")") + name +
                                                                                  R"(", "repeat": 1, "mainPlaylist": [
                               {"type": "sequence", "enabled": 1, "sequenceName": ")" +
                                                                                  name + R"(.vseq"}]})");
        }
        zuvtest::writeFile(d.mediaDir() + "/config/co-universes.json",
                           R"({"channelOutputs": [{"type": "universes", "enabled": 1, "interface": "schedwire0",
                               "startChannel": 1, "channelCount": 12, "universes": [{"active": 1, "type": 1,
                               "id": 1, "startChannel": 1, "channelCount": 12, "priority": 100,
                               "address": "10.78.1.1"}]}]})");
        // The receiver, not the daemon's own network input, has the port.
        d.setSetting("DisableFakeNetworkBridges", "1");
        d.setSetting("Latitude", "40.7");
        d.setSetting("Longitude", "-74.0");
    }
    void TearDown() override {
        m_receiver.reset();
        if (d.running()) {
            EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
        }
    }

    void writeSequence(const std::string& name, int value) {
        std::unique_ptr<VSEQFile> file(
            VSEQFile::createVSEQFile(d.mediaDir() + "/sequences/" + name, 2, VSEQFile::CompressionType::none, 1));
        ASSERT_TRUE(file);
        const uint32_t frames = 20 * 600;
        file->setNumFrames(frames);
        file->setChannelCount(SCHEDULE_CHANNELS);
        file->setStepTime(50);
        file->writeHeader();
        std::vector<unsigned char> data(SCHEDULE_CHANNELS, (unsigned char)value);
        for (uint32_t f = 0; f < frames; ++f) {
            file->addFrame(f, data.data());
        }
        file->finalize();
    }

    // Starts the daemon with its clock at the time (local times in ZONE),
    // standing still there when asked, and the E1.31 receiver in its
    // namespace.
    void startAt(time_t start, bool frozen = false) {
        d.fakeClock(start, ZONE);
        if (frozen) {
            d.freezeClock(start);
        }
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        int status = -1;
        zuvtest::runProgram({ "nsenter", "-t", std::to_string(d.pid()), "-n", "sh", "-c", WIRE }, &status);
        ASSERT_EQ(status, 0);
        m_packets = d.mediaDir() + "/packets.txt";
        m_receiver = std::make_unique<zuvtest::ChildProcess>(
            std::vector<std::string>{ "nsenter", "-t", std::to_string(d.pid()), "-n", "python3", "-c", RECEIVER },
            m_packets);
        ASSERT_TRUE(waitFor([&] { return zuvtest::readFile(m_packets).rfind("ready", 0) == 0; }, 30));
    }

    Json::Value status() {
        std::string body;
        EXPECT_EQ(d.http("GET", "/zuvd/status", body), 200);
        return parseJson(body);
    }

    bool waitFor(const std::function<bool()>& done, int seconds) {
        return zuvtest::waitFor(done, std::chrono::seconds(seconds), std::chrono::milliseconds(100));
    }

    // The first-channel values of the packets received so far, with
    // repeats folded.
    std::vector<int> valuesOnTheWire() {
        std::vector<int> values;
        std::istringstream lines(zuvtest::readFile(m_packets));
        std::string line;
        std::getline(lines, line);
        double when = 0;
        int value = 0;
        while (lines >> when >> value) {
            if (values.empty() || values.back() != value) {
                values.push_back(value);
            }
        }
        return values;
    }

    bool onTheWire(int value) {
        for (int v : valuesOnTheWire()) {
            if (v == value) {
                return true;
            }
        }
        return false;
    }

    DaemonHarness d;
    std::string m_packets;
    std::unique_ptr<zuvtest::ChildProcess> m_receiver;
};

TEST_F(ScheduledDaemon, WindowTakesOverFromAManualPlaylistRunsItsCommandOnceAndEnds) {
    // 18:00:00 to 18:00:10, extended once by 10 s by a command at 18:00:03.
    zuvtest::writeFile(d.mediaDir() + "/config/schedule.json", R"([
        {"enabled": 1, "playlist": "show", "day": 7, "startTime": "18:00:00", "endTime": "18:00:10",
         "repeat": 1, "stopType": 1},
        {"enabled": 1, "playlist": "", "command": "Extend Schedule", "args": ["10"], "day": 7,
         "startTime": "18:00:03", "endTime": "18:00:03"}])");
    const time_t start = zoneTime(ZONE, 2024, 6, 21, 18, 0, 0);
    startAt(start - 120);

    Json::Value s = status();
    ASSERT_LT(s["timeStrFull"].asString(), "18:00:00") << "the daemon took too long to start";
    EXPECT_EQ(s["scheduler"]["nextPlaylist"]["playlistName"], "show");
    EXPECT_EQ(s["scheduler"]["nextPlaylist"]["scheduledStartTime"].asInt64(), start);
    EXPECT_EQ(s["next_playlist"]["playlist"], "show");

    std::string body;
    ASSERT_EQ(d.http("GET", "/command/Start%20Playlist/manual/true", body), 200);
    ASSERT_TRUE(waitFor([&] { return status()["scheduler"]["status"] == "manual"; }, 20));
    ASSERT_TRUE(waitFor([&] { return onTheWire(MANUAL_VALUE); }, 20)) << d.output();
    ASSERT_LT(status()["timeStrFull"].asString(), "18:00:00") << "the manual playlist started too late";

    // Just before the window, with the manual playlist still playing.
    d.moveClock(start - 5);
    ASSERT_TRUE(waitFor([&] { return status()["scheduler"]["status"] == "playing"; }, 60)) << d.output();
    s = status();
    const Json::Value& cur = s["scheduler"]["currentPlaylist"];
    EXPECT_EQ(cur["playlistName"], "show");
    EXPECT_EQ(cur["scheduledStartTime"].asInt64(), start);
    // A few seconds of room: a loaded machine can hold the scheduler's pass
    // for a second or more, while a start missed at its second comes a
    // minute or a window late.
    EXPECT_LE(cur["actualStartTime"].asInt64() - start, 5) << "started late";
    EXPECT_EQ(s["current_playlist"]["playlist"], "show");
    EXPECT_TRUE(waitFor([&] { return onTheWire(SHOW_VALUE); }, 20));
    std::vector<int> wire = valuesOnTheWire();
    auto manual = std::find(wire.begin(), wire.end(), MANUAL_VALUE);
    auto show = std::find(wire.begin(), wire.end(), SHOW_VALUE);
    EXPECT_LT(manual, show) << "the manual playlist played first";

    // The command ran once: the end moved by 10 s, not more.
    ASSERT_TRUE(waitFor([&] { return status()["timeStrFull"].asString() >= "18:00:05"; }, 30));
    s = status();
    EXPECT_EQ(s["scheduler"]["currentPlaylist"]["actualEndTime"].asInt64(), start + 20) << s.toStyledString();
    EXPECT_EQ(s["scheduler"]["currentPlaylist"]["scheduledEndTime"].asInt64(), start + 10);

    ASSERT_TRUE(waitFor([&] { return status()["status_name"] == "idle"; }, 40));
    s = status();
    EXPECT_GE(s["timeStrFull"].asString(), "18:00:20");
    EXPECT_LE(s["timeStrFull"].asString(), "18:00:23");
    EXPECT_EQ(s["scheduler"]["status"], "idle");
    // The output went dark after the show and stays so.
    EXPECT_TRUE(waitFor([&] { return !valuesOnTheWire().empty() && valuesOnTheWire().back() == 0; }, 20));
    wire = valuesOnTheWire();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), SHOW_VALUE), 1) << "the show ran once";
}

// A command entry that names "Start Playlist" runs that command at its time:
// the playlist plays, as one a command started.
TEST_F(ScheduledDaemon, ScheduledStartPlaylistCommandPlaysItsPlaylist) {
    zuvtest::writeFile(d.mediaDir() + "/config/schedule.json", R"([
        {"enabled": 1, "playlist": "", "command": "Start Playlist", "args": ["show", "true"], "day": 7,
         "startTime": "18:00:00", "endTime": "18:00:00"}])");
    const time_t start = zoneTime(ZONE, 2024, 6, 21, 18, 0, 0);
    startAt(start - 120);
    ASSERT_LT(status()["timeStrFull"].asString(), "18:00:00") << "the daemon took too long to start";
    EXPECT_EQ(status()["status_name"], "idle");
    // A command has its one second. The faked clock's move is read by the
    // daemon within a second; a request on the socket then makes its main
    // loop pass at once and work out its wait from the new time, where a
    // rest worked out before the move could outlast the second.
    d.moveClock(start - 10);
    ASSERT_TRUE(waitFor([&] { return status()["timeStrFull"].asString() >= "17:59:50"; }, 30));
    EXPECT_FALSE(d.command("s").empty());
    ASSERT_TRUE(waitFor([&] { return status()["status_name"] == "playing"; }, 60)) << d.output();
    const Json::Value s = status();
    EXPECT_EQ(s["current_playlist"]["playlist"], "show");
    EXPECT_EQ(s["scheduler"]["status"], "manual");
    EXPECT_TRUE(waitFor([&] { return onTheWire(SHOW_VALUE); }, 20));
}

TEST_F(ScheduledDaemon, PlaylistStoppedByHandStaysStoppedInItsWindow) {
    zuvtest::writeFile(d.mediaDir() + "/config/schedule.json", R"([
        {"enabled": 1, "playlist": "show", "day": 7, "startTime": "18:00:00", "endTime": "19:00:00",
         "repeat": 1, "stopType": 0}])");
    const time_t start = zoneTime(ZONE, 2024, 6, 21, 18, 0, 0);
    startAt(start - 120);
    ASSERT_LT(status()["timeStrFull"].asString(), "18:00:00") << "the daemon took too long to start";
    EXPECT_EQ(status()["status_name"], "idle");
    d.moveClock(start - 3);
    ASSERT_TRUE(waitFor([&] { return status()["scheduler"]["status"] == "playing"; }, 60)) << d.output();
    EXPECT_TRUE(waitFor([&] { return onTheWire(SHOW_VALUE); }, 20));

    EXPECT_EQ(d.command("d"), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    ASSERT_TRUE(waitFor([&] { return status()["status_name"] == "idle"; }, 20));
    const int stoppedAt = clockSeconds(status()["timeStrFull"].asString());
    // A few seconds of the daemon's passes, and a reload on top.
    ASSERT_TRUE(waitFor([&] { return clockSeconds(status()["timeStrFull"].asString()) > stoppedAt; }, 10));
    EXPECT_EQ(d.command("R"), "2,1,Reloading Schedule,,,,,,,,,,\n");
    ASSERT_TRUE(waitFor([&] { return clockSeconds(status()["timeStrFull"].asString()) >= stoppedAt + 5; }, 20));
    Json::Value s = status();
    EXPECT_EQ(s["status_name"], "idle");
    EXPECT_EQ(s["scheduler"]["status"], "idle");

    // Asking for the scheduled playlist by name starts it as scheduled.
    EXPECT_EQ(d.command("p,show"), "2,1,Playlist Started,,,,,,,,,,\n");
    ASSERT_TRUE(waitFor([&] { return status()["scheduler"]["status"] == "playing"; }, 20));
    EXPECT_EQ(status()["scheduler"]["currentPlaylist"]["scheduledEndTime"].asInt64(),
              zoneTime(ZONE, 2024, 6, 21, 19, 0, 0));
}

} // namespace

// A daemon stopped while its main loop sleeps towards a countdown second
// (a debugger, a paused machine) and continued after that second: it reads
// the clock as it goes on, not once the sleep it had worked out before has
// passed again, so the countdown's later seconds and the start keep their
// time.
TEST_F(ScheduledDaemon, APausedDaemonKeepsTheCountdownOnceItGoesOn) {
    zuvtest::writeFile(d.mediaDir() + "/config/schedule.json", R"([
        {"enabled": 1, "playlist": "show", "day": 7, "startTime": "18:00:00", "endTime": "18:01:00",
         "repeat": 1, "stopType": 0}])");
    const int seconds[] = { 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 };
    std::vector<std::string> countdown;
    for (int t : seconds) {
        char name[32];
        snprintf(name, sizeof(name), "PLAYLIST_START_TMINUS_%03d", t);
        countdown.push_back(name);
    }
    // Each records its name and the daemon's clock when it was triggered.
    d.recordPresets(countdown, "%TIME%");
    const time_t start = zoneTime(ZONE, 2024, 6, 21, 18, 0, 0);
    startAt(start - 120);
    ASSERT_LT(status()["timeStrFull"].asString(), "18:00:00") << "the daemon took too long to start";
    // Read by the daemon within a second; a request on the socket makes its
    // main loop pass at once, and the scheduler sees the new time.
    d.moveClock(start - 25);
    ASSERT_TRUE(waitFor([&] { return status()["timeStrFull"].asString() >= "17:59:35"; }, 30));
    EXPECT_FALSE(d.command("s").empty());
    const auto recorded = [&](const std::string& name) -> std::string {
        for (const std::string& r : d.recordedPresets()) {
            if (r.rfind(name + " ", 0) == 0) {
                return r.substr(name.size() + 1);
            }
        }
        return "";
    };
    ASSERT_TRUE(waitFor([&] { return !recorded(countdown[0]).empty(); }, 60)) << d.output();

    // Asleep from 17:59:40 until 17:59:50, its next countdown second, it is
    // stopped at 17:59:47 and goes on at 17:59:52.
    ASSERT_TRUE(d.waitsInItsLoop(std::chrono::milliseconds(3000), std::chrono::seconds(30)));
    ASSERT_TRUE(waitFor([&] { return d.fakeNow() >= start - 13; }, 30));
    ASSERT_LT(d.fakeNow(), start - 10) << "the countdown was under way before the pause";
    ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
    const bool resumed = waitFor([&] { return d.fakeNow() >= start - 8; }, 30);
    ASSERT_EQ(kill(d.pid(), SIGCONT), 0);
    ASSERT_TRUE(resumed);
    const time_t continuedAt = d.fakeNow();

    ASSERT_TRUE(waitFor([&] { return status()["scheduler"]["status"] == "playing"; }, 60)) << d.output();
    EXPECT_LE(status()["scheduler"]["currentPlaylist"]["actualStartTime"].asInt64() - start, 2) << "started late";
    // Every second of the countdown after the pause ran in its second (a
    // loaded machine may hold a pass for a second or so; a wait worked out
    // before the pause holds it several seconds).
    for (int i = 1; i < (int)countdown.size(); ++i) {
        const int t = seconds[i];
        if (start - t <= continuedAt) {
            continue;
        }
        SCOPED_TRACE(countdown[i]);
        std::string at;
        ASSERT_TRUE(waitFor([&] { return !(at = recorded(countdown[i])).empty(); }, 20))
            << ::testing::PrintToString(d.recordedPresets());
        EXPECT_LE(clockSeconds(at) - clockSeconds("18:00:00") + t, 2) << at;
    }
}

// A second with a command, another entry's "Start Playlist" command and a
// countdown preset: each runs once, whether the daemon comes up in that
// second by a plain start or is restarted in it after running them (a
// restart brings the new image up within the second it was asked in). The
// clock stands still at that second, so that the new image comes up in it
// however long a loaded machine takes. The plain start is handed that
// second as well, as an environment left over from a restart would: only a
// restart takes it. The playlist records its start with its first entry.
struct InTheSecondCase {
    const char* name;
    bool restart;
};

void PrintTo(const InTheSecondCase& c, std::ostream* os) {
    *os << c.name;
}

class ScheduledDaemonInTheSecond : public ScheduledDaemon, public ::testing::WithParamInterface<InTheSecondCase> {};

TEST_P(ScheduledDaemonInTheSecond, RunsItsCommandsAndPresetsOnce) {
    zuvtest::writeFile(d.mediaDir() + "/playlists/cue.json", R"({"name": "cue", "mainPlaylist": [
        {"type": "command", "enabled": 1, "command": "Plugin Record", "args": ["playlist"]},
        {"type": "pause", "enabled": 1, "duration": 600}]})");
    zuvtest::writeFile(d.mediaDir() + "/config/schedule.json", R"([
        {"enabled": 1, "playlist": "", "command": "Plugin Record", "args": ["command"], "day": 7,
         "startTime": "18:00:00", "endTime": "18:00:00"},
        {"enabled": 1, "playlist": "", "command": "Start Playlist", "args": ["cue", "false"], "day": 7,
         "startTime": "18:00:00", "endTime": "18:00:00"},
        {"enabled": 1, "playlist": "manual", "day": 7, "startTime": "18:00:10", "endTime": "18:01:00",
         "repeat": 1, "stopType": 1}])");
    const std::vector<std::string> once = { "command", "playlist", "PLAYLIST_START_TMINUS_010" };
    // Presets run in the order they are triggered: once this one has run,
    // so has every one triggered before it.
    const std::string mark = "MARK";
    d.recordPresets({ once[2], mark });
    const auto times = [&](const std::string& what) {
        const std::vector<std::string> recorded = d.recordedPresets();
        return std::count(recorded.begin(), recorded.end(), what);
    };
    const auto ran = [&](const std::vector<std::string>& what) {
        return std::all_of(what.begin(), what.end(), [&](const std::string& w) { return times(w) > 0; });
    };
    const time_t second = zoneTime(ZONE, 2024, 6, 21, 18, 0, 0);
    if (GetParam().restart) {
        startAt(second - 120);
        d.freezeClock(second);
        ASSERT_TRUE(waitFor([&] { return status()["timeStrFull"].asString() == "18:00:00"; }, 30));
        // The main loop passes at once and sees the second.
        EXPECT_FALSE(d.command("s").empty());
        ASSERT_TRUE(waitFor([&] { return ran(once); }, 60))
            << ::testing::PrintToString(d.recordedPresets()) << d.output();
        const pid_t before = d.pid();
        EXPECT_EQ(d.command("restart"), "");
        const std::string restarted("\0-r", 3);
        ASSERT_TRUE(waitFor(
            [&] {
                return zuvtest::readFile("/proc/" + std::to_string(before) + "/cmdline").find(restarted) !=
                       std::string::npos;
            },
            60))
            << d.output();
        ASSERT_TRUE(d.waitForHttp()) << d.output();
    } else {
        d.setEnvironment("ZUVD_RESTART_HANDLED_SECOND", std::to_string((long long)second));
        startAt(second, true);
    }
    // Served by the main loop once it has looked at the schedule.
    EXPECT_FALSE(d.command("s").empty());
    ASSERT_EQ(status()["timeStrFull"].asString(), "18:00:00") << "not in the second";
    std::string body;
    EXPECT_EQ(d.http("GET", "/command/Trigger%20Command%20Preset/" + mark, body), 200) << body;
    ASSERT_TRUE(waitFor([&] { return ran(once) && times(mark) > 0; }, 60))
        << ::testing::PrintToString(d.recordedPresets()) << d.output();
    // The scheduled commands have returned once the daemon has stopped.
    EXPECT_EQ(d.terminate(), 0);
    for (const std::string& what : once) {
        EXPECT_EQ(times(what), 1) << what << ": " << ::testing::PrintToString(d.recordedPresets());
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, ScheduledDaemonInTheSecond,
                         ::testing::Values(InTheSecondCase{ "RestartedInIt", true },
                                           InTheSecondCase{ "PlainStartInIt", false }),
                         [](const auto& info) { return std::string(info.param.name); });
