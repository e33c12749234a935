/*
 * Builds the panel's main menu and the pages reached from it, and carries out what the user picks.
 * A choice arrives as the item's text, and the handlers compare that text to select a page, a web
 * request or a system action. Marks live in the first character of an item, so handlers strip or
 * test that character before comparing. Most subpages are created with new and marked auto-delete,
 * so what runs after a page change must not rely on the page just left. The status page supplies
 * the daemon's mode and runs the tests.
 */
#include "ZUVMainMenu.h"

#include <net/if.h>

#include <algorithm>
#include <cstdio>

#include <json/value.h>

#include "JsonFieldReader.h"
#include "MenuRequests.h"
#include "SystemActions.h"
#include "ZUVNetworkOLEDPage.h"
#include "ZUVStatusOLEDPage.h"
#include "common.h"
#include "commonHttp.h"
#include "settings.h"
#include "version.h"

using namespace MenuRequests;

// The leading space of the first item is the slot for its '*' mark. TestingMenuOLEDPage addresses
// that item as index 0 and compares the other texts literally, so order and spelling matter here.
const std::vector<std::string> TEST_OPTIONS = { " Enable Multisync",
                                                "Off",
                                                "White",
                                                "Red",
                                                "Green",
                                                "Blue",
                                                "R-G-B Cycle",
                                                "R-G-B-W Cycle",
                                                "R-G-B-W-N Cycle",
                                                "R-G-B Chase",
                                                "R-G-B-W Chase",
                                                "R-G-B-W-N Chase",
                                                "Back" };

namespace {

// item starts with two spaces: the first is replaced by the '*' mark, the second stays as a gap.
// key is the name sent in the reset request.
struct ResetArea {
    const char* item;
    const char* key;
};
const ResetArea RESET_AREAS[] = {
    { "  Networking", "networking" }, { "  Configuration", "config" }, { "  Outputs", "channeloutputs" },
    { "  Settings", "settings" },     { "  Sequences", "sequences" },  { "  Media", "media" },
    { "  Playlists", "playlists" },   { "  Schedule", "schedule" },
};

// The four fixed rows come first, so the areas begin at index 4; the "All" branch of ResetPage
// counts on that.
std::vector<std::string> resetItems() {
    std::vector<std::string> items = { "Perform Reset", "Back", "-------------", "All" };
    for (const auto& a : RESET_AREAS) {
        items.emplace_back(a.item);
    }
    return items;
}

// The settings the choosers write go through the web interface, which
// applies them; the answers are not looked at.
void putSetting(const std::string& name, const std::string& value) {
    std::string answer;
    urlPut(WEB + "/api/settings/" + name, value, answer);
}

// Drops the display and hands the machine to the system actions. Runs from
// a prompt's ItemSelected: no page is current afterwards (the prompt itself
// is on its way out), so only static calls follow.
void stopMachine(const char* message, bool shutdown) {
    OLEDPage::SetCurrentPage(nullptr);
    OLEDPage::clearDisplay();
    OLEDPage::printString(4, 17, message);
    OLEDPage::flushDisplay();
    SystemActions& actions = GetSystemActions();
    // Must come before the program that takes the machine down, as writes still held in memory
    // could otherwise be lost.
    actions.SyncFileSystems();
    if (shutdown) {
        actions.RunShutdownProgram();
    } else {
        actions.RunRebootProgram();
    }
}

bool hasEth0() {
    // if_nametoindex returns 0 for an interface that does not exist. An interface that is present
    // but down still counts.
    return if_nametoindex("eth0") != 0;
}

} // namespace

const std::vector<std::string> RESET_ITEMS = resetItems();

// The items given here are a starting set; displaying() replaces them whenever the menu is shown.
ZUVMainMenu::ZUVMainMenu(ZUVStatusOLEDPage* sp) :
    MenuOLEDPage("Main Menu", { "ZUV Mode", "Tethering", "Testing", "Reboot", "Shutdown", "Reset", "About", "Back" },
                 sp),
    statusPage(sp) {
}

