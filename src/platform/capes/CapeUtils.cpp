#include "CapeUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "BBBUtils.h"
#include "CapeProgram.h"
#include "SystemActions.h"
#include "SystemHandles.h"
#include "SystemRoot.h"
#include "TreeRemoval.h"
#include "common.h"
#include "settings.h"

CapeUtils CapeUtils::INSTANCE;

namespace {

const std::string PLATFORM_DIR_BBB = "bbb";
const std::string PLATFORM_DIR_PB = "pb";
const std::string CAPES_DIR = "/opt/zuv/capes";
const std::string VENDOR_IMAGE = "/opt/zuv-vendor/cape-eeprom.bin";
const std::string REBOOT_MARKER = "/.zuvcapereboot";
const std::string UENV = "/boot/uEnv.txt";

// Earlier string configurations ("type:subType") and the virtual cape
// image that replaces each.
const std::map<std::string, std::string> CONFIG_EEPROM_UPGRADE_MAP = {
    { "RPIWS281X:Ravel", "Ravel" },
    { "spixels:spixels", "spixels" },
    { "RPIWS281X:Ravel-Mix", "Ravel-Mix" },
    { "RPIWS281X:Ravel-Dual", "Ravel-Dual" },
    { "BBB48String:Pilvo", "Pilvo" },
    { "BBB48String:Pilvo-Sen", "Pilvo" },
    { "BBB48String:Pilvo-Tal", "Pilvo" },
    { "BBB48String:Pilvo-Wide", "Pilvo" },
    { "BBB48String:Pilvo-Wide-Sen", "Pilvo" },
    { "BBB48String:Pilvo-Wide-Tal", "Pilvo" },
    { "BBB48String:Drumo", "Drumo" },
    { "BBB48String:Drumo-Sen", "Drumo" },
    { "BBB48String:Drumo-Tal", "Drumo" },
    { "BBB48String:Ostra", "Ostra" },
    { "BBB48String:Kelso", "Kelso-Base" },
    { "BBB48String:Kelso-Sen", "Kelso-Base" },
    { "BBB48String:Kelso-Tal", "Kelso-Base" },
    { "BBB48String:Lumak", "Lumak-Base" },
    { "BBB48String:Lumira-A", "Lumak-Base" },
    { "BBB48String:Lumira-C", "Lumak-Base" },
    { "BBB48String:Lumira-F", "Lumak-Base" },
    { "BBB48String:Tessa", "Tessa" },
    { "BBB48String:Tessa-Wide", "Tessa" },
};

// Every message of a run goes to standard output, where the tool's caller
// (the boot scripts) collects it line by line. What a message quotes (the
// image's names, its description's, the files a run leaves) stays inside
// its line, escaped as the log escapes it.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string message(length > 0 ? (size_t)length : 0, '\0');
    if (length > 0) {
        vsnprintf(message.data(), message.size() + 1, format, copy);
    }
    va_end(copy);
    fputs(EscapeMessage(message).c_str(), stdout);
    fflush(stdout);
}

// A termination signal during a run must not leave its working directory
// behind. While a run lasts, SIGTERM, SIGINT and SIGHUP, when they would
// take their default action, are only noted: the run stops at its next
// step (ending a program it runs), removes its directory, and the signal
// then takes its default action. A handler the program installed itself is
// left alone; the run, which is bounded, then finishes first.
std::atomic<int> s_pendingSignal{ 0 };

void noteSignal(int sig) {
    s_pendingSignal.store(sig);
}

class TerminationGuard {
public:
    TerminationGuard() {
        s_pendingSignal.store(0);
        for (size_t i = 0; i < std::size(SIGNALS); ++i) {
            struct sigaction current;
            if (sigaction(SIGNALS[i], nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
                current.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction note = {};
            note.sa_handler = noteSignal;
            sigemptyset(&note.sa_mask);
            note.sa_flags = SA_RESTART;
            m_taken[i] = sigaction(SIGNALS[i], &note, nullptr) == 0;
        }
    }
    ~TerminationGuard() {
        for (size_t i = 0; i < std::size(SIGNALS); ++i) {
            if (m_taken[i]) {
                signal(SIGNALS[i], SIG_DFL);
            }
        }
        const int sig = s_pendingSignal.exchange(0);
        if (sig != 0) {
            fflush(nullptr);
            raise(sig);
        }
    }
    TerminationGuard(const TerminationGuard&) = delete;
    TerminationGuard& operator=(const TerminationGuard&) = delete;

private:
    static constexpr int SIGNALS[] = { SIGTERM, SIGINT, SIGHUP };
    bool m_taken[std::size(SIGNALS)] = {};
};

// Thrown to end a run that a signal stopped; not a std::exception, so the
// handlers for broken images let it pass.
struct RunInterrupted {
    int signal;
};

bool interrupted() {
    return s_pendingSignal.load() != 0;
}

void checkInterrupted() {
    if (const int sig = s_pendingSignal.load()) {
        throw RunInterrupted{ sig };
    }
}

std::string format(const char* fmt, long long value) {
    char buffer[256];
    snprintf(buffer, sizeof(buffer), fmt, value);
    return buffer;
}

// Text fields are padded with spaces or NUL bytes.
std::string trim(std::string text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\0' || isspace((unsigned char)text[end - 1]))) {
        --end;
    }
    size_t start = 0;
    while (start < end && isspace((unsigned char)text[start])) {
        ++start;
    }
    return text.substr(start, end - start);
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name from a cape image or description that stays below the directory
// it is taken in: not empty, not absolute, no ".." part.
bool isConfinedName(const std::string& name) {
    return !name.empty() && name[0] != '/' && !HasParentDirectoryPart(name);
}

bool isInside(const std::string& path, const std::string& dir) {
    return !HasParentDirectoryPart(path) && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// Where a cape's copies may land, relative to the media directory: its own
// files for the other programs (tmp/) and configuration files (config/),
// but not the output configurations, which are the user's. Everything
// else (the settings, scripts, plug-ins, shows) is out of reach.
bool isCapeTarget(const std::string& relative) {
    if (startsWith(relative, "tmp/")) {
        return relative.size() > 4;
    }
    if (!startsWith(relative, "config/")) {
        return false;
    }
    const std::string name = relative.substr(7);
    if (name.empty()) {
        return false;
    }
    if (name.find('/') == std::string::npos && (name == "channeloutputs.json" || name == "outputprocessors.json" ||
                                                (startsWith(name, "co-") && endsWith(name, ".json")))) {
        return false;
    }
    return true;
}

bool hasControlCharacters(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// Creates every missing directory of path with mode 0775. Existing parts
// must be directories (a symbolic link is not followed).
bool makeDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    size_t pos = 0;
    do {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty() || part == "/") {
            continue;
        }
        struct stat st;
        if (lstat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return false;
            }
            continue;
        }
        if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) {
            return false;
        }
        chmod(part.c_str(), 0775); // the umask may have taken bits away
        SetFilePerms(part, true);
    } while (pos != std::string::npos);
    return true;
}

