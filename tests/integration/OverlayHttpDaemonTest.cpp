// The overlay resource and commands of a real zuvd in a network namespace of
// its own: curl over "/models" and "/overlays", a python3 stand-in for the
// local web interface on port 80 beside it, the commands over HTTP, the
// command socket and MQTT, and the effects watched over time.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/ChildProcess.h"
#include "support/CurlClient.h"
#include "support/MosquittoBroker.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;

namespace {

using namespace std::chrono_literals;

// The exact success answer, compared as a whole string, so its spacing counts: a space after the
// opening brace and none before the closing one.
const char* OK_BODY = "{ \"Status\": \"OK\", \"Message\": \"\"}";
// The topic prefix for the MQTT commands. Its last level is the "HostName" setting that the
// command test gives the daemon, so the two have to change together.
const std::string BASE = "vortan/player/overlays";

// "Matrix" is 32 x 8 pixels on channels 1-768, "Strip" 4 x 1 on 769-780.
const char* MODELS = R"({"models":[
    {"Name":"Matrix","Type":"Channel","StartChannel":1,"ChannelCount":768,"StringCount":8,
     "StrandsPerString":1,"Orientation":"horizontal","StartCorner":"TL"},
    {"Name":"Strip","Type":"Channel","StartChannel":769,"ChannelCount":12,"StringCount":1,
     "StrandsPerString":1,"Orientation":"horizontal","StartCorner":"TL"}]})";

// The local web interface: every request as one line "METHOD path body".
const char* WEB_STUB = R"PY(
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        print(self.command, self.path, body, flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST = do_PUT = handle_any
server = HTTPServer(("127.0.0.1", 80), Handler)
print("ready", flush=True)
server.serve_forever()
)PY";

// Gives each test a harness and files of its own. SetUp only writes the files; a test calls
// startDaemon itself, so it can still change settings before the daemon reads them. startWebStub
// comes after that, because it needs the daemon's process id.
class OverlayHttpDaemon : public ::testing::Test {
protected:
    // Runs before any daemon exists, so these files are what the first start finds.
    void SetUp() override {
        // The save requests write into this folder: "strip.png" ends up as images/strip.png.
        std::filesystem::create_directories(d.mediaDir() + "/images");
        zuvtest::writeFile(d.mediaDir() + "/config/model-overlays.json", MODELS);
        // The recording output covers channels 1 to 780, which is both models together: 768
        // channels of "Matrix" and 12 of "Strip". The frames it writes are how the tests see what
        // the outputs were sent, as opposed to what the HTTP answers claim.
        zuvtest::writeFile(d.mediaDir() + "/config/channeloutputs.json",
                           R"({"channelOutputs":[{"type":"Recording","enabled":1,"startChannel":1,)"
                           R"("channelCount":780,"file":")" +
                               frames + R"("}]})");
        // Two presets wrap overlay commands, because the command socket test triggers presets by
        // name ("t,StripBlue") instead of sending the commands themselves.
        zuvtest::writeFile(d.mediaDir() + "/config/commandPresets.json", R"({"commands": [
            {"name": "StripBlue", "command": "Overlay Model Fill", "args": ["Strip", "Enabled", "#0000FF"]},
            {"name": "StripClear", "command": "Overlay Model Clear", "args": ["Strip"]}]})");
    }
    // A daemon that is still up has to end with status 0, so trouble during shutdown fails the
    // test that caused it. One that has already gone is passed over here, which is why tests that
    // care check d.running() themselves.
    void TearDown() override {
        web.reset();
        if (d.running()) {
            EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
        }
    }

    // A failed ASSERT leaves only this function, not the test that called it; the test then
    // carries on and reports further failures of its own.
    void startDaemon() {
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }
    // The web interface stand-in, in the daemon's network namespace.
    void startWebStub() {
        // nsenter joins the network namespace of the process with this id, so the daemon has to be
        // running already. A restarted daemon has another id, and a stub started for the old one
        // does not follow it.
        web = std::make_unique<zuvtest::ChildProcess>(
            std::vector<std::string>{ "nsenter", "-t", std::to_string(d.pid()), "-n", "python3", "-c", WEB_STUB },
            webLog);
        // The script prints "ready" after the server has bound port 80, so a request sent once
        // this wait is over finds a listener.
        ASSERT_TRUE(zuvtest::waitFor([&] { return webRequests().find("ready") != std::string::npos; }, 20s));
    }
    // Reads the whole log anew at each call. It only grows while a stub runs, so callers count
    // lines or compare it with an earlier copy.
    std::string webRequests() const { return zuvtest::readFile(webLog); }
    // The restart flags the web interface stand-in has been sent.
    std::size_t restartFlags() const {
        // The newline at the end of the searched text makes this count whole lines: a body of "10"
        // does not match, nor does a line that is still being written. The search goes on one
        // character after each hit, so two equal lines count as two.
        const std::string all = webRequests();
        const std::string flag = "PUT /api/settings/restartFlag 1\n";
        std::size_t count = 0;
        for (std::size_t at = all.find(flag); at != std::string::npos; at = all.find(flag, at + 1)) {
            ++count;
        }
        return count;
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a wrong
    // status the failure is recorded and the body is returned all the same, so callers must cope
    // with an unexpected text.
    std::string get(const std::string& path) {
        std::string body;
        EXPECT_EQ(d.http("GET", path, body), 200) << path << ": " << body;
        return body;
    }
    // The model's pixels as 0xRRGGBB values.
    std::vector<uint32_t> pixels(const std::string& model) {
        // "data" is one flat list of red, green and blue values, so [0,255,0, 0,0,255] becomes
        // 0x00FF00 and 0x0000FF. The bound i + 2 drops an incomplete triple at the end. An unknown
        // model answers null, which gives an empty list.
        const Json::Value data = parseJson(get("/overlays/model/" + model + "/data"))["data"];
        std::vector<uint32_t> all;
        for (Json::ArrayIndex i = 0; i + 2 < data.size(); i += 3) {
            all.push_back((uint32_t)(data[i].asInt() << 16 | data[i + 1].asInt() << 8 | data[i + 2].asInt()));
        }
        return all;
    }
    uint32_t firstPixel(const std::string& model) {
        // Colours fill 24 bits, so 0xFFFFFFFF equals none of them: an empty answer cannot pass for
        // black or for the colour a test waits for.
        const std::vector<uint32_t> all = pixels(model);
        return all.empty() ? 0xFFFFFFFFu : all.front();
    }
    // The first pixel of "Strip" (channels 769-771) as 0xRRGGBB in each
    // frame the outputs were sent, from the from-th recorded frame on.
    std::vector<uint32_t> sentFirstPixels(size_t from) {
        // Channels count from 1 and the frame's bytes from 0, so channel 769 is f[768] and a frame
        // needs 771 bytes to hold the pixel. A shorter one yields 0xFFFFFFFF, which matches no
        // colour. When from is at or past the last frame the result is empty.
        std::vector<uint32_t> out;
        const auto sent = zuvtest::ReadRecordedFrames(frames);
        for (size_t i = from; i < sent.size(); ++i) {
            const auto& f = sent[i].data;
            out.push_back(f.size() >= 771 ? (uint32_t)(f[768] << 16 | f[769] << 8 | f[770]) : 0xFFFFFFFFu);
        }
        return out;
    }
    // Waits until the model's effect has ended and disabled it.
    bool waitForEffectEnd(const std::string& model) {
        // Both conditions must hold in the same answer. An idle, disabled model meets them at
        // once, so callers first make sure that the effect was started, and start it with
        // "Enabled". Returns false if 20 seconds pass.
        return zuvtest::waitFor(
            [&] {
                const Json::Value m = parseJson(get("/overlays/model/" + model));
                return !m["effectRunning"].asBool() && m["isActive"].asInt() == 0;
            },
            20s);
    }
    // The tests see 1 after "Enabled" and 0 once an effect has ended and disabled the model.
    int state(const std::string& model) { return parseJson(get("/overlays/model/" + model))["isActive"].asInt(); }
    // Waits until an output frame holds the values from the channel on.
    bool waitForFrame(int channel, const std::vector<unsigned char>& values) {
        // Looks at the newest recorded frame at each poll, so it suits values that stay; one that
        // is there for a moment between two polls can be missed. The channel counts from 1:
        // channel 9 with 13 values compares bytes 8 to 20, and a frame of fewer than 21 bytes
        // counts as not there yet.
        return zuvtest::waitFor(
            [&] {
                const auto all = zuvtest::ReadRecordedFrames(frames);
                if (all.empty() || all.back().data.size() < channel - 1 + values.size()) {
                    return false;
                }
                return std::equal(values.begin(), values.end(), all.back().data.begin() + (channel - 1));
            },
            20s);
    }
    // POSTs the arguments as a JSON array.
    int runCommand(const std::string& command, const std::vector<std::string>& args, std::string& reply) {
        // Only spaces are encoded: "Overlay Model Fill" becomes "Overlay%20Model%20Fill". Each
        // round removes one space and adds none, so searching from the start again comes to an
        // end.
        std::string path = command;
        for (size_t p = path.find(' '); p != std::string::npos; p = path.find(' ')) {
            path.replace(p, 1, "%20");
        }
        Json::Value list(Json::arrayValue);
        for (const std::string& a : args) {
            list.append(a);
        }
        Json::StreamWriterBuilder w;
        // An empty indentation makes the writer put the array on one line.
        w["indentation"] = "";
        return d.http("POST", "/command/" + path, reply, Json::writeString(w, list));
    }

    // Has to stay the first member: the two paths below call d.mediaDir() in their initialisers,
    // and members are initialised in the order of their declaration. Being first also means it is
    // destroyed last, after the web stub.
    DaemonHarness d;
    const std::string frames = d.mediaDir() + "/frames.rec";
    const std::string webLog = d.mediaDir() + "/web-requests.txt";
    // Null until startWebStub and again after a reset, which is harmless to repeat: TearDown
    // resets it whether or not the test used it.
    std::unique_ptr<zuvtest::ChildProcess> web;
};

