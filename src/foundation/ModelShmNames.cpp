/*
 * Builds shared-memory names from a kind, a model name and the media directory, which the shorter
 * overload takes from the settings.
 */
#include "ModelShmNames.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "settings.h"

namespace {

const char* const STANDARD_MEDIA_DIR = "/home/zuv/media";

} // namespace

std::string ModelShmName(const std::string& kind, const std::string& model, const std::string& mediaDir) {
    std::string name = model;
    // Linux allows no slash after the leading one in such a name, so "a/b" becomes "a_b".
    std::replace(name.begin(), name.end(), '/', '_');
    std::string prefix = "/ZUV-";
    if (mediaDir != STANDARD_MEDIA_DIR) {
        // FNV-1a: stable across runs and builds.
        uint32_t hash = 2166136261u;
        for (unsigned char c : mediaDir) {
            hash = (hash ^ c) * 16777619u;
        }
        // Eight hex digits, the dash and the terminator need 10 bytes.
        char text[16];
        snprintf(text, sizeof(text), "%08x-", hash);
        prefix += text;
    }
    return prefix + "Model-" + kind + "-" + name;
}

std::string ModelShmName(const std::string& kind, const std::string& model) {
    return ModelShmName(kind, model, getZUVMediaDir());
}
