/*
 * Routes the drawing of front panel pages to one shared display driver, keeps track of the current
 * page, and implements the titled, list, menu and prompt pages. Driver, display type, current page
 * and the pages awaiting deletion are static, so all pages share them. InitializeDisplay must run
 * before titled pages are built, because their constructor derives the line count from the display
 * type and height. A key reaches a page's doAction, which changes the selection and redraws, or
 * switches pages through SetCurrentPage. Replaced auto-delete pages live on until
 * DeleteHiddenPages.
 */
#include "OLEDPage.h"

#include <algorithm>

#include "I2C1602_2004_DisplayDriver.h"
#include "SSD1306DisplayDriver.h"

namespace {

std::unique_ptr<DisplayDriver> makeBoardDriver(int type) {
    if (type <= 10) {
        return std::make_unique<SSD1306DisplayDriver>(type);
    }
    return std::make_unique<I2C1602_2004_DisplayDriver>(type);
}

// A function-local static is built on first use, so the factory can be set from another file's
// static initialiser.
OLEDPage::DriverFactory& driverFactory() {
    static OLEDPage::DriverFactory factory = makeBoardDriver;
    return factory;
}

} // namespace

// Both lists hold raw pointers, so a page must take itself out or a later switch would call
// hiding() on a destroyed object. hiding() is not called here.
OLEDPage::~OLEDPage() {
    if (currentPage == this) {
        currentPage = nullptr;
    }
    hiddenPages.erase(std::remove(hiddenPages.begin(), hiddenPages.end(), this), hiddenPages.end());
}

void OLEDPage::SetBusClaimCheck(BusClaimCheck check) {
    busClaimed = std::move(check);
}

// The claim check runs last, only with a driver present and the display not forced off. Without a
// check set, the bus counts as free.
bool OLEDPage::drawingAllowed() {
    return displayDriver && !oledForcedOff && !(busClaimed && busClaimed());
}

// An empty factory restores the board drivers.
void OLEDPage::SetDriverFactory(DriverFactory factory) {
    driverFactory() = factory ? std::move(factory) : DriverFactory(makeBoardDriver);
}

bool OLEDPage::InitializeDisplay(int type) {
    if (type == 0) {
        oledType = OLEDType::NONE;
        return false;
    }
    if (type > 20) {
        return false;
    }
    // The old driver must be gone before the new one is made; assigning directly would keep both
    // alive at once, possibly on the same bus and lines.
    displayDriver.reset();
    displayDriver = driverFactory()(type);
    // The bus number is passed by reference, so a driver can store the one it uses, which
    // GetI2CBus then reports.
    if (!displayDriver || !displayDriver->initialize(DISPLAY_I2CBUS)) {
        displayDriver.reset();
        oledType = OLEDType::NONE;
        return false;
    }
    if (type > 10) {
        oledType = OLEDType::TEXT_ONLY;
        return true;
    }
    if (type == 3 || type == 4) {
        oledType = OLEDType::SMALL;
    } else if (type == 7 || type == 8) {
        oledType = OLEDType::LARGE_TITLE;
    } else {
        oledType = OLEDType::NORMAL;
    }
    // Even types from 2 to 10 are mounted flipped: 4 is SMALL and flipped, 7 is LARGE_TITLE and
    // not.
    oledFlipped = type >= 2 && type % 2 == 0;
    return true;
}

// Order matters: clearing the current page queues it if it is auto-delete, the next call deletes
// it, and the driver goes last because hiding() and destructors may still draw. The factory and
// the claim check stay set.
void OLEDPage::ReleaseDisplay() {
    SetCurrentPage(nullptr);
    DeleteHiddenPages();
    displayDriver.reset();
    DISPLAY_I2CBUS = 0;
    oledType = OLEDType::NORMAL;
    oledFlipped = false;
    oledForcedOff = false;
    has4DirectionControls = false;
}

// hiding() runs before displaying(), and both run even when the current page is shown again, which
// resets its selection or scroll position. The search of hiddenPages keeps a page from being
// queued, and so deleted, twice.
void OLEDPage::SetCurrentPage(OLEDPage* page) {
    OLEDPage* old = currentPage;
    if (old) {
        old->hiding();
        // Showing the current page again must not delete it.
        if (old->autoDelete && old != page &&
            std::find(hiddenPages.begin(), hiddenPages.end(), old) == hiddenPages.end()) {
            hiddenPages.push_back(old);
        }
    }
    // Set before displaying(), so that a page which switches onward from there is itself seen as
    // the old page.
    currentPage = page;
    if (page) {
        // A page shown again before the next pass is kept.
        hiddenPages.erase(std::remove(hiddenPages.begin(), hiddenPages.end(), page), hiddenPages.end());
        page->displaying();
    }
}

