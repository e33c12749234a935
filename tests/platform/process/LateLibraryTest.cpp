// Libraries opened when first needed: found beside the programs, or a
// clear error and nothing to call.
#include <gtest/gtest.h>

#include "LateLibrary.h"
#include "MediaPlayers.h"

namespace {

struct LateLibraryCase {
    const char* file;
    const char* entry;
    const char* errorNames; // empty: the entry is found
};

class LateLibraryTest : public ::testing::TestWithParam<LateLibraryCase> {};

TEST_P(LateLibraryTest, OpensOnFirstUseOrSaysWhyNot) {
    const LateLibraryCase& c = GetParam();
    LateLibrary library(c.file, c.entry);
    EXPECT_EQ(library.loadedEntry(), nullptr);
    void* entry = library.entry();
    if (*c.errorNames == '\0') {
        ASSERT_NE(entry, nullptr) << library.error();
        EXPECT_EQ(library.loadedEntry(), entry);
        EXPECT_EQ(library.error(), "");
    } else {
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(library.loadedEntry(), nullptr);
        EXPECT_NE(library.error().find(c.errorNames), std::string::npos) << library.error();
        // Asked again, it does not try again and still has nothing.
        EXPECT_EQ(library.entry(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, LateLibraryTest,
    ::testing::Values(LateLibraryCase{ "libzuv-media.so", "zuvMediaPlayers", "" },
                      LateLibraryCase{ "libzuv-not-installed.so", "zuvMediaPlayers", "libzuv-not-installed.so" },
                      LateLibraryCase{ "libzuv-media.so", "noSuchEntry", "no noSuchEntry in libzuv-media.so" }));

TEST(MediaPlayersLibrary, OpenedOnceAndThenSeenWithoutLoading) {
    MediaPlayers* players = TheMediaPlayers();
    ASSERT_NE(players, nullptr);
    EXPECT_EQ(LoadedMediaPlayers(), players);
    EXPECT_EQ(TheMediaPlayers(), players);
    EXPECT_FALSE(players->IsOverlayingVideo());
}

} // namespace