// Removes the tree without following symbolic links or leaving its mount,
// saying what stayed when not all of it could be removed.
void removeTree(const std::string& path) {
    const TreeRemoval removal = RemoveTree(path);
    if (!removal.complete()) {
        say("Could not remove %s; left: %s\n", path.c_str(), removal.describe().c_str());
    }
}

bool writeAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= (size_t)n;
    }
    return true;
}

// Copies source to target through a temporary file beside the target, so
// a reader never sees half a file and a link at the target is replaced,
// not followed. Missing parent directories are made (mode 0775).
bool copyFile(const std::string& source, const std::string& target) {
    FileReadFailure failure;
    FileDescriptor in = OpenFileForReading(source, &failure);
    if (!in.valid()) {
        say("Failed to open src %s - %s\n", source.c_str(),
            failure.notRegular ? failure.Reason().c_str() : strerror(failure.error));
        return false;
    }
    makeDirectories(parentOf(target));
    std::string tmpName = parentOf(target) + "/.capecopy.XXXXXX";
    FileDescriptor out(mkostemp(tmpName.data(), O_CLOEXEC));
    if (!out.valid()) {
        say("Failed to open target %s - %s\n", target.c_str(), strerror(errno));
        return false;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(in.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (n > 0 && !writeAll(out.get(), buffer, (size_t)n))) {
            say("Error copying file %s - %s\n", source.c_str(), strerror(errno));
            unlink(tmpName.c_str());
            return false;
        }
        if (n == 0) {
            break;
        }
    }
    fchmod(out.get(), 0664);
    if (!out.close() || rename(tmpName.c_str(), target.c_str()) != 0) {
        say("Error copying file %s - %s\n", source.c_str(), strerror(errno));
        unlink(tmpName.c_str());
        return false;
    }
    SetFilePerms(target);
    return true;
}

// Writes into a sysfs control file, which must exist already.
bool writeControlFile(const std::string& path, const std::string& text) {
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    return fd.valid() && writeAll(fd.get(), text.data(), text.size());
}

std::string readWholeFile(const std::string& path) {
    FileDescriptor fd = OpenFileForReading(path);
    std::string text;
    if (!fd.valid()) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, (size_t)n);
    }
    return text;
}

// The file's bytes when it holds at most limit of them, read straight into
// place and never more than one byte past the limit; false when it is
// larger. A file that cannot be opened counts as empty.
bool readBounded(const std::string& path, long long limit, std::vector<uint8_t>& out) {
    out.clear();
    // Without waiting: a named pipe or a device among the files is skipped.
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        say("%s is not a regular file; it is not read\n", path.c_str());
        return true;
    }
    const long long expected = std::max<long long>(st.st_size, 0);
    const size_t cap = (size_t)limit + 1;
    out.resize(std::min<size_t>((size_t)std::min(expected, limit) + 1, cap));
    size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (out.size() >= cap) {
                out.clear();
                return false;
            }
            out.resize(std::min(out.size() * 2, cap));
        }
        ssize_t n = read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    out.resize(got);
    return true;
}

// The unit's own JSON reader: quiet about a missing file, loud about a
// broken one. Kept apart from the foundation's reader, which logs both.
bool readJsonText(const std::string& what, const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool ok = false;
    try {
        ok = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    }
    if (!ok) {
        say("Failed to parse %s: %s\n", what.c_str(), errors.c_str());
        value = Json::Value();
    }
    return ok;
}

bool readJsonFile(const std::string& path, Json::Value& value) {
    if (!FileExists(path)) {
        return false;
    }
    return readJsonText(path, readWholeFile(path), value);
}

bool writeJsonFile(const std::string& path, const Json::Value& value) {
    return SaveJsonToFile(value, path, "\t");
}

// Non-throwing reads of untrusted JSON.
const Json::Value& member(const Json::Value& object, const char* key) {
    static const Json::Value none;
    if (!object.isObject()) {
        return none;
    }
    const Json::Value* found = object.find(key, key + strlen(key));
    return found ? *found : none;
}

std::string stringMember(const Json::Value& object, const char* key) {
    const Json::Value& v = member(object, key);
    return v.isString() ? v.asString() : std::string();
}

// At most MAX_LIST_ENTRIES of each list of the cape's description are used:
// every entry may cost a program run or a line of the settings file.
template <typename List>
List capped(List list, const char* what) {
    if (list.size() > CapeInfo::MAX_LIST_ENTRIES) {
        say("cape-info.json: \"%s\" holds %zu entries; only the first %u are used\n", what, list.size(),
            CapeInfo::MAX_LIST_ENTRIES);
        list.resize(CapeInfo::MAX_LIST_ENTRIES);
    }
    return list;
}

std::vector<std::string> stringsOf(const Json::Value& array) {
    std::vector<std::string> out;
    if (array.isArray()) {
        for (const auto& v : array) {
            if (v.isString()) {
                out.push_back(v.asString());
            }
        }
    }
    return out;
}

// A setting value as the settings file holds it; false for values that
// have no one-line text.
bool settingText(const Json::Value& value, std::string& text) {
    if (value.isString() || value.isNumeric() || value.isBool()) {
        text = value.asString();
        return true;
    }
    if (value.isNull()) {
        text.clear();
        return true;
    }
    return false;
}

bool isPocketBeagle() {
    return getBeagleBoneType() == 4;
}

