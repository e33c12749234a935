// A running zuvd against what used to hang, stall or mislead it: presets
// that start things or themselves while it stops, floods of requests and
// names that point outside the media directory. Each daemon runs in
// namespaces of its own (see support/zuvd-ns.sh).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "VSEQFile.h"
#include "common.h"
#include "integration/DaemonHarness.h"
#include "media/MediaTestHelpers.h"
#include "support/MosquittoBroker.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

// A one-frame effect of three channels: "ESEQ", version, step size, first
// channel (0-based) and channel count, then the frame.
void writeEffect(const std::string& path) {
    std::string eseq = "ESEQ";
    for (uint32_t v : { 1u, 3u, 0u, 3u }) {
        eseq += std::string{ (char)(v & 0xff), (char)((v >> 8) & 0xff), (char)((v >> 16) & 0xff), (char)(v >> 24) };
    }
    eseq += std::string{ 40, 50, 60 };
    zuvtest::writeFile(path, eseq);
}

// A sequence of 12 channels, 25 ms a frame, long enough to outlast a test.
void writeSequence(const std::string& path, uint32_t frames = 2400) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, 2, VSEQFile::CompressionType::none, 1));
    ASSERT_TRUE(file);
    file->setNumFrames(frames);
    file->setChannelCount(12);
    file->setStepTime(25);
    file->writeHeader();
    std::vector<uint8_t> data(12);
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < 12; ++c) {
            data[c] = (uint8_t)(1 + (f + c) % 250);
        }
        file->addFrame(f, data.data());
    }
    file->finalize();
}

// A daemon with an effect, a sequence and a playlist of it to start.
void prepareShow(DaemonHarness& d) {
    writeEffect(d.mediaDir() + "/effects/glow.eseq");
    writeSequence(d.mediaDir() + "/sequences/show.vseq");
    zuvtest::writeFile(d.mediaDir() + "/playlists/show.json",
                       R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");
}

} // namespace

