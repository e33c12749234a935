#pragma once

#include <atomic>
#include <string>
#include <vector>

// Levels: a larger number is more verbose.
typedef int LogLevel;
enum : int {
    LOG_ERR = 1,
    LOG_WARN = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
    LOG_EXCESS = 5,
};

class ZUVLoggerInstance {
public:
    constexpr ZUVLoggerInstance(const char* n, LogLevel l = LOG_INFO) : level(l), name(n) {}

    // Read on every log call from any thread; written rarely.
    std::atomic<int> level;
    const char* name; // a literal: keeps construction constant for clang too
};

// Constant-initialised, so code that runs during static initialisation of
// other units can log.
class ZUVLogger {
public:
    static ZUVLogger INSTANCE;

    ZUVLoggerInstance General{ "General" };
    ZUVLoggerInstance ChannelOut{ "ChannelOut" };
    ZUVLoggerInstance ChannelData{ "ChannelData" };
    ZUVLoggerInstance Command{ "Command" };
    ZUVLoggerInstance E131Bridge{ "E131Bridge" };
    ZUVLoggerInstance Effect{ "Effect" };
    ZUVLoggerInstance MediaOut{ "MediaOut" };
    ZUVLoggerInstance Playlist{ "Playlist" };
    ZUVLoggerInstance Schedule{ "Schedule" };
    ZUVLoggerInstance Sequence{ "Sequence" };
    ZUVLoggerInstance Settings{ "Settings" };
    ZUVLoggerInstance Control{ "Control" };
    ZUVLoggerInstance Sync{ "Sync" };
    ZUVLoggerInstance Plugin{ "Plugin" };
    ZUVLoggerInstance GPIO{ "GPIO" };
    ZUVLoggerInstance HTTP{ "HTTP" };

    std::vector<ZUVLoggerInstance*> instances;

    void Init();
    bool SetLevel(const std::string& name, LogLevel level);
    bool SetLevel(const char* name, const char* levelText);
    void SetAllLevel(LogLevel level);
    int MinimumLogLevel();
    std::string GetLogLevelString();
};

// Facility shorthands used at call sites.
#define VB_GENERAL ZUVLogger::INSTANCE.General
#define VB_CHANNELOUT ZUVLogger::INSTANCE.ChannelOut
#define VB_CHANNELDATA ZUVLogger::INSTANCE.ChannelData
#define VB_COMMAND ZUVLogger::INSTANCE.Command
#define VB_E131BRIDGE ZUVLogger::INSTANCE.E131Bridge
#define VB_EFFECT ZUVLogger::INSTANCE.Effect
#define VB_MEDIAOUT ZUVLogger::INSTANCE.MediaOut
#define VB_PLAYLIST ZUVLogger::INSTANCE.Playlist
#define VB_SCHEDULE ZUVLogger::INSTANCE.Schedule
#define VB_SEQUENCE ZUVLogger::INSTANCE.Sequence
#define VB_SETTING ZUVLogger::INSTANCE.Settings
#define VB_CONTROL ZUVLogger::INSTANCE.Control
#define VB_SYNC ZUVLogger::INSTANCE.Sync
#define VB_PLUGIN ZUVLogger::INSTANCE.Plugin
#define VB_GPIO ZUVLogger::INSTANCE.GPIO
#define VB_HTTP ZUVLogger::INSTANCE.HTTP

inline bool WillLog(int level, const ZUVLoggerInstance& facility) noexcept {
    return facility.level.load(std::memory_order_relaxed) >= level;
}

// Writes one line. Whatever the message quotes is escaped on the way
// (EscapeText in common.h): only the message's own final line end ends the
// line, and beyond kLongestLine bytes of escaped text the message is cut.
// Callers quote text from outside as it is.
void _LogWrite(const char* file, int line, int level, ZUVLoggerInstance& facility, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Writes the message as it is, never read as a format, and takes it by its
// length: text from outside that may hold a NUL (a request's path, a
// payload) is quoted whole by building the message from it,
// LogWarn(VB_COMMAND, "No command found for \"" + name + "\"\n"), and the
// NUL is written as "\x00". A "%s" would end the text at its first NUL.
void _LogWrite(const char* file, int line, int level, ZUVLoggerInstance& facility, const std::string& message);

// The level test stays inline so a suppressed call formats nothing.
#define LogMaybe(level, facility, ...)                                                                                 \
    do {                                                                                                               \
        if (WillLog(level, facility))                                                                                  \
            _LogWrite(__FILE__, __LINE__, level, facility, __VA_ARGS__);                                               \
    } while (0)

#define LogErr(facility, ...) LogMaybe(LOG_ERR, facility, __VA_ARGS__)
#define LogWarn(facility, ...) LogMaybe(LOG_WARN, facility, __VA_ARGS__)
#define LogInfo(facility, ...) LogMaybe(LOG_INFO, facility, __VA_ARGS__)
#define LogDebug(facility, ...) LogMaybe(LOG_DEBUG, facility, __VA_ARGS__)
#define LogExcess(facility, ...) LogMaybe(LOG_EXCESS, facility, __VA_ARGS__)

// "stderr", "stdout", a file path opened for appending for every line, or
// empty for none; toStdOut also copies every line to standard output.
void SetLogFile(const char* filename, bool toStdOut = true);
void SetLogFile(const std::string& filename, bool toStdOut = true);
bool loggingToFile();
std::string LogLevelToString(int level);
bool SetLogLevel(const char* newLevel);
bool SetLogLevel(const std::string& newLevel);
bool SetLogLevelComplex(const char* input);
bool SetLogLevelComplex(const std::string& input);
void logVersionInfo();

// Ends the process with the status once every log line under way is whole
// and the C streams are flushed, without the static destructors and exit
// handlers that exit() runs. For a failure that ends the daemon while
// threads run or plug-ins are loaded: those destructors would run under the
// threads' feet and into objects that hold plug-in code.
[[noreturn]] void ExitNow(int status);
