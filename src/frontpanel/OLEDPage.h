#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DisplayDriver.h"

// A page of the front panel: one is current at a time, draws itself through
// the static facade below and receives the keys as action names ("Up",
// "Down", "Back", "Enter", "Test", "Test/Down" and others). Everything here
// runs on the front panel's one thread.
class OLEDPage {
public:
    enum class OLEDType { NONE = 0, SMALL = 1, NORMAL = 2, LARGE_TITLE = 3, TEXT_ONLY = 4 };

    OLEDPage() = default;
    // A page deleted while current or waiting for deletion is forgotten.
    virtual ~OLEDPage();
    OLEDPage(const OLEDPage&) = delete;
    OLEDPage& operator=(const OLEDPage&) = delete;

    // The page became current / stops being current.
    virtual void displaying() {}
    virtual void hiding() {}
    virtual void display() {}
    // Periodic work, about once a second; may set displayOn to ask for the
    // display; true reports activity.
    virtual bool doIteration(bool& displayOn) { return false; }
    virtual bool doAction(const std::string& action) = 0;

    bool isAutoDelete() const noexcept { return autoDelete; }
    void setAutoDelete(bool d) noexcept { autoDelete = d; }

    // Makes the driver for a display type; the default makes the OLED and
    // character-LCD drivers on the real buses.
    using DriverFactory = std::function<std::unique_ptr<DisplayDriver>(int type)>;
    static void SetDriverFactory(DriverFactory factory);
    static bool InitializeDisplay(int type);
    // Destroys the driver and puts the facade back to its start state.
    static void ReleaseDisplay();
    static int GetI2CBus() noexcept { return DISPLAY_I2CBUS; }
    // Asked before every write to the display: true while the daemon wants
    // the display bus. A page that ran a long blocking request may find the
    // bus lent out before the core's next pass has noticed; its drawing is
    // then dropped. displayOff, the core's own step when it lets go, is not
    // held back.
    using BusClaimCheck = std::function<bool()>;
    static void SetBusClaimCheck(BusClaimCheck check);
    static void SetOLEDType(OLEDType t) noexcept { oledType = t; }
    static DisplayDriver* GetDisplayDriver() noexcept { return displayDriver.get(); }

    // Hides (and, when marked, later deletes) the current page and shows the
    // new one. A page may make another current from its own doAction: the
    // old page is deleted only by DeleteHiddenPages, which the main loop
    // calls between passes.
    static void SetCurrentPage(OLEDPage* page);
    static OLEDPage* GetCurrentPage() noexcept { return currentPage; }
    static void DeleteHiddenPages();

    // Forwarders to the driver: nothing without one, and nothing while the
    // display bus is lent to the daemon.
    static void clearDisplay();
    static void flushDisplay();
    static void displayOff();
    static void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool colour);
    static void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool colour);
    static void drawBitmap(int16_t x, int16_t y, const uint8_t* bits, int16_t w, int16_t h, bool colour);
    static void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour);
    static void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour);
    static void printString(int x, int y, const std::string& text, bool normal = true);
    static void printStringCentered(int y, const std::string& text, bool normal = true);
    static bool setFont(const std::string& name);
    static int GetLEDDisplayWidth();
    static int GetLEDDisplayHeight();
    static int getMinimumRefresh();

    static inline OLEDType oledType = OLEDType::NORMAL;
    static inline bool oledFlipped = false;
    static inline bool oledForcedOff = false;
    static inline bool has4DirectionControls = false;

protected:
    bool autoDelete = false;

private:
    static bool drawingAllowed();

    static inline std::unique_ptr<DisplayDriver> displayDriver;
    static inline int DISPLAY_I2CBUS = 0;
    static inline OLEDPage* currentPage = nullptr;
    static inline std::vector<OLEDPage*> hiddenPages;
    static inline BusClaimCheck busClaimed;
};

class TitledOLEDPage : public OLEDPage {
public:
    explicit TitledOLEDPage(const std::string& title);

    // Draws the title; the first content row.
    virtual int displayTitle();

    int getLinesPerPage() const noexcept { return linesPerPage; }

protected:
    // Pixels between content lines.
    int rowStep() const noexcept { return linesPerPage <= 3 ? 8 : linesPerPage == 4 ? 9 : 10; }

    std::string title;
    int linesPerPage;
};

// A read-only list; Enter and Back go to the parent.
class ListOLEDPage : public TitledOLEDPage {
public:
    ListOLEDPage(const std::string& title, const std::vector<std::string>& items, OLEDPage* parent);

    void displaying() override;
    void display() override;
    bool doAction(const std::string& action) override;
    virtual void displayScrollArrows(int y);

    int getTopIndex() const noexcept { return topIndex; }
    const std::vector<std::string>& getItems() const noexcept { return items; }

protected:
    std::vector<std::string> items;
    int topIndex = 0;
    OLEDPage* parent;
};

class MenuOLEDPage : public ListOLEDPage {
public:
    using Callback = std::function<void(const std::string&)>;
    MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, OLEDPage* parent);
    MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, Callback callback, OLEDPage* parent);

    void displaying() override;
    void display() override;
    bool doAction(const std::string& action) override;
    virtual void itemSelected(const std::string& item);

    int getSelected() const noexcept { return selected; }

protected:
    int selected = 0;
    Callback callback;
};

class PromptOLEDPage : public TitledOLEDPage {
public:
    using Callback = std::function<void(const std::string&)>;
    PromptOLEDPage(const std::string& title, const std::string& line1, const std::string& line2,
                   const std::vector<std::string>& options);
    PromptOLEDPage(const std::string& title, const std::string& line1, const std::string& line2,
                   const std::vector<std::string>& options, Callback callback);

    void displaying() override;
    void display() override;
    bool doAction(const std::string& action) override;
    virtual void ItemSelected(const std::string& option);

    int getSelected() const noexcept { return selected; }

protected:
    std::string line1;
    std::string line2;
    std::vector<std::string> options;
    int selected = 0;
    Callback callback;
};
