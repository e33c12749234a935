// The daemon's HTTP API on its port against what else would listen there: a
// preview output configured on the same port is refused and the API keeps
// the port; when another program holds the port the daemon plays on without
// its API and says so in the warnings that reach the user without it.
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "support/ChildProcess.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;

TEST(ApiPort, APreviewOnTheApiPortIsRefusedAndTheApiAnswers) {
    DaemonHarness d;
    zuvtest::writeFile(d.mediaDir() + "/config/virtualdisplaymap", "10,10\n1,1,0,3,RGB\n");
    zuvtest::writeFile(d.mediaDir() + "/config/co-other.json",
                       R"({"channelOutputs":[{"type":"HTTPVirtualDisplay","enabled":1,"startChannel":1,)"
                       R"("channelCount":3,"port":32322}]})");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();

    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    const Json::Value warnings = parseJson(body);
    ASSERT_TRUE(warnings.isArray()) << body;
    bool named = false;
    for (const Json::Value& w : warnings) {
        named = named || w.asString() == "HTTPVirtualDisplay output in " + d.mediaDir() +
                                             "/config/co-other.json: port 32322 is the port of the daemon's HTTP "
                                             "API - preview not started";
    }
    EXPECT_TRUE(named) << body;
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
}

TEST(ApiPort, AnApiPortHeldByAnotherProgramIsAWarning) {
    zuvtest::NamespaceLan lan{ 64, "apiport" };
    ASSERT_TRUE(lan.ok());
    DaemonHarness d;
    const std::string ready = d.mediaDir() + "/holder-ready";
    zuvtest::ChildProcess holder({ "ip", "netns", "exec", lan.hub(), "python3", "-c",
                                   "import signal, socket, sys\n"
                                   "s = socket.socket()\n"
                                   "s.bind(('0.0.0.0', 32322))\n"
                                   "s.listen()\n"
                                   "open(sys.argv[1], 'w').write('ready')\n"
                                   "signal.pause()\n",
                                   ready },
                                 d.mediaDir() + "/holder.log");
    ASSERT_TRUE(zuvtest::waitFor([&] { return zuvtest::readFile(ready) == "ready"; }, std::chrono::seconds(30)))
        << zuvtest::readFile(d.mediaDir() + "/holder.log");
    d.setNetNamespace(lan.hub());
    d.start({ "-f" });

    // Without the API the warning is in the warnings file (the web
    // interface shows it) and goes out over MQTT.
    std::string file;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            file = zuvtest::readFile(d.wwwDir() + "/warnings.json");
            return file.find("Could not start the API server on port 32322") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << file << d.output() << d.errors();
    EXPECT_NE(file.find("Address already in use"), std::string::npos) << file;
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
}
