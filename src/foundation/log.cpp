#include "log.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "common.h"
#include "version.h"

constinit ZUVLogger ZUVLogger::INSTANCE;

namespace {

// The destination is written by option parsing, settings and the API while
// any thread logs; the lock keeps each line's write whole and the name stable.
std::mutex logMutex;
char logFileName[1024] = "";
bool logToStdOut = true;

constexpr const char* kLevelNames[] = { "error", "warn", "info", "debug", "excess" };

int levelFromText(const char* text) {
    for (int i = 0; i < 5; ++i) {
        if (!strcmp(text, kLevelNames[i])) {
            return i + 1;
        }
    }
    return 0;
}

// One descriptor kept back for the log file, which is opened for each line:
// when the process has run out of descriptors (and the line may be the one
// that says so), it is given up for the moment the line takes and taken
// again afterwards. Guarded by logMutex; known by what it opened, so that a
// number closed by someone else (CloseOpenFiles) and used again is never
// closed here.
struct ReserveDescriptor {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;

    void take() {
        if (fd >= 0) {
            return;
        }
        // A file of its own: its inode tells it from any other descriptor.
        fd = memfd_create("zuv-log-reserve", MFD_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            device = st.st_dev;
            inode = st.st_ino;
        } else if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    // True when a descriptor was freed.
    bool giveUp() {
        struct stat st;
        const bool ours = fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
        if (ours) {
            close(fd);
        }
        fd = -1;
        return ours;
    }
};
ReserveDescriptor logReserve;

FILE* openLogFile() {
    FILE* f = fopen(logFileName, "ae");
    if (!f && errno == EMFILE && logReserve.giveUp()) {
        f = fopen(logFileName, "ae");
    }
    return f;
}

void writeLine(const char* prefix, std::string_view message) {
    const int size = (int)message.size();
    const char* text = message.data();
    std::lock_guard<std::mutex> lock(logMutex);
    const bool toStdOut = logToStdOut && strcmp(logFileName, "stdout") != 0;
    if (!logFileName[0]) {
        // nothing but the copy to standard output
    } else if (!strcmp(logFileName, "stderr")) {
        fprintf(stderr, "%s%.*s", prefix, size, text);
    } else if (!strcmp(logFileName, "stdout")) {
        fprintf(stdout, "%s%.*s", prefix, size, text);
        fflush(stdout);
    } else {
        FILE* f = openLogFile();
        if (!f) {
            fprintf(stderr, "Error: Unable to open log file for writing!\n");
            fprintf(stderr, "%s%.*s", prefix, size, text);
            return;
        }
        fprintf(f, "%s%.*s", prefix, size, text);
        fclose(f);
        logReserve.take();
    }
    if (toStdOut) {
        fprintf(stdout, "%s%.*s", prefix, size, text);
        fflush(stdout);
    }
}

// Plain printable ASCII with no backslash: written as it is.
bool isPlainLine(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7E || c == '\\') {
            return false;
        }
    }
    return true;
}

// Whatever a message quotes (names from requests, files, file names,
// devices) stays inside its line: the message's own line end is kept, all
// else that could end a line, forge one or steer a terminal is escaped, and
// a message too long for the log is cut. Every line at every level goes
// through here, so no caller can forget.
void writeMessage(const char* prefix, std::string_view message) {
    std::string_view body = message;
    if (!body.empty() && body.back() == '\n') {
        body.remove_suffix(1);
    }
    if (body.size() <= kLongestLine && isPlainLine(body)) {
        writeLine(prefix, message);
        return;
    }
    writeLine(prefix, EscapeMessage(message, kLongestLine));
}

void formatPrefix(char* buf, size_t size, const char* file, int line, const ZUVLoggerInstance& facility) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    snprintf(buf, size, "%4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d (%llu) [%s] %s:%d: ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000),
             (unsigned long long)syscall(SYS_gettid), facility.name, file, line);
}

} // namespace

