/*
 * Names the cache file for a source picture and hands the decoding, scaling and caching to the
 * pictures library. The cache name is worked out from the path text alone, so the same source and
 * directory lead to the same file each time.
 */
#include "ImagePreparation.h"

#include <cstdio>

#include "Pictures.h"
#include "log.h"

namespace ImagePreparation {

namespace {

// FNV-1a: the same on every build, so cache names survive an update.
uint32_t pathHash(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

} // namespace

// For "/a/b/x.jpg" the name is "pei-x.jpg-", eight hex digits and ".png"; a source without a slash
// is its own base name.
std::string cacheFileFor(const std::string& cacheDir, const std::string& source) {
    const size_t slash = source.find_last_of('/');
    const std::string base = slash == std::string::npos ? source : source.substr(slash + 1);
    char hash[16];
    snprintf(hash, sizeof(hash), "%08x", pathHash(source));
    return cacheDir + "/pei-" + base + "-" + hash + ".png";
}

bool prepare(const std::string& source, const std::string& cacheDir, int width, int height, std::vector<uint8_t>& rgb) {
    if (width <= 0 || height <= 0) {
        return false;
    }
    // Null when the library could not be had; rgb is then untouched.
    Pictures* pictures = ThePictures();
    if (!pictures) {
        LogErr(VB_PLAYLIST, "Cannot read %s: %s is missing\n", source.c_str(), PicturesLibraryName());
        return false;
    }
    return pictures->PrepareImage(source, cacheFileFor(cacheDir, source), width, height, MAX_PIXELS, rgb);
}

} // namespace ImagePreparation
