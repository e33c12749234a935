// The overlay-model tool against a running zuvd in its namespaces (states,
// fills and pixels through shared memory, read back over HTTP), and against
// a Python stand-in on the API port for the exact requests it sends. The
// test binary has a network namespace of its own, so the stand-in can take
// the daemon's port on its loopback.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

std::string zuvmmPath() {
    return zuvtest::buildDir() + "/src/zuvmm";
}

// Renders arguments for failure messages only: { "-m", "Tree" } gives " '-m' 'Tree'". Quotes
// inside an argument are not escaped, so the result is not fit for a shell.
std::string quoted(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        line += " '" + a + "'";
    }
    return line;
}

// "Tree": 10 pixels on channels 1-30; "Wide": 2 pixels of 4 channels.
const char* MODELS = R"({"models":[
    {"Name":"Tree","Type":"Channel","StartChannel":1,"ChannelCount":30,"StringCount":1,
     "StrandsPerString":1,"Orientation":"horizontal","StartCorner":"TL"},
    {"Name":"Wide","Type":"Channel","StartChannel":31,"ChannelCount":8,"StringCount":1,
     "StrandsPerString":1,"Orientation":"horizontal","StartCorner":"TL","ChannelCountPerNode":4}]})";

// Compared as the tool's whole output, so the spacing and the final newline count.
const char* STATUS_OK = "Response: { \"Status\": \"OK\", \"Message\": \"\"}\n";

// One daemon serves the whole suite, and a model's state and pixels outlive the test that set
// them. A test that switches a model on therefore switches it off again, as
// ShowsAModelAndSetsItsState expects to find Tree idle.
class ZuvmmDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_daemon = new DaemonHarness();
        // The models have to be in the config directory before start(), so that the daemon finds
        // them as it comes up.
        zuvtest::writeFile(s_daemon->mediaDir() + "/config/model-overlays.json", MODELS);
        s_daemon->start({ "-f" });
        // The result is only stored here; SetUp() turns a false into a failure of each test, with
        // the daemon's output attached.
        s_started = s_daemon->waitForHttp();
    }
    static void TearDownTestSuite() {
        delete s_daemon;
        s_daemon = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << d.output() << d.errors(); }

    // Runs the tool beside the daemon, with its own path as argv[0]. The exit status is stored
    // only if the caller passes a pointer.
    static std::string zuvmm(const std::vector<std::string>& args, int* status = nullptr) {
        std::vector<std::string> argv = { zuvmmPath() };
        argv.insert(argv.end(), args.begin(), args.end());
        return s_daemon->runBeside(argv, status);
    }
    // Reads the daemon's view over HTTP, not through the tool, so that the tool's effect is
    // checked independently. The suffix is appended as it stands: "Tree" with "/data" asks for
    // /overlays/model/Tree/data.
    Json::Value model(const std::string& name, const std::string& what = "") {
        std::string body;
        d.http("GET", "/overlays/model/" + name + what, body);
        return zuvtest::parseJson(body);
    }
    std::vector<int> pixels(const std::string& name) {
        std::vector<int> values;
        // The document needs a name of its own: looping over model(...)["data"] directly would
        // leave a reference into a destroyed temporary. A reply without "data" yields an empty
        // vector, which matches none of the expected pixel lists.
        const Json::Value doc = model(name, "/data");
        for (const Json::Value& v : doc["data"]) {
            values.push_back(v.asInt());
        }
        return values;
    }

    static DaemonHarness* s_daemon;
    static bool s_started;
    // Bound when the fixture object is built, which googletest does after SetUpTestSuite(), so the
    // pointer is already set.
    DaemonHarness& d = *s_daemon;
};

DaemonHarness* ZuvmmDaemon::s_daemon = nullptr;
bool ZuvmmDaemon::s_started = false;

