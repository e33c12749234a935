// Page layouts and keys on the in-memory display, and the facade's rules.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "MemoryPanel.h"
#include "OLEDPage.h"
#include "support/TestSupport.h"

using namespace zuvtest;

namespace {

// Installs a memory panel of the given size for a display type and brings
// it up through the facade.
class PageTest : public ::testing::Test {
protected:
    // The display and its factory are static in OLEDPage, so they would carry over into the next
    // test. The factory also captures this fixture and must be gone before the fixture is.
    void TearDown() override {
        OLEDPage::ReleaseDisplay();
        OLEDPage::SetDriverFactory(nullptr);
    }

    // The factory keeps a plain pointer in panel and gives the owning one to OLEDPage, so the
    // returned reference is good until ReleaseDisplay or the next show.
    MemoryPanel& show(int type, int width = 128, int height = 64) {
        panel = nullptr;
        OLEDPage::SetDriverFactory([this, width, height](int) {
            auto p = std::make_unique<MemoryPanel>(width, height);
            panel = p.get();
            return p;
        });
        OLEDPage::InitializeDisplay(type);
        // Still null when the facade did not ask the factory for a driver, as for type 21. The
        // throw ends the test before a null dereference.
        if (!panel) {
            throw std::runtime_error("no panel");
        }
        return *panel;
    }

    // The golden picture's path; ZUV_UPDATE_GOLDENS=1 writes it anew.
    void expectGolden(const std::string& name) {
        const std::string path = sourceDir() + "/tests/fixtures/frontpanel/" + name + ".pbm";
        // With the variable set, the file is written first and then compared with itself, so such
        // a run passes whatever was drawn.
        if (getenv("ZUV_UPDATE_GOLDENS")) {
            writeFile(path, panel->pbm());
        }
        EXPECT_EQ(panel->pbm(), readFile(path)) << "golden " << path;
    }

    MemoryPanel* panel = nullptr;
};

std::vector<std::string> numbered(int n) {
    std::vector<std::string> items;
    for (int i = 1; i <= n; ++i) {
        items.push_back("Item " + std::to_string(i));
    }
    return items;
}

// The tests count after several redraws, so this relies on shapes describing the current picture
// and not the draws before it.
int arrows(const MemoryPanel& p) {
    int n = 0;
    for (const auto& s : p.shapes) {
        n += s.kind == "fillTriangle";
    }
    return n;
}

struct FakeParent : OLEDPage {
    bool doAction(const std::string&) override { return false; }
    void displaying() override { ++shown; }
    int shown = 0;
};

} // namespace

