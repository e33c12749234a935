#include "settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"

namespace {

// Points the media directory at a private temporary directory.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setZUVMediaDir(media.path());
        SettingsConfig::Instance().mode = PLAYER_MODE;
    }
    void TearDown() override {
        // Described settings go back to their defaults for the next test.
        SettingsConfig::Instance().LoadSettingsInfo();
        setZUVMediaDir("");
        SettingsConfig::Instance().mode = PLAYER_MODE;
        ZUVLogger::INSTANCE.SetAllLevel(LOG_INFO);
    }
    void writeSettings(const std::string& text) { zuvtest::writeFile(media.file("settings"), text); }
    std::string settingsFile() const { return zuvtest::readFile(media.file("settings")); }

    zuvtest::TempDir media;
};

TEST_F(SettingsTest, DefaultsComeFromTheDescriptionAndWin) {
    EXPECT_EQ(getSetting("zuvMode"), "player");
    EXPECT_EQ(getSettingInt("MultiSyncEnabled", 7), 0);
    EXPECT_EQ(getSetting("LogLevel_Playlist", "debug"), "info");
    EXPECT_EQ(getSetting("NoSuchSetting", "fallback"), "fallback");
    EXPECT_EQ(getSettingInt("NoSuchSetting", 5), 5);
}

// Every setting the code reads is described with a type; the store holds
// the described default ("0" for checkboxes and numbers without one).
// At rest the main loop sleeps until its next deadline, and some deadlines
// follow settings (the scheduler's expansion): a setting changed on another
// thread wakes it; one refused does not.
TEST_F(SettingsTest, AChangedSettingWakesTheMainLoop) {
    zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0));
    ASSERT_FALSE(zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0)));
    std::thread([] { SetSetting("ScheduleDistance", 3); }).join();
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10)));
    std::thread([] { SetSetting("ScheduleDistance", "many"); }).join();
    EXPECT_FALSE(zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0))) << "a refused value";
    WarningHolder::RemoveWarning("Setting ScheduleDistance refused: it must be a whole number from 0 to 366");
}

TEST_F(SettingsTest, DescriptionIsCompleteAndLoaded) {
    const Json::Value info = LoadJsonFromFile(zuvtest::sourceDir() + "/www/settings.json");
    ASSERT_TRUE(info["settings"].isObject());
    // Read by the logger, the settings, the event bus, the locale and the
    // host-specific file names.
    std::vector<std::string> read = { "zuvMode",       "MultiSyncEnabled",    "SystemUUID", "logFile",
                                      "MQTTFrequency", "MQTTStatusFrequency", "Locale",     "HostName" };
    for (const auto* facility :
         { "General", "ChannelOut", "ChannelData", "Command", "E131Bridge", "Effect", "MediaOut", "Playlist",
           "Schedule", "Sequence", "Settings", "Control", "Sync", "Plugin", "GPIO", "HTTP" }) {
        read.push_back(std::string("LogLevel_") + facility);
    }
    for (const auto& name : read) {
        EXPECT_TRUE(info["settings"].isMember(name)) << name;
    }
    EXPECT_EQ(getSetting("zuvMode"), "player");
    EXPECT_EQ(getSetting("Locale"), "Global");
    EXPECT_EQ(getSettingInt("MQTTFrequency", -1), 0);
    EXPECT_EQ(getSettingInt("MQTTStatusFrequency", -1), 0);
    for (const auto& name : info["settings"].getMemberNames()) {
        const Json::Value& entry = info["settings"][name];
        ASSERT_TRUE(entry["type"].isString()) << name;
        if (entry.isMember("default")) {
            EXPECT_TRUE(entry["default"].isString()) << name;
            if (name != "SystemUUID") {
                EXPECT_EQ(getSetting(name, "?"), entry["default"].asString()) << name;
            }
        }
    }
    EXPECT_EQ(SettingsConfig::Instance().SettingsInfo(), LoadJsonFromFile(getZUVDDir("/www/settings.json")));
}