std::string getPlatformCapeDir() {
    return isPocketBeagle() ? PLATFORM_DIR_PB : PLATFORM_DIR_BBB;
}

int ConfigurePin(const std::string& pin, const std::string& mode) {
    std::string path = SystemPath("/sys/devices/platform/ocp/ocp:" + pin + "_pinmux/state");
    return writeControlFile(path, mode + "\n") ? 1 : 0;
}

void ConfigureI2C1BusPins(bool enable) {
    const char* mode = enable ? "i2c" : "default";
    if (isPocketBeagle()) {
        ConfigurePin("P2_09", mode);
        ConfigurePin("P2_11", mode);
    } else {
        ConfigurePin("P9_17", mode);
        ConfigurePin("P9_18", mode);
    }
}

// Checks every 10 ms, up to count times, whether the path exists.
bool waitForPath(const std::string& path, int count) {
    for (int i = 0; i < count; ++i) {
        if (FileExists(path)) {
            return true;
        }
        checkInterrupted();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FileExists(path);
}

// The first count bytes of a file (fewer when it is shorter), never more.
std::string readHead(const std::string& path, size_t count) {
    FileDescriptor fd = OpenFileForReading(path);
    std::string head(count, '\0');
    size_t got = 0;
    while (fd.valid() && got < count) {
        ssize_t n = read(fd.get(), head.data() + got, count - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    head.resize(got);
    return head;
}

// What a tree holds: the bytes of its regular files and its entries. Stops
// counting once either passes its limit.
struct TreeSize {
    long long bytes = 0;
    int entries = 0;
};

void measureTree(const std::string& dir, TreeSize& size, long long byteLimit, int entryLimit) {
    DirHandle d(opendir(dir.c_str()));
    if (!d) {
        return;
    }
    while (dirent* e = readdir(d.get())) {
        if (size.bytes > byteLimit || size.entries > entryLimit) {
            return;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        ++size.entries;
        if (S_ISDIR(st.st_mode)) {
            measureTree(path, size, byteLimit, entryLimit);
        } else {
            // A sparse member counts at its full size, as it would be read.
            size.bytes += std::max<long long>((long long)st.st_size, (long long)st.st_blocks * 512);
        }
    }
}

// A decimal number field: leading white space and a sign allowed, trailing
// characters ignored, at least one digit required.
long long numberField(const std::string& text, const char* what) {
    size_t i = 0;
    while (i < text.size() && isspace((unsigned char)text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    if (i >= text.size() || !isdigit((unsigned char)text[i])) {
        throw std::runtime_error(std::string("Invalid ") + what + " '" + trim(text) + "'");
    }
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
        throw std::runtime_error(std::string("Invalid ") + what + " '" + trim(text) + "'");
    }
    return value;
}

std::string readField(FILE* image, size_t count, const char* what) {
    std::string bytes(count, '\0');
    if (fread(bytes.data(), 1, count, image) != count) {
        throw std::runtime_error(std::string("Truncated image: no room for the ") + what);
    }
    return bytes;
}

long long readNumber(FILE* image, size_t count, const char* what) {
    return numberField(readField(image, count, what), what);
}

void skipBytes(FILE* image, long long length) {
    if (fseeko(image, (off_t)length, SEEK_CUR) != 0) {
        throw std::runtime_error("Truncated image: cannot skip a record");
    }
}

// Moves every entry of from into to; directories that exist in both are
// merged. A file never replaces a directory nor the other way round.
void mergeInto(const std::string& from, const std::string& to) {
    DirHandle dir(opendir(from.c_str()));
    if (!dir) {
        return;
    }
    while (dirent* e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string src = from + "/" + name;
        std::string dst = to + "/" + name;
        struct stat s, d;
        if (lstat(src.c_str(), &s) != 0) {
            continue;
        }
        bool exists = lstat(dst.c_str(), &d) == 0;
        if (S_ISDIR(s.st_mode) && exists && S_ISDIR(d.st_mode)) {
            mergeInto(src, dst);
        } else if (exists && (S_ISDIR(s.st_mode) != S_ISDIR(d.st_mode) || S_ISLNK(d.st_mode))) {
            say("Not replacing %s with an unpacked entry of another kind\n", dst.c_str());
        } else if (rename(src.c_str(), dst.c_str()) != 0) {
            say("Could not move %s into place - %s\n", dst.c_str(), strerror(errno));
        }
    }
}

// The first entry of the tree that is neither a directory nor a regular
// file (a link, a device, a pipe), or empty when there is none.
std::string findOddEntry(const std::string& dir) {
    DirHandle d(opendir(dir.c_str()));
    if (!d) {
        return "";
    }
    while (dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            std::string odd = findOddEntry(path);
            if (!odd.empty()) {
                return odd;
            }
        } else if (!S_ISREG(st.st_mode)) {
            return path;
        }
    }
    return "";
}

// Working directories: "zuvcu" and the six characters mkdtemp fills in,
// directly in /tmp. A run holds a lock on its own for as long as it lasts.
const char WORK_PARENT[] = "/tmp";
const char WORK_PREFIX[] = "zuvcu";

bool isWorkingDirectoryName(const std::string& name) {
    const size_t prefix = sizeof(WORK_PREFIX) - 1;
    if (name.size() != prefix + 6 || name.compare(0, prefix, WORK_PREFIX) != 0) {
        return false;
    }
    return std::all_of(name.begin() + prefix, name.end(), [](unsigned char c) { return isalnum(c); });
}

// Removes the working directories that runs killed before they could clean
// up left behind: directories of that name and of the mode mkdtemp gives,
// this user's own, whose lock no run holds. Nothing else is touched, and a
// link is not followed.
void removeAbandonedWorkingDirectories() {
    std::vector<std::string> names;
    {
        DirHandle dir(opendir(WORK_PARENT));
        if (!dir) {
            return;
        }
        while (dirent* e = readdir(dir.get())) {
            if (isWorkingDirectoryName(e->d_name)) {
                names.push_back(e->d_name);
            }
        }
    }
    for (const auto& name : names) {
        const std::string path = std::string(WORK_PARENT) + "/" + name;
        FileDescriptor fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700 ||
            flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        const TreeRemoval removal = RemoveTree(path);
        if (removal.complete()) {
            say("Removed %s, left by a cape detection that did not finish\n", path.c_str());
        } else {
            say("Could not remove %s, left by a cape detection that did not finish; left: %s\n", path.c_str(),
                removal.describe().c_str());
        }
    }
}

// Makes the run's working directory and takes its lock; false (errno set)
// when it cannot be made.
bool makeWorkingDirectory(std::string& path, FileDescriptor& lock) {
    // Another run may take a directory for abandoned between its making and
    // its locking, and remove it: a fresh one is made then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string dir = std::string(WORK_PARENT) + "/" + WORK_PREFIX + "XXXXXX";
        if (!mkdtemp(dir.data())) {
            return false;
        }
        FileDescriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && fstat(fd.get(), &st) == 0 && st.st_nlink > 0) {
            path = dir;
            lock = std::move(fd);
            return true;
        }
    }
    errno = EAGAIN;
    return false;
}

bool isModuleName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (!isalnum(c) && c != '_' && c != '-') {
            return false;
        }
    }
    return name[0] != '-'; // never an option of modprobe
}

} // namespace