// Defined here because the header only declares ZUVNetworkOLEDPage, and the unique_ptr needs the
// full type to delete it.
ZUVMainMenu::~ZUVMainMenu() = default;

void ZUVMainMenu::displaying() {
    // Without a status page the mode is empty, which leads to "Start Playlist" below.
    const std::string mode = statusPage ? statusPage->getLastMode() : "";
    items.clear();
    if (mode == "Bridge") {
        items.emplace_back("Bridge Stats");
    } else if (mode != "Remote") {
        items.emplace_back("Start Playlist");
    }
    items.emplace_back("ZUV Mode");
    if (has4DirectionControls && hasEth0()) {
        items.emplace_back("Network");
    }
    for (const char* i : { "Tethering", "Testing", "Reboot", "Shutdown", "Reset", "About", "Back" }) {
        items.emplace_back(i);
    }
    // Runs last, because the base class has to work on the rebuilt list.
    MenuOLEDPage::displaying();
}

void ZUVMainMenu::itemSelected(const std::string& chosen) {
    // A copy: the item list may be rebuilt before this returns.
    const std::string item = chosen;
    if (item == "Back") {
        SetCurrentPage(statusPage);
    } else if (item == "Start Playlist") {
        showPlaylists();
    } else if (item == "Bridge Stats") {
        auto* page = new BridgeStatsPage(this);
        page->setAutoDelete(true);
        SetCurrentPage(page);
    } else if (item == "ZUV Mode") {
        showModes();
    } else if (item == "Network") {
        // Assigning destroys the network page of an earlier visit. The menu owns this page, so it
        // is not marked auto-delete.
        networkPage = std::make_unique<ZUVNetworkOLEDPage>(this);
        SetCurrentPage(networkPage.get());
    } else if (item == "Tethering") {
        showTethering();
    } else if (item == "Testing") {
        auto* page = new TestingMenuOLEDPage(statusPage, this);
        page->setAutoDelete(true);
        SetCurrentPage(page);
    } else if (item == "Reboot") {
        auto* page = new RebootPromptPage(this);
        page->setAutoDelete(true);
        SetCurrentPage(page);
    } else if (item == "Shutdown") {
        auto* page = new ShutdownPromptPage(this);
        page->setAutoDelete(true);
        SetCurrentPage(page);
    } else if (item == "Reset") {
        // No setAutoDelete call is needed, as the ResetPage constructor sets the flag itself.
        SetCurrentPage(new ResetPage(this));
    } else if (item == "About") {
        showAbout();
    }
}

// Fetches the names before building the page, so a failed or malformed answer leaves the menu on
// screen. The two stop commands come first and "Back" last, with the playlists in the order
// received.
void ZUVMainMenu::showPlaylists() {
    const std::string body = doCurlGet(WEB + "/api/playlists/playable", LIST_TIMEOUT);
    Json::Value list;
    if (!LoadJsonFromString(body, list) || !list.isArray()) {
        printf("The playable playlists are not a JSON list, the menu stays\n");
        fflush(stdout);
        return;
    }
    std::vector<std::string> choices = { "-Stop Now-", "-Stop Gracefully-" };
    for (const Json::Value& name : list) {
        // Only names can be started; a name of another type is left out.
        if (!name.isString() || name.asString().empty()) {
            printf("A playable playlist entry is not a name, left out\n");
            continue;
        }
        choices.push_back(name.asString());
    }
    choices.emplace_back("Back");
    // The handler captures this copy of the pointer, so it needs neither the menu nor the chooser
    // when it runs.
    ZUVStatusOLEDPage* status = statusPage;
    auto* page = new MenuOLEDPage(
        "Playlist", choices,
        [status](const std::string& item) {
            if (item == "-Stop Now-") {
                doCurlGet(WEB + "/api/playlists/stop", PLAYLIST_TIMEOUT);
            } else if (item == "-Stop Gracefully-") {
                doCurlGet(WEB + "/api/playlists/stopgracefully", PLAYLIST_TIMEOUT);
            } else if (item != "Back") {
                // The name becomes a single segment of the path, so it is escaped: a slash in it
                // must not split the address.
                doCurlGet(WEB + "/api/playlist/" + escapeUrlSegment(item) + "/start", PLAYLIST_TIMEOUT);
            }
            // Shared by all choices: "Back" sends no request and also lands on the status page
            // rather than the menu.
            SetCurrentPage(status);
        },
        this);
    page->setAutoDelete(true);
    SetCurrentPage(page);
}

