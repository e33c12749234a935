/*
 * Serves copies of a cached JSON document, holding one mutex through the file read so that callers
 * arriving meanwhile wait for its result.
 */
#include "ZUVLocale.h"

#include <mutex>

#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

struct LocaleState {
    std::mutex lock;
    Json::Value locale;
};

LocaleState& state() {
    static LocaleState s;
    return s;
}

} // namespace

Json::Value LocaleHolder::GetLocale() {
    LocaleState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    // Null and an empty object or array all have size 0, so each counts as not loaded yet.
    if (s.locale.size() > 0) {
        return s.locale;
    }

    std::string name = getSetting("Locale");
    if (name.empty()) {
        name = "Global";
    }
    const std::string dir = getZUVDDir("/etc/locale/");
    std::string path = dir + name + ".json";
    // The name comes from the settings file: it may only pick a file of the
    // locale directory.
    if (name.find('/') != std::string::npos || !FileExists(path)) {
        // Only a name with a slash is logged; a missing file falls back without a warning.
        if (name.find('/') != std::string::npos) {
            LogWarn(VB_GENERAL, "Invalid Locale setting '%s', using Global\n", name.c_str());
        }
        path = dir + "Global.json";
    }

    Json::Value loaded;
    if (!LoadJsonFromFile(path, loaded)) {
        return Json::Value();
    }
    s.locale = loaded;
    return loaded;
}
