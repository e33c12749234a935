// The user documentation in docs/ against a real zuvd: the example files
// load through the daemon's own readers, the example sequence writer makes
// a file that plays, and the command page lists what the daemon has.
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/CurlClient.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;
using zuvtest::waitFor;

namespace {

std::string docsPage(const std::string& name) {
    return zuvtest::readFile(zuvtest::sourceDir() + "/docs/" + name);
}

// The code blocks of a page that follow a line "<!-- example: <path> -->",
// by the path below the media directory.
std::map<std::string, std::string> examples(const std::string& page) {
    std::map<std::string, std::string> found;
    const std::string text = docsPage(page);
    const std::regex block(R"(<!-- example: (\S+) -->\n```[a-z]*\n([\s\S]*?)\n```)");
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
        found[(*it)[1]] = (*it)[2];
    }
    return found;
}

// The command blocks of a page that follow a line "<!-- writes: <path> -->":
// shell lines that write that file below the media directory.
std::map<std::string, std::string> writers(const std::string& page) {
    std::map<std::string, std::string> found;
    const std::string text = docsPage(page);
    const std::regex block(R"(<!-- writes: (\S+) -->\n```\n([\s\S]*?)\n```)");
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
        found[(*it)[1]] = (*it)[2];
    }
    return found;
}

// The first ```python block of a page.
std::string pythonBlock(const std::string& page) {
    const std::string text = docsPage(page);
    std::smatch m;
    const std::regex block(R"(```python\n([\s\S]*?)\n```)");
    return std::regex_search(text, m, block) ? m[1].str() : std::string();
}

std::vector<std::string> warnings(DaemonHarness& d) {
    std::string body;
    std::vector<std::string> list;
    if (d.http("GET", "/zuvd/warnings", body) == 200) {
        for (const Json::Value& w : parseJson(body)) {
            list.push_back(w.asString());
        }
    }
    return list;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) {
        text += l + "\n";
    }
    return text;
}

