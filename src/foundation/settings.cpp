#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "FileWarnings.h"
#include "JsonFieldReader.h"
#include "LenientInt.h"
#include "MainLoopWake.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"

namespace {

// Set while LoadSettings reads the settings file on this thread: a bad mode
// there is handled as LoadSettings was told, anywhere else (another thread
// included) it is refused.
struct SettingsFileLoad {
    std::string file;
    InvalidMode onInvalidMode;
};
thread_local const SettingsFileLoad* loadingSettings = nullptr;

// What the last reading of the settings file warned about.
std::atomic<size_t> settingsFileWarnings{ 0 };

// The whole numbers a numeric setting takes, whichever way a value comes
// (the settings file, the command socket, a sync packet). Settings
// described as checkboxes take 0 and 1, those described as numbers any
// whole number unless listed here. An empty value reads as 0 (the web
// interface writes it for a field left blank), so it is taken where 0 is.
struct SettingRange {
    const char* name;
    long long min;
    long long max;
};
const SettingRange BOUNDED_SETTINGS[] = {
    // They size a loop, a wait or an expansion: no one value may stall the daemon.
    { "ScheduleDistance", 0, 366 },      // days the schedule is expanded ahead
    { "openStartDelay", 0, 5000 },       // ms a start waits, holding the playlist
    { "MQTTFrequency", 0, 86400 },       // s between periodic publications
    { "MQTTStatusFrequency", 0, 86400 }, // s between periodic publications
    // ms between frames without a sequence: 0 floods, and the output thread
    // counts the interval in microseconds in an int.
    { "E131BridgingInterval", 1, INT_MAX / 1000 },
    { "MQTTPort", 1, 65535 },
};

const char* const LOG_LEVEL_WORDS = "error, warn, info, debug or excess";

// The coordinates sun times are worked out for, in degrees: empty (the
// built-in place) or a decimal number in range. Users of many locales write
// the decimal comma ("-33,87"); a lenient reader would take that for -33, a
// place hundreds of kilometres away, so it is read as they meant it.
struct DegreeSetting {
    const char* name;
    double bound;
    const char* takes;
};
const DegreeSetting DEGREE_SETTINGS[] = {
    { "Latitude", 90, "a number of degrees from -90 to 90 (north positive), such as 51.05" },
    { "Longitude", 180, "a number of degrees from -180 to 180 (east positive), such as 3.72" },
};

const DegreeSetting* degreeSetting(const std::string& name) {
    for (const auto& d : DEGREE_SETTINGS) {
        if (name == d.name) {
            return &d;
        }
    }
    return nullptr;
}

// A coordinate as written: blanks around; a sign, digits and at most one
// decimal point or comma, no exponent.
struct DegreesReading {
    bool number = false;
    bool decimalComma = false;
    double value = 0;
    // The number as it is to be written: with a decimal point.
    std::string pointed;
};

DegreesReading readDegrees(const std::string& text) {
    DegreesReading r;
    size_t i = 0;
    size_t end = text.size();
    while (i < end && isspace((unsigned char)text[i])) {
        i++;
    }
    while (end > i && isspace((unsigned char)text[end - 1])) {
        end--;
    }
    std::string number = text.substr(i, end - i);
    size_t digits = 0;
    size_t separators = 0;
    for (size_t k = 0; k < number.size(); k++) {
        char& c = number[k];
        if (isdigit((unsigned char)c)) {
            digits++;
        } else if (c == '.' || c == ',') {
            separators++;
            r.decimalComma = r.decimalComma || c == ',';
            c = '.';
        } else if (!((c == '-' || c == '+') && k == 0)) {
            return DegreesReading();
        }
    }
    if (digits == 0 || separators > 1) {
        return DegreesReading();
    }
    r.number = true;
    r.value = strtod(number.c_str(), nullptr);
    r.pointed = number;
    return r;
}

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return isspace((unsigned char)c); });
}

// The last value of each coordinate that was not taken as written (read
// with its decimal comma, or refused), and the warning raised for it: one
// a setting, quoting it. A refusal's warning says what is used instead,
// which depends on the other coordinate, so both are made again whenever
// either changes.
struct DegreeProblem {
    std::string given;
    bool refused = false;
    bool fromFile = false;
};
struct DegreeWarnings {
    std::mutex lock;
    std::map<std::string, DegreeProblem> problems;
    std::map<std::string, std::string> raised;
};
DegreeWarnings& degreeWarnings() {
    static DegreeWarnings w;
    return w;
}