void ZUVMainMenu::showModes() {
    std::vector<std::string> choices = { " Player", " Remote", " Back" };
    // Index 1 is " Remote" and index 0 " Player", so a mode other than "Remote", or a missing
    // status page, marks the player: "*Player".
    choices[statusPage && statusPage->getLastMode() == "Remote" ? 1 : 0][0] = '*';
    ZUVStatusOLEDPage* status = statusPage;
    auto* page = new MenuOLEDPage(
        "ZUVD Mode", choices,
        [this, status](const std::string& item) {
            // The empty test also protects substr(1) below, which throws on an empty string.
            if (item == " Back" || item.empty()) {
                SetCurrentPage(this);
                return;
            }
            // Dropping the first character makes " Remote" and "*Remote" alike, so picking the
            // marked entry works too.
            const std::string value = item.substr(1) == "Remote" ? "remote" : "player";
            putSetting("zuvMode", value);
            // Follows the write, so that the restarted daemon can start with the new mode.
            doCurlGet(WEB + "/api/system/zuvd/restart", LIST_TIMEOUT);
            SetCurrentPage(status);
        },
        this);
    page->setAutoDelete(true);
    SetCurrentPage(page);
}

void ZUVMainMenu::showTethering() {
    std::vector<std::string> choices = { " Automatic", " On", " Off", " Back" };
    const int current = getSettingInt("EnableTethering", 0);
    // A value outside the three choices marks none of them.
    if (current >= 0 && current <= 2) {
        // The setting's value is also the position in the list: 0 is Automatic, 1 On and 2 Off, so
        // a value of 2 shows "*Off". Reordering the choices would break this and the mapping in
        // the handler.
        choices[current][0] = '*';
    }
    auto* page = new MenuOLEDPage(
        "Tethering", choices,
        [this](const std::string& item) {
            if (item == " Back" || item.empty()) {
                SetCurrentPage(this);
                return;
            }
            const std::string choice = item.substr(1);
            // The reverse of the marking: "*Off" is cut to "Off" and stored as "2". Whatever is
            // neither On nor Off becomes "0", automatic.
            const std::string value = choice == "On" ? "1" : choice == "Off" ? "2" : "0";
            putSetting("EnableTethering", value);
            putSetting("rebootFlag", "1");
            // The prompt returns to the main menu, not to this auto-delete chooser. Both settings
            // are already written by now, so "Cancel" postpones the reboot without undoing them.
            auto* prompt = new RebootPromptPage(this, "Reboot Required", "Reboot ZUVD?");
            prompt->setAutoDelete(true);
            SetCurrentPage(prompt);
        },
        this);
    page->setAutoDelete(true);
    SetCurrentPage(page);
}

void ZUVMainMenu::showAbout() {
    // Built on first use and kept, as its two lines do not change while the program runs.
    if (!aboutPage) {
        aboutPage = std::make_unique<ListOLEDPage>(
            "About ZUV",
            std::vector<std::string>{ std::string("Version: ") + getZUVMajorVersion() + "." + getZUVMinorVersion(),
                                      std::string("Branch: ") + getZUVBranch() },
            this);
    }
    SetCurrentPage(aboutPage.get());
}

