/*
 * Loads a plug-in's settings file into a string map, once during construction and again on each
 * reloadSettings call.
 */
#include "Plugin.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "common.h"
#include "settings.h"

namespace ZUVPlugins {

namespace {

// White space and double quotes go at both ends of keys and values.
std::string trimmed(const std::string& text) {
    // The unique_ptr takes over the C buffer and releases it with free, also when building the
    // string throws.
    std::unique_ptr<char, decltype(&free)> t(trimwhitespace(text.c_str(), true), &free);
    return t ? std::string(t.get()) : std::string();
}

} // namespace

Plugin::Plugin(const std::string& n) : name(n) {
    reloadSettings();
}

Plugin::~Plugin() {
}

void Plugin::reloadSettings() {
    // Clearing first makes keys that were removed from the file disappear on a reload.
    settings.clear();
    std::string text;
    ReadFileContents(getZUVMediaDir("/config") + "/plugin." + name, text);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() <= 1) {
            continue;
        }
        // Tokens as strtok gives them: empty pieces between "=" are skipped.
        std::string tokens[2];
        int found = 0;
        size_t pos = 0;
        // Stops after two non-empty pieces: "=volume==70" gives "volume" and "70", and in "a=b=c"
        // the "c" is dropped.
        while (found < 2 && pos <= line.size()) {
            const size_t eq = line.find('=', pos);
            const std::string piece = line.substr(pos, eq == std::string::npos ? std::string::npos : eq - pos);
            if (!piece.empty()) {
                tokens[found++] = piece;
            }
            if (eq == std::string::npos) {
                break;
            }
            pos = eq + 1;
        }
        const std::string key = trimmed(tokens[0]);
        if (found == 0 || key.empty()) {
            continue;
        }
        if (found < 2) {
            fprintf(stderr, "Error tokenizing value for %s setting\n", key.c_str());
            continue;
        }
        // When a key appears twice, the later line wins.
        settings[key] = trimmed(tokens[1]);
    }
}

} // namespace ZUVPlugins