void noteDegrees(const std::string& setting, const std::string& given, bool refused, bool problem) {
    DegreeWarnings& w = degreeWarnings();
    std::lock_guard<std::mutex> guard(w.lock);
    if (problem) {
        w.problems[setting] = DegreeProblem{ given, refused, loadingSettings != nullptr };
    } else {
        w.problems.erase(setting);
    }
}

std::string degreeWarning(const DegreeSetting& d, const DegreeProblem& p) {
    const std::string quoted = "\"" + LogExcerpt(p.given, 40) + "\"";
    if (!p.refused) {
        return "Setting " + std::string(d.name) + " " + quoted + " is read as " + readDegrees(p.given).pointed +
               ": write it with a decimal point, " + readDegrees(p.given).pointed;
    }
    std::string text = "Setting " + std::string(d.name) + " " + quoted + " refused: it must be " + d.takes + "; ";
    const std::string kept = getSetting(d.name);
    if (!blank(kept)) {
        return text + "it stays \"" + LogExcerpt(kept, 40) + "\"";
    }
    char place[64];
    snprintf(place, sizeof(place), "(%g, %g)", BUILT_IN_LATITUDE, BUILT_IN_LONGITUDE);
    text += "sun times are worked out for the built-in place " + std::string(place);
    for (const auto& other : DEGREE_SETTINGS) {
        const std::string value = getSetting(other.name);
        if (&other != &d && !blank(value)) {
            text += ", and " + std::string(other.name) + " \"" + LogExcerpt(value, 40) + "\" is not used without it";
        }
    }
    return text;
}

// After a value of the setting named was given (empty: after the file was
// read): the warnings as they now stand. The one of the setting given is
// raised again even when it reads the same: it may have timed out.
void refreshDegreeWarnings(const std::string& given = std::string()) {
    struct Change {
        std::string removed;
        std::string added;
        bool fromFile;
    };
    std::vector<Change> changes;
    {
        DegreeWarnings& w = degreeWarnings();
        std::lock_guard<std::mutex> guard(w.lock);
        for (const auto& d : DEGREE_SETTINGS) {
            auto problem = w.problems.find(d.name);
            const std::string text = problem == w.problems.end() ? "" : degreeWarning(d, problem->second);
            std::string& raised = w.raised[d.name];
            if (text != raised || (!text.empty() && (given.empty() || given == d.name))) {
                changes.push_back({ text != raised ? raised : std::string(), text,
                                    problem != w.problems.end() && problem->second.fromFile });
                raised = text;
            }
        }
    }
    for (const Change& c : changes) {
        if (!c.removed.empty()) {
            WarningHolder::RemoveWarning(c.removed);
        }
        if (c.added.empty()) {
            continue;
        }
        LogWarn(VB_SETTING, "%s\n", c.added.c_str());
        // A value in the file stands until the file is mended; one sent at
        // run time is only news for a while.
        if (c.fromFile) {
            WarningHolder::AddWarning(c.added);
        } else {
            WarningHolder::AddWarningTimeout(c.added, 300);
        }
    }
}

// The settings whose last value was refused (they kept the one before).
// Made on first use: settings may be set during static initialisation.
struct RefusedSettings {
    std::mutex lock;
    std::set<std::string> names;
};
RefusedSettings& refused() {
    static RefusedSettings r;
    return r;
}

// The range a numeric setting's value must lie in; false for other settings.
bool numericRange(const std::string& name, SettingRange& range) {
    for (const auto& r : BOUNDED_SETTINGS) {
        if (name == r.name) {
            range = r;
            return true;
        }
    }
    const std::string type = SettingsConfig::Instance().DescribedType(name);
    if (type == "checkbox") {
        range = { nullptr, 0, 1 };
        return true;
    }
    if (type == "number") {
        range = { nullptr, INT_MIN, INT_MAX };
        return true;
    }
    return false;
}