TestingMenuOLEDPage::TestingMenuOLEDPage(ZUVStatusOLEDPage* sp, OLEDPage* p) :
    MenuOLEDPage("Test", TEST_OPTIONS, p),
    statusPage(sp) {
    // Takes the mark from the status page, which keeps the multisync flag between visits to this
    // menu.
    if (statusPage && statusPage->getTestMultisync()) {
        items[0][0] = '*';
    }
}

void TestingMenuOLEDPage::itemSelected(const std::string& chosen) {
    const std::string item = chosen;
    if (item == " Enable Multisync" || item == "*Enable Multisync") {
        // The old mark tells the new state: a space means multisync was off and is now switched
        // on. Item and status page are updated together, then the list is redrawn.
        const bool on = item[0] == ' ';
        items[0][0] = on ? '*' : ' ';
        if (statusPage) {
            statusPage->setTestMultisync(on);
        }
        display();
    } else if (item == "Back") {
        SetCurrentPage(parent);
    } else if (statusPage) {
        // Passes the item text itself as the test's name. The menu stays open so another pattern
        // can follow; "Off" alone leaves for the status page.
        statusPage->runTest(item, statusPage->getTestMultisync());
        if (item == "Off") {
            SetCurrentPage(statusPage);
        }
    }
}

ResetPage::ResetPage(OLEDPage* p) : MenuOLEDPage("Reset ZUV", RESET_ITEMS, p) {
    autoDelete = true;
}

// Compares without the mark's character: "* Media" and "  Media" both leave " Media". The outer
// loop walks the table, so marking Media and then Outputs still gives "channeloutputs,media".
// Fixed rows cannot match, as they never start with '*'.
std::string ResetPage::markedAreas() const {
    std::string areas;
    for (const auto& a : RESET_AREAS) {
        for (const std::string& i : items) {
            if (i.size() > 1 && i[0] == '*' && i.substr(1) == a.item + 1) {
                areas += areas.empty() ? "" : ",";
                areas += a.key;
            }
        }
    }
    return areas;
}

void ResetPage::itemSelected(const std::string& chosen) {
    const std::string item = chosen;
    if (item == "Back") {
        SetCurrentPage(parent);
    } else if (item == "Perform Reset") {
        // This page is deleted once the prompt is current: the prompt keeps
        // the areas and the page to return to, never this page.
        const std::string areas = markedAreas();
        OLEDPage* back = parent;
        auto* prompt = new PromptOLEDPage("Reset ZUV?", "Reset ZUV?", "", { "No", "Yes" },
                                          [areas, back](const std::string& option) {
                                              if (option == "No") {
                                                  SetCurrentPage(back);
                                              } else if (option == "Yes") {
                                                  performReset(areas, back);
                                              }
                                          });
        prompt->setAutoDelete(true);
        SetCurrentPage(prompt);
    } else if (!item.empty() && item[0] == '-') {
        // the separator
    } else if (item == "All") {
        // Skips the four fixed rows. This sets marks and never clears them, so choosing "All"
        // twice leaves everything marked.
        for (size_t i = 4; i < items.size(); ++i) {
            items[i][0] = '*';
        }
        display();
    } else {
        for (std::string& i : items) {
            if (i == item && !i.empty()) {
                // Toggles the chosen row: "  Media" becomes "* Media", and choosing it again
                // restores the space. Rows are found by their current text, mark included.
                i[0] = i[0] == ' ' ? '*' : ' ';
            }
        }
        display();
    }
}

void ResetPage::performReset(const std::string& areas, OLEDPage* back) {
    printf("Performing reset\n");
    // Confirming with nothing marked sends no request and just returns to the parent page.
    if (!areas.empty()) {
        // The keys come from the fixed table and are plain lowercase words, so the list goes into
        // the query unescaped.
        const std::string answer = doCurlGet(WEB + "/resetConfig.php?areas=" + areas, LIST_TIMEOUT);
        printf("%s\n", answer.c_str());
    }
    fflush(stdout);
    SetCurrentPage(back);
}