// Each stop must end with status 0 soon after it was asked for, whatever the
// presets of the stopping daemon start and however often they trigger
// themselves.
TEST(DaemonShutdown, StopsWithStatusZeroWhateverThePresetsDo) {
    struct Case {
        const char* what;
        const char* presets;
        const char* triggerBeforeStop; // a command-socket request, or null
        bool quitOverSocket;           // "q" instead of SIGTERM
    };
    const Case cases[] = {
        { "ZUVD_STOPPED starts an effect",
          R"([{"name": "ZUVD_STOPPED", "command": "Effect Start", "args": ["glow", "1", "true"]}])", nullptr, false },
        { "ZUVD_STOPPED starts a playlist",
          R"([{"name": "ZUVD_STOPPED", "command": "Start Playlist", "args": ["show", "true"]}])", nullptr, true },
        { "a preset triggers itself twice",
          R"([{"name": "Loop", "command": "Trigger Command Preset", "args": ["Loop"]},
              {"name": "Loop", "command": "Trigger Command Preset", "args": ["Loop"]}])",
          "t,Loop", false },
        { "two presets trigger each other",
          R"([{"name": "Ping", "command": "Trigger Command Preset", "args": ["Pong"]},
              {"name": "Pong", "command": "Trigger Command Preset", "args": ["Ping"]},
              {"name": "ZUVD_STOPPED", "command": "Trigger Command Preset", "args": ["Ping"]}])",
          "t,Ping", true },
        // The stop waits for plug-in commands, but only so long.
        { "ZUVD_STOPPED runs a plug-in command that never ends",
          R"([{"name": "ZUVD_STOPPED", "command": "Hang"},
              {"name": "ZUVD_STOPPED", "command": "Hang"}])",
          nullptr, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonHarness d;
        prepareShow(d);
        const std::string commands = d.mediaDir() + "/plugins/hang/commands";
        std::filesystem::create_directories(commands);
        zuvtest::writeFile(commands + "/descriptions.json", R"([{"name": "Hang", "script": "hang.sh"}])");
        zuvtest::writeFile(commands + "/hang.sh", "#!/bin/sh\nexec sleep 600\n");
        std::filesystem::permissions(commands + "/hang.sh", std::filesystem::perms::owner_all);
        zuvtest::writeFile(d.mediaDir() + "/config/commandPresets.json",
                           std::string(R"({"commands": )") + c.presets + "}");
        d.start({ "-f", "--log-level", "info" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        if (c.triggerBeforeStop) {
            d.command(c.triggerBeforeStop);
        }
        if (c.quitOverSocket) {
            d.command("q");
        } else {
            ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(d.waitForExit(30), 0) << d.output() << d.errors();
    }
}

// Requests that start and stop playback keep arriving while the daemon
// stops: none of them may start the output thread it has stopped.
TEST(DaemonShutdown, StopsWithStatusZeroUnderStartAndStopRequests) {
    DaemonHarness d;
    prepareShow(d);
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::atomic<bool> stopped{ false };
    std::thread client([&] {
        std::string body;
        while (!stopped) {
            d.http("GET", "/command/Start%20Playlist/show", body);
            d.http("GET", "/command/Effect%20Start/glow/1/true", body);
            d.http("GET", "/command/Stop%20Now", body);
        }
    });
    // Let a few rounds reach the running daemon first.
    std::string body;
    zuvtest::waitFor(
        [&] { return d.http("GET", "/zuvd/effects", body) == 200 && body.find("glow") != std::string::npos; },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    int status = d.waitForExit(30);
    stopped = true;
    client.join();
    EXPECT_EQ(status, 0) << d.output() << d.errors();
}

// Stopped while an entry plays media, the daemon ends the playlist, its
// media and the media's threads itself: nothing is left for the exit, when
// the media players' library is already going, and no sanitizer speaks up.
// Ending them is not a stop of the playlist: of the presets only
// ZUVD_STOPPED runs. Started over HTTP, the media is opened on a thread of
// the server, which ends before the process: whatever a library keeps for
// that thread must not be left behind.
TEST(DaemonShutdown, StopsWithStatusZeroWhileMediaPlays) {
    struct Case {
        const char* what;
        const char* entry;
        bool overHttp;  // POST /zuvd/shutdown instead of SIGTERM
        bool startHttp; // started by the command over HTTP, not on the socket
    };
    const Case cases[] = {
        { "sequence with media, SIGTERM", R"({"type": "both", "sequenceName": "show.vseq", "mediaName": "tone.mp3"})",
          false, false },
        { "sequence with media, over HTTP", R"({"type": "both", "sequenceName": "show.vseq", "mediaName": "tone.mp3"})",
          true, false },
        { "media alone, SIGTERM", R"({"type": "media", "mediaName": "tone.mp3"})", false, false },
        { "media alone, started over HTTP", R"({"type": "media", "mediaName": "tone.mp3"})", false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonHarness d;
        writeSequence(d.mediaDir() + "/sequences/show.vseq");
        std::filesystem::create_directories(d.mediaDir() + "/music");
        mediatest::makeSine(d.mediaDir() + "/music/tone.mp3", 60, 22050, 1);
        zuvtest::writeFile(d.mediaDir() + "/playlists/tone.json",
                           std::string(R"({"name": "tone", "mainPlaylist": [)") + c.entry + "]}");
        d.recordPresets({ "ZUVD_STOPPED", "PLAYLIST_STOPPING_NOW", "SEQUENCE_STOPPED", "PLAYLIST_STOPPED" });
        d.setEnvironment("SDL_AUDIODRIVER", "dummy");
        d.start({ "-f", "--log-level", "info" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
        // Repeating: had the playlist gone on after a SIGTERM ended the song
        // under way, it would have started the song again, so media plays as
        // the daemon stops either way.
        std::string body;
        if (c.startHttp) {
            ASSERT_EQ(d.http("GET", "/command/Start%20Playlist/tone/true", body), 200) << body;
        } else {
            ASSERT_EQ(d.command("p,tone"), "2,1,Playlist Started,,,,,,,,,,\n");
        }
        // The song is under way: its seconds are counted.
        ASSERT_TRUE(zuvtest::waitFor(
            [&] {
                if (d.http("GET", "/zuvd/status", body) != 200) {
                    return false;
                }
                const Json::Value status = zuvtest::parseJson(body);
                return status["current_song"].asString() == "tone.mp3" && status["seconds_played"].asString() != "0";
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50)))
            << body << d.output() << d.errors();
        if (c.overHttp) {
            ASSERT_EQ(d.http("POST", "/zuvd/shutdown", body), 200) << body;
        } else {
            ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(d.waitForExit(30), 0) << d.output() << d.errors();
        EXPECT_EQ(d.errors().find("Sanitizer"), std::string::npos) << d.errors();
        EXPECT_EQ(d.errors().find("runtime error"), std::string::npos) << d.errors();
        EXPECT_EQ(d.recordedPresets(), std::vector<std::string>{ "ZUVD_STOPPED" }) << d.output();
    }
}

// Numbers beyond int from the API and the command socket are refused, not
// carried into arithmetic (the sanitizer build ends the daemon on overflow).
TEST(DaemonNumbers, OutOfRangeArgumentsAreRefused) {
    DaemonHarness d;
    prepareShow(d);
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::string body;
    for (const char* item : { "2147483648", "-2147483648" }) {
        SCOPED_TRACE(item);
        EXPECT_EQ(d.http("GET", std::string("/command/Start%20Playlist%20At%20Item/show/") + item, body), 400);
        EXPECT_NE(body.find("out of range"), std::string::npos) << body;
    }
    EXPECT_EQ(d.command("StartSequence,show.vseq,2147484"), "");
    EXPECT_EQ(d.command("s").compare(0, 4, "2,0,"), 0) << "nothing was started";
    ASSERT_EQ(d.http("GET", "/zuvd/version", body), 200);
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

namespace {

// Sends "v,50" on the command socket about 200 times a second for the given
// seconds, without waiting for replies.
const char* VOLUME_FLOOD = R"PY(
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    s.sendto(b"v,50", "/run/zuvd/ZUVD")
    time.sleep(0.005)
)PY";

// A one-second sequence whose first channel carries its marker.
void writeMarkedSequence(const std::string& path, uint8_t marker) {
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(path, 2, VSEQFile::CompressionType::none, 1));
    ASSERT_TRUE(file);
    file->setNumFrames(40);
    file->setChannelCount(12);
    file->setStepTime(25);
    file->writeHeader();
    std::vector<uint8_t> data(12, marker);
    for (uint32_t f = 0; f < 40; ++f) {
        data[1] = (uint8_t)f;
        file->addFrame(f, data.data());
    }
    file->finalize();
}

// The markers of the recorded frames from index `from` on.
std::set<uint8_t> markersSince(const std::string& recording, size_t from) {
    std::set<uint8_t> seen;
    auto frames = zuvtest::ReadRecordedFrames(recording);
    for (size_t i = from; i < frames.size(); ++i) {
        if (!frames[i].data.empty() && frames[i].data[0]) {
            seen.insert(frames[i].data[0]);
        }
    }
    return seen;
}

} // namespace

// A steady trickle of volume requests on the command socket, each of which
// runs the mixer program, must not hold the main loop: the playlist goes on
// from sequence to sequence and its frames keep going out.
TEST(DaemonFloods, VolumeRequestsNeverHoldThePlaylist) {
    DaemonHarness d;
    const std::string bin = d.mediaDir() + "/bin";
    std::filesystem::create_directories(bin);
    zuvtest::writeFile(bin + "/amixer", "#!/bin/sh\nsleep 0.02\n");
    std::filesystem::permissions(bin + "/amixer", std::filesystem::perms::owner_all);
    d.setEnvironment("PATH", bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    const std::string recording = d.mediaDir() + "/frames.rec";
    zuvtest::writeFile(d.mediaDir() + "/config/channeloutputs.json",
                       R"({"channelOutputs":[{"type":"Recording","enabled":1,"startChannel":1,"channelCount":12,)"
                       R"("file":")" +
                           recording + "\"}]}");
    writeMarkedSequence(d.mediaDir() + "/sequences/a.vseq", 'A');
    writeMarkedSequence(d.mediaDir() + "/sequences/b.vseq", 'B');
    zuvtest::writeFile(d.mediaDir() + "/playlists/ab.json",
                       R"({"name": "ab", "mainPlaylist": [{"type": "sequence", "sequenceName": "a.vseq"},
                                                          {"type": "sequence", "sequenceName": "b.vseq"}]})");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    ASSERT_EQ(d.command("p,ab"), "2,1,Playlist Started,,,,,,,,,,\n");
    ASSERT_TRUE(zuvtest::waitFor([&] { return markersSince(recording, 0).size() == 2; }, std::chrono::seconds(20)))
        << "the playlist plays both sequences";

    const size_t from = zuvtest::ReadRecordedFrames(recording).size();
    d.runBeside({ "python3", "-c", VOLUME_FLOOD, "6" });
    EXPECT_EQ(markersSince(recording, from), (std::set<uint8_t>{ 'A', 'B' }))
        << "the playlist went from sequence to sequence during the flood";
    EXPECT_EQ(d.command("s").compare(0, 4, "2,1,"), 0);
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

// The API answers without authentication: names that climb out of the
// media directory are answered as missing files, and nothing outside is
// read, shown or played.
TEST(DaemonNames, NamesOutsideTheMediaDirectoryAreRefused) {
    DaemonHarness d;
    const std::string outside = d.mediaDir() + "/../outside";
    zuvtest::writeFile(outside + "/cfg.json", R"({"name": "secret", "playlistInfo": {"secret": "s3cr3t"},
                                                  "mainPlaylist": [{"type": "pause", "duration": 30}]})");
    writeSequence(d.mediaDir() + "/x.vseq");
    writeEffect(d.mediaDir() + "/glow.eseq");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    EXPECT_EQ(d.command("P,../../outside/cfg"), "2,0,Error Starting Playlist,,,,,,,,,,\n");
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/playlist/config", body), 200);
    EXPECT_EQ(body.find("s3cr3t"), std::string::npos) << body;
    EXPECT_EQ(d.command("StartSequence,../x.vseq,0"), "");
    EXPECT_EQ(d.command("e,../glow,1,1"), "2,0,Invalid Effect,,,,,,,,,,\n");
    EXPECT_EQ(d.command("s").compare(0, 4, "2,0,"), 0) << "nothing plays";
    bool warned = false;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    warned = body.find("Could not load playlist") != std::string::npos;
    EXPECT_TRUE(warned) << body;
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

namespace {

std::string percentEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string jsonArray(const std::vector<std::string>& items) {
    Json::Value a(Json::arrayValue);
    for (const auto& i : items) {
        a.append(i);
    }
    return SaveJsonToString(a, "");
}

} // namespace

// Text from a request, a file or a file name stays inside the log line
// that quotes it: a name that holds a line end and a forged log line, or a
// carriage return, writes no line of its own at any level, whichever way
// it comes, and no warning holds a control character; a name of 64 KB is
// cut, in the log and in the plain answer that names it.
TEST(DaemonNames, OutsideTextWritesNoLogLineOfItsOwn) {
    DaemonHarness d;
    std::string everything = "excess:";
    for (const char* facility :
         { "General", "ChannelOut", "ChannelData", "Command", "E131Bridge", "Effect", "MediaOut", "Playlist",
           "Schedule", "Sequence", "Settings", "Control", "Sync", "Plugin", "GPIO", "HTTP" }) {
        everything += std::string(everything.back() == ':' ? "" : ",") + facility;
    }
    const std::string stamp = "2026-01-01 00:00:00.000 (1) [General] ";
    const std::string forged = "x\n" + stamp + "FORGED\r" + stamp + "FORGED";
    // A show folder shared with others: names in files and file names
    // that hold line ends.
    const std::string fileForged = "\n" + stamp + "FORGED\x1b[2J";
    writeSequence(d.mediaDir() + "/sequences/new" + fileForged + ".vseq", 20);
    Json::Value playlist(Json::objectValue);
    playlist["name"] = "hostile" + fileForged;
    for (const std::string& name : { "new" + fileForged + ".vseq", "gone" + fileForged + ".vseq" }) {
        Json::Value entry(Json::objectValue);
        entry["type"] = "sequence";
        entry["sequenceName"] = name;
        entry["note"] = "note" + fileForged;
        playlist["mainPlaylist"].append(entry);
    }
    zuvtest::writeFile(d.mediaDir() + "/playlists/hostile.json", SaveJsonToString(playlist, ""));
    zuvtest::writeFile(d.mediaDir() + "/config/channeloutputs.json",
                       R"({"channelOutputs": [{"enabled": 1, "type": )" +
                           SaveJsonToString(Json::Value("type" + fileForged), "") +
                           R"(, "startChannel": 1, "channelCount": 3}]})");
    d.setSetting("PinProvider", "TmpFile");
    zuvtest::writeFile(d.mediaDir() + "/config/gpio.json", R"([{"enabled": true, "pin": )" +
                                                               SaveJsonToString(Json::Value("TF" + fileForged), "") +
                                                               R"(, "rising": {"command": "Stop Now", "args": []}}])");
    d.start({ "-f", "--log-level", everything });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    // The playlist plays the sequence with the odd name and then finds the
    // other one missing.
    EXPECT_EQ(d.command("P,hostile"), "2,1,Playlist Started,,,,,,,,,,\n");
    std::string warnings;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] { return d.http("GET", "/zuvd/warnings", warnings) == 200 && warnings.find("gone") != std::string::npos; },
        std::chrono::seconds(30)))
        << warnings;
    const std::string big(65536, 'n');
    const struct {
        const char* method;
        std::string path;
        std::string body;
    } requests[] = {
        { "POST", "/command/Trigger%20Command%20Preset", jsonArray({ forged }) },
        { "GET", "/command/Trigger%20Command%20Preset/" + percentEncoded(forged), "" },
        { "POST", "/command/Start%20Playlist", jsonArray({ forged }) },
        { "POST", "/command/Start%20Playlist%20At%20Item", jsonArray({ forged, "2" }) },
        { "POST", "/command/Start%20Playlist%20At%20Item", jsonArray({ "show", "-" + forged }) },
        { "POST", "/command/Effect%20Start", jsonArray({ forged, "1", "false", "false", "false", forged }) },
        { "POST", "/command", "{\"command\": " + SaveJsonToString(Json::Value(forged), "") + "}" },
        { "POST", "/command", "/*\n" + stamp + "FORGED\n*/ {\"command\": \"Stop Now\", \"args\": []}" },
        { "POST", "/zuvd/log/level/" + percentEncoded(forged), "{}" },
        { "POST", "/zuvd/log/level/" + percentEncoded("debug:" + forged), "{}" },
        { "GET", "/zuvd/" + percentEncoded(forged), "" },
        { "POST", "/zuvd/playlists/" + percentEncoded(forged) + "/start", "{}" },
    };
    std::string answer;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.method + (" " + r.path));
        EXPECT_GT(d.http(r.method, r.path, answer, r.body), 0);
    }
    for (const std::string& request :
         { "SetSetting,volume," + forged, "SetSetting,LogLevel_" + forged + ",debug",
           "SetSetting,LogLevel_Sync," + forged, "t," + forged, forged, "StopEffectByName," + forged,
           "LogLevel," + forged + ",debug", "LogLevel,General," + forged, "e," + forged + ",1,0", "P," + forged,
           std::string("P,Rock\\Roll"), "StartSequence," + forged + ",0" }) {
        d.command(request);
    }
    // The plain answers that name what was asked for name it up to the
    // longest path.
    for (const char* command : { "Start%20Playlist", "Trigger%20Command%20Preset" }) {
        SCOPED_TRACE(command);
        EXPECT_EQ(d.http("POST", std::string("/command/") + command, answer, jsonArray({ big })), 404);
        EXPECT_LT(answer.size(), kLongestPath + 200);
        EXPECT_NE(answer.find(std::string(kLongestPath, 'n') + "... (65536 bytes)"), std::string::npos)
            << answer.substr(0, 400);
    }
    // The warnings quote the names from the files and the requests as they
    // are: JSON carries their line ends, escapes and backslashes, and the
    // answer, one line, holds no control byte of its own.
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", warnings), 200);
    EXPECT_TRUE(std::none_of(warnings.begin(), warnings.end(), [](char c) { return (unsigned char)c < 0x20; }))
        << warnings;
    const Json::Value warningList = zuvtest::parseJson(warnings);
    ASSERT_TRUE(warningList.isArray()) << warnings;
    for (const std::string& name :
         { "gone" + fileForged, "type" + fileForged, "TF" + fileForged, std::string("Rock\\Roll.") }) {
        EXPECT_TRUE(std::any_of(warningList.begin(), warningList.end(),
                                [&](const Json::Value& w) { return w.asString().find(name) != std::string::npos; }))
            << EscapeText(name) << ": " << warnings;
    }

    // The reply goes out before its line is written: the last line is there
    // once its reply's line is.
    d.command("GetZUVDUptime");
    const std::string file = d.mediaDir() + "/logs/zuvd.log";
    ASSERT_TRUE(zuvtest::waitFor([&] { return zuvtest::readFile(file).find("GetZUVDUptime - (") != std::string::npos; },
                                 std::chrono::seconds(30)));
    const std::string log = zuvtest::readFile(file);
    EXPECT_NE(log.find("x\\n" + stamp + "FORGED\\r"), std::string::npos) << "the text reached the log, escaped";
    EXPECT_NE(log.find("new\\n" + stamp + "FORGED\\x1b[2J.vseq"), std::string::npos) << "so did the file's name";
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    std::string longest;
    size_t forgedLines = 0;
    for (size_t start = 0; start < log.size();) {
        const size_t end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        if (line.compare(0, stamp.size(), stamp) == 0) {
            ++forgedLines;
            ADD_FAILURE() << "a line of its own: " << line.substr(0, 200);
        }
        if (line.size() > longest.size()) {
            longest = line;
        }
        start = end + 1;
    }
    EXPECT_EQ(forgedLines, 0u);
    EXPECT_LT(longest.size(), kLongestLine + 1024) << "a 64 KB name is cut: " << longest.substr(0, 200);
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