std::string rangeText(const SettingRange& range) {
    if (range.min == 0 && range.max == 1) {
        return "0 or 1";
    }
    if (range.min == INT_MIN && range.max == INT_MAX) {
        return "a whole number";
    }
    if (range.max == INT_MAX) {
        return "a whole number of at least " + std::to_string(range.min);
    }
    return "a whole number from " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

bool wholeNumberIn(const std::string& text, const SettingRange& range) {
    const char* p = text.c_str();
    while (isspace((unsigned char)*p)) {
        p++;
    }
    if (!*p) {
        return text.empty() && range.min <= 0 && range.max >= 0;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) {
        return false;
    }
    while (isspace((unsigned char)*end)) {
        end++;
    }
    return *end == '\0' && v >= range.min && v <= range.max;
}

// The words a log level setting takes; empty means warn.
bool logLevelWord(const std::string& value) {
    for (const char* word : { "", "error", "warn", "info", "debug", "excess" }) {
        if (value == word) {
            return true;
        }
    }
    return false;
}

// The one way a value is refused: a warning that names the setting and
// what it takes. The value stays out of the warning: one warning a
// setting, however many values are sent.
bool refuseSetting(const std::string& setting, const std::string& takes, const std::string& value) {
    {
        std::lock_guard<std::mutex> guard(refused().lock);
        refused().names.insert(setting);
    }
    // Both may come from a datagram of the command socket.
    const std::string warning = "Setting " + LogExcerpt(setting) + " refused: it must be " + takes;
    LogWarn(VB_SETTING, "%s (was '%s')\n", warning.c_str(), LogExcerpt(value, 40).c_str());
    // A bad value in the file stays until the file is mended; one sent at
    // run time is only news for a while.
    if (loadingSettings) {
        WarningHolder::AddWarning(warning);
    } else {
        WarningHolder::AddWarningTimeout(warning, 300);
    }
    return false;
}

// A mode in the settings file that names none: the daemon cannot choose
// between playing and following, a tool that only talks to it goes on.
bool invalidModeInFile(const std::string& value, const SettingsFileLoad& load) {
    const std::string reason = "zuvMode \"" + value + "\" in " + load.file +
                               " is not a valid mode; valid values are \"player\", \"remote\", \"master\" and "
                               "\"bridge\"";
    if (load.onInvalidMode == InvalidMode::Exit) {
        fprintf(stderr, "Error parsing mode\n%s\n", reason.c_str());
        LogErr(VB_SETTING, "%s\n", reason.c_str());
        exit(1);
    }
    const std::string warning = reason + "; ignored";
    LogWarn(VB_SETTING, "%s\n", warning.c_str());
    WarningHolder::AddWarning(warning);
    return false;
}

// A line of the settings file that is not read, or read to no effect: named
// with the file and the line where the user looks (the log, the warnings;
// a tool's log is its terminal). It stays until the file is mended.
void warnAboutLine(const SettingsFileLoad& load, int line, const std::string& what) {
    const std::string warning = "Settings file " + load.file + ", line " + std::to_string(line) + ": " + what;
    LogWarn(VB_SETTING, "%s\n", warning.c_str());
    WarningHolder::AddWarning(warning);
}

// The described setting a name that is none was most likely meant to be:
// one that differs from it only in letter case, or by a letter or two
// (one in a name shorter than 8 characters, where two would match
// unrelated words). Empty for described names and for names far from
// every one: plug-ins and scripts keep settings of their own in the file.
std::string nearMiss(const std::string& name) {
    const Json::Value* described = JsonMember(SettingsConfig::Instance().SettingsInfo(), "settings");
    if (!described || !described->isObject() || described->isMember(name)) {
        return std::string();
    }
    std::string meant;
    size_t closest = 3;
    for (const std::string& candidate : described->getMemberNames()) {
        const size_t limit = candidate.size() < 8 ? 1 : 2;
        const size_t distance = NameDistance(name, candidate, limit);
        if (distance <= limit && distance < closest) {
            closest = distance;
            meant = candidate;
        }
    }
    return meant;
}

std::mutex dirMutex;
std::string& zuvdDirCache() {
    static std::string dir;
    return dir;
}
std::string& mediaDirCache() {
    static std::string dir;
    return dir;
}

std::string computeZUVDDir() {
    char exe[2048];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return "";
    }
    std::string dir(exe, (size_t)n);
    for (int i = 0; i < 2; ++i) {
        size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            dir.resize(slash);
        }
    }
    return dir;
}