void OLEDPage::DeleteHiddenPages() {
    std::vector<OLEDPage*> pages;
    // Each destructor edits hiddenPages, so the loop walks a list moved out of its reach. Pages
    // queued meanwhile wait for the next call.
    pages.swap(hiddenPages);
    for (OLEDPage* p : pages) {
        if (p != currentPage) {
            delete p;
        }
    }
}

// Each forwarder asks drawingAllowed afresh, so a bus claimed halfway through a page drops the
// rest of its drawing.
void OLEDPage::clearDisplay() {
    if (drawingAllowed()) {
        displayDriver->clearDisplay();
    }
}

void OLEDPage::flushDisplay() {
    if (drawingAllowed()) {
        displayDriver->flushDisplay();
    }
}

void OLEDPage::displayOff() {
    if (displayDriver && !oledForcedOff) {
        displayDriver->displayOff();
    }
}

void OLEDPage::fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool colour) {
    if (drawingAllowed()) {
        displayDriver->fillTriangle(x0, y0, x1, y1, x2, y2, colour);
    }
}

void OLEDPage::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool colour) {
    if (drawingAllowed()) {
        displayDriver->drawLine(x0, y0, x1, y1, colour);
    }
}

void OLEDPage::drawBitmap(int16_t x, int16_t y, const uint8_t* bits, int16_t w, int16_t h, bool colour) {
    if (drawingAllowed()) {
        displayDriver->drawBitmap(x, y, bits, w, h, colour);
    }
}

void OLEDPage::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) {
    if (drawingAllowed()) {
        displayDriver->drawRect(x, y, w, h, colour);
    }
}

void OLEDPage::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool colour) {
    if (drawingAllowed()) {
        displayDriver->fillRect(x, y, w, h, colour);
    }
}

void OLEDPage::printString(int x, int y, const std::string& text, bool normal) {
    if (drawingAllowed()) {
        displayDriver->printString(x, y, text, normal);
    }
}

void OLEDPage::printStringCentered(int y, const std::string& text, bool normal) {
    if (drawingAllowed()) {
        displayDriver->printStringCentered(y, text, normal);
    }
}

// Not held back by drawingAllowed. False without a driver, which sends displayTitle to its plain
// title.
bool OLEDPage::setFont(const std::string& name) {
    return displayDriver && displayDriver->setFont(name);
}

// Without a driver the size falls back to 128 x 32, so that pages can still be laid out.
int OLEDPage::GetLEDDisplayWidth() {
    return displayDriver ? displayDriver->getWidth() : 128;
}

int OLEDPage::GetLEDDisplayHeight() {
    return displayDriver ? displayDriver->getHeight() : 32;
}

int OLEDPage::getMinimumRefresh() {
    return displayDriver ? displayDriver->getMinimumRefresh() : 1000;
}

TitledOLEDPage::TitledOLEDPage(const std::string& t) : title(t) {
    const int height = GetLEDDisplayHeight();
    linesPerPage = height == 128 ? 11 : 5;
    if (oledType == OLEDType::SMALL) {
        linesPerPage = 3;
    } else if (oledType == OLEDType::TEXT_ONLY) {
        // One row goes to the title: a 20x4 LCD is 32 pixels high and keeps 3 lines, a 16x2 LCD
        // keeps 1.
        linesPerPage = height / 8 - 1;
    } else if (oledType == OLEDType::LARGE_TITLE && oledFlipped) {
        linesPerPage = 4;
    }
}