// One request and what is expected of it. An empty answer, an empty contains and a null type each
// mean that this part is not checked, so a row can leave off its last fields. A row with neither
// text checks the status code alone.
struct Exchange {
    const char* method = "";
    std::string path{};
    std::string body{};
    int code = 0;
    std::string answer{};       // the whole answer, or
    std::string contains{};     // a part of it
    const char* type = nullptr; // the content type, where it matters
};

// Sends the rows in order to one daemon, so a row sees whatever the rows before it changed. The
// checks are EXPECTs: a failed row is reported and the rest still run.
void runTable(DaemonHarness& d, const std::vector<Exchange>& table) {
    for (const Exchange& e : table) {
        std::string answer;
        std::string type;
        const int code = d.http(e.method, e.path, answer, e.body, &type);
        // Names the row in each failure below. The body is cut to 80 characters because a row may
        // send megabytes.
        SCOPED_TRACE(std::string(e.method) + " " + e.path + " " + e.body.substr(0, 80));
        EXPECT_EQ(code, e.code) << answer;
        if (!e.answer.empty()) {
            EXPECT_EQ(answer, e.answer);
        }
        if (!e.contains.empty()) {
            EXPECT_NE(answer.find(e.contains), std::string::npos) << answer.substr(0, 400);
        }
        if (e.type) {
            EXPECT_EQ(type, e.type);
        }
    }
}

} // namespace