// The store's default wins over the one a caller passes, so every setting
// the programs read must be described, and a default written at a call must
// be the described one. The sources are scanned for literal calls.
TEST(SettingsDescription, EveryReadSettingIsDescribedWithTheCallersDefault) {
    const Json::Value info = LoadJsonFromFile(zuvtest::sourceDir() + "/www/settings.json");
    const Json::Value& described = info["settings"];
    ASSERT_TRUE(described.isObject());
    const std::regex call(R"re(getSetting(Int)?\(\s*"([^"]+)"\s*(,\s*("[^"]*"|-?[0-9]+)\s*\))?)re");
    int calls = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(zuvtest::sourceDir() + "/src")) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) {
            continue;
        }
        const std::string text = zuvtest::readFile(entry.path().string());
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            const std::smatch& m = *it;
            const std::string name = m[2];
            const std::string where = entry.path().filename().string() + ": " + name;
            ++calls;
            if (!described.isMember(name)) {
                ADD_FAILURE() << "not in www/settings.json: " << where;
                continue;
            }
            if (!m[4].matched || name == "SystemUUID") { // the UUID is always stored at start
                continue;
            }
            const std::string stored = getSetting(name);
            std::string given = m[4];
            if (m[1].matched) {
                EXPECT_EQ(atoi(stored.c_str()), atoi(given.c_str())) << where;
            } else {
                EXPECT_EQ(stored, given.substr(1, given.size() - 2)) << where;
            }
        }
    }
    EXPECT_GT(calls, 20) << "the scan found no calls";
}

TEST_F(SettingsTest, FileLinesAreReadLeniently) {
    writeSettings("V1=70\n"
                  "  \"V2\"  =  \"70\"  \n"
                  "T1 = \"a=b\"\n"
                  "T2 =\n"
                  "\n"
                  "x\n"
                  "Windows = \"crlf\"\r\n"
                  "Last = \"no line end\"");
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    EXPECT_EQ(getSetting("V1"), "70");
    EXPECT_EQ(getSettingInt("V2"), 70);
    EXPECT_EQ(getSetting("T1"), "a");
    EXPECT_EQ(getSetting("T2", "unset"), "unset");
    EXPECT_EQ(getSetting("Windows"), "crlf");
    EXPECT_EQ(getSetting("Last"), "no line end");
    // The lines without a value are named (see MistakesInTheFileAreWarnedWithTheirLine).
    for (const char* line : { "4: 'T2 ='", "6: 'x'" }) {
        const std::string warning = "Settings file " + media.file("settings") + ", line " + line +
                                    " is no setting; write it as name = \"value\"";
        const auto all = WarningHolder::GetWarnings();
        EXPECT_NE(std::find(all.begin(), all.end(), warning), all.end()) << warning;
        WarningHolder::RemoveWarning(warning);
    }
}

// The mistakes of a settings file (tests/fixtures/mistakes/settings), each
// named in a warning with the file and its line, in the log (here standard
// error, as the tools have it) and among the warnings; a name a letter or
// two off a setting, or in other letter case, names the setting meant; a
// value a setting cannot take is refused with what it takes. Names far from every setting (kept there
// by plug-ins and scripts) stay quiet, and the lines around the mistakes
// are read as before. Coordinates with a decimal comma are read as meant,
// with a warning that says how to write them.
TEST_F(SettingsTest, MistakesInTheFileAreWarnedWithTheirLine) {
    std::filesystem::copy_file(zuvtest::sourceDir() + "/tests/fixtures/mistakes/settings", media.file("settings"));
    const std::string at = "Settings file " + media.file("settings") + ", line ";
    std::vector<std::string> expected = {
        at + "2: 'HostName: \"yard\"' is no setting; write it as name = \"value\"",
        at + "3: no setting is named volumme; did you mean volume?",
        at + "4: no setting is named LogLevel_Shedule; did you mean LogLevel_Schedule?",
        at + "5: no setting is named Volume; did you mean volume?",
        at + "6: no setting is named loglevel_sync; did you mean LogLevel_Sync?",
        "Setting E131BridgingInterval refused: it must be a whole number from 1 to 2147483",
        at + "8: 'Title =' is no setting; write it as name = \"value\"",
        "Setting Latitude \"51,05\" is read as 51.05: write it with a decimal point, 51.05",
    };
    const std::string volume = getSetting("volume");
    SetLogFile("stderr", false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadSettings("zuv", InvalidMode::Ignore), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    SetLogFile("", true);

    std::vector<std::string> raised;
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w.rfind(at, 0) == 0 || w.rfind("Setting E131BridgingInterval", 0) == 0 ||
            w.rfind("Setting Latitude", 0) == 0) {
            raised.push_back(w);
            WarningHolder::RemoveWarning(w);
        }
    }
    std::sort(raised.begin(), raised.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(raised, expected);
    for (const auto& w : expected) {
        EXPECT_NE(err.find("[Settings] "), std::string::npos) << err;
        EXPECT_NE(err.find(w), std::string::npos) << w << "\n" << err;
    }
    // Beside the warnings, the loader's own line for each line without a value.
    for (const char* name : { "HostName: \"yard", "Title" }) {
        EXPECT_NE(err.find(std::string("Error tokenizing value for ") + name + " setting\n"), std::string::npos)
            << name << "\n"
            << err;
    }

    EXPECT_EQ(getSetting("HostName"), "yard");
    EXPECT_EQ(getSetting("MultiSyncEnabled"), "1");
    EXPECT_EQ(getSetting("WeatherCity"), "Oslo");
    EXPECT_EQ(getSettingInt("E131BridgingInterval"), 50);
    EXPECT_EQ(getSetting("volume"), volume);
    EXPECT_EQ(getSetting("Latitude"), "51,05") << "stored as written, read as meant";
    EXPECT_EQ(VB_SYNC.level, LOG_INFO);
    EXPECT_EQ(VB_SCHEDULE.level, LOG_INFO);
    SetSetting("MultiSyncEnabled", 0);
}