// A name that holds a NUL names no file: the system calls would see only
// the part before it, here always a file that is there. Whichever way it
// comes (a JSON body, a datagram, an MQTT payload, a playlist file), it is
// refused with the answer a missing file gets on that path, nothing is run,
// played or set, and the log quotes it whole. Each name's part after the
// NUL tells the rows apart in the log.
TEST(DaemonNames, NamesHoldingANulNameNoFile) {
    DaemonHarness d;
    const std::string media = d.mediaDir();
    writeSequence(media + "/sequences/static.vseq");
    writeEffect(media + "/effects/fx.eseq");
    zuvtest::writeFile(media + "/scripts/ok.sh", "printf '%s\\n' \"$*\" >> \"$MEDIADIR/marks.txt\"\n");
    zuvtest::writeFile(media + "/playlists/nul.json", R"({"name": "nul", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "static.vseq\u0000.file"},
        {"type": "script", "scriptName": "ok.sh\u0000.file"}]})");
    std::filesystem::create_directories(media + "/plugins");
    std::filesystem::copy(zuvtest::sourceDir() + "/tests/fixtures/plugins/withcommands",
                          media + "/plugins/withcommands", std::filesystem::copy_options::recursive);
    d.setSetting("HostName", "stage");
    d.setSetting("MQTTHost", "127.0.0.1");
    d.setSetting("MQTTPort", "1883");
    d.start({ "-f", "--log-level", "debug:Control" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    zuvtest::MosquittoBroker::Options options;
    options.port = 1883;
    options.namespaceOf = d.pid();
    zuvtest::MosquittoBroker broker(options);
    ASSERT_TRUE(broker.start()) << broker.log();
    const std::string base = "vortan/player/stage";
    zuvtest::MqttSubscriber echo(broker, { "echo" });
    ASSERT_TRUE(echo.waitSubscribed());
    ASSERT_TRUE(
        zuvtest::repeatUntil([&](bool) { zuvtest::MqttPublish(broker, base + "/set/command/MQTT/echo", "ready"); },
                             [&] { return echo.waitForLine("echo ready", 0); }))
        << "the daemon takes requests over MQTT";

    const std::string nul(1, '\0');
    const struct {
        const char* way; // "HTTP" (a POST /command body), "socket" or "MQTT"
        std::string topic;
        std::string request;
        int status; // of the HTTP answer
        std::string answer;
        std::vector<std::string> logged; // each on a line of the log, escaped
    } rows[] = {
        { "HTTP",
          "",
          R"({"command": "Run Script", "args": ["ok.sh\u0000.http"]})",
          500,
          "Script Not Started",
          { "Script " + media + "/scripts/ok.sh\\x00.http does not exist" } },
        { "HTTP",
          "",
          R"({"command": "Run Script", "args": ["ok.sh", "a\u0000.http"]})",
          500,
          "Script Not Started",
          { "Refusing to run script 'ok.sh': its arguments 'a\\x00.http' or its environment hold a NUL" } },
        { "HTTP",
          "",
          R"({"command": "Start Playlist", "args": ["static.vseq\u0000.http"]})",
          404,
          "Playlist static.vseq\\x00.http does not exist; nothing was changed",
          { "JSON File " + media + "/playlists/static.vseq\\x00.http.json does not exist" } },
        { "HTTP",
          "",
          R"({"command": "VSEQ Effect Start", "args": ["static.vseq\u0000.http", "true"]})",
          500,
          "Could not start sequence static.vseq\\x00.http as effect",
          { "Unable to open effect: " + media + "/sequences/static.vseq\\x00.http.vseq" } },
        { "HTTP",
          "",
          R"({"command": "Effect Start", "args": ["fx.eseq\u0000.http", "1", "true"]})",
          500,
          "Could not start effect fx.eseq\\x00.http",
          { "Unable to open effect: " + media + "/effects/fx.eseq\\x00.http.eseq" } },
        { "HTTP",
          "",
          R"({"command": "Plugin Record", "args": ["rec\u0000.http"]})",
          500,
          "Plugin Record could not be started",
          { "  rec\\x00.http" } },
        { "HTTP",
          "",
          R"({"command": "Start Playlist", "args": ["nul"]})",
          200,
          "Playlist Starting",
          { "Sequence file " + media + "/sequences/static.vseq\\x00.file does not exist",
            "Script " + media + "/scripts/ok.sh\\x00.file does not exist" } },
        { "socket",
          "",
          "P,static.vseq" + nul + ".sock",
          0,
          "2,0,Error Starting Playlist,,,,,,,,,,\n",
          { "JSON File " + media + "/playlists/static.vseq\\x00.sock.json does not exist" } },
        { "socket",
          "",
          "StartSequence,static.vseq" + nul + ".sock,0",
          0,
          "",
          { "Sequence file " + media + "/sequences/static.vseq\\x00.sock does not exist" } },
        { "socket",
          "",
          "e,fx.eseq" + nul + ".sock,1,1",
          0,
          "2,0,Invalid Effect,,,,,,,,,,\n",
          { "Unable to open effect: " + media + "/effects/fx.eseq\\x00.sock.eseq" } },
        { "socket",
          "",
          "LogLevel,General,debug" + nul + ".sock",
          0,
          "2,0,Error Updating Log Level,General,debug\\x00.sock,,,,,,,,,\n",
          {} },
        { "socket", "", "s" + nul + ".sock", 0, "Invalid command: 's\\x00.sock'\n", {} },
        { "MQTT",
          "/set/command/Run Script",
          "ok.sh" + nul + ".mqtt",
          0,
          "",
          { "Received Mosquitto message: 'ok.sh\\x00.mqtt' on topic '" + base + "/set/command/Run Script'",
            "Script " + media + "/scripts/ok.sh\\x00.mqtt does not exist" } },
        { "MQTT",
          "/set/command",
          R"({"command": "Start Playlist", "args": ["static.vseq\u0000.mqtt"]})",
          0,
          "",
          { "JSON File " + media + "/playlists/static.vseq\\x00.mqtt.json does not exist" } },
        { "MQTT",
          "/set/effect/start",
          "fx.eseq" + nul + ".mqtt",
          0,
          "",
          { "Unable to open effect: " + media + "/effects/fx.eseq\\x00.mqtt.eseq" } },
    };
    const std::string logFile = media + "/logs/zuvd.log";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.way + (" " + EscapeText(row.topic + " " + row.request)));
        if (row.way == std::string("HTTP")) {
            std::string answer;
            EXPECT_EQ(d.http("POST", "/command", answer, row.request), row.status);
            EXPECT_EQ(answer, row.answer);
        } else if (row.way == std::string("socket")) {
            EXPECT_EQ(d.command(row.request), row.answer);
        } else {
            ASSERT_TRUE(zuvtest::MqttPublish(broker, base + row.topic, row.request));
        }
        for (const std::string& line : row.logged) {
            EXPECT_TRUE(
                zuvtest::waitFor([&] { return zuvtest::readFile(logFile).find(line + "\n") != std::string::npos; },
                                 std::chrono::seconds(20)))
                << line;
        }
    }

    // Nothing ran, played or changed: the playlist of the file went through
    // its two entries, and a script started last is the first to leave its
    // mark.
    EXPECT_TRUE(zuvtest::waitFor([&] { return d.command("s").compare(0, 4, "2,0,") == 0; }, std::chrono::seconds(20)))
        << d.command("s");
    EXPECT_EQ(d.command("GetRunningEffects"), "2,1,Running Effects\n");
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/log", body), 200);
    EXPECT_EQ(zuvtest::parseJson(body)["log"]["General"].asString(), "info") << body;
    ASSERT_EQ(d.http("POST", "/command", body, R"({"command": "Run Script", "args": ["ok.sh", "last"]})"), 200);
    const std::string marks = media + "/marks.txt";
    EXPECT_TRUE(zuvtest::waitFor([&] { return zuvtest::readFile(marks).find("last\n") != std::string::npos; },
                                 std::chrono::seconds(20)));
    EXPECT_EQ(zuvtest::readFile(marks), "last\n");
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