void ZUVLogger::Init() {
    static std::once_flag once;
    std::call_once(once, [this] {
        instances = { &General,  &ChannelOut, &ChannelData, &Command, &E131Bridge, &Effect, &MediaOut, &Playlist,
                      &Schedule, &Sequence,   &Settings,    &Control, &Sync,       &Plugin, &GPIO,     &HTTP };
    });
}

bool ZUVLogger::SetLevel(const std::string& name, LogLevel level) {
    Init();
    std::string n = name;
    static const std::string prefix = "LogLevel_";
    if (n.rfind(prefix, 0) == 0) {
        n = n.substr(prefix.size());
    }
    bool found = false;
    for (auto* inst : instances) {
        if (inst->name == n) {
            inst->level = level;
            found = true;
        }
    }
    if (!found) {
        LogWarn(VB_SETTING, "Invalid name for LoggerInstance: %s\n", LogExcerpt(n).c_str());
    }
    return found;
}

bool ZUVLogger::SetLevel(const char* name, const char* levelText) {
    if (!name || !levelText || !*name || !*levelText) {
        LogErr(VB_SETTING, "Log level (%s) and name (%s) must be specified\n",
               levelText ? LogExcerpt(levelText).c_str() : "(null)", name ? LogExcerpt(name).c_str() : "(null)");
        return false;
    }
    int level = levelFromText(levelText);
    if (!level) {
        LogErr(VB_SETTING, "Invalid name for LogLevel: %s\n", LogExcerpt(levelText).c_str());
        return false;
    }
    return SetLevel(std::string(name), level);
}

void ZUVLogger::SetAllLevel(LogLevel level) {
    Init();
    for (auto* inst : instances) {
        inst->level = level;
    }
}

int ZUVLogger::MinimumLogLevel() {
    Init();
    int result = 1;
    for (auto* inst : instances) {
        if (inst->level > result) {
            result = inst->level;
        }
    }
    return result;
}

std::string ZUVLogger::GetLogLevelString() {
    Init();
    std::string out;
    int previous = -1;
    for (auto* inst : instances) {
        const int level = inst->level;
        if (level == previous) {
            out += std::string(",") + inst->name;
        } else {
            if (!out.empty()) {
                out += ";";
            }
            out += LogLevelToString(level) + ":" + inst->name;
        }
        previous = level;
    }
    return out;
}

void _LogWrite(const char* file, int line, int level, ZUVLoggerInstance& facility, const char* format, ...) {
    if (!WillLog(level, facility)) {
        return;
    }
    // The prefix and the message are formatted apart, so a percent sign in a
    // file or facility name is never read as a conversion.
    char prefix[512];
    formatPrefix(prefix, sizeof(prefix), file, line, facility);

    char stackBuf[2048];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(stackBuf, sizeof(stackBuf), format, args);
    va_end(args);
    if (len < 0) {
        va_end(copy);
        return;
    }
    if ((size_t)len < sizeof(stackBuf)) {
        va_end(copy);
        writeMessage(prefix, std::string_view(stackBuf, len));
        return;
    }
    std::string big(len + 1, '\0');
    vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    writeMessage(prefix, std::string_view(big.data(), len));
}

void _LogWrite(const char* file, int line, int level, ZUVLoggerInstance& facility, const std::string& message) {
    if (!WillLog(level, facility)) {
        return;
    }
    char prefix[512];
    formatPrefix(prefix, sizeof(prefix), file, line, facility);
    writeMessage(prefix, message);
}

void SetLogFile(const char* filename, bool toStdOut) {
    std::lock_guard<std::mutex> lock(logMutex);
    snprintf(logFileName, sizeof(logFileName), "%s", filename ? filename : "");
    logToStdOut = toStdOut;
    if (logFileName[0] && strcmp(logFileName, "stderr") != 0 && strcmp(logFileName, "stdout") != 0) {
        logReserve.take();
    } else {
        logReserve.giveUp();
    }
}