// A line with a name and no value ("Title =") stores nothing; the loader
// writes its tokenizing error with the name on standard error, beside the
// log line and the warning that give the file and the line.
TEST_F(SettingsTest, ALineWithoutAValueWritesTheTokenizingError) {
    writeSettings("HostName = \"yard\"\nTitle =\n");
    SetLogFile("", false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    SetLogFile("", true);
    EXPECT_EQ(err, "Error tokenizing value for Title setting\n");
    EXPECT_EQ(getSetting("Title", "unset"), "unset");
    EXPECT_EQ(SettingsFileWarnings(), 1u);
    const std::string warning =
        "Settings file " + media.file("settings") + ", line 2: 'Title =' is no setting; write it as name = \"value\"";
    const auto all = WarningHolder::GetWarnings();
    EXPECT_NE(std::find(all.begin(), all.end(), warning), all.end()) << warning;
    WarningHolder::RemoveWarning(warning);
}

// A file of 100,000 lines that are no settings raises 20 warnings and a
// 21st that counts the rest, not a warning a line: the status answers and
// the memory stay small. The loader's own line stays one a line, and a
// reading of the mended file withdraws them all.
TEST_F(SettingsTest, AFileOfManyBadLinesRaisesTwentyWarningsAndACount) {
    std::string text;
    for (int i = 1; i <= 100000; i++) {
        text += "unreadable line " + std::to_string(i) + "\n";
    }
    writeSettings(text);
    const std::string file = "Settings file " + media.file("settings");
    auto fromTheFile = [&] {
        std::vector<std::string> found;
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w.rfind(file, 0) == 0) {
                found.push_back(w);
            }
        }
        return found;
    };
    SetLogFile("", false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    SetLogFile("", true);
    EXPECT_EQ(SettingsFileWarnings(), 100000u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 100000) << "the tokenizing error of each line";

    const auto raised = fromTheFile();
    ASSERT_EQ(raised.size(), 21u);
    EXPECT_NE(std::find(raised.begin(), raised.end(), file + ": 99980 more warnings are not shown; see the log"),
              raised.end());
    EXPECT_NE(std::find(raised.begin(), raised.end(),
                        file + ", line 1: 'unreadable line 1' is no setting; write it as name = \"value\""),
              raised.end());

    writeSettings("HostName = \"yard\"\n");
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    EXPECT_EQ(SettingsFileWarnings(), 0u);
    EXPECT_EQ(fromTheFile(), std::vector<std::string>());
}

TEST_F(SettingsTest, MissingFileKeepsDefaultsAndPlayerMode) {
    SettingsConfig::Instance().mode = REMOTE_MODE;
    EXPECT_EQ(LoadSettings("zuvd"), -1);
    EXPECT_EQ(getZUVmode(), PLAYER_MODE);
    EXPECT_NE(getSetting("SystemUUID"), "");
}

TEST_F(SettingsTest, MasterIsUpgradedToPlayerWithSync) {
    const std::pair<std::string, std::string> cases[] = {
        { "a = \"1\"\nzuvMode = \"master\"\n\nMultiSyncEnabled = \"0\"\nb = \"2\"\n",
          "a = \"1\"\nzuvMode = \"player\"\nMultiSyncEnabled = \"1\"\nb = \"2\"\n" },
        { "zuvMode = \"master\"\nb = \"2\"", "zuvMode = \"player\"\nb = \"2\"\nMultiSyncEnabled = \"1\"\n" },
    };
    for (const auto& [before, after] : cases) {
        writeSettings(before);
        EXPECT_EQ(LoadSettings("zuvd"), 0);
        EXPECT_EQ(getZUVmode(), PLAYER_MODE);
        EXPECT_EQ(getSetting("zuvMode"), "player");
        EXPECT_EQ(getSetting("MultiSyncEnabled"), "1");
        EXPECT_EQ(settingsFile(), after);
    }
    SetSetting("MultiSyncEnabled", 0);
}