std::string computeMediaDir() {
    const std::string rootFile = getZUVDDir("/www/media_root.txt");
    std::string raw;
    // One that is there but cannot be read is not written over.
    const bool readable = !FileExists(rootFile) || ReadFileContents(rootFile, raw);
    std::string dir = raw;
    TrimWhiteSpace(dir);
    if (dir.empty()) {
        dir = "/home/zuv/media";
    }
    if (dir != raw && readable) {
        PutFileContents(rootFile, dir);
    }
    return dir;
}

std::string trimmed(const std::string& text, bool quotesToo) {
    size_t start = 0;
    size_t end = text.size();
    auto strip = [quotesToo](unsigned char c) { return isspace(c) || (quotesToo && c == '"'); };
    while (start < end && strip((unsigned char)text[start])) {
        ++start;
    }
    while (end > start && strip((unsigned char)text[end - 1])) {
        --end;
    }
    return text.substr(start, end - start);
}

void readSystemUUID(SettingsConfig& config) {
    const std::string script = getZUVDDir("/scripts/get_uuid");
    if (FileExists(script)) {
        FILE* pipe = popen(("\"" + script + "\"").c_str(), "re");
        if (!pipe) {
            LogWarn(VB_SETTING, "Couldn't execute get_uuid\n");
        } else {
            char buf[500];
            if (fgets(buf, sizeof(buf), pipe)) {
                size_t len = strlen(buf);
                if (len && buf[len - 1] == '\n') {
                    buf[len - 1] = '\0';
                }
                config.Set("SystemUUID", buf);
            }
            pclose(pipe);
        }
    }
    std::string uuid;
    if (!config.Get("SystemUUID", uuid) || uuid.empty()) {
        config.Set("SystemUUID", "Unknown");
        LogWarn(VB_SETTING, "Couldn't find UUID\n");
    }
}

// The description's default as text; "0" for checkboxes and numbers without one.
std::string describedDefault(const Json::Value& entry) {
    if (!entry.isObject()) {
        return std::string();
    }
    const Json::Value& def = entry["default"];
    if (!def.isNull() && !def.isObject() && !def.isArray()) {
        return def.asString();
    }
    const Json::Value& type = entry["type"];
    if (type.isString() && (type.asString() == "checkbox" || type.asString() == "number")) {
        return std::string(1, '0');
    }
    return std::string();
}

} // namespace

SettingsConfig& SettingsConfig::Instance() {
    // Built on first use, so statics of other units may read settings.
    static SettingsConfig instance;
    return instance;
}

SettingsConfig::SettingsConfig() {
    LoadSettingsInfo();
}

void SettingsConfig::LoadSettingsInfo() {
    Json::Value info;
    LoadJsonFromFile(getZUVDDir("/www/settings.json"), info);
    std::unique_lock<std::shared_mutex> guard(lock);
    settingsInfo = info;
    const Json::Value& all = settingsInfo["settings"];
    if (!all.isObject()) {
        return;
    }
    for (const auto& name : all.getMemberNames()) {
        const std::string def = describedDefault(all[name]);
        values[name] = def;
        LogExcess(VB_SETTING, "Setting default for '%s' setting to '%s'\n", name.c_str(), def.c_str());
    }
}

void SettingsConfig::Init() {
    mode = PLAYER_MODE;
    readSystemUUID(*this);
}

std::string SettingsConfig::DescribedType(const std::string& name) const {
    std::shared_lock<std::shared_mutex> guard(lock);
    const Json::Value* entry = JsonMember(settingsInfo, "settings");
    entry = entry ? JsonMember(*entry, name) : nullptr;
    const Json::Value* type = entry ? JsonMember(*entry, "type") : nullptr;
    return type && type->isString() ? type->asString() : std::string();
}

bool SettingsConfig::Get(const std::string& name, std::string& value) const {
    std::shared_lock<std::shared_mutex> guard(lock);
    const Json::Value* v = values.find(name.data(), name.data() + name.size());
    if (!v) {
        return false;
    }
    value = v->isString() ? v->asString() : std::string();
    return true;
}