// One long table over a single daemon, followed by checks on the files and on the effect
// descriptions. It covers accepted and refused requests alike, and the closing check on
// d.running() shows that none of them brought the daemon down.
TEST_F(OverlayHttpDaemon, ModelsAndOverlaysAnswerEveryPath) {
    startDaemon();
    const char* JSON = "application/json";
    const char* TEXT = "text/plain";
    // The order of rows matters. Run-length data comes in groups of count, red, green, blue: four
    // black pixels are [4,0,0,0]. After the fill with 9 and the pixel at X 1, "Strip" reads
    // [1,9,9,9,1,7,8,9,2,9,9,9]; the pixels at X 4 and at -1,9 lie outside its 4 x 1 and are
    // answered OK without changing it. With both "Value" and "RGB" in a fill, "RGB" wins. The
    // early "State":1 is what the late "isActive":1 rows find.
    runTable(
        d, {
               { "GET", "/models", "", 200, "", R"([{"ChannelCount":768,)", JSON },
               { "GET", "/models?simple=true", "", 200, R"(["Matrix","Strip"])", "", JSON },
               { "GET", "/models/Strip", "", 200, "", R"("StartChannel":769)", JSON },
               { "GET", "/models/Nope", "", 404, "Model not found: Nope", "", TEXT },
               { "GET", "/overlays/fonts", "", 200, "", R"("DejaVuSans")", JSON },
               { "GET", "/overlays/settings", "", 200, R"({"autoCreate":true})", "", JSON },
               { "GET", "/overlays/models", "", 200, "", R"("effectRunning":false,"height":8,)", JSON },
               { "GET", "/overlays/model/Strip", "", 200, "",
                 R"("effectRunning":false,"height":1,"isActive":0,)"
                 R"("isLocked":false,)",
                 JSON },
               { "GET", "/overlays/model/Nope", "", 200, "null", "", JSON },
               { "GET", "/overlays/model/Nope/data", "", 200, "null" },
               { "GET", "/overlays/model/Strip/data", "", 200,
                 R"({"data":[0,0,0,0,0,0,0,0,0,0,0,0],"effectRunning":false,"isLocked":false,"rle":false})", "", JSON },
               { "GET", "/overlays/model/Strip/data/rle", "", 200,
                 R"({"data":[4,0,0,0],"effectRunning":false,"isLocked":false,"rle":true})" },
               { "GET", "/overlays/model/Strip/clear", "", 200, OK_BODY, "", TEXT },
               { "GET", "/overlays/effects", "", 200, "",
                 R"("Bars","Blink","Color Fade","Stop Effects","Text","WLED - )", JSON },
               { "GET", "/overlays/effects/Bars", "", 200, "", R"("description":"Num Colors","max":5,"min":1,)" },
               { "GET", "/overlays/effects/Nope", "", 200, "null" },
               { "GET", "/overlays", "", 200, "null" },
               { "GET", "/overlays/whatever", "", 200, "null" },

               { "PUT", "/overlays/model/Strip/state", R"({"State":1})", 200, OK_BODY, "", TEXT },
               { "PUT", "/overlays/model/Strip/state", "nope", 500, "Could not parse request nope" },
               { "PUT", "/overlays/model/Strip/state", "{}", 500, "Invalid request {}" },
               { "PUT", "/overlays/model/Strip/state", R"({"State":7})", 400, R"(Invalid request {"State":7})" },
               { "PUT", "/overlays/model/Strip/state", R"({"State":"1"})", 400, R"(Invalid request {"State":"1"})" },
               { "PUT", "/overlays/model/Strip/fill", R"({"RGB":[255,0,0]})", 200, OK_BODY },
               { "GET", "/overlays/model/Strip/data/rle", "", 200, "", R"("data":[4,255,0,0])" },
               { "PUT", "/overlays/model/Strip/fill", R"({"Value":9,"RGB":[1,2,3]})", 200, OK_BODY },
               { "GET", "/overlays/model/Strip/data/rle", "", 200, "", R"("data":[4,1,2,3])" },
               { "PUT", "/overlays/model/Strip/fill", R"({"Value":9})", 200, OK_BODY },
               { "PUT", "/overlays/model/Strip/pixel", R"({"X":1,"Y":0,"RGB":[7,8,9]})", 200, OK_BODY },
               { "PUT", "/overlays/model/Strip/pixel", R"({"X":4,"Y":0,"RGB":[7,7,7]})", 200, OK_BODY },
               { "PUT", "/overlays/model/Strip/pixel", R"({"X":-1,"Y":9,"RGB":[7,7,7]})", 200, OK_BODY },
               { "GET", "/overlays/model/Strip/data/rle", "", 200, "", R"("data":[1,9,9,9,1,7,8,9,2,9,9,9])" },
               { "PUT", "/overlays/model/Strip/fill", R"({"RGB":"red"})", 400, R"(Invalid request {"RGB":"red"})" },
               { "PUT", "/overlays/model/Strip/fill", R"({"RGB":[1,2]})", 400 },
               { "PUT", "/overlays/model/Strip/fill", R"({"Value":"x"})", 400 },
               { "PUT", "/overlays/model/Strip/fill", "garbage", 404, "PUT Not found /overlays/model/Strip/fill" },
               { "PUT", "/overlays/model/Strip/fill", "[1,2,3]", 404, "PUT Not found /overlays/model/Strip/fill" },
               { "PUT", "/overlays/model/Strip/pixel", R"({"X":0})", 404, "PUT Not found /overlays/model/Strip/pixel" },
               { "PUT", "/overlays/model/Strip/pixel", R"({"X":"a","RGB":[1,2,3]})", 400 },
               { "PUT", "/overlays/model/Strip/save", "{}", 404, "PUT Not found /overlays/model/Strip/save" },
               { "PUT", "/overlays/model/Strip/save", R"({"File":5})", 400 },
               { "PUT", "/overlays/model/Strip/save", R"({"File":"../escape.png"})", 400,
                 "Invalid file name ../escape.png" },
               { "PUT", "/overlays/model/Strip/save", R"({"File":"a/b.png"})", 400, "Invalid file name a/b.png" },
               { "PUT", "/overlays/model/Strip/save", R"({"File":"strip.nosuchformat"})", 500,
                 "Could not save image strip.nosuchformat" },
               { "PUT", "/overlays/model/Strip/save", R"({"File":"strip.png"})", 200, OK_BODY },
               { "PUT", "/overlays/model/Strip/text", R"({"Color":"#00FF00"})", 404,
                 "PUT Not found /overlays/model/Strip/text" },
               { "PUT", "/overlays/model/Strip/text", R"({"Message":"x","FontSize":"big"})", 400 },
               { "PUT", "/overlays/model/Strip/text", R"({"Message":["x"]})", 400 },
               { "PUT", "/overlays/model/Strip/mmap", "", 200, OK_BODY },
               { "PUT", "/overlays/model/Strip/foo", "", 404, "Model Command Not found foo" },
               { "PUT", "/overlays/model/Strip", "", 404, "Model Command Not found " },
               { "PUT", "/overlays/model/Nope/state", R"({"State":1})", 404, "Model Not found Nope" },
               { "PUT", "/overlays/other", "", 404, "PUT Not found /overlays/other" },
               { "PUT", "/models", "{}", 404, "PUT Not found /models" },
               { "GET", "/overlays/model/Strip", "", 200, "", R"("isActive":1,)" },
               { "GET", "/overlays/models", "", 200, "", R"("isActive":1,)" },

               { "POST", "/models/other", "x", 404, "POST Not found /models/other" },
               { "POST", "/overlays", "x", 404, "POST Not found /overlays" },
               { "POST", "/models", "not json", 400, "Could not parse model configuration" },
               { "POST", "/models", "[1,2]", 400, "Could not parse model configuration" },
               // Documents the loader would not load whole never replace the file.
               { "POST", "/models", "{}", 400, "Invalid model configuration: \"models\" is missing or not a list" },
               { "POST", "/models", R"({"models":5})", 400,
                 "Invalid model configuration: \"models\" is missing or not a list" },
               { "POST", "/models", R"({"models":[{"Name":1}]})", 400,
                 "Invalid model configuration: model 1 has no name" },
               { "POST", "/models", R"({"models":[{"Name":"A"},{"Name":"A"}]})", 400,
                 "Invalid model configuration: model 2 has the name A of an earlier model" },
               { "POST", "/models", R"({"models":[{"Name":"A","Type":"Round"}]})", 400,
                 "Invalid model configuration: model 1 (A) has an unknown type" },
               { "POST", "/models", R"({"autoCreate":"yes","models":[]})", 400,
                 "Invalid model configuration: \"autoCreate\" is not true or false" },
               { "POST", "/models", std::string(17 * 1024 * 1024, ' '), 413 },
           });
    // The name is taken relative to the images folder, so "../escape.png" would have landed
    // directly in the media folder; that is where the next line looks.
    EXPECT_TRUE(std::filesystem::exists(d.mediaDir() + "/images/strip.png"));
    EXPECT_FALSE(std::filesystem::exists(d.mediaDir() + "/escape.png"));
    // Refused configurations left the file as it was.
    EXPECT_EQ(zuvtest::readFile(d.mediaDir() + "/config/model-overlays.json"), MODELS);

    // The effect list is sorted; each effect describes its arguments.
    const Json::Value effects = parseJson(get("/overlays/effects"));
    std::vector<std::string> names;
    for (const auto& e : effects) {
        names.push_back(e.asString());
    }
    // std::string compares by character code, so capitals sort before small letters; a list sorted
    // without regard to case could fail here.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    const Json::Value text = parseJson(get("/overlays/effects/Text"));
    // Commands pass an effect's arguments by position, so their number and order are part of what
    // callers rely on. The checks below pick out three by index: 1, 6 and 7.
    ASSERT_EQ(text["args"].size(), 8u);
    EXPECT_EQ(text["args"][1]["contentListUrl"].asString(), "api/overlays/fonts");
    EXPECT_EQ(text["args"][6]["max"].asInt(), 2000);
    EXPECT_TRUE(text["args"][7]["adjustable"].asBool());
    EXPECT_TRUE(d.running());
}

