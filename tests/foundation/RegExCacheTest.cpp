/*
 * Checks that handles alive together on one pattern hold separate compiled expressions, that these
 * are reused once the handles end, and that the pool survives a bad pattern and use from four
 * threads.
 */
#include "RegExCache.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

TEST(RegExCache, NestedHandlesGetTheirOwnExpressionsWhichAreThenReused) {
    const std::string pattern = "^show-([a-z]+)\\.vseq$";
    std::set<const std::regex*> first;
    {
        RegExCache a(pattern);
        RegExCache b(pattern);
        ASSERT_NE(a.regex.get(), b.regex.get());
        // Kept only as addresses to compare after both handles have ended; a set, so the order of
        // reuse does not matter.
        first = { a.regex.get(), b.regex.get() };
        std::smatch m;
        // A named string, because the match results hold iterators into it.
        const std::string name = "show-porch.vseq";
        ASSERT_TRUE(std::regex_match(name, m, *a.regex));
        EXPECT_EQ(m[1], "porch");
    }
    RegExCache c(pattern);
    RegExCache d(pattern);
    EXPECT_EQ((std::set<const std::regex*>{ c.regex.get(), d.regex.get() }), first)
        << "the pool should hand back the two compiled expressions";
    RegExCache other("[0-9]+");
    EXPECT_EQ(first.count(other.regex.get()), 0u);
}

TEST(RegExCache, InvalidPatternThrowsAndLeavesThePoolUsable) {
    EXPECT_THROW(RegExCache("(unclosed"), std::regex_error);
    RegExCache ok("a+");
    EXPECT_TRUE(std::regex_match(std::string("aaa"), *ok.regex));
}

TEST(RegExCache, ManyThreadsShareThePool) {
    std::vector<std::thread> threads;
    std::atomic<int> matches{ 0 };
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                RegExCache r("^[a-z]+[0-9]$");
                // The last character cycles through 0 to 9, so every pass matches: 4 threads of
                // 200 passes give 800.
                if (std::regex_match(std::string("abc") + char('0' + i % 10), *r.regex)) {
                    ++matches;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(matches.load(), 800);
}