void SettingsConfig::Set(const std::string& name, const std::string& value) {
    std::unique_lock<std::shared_mutex> guard(lock);
    values[name] = value;
}

void SettingsConfig::AddUpdate(const std::string& name, const std::string& line) {
    std::unique_lock<std::shared_mutex> guard(lock);
    updates[name] = line;
}

bool SettingsConfig::HasUpdate(const std::string& name) const {
    std::shared_lock<std::shared_mutex> guard(lock);
    return updates.count(name) > 0;
}

std::map<std::string, std::string> SettingsConfig::TakeUpdates() {
    std::unique_lock<std::shared_mutex> guard(lock);
    std::map<std::string, std::string> taken;
    taken.swap(updates);
    return taken;
}

std::string getSetting(const std::string& setting, const std::string& defaultVal) {
    if (setting.empty()) {
        LogErr(VB_SETTING, "getSetting() called with NULL or empty value\n");
        return defaultVal;
    }
    std::string value;
    if (!SettingsConfig::Instance().Get(setting, value)) {
        value = defaultVal;
    }
    LogExcess(VB_SETTING, "getSetting(%s) returning '%s'\n", LogExcerpt(setting).c_str(), LogExcerpt(value).c_str());
    return value;
}

int getSettingInt(const std::string& setting, int defaultVal) {
    if (setting.empty()) {
        LogErr(VB_SETTING, "getSettingInt() called with NULL or empty value\n");
        return defaultVal;
    }
    std::string text;
    int value = defaultVal;
    if (SettingsConfig::Instance().Get(setting, text)) {
        value = LenientInt(text);
    }
    LogExcess(VB_SETTING, "getSettingInt(%s) returning %d\n", LogExcerpt(setting).c_str(), value);
    return value;
}

bool SetSetting(const std::string& setting, const std::string& value) {
    SettingsConfig& config = SettingsConfig::Instance();
    if (setting == "zuvMode") {
        int newMode = 0;
        if (value == "player" || value == "bridge" || value == "master") {
            newMode = PLAYER_MODE;
        } else if (value == "remote") {
            newMode = REMOTE_MODE;
        }
        if (!newMode) {
            if (loadingSettings) {
                return invalidModeInFile(value, *loadingSettings);
            }
            LogErr(VB_SETTING, "Refusing invalid zuvMode '%s'\n", LogExcerpt(value).c_str());
            return false;
        }
        config.Set(setting, value);
        config.mode = newMode;
        if (value == "bridge") {
            config.AddUpdate("zuvMode", "zuvMode = \"player\"");
        } else if (value == "master") {
            config.Set("zuvMode", "player");
            config.Set("MultiSyncEnabled", "1");
            config.AddUpdate("zuvMode", "zuvMode = \"player\"");
            config.AddUpdate("MultiSyncEnabled", "MultiSyncEnabled = \"1\"");
        }
        return true;
    }
    if (SettingRange range; numericRange(setting, range) && !wholeNumberIn(value, range)) {
        return refuseSetting(setting, rangeText(range), value);
    }
    if (startsWith(setting, "LogLevel_") && !logLevelWord(value)) {
        return refuseSetting(setting, LOG_LEVEL_WORDS, value);
    }
    const DegreeSetting* degrees = degreeSetting(setting);
    if (degrees) {
        const DegreesReading reading = readDegrees(value);
        const bool taken = blank(value) || (reading.number && std::fabs(reading.value) <= degrees->bound);
        noteDegrees(setting, value, !taken, !taken || reading.decimalComma);
        if (!taken) {
            {
                std::lock_guard<std::mutex> guard(refused().lock);
                refused().names.insert(setting);
            }
            if (!loadingSettings) {
                refreshDegreeWarnings(setting);
            }
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> guard(refused().lock);
        refused().names.erase(setting);
    }
    config.Set(setting, value);
    // Said once the file is read, when both coordinates are known.
    if (degrees && !loadingSettings) {
        refreshDegreeWarnings(setting);
    }
    if (startsWith(setting, "LogLevel_")) {
        ZUVLogger::INSTANCE.SetLevel(setting.c_str(), value.empty() ? "warn" : value.c_str());
    }
    // The main loop's deadlines may follow settings (the scheduler's
    // expansion reads some); at rest it sleeps until woken.
    MainLoopWake::Wake();
    return true;
}

bool ReadDegrees(const std::string& text, double& degrees) {
    const DegreesReading reading = readDegrees(text);
    if (!reading.number) {
        return false;
    }
    degrees = reading.value;
    return true;
}

bool SettingRefused(const std::string& setting) {
    std::lock_guard<std::mutex> guard(refused().lock);
    return refused().names.count(setting) > 0;
}

bool SetSetting(const std::string& setting, int value) {
    return SetSetting(setting, std::to_string(value));
}

zuvMode getZUVmode() {
    return static_cast<zuvMode>(SettingsConfig::Instance().mode.load());
}

std::string getZUVmodeStr(int mode) {
    if (mode == 0) {
        mode = getZUVmode();
    }
    switch (mode) {
    case BRIDGE_MODE:
        return "bridge";
    case PLAYER_MODE:
        return "player";
    case MASTER_MODE:
        return "master";
    case REMOTE_MODE:
        return "remote";
    default:
        return "unknown";
    }
}

char* modeToString(int mode) {
    return strdup(getZUVmodeStr(mode).c_str());
}

std::string getZUVDDir(const std::string& suffix) {
    std::lock_guard<std::mutex> guard(dirMutex);
    std::string& dir = zuvdDirCache();
    if (dir.empty()) {
        dir = computeZUVDDir();
    }
    return dir + suffix;
}

std::string getZUVMediaDir(const std::string& suffix) {
    {
        std::lock_guard<std::mutex> guard(dirMutex);
        if (!mediaDirCache().empty()) {
            return mediaDirCache() + suffix;
        }
    }
    // Computed outside the lock: it needs the installation directory.
    std::string dir = computeMediaDir();
    std::lock_guard<std::mutex> guard(dirMutex);
    if (mediaDirCache().empty()) {
        mediaDirCache() = dir;
    }
    return mediaDirCache() + suffix;
}

void setZUVDDir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(dirMutex);
    zuvdDirCache() = dir;
}

