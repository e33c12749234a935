/*
 * Shows the eth0 settings as a six-line menu and edits one IPv4 value digit by digit. The settings
 * are loaded once, when the menu page is built: live interface values first, then the interface
 * file over them, then the DNS file, with resolv.conf filling in for missing name servers.
 * Choosing the type line switches between DHCP and static; choosing a value line opens an edit
 * page, which hands its result back through setParameterIP. Both ways end in writeSettings, which
 * rebuilds both files from the members.
 */
#include "ZUVNetworkOLEDPage.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "SystemRoot.h"
#include "ZUVOLEDUtils.h"
#include "common.h"

namespace {

const char* INTERFACE_FILE = "config/interface.eth0";
const char* DNS_FILE = "config/dns";

struct EditedValue {
    const char* prefix;
    const char* title;
};
// The prefix is the text before the colon in a menu item, and the title is also the name the edit
// page passes back to setParameterIP. A change here needs the same change in the items list and in
// that method's table.
const EditedValue EDITED[] = {
    { "IP", "IP Address" }, { "NM", "Netmask" }, { "GW", "Gateway" }, { "D1", "DNS 1" }, { "D2", "DNS 2" },
};

// A file that cannot be opened gives no lines, just as an empty one does. The carriage return is
// taken off so that a file with CRLF line ends yields the same values as one without.
std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// A value in double quotes loses them; "" is empty.
std::string unquoted(const std::string& v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// True for an empty string too. editValue relies on that: a missing part passes the test and is
// padded to "000".
bool allDigits(const std::string& s) {
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// An address eth0 can be given statically: what GetInterfaceAddress answers
// for an interface without one (127.0.0.1, 255.255.255.255) is not.
bool usableStatic(const std::string& address, const std::string& netmask) {
    return IsIPv4Address(address) && !startsWith(address, "127.") && address != "0.0.0.0" && IsIPv4Address(netmask) &&
           netmask != "255.255.255.255" && netmask != "0.0.0.0";
}

// The first digit of the part that holds cursor position p (0 to 14).
int partStart(int p) {
    // A group takes four characters, three digits and a dot, so the integer division drops the
    // offset within it: p = 6 gives 6 / 4 * 4 = 4.
    return p / 4 * 4;
}

} // namespace

std::string NormaliseIPv4(const std::string& value) {
    const std::vector<std::string> parts = split(value, '.');
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
        std::string part = i < parts.size() ? parts[i] : "0";
        const size_t first = part.find_first_not_of('0');
        // npos means the part is empty or all zeros, and both become "0"; "010" becomes "10".
        part = first == std::string::npos ? "0" : part.substr(first);
        out += (i ? "." : "") + part;
    }
    return out;
}

bool IsIPv4Address(const std::string& value) {
    in_addr a{};
    return inet_pton(AF_INET, value.c_str(), &a) == 1;
}

ZUVNetworkOLEDPage::ZUVNetworkOLEDPage(OLEDPage* p) : MenuOLEDPage("eth0", {}, p) {
    loadSettings();
    // Built only after loadSettings, as the texts come from the members. The positions are fixed:
    // setParameterIP rewrites items 1 to 5 by index and itemSelected replaces item 0.
    items = { proto == "dhcp" ? "Type: DHCP" : "Type: Static",
              "IP:" + address,
              "NM:" + netmask,
              "GW:" + gateway,
              "D1:" + dns1,
              "D2:" + dns2 };
}

void ZUVNetworkOLEDPage::loadSettings() {
    // Zeroed, so that each buffer reads as an empty string if the call leaves it untouched.
    char a[64] = {}, n[64] = {}, g[64] = {};
    GetInterfaceAddress("eth0", a, n, g);
    address = a;
    netmask = n;
    gateway = g;

    const std::string interfaceFile = PanelMediaPath(INTERFACE_FILE);
    if (FileExists(interfaceFile)) {
        // A key found here replaces the live value, even with an empty one, and the last of
        // several equal keys wins.
        for (const std::string& line : fileLines(interfaceFile)) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            const std::string key = line.substr(0, eq);
            const std::string value = unquoted(line.substr(eq + 1));
            if (key == "PROTO") {
                proto = value;
            } else if (key == "ADDRESS") {
                address = value;
            } else if (key == "NETMASK") {
                netmask = value;
            } else if (key == "GATEWAY") {
                gateway = value;
            } else if (key != "INTERFACE") {
                printf("%s: %s is not one of the front panel's keys, kept as it is\n", INTERFACE_FILE, key.c_str());
                // The whole line is kept, quotes included, because writeSettings puts it back
                // without knowing what it means.
                otherLines.push_back(line);
            }
        }
    }
    // Anything but a static set-up is shown, and written back, as DHCP.
    if (proto != "static") {
        proto = "dhcp";
    }

