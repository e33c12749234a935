// Telling controllers apart by the page they serve and, for some kinds, the
// one document fetched from them afterwards (served here by a Python peer
// from a directory the test fills).
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "MultiSync.h"
#include "NetworkController.h"
#include "support/HttpPeer.h"
#include "support/TestSupport.h"

namespace {

// Fixture whose page directory and peer are shared by the whole suite. Documents written by one
// test are therefore still served in the next, so a test that needs a document changed or absent
// has to overwrite or remove it itself.
class ControllerDetection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pages = new zuvtest::TempDir();
        s_peer = new zuvtest::HttpPeer("tests/support/page_peer.py", { s_pages->path() });
    }
    static void TearDownTestSuite() {
        // The peer goes first, since it serves from the directory that is deleted after it.
        delete s_peer;
        delete s_pages;
    }

    // A document the device serves at the path.
    void serve(const std::string& path, const std::string& contents) {
        // The path starts with a slash and is joined to the directory as text. Creating the parent
        // first lets a nested path such as /api/system/info work without preparation.
        std::filesystem::create_directories(std::filesystem::path(s_pages->path() + path).parent_path());
        zuvtest::writeFile(s_pages->path() + path, contents);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(s_peer->port()); }
    // Runs the detectors on a page given as text. The address is that of the shared peer, so a
    // follow-up document a detector asks for comes from the files put there by serve().
    std::unique_ptr<NetworkController> detect(const std::string& page) {
        return NetworkController::DetectControllerViaHTML(address(), page);
    }

    static zuvtest::TempDir* s_pages;
    static zuvtest::HttpPeer* s_peer;
};
zuvtest::TempDir* ControllerDetection::s_pages = nullptr;
zuvtest::HttpPeer* ControllerDetection::s_peer = nullptr;

} // namespace

TEST_F(ControllerDetection, PagesWithoutFollowUpsAndTheOrderOfDetectors) {
    const struct {
        const char* page;
        int type; // 0: nothing detected
        const char* typeText;
        const char* version;
        // The parts of a version are whole numbers, not a decimal fraction: 4.07 gives 4 and 7,
        // and 5.045 gives 5 and 45. A version of "Unknown" leaves both at zero.
        uint32_t major, minor;
    } cases[] = {
        { "<h1>Controller Model E682</h1><tr><th>Firmware Version:</th></td><td>4.07</td>", 0xFF, "E682", "4.07", 4,
          7 },
        { "Controller Model E6804 Firmware Version:</th></td><td></td><td>5.045</td>", 0xFF, "E6804", "5.045", 5, 45 },
        { "Controller Model E682 and no firmware line", 0, "", "", 0, 0 },
        { "AlphaPix Flex ... Currently Installed Firmware Version:  3.12", 0xFE, "Flex", "3.12", 3, 12 },
        { "16 Port Ethernet to SPI Controller Currently Installed Firmware Version:  1.5", 0xFE, "16", "1.5", 1, 5 },
        { "AlphaPix 4 without firmware <title>HinksPix Config</title>", 0xFD, "HinksPix", "Unknown", 0, 0 },
        { "HinksPix Config and WLED UI", 0xFD, "HinksPix", "Unknown", 0, 0 },
        { "DIYLEDExpress E1.31 Bridge Configuration Page Firmware Rev: 2.30", 0xFC, "E1.31 Bridge", "2.30", 2, 30 },
        { "DIYLEDExpress E1.31 Bridge Configuration Page", 0, "", "", 0, 0 },
        { "<html><body>a printer</body></html>", 0, "", "", 0, 0 },
        { "", 0, "", "", 0, 0 },
    };
    for (const auto& c : cases) {
        auto nc = detect(c.page);
        // Rows of type 0 end here, because there is no controller whose fields could be compared.
        if (!c.type) {
            EXPECT_FALSE(nc) << c.page;
            continue;
        }
        ASSERT_TRUE(nc) << c.page;
        EXPECT_EQ(nc->typeId, c.type) << c.page;
        EXPECT_EQ(nc->typeStr, c.typeText) << c.page;
        EXPECT_EQ(nc->version, c.version) << c.page;
        EXPECT_EQ(nc->majorVersion, c.major) << c.page;
        EXPECT_EQ(nc->minorVersion, c.minor) << c.page;
        EXPECT_EQ(nc->systemMode, 1) << c.page;
        // None of these pages yields a host name, so the address that was probed stands in for it.
        EXPECT_EQ(nc->hostname, address()) << c.page;
    }
}