void setZUVMediaDir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(dirMutex);
    mediaDirCache() = dir;
}

char* trimwhitespace(const char* text, bool quotesToo) {
    char* copy = strdup(trimmed(text ? text : "", quotesToo).c_str());
    if (!copy) {
        fprintf(stderr, "Failed to allocate memory for string trimming\n");
        exit(1);
    }
    return copy;
}

const std::vector<std::string>& MediaDirectoryFolders() {
    // What the code reads or writes below the media directory: settings and
    // configuration files, the log, the restart marker and the cape's files,
    // sequences, playlists, audio, video, pictures, effect sequences, user
    // scripts, user plug-ins and preset event files.
    static const std::vector<std::string> folders = {
        "config", "logs",   "tmp",     "sequences", "playlists", "music",
        "videos", "images", "effects", "scripts",   "plugins",   "events"
    };
    return folders;
}

std::vector<std::string> CreateMediaDirectories() {
    const std::string media = getZUVMediaDir();
    std::vector<std::string> missing;
    std::string reason;
    auto make = [&](const std::string& path, const std::string& name) {
        if (mkdir(path.c_str(), 0775) == 0) {
            return;
        }
        const int error = errno;
        if (error == EEXIST && DirectoryExists(path)) {
            return;
        }
        if (reason.empty()) {
            reason = error == EEXIST ? "not a directory" : strerror(error);
        }
        missing.push_back(name);
    };
    // The media directory itself may lie in a home directory not made yet.
    std::error_code ec;
    std::filesystem::create_directories(media, ec);
    if (ec) {
        reason = ec.message();
        missing.push_back(media);
    } else if (!DirectoryExists(media)) {
        reason = "not a directory";
        missing.push_back(media);
    } else {
        for (const std::string& folder : MediaDirectoryFolders()) {
            make(media + "/" + folder, folder);
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) {
            names += (names.empty() ? "" : ", ") + name;
        }
        // One warning for all of them: without the logs folder every log
        // line would otherwise be the only complaint.
        const std::string text =
            "Could not create the media directory " + media + " or its folders (" + names + "): " + reason;
        LogWarn(VB_SETTING, "%s\n", text.c_str());
        WarningHolder::AddWarning(text);
    }
    return missing;
}