namespace {

// Opens the given number of connections to the API from 127.0.0.2, sends
// each a request line and half a header, writes how many it holds to the
// file and holds them for the given seconds.
const char* HOLD_CONNECTIONS = R"PY(
import resource, socket, sys, time
count, report, hold = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for i in range(count):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", 32322))
        s.send(b"GET /zuvd/status HTTP/1.1\r\nHost: zu")
        held.append(s)
    except OSError:
        s.close()
with open(report + ".tmp", "w") as f:
    f.write(str(len(held)))
import os
os.rename(report + ".tmp", report)
time.sleep(hold)
)PY";

} // namespace

// Clients that open connections and never finish their requests may not
// lock the API out; a request with many query arguments gets an answer.
TEST(DaemonFloods, HeldConnectionsLeaveTheApiAnswering) {
    DaemonHarness d;
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string report = d.mediaDir() + "/held.txt";
    std::thread holder([&] { d.runBeside({ "python3", "-c", HOLD_CONNECTIONS, "1500", report, "10" }); });
    const bool connected = zuvtest::waitFor([&] { return std::filesystem::exists(report); }, std::chrono::seconds(60));
    std::string body;
    const int status = d.http("GET", "/zuvd/version", body);
    std::string query = "/zuvd/version?";
    for (int i = 0; i < 500; ++i) {
        query += "a" + std::to_string(i) + "=" + std::to_string(i) + "&";
    }
    std::string manyBody;
    const int manyStatus = d.http("GET", query, manyBody);
    holder.join();
    ASSERT_TRUE(connected);
    EXPECT_EQ(status, 200) << "held: " << zuvtest::readFile(report);
    EXPECT_TRUE(manyStatus == 200 || manyStatus >= 400) << "500 query arguments get an answer, not silence";
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

namespace {

// A listener that takes connections in the kernel and never answers,
// inside the daemon's namespace: writes its port to the file and lasts as
// long as the daemon does.
const char* ROBUST_SILENT_SOURCE = R"PY(
import os, socket, sys, time
daemon, report = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
with open(report + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(report + ".tmp", report)
while True:
    try:
        os.kill(daemon, 0)
    except OSError:
        break
    time.sleep(0.2)
)PY";

// A number of kB from /proc/<pid>/status ("VmRSS", "VmHWM").
long robustStatusKB(pid_t pid, const std::string& key) {
    const std::string text = zuvtest::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
}

bool robustWarned(DaemonHarness& d, const std::string& part) {
    std::string body;
    return d.http("GET", "/zuvd/warnings", body) == 200 && body.find(part) != std::string::npos;
}

} // namespace

// A dynamic entry whose source never answers: the daemon's status answers
// while the entry waits, and SIGTERM ends the daemon with the request
// still open.
TEST(DaemonHangs, SilentDynamicSourceHoldsNeitherStatusNorShutdown) {
    DaemonHarness d;
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string report = d.mediaDir() + "/silent.port";
    std::thread source([&] {
        d.runBeside({ "python3", "-c", ROBUST_SILENT_SOURCE, std::to_string(d.pid()), report });
    });
    ASSERT_TRUE(zuvtest::waitFor([&] { return std::filesystem::exists(report); }, std::chrono::seconds(30)));
    const std::string port = zuvtest::readFile(report);
    zuvtest::writeFile(d.mediaDir() + "/playlists/silent.json",
                       R"({"name": "silent", "mainPlaylist": [
                              {"type": "dynamic", "subType": "url", "drainQueue": 1,
                               "url": "http://127.0.0.1:)" +
                           port + R"(/list"},
                              {"type": "pause", "duration": 300}]})");
    std::string body;
    ASSERT_EQ(d.http("GET", "/command/Start%20Playlist/silent", body), 200) << body;
    ASSERT_EQ(d.http("GET", "/zuvd/status", body), 200);
    Json::Value status = zuvtest::parseJson(body);
    EXPECT_EQ(status["current_playlist"]["type"].asString(), "dynamic") << "still waiting for the source: " << body;
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
    source.join();
}

