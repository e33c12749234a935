/*
 * Draws the status page of a small front-panel display and answers its keys. Each doIteration pass
 * refreshes the network list when due, asks the local daemon for its status as JSON, and redraws
 * either the hot-spot picture or the network rows with the status lines. iterationCount paces the
 * scrolling, the picture's turns and the boot messages. lastMode and lastLines hold the earlier
 * status, which decides whether a blanked display wakes. Key actions move between the status
 * lines, the sensors and the main menu, or post test commands to the daemon. The status and
 * command requests share responseBuffer, so each clears it before it runs.
 */
#include "ZUVStatusOLEDPage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "JsonFieldReader.h"
#include "MenuRequests.h"
#include "SystemRoot.h"
#include "ZUVMainMenu.h"
#include "common.h"

namespace {

const char* STATUS_URL = "http://127.0.0.1:32322/zuvd/status";
const char* COMMAND_URL = "http://127.0.0.1/api/command";
// Both requests block the caller, so this bounds how long one of them can hold up a pass or a key
// action.
constexpr long REQUEST_TIMEOUT_MS = 50;
// At the 6 pixels a character that fillInNetworks reckons with, 21 characters take 126 of 128
// pixels.
constexpr size_t LINE_CHARS = 21;
// The largest hot-spot picture taken, in modules a side.
constexpr size_t MAX_QR_CHARS = 512;

// The order in which cycleTest steps, wrapping from the last entry to "Off". Each name but "Off"
// must also be in PATTERNS, or runTest reports it as unknown and sends nothing.
const char* TESTS[] = { "Off", "R-G-B Cycle", "R-G-B-W-N Cycle", "R-G-B Chase", "R-G-B-W-N Chase" };

// Ties a test name used on the panel to the two texts runTest puts in the command: "White" becomes
// "RGB Single Color" with "#ffffff".
struct TestPattern {
    const char* name;
    const char* pattern;
    const char* argument;
};
const TestPattern PATTERNS[] = {
    { "R-G-B Cycle", "RGB Cycle", "R-G-B" },
    { "R-G-B-W Cycle", "RGB Cycle", "R-G-B-All" },
    { "R-G-B-W-N Cycle", "RGB Cycle", "R-G-B-All-None" },
    { "R-G-B Chase", "RGB Chase", "R-G-B" },
    { "R-G-B-W Chase", "RGB Chase", "R-G-B-All" },
    { "R-G-B-W-N Chase", "RGB Chase", "R-G-B-All-None" },
    { "White", "RGB Single Color", "#ffffff" },
    { "Red", "RGB Single Color", "#ff0000" },
    { "Green", "RGB Single Color", "#00ff00" },
    { "Blue", "RGB Single Color", "#0000ff" },
};

// Entry i is i with its four bits in reverse order: 1 (0001) gives 8 (1000). readImage uses it
// twice to reverse a whole byte.
const uint8_t reverselookup[16] = { 0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15 };

std::string capitalised(std::string s) {
    if (!s.empty()) {
        // toupper is undefined for negative values other than EOF, so the char goes through
        // unsigned char first.
        s[0] = static_cast<char>(toupper(static_cast<unsigned char>(s[0])));
    }
    return s;
}

std::string cut(const std::string& s, size_t n = LINE_CHARS) {
    return s.size() > n ? s.substr(0, n) : s;
}

int displayHeight() {
    return OLEDPage::GetLEDDisplayHeight();
}

} // namespace

// The libcurl write callback. libcurl takes any return value other than the number of bytes
// offered as a failure and ends the transfer, so a null sink makes the request fail. A reply can
// come in several pieces, hence the append.
size_t writer(char* data, size_t size, size_t count, std::string* sink) {
    if (!sink) {
        return 0;
    }
    sink->append(data, size * count);
    return size * count;
}