    const std::string dnsFile = PanelMediaPath(DNS_FILE);
    if (FileExists(dnsFile)) {
        for (const std::string& line : fileLines(dnsFile)) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            const std::string key = line.substr(0, eq);
            const std::string value = unquoted(line.substr(eq + 1));
            if (key == "DNS1") {
                dns1 = value;
            } else if (key == "DNS2") {
                dns2 = value;
            }
        }
    }
    const std::string resolv = SystemPath("/etc/resolv.conf");
    // Consulted only while DNS1 is unset. The loop fills empty slots alone, so a DNS2 from the
    // file survives and name servers beyond the free slots are ignored.
    if (dns1.empty() && FileExists(resolv)) {
        for (const std::string& line : fileLines(resolv)) {
            std::istringstream words(line);
            std::string first, second;
            if (!(words >> first >> second) || first != "nameserver") {
                continue;
            }
            second = unquoted(second);
            if (dns1.empty()) {
                dns1 = second;
            } else if (dns2.empty()) {
                dns2 = second;
            }
        }
    }
    fflush(stdout);
}

void ZUVNetworkOLEDPage::writeSettings() {
    std::string iface = "INTERFACE=eth0\nPROTO=" + proto + "\n";
    // With DHCP the file carries no address lines. The members still hold the values, so switching
    // back to static on this same page restores them.
    if (proto == "static") {
        iface += "ADDRESS=" + address + "\nNETMASK=" + netmask + "\nGATEWAY=" + gateway + "\n";
    }
    for (const std::string& line : otherLines) {
        iface += line + "\n";
    }
    const std::string dns = "DNS1=\"" + dns1 + "\"\nDNS2=\"" + dns2 + "\"\n";
    // The pairs hold references to iface and dns, so both strings must outlive the loop. The files
    // are written independently: a failure on the first does not keep the second from being
    // written.
    for (const auto& [name, text] : { std::pair<const char*, const std::string&>{ INTERFACE_FILE, iface },
                                      std::pair<const char*, const std::string&>{ DNS_FILE, dns } }) {
        const std::string path = PanelMediaPath(name);
        // Written whole or not at all: the network set-up may read it at any time.
        if (!PutFileContents(path, text)) {
            printf("Could not write %s\n", path.c_str());
            continue;
        }
        SetFilePerms(path, false);
    }
    fflush(stdout);
}

bool ZUVNetworkOLEDPage::setParameterIP(const std::string& name, const std::string& value) {
    // Checked before anything is changed, so a refused value leaves members, menu and files alone.
    // The zeros go first because inet_pton may refuse parts that have leading ones.
    const std::string v = NormaliseIPv4(value);
    if (!IsIPv4Address(v)) {
        printf("%s %s is not an IPv4 address, not stored\n", name.c_str(), v.c_str());
        fflush(stdout);
        return false;
    }
    struct Field {
        const char* name;
        std::string* field;
        size_t item;
        const char* prefix;
    };
    const Field fields[] = { { "IP Address", &address, 1, "IP:" },
                             { "Netmask", &netmask, 2, "NM:" },
                             { "Gateway", &gateway, 3, "GW:" },
                             { "DNS 1", &dns1, 4, "D1:" },
                             { "DNS 2", &dns2, 5, "D2:" } };
    for (const Field& f : fields) {
        if (name == f.name) {
            *f.field = v;
            items[f.item] = f.prefix + v;
        }
    }
    writeSettings();
    return true;
}

bool ZUVNetworkOLEDPage::doAction(const std::string& action) {
    // With DHCP only the type can be changed: the selection stays on it.
    if (proto == "dhcp" && action != "Enter" && action != "Back") {
        return true;
    }
    return MenuOLEDPage::doAction(action);
}