// Numbers that size a loop are refused out of their range, from the
// settings file and at run time: the daemon neither stalls nor spins.
TEST(DaemonHangs, ScheduleDistanceOutOfRangeIsRefusedWithAWarning) {
    DaemonHarness d;
    d.setSetting("ScheduleDistance", "2000000000");
    zuvtest::writeFile(d.mediaDir() + "/playlists/show.json",
                       R"({"name": "show", "mainPlaylist": [{"type": "pause", "duration": 30}]})");
    zuvtest::writeFile(d.mediaDir() + "/config/schedule.json",
                       R"([{"enabled": 1, "playlist": "show", "day": 7, "startTime": "00:00:00",
                            "endTime": "00:00:01"}])");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const std::string warning = "Setting ScheduleDistance refused: it must be a whole number from 0 to 366";
    EXPECT_TRUE(robustWarned(d, warning));

    // The same from the command socket (as from a sync packet): refused,
    // so the reload still spans the days the default reaches, not 2e9.
    EXPECT_EQ(d.command("SetSetting,ScheduleDistance,2000000000"), "");
    EXPECT_EQ(d.command("R").compare(0, 4, "2,1,"), 0);
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/schedule", body), 200);
    EXPECT_LT(zuvtest::parseJson(body)["schedule"]["items"].size(), 30u) << body.substr(0, 2000);
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}

