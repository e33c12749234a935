#include "FileWarnings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Warnings.h"

namespace {

// The holder starts and ends empty; a reading that raised nothing leaves
// nothing behind to withdraw later.
class FileWarningsTest : public ::testing::Test {
protected:
    void SetUp() override { clearAll(); }
    void TearDown() override {
        // What the readings of these tests kept is forgotten by readings
        // that raise nothing.
        for (const char* file : { "a.json", "b.json" }) {
            FileWarnings forget(file);
        }
        clearAll();
    }
    static void clearAll() {
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
    }
    static std::vector<std::string> current() {
        const auto list = WarningHolder::GetWarnings();
        return { list.begin(), list.end() };
    }
    static bool has(const std::string& text) {
        const auto all = current();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    // One reading of a.json raising the numbered warnings first to last.
    static size_t read(int first, int last, const std::string& file = "a.json") {
        FileWarnings reading(file);
        for (int i = first; i <= last; i++) {
            WarningHolder::AddWarning(item(i));
        }
        return reading.Raised();
    }
    static std::string item(int i) {
        char text[32];
        snprintf(text, sizeof(text), "a.json, entry %03d: bad", i);
        return text;
    }
};

// The first 20 warnings stand as they are; the rest are one warning that
// names the file and counts them.
TEST_F(FileWarningsTest, AReadingKeepsTwentyWarningsAndCountsTheRest) {
    struct Case {
        int raised;
        const char* count; // null: no count
    } cases[] = {
        { 0, nullptr },
        { 20, nullptr },
        { 21, "a.json: 1 more warning is not shown; see the log" },
        { 100000, "a.json: 99980 more warnings are not shown; see the log" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raised);
        EXPECT_EQ(read(1, c.raised), (size_t)c.raised);
        const auto all = current();
        const size_t kept = std::min(c.raised, 20);
        ASSERT_EQ(all.size(), kept + (c.count ? 1 : 0));
        for (size_t i = 1; i <= kept; i++) {
            EXPECT_TRUE(has(item((int)i))) << item((int)i);
        }
        if (c.count) {
            EXPECT_TRUE(has(c.count)) << all.back();
        }
        clearAll();
    }
}

// A second reading of the file starts afresh: what the first kept and the
// second did not raise again is withdrawn, its count replaced; the
// warnings of another file and those added outside any reading stay.
TEST_F(FileWarningsTest, ANewReadingWithdrawsWhatTheLastOneRaised) {
    WarningHolder::AddWarning("not read from a file");
    read(1, 1, "b.json");
    read(1, 30);
    ASSERT_TRUE(has("a.json: 10 more warnings are not shown; see the log"));
    ASSERT_TRUE(has(item(20)));

    read(5, 7);
    std::vector<std::string> expected = { "a.json, entry 001: bad", item(5), item(6), item(7), "not read from a file" };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(current(), expected) << "b.json's warning is item 1 too, and stays";

    read(1, 0);
    EXPECT_EQ(current(), std::vector<std::string>({ item(1), "not read from a file" }));
}

// Readings nest: the innermost takes the warnings; a reading of a file
// that is being read already (a playlist that includes itself) joins it.
TEST_F(FileWarningsTest, NestedReadingsCountApartAndTheSameFileJoins) {
    {
        FileWarnings outer("a.json");
        for (int i = 1; i <= 15; i++) {
            WarningHolder::AddWarning("outer " + std::to_string(i));
        }
        {
            FileWarnings inner("b.json");
            for (int i = 1; i <= 15; i++) {
                WarningHolder::AddWarning("inner " + std::to_string(i));
            }
            EXPECT_EQ(inner.Raised(), 15u);
        }
        {
            FileWarnings again("a.json");
            for (int i = 16; i <= 25; i++) {
                WarningHolder::AddWarning("outer " + std::to_string(i));
            }
            EXPECT_EQ(again.Raised(), 25u);
        }
        EXPECT_EQ(outer.Raised(), 25u);
    }
    const auto all = current();
    EXPECT_EQ(all.size(), 15u + 20u + 1u);
    EXPECT_TRUE(has("a.json: 5 more warnings are not shown; see the log"));
    EXPECT_TRUE(has("inner 15"));
}

// A warning raised twice counts once; one removed during the reading (a
// reader that words it again with its place) no longer counts.
TEST_F(FileWarningsTest, RepeatedAndRemovedWarningsDoNotCount) {
    {
        FileWarnings reading("a.json");
        for (int i = 1; i <= 30; i++) {
            WarningHolder::AddWarning(item(i));
            WarningHolder::AddWarning(item(i));
            WarningHolder::AddWarningTimeout("said by the target " + std::to_string(i), 60);
            WarningHolder::RemoveWarning("said by the target " + std::to_string(i));
        }
        WarningHolder::RemoveWarning(item(30));
        EXPECT_EQ(reading.Raised(), 29u);
    }
    EXPECT_EQ(current().size(), 21u);
    EXPECT_TRUE(has("a.json: 9 more warnings are not shown; see the log"));
}

// The count stays as long as what it counts: it expires with warnings
// that expire, and stays for good when one of them does not.
TEST_F(FileWarningsTest, TheCountExpiresWithWhatItCounts) {
    for (bool oneForGood : { false, true }) {
        SCOPED_TRACE(oneForGood);
        {
            FileWarnings reading("a.json");
            for (int i = 1; i <= 22; i++) {
                WarningHolder::AddWarningTimeout(item(i), 0);
            }
            if (oneForGood) {
                WarningHolder::AddWarning(item(23));
            }
            EXPECT_EQ(reading.Raised(), oneForGood ? 23u : 22u);
        }
        const auto all = current();
        EXPECT_EQ(all, oneForGood ? std::vector<std::string>({ "a.json: 3 more warnings are not shown; see the log" })
                                  : std::vector<std::string>());
        clearAll();
    }
}

// A reading is its thread's: warnings other threads add meanwhile are not
// the file's.
TEST_F(FileWarningsTest, OtherThreadsAreNotBound) {
    {
        FileWarnings reading("a.json");
        std::thread([] {
            for (int i = 1; i <= 30; i++) {
                WarningHolder::AddWarning("elsewhere " + std::to_string(i));
            }
        }).join();
        EXPECT_EQ(reading.Raised(), 0u);
    }
    EXPECT_EQ(current().size(), 30u);
}

} // namespace
