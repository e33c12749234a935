// Libraries opened when first needed: found beside the programs, or a
// clear error and nothing to call.
#include <gtest/gtest.h>

#include "LateLibrary.h"
#include "MediaPlayers.h"
#include "Pictures.h"

namespace {

struct LateLibraryCase {
    const char* file;
    const char* entry;
    const char* errorNames; // empty: the entry is found
};

class LateLibraryTest : public ::testing::TestWithParam<LateLibraryCase> {};

// Constructing the object opens nothing; entry() does the loading, and loadedEntry() only reports
// what is already there. It therefore has to be checked before entry() is first called.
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
        // Only a part of the message is compared, as the rest may be the system loader's own
        // wording.
        EXPECT_NE(library.error().find(c.errorNames), std::string::npos) << library.error();
        // Asked again, it does not try again and still has nothing.
        EXPECT_EQ(library.entry(), nullptr);
    }
}

// The last two cases fail at different steps: one library file does not exist, while the other
// opens, as the first case shows, but lacks the entry.
INSTANTIATE_TEST_SUITE_P(
    Libraries, LateLibraryTest,
    ::testing::Values(LateLibraryCase{ "libzuv-media.so", "zuvMediaPlayers", "" },
                      LateLibraryCase{ "libzuv-pictures.so", "zuvPictures", "" },
                      LateLibraryCase{ "libzuv-tags.so", "zuvReadMediaTags", "" },
                      LateLibraryCase{ "libzuv-mqtt.so", "zuvCreateMqttClient", "" },
                      LateLibraryCase{ "libzuv-not-installed.so", "zuvMediaPlayers", "libzuv-not-installed.so" },
                      LateLibraryCase{ "libzuv-media.so", "noSuchEntry", "no noSuchEntry in libzuv-media.so" }));

// LoadedMediaPlayers is asked only after TheMediaPlayers has loaded the library, and both must
// then give the same object.
TEST(MediaPlayersLibrary, OpenedOnceAndThenSeenWithoutLoading) {
    MediaPlayers* players = TheMediaPlayers();
    ASSERT_NE(players, nullptr);
    EXPECT_EQ(LoadedMediaPlayers(), players);
    EXPECT_EQ(TheMediaPlayers(), players);
    EXPECT_FALSE(players->IsOverlayingVideo());
}

// The pictures' library at work: a picture encoded as PNG.
TEST(PicturesLibrary, EncodesAPicture) {
    Pictures* pictures = ThePictures();
    ASSERT_NE(pictures, nullptr);
    EXPECT_EQ(LoadedPictures(), pictures);
    // Two pixels side by side, red then blue, at three bytes each.
    const uint8_t rgb[2 * 1 * 3] = { 255, 0, 0, 0, 0, 255 };
    std::string bytes;
    std::string error;
    ASSERT_TRUE(pictures->Encode(rgb, 2, 1, "PNG", bytes, error)) << error;
    // The eight-byte signature that starts every PNG file.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // A format nobody can encode must return false and leave a reason in error.
    EXPECT_FALSE(pictures->Encode(rgb, 2, 1, "NOSUCHFORMAT", bytes, error));
    EXPECT_NE(error, "");
}

} // namespace
