#pragma once

#include <string>
#include <vector>

#include "OLEDPage.h"

// The wired interface's settings: DHCP or a static address with its
// netmask, gateway and two DNS servers, read from config/interface.eth0,
// config/dns and /etc/resolv.conf (live values of eth0 where the files say
// nothing) and written back at once on every change. The system's network
// set-up applies the files. Owned by the main menu, its parent.
class ZUVNetworkOLEDPage : public MenuOLEDPage {
public:
    explicit ZUVNetworkOLEDPage(OLEDPage* parent);

    bool doAction(const std::string& action) override;
    void itemSelected(const std::string& item) override;

    // Stores an edited value ("IP Address", "Netmask", "Gateway", "DNS 1",
    // "DNS 2"), without the edit's leading zeros, and rewrites both files.
    // False, with nothing stored, for a value that is not an IPv4 address.
    bool setParameterIP(const std::string& name, const std::string& value);
    void writeSettings();

    const std::string& getProto() const noexcept { return proto; }

private:
    void loadSettings();

    std::string proto = "dhcp";
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string dns1;
    std::string dns2;
    // Lines of the interface file this page has no use for, written back
    // as they were.
    std::vector<std::string> otherLines;
};

// Edits one dotted IPv4 value digit by digit: four groups of three digits
// ("192.168.001.010"), the cursor on a digit, Up and Down change it, Enter
// and Back move; Enter past the last digit stores the value in the network
// page. Auto-delete.
class EditIPOLEDPage : public TitledOLEDPage {
public:
    EditIPOLEDPage(const std::string& title, const std::string& value, ZUVNetworkOLEDPage* parent);
    ~EditIPOLEDPage() override;

    void displaying() override;
    bool doAction(const std::string& action) override;

    const std::string& getValue() const noexcept { return value; }
    int getCursor() const noexcept { return cursor; }

    // An item's text after the ":" as the edit value: four parts, each padded
    // with zeros to three digits; a missing part, or one that is not one to
    // three digits, becomes "000".
    static std::string editValue(const std::string& text);

private:
    std::string value;
    int cursor = 0;
    ZUVNetworkOLEDPage* parent;
};

// "192.168.001.010" as "192.168.1.10": leading zeros off each of the four
// parts (a missing part counts as "0").
std::string NormaliseIPv4(const std::string& value);
// A dotted IPv4 address inet_pton accepts.
bool IsIPv4Address(const std::string& value);
