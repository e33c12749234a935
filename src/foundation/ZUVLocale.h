#pragma once

#include <json/value.h>

// The locale description (holidays) of the installation, read once.
class LocaleHolder {
public:
    // A copy of the locale: the file named by the setting "Locale" in the
    // installation's etc/locale directory, or Global.json when that does not
    // exist; null when no file could be read. A failed or empty read is tried
    // again on the next call; a good one is kept for the life of the process.
    static Json::Value GetLocale();

    LocaleHolder() = delete;
};