// The sequence files the example playlists name, made with the demo's
// writer so that the playlists can start.
void writeNamedSequences(const DaemonHarness& d, const std::map<std::string, std::string>& files) {
    const std::regex name(R"re("sequenceName": "([^"]+)")re");
    for (const auto& [path, text] : files) {
        for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
            int status = -1;
            zuvtest::runProgram(
                { zuvtest::buildDir() + "/demo/make-demo-sequence", d.mediaDir() + "/sequences/" + (*it)[1].str() },
                &status);
            ASSERT_EQ(status, 0) << (*it)[1];
        }
    }
}

// The media files the example playlists name: two seconds of a tone, in the
// music folder, so that their entries play as written.
void writeNamedMedia(const DaemonHarness& d, const std::map<std::string, std::string>& files) {
    const std::regex name(R"re("mediaName": "([^"]+)")re");
    std::filesystem::create_directories(d.mediaDir() + "/music");
    for (const auto& [path, text] : files) {
        for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
            int status = -1;
            zuvtest::runProgram({ "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=2", "-y", d.mediaDir() + "/music/" + (*it)[1].str() },
                                &status);
            ASSERT_EQ(status, 0) << (*it)[1];
        }
    }
}

// Puts a page's example files into the daemon's media directory, runs the
// page's lines that write files (with the media directory in place of the
// default one) and writes the sequences its playlists name; the examples.
std::map<std::string, std::string> installExamples(const DaemonHarness& d, const std::string& page) {
    const auto files = examples(page);
    for (const auto& [path, text] : files) {
        const Json::Value parsed = parseJson(text);
        EXPECT_TRUE(parsed.isObject() || parsed.isArray()) << path << " is not JSON";
        std::filesystem::create_directories(std::filesystem::path(d.mediaDir() + "/" + path).parent_path());
        zuvtest::writeFile(d.mediaDir() + "/" + path, text);
    }
    for (const auto& [path, command] : writers(page)) {
        const std::string line = std::regex_replace(command, std::regex("/home/zuv/media"), d.mediaDir());
        int status = -1;
        zuvtest::runProgram({ "sh", "-c", line }, &status);
        EXPECT_EQ(status, 0) << line;
        EXPECT_TRUE(std::filesystem::exists(d.mediaDir() + "/" + path)) << line;
    }
    writeNamedSequences(d, files);
    writeNamedMedia(d, files);
    return files;
}

// What the daemon says about the machine it runs on rather than about the
// files: the example controllers and no broker are on the test's network.
bool aboutTheNetwork(const std::string& warning) {
    return warning.find("192.168.1.") != std::string::npos || warning == "MQTT Disconnected";
}

} // namespace

// Each page's examples, installed together in a media directory, load
// without a warning and show up where the daemon reports what it read.
TEST(DocsExamples, ExampleFilesLoadThroughTheDaemonsReaders) {
    for (const char* page : { "files.md", "your-own-show.md" }) {
        SCOPED_TRACE(page);
        ASSERT_GE(examples(page).size(), 3u) << "no examples found in " << page;
        DaemonHarness d;
        d.setSetting("PinProvider", "TmpFile");
        // The MQTT output needs the daemon's MQTT client; no broker answers.
        d.setSetting("MQTTHost", "127.0.0.1");
        // The schedule example starts at dusk, which the page says needs
        // the place filled in.
        d.setSetting("Latitude", "51.5");
        d.setSetting("Longitude", "-0.1");
        const auto files = installExamples(d, page);
        ASSERT_FALSE(HasFailure());
        d.setEnvironment("SDL_AUDIODRIVER", "disk");
        d.setEnvironment("SDL_DISKAUDIOFILE", d.mediaDir() + "/played.raw");
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

        std::vector<std::string> fileWarnings;
        for (const auto& w : warnings(d)) {
            if (!aboutTheNetwork(w)) {
                fileWarnings.push_back(w);
            }
        }
        EXPECT_TRUE(fileWarnings.empty()) << joined(fileWarnings);

        std::string body;
        if (files.count("config/schedule.json")) {
            ASSERT_EQ(d.http("GET", "/zuvd/schedule", body), 200);
            const Json::Value schedule = parseJson(body);
            EXPECT_EQ(schedule["schedule"]["entries"].size(), parseJson(files.at("config/schedule.json")).size())
                << body;
        }
        if (files.count("config/model-overlays.json")) {
            ASSERT_EQ(d.http("GET", "/overlays/models", body), 200);
            EXPECT_EQ(parseJson(body).size(), parseJson(files.at("config/model-overlays.json"))["models"].size())
                << body;
        }
        if (files.count("config/commandPresets.json")) {
            ASSERT_EQ(d.http("GET", "/commandPresets?names=true", body), 200);
            const Json::Value presets = parseJson(files.at("config/commandPresets.json"));
            std::set<std::string> names;
            for (const Json::Value& c : presets["commands"]) {
                names.insert(c["name"].asString());
            }
            std::set<std::string> served;
            for (const Json::Value& n : parseJson(body)) {
                served.insert(n.asString());
            }
            EXPECT_EQ(served, names) << body;
        }
        // Every example playlist starts, with all of its entries.
        for (const auto& [path, text] : files) {
            if (path.rfind("playlists/", 0) != 0) {
                continue;
            }
            const Json::Value playlist = parseJson(text);
            const std::string name = playlist["name"].asString();
            ASSERT_EQ(d.http("POST", "/command", body,
                             R"({"command": "Start Playlist", "args": [")" + name + R"(", "false"]})"),
                      200)
                << body;
            Json::Value status;
            waitFor(
                [&] {
                    status = d.http("GET", "/zuvd/status", body) == 200 ? parseJson(body) : Json::Value();
                    return status["current_playlist"]["playlist"].asString() == name;
                },
                std::chrono::seconds(10), std::chrono::milliseconds(50));
            EXPECT_EQ(status["current_playlist"]["playlist"].asString(), name) << body;
            const size_t entries =
                playlist["leadIn"].size() + playlist["mainPlaylist"].size() + playlist["leadOut"].size();
            EXPECT_EQ(status["current_playlist"]["count"].asString(), std::to_string(entries)) << body;
            ASSERT_EQ(d.http("GET", "/command/Stop%20Now", body), 200);
        }
        fileWarnings.clear();
        for (const auto& w : warnings(d)) {
            if (!aboutTheNetwork(w)) {
                fileWarnings.push_back(w);
            }
        }
        EXPECT_TRUE(fileWarnings.empty()) << joined(fileWarnings);
        EXPECT_EQ(d.terminate(), 0);
    }
}

namespace {

// The stream's form of a pixel's place: x and y (counted down from the top
// of the preview) in two digits each of the stream's alphabet.
std::string streamPosition(int x, int y) {
    static const std::string digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
    return { digits[(x >> 6) & 63], digits[x & 63], digits[(y >> 6) & 63], digits[y & 63] };
}

} // namespace

// The browser preview of the own-show page, set up as the page says, streams
// every pixel of its pixel map at the place the map gives it, y counted up
// from the bottom of the preview (the stream counts down from the top).
TEST(DocsExamples, OwnShowPreviewStreamsEveryPixelOfItsMap) {
    DaemonHarness d;
    installExamples(d, "your-own-show.md");
    ASSERT_FALSE(HasFailure());
    const std::string map = zuvtest::readFile(d.mediaDir() + "/config/virtualdisplaymap");
    std::istringstream lines(map);
    std::string line;
    int width = 0;
    int height = 0;
    std::set<std::string> expected;
    while (std::getline(lines, line)) {
        int x = 0;
        int y = 0;
        if (width == 0) {
            ASSERT_EQ(sscanf(line.c_str(), "%d,%d", &width, &height), 2) << line;
        } else if (sscanf(line.c_str(), "%d,%d,", &x, &y) == 2) {
            expected.insert(streamPosition(x, height - y));
        }
    }
    ASSERT_EQ(expected.size(), 50u) << map;

    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::string body;
    ASSERT_EQ(d.http("GET", "/command/Start%20Playlist/show/true", body), 200) << body;
    // Every pixel of the sequence is lit, so the first event after a client
    // connects names them all.
    std::set<std::string> streamed;
    std::string stream;
    waitFor(
        [&] {
            stream = d.runBeside({ "curl", "-sN", "--max-time", "3", "http://127.0.0.1:32328/" });
            const size_t data = stream.find("\ndata: ");
            if (data == std::string::npos) {
                return false;
            }
            const size_t end = stream.find("\r\n", data);
            std::string groups = stream.substr(data + 7, end == std::string::npos ? std::string::npos : end - data - 7);
            streamed.clear();
            std::istringstream in(groups);
            std::string group;
            while (std::getline(in, group, '|')) {
                std::istringstream places(group.substr(std::min(group.size(), (size_t)4)));
                std::string place;
                while (std::getline(places, place, ';')) {
                    streamed.insert(place);
                }
            }
            return true;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    EXPECT_EQ(streamed, expected) << stream.substr(0, 600);
    EXPECT_EQ(d.terminate(), 0);
}

// The own-show page's steps on a new installation, whose media directory
// has no folders yet: each way the page gives to make them (the daemon's
// first start, stopped at once, or the page's own line) leaves every folder
// the page's files and lines write into, so that its steps work as written.
// Nothing makes the settings file but the page's line for it.
TEST(DocsExamples, OwnShowStepsFindTheirFoldersOnANewInstallation) {
    const std::string text = docsPage("your-own-show.md");
    std::set<std::string> folders;
    for (const auto& files : { examples("your-own-show.md"), writers("your-own-show.md") }) {
        for (const auto& [path, content] : files) {
            folders.insert(std::filesystem::path(path).parent_path());
        }
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(<!-- shows: (\S+) -->)")));
    folders.insert(std::filesystem::path(m[1].str()).parent_path());
    ASSERT_TRUE(folders.count("sequences") && folders.count("playlists") && folders.count("config"));
    const bool hasLine = std::regex_search(text, m, std::regex(R"(<!-- makes: folders -->\n```\n([^\n]*)\n```)"));
    const std::string line = m[1].str();
    const bool hasSettingsLine =
        std::regex_search(text, m, std::regex(R"(<!-- makes: settings -->\n```\n([^\n]*)\n```)"));
    const std::string settingsLine = m[1].str();

    for (const char* way : { "first start", "the page's line" }) {
        SCOPED_TRACE(way);
        DaemonHarness d;
        for (const auto& entry : std::filesystem::directory_iterator(d.mediaDir())) {
            std::filesystem::remove_all(entry.path());
        }
        if (std::string(way) == "first start") {
            d.start({ "-f" });
            ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
            EXPECT_EQ(d.terminate(), 0);
        } else {
            ASSERT_TRUE(hasLine) << "no line that makes the folders in your-own-show.md";
            int status = -1;
            zuvtest::runProgram({ "sh", "-c", std::regex_replace(line, std::regex("/home/zuv/media"), d.mediaDir()) },
                                &status);
            EXPECT_EQ(status, 0) << line;
        }
        EXPECT_FALSE(std::filesystem::exists(d.mediaDir() + "/settings"));
        ASSERT_TRUE(hasSettingsLine) << "no line that makes the settings file in your-own-show.md";
        int status = -1;
        zuvtest::runProgram(
            { "sh", "-c", std::regex_replace(settingsLine, std::regex("/home/zuv/media"), d.mediaDir()) }, &status);
        EXPECT_EQ(status, 0) << settingsLine;
        EXPECT_TRUE(std::filesystem::is_regular_file(d.mediaDir() + "/settings")) << settingsLine;
        for (const std::string& folder : folders) {
            EXPECT_TRUE(std::filesystem::is_directory(d.mediaDir() + "/" + folder)) << folder;
        }
    }
}

// The own-show page's line that shows a sequence file, run as written on
// the file the page's writer makes, answers what the page shows (but the ID,
// the time of writing).
TEST(DocsExamples, OwnShowPageShowsWhatItsSequenceLineAnswers) {
    const std::string text = docsPage("your-own-show.md");
    std::smatch m;
    const std::regex shown(R"(<!-- shows: (\S+) -->\n```\n([^\n]*)\n```\n\n```\n([^\n]*)\n```)");
    ASSERT_TRUE(std::regex_search(text, m, shown)) << "no line showing a sequence in your-own-show.md";
    zuvtest::TempDir media;
    std::filesystem::create_directories(media.path() + "/sequences");
    int status = -1;
    zuvtest::runProgram({ zuvtest::buildDir() + "/demo/make-demo-sequence", media.path() + "/" + m[1].str() }, &status);
    ASSERT_EQ(status, 0);
    std::string line = std::regex_replace(m[2].str(), std::regex("/opt/zuv/"), zuvtest::buildDir() + "/");
    line = std::regex_replace(line, std::regex("/home/zuv/media"), media.path());
    Json::Value answer = parseJson(zuvtest::CommandOutput(line, &status));
    EXPECT_EQ(status, 0) << line;
    Json::Value page = parseJson(m[3].str());
    EXPECT_TRUE(answer.isMember("ID")) << answer;
    answer.removeMember("ID");
    page.removeMember("ID");
    EXPECT_EQ(answer, page) << line;
}

// The demo's sequence writer, which the own-show page has users run, answers
// its help with its usage and never takes an option for the file to write.
TEST(DocsExamples, DemoSequenceWriterGivesItsUsageAndTakesNoOptionForAFile) {
    struct Case {
        std::string arguments;
        int status;
        bool usageOnStdout;
    };
    const Case cases[] = {
        { "--help", 0, true },
        { "-h", 0, true },
        { "--nonsense", 1, false },
        { "", 1, false },
        { "one.vseq two.vseq", 1, false },
    };
    const std::string writer = zuvtest::buildDir() + "/demo/make-demo-sequence";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        zuvtest::TempDir dir;
        int status = -1;
        const std::string out =
            zuvtest::CommandOutput("cd '" + dir.path() + "' && '" + writer + "' " + c.arguments + " 2>stderr", &status);
        EXPECT_EQ(status, c.status);
        const std::string usage = c.usageOnStdout ? out : zuvtest::readFile(dir.file("stderr"));
        EXPECT_EQ(usage.rfind("Usage: " + writer + " OUTPUT.vseq\n", 0), 0u) << usage;
        std::vector<std::string> written;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().filename() != "stderr") {
                written.push_back(entry.path().filename());
            }
        }
        EXPECT_TRUE(written.empty()) << written[0];
    }
}

// The example writer of the sequence page, run as the page says, writes a
// compressed sparse file that the daemon plays: its frames arrive at an
// output with the values the writer put in them.
TEST(DocsExamples, SequencePageWriterMakesAFileThatPlays) {
    const std::string writer = pythonBlock("sequence-format.md");
    ASSERT_FALSE(writer.empty());
    DaemonHarness d;
    const std::string script = d.mediaDir() + "/write_vseq.py";
    zuvtest::writeFile(script, writer + "\n");
    int status = -1;
    zuvtest::runProgram({ "python3", script, d.mediaDir() + "/sequences/ramp.vseq" }, &status);
    ASSERT_EQ(status, 0);

    // The tool reads the header as the page describes it.
    const Json::Value info = parseJson(
        zuvtest::runProgram({ zuvtest::buildDir() + "/src/vsequtils", "-j", d.mediaDir() + "/sequences/ramp.vseq" }));
    EXPECT_EQ(info["Version"].asString(), "2.2") << info;
    EXPECT_EQ(info["CompressionTypeString"].asString(), "zlib") << info;
    EXPECT_EQ(info["ChannelCount"].asInt(), 150) << info;
    EXPECT_EQ(info["NumFrames"].asInt(), 200) << info;
    EXPECT_EQ(info["StepTime"].asInt(), 50) << info;
    EXPECT_EQ(info["Ranges"][0]["Start"].asInt(), 0) << info;
    EXPECT_EQ(info["Ranges"][0]["Length"].asInt(), 150) << info;
    EXPECT_EQ(info["variableHeaders"]["sp"].asString(), "write_vseq.py") << info;

    const std::string record = d.mediaDir() + "/frames.rec";
    zuvtest::WriteRecordingOutputConfig(d.mediaDir(), 160, record);
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::string body;
    ASSERT_EQ(d.http("GET", "/command/Start%20Playlist/ramp.vseq/false", body), 200) << body;

    // Frame f holds (f * 5 + c) % 256 on channel c + 1; channels past the
    // sequence's range stay 0.
    auto isRampFrame = [](const std::vector<unsigned char>& data) {
        if (data.size() < 160 || data[1] != (unsigned char)(data[0] + 1)) {
            return false;
        }
        for (size_t c = 0; c < 150; ++c) {
            if (data[c] != (unsigned char)(data[0] + c)) {
                return false;
            }
        }
        for (size_t c = 150; c < 160; ++c) {
            if (data[c] != 0) {
                return false;
            }
        }
        return true;
    };
    std::set<int> firstValues;
    waitFor(
        [&] {
            for (const auto& frame : zuvtest::ReadRecordedFrames(record)) {
                if (isRampFrame(frame.data)) {
                    firstValues.insert(frame.data[0]);
                }
            }
            return firstValues.size() >= 20;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    // Twenty different frames of the ramp, so more than the first block.
    EXPECT_GE(firstValues.size(), 20u);
    EXPECT_EQ(d.terminate(), 0);
}

// The command page is what the generator makes of the daemon's own list.
TEST(DocsExamples, CommandPageMatchesTheDaemonsCommands) {
    DaemonHarness d;
    // Every command the daemon can have: the GPIO command needs pins, the
    // overlay commands a model and the MQTT one a broker setting.
    d.setSetting("PinProvider", "TmpFile");
    d.setSetting("MQTTHost", "127.0.0.1");
    zuvtest::writeFile(d.mediaDir() + "/config/model-overlays.json",
                       R"({"models": [{"Name": "M", "Type": "Channel", "StartChannel": 1, "ChannelCount": 30,
                           "StringCount": 1, "StrandsPerString": 1, "Orientation": "horizontal",
                           "StartCorner": "TL"}]})");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    std::string body;
    ASSERT_EQ(d.http("GET", "/commands", body), 200);
    ASSERT_GT(parseJson(body).size(), 10u) << body;
    // Kept in the build tree: the page is made again from it.
    // Written whole and renamed, so that runs side by side never read
    // each other's half-written listing.
    const std::string listing = zuvtest::buildDir() + "/tests/commands.json";
    const std::string partial = listing + "." + std::to_string(getpid());
    zuvtest::writeFile(partial, body);
    std::filesystem::rename(partial, listing);
    const std::string generator = zuvtest::sourceDir() + "/docs/tools/generate_docs.py";
    int status = -1;
    const std::string out =
        zuvtest::CommandOutput("python3 " + generator + " commands --check " + listing + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out << "to write the page: python3 " << generator << " commands " << listing;
    EXPECT_EQ(d.terminate(), 0);
}