int TitledOLEDPage::displayTitle() {
    if (oledForcedOff) {
        return 0;
    }
    if (oledType == OLEDType::LARGE_TITLE && !oledFlipped) {
        if (setFont("Roboto_Medium_14")) {
            printStringCentered(0, title, true);
            setFont("");
        } else {
            printStringCentered(4, title, true);
        }
        return 16;
    }
    if (oledType == OLEDType::TEXT_ONLY) {
        const int columns = GetLEDDisplayWidth() / 6;
        int pad = columns - static_cast<int>(title.size());
        std::string t = title;
        // Pads the title to the full row with "=". "Menu" on 16 columns has pad 12, gets its two
        // spaces, and the remaining 10 become five on each side: "===== Menu =====". An odd
        // remainder goes to the right. With 4 or fewer spare columns the spaces are left out, and
        // a title wider than the row is sent as it is.
        if (pad > 4) {
            t = " " + t + " ";
            pad -= 2;
        }
        if (pad >= 1) {
            int added = 0;
            std::string left, right;
            while (added + 2 <= pad) {
                left += "=";
                right += "=";
                added += 2;
            }
            if (added < pad) {
                right += "=";
            }
            t = left + t + right;
        }
        printString(0, 0, t, true);
        return 8;
    }
    // Bottom edge of the frame by line count: 5 lines give 63, a frame 64 pixels high with content
    // from 12; 4 lines give 47 and 11; 3 lines give 31 and 8.
    static const int FRAMES[11] = { 15, 23, 31, 47, 63, 63, 63, 63, 63, 63, 127 };
    const int f = linesPerPage >= 1 && linesPerPage <= 11 ? FRAMES[linesPerPage - 1] : 63;
    fillRect(0, 0, 128, 8, true);
    drawRect(0, 0, 128, int16_t(f + 1), true);
    printStringCentered(0, title, false);
    return f > 50 ? 12 : f < 33 ? 8 : 11;
}

ListOLEDPage::ListOLEDPage(const std::string& t, const std::vector<std::string>& i, OLEDPage* p) :
    TitledOLEDPage(t),
    items(i),
    parent(p) {
}

void ListOLEDPage::displaying() {
    topIndex = 0;
    display();
}

void ListOLEDPage::displayScrollArrows(int y) {
    const int count = static_cast<int>(items.size());
    if (linesPerPage >= count) {
        return;
    }
    if (topIndex > 0) {
        fillTriangle(116, int16_t(y + 8), 125, int16_t(y + 8), 120, int16_t(y), true);
    }
    // With 8 items and 5 lines the down arrow shows for topIndex 0 to 2; at 3 the last item is
    // visible. The arrow's place follows the line count, with 21 and 29 for the counts not listed.
    if (topIndex + linesPerPage < count) {
        int b = 21, t = 29;
        if (linesPerPage == 11) {
            b = 117, t = 125;
        } else if (linesPerPage == 5) {
            b = 53, t = 61;
        } else if (linesPerPage == 4) {
            b = 37, t = 45;
        }
        fillTriangle(116, int16_t(b), 125, int16_t(b), 120, int16_t(t), true);
    }
}

void ListOLEDPage::display() {
    if (oledForcedOff) {
        return;
    }
    clearDisplay();
    int y = displayTitle();
    displayScrollArrows(y);
    const int x = oledType == OLEDType::TEXT_ONLY ? 0 : 6;
    for (int i = topIndex, shown = 0; i < static_cast<int>(items.size()) && shown < linesPerPage; ++i, ++shown) {
        printString(x, y, items[i], true);
        y += rowStep();
    }
    flushDisplay();
}

bool ListOLEDPage::doAction(const std::string& action) {
    const int count = static_cast<int>(items.size());
    if (action == "Down" || action == "Test/Down") {
        // Down stops at the last full window, while "Test/Down" starts over from the top, so one
        // key can cycle through the list.
        if (topIndex + linesPerPage < count) {
            ++topIndex;
        } else if (action == "Test/Down") {
            topIndex = 0;
        }
        display();
    } else if (action == "Up") {
        if (topIndex > 0) {
            --topIndex;
        }
        display();
    } else if (action == "Enter") {
        // With a null parent, Enter leaves no page current, whereas Back does nothing. This page
        // is at most queued by the switch, so it still exists when doAction returns.
        SetCurrentPage(parent);
    } else if (action == "Back") {
        if (parent) {
            SetCurrentPage(parent);
        }
    }
    return true;
}

// Without a callback, Enter has an effect only if a subclass overrides itemSelected.
MenuOLEDPage::MenuOLEDPage(const std::string& t, const std::vector<std::string>& i, OLEDPage* p) :
    ListOLEDPage(t, i, p) {
}

MenuOLEDPage::MenuOLEDPage(const std::string& t, const std::vector<std::string>& i, Callback cb, OLEDPage* p) :
    ListOLEDPage(t, i, p),
    callback(std::move(cb)) {
}

void MenuOLEDPage::displaying() {
    selected = 0;
    topIndex = 0;
    display();
}

void MenuOLEDPage::display() {
    if (oledForcedOff) {
        return;
    }
    clearDisplay();
    int y = displayTitle();
    displayScrollArrows(y);
    const int count = static_cast<int>(items.size());
    const int x = oledType == OLEDType::TEXT_ONLY ? 0 : 6;
    for (int i = topIndex, shown = 0; i < count && shown < linesPerPage; ++i, ++shown) {
        if (i == selected) {
            // When the list scrolls, the bar is 110 wide and ends before the arrows, which begin
            // at x 116.
            fillRect(4, int16_t(y), int16_t(count <= linesPerPage ? 120 : 110), 8, true);
        }
        printString(x, y, items[i], i != selected);
        y += rowStep();
    }
    flushDisplay();
}

