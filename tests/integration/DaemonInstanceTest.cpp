// One zuvd per installation: a second one, started beside a running daemon
// (in its namespaces, with its /run/zuvd and /dev/shm), is refused before it
// touches what the first one shares.
#include <string>

#include <gtest/gtest.h>

#include "integration/DaemonHarness.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

TEST(DaemonInstance, ASecondDaemonIsRefusedAndTheFirstKeepsItsSocketAndModels) {
    DaemonHarness d;
    // Gives the first daemon a model, so that /dev/shm holds a block with "Demo" in its name to
    // compare later.
    zuvtest::writeFile(d.mediaDir() + "/config/model-overlays.json",
                       R"({"models": [{"Name": "Demo", "Type": "Channel", "StartChannel": 1, "ChannelCount": 150,)"
                       R"( "StringCount": 5, "StrandsPerString": 1, "Orientation": "horizontal",)"
                       R"( "StartCorner": "TL"}]})");
    d.start({ "-f" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    // Inode numbers, not just names: a socket or block removed and made again under the same name
    // would normally show a different number.
    const std::string socket = d.runBeside({ "stat", "-c", "%i", "/run/zuvd/ZUVD" });
    const std::string blocks = d.runBeside({ "ls", "-i", "/dev/shm" });
    // Without these two checks, empty results before and after would compare equal and prove
    // nothing.
    ASSERT_FALSE(socket.empty());
    ASSERT_NE(blocks.find("Demo"), std::string::npos) << blocks;

    int status = -1;
    // The shell takes the path after its script as $0. It folds standard error into the output, as
    // runBeside returns standard output only, and exec makes the exit status the second daemon's
    // own.
    const std::string second =
        d.runBeside({ "sh", "-c", "exec \"$0\" -f 2>&1", zuvtest::buildDir() + "/src/zuvd" }, &status);
    EXPECT_EQ(status, 1) << second;
    EXPECT_NE(second.find("Another zuvd is running already (process " + std::to_string(d.pid()) +
                          ", holding /run/zuvd/zuvd.lock)"),
              std::string::npos)
        << second;

    EXPECT_EQ(d.runBeside({ "stat", "-c", "%i", "/run/zuvd/ZUVD" }), socket);
    EXPECT_EQ(d.runBeside({ "ls", "-i", "/dev/shm" }), blocks);
    EXPECT_EQ(d.command("GetTestMode"), "{ \"enabled\": 0 }\n") << "the first daemon still answers on its socket";
    EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
}