TEST_F(PageTest, DisplayTypesSetKindFlipAndLinesPerPage) {
    struct Case {
        int type;
        int height;
        OLEDPage::OLEDType kind;
        bool flipped;
        int lines;
    };
    // The line counts fit the layouts checked below. Five rows of 10 from y 12 end at 62 of 64.
    // Type 8 has rows of 9 from y 11 inside a frame 48 high, so four rows end at 47 and a fifth
    // has no room.
    const Case cases[] = {
        { 1, 64, OLEDPage::OLEDType::NORMAL, false, 5 },     { 2, 64, OLEDPage::OLEDType::NORMAL, true, 5 },
        { 3, 32, OLEDPage::OLEDType::SMALL, false, 3 },      { 7, 64, OLEDPage::OLEDType::LARGE_TITLE, false, 5 },
        { 8, 64, OLEDPage::OLEDType::LARGE_TITLE, true, 4 }, { 10, 128, OLEDPage::OLEDType::NORMAL, true, 11 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        show(c.type, 128, c.height);
        EXPECT_EQ(OLEDPage::oledType, c.kind);
        EXPECT_EQ(OLEDPage::oledFlipped, c.flipped);
        // The page is built after show because its line count depends on the display that is up.
        EXPECT_EQ(ListOLEDPage("T", {}, nullptr).getLinesPerPage(), c.lines);
        EXPECT_EQ(OLEDPage::GetI2CBus(), 2);
        OLEDPage::ReleaseDisplay();
    }
}

TEST_F(PageTest, FlippedLargeTitleDrawsAFramedTitleAndContentAtRowEleven) {
    show(8);
    ListOLEDPage page("Status", numbered(3), nullptr);
    OLEDPage::SetCurrentPage(&page);
    ASSERT_FALSE(panel->texts.empty());
    EXPECT_EQ(panel->texts[0].text, "Status");
    EXPECT_FALSE(panel->texts[0].normal);
    bool frame = false;
    for (const auto& s : panel->shapes) {
        frame = frame || (s.kind == "drawRect" && s.args == std::vector<int>{ 0, 0, 128, 48 });
    }
    EXPECT_TRUE(frame);
    ASSERT_NE(panel->findText("Item 1"), nullptr);
    // Rows are 9 apart here, not 10 as in the normal layout: 11, then 20.
    EXPECT_EQ(panel->findText("Item 1")->y, 11);
    EXPECT_EQ(panel->findText("Item 2")->y, 20);
    expectGolden("list-type8");
}

TEST_F(PageTest, LargeTitleUsesTheProportionalFontAndContentStartsAtSixteen) {
    show(7);
    ListOLEDPage page("Menu", numbered(2), nullptr);
    OLEDPage::SetCurrentPage(&page);
    ASSERT_FALSE(panel->texts.empty());
    EXPECT_EQ(panel->texts[0].font, "Roboto_Medium_14");
    EXPECT_TRUE(panel->texts[0].centred);
    EXPECT_EQ(panel->texts[0].y, 0);
    EXPECT_EQ(panel->findText("Item 1")->y, 16);
    EXPECT_EQ(panel->findText("Item 1")->font, "");
}

// Titles are padded with = to 16 columns. "Menu" and its two spaces take 6 and leave 5 on each
// side. "Reboot?" takes 9 and leaves 7, and the odd one goes to the right: 3 and 4.
TEST_F(PageTest, CharacterDisplayPadsTheTitleAndShowsOneLine) {
    show(11, 96, 16);
    EXPECT_EQ(OLEDPage::oledType, OLEDPage::OLEDType::TEXT_ONLY);
    ListOLEDPage list("Menu", numbered(3), nullptr);
    EXPECT_EQ(list.getLinesPerPage(), 1);
    OLEDPage::SetCurrentPage(&list);
    EXPECT_EQ(panel->textLine(), "===== Menu =====|Item 1");
    EXPECT_EQ(panel->findText("Item 1")->x, 0);
    PromptOLEDPage prompt("Reboot?", "line one", "line two", { "Yes", "No" });
    OLEDPage::SetCurrentPage(&prompt);
    // The prompt's two text lines are left out on this display; the options follow the title
    // directly.
    EXPECT_EQ(panel->textLine(), "=== Reboot? ====|Yes|No");
}

TEST_F(PageTest, ShortListHasNoArrowsAndDoesNotScroll) {
    show(1);
    ListOLEDPage page("List", numbered(3), nullptr);
    OLEDPage::SetCurrentPage(&page);
    EXPECT_EQ(arrows(*panel), 0);
    page.doAction("Down");
    EXPECT_EQ(page.getTopIndex(), 0);
    // Test/Down wraps a long list, but three items fit in five lines, so 0 is the first and the
    // last top index at once.
    page.doAction("Test/Down");
    EXPECT_EQ(page.getTopIndex(), 0);
    EXPECT_EQ(panel->findText("Item 1")->y, 12);
}

TEST_F(PageTest, LongListScrollsToTheEndAndTestDownWrapsToTheTop) {
    show(1);
    ListOLEDPage page("List", numbered(8), nullptr);
    OLEDPage::SetCurrentPage(&page);
    EXPECT_EQ(arrows(*panel), 1);
    // Eight items in five lines make 8 - 5 = 3 the last top index, reached in three steps.
    for (int i = 0; i < 3; ++i) {
        page.doAction("Down");
    }
    EXPECT_EQ(page.getTopIndex(), 3);
    EXPECT_EQ(panel->textLine(), "List|Item 4|Item 5|Item 6|Item 7|Item 8");
    ASSERT_EQ(arrows(*panel), 1);
    for (const auto& s : panel->shapes) {
        if (s.kind == "fillTriangle") {
            // The base lies at y 20 and the tip at y 12, so this triangle points up.
            EXPECT_EQ(s.args, (std::vector<int>{ 116, 20, 125, 20, 120, 12 })) << "only the up arrow";
        }
    }
    expectGolden("list-scrolled");
    page.doAction("Down");
    EXPECT_EQ(page.getTopIndex(), 3);
    page.doAction("Test/Down");
    EXPECT_EQ(page.getTopIndex(), 0);
}

TEST_F(PageTest, MenuUpFromTheFirstItemWrapsToTheLast) {
    show(1);
    MenuOLEDPage menu("Menu", numbered(8), nullptr);
    OLEDPage::SetCurrentPage(&menu);
    EXPECT_EQ(menu.getSelected(), 0);
    menu.doAction("Up");
    EXPECT_EQ(menu.getSelected(), 7);
    EXPECT_EQ(menu.getTopIndex(), 3);
    const auto* last = panel->findText("Item 8");
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->normal);
    // Item 8 has index 7 and the top index is 3, so it stands in row 4, at 12 + 40 = 52. The
    // highlight bar checked below starts at the same y.
    EXPECT_EQ(last->y, 12 + 4 * 10);
    bool bar = false;
    for (const auto& s : panel->shapes) {
        bar = bar || (s.kind == "fillRect" && s.args == std::vector<int>{ 4, 52, 110, 8 });
    }
    EXPECT_TRUE(bar);
    menu.doAction("Down");
    EXPECT_EQ(menu.getSelected(), 0);
    EXPECT_EQ(menu.getTopIndex(), 0);
    expectGolden("menu-top");
}