TEST_F(ZuvmmDaemon, ShowsAModelAndSetsItsState) {
    EXPECT_EQ(zuvmm({ "-m", "Tree" }), "Block Name: Tree\n"
                                       "Channels  : 1-30 (30 channels)\n"
                                       "String Cnt: 1\n"
                                       "Strand Cnt: 1\n"
                                       "Layout    : 10x1\n"
                                       "Status    : Idle\n"
                                       "Effect running : No\n");
    // "off" comes last so that Tree is idle again for the tests that follow.
    const struct {
        const char* mode;
        int state;
        const char* shown;
    } cases[] = {
        { "transparentrgb", 3, "Active (Transparent RGB)" },
        { "transparent", 2, "Active (Transparent)" },
        { "on", 1, "Active" },
        { "off", 0, "Idle" },
    };
    for (const auto& c : cases) {
        // Starts at -1 so that a status that was never filled in cannot pass for a successful
        // exit.
        int status = -1;
        EXPECT_EQ(zuvmm({ "--mapname", "Tree", "--overlaymode", c.mode }, &status), STATUS_OK);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(model("Tree")["isActive"].asInt(), c.state) << c.mode;
        // The newline closes the match: without it, "Active" would also be found in "Active
        // (Transparent)".
        EXPECT_NE(zuvmm({ "-m", "Tree" }).find(std::string("Status    : ") + c.shown + "\n"), std::string::npos);
    }
}

TEST_F(ZuvmmDaemon, FillsAModel) {
    EXPECT_EQ(zuvmm({ "-m", "Tree", "-s", "77" }), STATUS_OK);
    // Parentheses matter: 30 pixels of value 77, where braces would make a list of two numbers.
    // The fill is read back at once, with no wait as for a file load.
    EXPECT_EQ(pixels("Tree"), std::vector<int>(30, 77));
    // Zero is a value, not "no value".
    EXPECT_EQ(zuvmm({ "-m", "Tree", "-s", "0" }), STATUS_OK);
    EXPECT_EQ(pixels("Tree"), std::vector<int>(30, 0));
}

// The file goes into the model's shared overlay buffer, which the daemon
// takes at its next output frame.
TEST_F(ZuvmmDaemon, LoadsAFileThroughSharedMemory) {
    ASSERT_EQ(zuvmm({ "-m", "Tree", "-o", "on" }), STATUS_OK);
    std::string data;
    std::vector<int> expected;
    // Gives 1, 9, 17 up to 233: all different, so a shifted or swapped byte shows, and none zero.
    // From i = 16 on (129) the values exceed 127, so bytes read as signed would show too.
    for (int i = 0; i < 30; ++i) {
        data += (char)(i * 8 + 1);
        expected.push_back(i * 8 + 1);
    }
    const std::string file = d.mediaDir() + "/tree.bin";
    zuvtest::writeFile(file, data + "extra bytes are not read");
    EXPECT_EQ(zuvmm({ "-m", "Tree", "-f", file }), "Data imported\n");
    // The tool returns before the daemon has necessarily taken the buffer, so the pixels are
    // polled for up to ten seconds.
    EXPECT_TRUE(zuvtest::waitFor([&] { return pixels("Tree") == expected; }, std::chrono::seconds(10)));

    // Too short: nothing is written.
    zuvtest::writeFile(file, "abc");
    EXPECT_EQ(zuvmm({ "-m", "Tree", "-f", file }), "WARNING: Expected 30 bytes of data but only read 3.\n");
    EXPECT_EQ(zuvmm({ "-m", "Tree", "-f", file + ".missing" }),
              "ERROR: Input file " + file + ".missing does not exist!\n");
    EXPECT_EQ(zuvmm({ "-m", "Nobody", "-f", file }), "ERROR: Could not find model Nobody\n");
    // The three failed runs above must leave the pixels of the successful load in place.
    EXPECT_EQ(pixels("Tree"), expected);
    ASSERT_EQ(zuvmm({ "-m", "Tree", "-o", "off" }), STATUS_OK);

    // Four channels a pixel: the RGB buffer takes what fits, no more.
    ASSERT_EQ(zuvmm({ "-m", "Wide", "-o", "on" }), STATUS_OK);
    // No byte is zero, as a zero would end the literal early when it is taken as a string.
    zuvtest::writeFile(file, "\x01\x02\x03\x04\x05\x06\x07\x08");
    // 8 channels at 4 a pixel make 2 pixels, and 2 pixels of 3 bytes make a 6-byte buffer, so
    // bytes 7 and 8 are dropped. The run still counts as an import.
    EXPECT_EQ(zuvmm({ "-m", "Wide", "-f", file }),
              "WARNING: Model Wide has 8 channels, its pixel buffer 6 bytes; the rest is left out.\nData imported\n");
    EXPECT_TRUE(zuvtest::waitFor([&] { return pixels("Wide") == std::vector<int>{ 1, 2, 3, 4, 5, 6 }; },
                                 std::chrono::seconds(10)));
    ASSERT_EQ(zuvmm({ "-m", "Wide", "-o", "off" }), STATUS_OK);
}

