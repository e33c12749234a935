// A zuvd whose files are full of mistakes: each file it reads raises at most
// 20 warnings and one that counts the rest, so that the warnings and every
// status answer stay small however large the file; a named pipe where a file
// belongs is named and skipped, never waited on. The daemon runs in
// namespaces of its own (see support/zuvd-ns.sh).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

// A JSON list of `count` items, numbered from 1.
std::string list(int count, const std::function<std::string(const std::string&)>& item) {
    std::string text = "[";
    for (int i = 1; i <= count; i++) {
        text += (i > 1 ? "," : "") + item(std::to_string(i));
    }
    return text + "]";
}

// {"key": value}
std::string member(const std::string& key, const std::string& value) {
    return "{\"" + key + "\": " + value + "}";
}

// A file full of mistakes and the warnings they raise.
struct FileMistakes {
    const char* what;
    // Below the media directory.
    std::string file;
    std::string contents;
    // A text every warning of an item holds.
    std::string marker;
    // The warning that counts what is not shown.
    std::string count;
};

TEST(FileWarningsDaemon, EachFileRaisesTwentyWarningsAndOneThatCountsTheRest) {
    DaemonHarness d;
    const std::string media = d.mediaDir() + "/";
    const std::string config = media + "config/";
    std::string settings = zuvtest::readFile(media + "settings");
    // Ten thousand lines: the daemon logs each, which a loaded machine makes
    // slow; the bound is the same for any number past it, and the settings
    // tests read a file of a hundred thousand.
    for (int i = 1; i <= 10000; i++) {
        settings += "unreadable line " + std::to_string(i) + "\n";
    }
    const std::string notShown = " more warnings are not shown; see the log";
    const FileMistakes files[] = {
        { "settings", "settings", settings, "Settings file " + media + "settings, line ",
          "Settings file " + media + "settings: 9980" + notShown },
        { "presets", "config/commandPresets.json",
          member("commands", list(30,
                                  [](const std::string& i) {
                                      return "{\"name\": \"P" + i + "\"}, {\"name\": \"Q" + i +
                                             "\", \"command\": \"Nope" + i + "\"}";
                                  })),
          ": no \"command\"", config + "commandPresets.json: 10" + notShown },
        // The same file's presets checked against the commands there are.
        { "preset commands", "", "", ": unknown command \"Nope",
          config + "commandPresets.json (command names): 10" + notShown },
        { "gpio inputs", "config/gpio.json", list(30, [](const std::string& i) { return i; }),
          " in gpio.json is not an object", config + "gpio.json: 10" + notShown },
        { "channel outputs", "config/channeloutputs.json",
          member(
              "channelOutputs",
              list(30,
                   [](const std::string& i) {
                       // Past the last channel, each by its own count.
                       return "{\"type\": \"Nothing\", \"enabled\": 1, \"startChannel\": 8388601, \"channelCount\": 1" +
                              i + "}";
                   })),
          "does not fit the channel data", config + "channeloutputs.json: 10" + notShown },
        { "output processors", "config/outputprocessors.json",
          member("outputProcessors",
                 list(30,
                      [](const std::string& i) {
                          return "{\"type\": \"Three to Four\", \"active\": 1, \"start\": 8388000, \"count\": 20" + i +
                                 "}";
                      })),
          "output processor: channels", config + "outputprocessors.json: 10" + notShown },
        { "overlay models", "config/model-overlays.json",
          member("models", list(30,
                                [](const std::string& i) {
                                    return "{\"Name\": \"M" + i +
                                           "\", \"Type\": \"Laser\", \"StartChannel\": 1, \"ChannelCount\": 3}";
                                })),
          "skipped: unknown type 'Laser'", config + "model-overlays.json: 10" + notShown },
        { "schedule", "config/schedule.json", list(30, [](const std::string&) { return "\"not an entry\""; }),
          "(without a playlist or command) skipped", config + "schedule.json: 10" + notShown },
        { "sensors", "config/sensors.json", member("sensors", list(30, [](const std::string& i) { return i; })),
          "config/sensors.json, sensor ", "config/sensors.json: 10" + notShown },
        // Read when it starts (and warned about for a minute).
        { "playlist", "playlists/many.json",
          "{\"name\": \"many\", \"mainPlaylist\": " +
              list(30, [](const std::string& i) { return "{\"type\": \"bogus" + i + "\"}"; }) + "}",
          "unknown entry type 'bogus", "Playlist many: 10" + notShown },
    };
    for (const FileMistakes& file : files) {
        if (!file.file.empty()) {
            zuvtest::writeFile(media + file.file, file.contents);
        }
    }

    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp(120)) << d.errors();
    d.command("p,many,,");
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    EXPECT_LT(body.size(), 64u * 1024) << "the warnings of all files together";
    const Json::Value warnings = zuvtest::parseJson(body);
    ASSERT_TRUE(warnings.isArray()) << body.substr(0, 1000);

    for (const FileMistakes& file : files) {
        SCOPED_TRACE(file.what);
        int shown = 0;
        bool counted = false;
        for (const Json::Value& w : warnings) {
            const std::string text = w.asString();
            counted = counted || text == file.count;
            shown += text.find(file.marker) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(shown, 20);
        EXPECT_TRUE(counted) << file.count;
    }
    EXPECT_EQ(d.terminate(), 0);
}