TEST_F(SettingsTest, BridgeRunsAsPlayerAndIsRewritten) {
    writeSettings("zuvMode = \"bridge\"\n");
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    EXPECT_EQ(getZUVmode(), PLAYER_MODE);
    EXPECT_EQ(getSetting("zuvMode"), "bridge");
    EXPECT_EQ(settingsFile(), "zuvMode = \"player\"\n");
}

// On a full disk the rewritten settings cannot be kept: the user is told.
TEST_F(SettingsTest, ARewriteThatFailsIsAWarning) {
    writeSettings("zuvMode = \"bridge\"\n");
    zuvtest::withFullDisk(4, [] { EXPECT_EQ(LoadSettings("zuvd"), 0); });
    EXPECT_EQ(settingsFile(), "zuvMode = \"bridge\"\n") << "the old file stays whole";
    const std::string warning = "Could not write " + media.file("settings") + ". Settings changes are not saved.";
    const auto warnings = WarningHolder::GetWarnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end());
    WarningHolder::RemoveWarning(warning);
}

TEST_F(SettingsTest, RemoteNeedsNoRewrite) {
    const std::string text = "zuvMode = \"remote\"\n\nother = \"1\"\n";
    writeSettings(text);
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    EXPECT_EQ(getZUVmode(), REMOTE_MODE);
    EXPECT_EQ(getZUVmodeStr(), "remote");
    EXPECT_EQ(settingsFile(), text);
}

TEST_F(SettingsTest, InvalidModeInTheFileEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writeSettings("zuvMode = \"conductor\"\n");
    EXPECT_EXIT(LoadSettings("zuvd"), testing::ExitedWithCode(1), "Error parsing mode\n");
}

// The reason goes with the fatal line: the setting, the file, the value and
// the valid values, on standard error and in the log (here standard error
// too, after the log line's prefix).
TEST_F(SettingsTest, InvalidModeInTheFileSaysWhatIsWrong) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writeSettings("HostName = \"yard\"\nzuvMode = \"Player\"\n");
    const std::string why = "zuvMode \"Player\" in [^ ]*/settings is not a valid mode; "
                            "valid values are \"player\", \"remote\", \"master\" and \"bridge\"";
    EXPECT_EXIT(
        {
            SetLogFile("stderr", false);
            LoadSettings("zuvd");
        },
        testing::ExitedWithCode(1), "Error parsing mode\n" + why + "\n.*\\[Settings\\] .*: " + why + "\n");
}

// A tool that only talks to the daemon reads the rest of the file and goes
// on as player, with the reason in its log.
TEST_F(SettingsTest, ToolsGoOnPastAnInvalidMode) {
    writeSettings("zuvMode = \"Player\"\nHostName = \"yard\"\n");
    zuvtest::LogCapture log;
    EXPECT_EQ(LoadSettings("zuv", InvalidMode::Ignore), 0);
    EXPECT_EQ(getZUVmode(), PLAYER_MODE);
    EXPECT_EQ(getSetting("zuvMode"), "player");
    EXPECT_EQ(getSetting("HostName"), "yard");
    const std::string why = "zuvMode \"Player\" in " + media.file("settings") +
                            " is not a valid mode; valid values are \"player\", \"remote\", \"master\" and "
                            "\"bridge\"; ignored";
    EXPECT_NE(log.text().find(why + "\n"), std::string::npos) << log.text();
    // A mistake of the file like the others: a tool counts it.
    EXPECT_EQ(SettingsFileWarnings(), 1u);
    const auto all = WarningHolder::GetWarnings();
    EXPECT_NE(std::find(all.begin(), all.end(), why), all.end()) << why;
    WarningHolder::RemoveWarning(why);
}

TEST_F(SettingsTest, InvalidModeLaterIsRefused) {
    ASSERT_TRUE(SetSetting("zuvMode", "remote"));
    EXPECT_FALSE(SetSetting("zuvMode", "conductor"));
    EXPECT_FALSE(SetSetting("zuvMode", ""));
    EXPECT_EQ(getZUVmode(), REMOTE_MODE);
    EXPECT_EQ(getSetting("zuvMode"), "remote");
    ASSERT_TRUE(SetSetting("zuvMode", "player"));
}