TEST_F(ZuvmmDaemon, SetsAndDeletesRangeOverlays) {
    // Channels 40-41 lie past both models, which end at 38. The three runs set a value, delete
    // that range, then delete every range, which is what a negative value asks for.
    EXPECT_EQ(zuvmm({ "-c", "40-41", "-s", "9" }), STATUS_OK);
    EXPECT_EQ(zuvmm({ "-c", "40-41" }), STATUS_OK);
    EXPECT_EQ(zuvmm({ "-c", "40-41", "-s", "-5" }), STATUS_OK);
}

TEST_F(ZuvmmDaemon, UnknownModelAndUsage) {
    int status = -1;
    EXPECT_EQ(zuvmm({ "-m", "Nobody" }, &status), "ERROR: Could not find model Nobody\n");
    EXPECT_EQ(status, 1);
    // The help text serves as the reference below: a bad command line prints the same text but
    // exits 1 instead of 0.
    const std::string usage = zuvmm({ "-h" }, &status);
    EXPECT_EQ(status, 0);
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(usage.rfind("Usage: " + zuvmmPath() + " [OPTIONS]\n\n  Options:\n", 0), 0u) << usage;
    EXPECT_NE(usage.find("   -m MODEL -s VALUE      - Fill MODEL with VALUE for all channels\n"), std::string::npos);
    // No arguments, an option without its value and a value without a target all end in the usage
    // text. The first element is spelled out because it gives the braced list its element type.
    for (const std::vector<std::string>& args :
         { std::vector<std::string>{}, { "-t", "x" }, { "-m" }, { "-s", "5" }, { "--bogus" } }) {
        EXPECT_EQ(zuvmm(args, &status), usage) << quoted(args);
        EXPECT_EQ(status, 1) << quoted(args);
    }
    EXPECT_NE(zuvmm({ "-V" }, &status), "");
    EXPECT_EQ(status, 0);
}

// An action that did not happen (no such model or file, a request the
// daemon refused) exits 1 after its message; the others exit 0.
TEST_F(ZuvmmDaemon, ActionsThatDidNotHappenExitNonZero) {
    // Never written, so loading it into Tree fails on the file. With Nobody the same path gives
    // the model error, which shows that the model is looked up first.
    const std::string file = d.mediaDir() + "/none.bin";
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int status;
    } cases[] = {
        { { "-m", "Nobody", "-o", "on" }, "Response: Model Not found Nobody\n", 1 },
        { { "-m", "Nobody", "-s", "5" }, "Response: Model Not found Nobody\n", 1 },
        { { "-m", "Nobody", "-f", file }, "ERROR: Could not find model Nobody\n", 1 },
        { { "-m", "Tree", "-f", file }, "ERROR: Input file " + file + " does not exist!\n", 1 },
        { { "-c", "x-3", "-s", "5" }, "Response: Invalid range x-3\n", 1 },
        { { "-m", "Tree", "-s", "5" }, STATUS_OK, 0 },
        { { "-c", "40-41", "-s", "300" }, STATUS_OK, 0 }, // the tool sends 255
        { { "-c", "40-41" }, STATUS_OK, 0 },
    };
    for (const auto& c : cases) {
        int status = -1;
        EXPECT_EQ(zuvmm(c.args, &status), c.output) << quoted(c.args);
        EXPECT_EQ(status, c.status) << quoted(c.args);
    }
}