// The page only marks the device as this kind; the product number in /status.xml chooses the type.
// Product 1 gives 0x81 and 130 gives 0x90, while 140 also needs the np value: 48 gives 0x89, 16
// gives 0x88, and with 24 the number 140 itself is kept as the type.
TEST_F(ControllerDetection, VortanProductNumbersGiveTypeCodes) {
    // Name and version in the page count only for the product 1 row, which expects "Garage" and
    // "2.01" although its status document holds other values. The remaining rows expect the values
    // of the status document.
    const std::string page = "<link href=\"css/vortan.css\"><td>Name:</td><td class=\"v\">Garage</td>"
                             "<td>SW Version:</td><td class=\"v\">Garage - 2.01</td>";
    const struct {
        const char* status;
        int type;
        const char* host;
        const char* version;
        uint32_t major, minor;
    } cases[] = {
        { "<r><p>1</p><fv>9.9</fv><n>ignored</n></r>", 0x81, "Garage", "2.01", 0, 0 },
        { "<r><p>130</p><fv>3.4</fv><n>yard</n></r>", 0x90, "yard", "3.4", 3, 4 },
        { "<r><p>140</p><np>48</np><fv>Q4 6.1</fv><n>roof</n></r>", 0x89, "roof", "Q4 6.1", 6, 0 },
        { "<r><p>140</p><np>16</np><fv>B4</fv><n>roof</n></r>", 0x88, "roof", "B4", 0, 0 },
        { "<r><p>140</p><np>24</np><fv>1.2</fv><n>odd</n></r>", 140, "odd", "1.2", 1, 2 },
    };
    for (const auto& c : cases) {
        serve("/status.xml", c.status);
        auto nc = detect(page);
        ASSERT_TRUE(nc) << c.status;
        EXPECT_EQ(nc->typeId, c.type) << c.status;
        // The expected text comes from the type table, so a renamed type needs no change here. The
        // cast to uint8_t keeps the code within one byte.
        EXPECT_EQ(nc->typeStr, MultiSync::GetTypeString((MultiSyncSystemType)(uint8_t)c.type, false));
        EXPECT_EQ(nc->hostname, c.host) << c.status;
        EXPECT_EQ(nc->version, c.version) << c.status;
        EXPECT_EQ(nc->majorVersion, c.major) << c.status;
        EXPECT_EQ(nc->minorVersion, c.minor) << c.status;
        EXPECT_EQ(nc->vendor, "Vortan");
    }
    // A page that matches is not enough: without a product number in the status document nothing
    // is detected.
    serve("/status.xml", "<r>no product</r>");
    EXPECT_FALSE(detect(page));
}

