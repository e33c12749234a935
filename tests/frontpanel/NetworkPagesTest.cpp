// The network page and the address editor through the keypad, against the
// live eth0 of the test's namespace and the files they write.
#include <sys/stat.h>

#include "MenuKeypad.h"
#include "ZUVNetworkOLEDPage.h"

using namespace zuvtest;

namespace {

// Adds name servers, page access and file helpers to the keypad fixture. Tests write the
// configuration files they need before start(), then drive the pages with keys and compare the
// menu items with the files on disk.
class NetworkPagesTest : public MenuKeypadTest {
protected:
    void SetUp() override {
        // Must come first: it points the system root at the temporary directory and creates the
        // etc directory written to next.
        MenuKeypadTest::SetUp();
        // The comment, the nameserver without a value and the search line are there to be skipped;
        // just the two real addresses may show as D1 and D2.
        writeFile(root.path() + "/etc/resolv.conf", "# from the router\nnameserver 9.9.9.9\nnameserver\n"
                                                    "nameserver 1.1.1.1\nsearch lan\n");
    }

    // Status page, main menu, "Network" (the third item in player mode).
    ZUVNetworkOLEDPage* openNetwork() {
        keys({ "Enter", "Down", "Down", "Enter" });
        // Null when the keys led to some other page, so callers assert on it before use.
        return dynamic_cast<ZUVNetworkOLEDPage*>(OLEDPage::GetCurrentPage());
    }
    EditIPOLEDPage* editor() { return dynamic_cast<EditIPOLEDPage*>(OLEDPage::GetCurrentPage()); }

    std::string interfaceFile() { return media("config/interface.eth0"); }
    std::string dnsFile() { return media("config/dns"); }
    // The marker keeps a file that was never written apart from one that is empty.
    std::string fileText(const std::string& path) { return FileExists(path) ? readFile(path) : "(none)"; }
};

} // namespace

TEST_F(NetworkPagesTest, LiveValuesShowAndTheTypeTogglesWriteTheFiles) {
    start();
    ZUVNetworkOLEDPage* net = openNetwork();
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(items(), (std::vector<std::string>{ "Type: DHCP", "IP:10.0.0.5", "NM:255.0.0.0", "GW:10.0.0.1",
                                                  "D1:9.9.9.9", "D2:1.1.1.1" }));
    // With DHCP only the type can be chosen.
    keys({ "Down", "Up", "Down" });
    EXPECT_EQ(net->getSelected(), 0);
    EXPECT_EQ(fileText(interfaceFile()), "(none)");
    key("Enter");
    EXPECT_EQ(items()[0], "Type: Static");
    EXPECT_EQ(fileText(interfaceFile()),
              "INTERFACE=eth0\nPROTO=static\nADDRESS=10.0.0.5\nNETMASK=255.0.0.0\nGATEWAY=10.0.0.1\n");
    EXPECT_EQ(fileText(dnsFile()), "DNS1=\"9.9.9.9\"\nDNS2=\"1.1.1.1\"\n");
    struct stat st {};
    ASSERT_EQ(stat(interfaceFile().c_str(), &st), 0);
    // The mask strips the file type bits that stat also puts in st_mode, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    // Static: the keys move; back to DHCP drops the address lines.
    key("Down");
    EXPECT_EQ(net->getSelected(), 1);
    // Up returns to the type item first, since Enter acts on the selected line.
    keys({ "Up", "Enter" });
    EXPECT_EQ(fileText(interfaceFile()), "INTERFACE=eth0\nPROTO=dhcp\n");
    EXPECT_EQ(items()[0], "Type: DHCP");
    key("Back");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), statusPage()->getMainMenu());
}