// A setting that sizes a loop or a wait takes only whole numbers in its
// range, from the file and at run time alike; the rest is refused with one
// warning a setting and the value before stays.
TEST_F(SettingsTest, LoopBoundSettingsRefuseValuesOutsideTheirRange) {
    const char* warning = "Setting ScheduleDistance refused: it must be a whole number from 0 to 366";
    auto warned = [&] {
        auto all = WarningHolder::GetWarnings();
        return std::count(all.begin(), all.end(), std::string(warning));
    };
    struct Case {
        const char* value;
        bool taken;
    } cases[] = {
        { "0", true },   { "366", true },  { " 14 ", true }, { "2000000000", false }, { "367", false },
        { "-1", false }, { "abc", false }, { "", true },     { "7days", false },      { "99999999999999999999", false },
        { "  ", false },
    };
    ASSERT_TRUE(SetSetting("ScheduleDistance", 7));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(SetSetting("ScheduleDistance", 7));
        EXPECT_EQ(SetSetting("ScheduleDistance", c.value), c.taken);
        EXPECT_EQ(getSetting("ScheduleDistance"), c.taken ? std::string(c.value) : std::string("7"));
        EXPECT_EQ(warned(), c.taken ? 0 : 1);
        WarningHolder::RemoveWarning(warning);
    }
    for (const char* name : { "openStartDelay", "MQTTFrequency", "MQTTStatusFrequency" }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SetSetting(name, "2000000000"));
        EXPECT_FALSE(SetSetting(name, "-5"));
        EXPECT_TRUE(SetSetting(name, "0"));
    }

    // From the file: refused, the default stays, and the warning stays up.
    writeSettings("ScheduleDistance = \"2000000000\"\nopenStartDelay = \"250\"\n");
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    EXPECT_EQ(getSettingInt("ScheduleDistance"), 7) << "the value set before the file was read";
    EXPECT_EQ(getSettingInt("openStartDelay"), 250);
    EXPECT_EQ(warned(), 1);
    for (const auto& w : WarningHolder::GetWarnings()) {
        WarningHolder::RemoveWarning(w);
    }
}