// The stand-in answers every request with the request itself, which the
// tool prints after "Response: ". One stand-in serves a whole list of runs
// of the tool: their outputs come back as a JSON array.
const char* ECHO_API = R"PY(
import json, subprocess, sys, threading
sys.path.insert(0, sys.argv[1])
import http_peer
server = http_peer.Server(("127.0.0.1", 32322), http_peer.Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
with open(sys.argv[3]) as f:
    runs = json.load(f)
print(json.dumps([subprocess.run([sys.argv[2]] + args, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout.decode() for args in runs]))
)PY";

class ZuvmmRequests : public ::testing::Test {
protected:
    void SetUp() override { zuvtest::writeFile(script.file("api.py"), ECHO_API); }
    // Returns one output per run, in the order given. The arguments travel in a JSON file and
    // reach the tool as a list, so they need no shell quoting.
    std::vector<std::string> zuvmm(const std::vector<std::vector<std::string>>& runs) {
        Json::Value list(Json::arrayValue);
        for (const auto& args : runs) {
            Json::Value a(Json::arrayValue);
            for (const std::string& arg : args) {
                a.append(arg);
            }
            list.append(a);
        }
        zuvtest::writeFile(script.file("runs.json"), Json::writeString(Json::StreamWriterBuilder(), list));
        // The order of the arguments is what the script reads from sys.argv: the directory of
        // http_peer, the tool, then the list of runs.
        const Json::Value outputs = zuvtest::parseJson(
            zuvtest::CommandOutput("python3 " + script.file("api.py") + " " + zuvtest::sourceDir() + "/tests/support " +
                                   zuvmmPath() + " " + script.file("runs.json")));
        std::vector<std::string> result;
        for (const Json::Value& o : outputs) {
            result.push_back(o.asString());
        }
        return result;
    }
    zuvtest::TempDir script;
};

TEST_F(ZuvmmRequests, BodiesAreExactlyTheDocumentedTexts) {
    // Several options in one run show which one wins: a valid mode goes before a file or a fill,
    // and an unknown mode neither replaces an earlier valid one nor stops a fill. A model fill
    // sends 300 unchanged, while a range caps it at 255; a range without a value is deleted, and a
    // negative value deletes all ranges.
    const struct {
        std::vector<std::string> args;
        const char* path;
        const char* body;
    } cases[] = {
        { { "-m", "Tree", "-o", "transparentrgb" }, "/overlays/model/Tree/state", R"({"State": 3})" },
        { { "-m", "Tree", "-o", "on", "-f", "data.bin" }, "/overlays/model/Tree/state", R"({"State": 1})" },
        { { "-m", "Tree", "-s", "0" }, "/overlays/model/Tree/fill", R"({ "Value": 0 })" },
        { { "-o", "off", "-s", "12", "-o", "sideways", "-m", "Tree" },
          "/overlays/model/Tree/state",
          R"({"State": 0})" },
        { { "-m", "Tree", "-o", "sideways", "-s", "300" }, "/overlays/model/Tree/fill", R"({ "Value": 300 })" },
        { { "-c", "1-10", "-s", "300" }, "/overlays/range/1-10", R"({"Value": 255})" },
        { { "--channel", "5", "--setvalue", "17" }, "/overlays/range/5", R"({"Value": 17})" },
        { { "-c", "1-10" }, "/overlays/range/1-10", R"({"delete": true})" },
        { { "-c", "1-10", "-s", "-2" }, "/overlays/range", R"({"deleteAll": true})" },
    };
    std::vector<std::vector<std::string>> runs;
    for (const auto& c : cases) {
        runs.push_back(c.args);
    }
    const std::vector<std::string> outputs = zuvmm(runs);
    // Stops here if the script failed or lost a run, since the loop below indexes outputs and
    // cases by the same number.
    ASSERT_EQ(outputs.size(), runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        const std::string& out = outputs[i];
        SCOPED_TRACE(quoted(c.args));
        ASSERT_EQ(out.rfind("Response: ", 0), 0u) << out;
        // 10 is the length of "Response: "; what follows is the echoed request as JSON.
        const Json::Value request = zuvtest::parseJson(out.substr(10));
        EXPECT_EQ(request["method"].asString(), "PUT");
        EXPECT_EQ(request["path"].asString(), c.path);
        // The body is compared as text, not as parsed JSON, so the differing spaces in the state
        // and fill bodies are part of the check.
        EXPECT_EQ(request["body"].asString(), c.body);
    }
}

// Nothing answers on the API port of this namespace: nothing happened, so
// the tool exits 1 and says why.
TEST_F(ZuvmmRequests, DaemonNotRunning) {
    int status = -1;
    // With no answer, showing a model ends in the same message as an unknown model; the reason
    // goes to stderr, which is dropped here and checked below.
    EXPECT_EQ(zuvtest::CommandOutput(zuvmmPath() + " -m Tree 2>/dev/null", &status),
              "ERROR: Could not find model Tree\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(zuvtest::CommandOutput(zuvmmPath() + " -m Tree -o on 2>/dev/null", &status), "Response: \n");
    EXPECT_EQ(status, 1);
    // The order of the redirections matters: stderr is first pointed at the captured output, then
    // stdout is discarded. The other way round, both would be lost.
    const std::string errors = zuvtest::CommandOutput(zuvmmPath() + " -m Tree -o on 2>&1 >/dev/null");
    EXPECT_NE(errors.find("zuvmm: zuvd did not answer on http://127.0.0.1:32322\n"), std::string::npos) << errors;
}

} // namespace