void ZUVNetworkOLEDPage::itemSelected(const std::string& chosen) {
    // A copy, as chosen may refer to an entry of items, and the first entry is replaced below.
    const std::string item = chosen;
    if (item == "Type: Static" || item == "Type: DHCP") {
        // The line names the present type, so choosing "Type: DHCP" asks for static. That is
        // refused without a usable address and netmask, since they would be written to the file as
        // the static set-up.
        if (item == "Type: DHCP" && !usableStatic(address, netmask)) {
            printf("eth0 has no usable address (%s/%s), it stays with DHCP\n", address.c_str(), netmask.c_str());
            fflush(stdout);
            display();
            return;
        }
        // Set before writeSettings, which decides by proto whether the address lines are written.
        proto = item == "Type: DHCP" ? "static" : "dhcp";
        writeSettings();
        items[0] = proto == "dhcp" ? "Type: DHCP" : "Type: Static";
        selected = 0;
        topIndex = 0;
        display();
        return;
    }
    const size_t colon = item.find(':');
    const std::string prefix = item.substr(0, colon);
    const std::string text = colon == std::string::npos ? "" : item.substr(colon + 1);
    std::string title;
    for (const auto& e : EDITED) {
        if (prefix == e.prefix) {
            title = e.title;
        }
    }
    // The page is not kept in a member here; setAutoDelete leaves its deletion to the page
    // handling. It holds a plain pointer back to this menu, so the menu must outlive it.
    auto* page = new EditIPOLEDPage(title, EditIPOLEDPage::editValue(text), this);
    page->setAutoDelete(true);
    SetCurrentPage(page);
}

// The value must already have the form editValue returns, as doAction indexes it without checking
// its length.
EditIPOLEDPage::EditIPOLEDPage(const std::string& t, const std::string& v, ZUVNetworkOLEDPage* p) :
    TitledOLEDPage(t),
    value(v),
    parent(p) {
}

EditIPOLEDPage::~EditIPOLEDPage() = default;

std::string EditIPOLEDPage::editValue(const std::string& text) {
    const std::vector<std::string> parts = split(text, '.');
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
        std::string part = i < parts.size() ? parts[i] : "";
        // A longer part would push the digits onto the dots.
        if (part.size() > 3 || !allDigits(part)) {
            printf("'%s' is not an IPv4 address part, edited as 000\n", part.c_str());
            fflush(stdout);
            part.clear();
        }
        // The size is unsigned, so 3 - part.size() would wrap for a longer part; the test above
        // rules that out. A part "7" gets two zeros.
        out += (i ? "." : "") + std::string(3 - part.size(), '0') + part;
    }
    return out;
}

void EditIPOLEDPage::displaying() {
    if (oledForcedOff) {
        return;
    }
    clearDisplay();
    const int y = displayTitle();
    // One cursor step moves the markers six pixels. Cursor 4 gives x = 33 and puts both tips at
    // 36, one triangle pointing up above the digit and the other down below it.
    const int x = cursor * 6 + 9;
    fillTriangle(int16_t(x), int16_t(y + 7), int16_t(x + 3), int16_t(y + 3), int16_t(x + 6), int16_t(y + 7), true);
    printString(10, y + 10, value, true);
    fillTriangle(int16_t(x), int16_t(y + 20), int16_t(x + 3), int16_t(y + 24), int16_t(x + 6), int16_t(y + 20), true);
    flushDisplay();
}

bool EditIPOLEDPage::doAction(const std::string& action) {
    // The moves below keep the cursor between 0 and 14 and off the dots, so this always refers to
    // a digit's place.
    char& digit = value[static_cast<size_t>(cursor)];
    if (action == "Up") {
        digit = digit >= '9' || digit < '0' ? '0' : char(digit + 1);
    } else if (action == "Down" || action == "Test/Down") {
        digit = digit <= '0' || digit > '9' ? '9' : char(digit - 1);
    } else if (action == "Enter") {
        const int start = partStart(cursor);
        // A group is tested when Enter leaves its last digit: at cursor 6, start is 4 and
        // characters 4 to 6 are read. Above 255 the cursor stays, so the digits can be corrected.
        if (cursor - start == 2 && std::stoi(value.substr(static_cast<size_t>(start), 3)) > 255) {
            printf("%s: %s is more than 255, not taken\n", title.c_str(),
                   value.substr(static_cast<size_t>(start), 3).c_str());
            fflush(stdout);
        } else if (cursor == 14) {
            // After storing, return at once: this page is no longer current and must not draw over
            // the menu. A refused value falls through and the edit page is drawn again.
            if (parent && parent->setParameterIP(title, value)) {
                SetCurrentPage(parent);
                return true;
            }
        } else {
            // From a group's third digit the step is two, over the dot: 2 goes to 4, while 4 goes
            // to 5.
            cursor += cursor % 4 == 2 ? 2 : 1;
        }
    } else if (action == "Back") {
        // Back on the first digit leaves the page without storing anything.
        if (cursor == 0) {
            SetCurrentPage(parent);
            return true;
        }
        // The reverse of Enter's step: 4 goes back to 2, over the dot, and 5 to 4.
        cursor -= cursor % 4 == 0 ? 2 : 1;
    }
    displaying();
    return true;
}