TEST_F(NetworkPagesTest, EditingStartsPaddedStoresNormalisedAndKeepsOtherKeys) {
    writeFile(interfaceFile(), "INTERFACE=eth0\nPROTO=static\nADDRESS=192.168.1.10\nNETMASK=255.255.255.0\n"
                               "GATEWAY=192.168.1.1\nMETRIC=5\n");
    writeFile(dnsFile(), "DNS1=\"8.8.8.8\"\nDNS2=\"8.8.4.4\"\n");
    // The files are replaced, never rewritten in place.
    ASSERT_EQ(link(interfaceFile().c_str(), media("config/old-interface").c_str()), 0);
    start();
    // Capturing has to start before the page opens, because the message about METRIC is printed on
    // the way in.
    testing::internal::CaptureStdout();
    ZUVNetworkOLEDPage* net = openNetwork();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(net, nullptr);
    EXPECT_NE(out.find("METRIC is not one of the front panel's keys, kept as it is"), std::string::npos) << out;
    EXPECT_EQ(items()[1], "IP:192.168.1.10");
    keys({ "Down", "Enter" });
    ASSERT_NE(editor(), nullptr);
    // The editor pads each part to three digits, so the dots stay at 3, 7 and 11 and the digits
    // fill the rest of positions 0 to 14.
    EXPECT_EQ(editor()->getValue(), "192.168.001.010");
    // Twelve digits need eleven moves from first to last, the cursor jumping over the dots. The
    // twelfth Enter, on the last digit, stores the value and closes the editor.
    for (int i = 0; i < 11; ++i) {
        key("Enter");
    }
    EXPECT_EQ(editor()->getCursor(), 14);
    key("Enter");
    ASSERT_EQ(OLEDPage::GetCurrentPage(), net);
    EXPECT_EQ(items()[1], "IP:192.168.1.10");
    EXPECT_EQ(fileText(interfaceFile()), "INTERFACE=eth0\nPROTO=static\nADDRESS=192.168.1.10\nNETMASK=255.255.255.0\n"
                                         "GATEWAY=192.168.1.1\nMETRIC=5\n");
    EXPECT_EQ(fileText(dnsFile()), "DNS1=\"8.8.8.8\"\nDNS2=\"8.8.4.4\"\n");
    EXPECT_EQ(fileText(media("config/old-interface")), "INTERFACE=eth0\nPROTO=static\nADDRESS=192.168.1.10\n"
                                                       "NETMASK=255.255.255.0\nGATEWAY=192.168.1.1\nMETRIC=5\n");

    // The gateway (back from the editor the first item is selected again):
    // 192.168.001.001 to 192.168.002.254 with the keys.
    keys({ "Down", "Down", "Down", "Enter" });
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(editor()->getValue(), "192.168.001.001");
    EditIPOLEDPage* e = editor();
    // Eight Enters bring the cursor to position 10, where Up makes 001 into 002. In the last part
    // two Ups turn 0 into 2, five turn 0 into 5, and seven Downs turn 1 into 4 by wrapping from 0
    // to 9.
    for (const char* a : { "Enter", "Enter", "Enter", "Enter", "Enter", "Enter", "Enter", "Enter", "Up",
                           "Enter", "Up",    "Up",    "Enter", "Up",    "Up",    "Up",    "Up",    "Up",
                           "Enter", "Down",  "Down",  "Down",  "Down",  "Down",  "Down",  "Down" }) {
        e->doAction(a);
    }
    EXPECT_EQ(e->getValue(), "192.168.002.254");
    EXPECT_EQ(e->getCursor(), 14);
    // The last digit's Enter goes through the keypad again, so the store and the return to the
    // network page happen in the full menu.
    key("Enter");
    EXPECT_EQ(items()[3], "GW:192.168.2.254");
    // The line breaks on both sides pin the whole line, so a padded address or trailing text would
    // not match.
    EXPECT_NE(fileText(interfaceFile()).find("\nGATEWAY=192.168.2.254\n"), std::string::npos);
}

// Covers both ways a value can be turned down: in the editor, where the part is checked when Enter
// leaves it, and in setParameterIP(), which other code can call directly.
TEST_F(NetworkPagesTest, PartsAbove255AreRefusedAndBackAtTheStartSavesNothing) {
    writeFile(interfaceFile(), "PROTO=static\nADDRESS=192.168.1.10\nNETMASK=255.255.255.0\nGATEWAY=192.168.1.1\n");
    start();
    ZUVNetworkOLEDPage* net = openNetwork();
    ASSERT_NE(net, nullptr);
    keys({ "Down", "Enter" });
    EditIPOLEDPage* e = editor();
    ASSERT_NE(e, nullptr);
    // 999 in the first part.
    for (const char* a : { "Down", "Down", "Enter", "Enter", "Up", "Up", "Up", "Up", "Up", "Up", "Up" }) {
        e->doAction(a);
    }
    ASSERT_EQ(e->getValue(), "999.168.001.010");
    testing::internal::CaptureStdout();
    key("Enter");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(editor(), e);
    EXPECT_EQ(e->getCursor(), 2) << "the part stays under the cursor";
    EXPECT_NE(out.find("IP Address: 999 is more than 255, not taken"), std::string::npos) << out;
    // Back to the first digit and out: nothing stored.
    keys({ "Back", "Back", "Back" });
    // From position 2 two Backs reach the first digit, and the third leaves the editor.
    ASSERT_EQ(OLEDPage::GetCurrentPage(), net);
    EXPECT_EQ(items()[1], "IP:192.168.1.10");
    // The DNS file serves as the witness: the interface file was there from the start, while a
    // save writes both.
    EXPECT_FALSE(FileExists(dnsFile())) << "nothing written";
    // And a value that is no address is never stored from outside either.
    EXPECT_FALSE(net->setParameterIP("IP Address", "999.999.999.999"));
    EXPECT_FALSE(net->setParameterIP("Netmask", "255.255.255.256"));
    EXPECT_FALSE(net->setParameterIP("Gateway", "10.x.0.1"));
    EXPECT_FALSE(FileExists(dnsFile()));
    // A valid padded value goes through the same call, and the item shows it without the extra
    // zeros.
    EXPECT_TRUE(net->setParameterIP("Netmask", "255.255.000.000"));
    EXPECT_EQ(items()[2], "NM:255.255.0.0");
}