// ------------------------------------------------------------------ the run

CapeInfo::CapeInfo(bool ro) : readOnly(ro) {
    // Declared first: a signal it noted takes effect once the directory is gone.
    TerminationGuard guard;
    removeAbandonedWorkingDirectories();
    // Held until the directory is gone: the lock tells later runs that this
    // one still uses it.
    FileDescriptor workLock;
    if (!makeWorkingDirectory(tmpDir, workLock)) {
        say("Could not create a working directory: %s\n", strerror(errno));
        return;
    }
    mkdir((tmpDir + "/tmp").c_str(), 0700);

    try {
        try {
            findCapeEEPROM();
        } catch (const std::exception& e) {
            say("Could not look for a cape: %s\n", e.what());
            eepromFile.clear();
        }
        if (!eepromFile.empty()) {
            try {
                parseEEPROM();
                processEEPROM();
            } catch (const std::exception& e) {
                corrupt = true;
                say("Corrupt EEPROM: %s\n", e.what());
            }
        }
        try {
            loadFiles();
        } catch (const std::exception& e) {
            say("Could not deliver the cape's files: %s\n", e.what());
        }
        if (!undelivered.empty()) {
            std::string names;
            for (const auto& name : undelivered) {
                names += (names.empty() ? "" : ", ") + name;
            }
            say("Warning: cape %s was read, but not all of its files were delivered; missing: %s\n", capeName.c_str(),
                names.c_str());
        }
    } catch (const RunInterrupted& stop) {
        say("Cape detection stopped by signal %d\n", stop.signal);
    }
    removeTree(tmpDir);
}

bool CapeInfo::takeRoom(long long bytes, int entries) {
    if (bytes < 0 || bytes > MAX_RUN_BYTES - storedBytes || entries > MAX_ENTRIES - storedEntries) {
        return false;
    }
    storedBytes += bytes;
    storedEntries += entries;
    return true;
}

bool CapeInfo::HasI2CDevice(int address, int onBus) {
    std::string addr = format("0x%llX", address);
    ProgramLimits limits;
    limits.keepGoing = [] { return !interrupted(); };
    ProgramRun run = RunProgram({ "i2cdetect", "-y", "-r", std::to_string(onBus), addr, addr }, "", false, limits);
    checkInterrupted();
    return run.started && !run.output.empty() && run.output.find("--") == std::string::npos;
}

void CapeInfo::findCapeEEPROM() {
    const std::string mediaTmp = getZUVMediaDir("/tmp");
    // A machine without any I2C bus has no cape EEPROM: the daemon does not
    // hold up its output set-up waiting for one. The tool still waits, as
    // the bus driver may come up late at boot.
    const bool lookOnI2C = !readOnly || DirectoryExists(SystemPath("/sys/bus/i2c/devices"));
    if (lookOnI2C) {
        const std::string newDevice = SystemPath(format("/sys/bus/i2c/devices/i2c-%lld/new_device", bus));
        const bool haveBus0 = FileExists(SystemPath("/sys/bus/i2c/devices/i2c-0/new_device"));
        say("Looking for the cape EEPROM at 0x50 on I2C buses 2 and 1\n");
        if (!FileExists(newDevice)) {
            // Said at once: at boot the bus driver may take a while, and a
            // machine without the bus waits the whole time.
            say("Waiting up to %d s for I2C bus %d (%s)\n", haveBus0 ? 1 : 15, bus, newDevice.c_str());
        }
        for (int sleeps = 0; sleeps < 1500 && !FileExists(newDevice); ++sleeps) {
            if (haveBus0 && sleeps >= 101) {
                break;
            }
            checkInterrupted();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!HasI2CDevice(0x50, 2)) {
            say("Did not find 0x50 on i2c2, trying i2c1.\n");
            ConfigureI2C1BusPins(true);
            if (HasI2CDevice(0x50, 1)) {
                bus = 1;
            } else {
                ConfigureI2C1BusPins(false);
            }
        }
        if (HasI2CDevice(0x50, bus)) {
            const std::string location = format("/sys/bus/i2c/devices/%lld-0050/eeprom", bus);
            const std::string eeprom = SystemPath(location);
            const std::string busDevice = SystemPath(format("/sys/bus/i2c/devices/i2c-%lld/new_device", bus));
            if (!FileExists(eeprom)) {
                writeControlFile(busDevice, "24c256 0x50");
                if (!waitForPath(eeprom, 1500)) {
                    writeControlFile(busDevice, "24c256 0x50");
                    if (!waitForPath(eeprom, 200)) {
                        say("Couldn't get eeprom\n");
                    }
                }
            }
            const std::string copy = mediaTmp + "/eeprom.bin";
            say("Copyng eeprom %s -> %s\n", location.c_str(), copy.c_str());
            unlink(copy.c_str());
            copyFile(eeprom, copy);
            eepromLocation = location;
            makeDirectories(mediaTmp);
            PutFileContents(mediaTmp + "/eeprom_location.txt", eepromLocation);
            eepromFile = copy;
            writeControlFile(SystemPath(format("/sys/bus/i2c/devices/i2c-%lld/delete_device", bus)), "0x50");
        } else {
            say("Did not find eeprom on i2c.\n");
        }
    }

    const std::string configImage = getZUVMediaDir("/config/cape-eeprom.bin");
    if (!isRegularFile(eepromFile)) {
        // Nothing to name when the EEPROM was not found on I2C: that was said.
        if (!eepromFile.empty()) {
            say("EEPROM file doesn't exist %s.\n", eepromFile.c_str());
        }
        eepromFile = SystemPath(VENDOR_IMAGE);
    }
    if (!isRegularFile(eepromFile)) {
        say("EEPROM file doesn't exist %s.\n", eepromFile.c_str());
        eepromFile = configImage;
    }
    if (!isRegularFile(eepromFile)) {
        say("EEPROM file doesn't exist %s.\n", eepromFile.c_str());
        eepromFile = mapV5Config(eepromFile);
    }
    if (!isRegularFile(eepromFile)) {
        say("Could not detect any cape\n");
        eepromFile.clear();
        return;
    }

    say("Using %s\n", eepromFile.c_str());
    // Only the magic: an image file may be of any size.
    if (readHead(eepromFile, 5) != "ZUV02") {
        say("EEPROM header miss-match\n");
        if (isRegularFile(configImage)) {
            eepromFile = configImage;
            say("Using %s\n", eepromFile.c_str());
        } else {
            eepromFile.clear();
        }
    }
}