// Numeric settings take whole numbers in their range (checkboxes 0 and 1)
// and the empty value where 0 is in it (it reads as 0); log levels take
// their words.
// Anything else is refused with a warning naming the setting, and the
// value before stays: from the file, the default.
TEST_F(SettingsTest, ValuesASettingCannotTakeAreRefused) {
    auto warned = [](const std::string& text) {
        const auto all = WarningHolder::GetWarnings();
        return std::find(all.begin(), all.end(), text) != all.end();
    };
    const char* volume = "a whole number";
    const char* interval = "a whole number from 1 to 2147483";
    const char* levels = "error, warn, info, debug or excess";
    struct Case {
        const char* setting;
        const char* value;
        const char* takes; // null: taken
    } cases[] = {
        { "volume", "loud", volume },
        // The volume is clamped where it is used.
        { "volume", "150", nullptr },
        { "volume", "-5", nullptr },
        { "volume", "-1", nullptr },
        { "volume", "100", nullptr },
        { "volume", "0", nullptr },
        { "volume", "", nullptr },
        { "E131BridgingInterval", "0", interval },
        { "E131BridgingInterval", "-3", interval },
        { "E131BridgingInterval", "1001", nullptr },
        { "E131BridgingInterval", "60000", nullptr },
        { "E131BridgingInterval", "1", nullptr },
        // The longest interval whose microseconds the output thread holds.
        { "E131BridgingInterval", "2147483", nullptr },
        { "E131BridgingInterval", "2147484", interval },
        { "E131BridgingInterval", "3000000", interval },
        // Empty reads as 0: taken only where 0 is.
        { "E131BridgingInterval", "", interval },
        { "MQTTPort", "0", "a whole number from 1 to 65535" },
        { "MQTTPort", "", "a whole number from 1 to 65535" },
        { "MQTTPort", "8883", nullptr },
        { "MultiSyncEnabled", "yes", "0 or 1" },
        { "MultiSyncEnabled", "2", "0 or 1" },
        { "MultiSyncEnabled", "1", nullptr },
        { "MultiSyncEnabled", "", nullptr },
        { "mediaOffset", "", nullptr },
        { "mediaOffset", "a little", "a whole number" },
        { "mediaOffset", "99999999999", "a whole number" },
        { "mediaOffset", "-250", nullptr },
        { "LogLevel_Sync", "verbose", levels },
        { "LogLevel_Sync", "Debug", levels },
        { "LogLevel_Sync", "debug", nullptr },
        { "LogLevel_Sync", "", nullptr },
        { "HostName", "yard 7", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " = " + c.value);
        const std::string before = getSetting(c.setting);
        const int level = VB_SYNC.level;
        EXPECT_EQ(SetSetting(c.setting, c.value), c.takes == nullptr);
        EXPECT_EQ(SettingRefused(c.setting), c.takes != nullptr);
        if (c.takes) {
            EXPECT_EQ(getSetting(c.setting), before);
            EXPECT_EQ(VB_SYNC.level, level);
            const std::string warning = std::string("Setting ") + c.setting + " refused: it must be " + c.takes;
            EXPECT_TRUE(warned(warning)) << warning;
            WarningHolder::RemoveWarning(warning);
        } else {
            EXPECT_EQ(getSetting(c.setting), c.value);
        }
    }
    SettingsConfig::Instance().LoadSettingsInfo();
    ZUVLogger::INSTANCE.SetAllLevel(LOG_INFO);

    // From the file: the defaults stay and so do the warnings. An empty
    // value that 0 may take is taken, reads as 0 and leaves no warning.
    writeSettings("volume = \"loud\"\nE131BridgingInterval = \"0\"\nLogLevel_Sync = \"verbose\"\n"
                  "MultiSyncEnabled = \"\"\nMQTTFrequency = \"\"\n");
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    EXPECT_EQ(getSettingInt("volume"), -1);
    EXPECT_EQ(getSettingInt("E131BridgingInterval"), 50);
    EXPECT_EQ(getSetting("LogLevel_Sync"), "info");
    EXPECT_EQ(VB_SYNC.level, LOG_INFO);
    EXPECT_EQ(getSetting("MultiSyncEnabled", "x"), "");
    EXPECT_EQ(getSettingInt("MultiSyncEnabled", 5), 0);
    EXPECT_EQ(getSettingInt("MQTTFrequency", 5), 0);
    for (const auto& w : WarningHolder::GetWarnings()) {
        EXPECT_EQ(w.find("MultiSyncEnabled"), std::string::npos) << w;
        EXPECT_EQ(w.find("MQTTFrequency"), std::string::npos) << w;
    }
    for (const std::string& takes : { std::string("volume refused: it must be ") + volume,
                                      std::string("E131BridgingInterval refused: it must be ") + interval,
                                      std::string("LogLevel_Sync refused: it must be ") + levels }) {
        EXPECT_TRUE(warned("Setting " + takes)) << takes;
        WarningHolder::RemoveWarning("Setting " + takes);
    }

    // Every described default keeps its own setting's rule.
    const Json::Value& described = SettingsConfig::Instance().SettingsInfo()["settings"];
    for (const auto& name : described.getMemberNames()) {
        if (described[name].isMember("default")) {
            EXPECT_TRUE(SetSetting(name, described[name]["default"].asString())) << name;
        }
    }
}