bool MenuOLEDPage::doAction(const std::string& action) {
    const int count = static_cast<int>(items.size());
    if (action == "Down" || action == "Test/Down") {
        ++selected;
        if (selected >= count) {
            selected = 0;
            topIndex = 0;
        }
        // Scrolls just far enough to show the selection: with 5 lines and topIndex 0, selecting
        // item 5 moves topIndex to 1.
        if (selected - topIndex >= linesPerPage) {
            topIndex = selected - linesPerPage + 1;
        }
        display();
    } else if (action == "Up") {
        if (selected > 0) {
            --selected;
            if (selected < topIndex) {
                topIndex = selected;
            }
        } else {
            // Up from the first item wraps to the last and shows the last full window: 8 items on
            // 5 lines give selected 7 and topIndex 3. The max calls hold both at 0 for an empty or
            // short list.
            selected = std::max(0, count - 1);
            topIndex = std::max(0, count - linesPerPage);
        }
        display();
    } else if (action == "Enter") {
        // Guards the empty list, where selected is 0 but there is no item.
        if (selected >= 0 && selected < count) {
            itemSelected(items[selected]);
        }
    } else if (action == "Back") {
        if (parent) {
            SetCurrentPage(parent);
        }
    }
    return true;
}

void MenuOLEDPage::itemSelected(const std::string& item) {
    if (callback) {
        callback(item);
    }
}

PromptOLEDPage::PromptOLEDPage(const std::string& t, const std::string& l1, const std::string& l2,
                               const std::vector<std::string>& o) :
    TitledOLEDPage(t),
    line1(l1),
    line2(l2),
    options(o) {
}

PromptOLEDPage::PromptOLEDPage(const std::string& t, const std::string& l1, const std::string& l2,
                               const std::vector<std::string>& o, Callback cb) :
    TitledOLEDPage(t),
    line1(l1),
    line2(l2),
    options(o),
    callback(std::move(cb)) {
}

void PromptOLEDPage::displaying() {
    selected = 0;
    display();
}

void PromptOLEDPage::display() {
    if (oledForcedOff) {
        return;
    }
    clearDisplay();
    int y = displayTitle();
    const int step = rowStep();
    // Taller layouts have room for a gap below the title: with 5 lines the texts go to y 22 and 32
    // and the options to 42. With 3 lines they go to 8, 16 and 24. A 2-line page drops line2, and
    // a 1-line page shows only title and options.
    if (linesPerPage > 4) {
        y += 10;
    }
    if (linesPerPage != 1) {
        printStringCentered(y, line1, true);
        y += step;
    }
    if (linesPerPage >= 3) {
        printStringCentered(y, line2, true);
        y += step;
    }
    // A prompt without options shows its lines only.
    if (!options.empty()) {
        const int w = 122 / static_cast<int>(options.size());
        for (int i = 0; i < static_cast<int>(options.size()); ++i) {
            if (i == selected) {
                fillRect(int16_t(i * w + 4), int16_t(y), int16_t(w), 8, true);
            }
            // Centres each option in its cell at 6 pixels a character. Two options give cells 61
            // wide: "Yes" starts at 30 + 0 + 4 - 9 = 25, "No" at 30 + 61 + 4 - 6 = 89.
            const int x = w / 2 + i * w + 4 - static_cast<int>(options[i].size() * 6) / 2;
            printString(x, y, options[i], i != selected);
        }
    }
    flushDisplay();
}

bool PromptOLEDPage::doAction(const std::string& action) {
    const int count = static_cast<int>(options.size());
    // Returning here also keeps the modulo below from dividing by zero and Enter from indexing an
    // empty list.
    if (count == 0) {
        return false;
    }
    if (action == "Down" || action == "Test/Down") {
        selected = (selected + 1) % count;
        display();
    } else if (action == "Up") {
        selected = selected == 0 ? count - 1 : selected - 1;
        display();
    } else if (action == "Enter") {
        ItemSelected(options[selected]);
    }
    // Prompts return false for every action, handled or not, unlike lists and menus, which return
    // true. Back is ignored, so leaving a prompt is up to the callback or an ItemSelected
    // override.
    return false;
}

void PromptOLEDPage::ItemSelected(const std::string& option) {
    if (callback) {
        callback(option);
    }
}