void CapeInfo::parseEEPROM() {
    FileReadFailure failure;
    FileDescriptor fd = OpenFileForReading(eepromFile, &failure);
    FileStream image(fd.valid() ? fdopen(fd.get(), "rb") : nullptr);
    if (!image) {
        say("Failed to open eeprom: %s\n", eepromFile.c_str());
        say("   error: %s\n",
            failure.notRegular ? failure.Reason().c_str() : strerror(fd.valid() ? errno : failure.error));
        return;
    }
    fd.release();
    struct stat st;
    long long size = fstat(fileno(image.get()), &st) == 0 ? (long long)st.st_size : 0;

    char magic[6];
    if (fread(magic, 1, sizeof(magic), image.get()) != sizeof(magic) || memcmp(magic, "ZUV02", 5) != 0) {
        say("EEPROM header miss-match\n");
        // No cape was read: a file that is not an image (empty, text) must
        // not pass for a cape.
        corrupt = true;
        return;
    }
    capeName = trim(readField(image.get(), 26, "cape name"));
    capeVersion = trim(readField(image.get(), 10, "cape version"));
    capeSerial = trim(readField(image.get(), 16, "serial number"));
    say("Found cape %s, Version %s, Serial Number: %s\n", capeName.c_str(), capeVersion.c_str(), capeSerial.c_str());
    readRecords(image.get(), size);
}

void CapeInfo::readRecords(FILE* image, long long size) {
    long long length = readNumber(image, 6, "record length");
    int records = 0;
    while (length != 0) {
        checkInterrupted();
        if (length < 0) {
            throw std::runtime_error("Invalid record length " + std::to_string(length));
        }
        if (++records > MAX_RECORDS) {
            say("The image holds more than %d records: the rest are not read\n", MAX_RECORDS);
            return;
        }
        const int type = (int)readNumber(image, 2, "record type");
        if (type < 50) {
            std::string name = trim(readField(image, 64, "file name"));
            const long long remaining = size - (long long)ftello(image);
            if (length > remaining) {
                throw std::runtime_error("Truncated image: file record of " + std::to_string(length) + " bytes for " +
                                         std::to_string(remaining) + " left");
            }
            extractFile(image, type, name, length, remaining);
        } else if (type == 97) {
            if (length < 12) {
                throw std::runtime_error("Key/value record of " + std::to_string(length) +
                                         " bytes has no room for its key");
            }
            const long long remaining = size - (long long)ftello(image);
            if (length > remaining) {
                throw std::runtime_error("Truncated image: key/value record of " + std::to_string(length) + " bytes");
            }
            if (length - 12 > MAX_VALUE_BYTES) {
                say("Skipping a key/value record of %lld bytes: a value holds at most %lld\n", length, MAX_VALUE_BYTES);
                skipBytes(image, length);
            } else {
                std::string key = trim(readField(image, 12, "key"));
                std::string value = trim(readField(image, (size_t)(length - 12), "value"));
                keyValues[key].push_back(value);
            }
        } else {
            const long long remaining = size - (long long)ftello(image);
            if (length > remaining) {
                throw std::runtime_error("Truncated image: record of " + std::to_string(length) + " bytes");
            }
            say("Don't know how to handle -%s- with type %d and length %d\n", "", type, (int)length);
            skipBytes(image, length);
        }
        length = readNumber(image, 6, "record length");
    }
}

void CapeInfo::extractFile(FILE* image, int type, const std::string& name, long long length, long long) {
    const std::string path = tmpDir + "/" + name;
    if (type < 0 || type > 3) {
        say("Don't know how to handle -%s- with type %d and length %d\n", path.c_str(), type, (int)length);
        skipBytes(image, length);
        return;
    }
    // Cape processing runs as root: a name must not lead out of the
    // working directory.
    if (!isConfinedName(name)) {
        say("Refusing file -%s- with type %d: its name leaves the working directory\n", name.c_str(), type);
        undelivered.push_back(name);
        skipBytes(image, length);
        return;
    }
    // An archive's own bytes go when it is unpacked; its members are
    // counted then.
    if (length > MAX_FILE_BYTES || (type == 0 && !takeRoom(length, 1))) {
        say("Refusing file -%s-: %lld bytes, more than the cape's files may hold (%lld a file, %lld in all)\n",
            name.c_str(), length, MAX_FILE_BYTES, MAX_RUN_BYTES);
        undelivered.push_back(name);
        skipBytes(image, length);
        return;
    }
    if (!makeDirectories(parentOf(path))) {
        say("Refusing file -%s-: its directory cannot be made\n", name.c_str());
        undelivered.push_back(name);
        skipBytes(image, length);
        return;
    }
    FileDescriptor out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664));
    if (!out.valid()) {
        say("Failed to write %s - %s\n", path.c_str(), strerror(errno));
        undelivered.push_back(name);
        skipBytes(image, length);
        return;
    }
    // Records are read in pieces: a virtual image may hold files larger
    // than the EEPROM part.
    char buffer[32768];
    long long left = length;
    bool written = true;
    while (left > 0) {
        size_t want = (size_t)std::min<long long>(left, (long long)sizeof(buffer));
        if (fread(buffer, 1, want, image) != want) {
            throw std::runtime_error("Truncated image: file record " + name);
        }
        written = written && writeAll(out.get(), buffer, want);
        left -= (long long)want;
    }
    out.close();
    if (!written) {
        say("Failed to write %s - %s\n", path.c_str(), strerror(errno));
        undelivered.push_back(name);
        unlink(path.c_str());
        return;
    }
    SetFilePerms(path);
    say("- extracted file: %s\n", path.c_str());
    if (type != 0) {
        if (!unpackArchive(path, type)) {
            undelivered.push_back(name);
        }
        unlink(path.c_str());
    }
}