// Entries that repeat every minute all day are capped per entry and in
// total: the daemon's memory stays bounded and it says so.
TEST(DaemonFloods, MinuteRepeatScheduleEntriesKeepMemoryBounded) {
    DaemonHarness d;
    // Freed memory held back by the sanitizer would hide what is kept.
    const char* asan = getenv("ASAN_OPTIONS");
    d.setEnvironment("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8");
    zuvtest::writeFile(d.mediaDir() + "/playlists/show.json",
                       R"({"name": "show", "mainPlaylist": [{"type": "pause", "duration": 30}]})");
    d.start({ "-f", "--log-level", "info" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    const long before = robustStatusKB(d.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    Json::Value entries(Json::arrayValue);
    for (int i = 0; i < 12; i++) {
        Json::Value e;
        e["enabled"] = 1;
        e["playlist"] = "show";
        e["day"] = 7;
        e["startTime"] = "00:00:00";
        e["endTime"] = "24:00:00";
        e["repeat"] = 100; // every minute
        entries.append(e);
    }
    zuvtest::writeFile(d.mediaDir() + "/config/schedule.json", Json::writeString(Json::StreamWriterBuilder(), entries));
    EXPECT_EQ(d.command("R").compare(0, 4, "2,1,"), 0);
    ASSERT_TRUE(zuvtest::waitFor([&] { return robustWarned(d, "The schedule holds more than 20000 starts"); },
                                 std::chrono::seconds(60)))
        << d.output();
    // One request, given as long as a loaded single core may take to build
    // and send megabytes: a request given up on would leave its work to the
    // daemon, and the next would wait behind it. Only a whole answer counts.
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/schedule", body, "", nullptr, 300), 200) << body.size() << " bytes";
    Json::Value schedule;
    ASSERT_TRUE(LoadJsonFromString(body, schedule)) << body.size() << " bytes: " << body.substr(0, 2000);
    const Json::ArrayIndex items = schedule["schedule"]["items"].size();
    EXPECT_GT(items, 19000u);
    EXPECT_LE(items, 20001u);
    const long peak = robustStatusKB(d.pid(), "VmHWM");
    EXPECT_LT(peak - before, 300 * 1024) << "kB grown: " << peak - before;
    EXPECT_EQ(d.terminate(30), 0) << d.output() << d.errors();
}