// Follows a save through its stages: the file is written, the web interface is sent a restart
// flag, the models in memory stay, and the next start loads the new ones. A refused save in the
// middle must not send a flag.
TEST_F(OverlayHttpDaemon, SavedModelFilesTakeEffectAtTheNextStartAndAskForIt) {
    startDaemon();
    startWebStub();
    const std::string config = R"({"models":[{"Name":"Tree","StartChannel":1,"ChannelCount":30,)"
                               R"("StringCount":1,"StrandsPerString":1}]})";
    std::string answer;
    // The status is asserted because the checks that follow would mean nothing if nothing had been
    // saved.
    ASSERT_EQ(d.http("POST", "/models", answer, config), 200) << answer;
    EXPECT_EQ(answer, OK_BODY);
    EXPECT_EQ(zuvtest::readFile(d.mediaDir() + "/config/model-overlays.json"), config);
    // The flag is waited for, since the answer to the save does not show that the stub has
    // received it yet. The comparison is with the exact count, here 1 and after the second save 2.
    EXPECT_TRUE(zuvtest::waitFor([&] { return restartFlags() == 1; }, 20s)) << webRequests();
    // The models in memory stay as they were until then.
    EXPECT_EQ(get("/models?simple=true"), R"(["Matrix","Strip"])");

    // The legacy format goes to its own file directly in the media folder, outside "config". That
    // is why a raw save still works when the "config" folder is the one in trouble.
    ASSERT_EQ(d.http("POST", "/models/raw", answer, "Tree,1,300,vertical,BL,3,1\n"), 200);
    EXPECT_EQ(zuvtest::readFile(d.mediaDir() + "/channelmemorymaps"), "Tree,1,300,vertical,BL,3,1\n");
    EXPECT_TRUE(zuvtest::waitFor([&] { return restartFlags() == 2; }, 20s)) << webRequests();

    // A file that cannot be written: no restart asked for. The flags go out
    // one after another, so once the next save's has come, one for the
    // refused save would be there too.
    std::filesystem::remove_all(d.mediaDir() + "/config");
    // With its folder gone the model file cannot be opened, which gives a failed save whatever
    // user the test runs as; permission bits would not stop root.
    ASSERT_EQ(d.http("POST", "/models", answer, config), 500);
    EXPECT_EQ(answer, "Could not open Channel Memory Map config file");
    std::filesystem::create_directories(d.mediaDir() + "/config");
    // Removing the folder took the first saved file along, so it is put back by hand for the
    // restart to find. The output configuration is not restored, and nothing after this looks at
    // recorded frames.
    zuvtest::writeFile(d.mediaDir() + "/config/model-overlays.json", config);
    ASSERT_EQ(d.http("POST", "/models/raw", answer, "Tree,1,300,vertical,BL,3,1\n"), 200);
    // Waits with >= so that a surplus flag does not hold it up until the timeout; the exact check
    // on the next line then reports it.
    EXPECT_TRUE(zuvtest::waitFor([&] { return restartFlags() >= 3; }, 20s)) << webRequests();
    EXPECT_EQ(restartFlags(), 3u) << webRequests();

    // Restarted, the daemon has the saved models (the legacy file's models
    // join the JSON file's, its Tree in place of the one there).
    ASSERT_EQ(d.terminate(), 0) << d.errors();
    // The stub lives in the network namespace of the daemon that has just ended, so it is dropped
    // before a new one starts.
    web.reset();
    startDaemon();
    EXPECT_EQ(get("/models?simple=true"), R"(["Tree"])");
    // The start takes over the legacy file and removes it, so it is gone once the daemon answers.
    EXPECT_FALSE(std::filesystem::exists(d.mediaDir() + "/channelmemorymaps"));
    const Json::Value tree = parseJson(get("/overlays/model/Tree"));
    // The size shows which Tree won. The legacy line has 300 channels, which is 100 pixels; over 3
    // columns that is 33 each, with one pixel left over. The JSON file's Tree has 30 channels,
    // just 10 pixels, and could not be 33 high.
    EXPECT_EQ(tree["width"].asInt(), 3);
    EXPECT_EQ(tree["height"].asInt(), 33);
}