bool CapeInfo::unpackArchive(const std::string& archive, int type) {
    // Unpacked apart first: the archive's members are checked before any
    // of them joins the working directory.
    std::string fresh = tmpDir + "/.unpackXXXXXX";
    if (!mkdtemp(fresh.data())) {
        throw std::runtime_error("popen() failed!");
    }
    std::vector<std::string> args;
    if (type == 1) {
        args = { "unzip", "-o", "-q", archive };
    } else {
        args = { "tar", "--no-same-owner", "--no-same-permissions", type == 2 ? "-xzf" : "-xjf", archive };
    }
    // A few hundred bytes of archive can unpack to gigabytes: each member is
    // bounded by the kernel, the whole by watching the directory grow.
    const long long roomBytes = MAX_RUN_BYTES - storedBytes;
    const int roomEntries = MAX_ENTRIES - storedEntries;
    bool tooBig = false;
    ProgramLimits limits;
    limits.maxFileSize = MAX_FILE_BYTES;
    limits.keepGoing = [&] {
        TreeSize size;
        measureTree(fresh, size, roomBytes, roomEntries);
        tooBig = size.bytes > roomBytes || size.entries > roomEntries;
        return !tooBig && !interrupted();
    };
    ProgramRun run = RunProgram(args, fresh, true, limits);
    if (!run.started) {
        removeTree(fresh);
        throw std::runtime_error("popen() failed!");
    }
    if (interrupted()) {
        removeTree(fresh);
        checkInterrupted();
    }
    TreeSize unpacked;
    if (!run.stopped) {
        measureTree(fresh, unpacked, roomBytes, roomEntries);
        tooBig = unpacked.bytes > roomBytes || unpacked.entries > roomEntries;
    }
    if (tooBig) {
        say("Refusing archive %s: it unpacks to more than the cape's files may hold (%lld bytes and %d entries in "
            "all)\n",
            archive.c_str(), MAX_RUN_BYTES, MAX_ENTRIES);
        removeTree(fresh);
        return false;
    }
    if (run.endSignal == SIGXFSZ) {
        say("Refusing archive %s: a member is larger than a cape file may be (%lld bytes)\n", archive.c_str(),
            MAX_FILE_BYTES);
        removeTree(fresh);
        return false;
    }
    // unzip reports 1 for warnings about members it still unpacked.
    const bool ok = run.exitStatus == 0 || (type == 1 && run.exitStatus == 1);
    if (!ok) {
        say("Failed to unpack %s (status %d): %s\n", archive.c_str(), run.exitStatus, LogExcerpt(run.output).c_str());
        removeTree(fresh);
        return false;
    }
    // A link among the members could lead later records, or later members,
    // out of the working directory.
    const std::string odd = findOddEntry(fresh);
    if (!odd.empty()) {
        say("Refusing archive %s: %s is not a plain file or directory\n", archive.c_str(),
            odd.substr(fresh.size()).c_str());
        removeTree(fresh);
        return false;
    }
    takeRoom(unpacked.bytes, unpacked.entries);
    mergeInto(fresh, parentOf(archive));
    removeTree(fresh);
    return true;
}

void CapeInfo::getFileList(const std::string& dir, const std::string& prefix, std::list<std::string>& list) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        return;
    }
    if (S_ISREG(st.st_mode)) {
        list.push_back(prefix);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        return;
    }
    list.push_back(prefix + "/");
    DirHandle d(opendir(dir.c_str()));
    if (!d) {
        return;
    }
    while (dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            getFileList(dir + "/" + name, prefix + "/" + name, list);
        }
    }
}

void CapeInfo::loadFiles() {
    if (tmpDir.empty()) {
        return;
    }
    if (!readOnly) {
        const std::string mediaTmp = getZUVMediaDir("/tmp");
        std::list<std::string> entries;
        getFileList(tmpDir + "/tmp", "", entries);
        for (const auto& entry : entries) {
            const std::string target = mediaTmp + entry;
            if (!entry.empty() && entry.back() == '/') {
                makeDirectories(target.substr(0, target.size() - 1));
                SetFilePerms(target, true);
            } else if (!copyFile(tmpDir + "/tmp" + entry, target)) {
                undelivered.push_back("tmp" + entry);
            }
        }
    }
    std::list<std::string> entries;
    getFileList(tmpDir, "", entries);
    long long kept = 0;
    for (const auto& entry : entries) {
        checkInterrupted();
        if (entry.empty() || entry.back() == '/') {
            continue;
        }
        // The run's bounds hold what the image brought; processing may have
        // grown a file a little. Memory gets no more than the bounds allow.
        std::vector<uint8_t> content;
        if (!readBounded(tmpDir + entry, MAX_FILE_BYTES, content) || kept + (long long)content.size() > MAX_RUN_BYTES) {
            say("Not keeping %s: more than the cape's files may hold\n", entry.c_str());
            continue;
        }
        kept += (long long)content.size();
        files[entry] = std::move(content);
    }
}

// ------------------------------------------------------- the cape's description

