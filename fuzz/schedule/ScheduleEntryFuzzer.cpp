// Feeds arbitrary schedule files to the entry parser and expands every entry
// it accepts over the days the scheduler would: whatever the file holds,
// loading and expanding must end, quickly and without a fault.
#include <cstdint>
#include <string>

#include <json/value.h>

#include "ScheduleEntry.h"
#include "common.h"
#include "log.h"
#include "settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZUVLogger::INSTANCE.SetAllLevel(LOG_ERR);
    ZUVLogger::INSTANCE.Schedule.level = 0;
    ZUVLogger::INSTANCE.General.level = 0;
    SetSetting("Latitude", "51.5");
    SetSetting("Longitude", "-0.1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ScheduleEntry line;
    if (line.LoadFromString(text)) {
        int delta = 0;
        line.pushStartEndTimes(3, delta, 0);
    }
    Json::Value root;
    if (!LoadJsonFromString(text, root) || !root.isArray()) {
        return 0;
    }
    for (Json::ArrayIndex i = 0; i < root.size() && i < 16; i++) {
        ScheduleEntry e;
        if (!e.LoadFromJson(root[i])) {
            continue;
        }
        e.GetJson();
        int delta = 600;
        for (int offset = -1; offset <= 13; offset++) {
            e.pushStartEndTimes(offset, delta, 0);
        }
    }
    return 0;
}
