#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "CurlHandles.h"
#include "OLEDPage.h"
#include "SystemHandles.h"

class ZUVMainMenu;

// The front panel's home page: host name and addresses on top, the
// daemon's mode, state, sequence, song, times and playlist (or a page of
// sensor readings) below, polled from the daemon once a second; a boot
// animation and the cape's logo while the daemon does not answer; the
// hot-spot QR code 15 iterations out of 30 when its file exists. Its keys
// run channel test patterns through the local web interface and open the
// main menu, which it owns.
class ZUVStatusOLEDPage : public OLEDPage {
public:
    ZUVStatusOLEDPage();
    ~ZUVStatusOLEDPage() override;

    void displaying() override;
    bool doIteration(bool& displayOn) override;
    bool doAction(const std::string& action) override;

    // The drawing half of an iteration: one screen for the status given
    // (pollOk false: the daemon did not answer).
    void drawStatus(bool pollOk, const Json::Value& status);

    void runTest(const std::string& name, bool multisync);
    void cycleTest();

    const std::string& getLastMode() const noexcept { return lastMode; }
    bool getTestMultisync() const noexcept { return testMultisync; }
    void setTestMultisync(bool on) noexcept { testMultisync = on; }
    const std::string& getCurrentTest() const noexcept { return currentTest; }
    int getTestSpeed() const noexcept { return testSpeed; }
    int getPageIndex() const noexcept { return pageIndex; }
    const std::vector<std::string>& getNetworks() const noexcept { return networks; }
    OLEDPage* getMainMenu() const noexcept;
    int getCapeImageWidth() const noexcept { return capeImageWidth; }
    int getCapeImageHeight() const noexcept { return capeImageHeight; }
    const std::vector<uint8_t>& getCapeImage() const noexcept { return capeImage; }

    // The status document's main lines and sensor lines; each returns the
    // largest number of lines the bottom area may show.
    int getLinesPage0(std::vector<std::string>& lines, const Json::Value& status, bool allRows);
    int getLinesPage1(std::vector<std::string>& lines, const Json::Value& status, bool allRows);

private:
    bool getCurrentStatus(Json::Value& status);
    bool checkIfStatusChanged(const Json::Value& status);
    int outputTopPart(int y, int count);
    void outputBottomPart(int y, int count, bool statusOk, const Json::Value& status);
    void outputNetwork(int index, int y);
    void fillInNetworks();
    int getSignalStrength(const char* interfaceName);
    bool loadWiFiImage(const std::string& name);
    void displayWiFiQR();
    void readImage();
    // A status field as text; a field of the wrong type is reported once.
    std::string statusText(const Json::Value& status, const char* key);

    std::vector<std::string> lastLines;
    std::vector<std::string> networks;
    std::vector<int> signalStrengths;
    int iterationCount = 0;
    std::string currentTest;
    int testSpeed = 500;
    bool testMultisync = false;
    int pageIndex = 0;
    int capeImageWidth = 0;
    int capeImageHeight = 0;
    std::vector<uint8_t> capeImage;
    int wifiImageWidth = 0;
    int wifiImageHeight = 0;
    std::vector<uint8_t> wifiImage;
    CurlEasy statusRequest;
    std::string responseBuffer;
    FileDescriptor wirelessSocket;
    bool hasSensors = false;
    std::string lastMode;
    std::string lastProblem;
    std::unique_ptr<ZUVMainMenu> mainMenu;
};

// Splits at every delimiter, trims white space off each piece and keeps the
// pieces that are not empty.
std::vector<std::string> splitAndTrim(const std::string& text, char delimiter);

// The libcurl write callback: appends to the sink.
size_t writer(char* data, size_t size, size_t count, std::string* sink);

// The slowest test speed "Up" reaches, in milliseconds.
constexpr int MAX_TEST_SPEED = 10000;
