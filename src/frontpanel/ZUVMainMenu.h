#pragma once

#include <memory>
#include <string>
#include <vector>

#include "OLEDPage.h"

class ZUVStatusOLEDPage;
class ZUVNetworkOLEDPage;

// The menu the status page opens with Enter: its first item follows the
// daemon's mode as the status page last saw it ("Bridge Stats" in bridge
// mode, nothing in remote mode, "Start Playlist" otherwise), then the mode,
// network, tethering, test, reboot, shutdown, reset and about entries. The
// choosers it builds send their requests to the local web interface.
// Owned by the status page, which is also its parent.
class ZUVMainMenu : public MenuOLEDPage {
public:
    explicit ZUVMainMenu(ZUVStatusOLEDPage* statusPage);
    ~ZUVMainMenu() override;

    // Rebuilds the items, then shows the first one selected.
    void displaying() override;
    void itemSelected(const std::string& item) override;

private:
    void showPlaylists();
    void showModes();
    void showTethering();
    void showAbout();

    std::unique_ptr<ListOLEDPage> aboutPage;
    // Made anew on every "Network"; nothing else holds it once the menu is
    // current again.
    std::unique_ptr<ZUVNetworkOLEDPage> networkPage;
    ZUVStatusOLEDPage* statusPage;
};

// The test patterns, with the multisync mark on the first item; runs them
// through the status page.
class TestingMenuOLEDPage : public MenuOLEDPage {
public:
    TestingMenuOLEDPage(ZUVStatusOLEDPage* statusPage, OLEDPage* parent);

    void itemSelected(const std::string& item) override;

private:
    ZUVStatusOLEDPage* statusPage;
};

// Areas of the configuration to reset, each marked with '*'; "Perform
// Reset" asks for confirmation. Auto-delete.
class ResetPage : public MenuOLEDPage {
public:
    explicit ResetPage(OLEDPage* parent);

    void itemSelected(const std::string& item) override;
    // The area keys of the marked items in table order, joined with ",".
    std::string markedAreas() const;
    // Sends the reset of the areas (nothing when there are none) and shows
    // parent. Static: it runs from the confirmation, after this page is gone.
    static void performReset(const std::string& areas, OLEDPage* parent);
};

// "OK" restarts the machine through the system actions; "Cancel" shows the
// parent again.
class RebootPromptPage : public PromptOLEDPage {
public:
    explicit RebootPromptPage(OLEDPage* parent, const std::string& line1 = "Reboot ZUVD?",
                              const std::string& line2 = "");

    void ItemSelected(const std::string& option) override;

private:
    OLEDPage* parent;
};

class ShutdownPromptPage : public PromptOLEDPage {
public:
    explicit ShutdownPromptPage(OLEDPage* parent);

    void ItemSelected(const std::string& option) override;

private:
    OLEDPage* parent;
};

// The bridge input counters from the daemon, refreshed once a second while
// shown: one line per universe with its packets and errors.
class BridgeStatsPage : public ListOLEDPage {
public:
    explicit BridgeStatsPage(OLEDPage* parent);

    void displaying() override;
    bool doIteration(bool& displayOn) override;

private:
    // True when the lines were replaced from a fresh document.
    bool refresh();

    std::string lastProblem;
};

// The items of the test menu and of the reset page, in order.
extern const std::vector<std::string> TEST_OPTIONS;
extern const std::vector<std::string> RESET_ITEMS;
