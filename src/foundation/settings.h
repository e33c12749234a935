#pragma once

#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include <json/value.h>

// System mode codes. Only player and remote are ever stored: the setting
// values "bridge" and "master" run as player.
enum zuvMode {
    BRIDGE_MODE = 1,
    PLAYER_MODE = 2,
    MASTER_MODE = 6,
    REMOTE_MODE = 8,
};

// The settings store: defaults from the installation's settings description,
// overlaid by the media directory's settings file. Created on first use, so
// code running during static initialisation may read settings; safe for
// concurrent readers and writers.
class SettingsConfig {
public:
    static SettingsConfig& Instance();

    SettingsConfig(const SettingsConfig&) = delete;
    SettingsConfig& operator=(const SettingsConfig&) = delete;

    // Resets the mode to player and determines the system UUID.
    void Init();
    // Loads the settings description and stores its defaults.
    void LoadSettingsInfo();

    // The current zuvMode. The daemon's mode option writes it directly.
    std::atomic<int> mode{ PLAYER_MODE };

    // The settings description as loaded (constant after construction).
    const Json::Value& SettingsInfo() const noexcept { return settingsInfo; }

    // The described "type" of a setting ("number", "checkbox", ...), empty
    // when it is not described.
    std::string DescribedType(const std::string& name) const;
    bool Get(const std::string& name, std::string& value) const;
    void Set(const std::string& name, const std::string& value);
    // Pending replacement lines for the settings file, by setting name.
    void AddUpdate(const std::string& name, const std::string& line);
    bool HasUpdate(const std::string& name) const;
    std::map<std::string, std::string> TakeUpdates();

private:
    SettingsConfig();

    Json::Value settingsInfo;
    mutable std::shared_mutex lock;
    Json::Value values{ Json::objectValue };
    std::map<std::string, std::string> updates;
};

// The stored value, or the default when the name is unknown. The store's
// default (from the settings description) wins over the caller's.
std::string getSetting(const std::string& setting, const std::string& defaultVal = "");
// The stored value read as strtol does (0 without digits), or the default.
int getSettingInt(const std::string& setting, int defaultVal = 0);

// Stores a value and applies its side effects ("zuvMode", "LogLevel_*").
// An invalid mode while LoadSettings reads the settings file is handled as
// LoadSettings was told (see InvalidMode); at any other time it is refused,
// logged and false is returned. Numeric settings (described as numbers or
// checkboxes) take only whole numbers in their range (an empty value reads
// as 0), the log levels only their words, "Latitude" and "Longitude" only
// degrees in range (or nothing); any other value is refused with a warning
// naming the setting and what it takes (false), and the value before (the
// default, from the file) stays. A coordinate written with a decimal comma
// is stored as written, read as meant (ReadDegrees) and warned of once,
// with how to write it; a refused one's warning quotes it and says what
// sun times use instead.
bool SetSetting(const std::string& setting, const std::string& value);
bool SetSetting(const std::string& setting, int value);
// Whether the last value given for the setting (since the settings file
// was last read) was refused, so that what it kept is not its user's. Its
// warning has named it; those who read the setting need not again.
bool SettingRefused(const std::string& setting);

// Where sun times are worked out while "Latitude" or "Longitude" is empty.
constexpr double BUILT_IN_LATITUDE = 51.4769;
constexpr double BUILT_IN_LONGITUDE = -0.0005;
// The text of "Latitude" or "Longitude" in degrees: written with a decimal
// point or, as in many locales, a decimal comma ("-33,87" is -33.87).
// False for an empty text and for one that is no such number.
bool ReadDegrees(const std::string& text, double& degrees);

zuvMode getZUVmode();
// "bridge", "player", "master", "remote" or "unknown"; 0 means the current mode.
std::string getZUVmodeStr(int mode = 0);
// The same as a malloc'd copy that the caller frees.
char* modeToString(int mode);

// The installation directory (two levels above the running program) and the
// media directory (from www/media_root.txt, default /home/zuv/media), each
// followed by the suffix, which starts with "/".
std::string getZUVDDir(const std::string& suffix = "");
std::string getZUVMediaDir(const std::string& suffix = "");

// Replace the computed directories for the rest of the process. For programs
// that run outside an installation and for tests that work in a private
// directory; the media root file is then neither read nor written. An empty
// directory goes back to the computed one.
void setZUVDDir(const std::string& dir);
void setZUVMediaDir(const std::string& dir);

// The folders of the media directory that the daemon and its tools read or
// write, relative to it ("config", "logs", ...).
const std::vector<std::string>& MediaDirectoryFolders();
// Creates the media directory and every folder of MediaDirectoryFolders
// that is missing (mode 0775). When some cannot be made, logs and adds one
// warning naming them and the reason; returns what could not be made.
std::vector<std::string> CreateMediaDirectories();

// What LoadSettings does with a "zuvMode" in the file that names no mode.
enum class InvalidMode {
    // "Error parsing mode" and a line naming the setting, the file, the
    // value and the valid values on standard error, that line in the log
    // too; exit status 1. The daemon cannot run without its mode.
    Exit,
    // That line as a warning (log and warnings); the mode stays player. For
    // tools that only talk to the daemon and do not need the mode.
    Ignore,
};

// Reads the media directory's settings file over the defaults and rewrites
// upgraded values into it. 0 when it was read, -1 when missing or unreadable.
// A line that is no setting, and a name that is none but differs from a
// described one only in letter case or a letter or two, are warned about
// (log and warnings) with the file and the line; the rest is read.
// A line without a value also writes "Error tokenizing value for <name>
// setting" to standard error. One reading raises at most
// FileWarnings::kLimit warnings and one that counts the rest.
int LoadSettings(const char* programPath, InvalidMode onInvalidMode = InvalidMode::Exit);
// The warnings the last LoadSettings raised about the file, shown and
// counted; 0 for a file without mistakes.
size_t SettingsFileWarnings();
// Writes the pending replacement lines into the settings file (atomically).
void UpgradeSettings();

// A malloc'd copy without surrounding white space and, with the flag,
// surrounding double quotes. The caller frees it.
char* trimwhitespace(const char* text, bool quotesToo = true);