void SetLogFile(const std::string& filename, bool toStdOut) {
    SetLogFile(filename.c_str(), toStdOut);
}

bool loggingToFile() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logFileName[0] && strcmp(logFileName, "stderr") != 0 && strcmp(logFileName, "stdout") != 0;
}

std::string LogLevelToString(int level) {
    if (level >= 1 && level <= 5) {
        return kLevelNames[level - 1];
    }
    return "unknown";
}

bool SetLogLevel(const char* newLevel) {
    const char* text = newLevel ? newLevel : "";
    LogErr(VB_SETTING, "Using Legacy Global Logging to set all to same Log Level of %s\n", LogExcerpt(text).c_str());
    int level = 0;
    if (!strcmp(text, "warn")) {
        level = LOG_WARN;
    } else if (!strcmp(text, "debug")) {
        level = LOG_DEBUG;
    } else if (!strcmp(text, "info") || !strcmp(text, "excess")) {
        // the legacy form never enables excess
        level = LOG_INFO;
    } else if (!strcmp(text, "error")) {
        level = LOG_ERR;
    } else {
        LogErr(VB_SETTING, "Unknown Log Level: %s\n", LogExcerpt(text).c_str());
        return false;
    }
    ZUVLogger::INSTANCE.SetAllLevel(level);
    return true;
}

bool SetLogLevel(const std::string& newLevel) {
    return SetLogLevel(newLevel.c_str());
}

bool SetLogLevelComplex(const std::string& input) {
    LogDebug(VB_SETTING, "Attempting to parse Log Levels from %s\n", LogExcerpt(input).c_str());
    if (input.empty()) {
        LogWarn(VB_SETTING, "Ignoring Empty String sent to SetLogLevelComplex");
        return false;
    }
    if (input.find(':') == std::string::npos) {
        LogDebug(VB_SETTING, "Using simple loging for input \"%s\" as no colon found.\n", LogExcerpt(input).c_str());
        return SetLogLevel(input.c_str());
    }
    bool any = false;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find(';', start);
        if (end == std::string::npos) {
            end = input.size();
        }
        const std::string clause = input.substr(start, end - start);
        start = end + 1;
        LogDebug(VB_SETTING, "Outer Prase is %s\n", LogExcerpt(clause).c_str());
        const size_t colon = clause.find(':');
        if (clause.empty() || colon == std::string::npos) {
            LogErr(VB_SETTING, "Invalid Log Level Token: %s\n", LogExcerpt(clause).c_str());
            continue;
        }
        const std::string level = clause.substr(0, colon);
        const std::string names = clause.substr(colon + 1);
        size_t nstart = 0;
        while (nstart <= names.size()) {
            size_t nend = names.find(',', nstart);
            if (nend == std::string::npos) {
                nend = names.size();
            }
            const std::string name = names.substr(nstart, nend - nstart);
            nstart = nend + 1;
            LogDebug(VB_SETTING, "Attempting to set %s to %s \n", LogExcerpt(name).c_str(), LogExcerpt(level).c_str());
            if (ZUVLogger::INSTANCE.SetLevel(name.c_str(), level.c_str())) {
                any = true;
            }
            if (nend == names.size()) {
                break;
            }
        }
    }
    return any;
}

bool SetLogLevelComplex(const char* input) {
    return SetLogLevelComplex(std::string(input ? input : ""));
}

void logVersionInfo() {
    static const char* line = "=========================================\n";
    LogErr(VB_GENERAL, "%s", line);
    LogErr(VB_GENERAL, "ZUV %s\n", getZUVVersion());
    LogErr(VB_GENERAL, "Branch: %s\n", getZUVBranch());
    LogErr(VB_GENERAL, "%s", line);
}

void ExitNow(int status) {
    // Held to the end: no line is cut half-way, and none starts after.
    logMutex.lock();
    fflush(nullptr);
    _exit(status);
}