void CapeInfo::processEEPROM() {
    const std::string infoPath = tmpDir + "/tmp/cape-info.json";
    Json::Value info;
    bool haveInfo = false;
    if (!isRegularFile(infoPath)) {
        say("Did not find cape-info.json\n");
    } else if (readJsonFile(infoPath, info)) {
        haveInfo = info.isObject();
        if (!haveInfo) {
            say("Ignoring cape-info.json: it is not a JSON object\n");
        }
    }

    if (haveInfo) {
        info["eepromLocation"] = eepromLocation.empty() ? eepromFile : eepromLocation;
        std::set<std::string> remove;
        for (const auto& name : capped(stringsOf(member(info, "removeSettings")), "removeSettings")) {
            remove.insert(name);
        }
        for (const auto& [key, values] : keyValues) {
            if (values.size() == 1) {
                info[key] = values.front();
            } else {
                if (!info[key].isArray()) {
                    info[key] = Json::Value(Json::arrayValue);
                }
                for (const auto& v : values) {
                    info[key].append(v);
                }
            }
        }
        const std::string id = stringMember(info, "id");
        if (id != "Unsupported" && id != "Unknown") {
            info["serialNumber"] = capeSerial;
        }

        if (!readOnly) {
            const std::string settingsPath = getZUVMediaDir("/settings");
            std::vector<std::string> lines;
            for (auto& line : split(readWholeFile(settingsPath), '\n')) {
                if (!line.empty()) {
                    lines.push_back(line);
                }
            }
            bool changed = false;
            // Whole names only: "Foo" must not take the line of "FooBar".
            auto lineOf = [&lines](const std::string& name) {
                for (size_t i = 0; i < lines.size(); ++i) {
                    if (startsWith(lines[i], name + " = ")) {
                        return (long)i;
                    }
                }
                return -1L;
            };
            for (const auto& name : remove) {
                long i = lineOf(name);
                if (i >= 0) {
                    lines.erase(lines.begin() + i);
                    changed = true;
                }
            }
            const Json::Value& defaults = member(info, "defaultSettings");
            if (defaults.isObject()) {
                for (const auto& name : capped(defaults.getMemberNames(), "defaultSettings")) {
                    std::string value;
                    if (!settingText(defaults[name], value) || hasControlCharacters(name) ||
                        hasControlCharacters(value) || value.find('"') != std::string::npos || name.empty()) {
                        say("Skipping default setting %s: not a one-line value\n", name.c_str());
                        continue;
                    }
                    if (lineOf(name) < 0) {
                        lines.push_back(name + " = \"" + value + "\"");
                        changed = true;
                    }
                }
            }

            if (!applyBootConfig(member(info, "bootConfig"))) {
                return; // the machine is restarting; the next boot's run makes the edits again
            }

            for (const auto& name : capped(stringsOf(member(info, "modules")), "modules")) {
                if (isModuleName(name)) {
                    GetSystemActions().LoadModule(name);
                } else {
                    say("Refusing to load module '%s': not a module name\n", name.c_str());
                }
            }
            copyCapeFiles(member(info, "copyFiles"));
            for (const auto& device : capped(stringsOf(member(info, "i2cDevices")), "i2cDevices")) {
                writeControlFile(SystemPath(format("/sys/bus/i2c/devices/i2c-%lld/new_device", bus)), device);
            }
            disableOutputs(member(info, "disableOutputs"));

            if (changed) {
                const std::string bootActions = "BootActions = \"settings\"";
                long i = lineOf("BootActions");
                if (i >= 0) {
                    lines[(size_t)i] = bootActions;
                } else {
                    lines.push_back(bootActions);
                }
                std::string text;
                for (const auto& line : lines) {
                    text += line + "\n";
                }
                PutFileContents(settingsPath, text);
            }
        }
        writeJsonFile(infoPath, info);
    }

    if (!readOnly) {
        installDefaults();
    }
    prepareStringPinouts();
}

bool CapeInfo::applyBootConfig(const Json::Value& bootConfig) {
    const std::string uEnv = SystemPath(UENV);
    const std::string marker = SystemPath(REBOOT_MARKER);
    const std::string original = readWholeFile(uEnv);
    if (original.empty()) {
        unlink(marker.c_str());
        return true;
    }
    std::string text = original;
    for (const auto& r : capped(stringsOf(member(bootConfig, "remove")), "bootConfig.remove")) {
        if (r.empty()) {
            continue; // erasing "" would never end
        }
        for (size_t pos = text.find(r); pos != std::string::npos; pos = text.find(r)) {
            text.erase(pos, r.size());
        }
    }
    for (const auto& a : capped(stringsOf(member(bootConfig, "append")), "bootConfig.append")) {
        if (!a.empty() && text.find(a) == std::string::npos) {
            say("Adding config option: %s\n", a.c_str());
            text += "\n" + a + "\n";
        }
    }
    if (text == original) {
        unlink(marker.c_str());
        return true;
    }
    PutFileContents(uEnv, text);
    SystemActions& actions = GetSystemActions();
    actions.SyncFileSystems();
    if (FileExists(marker)) {
        return true; // restarted once already for this change
    }
    PutFileContents(marker, " ");
    actions.SyncFileSystems();
    actions.Reboot();
    return false;
}

void CapeInfo::copyCapeFiles(const Json::Value& copyFiles) {
    if (!copyFiles.isObject()) {
        return;
    }
    const std::string media = getZUVMediaDir();
    const std::string capes = SystemPath(CAPES_DIR);
    for (const auto& source : capped(copyFiles.getMemberNames(), "copyFiles")) {
        const Json::Value& t = copyFiles[source];
        if (!t.isString()) {
            continue;
        }
        const std::string target = t.asString();
        const std::string from = source.empty() || source[0] != '/' ? tmpDir + "/" + source : source;
        const std::string to = target.empty() || target[0] != '/' ? media + "/" + target : target;
        // Cape files land in the media directory or the cape data, and come
        // from the image, the media directory or the cape data: nowhere else.
        if (!(isInside(from, tmpDir) || isInside(from, media) || isInside(from, capes))) {
            say("Refusing to copy %s: the source is outside the cape and media directories\n", source.c_str());
            continue;
        }
        if (!isInside(to, media)) {
            say("Refusing to copy %s to %s: the target is outside the media directory\n", source.c_str(),
                target.c_str());
            continue;
        }
        if (!isCapeTarget(to.substr(media.size() + 1))) {
            say("Refusing to copy %s to %s: a cape provides files in config/ and tmp/ only, never the settings, "
                "scripts or output configurations\n",
                source.c_str(), target.c_str());
            continue;
        }
        if (copyFile(from, to)) {
            SetFilePerms(to);
        }
    }
}