// Files whose whole list sits under a key a little off the one the daemon
// reads (tests/fixtures/mistakes/keys) do nothing: each is named in a
// warning with the key found, what is lost and the key meant.
TEST(FileWarningsDaemon, ListsUnderAKeyALittleOffAreWarnedWithTheKeyMeant) {
    DaemonHarness d;
    const std::string config = d.mediaDir() + "/config/";
    const std::string fixtures = zuvtest::sourceDir() + "/tests/fixtures/mistakes/keys/config/";
    const struct {
        const char* file;
        std::string warning;
    } mistakes[] = {
        { "commandPresets.json", config + "commandPresets.json: the key \"command\" is not read, so no command preset "
                                          "runs; name it \"commands\"" },
        { "co-other.json", config + "co-other.json: the key \"ChannelOutputs\" is not read, so none of its outputs "
                                    "is set up; name it \"channelOutputs\"" },
        { "outputprocessors.json", config + "outputprocessors.json: the key \"outputprocessors\" is not read, so none "
                                            "of its output processors is used; name it \"outputProcessors\"" },
        { "model-overlays.json", config + "model-overlays.json: the key \"model\" is not read, so no overlay model of "
                                          "it is made; name it \"models\"" },
        { "ci-universes.json", config + "ci-universes.json: the key \"channelinputs\" is not read, so no network "
                                        "input of it is received; name it \"channelInputs\"" },
        { "sensors.json", "config/sensors.json: the key \"Sensors\" is not read, so none of its sensors is "
                          "reported; name it \"sensors\"" },
    };
    std::vector<std::string> expected;
    for (const auto& m : mistakes) {
        zuvtest::writeFile(config + m.file, zuvtest::readFile(fixtures + m.file));
        expected.push_back(m.warning);
    }
    std::sort(expected.begin(), expected.end());

    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.errors();
    std::vector<std::string> warned;
    zuvtest::waitFor(
        [&] {
            warned.clear();
            std::string body;
            if (d.http("GET", "/zuvd/warnings", body) != 200) {
                return false;
            }
            for (const Json::Value& w : zuvtest::parseJson(body)) {
                if (w.asString().find(" is not read, so ") != std::string::npos) {
                    warned.push_back(w.asString());
                }
            }
            return warned.size() >= expected.size();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    EXPECT_EQ(warned, expected);
    EXPECT_EQ(d.terminate(), 0);
}

} // namespace

// Named pipes where the daemon's files belong: opening one waits for a
// writer that never comes. The daemon starts all the same, names each in
// its log, and each reader whose file users see warned about says it is no
// regular file; the daemon stops when asked.
TEST(FileWarningsDaemon, NamedPipesWhereFilesBelongAreNamedAndSkippedAtStart) {
    DaemonHarness d;
    const std::string media = d.mediaDir() + "/";
    struct Pipe {
        const char* file;
        // The user's warning, when the reader gives one.
        std::string warning;
    };
    const std::string notRegular = " is not a regular file (a named pipe)";
    const Pipe pipes[] = {
        { "settings", "" },
        { "config/commandPresets.json", media + "config/commandPresets.json" + notRegular },
        { "config/channeloutputs.json", media + "config/channeloutputs.json" + notRegular },
        { "config/co-universes.json", media + "config/co-universes.json" + notRegular },
        { "config/outputprocessors.json", media + "config/outputprocessors.json" + notRegular },
        { "config/model-overlays.json", media + "config/model-overlays.json" + notRegular },
        { "config/schedule.json", "Schedule file " + media + "config/schedule.json" + notRegular },
        { "config/gpio.json", "" },
        { "config/sensors.json", "" },
    };
    for (const Pipe& p : pipes) {
        std::filesystem::remove(media + p.file);
        ASSERT_EQ(mkfifo((media + p.file).c_str(), 0600), 0) << p.file;
    }

    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp(120)) << d.errors();
    std::string body;
    const auto warned = [&](const std::string& text) {
        return d.http("GET", "/zuvd/warnings", body) == 200 && body.find(text) != std::string::npos;
    };
    for (const Pipe& p : pipes) {
        SCOPED_TRACE(p.file);
        EXPECT_NE(zuvtest::readFile(media + "logs/zuvd.log")
                      .find(media + p.file + " is not a regular file (a named pipe); it is not read\n"),
                  std::string::npos);
        if (!p.warning.empty()) {
            EXPECT_TRUE(zuvtest::waitFor([&] { return warned(p.warning); }, std::chrono::seconds(20))) << body;
        }
        // Still the pipe it was: nothing was written over it.
        EXPECT_TRUE(std::filesystem::is_fifo(media + p.file));
    }
    EXPECT_EQ(d.terminate(), 0);
}

// The presets file, read on every request, turns into a named pipe while the
// daemon runs: the request is answered at once as for a file that cannot be
// read, the log names the pipe, and the daemon still stops.
TEST(FileWarningsDaemon, ANamedPipeReadInARequestIsNamedAndNotWaitedOn) {
    DaemonHarness d;
    const std::string presets = d.mediaDir() + "/config/commandPresets.json";
    zuvtest::writeFile(presets, R"({"commands": [{"name": "Mark", "command": "All Lights Off", "args": []}]})");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.errors();
    std::string body;
    ASSERT_EQ(d.http("GET", "/commandPresets?names=true", body), 200);
    EXPECT_EQ(zuvtest::parseJson(body), zuvtest::parseJson(R"(["Mark"])")) << body;

    std::filesystem::remove(presets);
    ASSERT_EQ(mkfifo(presets.c_str(), 0600), 0);
    struct Case {
        const char* path;
        const char* answer;
    } cases[] = {
        { "/commandPresets", "null" },
        { "/commandPresets?names=true", "[]" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(d.http("GET", c.path, body, "", nullptr, 10), 200);
        EXPECT_EQ(zuvtest::parseJson(body), zuvtest::parseJson(c.answer)) << body;
    }
    EXPECT_NE(zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log")
                  .find(presets + " is not a regular file (a named pipe); it is not read\n"),
              std::string::npos);
    EXPECT_EQ(d.terminate(), 0);
}