TEST_F(ControllerDetection, FollowUpDocumentsOfPlayersAndOtherFirmware) {
    // The Variant selects the type, here "Pi 4" to 0x0D, and the mode "master" becomes 2. There is
    // no multisync member, yet the flag is expected to be set.
    serve("/api/system/info", R"({"HostName":"stage-left","Version":"7.2","Variant":"Pi 4","Mode":"master",
        "majorVersion":7,"minorVersion":2,"uuid":"U-1","channelRanges":"0-99"})");
    auto nc = detect("<title>Vortan Player - ZUV</title>");
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->typeId, 0x0D);
    EXPECT_EQ(nc->typeStr, "Raspberry Pi 4");
    EXPECT_EQ(nc->hostname, "stage-left");
    EXPECT_EQ(nc->systemMode, 2);
    EXPECT_TRUE(nc->multiSync);
    EXPECT_EQ(nc->majorVersion, 7u);
    EXPECT_EQ(nc->uuid, "U-1");
    EXPECT_EQ(nc->ranges, "0-99");

    // Members of the wrong JSON type must not break detection: a text as majorVersion reads as 0
    // and an object as uuid reads as empty. An explicit multisync of false now clears the flag.
    serve("/api/system/info", R"({"HostName":"stage-left","Variant":"Debian","Mode":"master","multisync":false,
        "majorVersion":"x","uuid":{"a":1}})");
    nc = detect("<title>Vortan Player - ZUV</title>");
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->typeId, 0x01);
    EXPECT_EQ(nc->typeStr, "Debian");
    EXPECT_FALSE(nc->multiSync);
    EXPECT_EQ(nc->majorVersion, 0u);
    EXPECT_EQ(nc->uuid, "");

    // The minor number is expected only from the three-part version: 0.14.0 gives 0 and 14, while
    // 3.5 gives 3 and 0.
    const struct {
        const char* ver;
        uint32_t major, minor;
    } wled[] = { { "0.14.0", 0, 14 }, { "12", 12, 0 }, { "3.5", 3, 0 } };
    for (const auto& w : wled) {
        serve("/json/info", std::string(R"({"ver":")") + w.ver + R"(","arch":"esp32"})");
        nc = detect("<title>WLED UI</title>");
        ASSERT_TRUE(nc);
        EXPECT_EQ(nc->typeId, 0xFB);
        EXPECT_EQ(nc->typeStr, "esp32");
        EXPECT_EQ(nc->majorVersion, w.major) << w.ver;
        EXPECT_EQ(nc->minorVersion, w.minor) << w.ver;
    }

    serve("/conf", R"({"network":{"hostname":"pixelstick"}})");
    nc = detect("<script src=\"esps.js\"></script>");
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->typeId, 0xC2);
    EXPECT_EQ(nc->hostname, "pixelstick");
    // An empty host name rejects the device, whereas a document that is not JSON, tried next,
    // still detects it and leaves the address as its name.
    serve("/conf", R"({"network":{"hostname":""}})");
    EXPECT_FALSE(detect("<script src=\"esps.js\"></script>")) << "an ESPixelStick needs its host name";
    serve("/conf", "not json at all");
    nc = detect("<script src=\"esps.js\"></script>");
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->hostname, address());
}

TEST_F(ControllerDetection, AMissingFollowUpFallsThroughToLaterDetectors) {
    // An earlier test may have left this document behind. Removing a file that does not exist is
    // no error, so the test also runs alone.
    std::filesystem::remove(s_pages->path() + "/json/info");
    EXPECT_FALSE(detect("WLED UI"));
    // The page carries two markers. With the WLED document gone, that detector gives up and the
    // HinksPix one still gets its turn.
    auto nc = detect("WLED UI HinksPix Config");
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->typeId, 0xFD);
}

// A device can answer with a page of any length. Long runs after (or before)
// the markers the detectors look for must end in a plain answer, never in an
// expression that walks the whole run.
TEST_F(ControllerDetection, HostilePagesOfLongRunsAreAnsweredPlainly) {
    // Keeps a status document of an earlier test from answering for the last two rows, which
    // expect no detection.
    std::filesystem::remove(s_pages->path() + "/status.xml");
    const std::string digits(240000, '7');
    const struct {
        std::string page;
        int type; // 0: nothing detected
    } cases[] = {
        { "Controller Model E" + digits, 0 },
        { "Controller Model E682 Firmware Version:</th></td><td>" + digits, 0 },
        { "Controller Model E682 Firmware Version:</th></td><td></td><td>" + digits + ".1</td>", 0 },
        { "AlphaPix " + digits, 0 },
        { digits + " Port Ethernet to SPI Controller", 0 },
        { "AlphaPix Flex Currently Installed Firmware Version:  " + digits, 0xFE },
        { "DIYLEDExpress E1.31 Bridge Configuration Page Firmware Rev: " + digits, 0xFC },
        { "<script src=\"js/cntrlr_" + digits + ".js\"></script>", 0 },
        { std::string(60000, '"') + "css/vortan" + digits, 0 },
    };
    for (const auto& c : cases) {
        auto nc = detect(c.page);
        // A null result counts as type 0, so one comparison serves both kinds of row. Only the
        // start of the page is printed, as a page here can exceed 240000 characters.
        EXPECT_EQ(nc ? nc->typeId : 0, c.type) << c.page.substr(0, 60);
    }
    // The markers still count wherever they sit in a long page.
    auto nc = detect(digits + " AlphaPix 16 " + digits + " Currently Installed Firmware Version:  2.5 ");
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->typeStr, "16");
    EXPECT_EQ(nc->version, "2.5");
}