int LoadSettings(const char* programPath, InvalidMode onInvalidMode) {
    SettingsConfig& config = SettingsConfig::Instance();
    config.Init();
    settingsFileWarnings = 0;
    {
        // What the file refuses now is its own.
        std::lock_guard<std::mutex> guard(refused().lock);
        refused().names.clear();
    }
    {
        std::lock_guard<std::mutex> guard(degreeWarnings().lock);
        degreeWarnings().problems.clear();
    }

    const std::string filename = getZUVMediaDir("/settings");
    if (!FileExists(filename)) {
        LogWarn(VB_SETTING, "Attempted to load settings file %s which does not exist!\n", filename.c_str());
        return -1;
    }
    std::string contents;
    if (!ReadFileContents(filename, contents)) {
        LogWarn(VB_SETTING, "Warning: couldn't open settings file: '%s'!\n", filename.c_str());
        return -1;
    }

    const SettingsFileLoad load{ filename, onInvalidMode };
    loadingSettings = &load;
    // A file of many bad lines raises a few warnings and a count; the log
    // names every line.
    FileWarnings reading("Settings file " + filename);
    std::istringstream lines(contents);
    std::string line;
    int lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        const size_t rawLength = line.size() + (lines.eof() ? 0 : 1);
        if (rawLength <= 1) {
            continue;
        }
        // Pieces between "=" signs, empty ones ignored: a value never holds "=".
        std::vector<std::string> pieces;
        for (auto& piece : split(line, '=')) {
            if (!piece.empty()) {
                pieces.push_back(piece);
            }
        }
        if (pieces.empty()) {
            continue;
        }
        const std::string name = trimmed(pieces[0], true);
        if (name.empty()) {
            continue;
        }
        if (pieces.size() < 2) {
            fprintf(stderr, "Error tokenizing value for %s setting\n", EscapeText(name).c_str());
            // Quoted whole: the name read from such a line is any part of it.
            warnAboutLine(load, lineNumber,
                          "'" + LogExcerpt(trimmed(line, false), 80) + "' is no setting; write it as name = \"value\"");
            continue;
        }
        // Stored all the same, as any name is: nothing reads it.
        const std::string meant = nearMiss(name);
        if (!meant.empty()) {
            warnAboutLine(load, lineNumber,
                          "no setting is named " + LogExcerpt(name, 80) + "; did you mean " + meant + "?");
        }
        SetSetting(name, trimmed(pieces[1], true));
    }
    refreshDegreeWarnings();
    loadingSettings = nullptr;
    settingsFileWarnings = reading.Raised();
    // A MultiSyncEnabled line after a "master" mode line must not leave this
    // run without sync while the rewritten file enables it.
    if (config.HasUpdate("MultiSyncEnabled")) {
        config.Set("MultiSyncEnabled", "1");
    }

    UpgradeSettings();
    return 0;
}

size_t SettingsFileWarnings() {
    return settingsFileWarnings;
}

void UpgradeSettings() {
    std::map<std::string, std::string> updates = SettingsConfig::Instance().TakeUpdates();
    if (updates.empty()) {
        return;
    }
    const std::string filename = getZUVMediaDir("/settings");
    if (!FileExists(filename)) {
        LogErr(VB_SETTING, "Unable to upgrade settings, %s does not exist\n", filename.c_str());
        return;
    }
    std::string contents;
    if (!ReadFileContents(filename, contents)) {
        // Written now, it would hold the updates alone.
        LogErr(VB_SETTING, "Unable to upgrade settings, %s cannot be read\n", filename.c_str());
        return;
    }
    std::istringstream in(contents);
    std::string out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        const size_t sep = line.find(" = ");
        if (sep != std::string::npos) {
            auto it = updates.find(line.substr(0, sep));
            if (it != updates.end()) {
                line = it->second;
                updates.erase(it);
            }
        }
        out += line + "\n";
    }
    for (const auto& [name, replacement] : updates) {
        out += replacement + "\n";
    }
    if (!PutFileContents(filename, out)) {
        // A full disk, most likely: the upgraded settings are not kept.
        WarningHolder::AddWarning("Could not write " + filename + ". Settings changes are not saved.");
    }
}