// Empty pieces are dropped after trimming, so "a, ,b," gives just "a" and "b". Repeated spaces in
// a size line and the comma that ends a row of logo bytes therefore add no tokens.
std::vector<std::string> splitAndTrim(const std::string& text, char delimiter) {
    std::vector<std::string> out;
    if (text.empty()) {
        return out;
    }
    size_t start = 0;
    while (true) {
        const size_t end = text.find(delimiter, start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        TrimWhiteSpace(piece);
        if (!piece.empty()) {
            out.push_back(piece);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

ZUVStatusOLEDPage::ZUVStatusOLEDPage() {
    // The handle is set up once and reused for every status poll. It keeps the address of
    // responseBuffer, so this object must stay where it is for as long as the handle is used.
    if (CURL* c = statusRequest.get()) {
        // Keeps libcurl from using signals for its timeouts, which would disturb the rest of the
        // process.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_URL, STATUS_URL);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writer);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &responseBuffer);
    }
    // Carries no traffic; getSignalStrength needs a socket only to issue the wireless ioctls on.
    wirelessSocket.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    readImage();
    mainMenu = std::make_unique<ZUVMainMenu>(this);
}

ZUVStatusOLEDPage::~ZUVStatusOLEDPage() = default;

OLEDPage* ZUVStatusOLEDPage::getMainMenu() const noexcept {
    return mainMenu.get();
}

// Starts again at the status lines and draws at once, with the display taken as on, so that no
// status change is needed for the page to appear.
void ZUVStatusOLEDPage::displaying() {
    pageIndex = 0;
    bool on = true;
    doIteration(on);
}

// Gives a field as text, with "" for one that is missing, null or of another kind. The isObject
// test comes first because isMember may only be asked of an object or null.
std::string ZUVStatusOLEDPage::statusText(const Json::Value& status, const char* key) {
    if (!status.isObject() || !status.isMember(key) || status[key].isNull()) {
        return "";
    }
    const Json::Value& v = status[key];
    if (v.isString()) {
        return v.asString();
    }
    if (v.isNumeric() || v.isBool()) {
        return JsonValueText(v);
    }
    std::string problem = std::string("The status field '") + key + "' is not text";
    // The status is polled again and again, so a message is printed only when it differs from the
    // last one. getCurrentStatus shares lastProblem for the same purpose.
    if (problem != lastProblem) {
        printf("%s, shown empty\n", problem.c_str());
        lastProblem = problem;
    }
    return "";
}

// Returns true only with a JSON object in status, which getLinesPage0 relies on when it calls
// isMember. A failed request is silent, as drawStatus then shows the boot or not-running text.
bool ZUVStatusOLEDPage::getCurrentStatus(Json::Value& status) {
    responseBuffer.clear();
    if (!statusRequest || curl_easy_perform(statusRequest.get()) != CURLE_OK) {
        return false;
    }
    if (!LoadJsonFromString(responseBuffer, status) || !status.isObject()) {
        const std::string problem = "The daemon's status is not a JSON object";
        if (problem != lastProblem) {
            printf("%s\n", problem.c_str());
            lastProblem = problem;
        }
        return false;
    }
    return true;
}

// Decides whether a blanked display should wake. A new mode returns early without storing
// anything; lastMode is then updated when getLinesPage0 next builds the lines.
bool ZUVStatusOLEDPage::checkIfStatusChanged(const Json::Value& status) {
    if (capitalised(statusText(status, "mode_name")) != lastMode) {
        return true;
    }
    std::vector<std::string> fresh;
    // All rows are asked for, empty ones included, so that a given index means the same field in
    // both lists.
    getLinesPage0(fresh, status, true);
    bool changed = fresh.size() != lastLines.size();
    // Rows 3 and 4 are the elapsed and remaining times, which change all the time during playback
    // and would keep the display awake. Equal sizes are established before any row is compared, so
    // the index also fits lastLines.
    for (size_t i : { 0, 1, 2, 5 }) {
        if (!changed && i < fresh.size() && fresh[i] != lastLines[i]) {
            changed = true;
        }
    }
    if (changed) {
        lastLines = fresh;
    }
    return changed;
}

// Appends the status lines and returns how many of them may be shown. With allRows an empty value
// still takes a row, so the others keep their places; without it the row is left out. It also
// updates lastMode and hasSensors, which checkIfStatusChanged and the "Enter" action use.
int ZUVStatusOLEDPage::getLinesPage0(std::vector<std::string>& lines, const Json::Value& status, bool allRows) {
    lastMode = capitalised(statusText(status, "mode_name"));
    const std::string state = statusText(status, "status_name");
    const bool bridge = lastMode == "Bridge";
    // When idle or testing, the mode line is the only one, such as "Player: idle". Bridge mode is
    // never quiet, and its first line leaves out the state.
    const bool quiet = !bridge && (state == "idle" || state == "testing");
    lines.push_back(cut(bridge ? lastMode : lastMode + ": " + state));
    if (!quiet) {
        for (const char* key : { "current_sequence", "current_song" }) {
            std::string v = statusText(status, key);
            if (!v.empty() || allRows) {
                lines.push_back(v);
            }
        }
        std::string playlist;
        if (status.isMember("current_playlist") && status["current_playlist"].isObject()) {
            playlist = statusText(status["current_playlist"], "playlist");
        }
        const std::pair<const char*, std::string> timed[] = {
            { "Elapsed: ", statusText(status, "time_elapsed") },
            { "Remaining: ", statusText(status, "time_remaining") },
            { "PL: ", playlist },
        };
        for (const auto& [label, value] : timed) {
            if (!value.empty()) {
                lines.push_back(label + value);
            } else if (allRows) {
                lines.push_back("");
            }
        }
    }
    const Json::Value* sensors = JsonMember(status, "sensors");
    hasSensors = sensors && sensors->isArray() && !sensors->empty();
    // With all rows present there are six lines, so the limit of 5 hides the playlist row in
    // bridge mode.
    return bridge ? 5 : 6;
}

// Falls back to the status lines when the sensors have gone, so the page does not turn blank if
// they vanish while it is shown. Entries that are not objects are skipped, which can leave lines
// empty; outputBottomPart then draws nothing.
int ZUVStatusOLEDPage::getLinesPage1(std::vector<std::string>& lines, const Json::Value& status, bool allRows) {
    const Json::Value* sensors = JsonMember(status, "sensors");
    if (!sensors || !sensors->isArray() || sensors->empty()) {
        return getLinesPage0(lines, status, allRows);
    }
    for (const Json::Value& s : *sensors) {
        if (!s.isObject()) {
            continue;
        }
        JsonFieldReader r(s);
        const std::string label = statusText(s, "label");
        const std::string formatted = statusText(s, "formatted");
        if (statusText(s, "valueType") == "Temperature") {
            const float c = r.getFloat("value");
            // A value of 25 gives 25 * 1.8 + 32 = 77.0F, shown after the daemon's own formatted
            // Celsius text.
            const float f = c * 1.8f + 32.0f;
            char text[32];
            snprintf(text, sizeof text, "%.1f", f);
            lines.push_back(label + formatted + "C (" + text + "F)");
        } else {
            lines.push_back(label + " " + formatted);
        }
    }
    return 6;
}

// Runs one pass. displayOn comes in as the present state and goes out as the wanted one; the
// result is true when the networks or the status gave a reason to have the display on. With no
// display, or one forced off, only the counter moves.
bool ZUVStatusOLEDPage::doIteration(bool& displayOn) {
    ++iterationCount;
    if (oledType == OLEDType::NONE || oledForcedOff) {
        return false;
    }
    bool result = false;
    // The host name is always the first entry, so a size of 1 means no usable interface. The list
    // is then rebuilt on every pass, and otherwise on every thirtieth.
    if (iterationCount % 30 == 0 || networks.size() <= 1) {
        const size_t before = networks.size();
        fillInNetworks();
        // Without a network the display is kept on, so that the boot or "No Network" text stays
        // visible.
        if (networks.size() != before || networks.size() <= 1) {
            displayOn = true;
            result = true;
        }
    }
    Json::Value status;
    const bool pollOk = getCurrentStatus(status);
    if (pollOk) {
        // The comparison is needed while the display is off, and also while it is on until
        // lastLines holds a first set to compare with.
        if (!displayOn || lastLines.empty()) {
            const bool changed = checkIfStatusChanged(status);
            displayOn = changed;
            if (!changed) {
                return result;
            }
            result = true;
        }
    } else if (!displayOn) {
        return result;
    }
    drawStatus(pollOk, status);
    return result;
}

void ZUVStatusOLEDPage::drawStatus(bool pollOk, const Json::Value& status) {
    clearDisplay();
    // The picture and the status take turns of 15 iterations: the picture from 16 to 29, the
    // status from 30 to 44, the picture from 45 to 59. A file that turns up late is still found,
    // as loadWiFiImage tries again until it has one.
    if (iterationCount > 15 && loadWiFiImage("L") && (iterationCount - 15) % 30 < 15) {
        displayWiFiQR();
        flushDisplay();
        return;
    }
    // On a flipped two-part display the network rows go to the bottom, from row 48, and the status
    // lines start at row 0.
    if (oledType == OLEDType::LARGE_TITLE && oledFlipped) {
        outputBottomPart(0, iterationCount, pollOk, status);
        outputTopPart(48, iterationCount);
    } else {
        int y = outputTopPart(0, iterationCount);
        if (oledType != OLEDType::LARGE_TITLE && oledType != OLEDType::TEXT_ONLY) {
            drawLine(0, int16_t(y), 127, int16_t(y), true);
            y += displayHeight() > 65 ? 3 : 1;
        }
        outputBottomPart(y, iterationCount, pollOk, status);
    }
    flushDisplay();
}

// Draws the network rows and returns the first row below them, where drawStatus goes on.
int ZUVStatusOLEDPage::outputTopPart(int y, int count) {
    const int n = static_cast<int>(networks.size());
    const int h = displayHeight();
    if (n <= 1) {
        printString(0, y, count <= 39 ? "ZUV Booting..." : "No Network");
        return y + (h > 63 ? 16 : 8);
    }
    int shown = h <= 63 ? 1 : 2;
    // Moves on by one entry every three iterations. With 3 entries, 2 shown and count 6, first is
    // 2, so entries 2 and 0 are drawn.
    int first = (count / 3) % n;
    // A tall display has room for up to five entries, so nothing needs to scroll there.
    if (h > 65 && n <= 5) {
        shown = n;
        first = 0;
    }
    if (n <= shown) {
        first = 0;
        shown = n;
    }
    const int pitch = h > 65 ? 10 : 8;
    for (int i = 0; i < shown; ++i) {
        outputNetwork((first + i) % n, y);
        y += pitch;
    }
    return y;
}

void ZUVStatusOLEDPage::outputNetwork(int index, int y) {
    printString(0, y, networks[index]);
    const int s = signalStrengths[index];
    struct Bar {
        int above;
        int x;
        int row;
    };
    // Each bar is drawn when the strength exceeds its first number, from the bottom row up and
    // wider towards the top. A strength of 60 passes 5, 20, 35 and 50 and gives four bars; the
    // host entry's 0 gives none.
    static const Bar BARS[] = { { 5, 127, 7 },  { 20, 127, 6 }, { 35, 126, 5 }, { 50, 126, 4 },
                                { 65, 125, 3 }, { 80, 125, 2 }, { 95, 124, 1 } };
    for (const Bar& b : BARS) {
        if (s > b.above) {
            drawLine(int16_t(b.x), int16_t(y + b.row), 128, int16_t(y + b.row), true);
        }
    }
}

// Rebuilds both lists together; outputNetwork uses one index for the two, so every push to one
// needs a push to the other.
void ZUVStatusOLEDPage::fillInNetworks() {
    networks.clear();
    signalStrengths.clear();
    char host[65] = {};
    // gethostname may leave a cut-off name without an ending zero, so the last byte is kept back
    // and set by hand.
    gethostname(host, sizeof host - 1);
    host[64] = '\0';
    networks.push_back(std::string("Host: ") + host);
    signalStrengths.push_back(0);
    InterfaceList list;
    // A display 128 pixels wide gives 21 characters. A nine-character interface name, the colon
    // and a 15-character address make 25, so the name is dropped and the address stands alone.
    const size_t widthChars = static_cast<size_t>(GetLEDDisplayWidth() / 6);
    for (const ifaddrs* i : list.ipv4()) {
        const std::string name = i->ifa_name;
        if (startsWith(name, "usb")) {
            continue;
        }
        char address[64] = {};
        GetInterfaceAddress(name.c_str(), address, nullptr, nullptr);
        if (strcmp(address, "127.0.0.1") == 0) {
            continue;
        }
        std::string line = name + ":" + address;
        if (line.size() > widthChars) {
            line = address;
        }
        networks.push_back(line);
        signalStrengths.push_back(getSignalStrength(name.c_str()));
    }
}

// Gives the link quality as a percentage of the driver's maximum, or 0 when the interface is not
// wireless or a query fails.
int ZUVStatusOLEDPage::getSignalStrength(const char* interfaceName) {
    if (!wirelessSocket.valid()) {
        return 0;
    }
    iw_range range{};
    iwreq request{};
    // The request was zeroed and one byte is left over, so the name always ends in a zero. Both
    // ioctls use it.
    strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);
    request.u.data.pointer = &range;
    request.u.data.length = sizeof range;
    if (ioctl(wirelessSocket.get(), SIOCGIWRANGE, &request) < 0) {
        return 0;
    }
    const int maximum = range.max_qual.qual;
    // Drivers may report no maximum, and the division below needs one.
    if (maximum == 0) {
        return 0;
    }
    iw_statistics stats{};
    request.u.data.pointer = &stats;
    request.u.data.length = sizeof stats;
    request.u.data.flags = 1;
    if (ioctl(wirelessSocket.get(), SIOCGIWSTATS, &request) < 0) {
        return 0;
    }
    // A quality of 49 with a maximum of 70 gives 4900 / 70 = 70. Multiplying first keeps the
    // integer division from yielding 0.
    return stats.qual.qual * 100 / maximum;
}

void ZUVStatusOLEDPage::outputBottomPart(int y, int count, bool statusOk, const Json::Value& status) {
    const int h = displayHeight();
    if (statusOk) {
        std::vector<std::string> lines;
        // Displays of 64 rows or more show all lines at fixed places, so empty ones are kept;
        // lower ones scroll, and an empty line would waste a turn.
        const int limit = pageIndex != 0 ? getLinesPage1(lines, status, h > 63) : getLinesPage0(lines, status, h > 63);
        const int n = std::min(limit, static_cast<int>(lines.size()));
        if (n <= 0) {
            return;
        }
        if (h >= 64) {
            const int pitch = h > 65 ? 10 : 8;
            for (int i = 0; i < n; ++i) {
                printString(0, y + i * pitch, cut(lines[i]));
            }
        } else {
            const int rows = (h - y) / 8;
            const int first = n > rows ? count % n : 0;
            printString(0, y, cut(lines[first]));
            if (n > 1) {
                printString(0, y + 8, cut(lines[(first + 1) % n]));
            }
        }
        return;
    }
    // Without a status the text depends on the number of iterations so far: up to 74 it is taken
    // as booting, with a growing row of dots, and after that the daemon is reported as not
    // running.
    if (count > 74) {
        printString(0, y, "ZUVD is not running..");
    } else {
        printString(10, y, "Booting." + std::string(count % 8, '.'));
    }
    if (capeImageWidth > 0 && oledType != OLEDType::TEXT_ONLY) {
        int top = oledType == OLEDType::LARGE_TITLE ? y + 8 : y + 7;
        if (h > 65) {
            top += 4;
        }
        drawBitmap(0, int16_t(top), capeImage.data(), int16_t(capeImageWidth), int16_t(capeImageHeight), true);
    }
}

// Handles a key action. "Down" and "Up" matter only while a test runs, since currentTest is empty
// otherwise.
bool ZUVStatusOLEDPage::doAction(const std::string& action) {
    if (action == "Test" || action == "Test/Down" || action == "Test Multisync") {
        testSpeed = 500;
        testMultisync = action == "Test Multisync";
        cycleTest();
        pageIndex = 0;
    } else if (action == "Down") {
        if (!currentTest.empty()) {
            // The speed is a time in milliseconds, so halving it makes the test faster: 500, 250,
            // 125, then 100, where it stays.
            testSpeed = testSpeed >= 200 ? testSpeed / 2 : 100;
            runTest(currentTest, testMultisync);
        }
    } else if (action == "Up") {
        if (!currentTest.empty()) {
            testSpeed = std::min(testSpeed * 2, MAX_TEST_SPEED);
            runTest(currentTest, testMultisync);
        }
    } else if (action == "Enter") {
        if (oledForcedOff) {
            return false;
        }
        // hasSensors comes from the last status lines built. The first "Enter" opens the sensor
        // page if there is one; the next returns pageIndex to 0 and opens the menu.
        if (hasSensors && pageIndex != 1) {
            ++pageIndex;
        } else {
            pageIndex = 0;
            SetCurrentPage(mainMenu.get());
        }
    }
    return false;
}

void ZUVStatusOLEDPage::cycleTest() {
    // Used when no test runs or the running one is not in TESTS, such as "White". "Off" clears
    // currentTest in runTest, so the press after it starts here again.
    std::string next = "R-G-B Cycle";
    const size_t count = sizeof TESTS / sizeof TESTS[0];
    for (size_t i = 0; i < count; ++i) {
        if (currentTest == TESTS[i]) {
            next = TESTS[(i + 1) % count];
        }
    }
    currentTest = next;
    runTest(currentTest, testMultisync);
}

void ZUVStatusOLEDPage::runTest(const std::string& testName, bool multisync) {
    // A copy: callers hand in currentTest itself, which changes below.
    const std::string name = testName;
    printf("Running Test: %s    Speed: %dms\n", name.c_str(), testSpeed);
    fflush(stdout);
    Json::Value cmd(Json::objectValue);
    cmd["args"] = Json::Value(Json::arrayValue);
    if (name == "Off") {
        cmd["command"] = "Test Stop";
        currentTest.clear();
    } else {
        cmd["command"] = "Test Start";
        // The order of args matters: the speed goes in first, as text, and the pattern and its
        // argument follow below.
        cmd["args"].append(std::to_string(testSpeed));
        currentTest = name;
    }
    testMultisync = multisync;
    cmd["multisyncCommand"] = multisync;
    cmd["multisyncHosts"] = "";
    if (name != "Off") {
        const TestPattern* found = nullptr;
        for (const auto& p : PATTERNS) {
            if (name == p.name) {
                found = &p;
            }
        }
        if (!found) {
            printf("Unknown test %s\n", name.c_str());
            return;
        }
        cmd["args"].append(found->pattern);
        cmd["args"].append("");
        cmd["args"].append(found->argument);
    }
    // libcurl keeps only a pointer to the post data, so body must live until curl_easy_perform
    // returns. The same holds for headers.
    const std::string body = SaveJsonToString(cmd, "");
    CurlEasy post;
    if (!post) {
        return;
    }
    CurlHeaderList headers;
    headers.append("Content-Type: application/json");
    curl_easy_setopt(post.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(post.get(), CURLOPT_URL, COMMAND_URL);
    curl_easy_setopt(post.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(post.get(), CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(post.get(), CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
    curl_easy_setopt(post.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(post.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(post.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(post.get(), CURLOPT_WRITEFUNCTION, writer);
    curl_easy_setopt(post.get(), CURLOPT_WRITEDATA, &responseBuffer);
    responseBuffer.clear();
    curl_easy_perform(post.get());
}

// Loads the hot-spot picture once and keeps it: a nonzero wifiImageWidth marks it as loaded, and
// the file is not read again. The members that hold a picture are filled only after the whole file
// was accepted.
bool ZUVStatusOLEDPage::loadWiFiImage(const std::string& name) {
    if (wifiImageWidth != 0) {
        return true;
    }
    wifiImageHeight = 0;
    // The longest line, in characters, that is still drawn at double size. A module takes two
    // characters in the file, so at double size the width in pixels equals the line length.
    size_t threshold = 0;
    switch (oledType) {
    case OLEDType::SMALL:
        threshold = 15;
        break;
    case OLEDType::NORMAL:
        threshold = 66;
        break;
    case OLEDType::LARGE_TITLE:
        threshold = 50;
        break;
    default:
        return false;
    }
    std::ifstream file(SystemPath("/home/zuv/media/tmp/wifi-" + name + ".ascii"));
    if (!file) {
        return false;
    }
    std::vector<uint8_t> image;
    int width = 0, height = 0, scale = 1, rowBytes = 0;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (width == 0) {
            if (line.size() > MAX_QR_CHARS) {
                printf("The hot-spot picture %s is too wide, not shown\n", name.c_str());
                return false;
            }
            // If "L" is too wide for double size, "H" is tried instead. The recursive call stores
            // its own picture, so this one is dropped; if it fails, "L" is drawn at one pixel a
            // module. The test on the name stops the recursion after one level.
            if (line.size() > threshold && name == "L" && loadWiFiImage("H")) {
                return true;
            }
            if (line.size() > threshold) {
                scale = 1;
                width = static_cast<int>(line.size() / 2);
            } else {
                scale = 2;
                width = static_cast<int>(line.size());
            }
            if (width == 0) {
                printf("The hot-spot picture %s starts with an empty line, not shown\n", name.c_str());
                return false;
            }
            // Rounds up to whole bytes. A line of 50 characters at double size is 25 modules at 4
            // a byte, (25 + 4 - 1) / 4 = 7 bytes.
            rowBytes = ((width / scale) + (8 / scale) - 1) / (8 / scale);
        }
        if (height >= static_cast<int>(MAX_QR_CHARS)) {
            printf("The hot-spot picture %s is too tall, not shown\n", name.c_str());
            return false;
        }
        std::vector<uint8_t> row(rowBytes, 0);
        const int perByte = 8 / scale;
        for (int b = 0; b < rowBytes; ++b) {
            uint8_t v = 0;
            for (int m = 0; m < perByte; ++m) {
                const size_t at = static_cast<size_t>(b * perByte * 2 + m * 2);
                // Looks at the first character of each pair. A line shorter than the first one is
                // filled up with unlit modules.
                const bool lit = at < line.size() && line[at] == '#';
                // Each module adds scale equal bits, highest bit first, so at double size the
                // modules lit, unlit, lit, unlit give 11001100.
                for (int s = 0; s < scale; ++s) {
                    v = static_cast<uint8_t>((v << 1) | (lit ? 1 : 0));
                }
            }
            row[b] = v;
        }
        // At double size every row is stored twice, which keeps the modules square.
        for (int s = 0; s < scale; ++s) {
            image.insert(image.end(), row.begin(), row.end());
            ++height;
        }
    }
    if (width == 0) {
        return false;
    }
    wifiImage = std::move(image);
    wifiImageWidth = width;
    wifiImageHeight = height;
    return true;
}

void ZUVStatusOLEDPage::displayWiFiQR() {
    clearDisplay();
    const int h = displayHeight();
    int top = 0;
    if (oledType == OLEDType::LARGE_TITLE) {
        // The picture goes below the 16-row title, or starts one row higher if it is taller than
        // 48: 15 + 49 = 64.
        top = oledFlipped ? 0 : (wifiImageHeight > 48 ? 15 : 16);
    } else {
        top = wifiImageHeight > h ? 0 : (h - wifiImageHeight) / 2;
    }
    drawBitmap(2, int16_t(top), wifiImage.data(), int16_t(wifiImageWidth), int16_t(wifiImageHeight), true);
    printString(wifiImageWidth + 12, top + 12, "WiFi");
    printString(wifiImageWidth + 12, top + 20, "Hot Spot");
}

// Reads the cape's XBM logo. Any failure leaves capeImageWidth at 0, which outputBottomPart takes
// as no logo.
void ZUVStatusOLEDPage::readImage() {
    capeImageWidth = 0;
    capeImageHeight = 0;
    capeImage.clear();
    const std::string path = SystemPath("/home/zuv/media/tmp/cape-image.xbm");
    std::ifstream file(path);
    if (!file) {
        return;
    }
    int width = 0, height = 0;
    bool inData = false, done = false;
    std::vector<uint8_t> bytes;
    std::string line;
    auto sizeFrom = [&](const std::string& l, const char* what, int& out) {
        std::vector<std::string> tokens = splitAndTrim(l, ' ');
        char* end = nullptr;
        // The number is the third word of a line such as "#define logo_width 128". Limiting it to
        // 1024 keeps the size sums below small.
        long v = tokens.size() >= 3 ? strtol(tokens[2].c_str(), &end, 10) : -1;
        if (tokens.size() < 3 || end == tokens[2].c_str() || v <= 0 || v > 1024) {
            printf("The cape logo's %s line is not understood: %s\n", what, l.c_str());
            return false;
        }
        out = static_cast<int>(v);
        return true;
    };
    while (!done && std::getline(file, line)) {
        TrimWhiteSpace(line);
        std::string data;
        if (!inData) {
            if (line.find("_width") != std::string::npos) {
                if (!sizeFrom(line, "width", width)) {
                    return;
                }
            } else if (line.find("_height") != std::string::npos) {
                if (!sizeFrom(line, "height", height)) {
                    return;
                }
            }
            // Data may begin on the same line as the opening brace, so the rest of that line is
            // parsed as bytes too.
            const size_t brace = line.find('{');
            if (brace == std::string::npos) {
                continue;
            }
            inData = true;
            data = line.substr(brace + 1);
        } else {
            data = line;
        }
        for (const std::string& token : splitAndTrim(data, ',')) {
            std::string t = token;
            const size_t close = t.find('}');
            // The closing brace can follow the last byte directly or stand alone. In the first
            // case the byte before it is still stored; in the second nothing is left and the loop
            // ends.
            if (close != std::string::npos) {
                done = true;
                t = t.substr(0, close);
                TrimWhiteSpace(t);
                if (t.empty()) {
                    break;
                }
            }
            char* end = nullptr;
            const unsigned long v = strtoul(t.c_str(), &end, 16);
            // The whole token must be a number; base 16 also accepts the usual 0x prefix.
            if (end == t.c_str() || *end != '\0') {
                printf("The cape logo holds '%s', not a hexadecimal byte; no logo shown\n", t.c_str());
                return;
            }
            // XBM puts the leftmost pixel in the lowest bit, so the bits are reversed, and
            // inverted as well. For 0x01 the low half gives 16 * 7 and the high half 15, together
            // 0x7F.
            bytes.push_back(static_cast<uint8_t>(16 * reverselookup[(~v) & 15] + reverselookup[((v >> 4) & 15) ^ 15]));
            if (done) {
                break;
            }
        }
    }
    // Rows are padded to whole bytes: 100x32 needs 13 * 32 = 416. Without size lines this is 0,
    // which any data would satisfy, so width and height are tested as well. Surplus bytes are
    // accepted.
    const size_t needed = static_cast<size_t>((width + 7) / 8) * static_cast<size_t>(height);
    if (width <= 0 || height <= 0 || bytes.size() < needed) {
        printf("The cape logo %s holds %zu bytes, %zu needed for %dx%d; no logo shown\n", path.c_str(), bytes.size(),
               needed, width, height);
        return;
    }
    capeImage = std::move(bytes);
    capeImageWidth = width;
    capeImageHeight = height;
}