// Sun times' coordinates: degrees in range, or nothing (a built-in place).
// One written with a decimal comma, as in many locales, is read as meant
// (a lenient reader would take "-33,87" for -33, far from the user), with
// one warning that quotes it and says how to write it. One that is no
// number of degrees is refused, the warning quoting it and saying what sun
// times use instead: the value before, or the built-in place, without the
// other coordinate however well it is written.
TEST_F(SettingsTest, CoordinatesAreReadAsMeantOrRefusedQuotingTheValue) {
    const std::string latitude = "it must be a number of degrees from -90 to 90 (north positive), such as 51.05; ";
    const std::string longitude = "it must be a number of degrees from -180 to 180 (east positive), such as 3.72; ";
    const std::string builtIn = "sun times are worked out for the built-in place (51.4769, -0.0005)";
    struct Case {
        const char* setting;
        const char* value;
        const char* before; // the setting's value before
        const char* other;  // the other coordinate
        bool taken;
        std::string warning;
    } cases[] = {
        { "Latitude", "-33,87", "", "151.21", true,
          "Setting Latitude \"-33,87\" is read as -33.87: write it with a decimal point, -33.87" },
        { "Longitude", "151,21", "", "-33.87", true,
          "Setting Longitude \"151,21\" is read as 151.21: write it with a decimal point, 151.21" },
        { "Latitude", " -0,5 ", "", "", true,
          "Setting Latitude \" -0,5 \" is read as -0.5: write it with a decimal point, -0.5" },
        { "Latitude", "51.05", "", "", true, "" },
        { "Latitude", " -33.9 ", "", "", true, "" },
        { "Latitude", "-90", "", "", true, "" },
        { "Latitude", "", "", "", true, "" },
        { "Longitude", "-180", "", "", true, "" },
        { "Longitude", "+.5", "", "", true, "" },
        { "Latitude", "91", "", "151.21", false,
          "Setting Latitude \"91\" refused: " + latitude + builtIn +
              ", and Longitude \"151.21\" is not used without it" },
        { "Latitude", "north", "", "", false, "Setting Latitude \"north\" refused: " + latitude + builtIn },
        { "Latitude", "90,5", "", "", false, "Setting Latitude \"90,5\" refused: " + latitude + builtIn },
        { "Latitude", "5e1", "-33.87", "151.21", false,
          "Setting Latitude \"5e1\" refused: " + latitude + "it stays \"-33.87\"" },
        { "Latitude", "51.05.2", "", "", false, "Setting Latitude \"51.05.2\" refused: " + latitude + builtIn },
        { "Latitude", "51,0,5", "", "", false, "Setting Latitude \"51,0,5\" refused: " + latitude + builtIn },
        { "Latitude", "-", "", "", false, "Setting Latitude \"-\" refused: " + latitude + builtIn },
        { "Longitude", "180.01", "", "51.05", false,
          "Setting Longitude \"180.01\" refused: " + longitude + builtIn +
              ", and Latitude \"51.05\" is not used without it" },
    };
    auto about = [](const std::string& setting) {
        std::vector<std::string> found;
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w.rfind("Setting " + setting + " ", 0) == 0) {
                found.push_back(w);
            }
        }
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " = '" + c.value + "'");
        const std::string other = std::string(c.setting) == "Latitude" ? "Longitude" : "Latitude";
        ASSERT_TRUE(SetSetting(c.setting, c.before));
        ASSERT_TRUE(SetSetting(other, c.other));
        EXPECT_EQ(SetSetting(c.setting, c.value), c.taken);
        EXPECT_EQ(SettingRefused(c.setting), !c.taken);
        EXPECT_EQ(getSetting(c.setting), c.taken ? c.value : c.before) << "stored as written, or kept";
        EXPECT_EQ(about(c.setting), c.warning.empty() ? std::vector<std::string>{} : std::vector{ c.warning });
        EXPECT_EQ(about(other), std::vector<std::string>{});
        // Mended: the warning goes.
        ASSERT_TRUE(SetSetting(c.setting, ""));
        EXPECT_EQ(about(c.setting), std::vector<std::string>{});
    }

    // From the file: a refusal's warning knows the other coordinate, from
    // whichever line, and stays; a warning of each, however often the
    // setting is written.
    ASSERT_TRUE(SetSetting("Latitude", ""));
    ASSERT_TRUE(SetSetting("Longitude", ""));
    writeSettings("Latitude = \"91\"\nLongitude = \"151,21\"\nLongitude = \"151,2\"\n");
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    EXPECT_EQ(about("Latitude"), std::vector<std::string>{ "Setting Latitude \"91\" refused: " + latitude + builtIn +
                                                           ", and Longitude \"151,2\" is not used without it" });
    EXPECT_EQ(about("Longitude"),
              std::vector<std::string>{ "Setting Longitude \"151,2\" is read as 151.2: write it with a decimal point, "
                                        "151.2" });
    writeSettings("Latitude = \"-33.87\"\nLongitude = \"151.21\"\n");
    EXPECT_EQ(LoadSettings("zuvd"), 0);
    EXPECT_EQ(about("Latitude"), std::vector<std::string>{});
    EXPECT_EQ(about("Longitude"), std::vector<std::string>{});
}

TEST_F(SettingsTest, IntegersReadLikeStrtol) {
    const std::pair<const char*, int> cases[] = { { "abc", 0 }, { " 42xyz", 42 }, { "-7", -7 }, { "", 0 } };
    for (const auto& [text, value] : cases) {
        SetSetting("Volume", text);
        EXPECT_EQ(getSettingInt("Volume", 5), value) << text;
    }
    SetSetting("Volume", 70);
    EXPECT_EQ(getSetting("Volume"), "70");
    EXPECT_EQ(getSettingInt("", 9), 9);
    EXPECT_EQ(getSetting("", "d"), "d");
}

TEST_F(SettingsTest, LogLevelSettingsSetFacilities) {
    SetSetting("LogLevel_Playlist", "");
    EXPECT_EQ(VB_PLAYLIST.level, LOG_WARN);
    SetSetting("LogLevel_Playlist", "debug");
    EXPECT_EQ(VB_PLAYLIST.level, LOG_DEBUG);
    SetSetting("LogLevel_Playlist", "info");
}