TEST_F(PageTest, MenuEnterHandsTheItemToTheCallbackAndBackGoesToTheParent) {
    show(1);
    FakeParent parent;
    std::string chosen;
    MenuOLEDPage menu(
        "Menu", { "One", "Two" }, [&](const std::string& s) { chosen = s; }, &parent);
    OLEDPage::SetCurrentPage(&menu);
    menu.doAction("Down");
    menu.doAction("Enter");
    EXPECT_EQ(chosen, "Two");
    menu.doAction("Back");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), &parent);
    // The parent's displaying ran once, so Back really showed the page and did not just change the
    // current pointer.
    EXPECT_EQ(parent.shown, 1);
}

TEST_F(PageTest, PromptOptionsShareTheWidth) {
    show(1);
    std::string chosen;
    PromptOLEDPage prompt("Sure?", "Line 1", "Line 2", { "Yes", "No" }, [&](const std::string& s) { chosen = s; });
    OLEDPage::SetCurrentPage(&prompt);
    const auto* no = panel->findText("No");
    ASSERT_NE(no, nullptr);
    EXPECT_EQ(no->x, 89);
    EXPECT_EQ(panel->findText("Yes")->x, 4 + 30 - 9);
    EXPECT_FALSE(panel->findText("Yes")->normal);
    // The result is false although the selection moves, so it does not tell whether a key had an
    // effect. With two options, Up from the first wraps to the second.
    EXPECT_FALSE(prompt.doAction("Up"));
    EXPECT_EQ(prompt.getSelected(), 1);
    prompt.doAction("Enter");
    EXPECT_EQ(chosen, "No");
    expectGolden("prompt");
}

TEST_F(PageTest, PromptWithoutOptionsDrawsItsLinesAndIgnoresKeys) {
    show(1);
    PromptOLEDPage prompt("Note", "Nothing", "to choose", {});
    OLEDPage::SetCurrentPage(&prompt);
    EXPECT_EQ(panel->textLine(), "Note|Nothing|to choose");
    // Without options there is no valid index to move to or hand to a callback, so these keys must
    // return without using one.
    for (const char* key : { "Up", "Down", "Enter", "Test/Down" }) {
        EXPECT_FALSE(prompt.doAction(key));
    }
}