RebootPromptPage::RebootPromptPage(OLEDPage* p, const std::string& l1, const std::string& l2) :
    PromptOLEDPage("Reboot?", l1, l2, { "OK", "Cancel" }),
    parent(p) {
}

// "Cancel" is the one option tested; any other text goes on to the reboot. The parent must outlive
// this prompt.
void RebootPromptPage::ItemSelected(const std::string& option) {
    if (option == "Cancel") {
        SetCurrentPage(parent);
        return;
    }
    stopMachine("Rebooting...", false);
}

ShutdownPromptPage::ShutdownPromptPage(OLEDPage* p) :
    PromptOLEDPage("Shutdown?", "Shutdown ZUVD?", "", { "OK", "Cancel" }),
    parent(p) {
}

// Works like the reboot prompt: whatever is not "Cancel" shuts the machine down.
void ShutdownPromptPage::ItemSelected(const std::string& option) {
    if (option == "Cancel") {
        SetCurrentPage(parent);
        return;
    }
    stopMachine("Shutdown...", true);
}

BridgeStatsPage::BridgeStatsPage(OLEDPage* p) : ListOLEDPage("Bridge Stats", {}, p) {
}

// Draws whatever refresh() reports, since the page has to appear: after a failed fetch it shows
// the lines it already had, which on a new page is an empty list.
void BridgeStatsPage::displaying() {
    topIndex = 0;
    refresh();
    display();
}

bool BridgeStatsPage::doIteration(bool& displayOn) {
    // Redraws only after new lines arrived; a failed fetch leaves the picture alone. displayOn is
    // not changed.
    if (refresh()) {
        display();
    }
    return false;
}

// Builds the new lines aside and swaps them in at the end, so an unusable answer keeps the
// previous ones. An empty universe list is a valid answer and leaves just the heading.
bool BridgeStatsPage::refresh() {
    const std::string body = doCurlGet(API + "/zuvd/e131stats", LIST_TIMEOUT);
    Json::Value stats;
    // Points into stats, so it is valid only while that document lives unmodified.
    const Json::Value* universes = nullptr;
    if (LoadJsonFromString(body, stats) && stats.isObject()) {
        universes = JsonMember(stats, "universes");
    }
    auto report = [this](const std::string& problem) {
        // Prints a problem when it differs from the last one reported, so a lasting fault does not
        // fill the log on each refresh.
        if (problem != lastProblem) {
            printf("%s\n", problem.c_str());
            fflush(stdout);
            lastProblem = problem;
        }
    };
    if (!universes || !universes->isArray()) {
        report("The bridge statistics are not a JSON object with a universe list, the lines stay");
        return false;
    }
    // Objects, arrays and null have no text fit for a column: such an id drops the entry, while
    // such a counter is left blank.
    auto scalar = [](const Json::Value& v) { return v.isString() || v.isNumeric() || v.isBool(); };
    std::vector<std::string> lines = { "Univ    Pckts  Err" };
    for (const Json::Value& u : *universes) {
        const Json::Value* id = JsonMember(u, "id");
        if (!id || !scalar(*id)) {
            report("A bridge statistics entry has no usable id, left out");
            continue;
        }
        std::string line = JsonValueText(*id) + ":";
        // Pads to the columns of the heading, where "Pckts" starts at 8 and "Err" at 15. Id 1 with
        // 250 packets gives "1:" filled to 8, then "250" filled to 15. The max keeps a longer
        // value whole; it pushes the rest to the right instead of being cut.
        line.resize(std::max<size_t>(line.size(), 8), ' ');
        const Json::Value* packets = JsonMember(u, "packetsReceived");
        line += packets && scalar(*packets) ? JsonValueText(*packets) : "";
        line.resize(std::max<size_t>(line.size(), 15), ' ');
        const Json::Value* errors = JsonMember(u, "errors");
        line += errors && scalar(*errors) ? JsonValueText(*errors) : "";
        lines.push_back(line);
    }
    items = std::move(lines);
    return true;
}