TEST(SettingsMode, Texts) {
    const std::pair<int, const char*> cases[] = {
        { 1, "bridge" }, { 2, "player" }, { 6, "master" }, { 8, "remote" }, { 3, "unknown" }
    };
    for (const auto& [mode, text] : cases) {
        EXPECT_EQ(getZUVmodeStr(mode), text);
        char* copy = modeToString(mode);
        EXPECT_STREQ(copy, text);
        free(copy);
    }
    EXPECT_EQ(getZUVmodeStr(0), getZUVmodeStr(getZUVmode()));
}

TEST(SettingsText, TrimWhitespaceAndQuotes) {
    const struct {
        const char* in;
        bool quotes;
        const char* out;
    } cases[] = {
        { "  a b  ", true, "a b" },
        { " \"\" x\" \" ", true, "x" },
        { "\"a \"b\"\" ", true, "a \"b" },
        { " \"q\" ", false, "\"q\"" },
        { "   ", true, "" },
        { "", true, "" },
    };
    for (const auto& c : cases) {
        char* t = trimwhitespace(c.in, c.quotes);
        EXPECT_STREQ(t, c.out) << c.in;
        free(t);
    }
}

TEST(SettingsDirs, InstallationIsTwoLevelsAboveTheProgram) {
    EXPECT_EQ(std::filesystem::canonical(getZUVDDir()), std::filesystem::canonical(zuvtest::buildDir()));
    EXPECT_EQ(getZUVDDir("/www/settings.json"), getZUVDDir() + "/www/settings.json");
}

TEST(SettingsDirs, MediaRootFileIsNormalised) {
    zuvtest::TempDir install;
    std::filesystem::create_directories(install.file("www"));
    const std::string installDir = getZUVDDir();
    setZUVDDir(install.path());
    const struct {
        const char* contents;
        const char* dir;
    } cases[] = {
        { "/mnt/media\n", "/mnt/media" },
        { "  \n", "/home/zuv/media" },
        { nullptr, "/home/zuv/media" },
        { "/srv/show", "/srv/show" },
    };
    for (const auto& c : cases) {
        std::filesystem::remove(install.file("www/media_root.txt"));
        if (c.contents) {
            zuvtest::writeFile(install.file("www/media_root.txt"), c.contents);
        }
        setZUVMediaDir("");
        EXPECT_EQ(getZUVMediaDir("/config"), std::string(c.dir) + "/config");
        EXPECT_EQ(zuvtest::readFile(install.file("www/media_root.txt")), c.dir);
    }
    setZUVMediaDir("");
    setZUVDDir(installDir);
}

// Readers and writers on many threads at once.
TEST_F(SettingsTest, ConcurrentReadersAndWriters) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                if (t == 0) {
                    SetSetting("Busy" + std::to_string(i % 10), i);
                    SetSetting("zuvMode", i % 2 ? "remote" : "player");
                } else {
                    getSetting("Busy" + std::to_string(i % 10));
                    getSettingInt("MultiSyncEnabled");
                    getZUVmode();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(getSettingInt("Busy9"), 499);
    SetSetting("zuvMode", "player");
}

} // namespace

// A media directory that does not exist yet is made with every folder the
// daemon uses; one that cannot be made is named in one warning, and the
// others are made all the same.
TEST(SettingsDirs, MediaDirectoryAndItsFoldersAreMade) {
    zuvtest::TempDir root;
    const std::string media = root.file("home/zuv/media");
    setZUVMediaDir(media);
    EXPECT_TRUE(CreateMediaDirectories().empty());
    ASSERT_GE(MediaDirectoryFolders().size(), 12u);
    for (const std::string& folder : MediaDirectoryFolders()) {
        EXPECT_TRUE(std::filesystem::is_directory(media + "/" + folder)) << folder;
    }

    std::filesystem::remove_all(media + "/logs");
    std::filesystem::remove_all(media + "/music");
    zuvtest::writeFile(media + "/logs", "in the way");
    EXPECT_EQ(CreateMediaDirectories(), std::vector<std::string>{ "logs" });
    EXPECT_TRUE(std::filesystem::is_directory(media + "/music"));
    const std::string warning =
        "Could not create the media directory " + media + " or its folders (logs): not a directory";
    const auto warnings = WarningHolder::GetWarnings();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1) << warnings.size();
    WarningHolder::RemoveWarning(warning);
    setZUVMediaDir("");
}