TEST_F(PageTest, TypesWithoutADriverLeaveNone) {
    int made = 0;
    OLEDPage::SetDriverFactory([&](int) {
        ++made;
        return std::make_unique<MemoryPanel>(128, 64, 2, false);
    });
    // Type 21 is refused before the factory is asked, so made stays 0. Type 1 does reach the
    // factory, but the driver it returns is not kept and the type ends as NONE.
    EXPECT_FALSE(OLEDPage::InitializeDisplay(21));
    EXPECT_EQ(made, 0);
    EXPECT_EQ(OLEDPage::GetDisplayDriver(), nullptr);
    EXPECT_FALSE(OLEDPage::InitializeDisplay(1));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(OLEDPage::GetDisplayDriver(), nullptr);
    EXPECT_EQ(OLEDPage::oledType, OLEDPage::OLEDType::NONE);
    EXPECT_EQ(OLEDPage::GetLEDDisplayHeight(), 32);
    // Forwarders without a driver do nothing.
    OLEDPage::clearDisplay();
    OLEDPage::printString(0, 0, "x");
}

TEST_F(PageTest, NothingReachesTheDriverWhileTheBusIsLent) {
    show(1);
    ListOLEDPage page("List", numbered(8), nullptr);
    OLEDPage::SetCurrentPage(&page);
    const int before = panel->calls;
    OLEDPage::oledForcedOff = true;
    // With eight items this key would scroll and redraw, so it covers the indirect way to the
    // driver. The calls after it go to the forwarders directly.
    page.doAction("Down");
    OLEDPage::clearDisplay();
    OLEDPage::flushDisplay();
    OLEDPage::displayOff();
    OLEDPage::fillRect(0, 0, 1, 1, true);
    OLEDPage::drawLine(0, 0, 1, 1, true);
    OLEDPage::drawRect(0, 0, 1, 1, true);
    OLEDPage::fillTriangle(0, 0, 1, 1, 2, 0, true);
    const uint8_t bits[] = { 0xFF };
    OLEDPage::drawBitmap(0, 0, bits, 8, 1, true);
    OLEDPage::printString(0, 0, "x");
    OLEDPage::printStringCentered(0, "x");
    EXPECT_EQ(panel->calls, before);
    // The flag is static and TearDown leaves it alone, so without this line later tests would draw
    // nothing.
    OLEDPage::oledForcedOff = false;
}

namespace {

// A page that leaves itself from its own key handler.
struct SelfLeavingPage : OLEDPage {
    // autoDelete hands the page's lifetime to OLEDPage, so the page must come from new. The
    // counter has to outlive the page because the destructor writes to it.
    explicit SelfLeavingPage(OLEDPage* p, int* deleted) : parent(p), deletions(deleted) { autoDelete = true; }
    ~SelfLeavingPage() override { ++*deletions; }
    bool doAction(const std::string&) override {
        // This hides the page while its own method is running. Deleting it at once would turn the
        // write to touched into a use of freed memory.
        SetCurrentPage(parent);
        // Still alive here: the deletion waits for the next pass.
        touched = true;
        return true;
    }
    OLEDPage* parent;
    int* deletions;
    bool touched = false;
};

} // namespace

TEST_F(PageTest, AutoDeletedPagesGoOnlyWhenHiddenAndOnlyBetweenPasses) {
    show(1);
    FakeParent parent;
    int deleted = 0;
    auto* page = new SelfLeavingPage(&parent, &deleted);
    OLEDPage::SetCurrentPage(page);
    // Showing the current page again keeps it.
    OLEDPage::SetCurrentPage(page);
    // Replacing a page by itself must not mark it as hidden, so this call finds nothing to delete.
    OLEDPage::DeleteHiddenPages();
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(OLEDPage::GetCurrentPage(), page);
    page->doAction("Enter");
    // The page is hidden but can still be read here. After the next DeleteHiddenPages the pointer
    // dangles.
    EXPECT_TRUE(page->touched);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(OLEDPage::GetCurrentPage(), &parent);
    OLEDPage::DeleteHiddenPages();
    EXPECT_EQ(deleted, 1);
}
