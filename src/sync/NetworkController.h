#pragma once

#include <cstdint>
#include <memory>
#include <string>

// What answered at an address found by HTTP discovery: another player, a
// Vortan pixel controller or a controller of another maker, told apart by
// the markers of the page it served and, for some kinds, one more document
// fetched from it.
class NetworkController {
public:
    explicit NetworkController(const std::string& ip);

    // The controller the page (fetched from the address) belongs to, or
    // none. Runs on the caller's thread; a detector may fetch one more
    // document from the device, with a short time-out.
    static std::unique_ptr<NetworkController> DetectControllerViaHTML(const std::string& ip, const std::string& html);

    void DumpControllerInfo() const;

    std::string ip;
    std::string hostname;
    std::string vendor = "Unknown";
    std::string vendorURL = "Unknown";
    int typeId = 0;
    std::string typeStr = "Unknown";
    std::string ranges = "0-0";
    std::string version = "Unknown";
    std::string uuid = "Unknown";
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    int systemMode = 2;
    bool multiSync = false;

private:
    bool DetectZUV(const std::string& ip, const std::string& html);
    bool DetectVortanController(const std::string& ip, const std::string& html);
    bool DetectSanDevicesController(const std::string& ip, const std::string& html);
    bool DetectESPixelStickController(const std::string& ip, const std::string& html);
    bool DetectAlphaPixController(const std::string& ip, const std::string& html);
    bool DetectHinksPixController(const std::string& ip, const std::string& html);
    bool DetectDIYLEDExpressController(const std::string& ip, const std::string& html);
    bool DetectWLEDController(const std::string& ip, const std::string& html);

    // Major from the leading number, minor from the number after the first ".".
    void setVersionNumbers();
    // The page carries the maker's marker: logs that the device (what, as
    // "a HinksPix controller") is one unless a further check fails, and takes
    // the maker's details.
    void setCandidate(const std::string& ip, const char* what, const char* vendorName, const char* url, int id,
                      const std::string& type);
    // The firmware version the device shows completes its detection: true.
    bool acceptFirmware(const std::string& firmware);
};

// The time-out of the one follow-up request a detector may make, seconds.
constexpr unsigned int CONTROLLER_FETCH_TIMEOUT = 2;