void CapeInfo::disableOutputs(const Json::Value& list) {
    if (!list.isArray()) {
        return;
    }
    std::vector<Json::Value> elements(list.begin(), list.end());
    for (const auto& element : capped(std::move(elements), "disableOutputs")) {
        const std::string file = stringMember(element, "file");
        const std::string type = stringMember(element, "type");
        const std::string subType = stringMember(element, "subType");
        if (file.empty() || HasParentDirectoryPart(file)) {
            say("Skipping disableOutputs entry '%s': not a file of the media directory\n", file.c_str());
            continue;
        }
        const std::string path = getZUVMediaDir("/") + file;
        Json::Value config;
        if (!FileExists(path)) {
            say("Skipping disableOutputs entry %s: the file does not exist\n", file.c_str());
            continue;
        }
        if (!readJsonFile(path, config)) {
            continue; // the reader said why
        }
        const Json::Value& outputs = member(config, "channelOutputs");
        if (!outputs.isArray()) {
            continue;
        }
        bool changed = false;
        for (auto& output : config["channelOutputs"]) {
            if (!output.isObject() || stringMember(output, "type") != type) {
                continue;
            }
            if (!subType.empty() &&
                (!member(output, "subType").isString() || stringMember(output, "subType") != subType)) {
                continue;
            }
            const Json::Value& enabled = member(output, "enabled");
            if ((enabled.isNumeric() && enabled.asDouble() == 1) || (enabled.isBool() && enabled.asBool())) {
                output["enabled"] = 0;
                changed = true;
            }
        }
        if (changed) {
            writeJsonFile(path, config);
        }
    }
}

void CapeInfo::installDefaults() {
    const std::string media = getZUVMediaDir();
    std::list<std::string> entries;
    getFileList(tmpDir + "/tmp/defaults", "", entries);
    for (const auto& entry : entries) {
        const std::string target = media + entry;
        if (!entry.empty() && entry.back() == '/') {
            makeDirectories(target.substr(0, target.size() - 1));
            continue;
        }
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)) {
            copyFile(tmpDir + "/tmp/defaults" + entry, target);
        }
        SetFilePerms(target);
    }
}

void CapeInfo::prepareStringPinouts() {
    const std::string dir = tmpDir + "/tmp/strings";
    std::list<std::string> entries;
    getFileList(dir, "", entries);
    for (const auto& entry : entries) {
        if (entry.empty() || entry.back() == '/') {
            continue;
        }
        Json::Value pinout;
        if (readJsonFile(dir + entry, pinout) && pinout.isObject()) {
            pinout["supportsSmartReceivers"] = true;
            writeJsonFile(dir + entry, pinout);
        }
    }
}

std::string CapeInfo::mapV5Config(const std::string& path) {
    Json::Value config;
    if (!readJsonFile(getZUVMediaDir("/config/co-bbbStrings.json"), config)) {
        return path;
    }
    const Json::Value& outputs = member(config, "channelOutputs");
    if (!outputs.isArray() || outputs.empty() || !outputs[0].isObject()) {
        return path;
    }
    const Json::Value& first = outputs[0];
    const Json::Value& enabled = member(first, "enabled");
    if ((enabled.isNumeric() && enabled.asDouble() == 0) || (enabled.isBool() && !enabled.asBool())) {
        return path;
    }
    const std::string key = stringMember(first, "type") + ":" + stringMember(first, "subType");
    const std::string version =
        member(first, "pinoutVersion").isString() ? stringMember(first, "pinoutVersion") : "1.x";
    auto found = CONFIG_EEPROM_UPGRADE_MAP.find(key);
    if (found == CONFIG_EEPROM_UPGRADE_MAP.end()) {
        return path;
    }
    std::string stem = found->second;
    if (version == "2.x") {
        stem += "v2";
    }
    const std::string candidate = SystemPath(CAPES_DIR + "/" + getPlatformCapeDir() + "/" + stem + "-eeprom.bin");
    if (!isRegularFile(candidate)) {
        return path;
    }
    if (readOnly) {
        // Installing changes the system: that is the tool's job at boot.
        say("Reading virtual eeprom %s based on prior string configuration\n", stem.c_str());
        return candidate;
    }
    say("Installing new virtual eeprom based on prior string configuration: %s\n", stem.c_str());
    const std::string installed = getZUVMediaDir("/config/cape-eeprom.bin");
    return copyFile(candidate, installed) ? installed : path;
}

// ------------------------------------------------------------------ the calls

CapeUtils::~CapeUtils() = default;

CapeInfo* CapeUtils::initCapeInfo(bool readOnly) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_info) {
        m_info = std::make_unique<CapeInfo>(readOnly);
    }
    return m_info.get();
}

int CapeUtils::initCape(bool readOnly) {
    CapeInfo* info = initCapeInfo(readOnly);
    if (info->eepromFile.empty()) {
        return 0;
    }
    return info->corrupt ? 1 : 2;
}

bool CapeUtils::hasFile(const std::string& path) {
    return initCapeInfo(true)->files.count(path) > 0;
}

std::vector<uint8_t> CapeUtils::getFile(const std::string& path) {
    CapeInfo* info = initCapeInfo(true);
    auto found = info->files.find(path);
    return found == info->files.end() ? std::vector<uint8_t>() : found->second;
}

bool CapeUtils::getStringConfig(const std::string& name, Json::Value& result) {
    if (name.empty() || HasParentDirectoryPart(name)) {
        return false;
    }
    CapeInfo* info = initCapeInfo(true);
    const std::string inImage = "/tmp/strings/" + name + ".json";
    auto found = info->files.find(inImage);
    if (found != info->files.end()) {
        const std::string text(found->second.begin(), found->second.end());
        if (!readJsonText(inImage, text, result) || !result.isObject()) {
            return false;
        }
        result["supportsSmartReceivers"] = true;
        return true;
    }
    const std::string installed = SystemPath(CAPES_DIR + "/" + getPlatformCapeDir() + "/strings/" + name + ".json");
    if (!FileExists(installed)) {
        return false;
    }
    return readJsonFile(installed, result) && result.isObject();
}