TEST_F(NetworkPagesTest, OddFilesAndValuesAreHandled) {
    struct Case {
        const char* name;
        std::string interfaceText;
        std::string dnsText;
        std::string ipItem;
        std::string editValue;
        std::string d1;
    };
    // The menu shows an address as the file has it, but the editor needs four parts of three
    // digits. A part it can't use, such as 1921 or abc, becomes 000, and missing parts are filled:
    // abc.5 turns into 000.005.000.000.
    const Case cases[] = {
        { "empty DNS1 falls back to resolv.conf", "", "DNS1=\"\"\nDNS2=\"\"\nnoise\n", "IP:10.0.0.5", "010.000.000.005",
          "D1:9.9.9.9" },
        { "a four-digit part", "PROTO=static\nADDRESS=1921.168.1.1\nNETMASK=255.255.255.0\n", "DNS1=\"4.4.4.4\"\n",
          "IP:1921.168.1.1", "000.168.001.001", "D1:4.4.4.4" },
        { "letters and few parts", "PROTO=static\nADDRESS=abc.5\nNETMASK=255.0.0.0\nGATEWAY\n", "", "IP:abc.5",
          "000.005.000.000", "D1:9.9.9.9" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and its directory, so the files of the case before have to
        // go; an empty text below then means no file at all.
        unlink(interfaceFile().c_str());
        unlink(dnsFile().c_str());
        if (!c.interfaceText.empty()) {
            writeFile(interfaceFile(), c.interfaceText);
        }
        if (!c.dnsText.empty()) {
            writeFile(dnsFile(), c.dnsText);
        }
        start();
        ASSERT_NE(openNetwork(), nullptr);
        EXPECT_EQ(items()[1], c.ipItem);
        EXPECT_EQ(items()[4], c.d1);
        if (items()[0] == "Type: DHCP") {
            // Only the type moves in DHCP: go static first.
            keys({ "Enter" });
        }
        keys({ "Down", "Enter" });
        ASSERT_NE(editor(), nullptr);
        EXPECT_EQ(editor()->getValue(), c.editValue);
        // Four parts of three digits and three dots make 15, whatever the file held.
        EXPECT_EQ(editor()->getValue().size(), 15u);
        // The same order as in TearDown(): the menu goes before the display, and the next start()
        // builds both afresh.
        oled.reset();
        OLEDPage::ReleaseDisplay();
    }
}

TEST_F(NetworkPagesTest, StaticIsRefusedWithoutAnAddress) {
    // This changes the namespace that the whole suite shares, so the address and route must be put
    // back.
    ASSERT_TRUE(Shell("ip addr flush dev eth0"));
    start();
    testing::internal::CaptureStdout();
    ZUVNetworkOLEDPage* net = openNetwork();
    key("Enter");
    const std::string out = testing::internal::GetCapturedStdout();
    // Done ahead of the checks, because a failing ASSERT leaves the test at once and later tests
    // would find eth0 without its address.
    ASSERT_TRUE(Shell("ip addr add 10.0.0.5/8 dev eth0 && ip route replace default via 10.0.0.1 dev eth0"));
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(items()[1], "IP:127.0.0.1");
    EXPECT_EQ(net->getProto(), "dhcp");
    EXPECT_EQ(items()[0], "Type: DHCP");
    EXPECT_FALSE(FileExists(interfaceFile()));
    EXPECT_NE(out.find("eth0 has no usable address (127.0.0.1/255.255.255.255), it stays with DHCP"), std::string::npos)
        << out;
}

TEST(NormaliseIPv4, DropsLeadingZerosAndFillsMissingParts) {
    const std::pair<const char*, const char*> cases[] = {
        { "192.168.001.010", "192.168.1.10" },
        { "000.000.000.000", "0.0.0.0" },
        { "10.0", "10.0.0.0" },
        { "010.200.003.099", "10.200.3.99" },
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(NormaliseIPv4(in), out) << in;
    }
}