// On a full disk the files in place stay and the answers keep their texts,
// and the user learns the system's reason: in a warning for the model file
// (whose answer is a fixed text), in the answer for a saved image. The next
// write that works takes the warning back.
TEST_F(OverlayHttpDaemon, AFullDiskKeepsTheFilesAndSaysWhy) {
    startDaemon();
    startWebStub();
    const std::string config = d.mediaDir() + "/config";
    const std::string images = d.mediaDir() + "/images";
    // Small file systems over both folders, in the daemon's own mount
    // namespace, the model file in place and the rest filled up.
    int status = -1;
    // The model file is written before dd fills the rest, or there would be no room for it. dd
    // runs until the file system is full and so ends with an error, which is why its status is
    // ignored and "test -s" checks that it wrote something. The JSON arrives as $1 and needs no
    // quoting inside the script; the "fill" before it in the call is $0.
    const std::string fill =
        "for dir in '" + config + "' '" + images +
        "'; do mount -t tmpfs -o size=64k tmpfs \"$dir\" || exit 1; done\n"
        "printf '%s' \"$1\" > '" +
        config +
        "/model-overlays.json' || exit 1\n"
        "for dir in '" +
        config + "' '" + images +
        "'; do dd if=/dev/zero of=\"$dir/fill\" bs=4k 2>/dev/null; test -s \"$dir/fill\" || exit 1; done\n";
    // Runs in the daemon's mount namespace, since a mount made in the test's own would not be
    // there for the daemon.
    const std::string out = d.runBeside({ "sh", "-c", fill, "fill", MODELS }, &status);
    ASSERT_EQ(status, 0) << out;

    const std::string warning =
        "Could not write " + config + "/model-overlays.json: No space left on device. The models sent were not saved.";
    const std::string newModels = R"({"models":[{"Name":"Tree","StartChannel":1,"ChannelCount":30,)"
                                  R"("StringCount":1,"StrandsPerString":1}]})";
    // Taken before the refused save, so that a later difference means a request that arrived after
    // this point.
    const std::string before = webRequests();
    std::string answer;
    ASSERT_EQ(d.http("POST", "/models", answer, newModels), 500);
    EXPECT_EQ(answer, "Could not open Channel Memory Map config file");
    // Looks for the whole text among all current warnings, so others may be present without
    // disturbing the test. It asks the daemon anew at each call and therefore serves for both the
    // appearance and the disappearance.
    auto warned = [&] {
        std::string body;
        EXPECT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
        bool found = false;
        for (const Json::Value& w : parseJson(body)) {
            found = found || w.asString() == warning;
        }
        return found;
    };
    EXPECT_TRUE(warned());
    // Read with cat beside the daemon: from the test's own mount namespace the path leads to the
    // file under the mount, which would look unchanged whatever the daemon did.
    EXPECT_EQ(d.runBeside({ "cat", config + "/model-overlays.json" }), MODELS);

    ASSERT_EQ(d.http("PUT", "/overlays/model/Strip/save", answer, R"({"File":"strip.png"})"), 500);
    EXPECT_EQ(answer, "Could not save image strip.png: No space left on device");

    // Room again: the models are saved and the warning goes.
    d.runBeside({ "rm", config + "/fill", images + "/fill" }, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(d.http("POST", "/models", answer, newModels), 200) << answer;
    EXPECT_EQ(d.runBeside({ "cat", config + "/model-overlays.json" }), newModels);
    EXPECT_FALSE(warned());
    // This save's restart flag, and none for the refused one before it.
    EXPECT_TRUE(zuvtest::waitFor([&] { return webRequests() != before; }, 20s));
    EXPECT_EQ(restartFlags(), 1u) << webRequests();
    // The same request as the one refused above, so the free space is the only thing that differs.
    ASSERT_EQ(d.http("PUT", "/overlays/model/Strip/save", answer, R"({"File":"strip.png"})"), 200) << answer;
}

// Checks ranges on the recorded frames, not on an answer, because their effect is on what the
// outputs are sent. The ranges build up through the test and each step relies on those set before
// it.
TEST_F(OverlayHttpDaemon, RangesHoldTheirValueInEveryFrameUntilDeleted) {
    startDaemon();
    std::string answer;
    // Stores the reply in the shared answer, which therefore belongs to the latest call; check it
    // before the next put.
    auto put = [&](const std::string& path, const std::string& body = "") { return d.http("PUT", path, answer, body); };
    ASSERT_EQ(put("/overlays/range/1-3/255"), 200);
    EXPECT_EQ(answer, OK_BODY);
    // The 0 after the three values shows that the range stops at channel 3.
    ASSERT_TRUE(waitForFrame(1, { 255, 255, 255, 0 }));
    ASSERT_EQ(put("/overlays/range/10-12,20/128"), 200);
    // A channel holds 0 to 255: 300 is refused, not stored as its low byte (44).
    EXPECT_EQ(put("/overlays/range/30", R"({"Value":300})"), 400);
    EXPECT_EQ(answer, "Invalid value 300: a channel value is 0 to 255 (a negative value deletes the range)");
    ASSERT_EQ(put("/overlays/range/30", R"({"Value":44})"), 200);
    // Starts one channel early and ends one late to catch a range that is off by one: channel 9 is
    // 0, 10 to 12 are 128, 13 to 19 are 0, 20 is 128 and 21 is 0.
    ASSERT_TRUE(waitForFrame(9, { 0, 128, 128, 128, 0, 0, 0, 0, 0, 0, 0, 128, 0 }));
    ASSERT_TRUE(waitForFrame(30, { 44 }));

    // Invalid ranges store nothing; refused requests change nothing at all.
    const struct {
        std::string path;
        std::string body;
        int code;
        std::string answer;
    } cases[] = {
        { "/overlays/range/5-2/9", "", 200, OK_BODY },
        { "/overlays/range/0/9", "", 200, OK_BODY },
        { "/overlays/range/7/delete", "", 200, OK_BODY },
        { "/overlays/range/2,abc/9", "", 400, "Invalid range 2,abc" },
        { "/overlays/range/2-/9", "", 400, "Invalid range 2-" },
        { "/overlays/range/2/x", "", 400, "Invalid value x" },
        { "/overlays/range/2/99999999999", "", 400, "Invalid value 99999999999" },
        { "/overlays/range/2/256", "", 400,
          "Invalid value 256: a channel value is 0 to 255 (a negative value deletes the range)" },
        { "/overlays/range/2,8388609/9", "", 400, "Invalid range 2,8388609" },
        { "/overlays/range/2", R"({"Value":"x"})", 400, R"(Invalid request {"Value":"x"})" },
        { "/overlays/range/2", R"({"delete":"yes"})", 400, R"(Invalid request {"delete":"yes"})" },
        { "/overlays/range/8388600-99999999/7", "", 200, OK_BODY },
    };
    // A backward range, channel 0 and deleting what was never set are answered OK and store
    // nothing. A list with one bad part is refused whole: "2,abc" must not set channel 2. A single
    // channel 8388609 is refused, while a span that begins at 8388600 and runs far past that is
    // accepted.
    for (const auto& c : cases) {
        EXPECT_EQ(put(c.path, c.body), c.code) << c.path;
        EXPECT_EQ(answer, c.answer) << c.path;
    }
    // Channel 2, the target of the refused rows, still has 255 and not the 9 they carried;
    // channels 4 to 9 are still 0, so the rows for 5-2 and 7 left nothing either.
    ASSERT_TRUE(waitForFrame(1, { 255, 255, 255, 0, 0, 0, 0, 0, 0, 128 }));

    ASSERT_EQ(put("/overlays/range/1-3/delete"), 200);
    ASSERT_EQ(put("/overlays/range/8388600-99999999/delete"), 200);
    ASSERT_TRUE(waitForFrame(1, { 0, 0, 0 }));
    // Channel 10 keeps its 128, so deleting 1-3 touched no other range.
    ASSERT_TRUE(waitForFrame(10, { 128 }));
    // "deleteAll" goes beyond the range in the path: channels 10 and 30 are cleared as well,
    // though the path names channel 1.
    ASSERT_EQ(put("/overlays/range/1", R"({"deleteAll":true})"), 200);
    ASSERT_TRUE(waitForFrame(10, { 0, 0, 0 }));
    ASSERT_TRUE(waitForFrame(30, { 0 }));
    EXPECT_TRUE(d.running());
}

// Sends overlay commands by each route in turn and checks the model's pixels after each. The
// colours differ from step to step, or a clear lies between them, so a command that never arrived
// cannot pass on the result of an earlier one.
TEST_F(OverlayHttpDaemon, CommandsArriveOverHttpTheCommandSocketAndMqtt) {
    // Settings come before the start. No broker listens on the port yet at that point; it is
    // started further down, and the daemon has to connect to it later by itself.
    d.setSetting("HostName", "overlays");
    d.setSetting("MQTTHost", "127.0.0.1");
    d.setSetting("MQTTPort", "1883");
    startDaemon();

    std::string reply;
    ASSERT_EQ(runCommand("Overlay Model Fill", { "Strip", "Enabled", "#00FF00" }, reply), 200);
    EXPECT_EQ(reply, "Models Filled");
    EXPECT_EQ(firstPixel("Strip"), 0x00FF00u);
    EXPECT_EQ(state("Strip"), 1);
    // The pixels above come from the model's data; this shows that they also reach the outputs, at
    // channels 769 to 771.
    ASSERT_TRUE(waitForFrame(769, { 0, 255, 0 }));
    // The first argument may list several models separated by commas. One unknown name fails the
    // command, and the reply names that one.
    ASSERT_EQ(runCommand("Overlay Model State", { "Strip,Nope", "Disabled" }, reply), 500);
    EXPECT_EQ(reply, "No model found: Nope");
    // The GET form takes its arguments as further path segments after the command, without a body.
    EXPECT_EQ(d.http("GET", "/command/Overlay%20Model%20Clear/Strip", reply), 200);
    EXPECT_EQ(reply, "Models Cleared");

    // The command socket triggers presets that hold the commands.
    EXPECT_EQ(d.command("t,StripBlue"), "2,1,Command Preset Triggered,1,,,,,,,,,\n");
    // Polled, because the socket's reply only says that the preset was triggered, not that its
    // command has been carried out.
    EXPECT_TRUE(zuvtest::waitFor([&] { return firstPixel("Strip") == 0x0000FFu; }, 20s));
    EXPECT_EQ(d.command("t,StripClear"), "2,1,Command Preset Triggered,1,,,,,,,,,\n");
    EXPECT_TRUE(zuvtest::waitFor([&] { return firstPixel("Strip") == 0; }, 20s));

    zuvtest::MosquittoBroker::Options options;
    options.port = 1883;
    options.namespaceOf = d.pid();
    zuvtest::MosquittoBroker broker(options);
    ASSERT_TRUE(broker.start()) << broker.log();
    // Messages published before the daemon is connected could be lost, so the test waits for its
    // status to say so.
    ASSERT_TRUE(zuvtest::waitFor([&] { return parseJson(get("/zuvd/status"))["MQTT"]["connected"].asBool(); }, 30s));
    ASSERT_TRUE(zuvtest::MqttPublish(
        broker, BASE + "/set/command",
        R"({"command":"Overlay Model Effect","args":["Strip","Enabled","Color Fade","#FF0000","0","0"]})"));
    // With both fade times at 0 the colour is there at full strength, so polling can find plain
    // red.
    EXPECT_TRUE(zuvtest::waitFor([&] { return firstPixel("Strip") == 0xFF0000u; }, 20s));
    // In the topic form the command and its arguments are topic levels, the spaces stay as they
    // are and the payload is empty.
    ASSERT_TRUE(zuvtest::MqttPublish(broker, BASE + "/set/command/Overlay Model Clear/Strip", ""));
    EXPECT_TRUE(zuvtest::waitFor([&] { return firstPixel("Strip") == 0; }, 20s));
    // Here the colour follows the model directly, without the state that the HTTP call above
    // passes between them. It may also be a name: grey is 0x808080.
    ASSERT_TRUE(zuvtest::MqttPublish(broker, BASE + "/set/command/Overlay Model Fill/Strip/grey", ""));
    EXPECT_TRUE(zuvtest::waitFor([&] { return firstPixel("Strip") == 0x808080u; }, 20s));
    EXPECT_TRUE(d.running());
}

// Draws a text, saves the model as an image and judges that image with another program. The checks
// allow some room, since the exact shapes depend on the font rendering.
TEST_F(OverlayHttpDaemon, TextSavedAsPngShowsTheMessage) {
    startDaemon();
    std::string answer;
    ASSERT_EQ(d.http("PUT", "/overlays/model/Matrix/text", answer,
                     R"({"Message":"Hello","Color":"#FFFFFF","Font":"DejaVuSans","FontSize":8,"AntiAlias":false,)"
                     R"("Position":"Center","PixelsPerSecond":10,"AutoEnable":false})"),
              200);
    EXPECT_EQ(answer, OK_BODY);
    ASSERT_EQ(d.http("PUT", "/overlays/model/Matrix/save", answer, R"({"File":"text.png"})"), 200) << answer;

    const std::string png = d.mediaDir() + "/images/text.png";
    int status = -1;
    EXPECT_EQ(zuvtest::runProgram({ "gm", "identify", "-format", "%m %wx%h", png }, &status), "PNG 32x8\n");
    // Raw output has three bytes for each pixel, row by row and without a header, hence the 32 * 8
    // * 3 = 768 bytes expected below.
    const std::string rgb = zuvtest::runProgram({ "gm", "convert", png, "rgb:-" }, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(rgb.size(), 32u * 8 * 3);
    // The lit pixels' bounding box: the text, near the middle.
    int left = 32, right = -1, top = 8, bottom = -1;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 32; ++x) {
            // The text is white, so the red byte alone tells lit from dark. Pixel 2,1 has its red
            // at byte (32 + 2) * 3 = 102.
            if (rgb[(y * 32 + x) * 3] != 0) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    ASSERT_GE(right, left) << "nothing lit";
    EXPECT_GE(right - left, 8);
    // In columns 0 to 31 a centred box has left + right = 31. The sum is twice the centre, so a
    // difference below 8 allows the text to sit just under 4 pixels off the middle.
    EXPECT_LT(std::abs((left + right) - 31), 8) << left << ".." << right;
    EXPECT_GE(bottom - top, 3);
}

// Runs two effects one after the other on "Strip" and judges each on the recorded frames from its
// own starting index. The second part needs the first to have left the outputs dark.
TEST_F(OverlayHttpDaemon, BarsAndColourFadeChangeTheModelOverTime) {
    startDaemon();
    std::string reply;
    // Both effects are judged on the frames the outputs were sent, which the
    // daemon's own output thread records as the effect runs: a poller here,
    // starved on a busy machine, would miss colours and the fade's short peak.
    // Left: the colours move towards column 0, red, green, blue, white.
    const size_t barsFrom = zuvtest::ReadRecordedFrames(frames).size();
    ASSERT_EQ(runCommand("Overlay Model Effect",
                         { "Strip", "Enabled", "Bars", "Left", "3000", "1", "1", "4", "#FF0000", "#00FF00", "#0000FF",
                           "#FFFFFF" },
                         reply),
              200);
    EXPECT_EQ(reply, "Model Effect Started");
    ASSERT_TRUE(waitForEffectEnd("Strip"));
    // Black frames are those sent while the model was dark, before the
    // effect and after it.
    std::vector<uint32_t> seen;
    // Drops black and folds repeats, so frames of black, red, red, green, green become red, green.
    // How many frames each colour lasted does not matter, only their order.
    for (uint32_t first : sentFirstPixels(barsFrom)) {
        if (first != 0 && (seen.empty() || seen.back() != first)) {
            seen.push_back(first);
        }
    }
    // Column 0 went through the colours in order, each shown for a while;
    // the effect ends where it began (the model may go dark before that
    // last picture is sent).
    const std::vector<uint32_t> order = { 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0xFF0000 };
    // Adds the closing red if exactly four colours were seen. The comparison still checks those
    // four, so a missing or misplaced colour fails as before.
    if (seen.size() == order.size() - 1) {
        seen.push_back(0xFF0000);
    }
    EXPECT_EQ(seen, order);
    // The last picture stays in the model's data after the effect has ended, one colour for each
    // of the four pixels, even though the model is disabled.
    EXPECT_EQ(pixels("Strip"), (std::vector<uint32_t>{ 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF }));
    EXPECT_EQ(state("Strip"), 0);

    // Colour fade: red rises from black, peaks, falls, and the model is
    // disabled. Judged from a dark frame on: the bars' last picture can
    // still be on its way to the outputs when the model says it has ended.
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            const auto sent = sentFirstPixels(barsFrom);
            return !sent.empty() && sent.back() == 0;
        },
        20s));
    // Taken after the wait for a dark frame. Otherwise the fade's list could begin with the bars'
    // red, and "from black" would fail.
    const size_t fadeFrom = zuvtest::ReadRecordedFrames(frames).size();
    ASSERT_EQ(
        runCommand("Overlay Model Effect", { "Strip", "Enabled", "Color Fade", "#FF0000", "1500", "1500" }, reply),
        200);
    ASSERT_TRUE(waitForEffectEnd("Strip"));
    std::vector<int> reds;
    std::string shown;
    for (uint32_t first : sentFirstPixels(fadeFrom)) {
        // Shifting right by 16 leaves the red part of 0xRRGGBB; the fade uses pure red, so that is
        // its brightness.
        reds.push_back((int)(first >> 16));
        shown += std::to_string(reds.back()) + " ";
    }
    // An assertion, because the iterator to the peak is dereferenced below and an empty list has
    // none. Too few frames would also say little about a gradual fade.
    ASSERT_GE(reds.size(), 6u) << shown;
    // Returns the first of equal maxima. A peak held for several frames therefore belongs to the
    // falling half, where equal neighbours still count as sorted: 0, 90, 250, 250, 80, 0 splits
    // before the first 250.
    const auto peak = std::max_element(reds.begin(), reds.end());
    EXPECT_GT(*peak, 200) << shown;
    EXPECT_LT(reds.front(), 10) << "from black: " << shown;
    EXPECT_TRUE(std::is_sorted(reds.begin(), peak)) << "rising: " << shown;
    EXPECT_TRUE(std::is_sorted(peak, reds.end(), std::greater<int>())) << "falling: " << shown;
    // Each half needs a value between 10 and 200. Being sorted alone would also accept a jump from
    // 0 straight to full red.
    EXPECT_TRUE(std::any_of(reds.begin(), peak, [](int r) { return r > 10 && r < 200; })) << "gradually: " << shown;
    EXPECT_TRUE(std::any_of(peak, reds.end(), [](int r) { return r > 10 && r < 200; })) << "gradually: " << shown;
    // Unlike the bars, the fade leaves the model's data black.
    EXPECT_EQ(firstPixel("Strip"), 0u);
    EXPECT_EQ(state("Strip"), 0);
}

// Starts an engine effect twice, first with too few arguments and then with all of them, and
// watches the model's data instead of the outputs.
TEST_F(OverlayHttpDaemon, EngineEffectDrawsOnTheModelAtOnce) {
    startDaemon();
    std::string reply;
    // Too few values for the effect's arguments: refused, nothing runs.
    ASSERT_EQ(
        runCommand("Overlay Model Effect", { "Matrix", "Enabled", "WLED - Rainbow Flow", "Horizontal", "128" }, reply),
        500);
    EXPECT_EQ(reply, "Could not start effect: WLED - Rainbow Flow");
    EXPECT_FALSE(parseJson(get("/overlays/model/Matrix"))["effectRunning"].asBool());

    const std::vector<uint32_t> black(32 * 8, 0);
    // The picture the next wait compares with. It must really be black here, or that wait would
    // succeed before the effect has drawn; it also shows that the refused call drew nothing.
    ASSERT_EQ(pixels("Matrix"), black);
    ASSERT_EQ(runCommand("Overlay Model Effect",
                         { "Matrix", "Enabled", "WLED - Rainbow Flow", "Horizontal", "128", "200", "64", "Default",
                           "#FF0000", "#0000FF", "#000000" },
                         reply),
              200)
        << reply;
    EXPECT_EQ(reply, "Model Effect Started");
    // The first engine frame is due 25 ms after the start; the deadline is generous so a
    // loaded machine does not fail the test (latency is not what this test measures).
    std::vector<uint32_t> first;
    // The lambda stores each poll in first, so after the wait it holds the first picture seen that
    // was not black. The next check waits for a picture that differs from that one, which a single
    // still image would not give.
    EXPECT_TRUE(zuvtest::waitFor([&] {
        first = pixels("Matrix");
        return first != black;
    })) << "the model's data did not change";
    // And it flows on.
    EXPECT_TRUE(zuvtest::waitFor([&] { return pixels("Matrix") != first; }, 10s));
    // Asked while the effect is still running, so its name is there and the model is still
    // enabled.
    const Json::Value model = parseJson(get("/overlays/model/Matrix"));
    EXPECT_EQ(model["effectName"].asString(), "WLED - Rainbow Flow");
    EXPECT_EQ(model["isActive"].asInt(), 1);
}
