#include "common.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "SystemHandles.h"
#include "log.h"

// ---------------------------------------------------------------- time

uint64_t GetTime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000ULL + (uint64_t)tv.tv_usec;
}

uint64_t GetTimeMicros() {
    return GetTime();
}

int64_t GetTimeMS() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}

std::string GetTimeStr(const std::string& format) {
    if (format.empty()) {
        return "";
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // strftime gives 0 both for "too small" and for an empty result.
    for (size_t size = 256; size <= 65536; size *= 4) {
        std::string buf(size, '\0');
        size_t n = strftime(buf.data(), buf.size(), format.c_str(), &tm);
        if (n > 0) {
            buf.resize(n);
            return buf;
        }
    }
    return "";
}

std::string GetDateStr(const std::string& format) {
    return GetTimeStr(format);
}

std::string secondsToTime(int seconds) {
    std::string out;
    char buf[64];
    if (seconds > 86400) {
        int days = seconds / 86400;
        snprintf(buf, sizeof(buf), "%d%s", days, days == 1 ? " day, " : " days, ");
        out += buf;
        seconds %= 86400;
    }
    if (seconds > 3600) {
        snprintf(buf, sizeof(buf), "%02d:", seconds / 3600);
        out += buf;
        seconds %= 3600;
    }
    snprintf(buf, sizeof(buf), "%02d:%02d", seconds / 60, seconds % 60);
    out += buf;
    return out;
}

// ---------------------------------------------------------------- files

namespace {

struct FileOwner {
    bool exists = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account is looked up once; it is created by the installer, not at run time.
const FileOwner& zuvOwner() {
    static const FileOwner owner = [] {
        FileOwner o;
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? size : 16384);
        struct passwd pw;
        struct passwd* found = nullptr;
        if (getpwnam_r("zuv", &pw, buf.data(), buf.size(), &found) == 0 && found) {
            o.exists = true;
            o.uid = pw.pw_uid;
            o.gid = pw.pw_gid;
            struct group gr;
            struct group* gfound = nullptr;
            std::vector<char> gbuf(16384);
            if (getgrnam_r("zuv", &gr, gbuf.data(), gbuf.size(), &gfound) == 0 && gfound) {
                o.gid = gr.gr_gid;
            }
        }
        return o;
    }();
    return owner;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// A symbolic link is replaced by writing its target, so links keep working.
std::string resolveWriteTarget(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
        if (real) {
            return real.get();
        }
    }
    return path;
}

// A temporary of PutFileContents: "." + base + "." and the six characters
// mkostemp put in place of its X's.
bool isTemporaryOf(const char* entry, const std::string& base) {
    const size_t len = strlen(entry);
    return len == base.size() + 8 && entry[0] == '.' &&
           base.compare(0, std::string::npos, entry + 1, base.size()) == 0 && entry[base.size() + 1] == '.';
}

// Temporaries whose writer is gone (it crashed, or was killed, between
// creating one and renaming it) are removed by the next write of the same
// file. A writer holds a lock on its temporary from just after creating it
// until it has renamed it, so a temporary that can be locked belongs to
// nobody; the age test covers the instant between creating and locking.
void removeStaleTemporaries(const std::string& dir, const std::string& base, const std::string& own) {
    struct CloseDir {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
    if (!d) {
        return;
    }
    const time_t now = time(nullptr);
    while (dirent* e = readdir(d.get())) {
        if (!isTemporaryOf(e->d_name, base)) {
            continue;
        }
        const std::string path = dir + "/" + e->d_name;
        if (path == own) {
            continue;
        }
        FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st;
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || now - st.st_mtime < 10) {
            continue;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            LogInfo(VB_GENERAL, "Removing %s, left behind by an interrupted write\n", LogExcerpt(path).c_str());
            unlink(path.c_str());
        }
    }
}

} // namespace

bool FileExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool HoldsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool FileExists(const std::string& path) {
    return !HoldsNul(path) && FileExists(path.c_str());
}

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

bool HasParentDirectoryPart(const std::string& name) {
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        start = end + 1;
    }
}

std::string NameInOtherCase(const std::string& directory, const std::string& name) {
    if (name.empty() || HoldsNul(directory) || HoldsNul(name)) {
        return std::string();
    }
    DIR* dir = opendir(directory.c_str());
    if (!dir) {
        return std::string();
    }
    const std::string lower = toLowerCopy(name);
    std::string found;
    bool itself = false;
    while (const dirent* entry = readdir(dir)) {
        const std::string candidate = entry->d_name;
        if (candidate == name) {
            itself = true;
            break;
        }
        if (candidate.size() == name.size() && toLowerCopy(candidate) == lower &&
            (found.empty() || candidate < found)) {
            found = candidate;
        }
    }
    closedir(dir);
    return itself ? std::string() : found;
}

bool DirectoryExists(const char* path) {
    if (!path) {
        return false;
    }
    DIR* dir = opendir(path);
    if (!dir) {
        return false;
    }
    closedir(dir);
    return true;
}

bool DirectoryExists(const std::string& path) {
    return !HoldsNul(path) && DirectoryExists(path.c_str());
}

bool Touch(const std::string& path) {
    if (HoldsNul(path)) {
        return false;
    }
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
    return fd.valid();
}

namespace {

const char* kindOfFile(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    return "something else";
}

// Warns of what is at the path in place of a file and fills failure.
void notRegular(const std::string& path, mode_t mode, FileReadFailure* failure) {
    const char* kind = kindOfFile(mode);
    LogWarn(VB_GENERAL, LogExcerpt(path) + " is not a regular file (" + kind + "); it is not read\n");
    if (failure) {
        failure->error = 0;
        failure->notRegular = true;
        failure->kind = kind;
    }
}

void failedWith(int error, FileReadFailure* failure) {
    if (failure) {
        *failure = FileReadFailure();
        failure->error = error;
    }
}

// The files this process is replacing now, by device and inode. Our writer
// holds the exclusive lock on the old file from before it writes until it
// has renamed the new one over it, and the old file never changes: a reader
// that meets that lock reads the old file whole without waiting.
class FilesBeingReplaced {
public:
    struct Id {
        dev_t device;
        ino_t inode;
    };

    void Add(const Id& id) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ids.push_back(id);
    }
    void Remove(const Id& id) {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = std::find_if(m_ids.begin(), m_ids.end(), [&](const Id& i) { return same(i, id); });
        if (it != m_ids.end()) {
            m_ids.erase(it);
        }
    }
    bool Has(const Id& id) {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::any_of(m_ids.begin(), m_ids.end(), [&](const Id& i) { return same(i, id); });
    }

private:
    static bool same(const Id& a, const Id& b) { return a.device == b.device && a.inode == b.inode; }

    std::mutex m_lock;
    // One entry for each write under way; a few at most.
    std::vector<Id> m_ids;
};

FilesBeingReplaced& filesBeingReplaced() {
    // Never destroyed: a thread may still write a file while the process
    // exits.
    static FilesBeingReplaced* files = new FilesBeingReplaced;
    return *files;
}

enum class FileLock {
    taken,
    // Not taken, and no need: the file system has no locks, or our own
    // writer holds it.
    notNeeded,
    // Another process held it for all of kFileLockWaitMs.
    heldElsewhere,
};

// Takes the advisory lock (LOCK_SH or LOCK_EX) on the open file, waiting at
// most kFileLockWaitMs for another process to let go of it. Polled, since a
// blocking flock cannot be given a time-out; the first pauses are short,
// because a writer at work holds the lock only for a moment.
FileLock lockBriefly(int fd, int operation) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFileLockWaitMs);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) {
            return FileLock::taken;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return FileLock::notNeeded;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && filesBeingReplaced().Has({ st.st_dev, st.st_ino })) {
            return FileLock::notNeeded;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return FileLock::heldElsewhere;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

// Reads what is left of the open file into contents, `largest` bytes at
// most; false (errno set) when a read failed. More than `largest` sets
// `more` and stops.
bool readOpenFile(int fd, std::string& contents, size_t largest, bool& more) {
    char buf[65536];
    more = false;
    for (;;) {
        const size_t room = largest - contents.size();
        // One byte past the limit tells a file that is longer.
        const size_t want = room < sizeof(buf) ? room + 1 : sizeof(buf);
        ssize_t n = read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        if ((size_t)n > room) {
            contents.append(buf, room);
            more = true;
            return true;
        }
        contents.append(buf, (size_t)n);
    }
}

void dropTrailingNuls(std::string& contents) {
    const size_t last = contents.find_last_not_of('\0');
    contents.resize(last == std::string::npos ? std::min<size_t>(contents.size(), 1) : last + 1);
}

} // namespace

std::string FileReadFailure::Reason() const {
    if (notRegular) {
        return "is not a regular file (" + kind + ")";
    }
    if (locked) {
        return "is locked by another process";
    }
    if (tooLarge) {
        return "is too large (" + std::to_string(size) + " bytes; at most " + std::to_string(largest) + " are read)";
    }
    return std::string("cannot be read: ") + strerror(error);
}

bool CheckRegularFile(const std::string& path) {
    struct stat st;
    if (HoldsNul(path) || stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return true;
    }
    notRegular(path, st.st_mode, nullptr);
    return false;
}

FileDescriptor OpenFileForReading(const std::string& path, FileReadFailure* failure) {
    if (HoldsNul(path)) {
        failedWith(ENOENT, failure);
        return FileDescriptor();
    }
    // Looked at before it is opened: opening a device can act on it (a
    // serial line's modem lines), and opening a named pipe waits.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        failedWith(errno, failure);
        return FileDescriptor();
    }
    if (!S_ISREG(st.st_mode)) {
        notRegular(path, st.st_mode, failure);
        return FileDescriptor();
    }
    // Without waiting all the same: the path may have been replaced since.
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        failedWith(errno, failure);
        return fd;
    }
    if (fstat(fd.get(), &st) != 0) {
        failedWith(errno, failure);
        return FileDescriptor();
    }
    if (!S_ISREG(st.st_mode)) {
        notRegular(path, st.st_mode, failure);
        return FileDescriptor();
    }
    // O_NONBLOCK stays: reads of a regular file never wait for it.
    failedWith(0, failure);
    return fd;
}

namespace {

// Warns that the file is not read, and why, and fills failure.
void notRead(const std::string& path, const FileReadFailure& why, FileReadFailure* failure) {
    LogWarn(VB_GENERAL, LogExcerpt(path) + " " + why.Reason() + "; it is not read\n");
    if (failure) {
        *failure = why;
    }
}

void tooLarge(const std::string& path, uint64_t size, size_t largest, FileReadFailure* failure) {
    FileReadFailure why;
    why.error = EFBIG;
    why.tooLarge = true;
    why.size = size;
    why.largest = largest;
    notRead(path, why, failure);
}

} // namespace

bool ReadFileContents(const std::string& path, std::string& contents, FileReadFailure* failure, size_t largest) {
    contents.clear();
    FileDescriptor fd = OpenFileForReading(path, failure);
    if (!fd.valid()) {
        return false;
    }
    // Before the lock, and before a byte is read: a sparse file of
    // gigabytes costs nothing to make and everything to read.
    struct stat st;
    if (largest != SIZE_MAX && fstat(fd.get(), &st) == 0 && (uint64_t)st.st_size > largest) {
        tooLarge(path, (uint64_t)st.st_size, largest, failure);
        return false;
    }
    const FileLock lock = lockBriefly(fd.get(), LOCK_SH);
    if (lock == FileLock::heldElsewhere) {
        FileReadFailure why;
        why.error = EWOULDBLOCK;
        why.locked = true;
        notRead(path, why, failure);
        return false;
    }
    bool more = false;
    const bool read = readOpenFile(fd.get(), contents, largest, more);
    const int error = read ? 0 : errno;
    if (lock == FileLock::taken) {
        flock(fd.get(), LOCK_UN);
    }
    if (!read) {
        contents.clear();
        failedWith(error, failure);
        return false;
    }
    if (more) {
        // It grew since it was looked at.
        contents.clear();
        tooLarge(path, fstat(fd.get(), &st) == 0 ? (uint64_t)st.st_size : (uint64_t)largest + 1, largest, failure);
        return false;
    }
    dropTrailingNuls(contents);
    return true;
}

std::string GetSystemFileContents(const std::string& path, size_t largest) {
    std::string contents;
    FileDescriptor fd = OpenFileForReading(path);
    bool more = false;
    if (!fd.valid() || !readOpenFile(fd.get(), contents, largest, more)) {
        return std::string();
    }
    dropTrailingNuls(contents);
    return contents;
}

std::string GetFileContents(const std::string& path) {
    std::string contents;
    ReadFileContents(path, contents);
    return contents;
}

namespace {

// Notes a file as being replaced by this process while it lives.
class ReplacingFile {
public:
    explicit ReplacingFile(std::optional<FilesBeingReplaced::Id> id) : m_id(id) {
        if (m_id) {
            filesBeingReplaced().Add(*m_id);
        }
    }
    ~ReplacingFile() {
        if (m_id) {
            filesBeingReplaced().Remove(*m_id);
        }
    }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

private:
    std::optional<FilesBeingReplaced::Id> m_id;
};

// PutFileContents without the log: on failure, what went wrong and the
// system's reason.
bool putFileContents(const std::string& path, const std::string& data, std::string& failure, int& reason) {
    if (HoldsNul(path)) {
        reason = ENOENT;
        failure = "Unable to open " + path + " for writing";
        return false;
    }
    const std::string target = resolveWriteTarget(path);
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    std::string tmpName = dir + "/." + base + ".XXXXXX";
    FileDescriptor tmp(mkostemp(tmpName.data(), O_CLOEXEC));
    if (!tmp.valid()) {
        reason = errno;
        failure = "Unable to open " + path + " for writing";
        return false;
    }
    // Held until the rename: marks the temporary as in use.
    flock(tmp.get(), LOCK_EX);

    // The lock on the file being replaced keeps writers in turn and lets a
    // reader that holds it finish first; held until this returns.
    FileDescriptor lockFd(open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat old;
    const bool replacing = lockFd.valid() && fstat(lockFd.get(), &old) == 0;
    if (replacing && lockBriefly(lockFd.get(), LOCK_EX) == FileLock::heldElsewhere) {
        LogWarn(VB_GENERAL, LogExcerpt(path) + " is locked by another process; it is replaced all the same\n");
    }
    // Once locked: a reader that meets the lock before this looks again a
    // moment later.
    ReplacingFile noted(replacing ? std::optional<FilesBeingReplaced::Id>({ old.st_dev, old.st_ino }) : std::nullopt);

    bool ok = writeAll(tmp.get(), data.data(), data.size()) && fsync(tmp.get()) == 0;
    if (ok) {
        fchmod(tmp.get(), 0664);
        const FileOwner& owner = zuvOwner();
        if (owner.exists && fchown(tmp.get(), owner.uid, owner.gid) != 0) {
            // not being root is normal outside the daemon
        }
    }
    const int writeErrno = errno;
    if (!ok) {
        reason = writeErrno;
        failure = "Unable to write " + path;
        unlink(tmpName.c_str());
        return false;
    }
    if (rename(tmpName.c_str(), target.c_str()) != 0) {
        reason = errno;
        failure = "Unable to replace " + path;
        unlink(tmpName.c_str());
        return false;
    }
    // The data are on disk already (fsync above); closing after the rename
    // keeps the temporary locked for as long as it has its name.
    tmp.close();
    removeStaleTemporaries(dir, base, tmpName);
    return true;
}

} // namespace

bool PutFileContents(const std::string& path, const std::string& data, std::string& failure) {
    failure.clear();
    int reason = 0;
    if (putFileContents(path, data, failure, reason)) {
        return true;
    }
    failure += std::string(" - ") + strerror(reason);
    return false;
}

bool PutFileContents(const std::string& path, const std::string& data, int& error) {
    std::string failure;
    error = 0;
    if (putFileContents(path, data, failure, error)) {
        return true;
    }
    if (failure.rfind("Unable to open ", 0) == 0) {
        LogErr(VB_GENERAL, "ERROR: " + LogExcerpt(failure) + ".\n");
    } else {
        LogErr(VB_GENERAL, "ERROR: " + LogExcerpt(failure) + " - " + strerror(error) + ".\n");
    }
    return false;
}

bool PutFileContents(const std::string& path, const std::string& data) {
    int error = 0;
    return PutFileContents(path, data, error);
}

void RemoveStaleTemporaries(const std::string& path) {
    if (HoldsNul(path)) {
        return;
    }
    const std::string target = resolveWriteTarget(path);
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    removeStaleTemporaries(dir, slash == std::string::npos ? target : target.substr(slash + 1), "");
}

bool SetFilePerms(const char* path, bool executable) {
    if (!path) {
        return true;
    }
    chmod(path, executable ? 0775 : 0664);
    const FileOwner& owner = zuvOwner();
    if (owner.exists && chown(path, owner.uid, owner.gid) != 0) {
        // not being root is normal outside the daemon
    }
    return true;
}

bool SetFilePerms(const std::string& path, bool executable) {
    // Not the file the part before a NUL names.
    return HoldsNul(path) || SetFilePerms(path.c_str(), executable);
}

bool CopyFileContents(const std::string& source, const std::string& destination) {
    FileDescriptor in = OpenFileForReading(source);
    if (!in.valid()) {
        LogErr(VB_GENERAL, "ERROR: Unable to open " + LogExcerpt(source) + " for reading.\n");
        return false;
    }
    struct stat st;
    if (fstat(in.get(), &st) != 0) {
        const int err = errno; // before the excerpts allocate
        LogErr(VB_GENERAL, "ERROR: Unable to copy %s to %s - %s.\n", LogExcerpt(source).c_str(),
               LogExcerpt(destination).c_str(), strerror(err));
        return false;
    }
    FileDescriptor out(
        HoldsNul(destination) ? -1 : open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    if (!out.valid()) {
        LogErr(VB_GENERAL, "ERROR: Unable to open " + LogExcerpt(destination) + " for writing.\n");
        return false;
    }
    // sendfile moves at most about 2 GiB per call and may stop early.
    off_t offset = 0;
    while (offset < st.st_size) {
        ssize_t n = sendfile(out.get(), in.get(), &offset, (size_t)(st.st_size - offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const char* reason = n < 0 ? strerror(errno) : "source ended early";
            LogErr(VB_GENERAL, "ERROR: Unable to copy %s to %s - %s.\n", LogExcerpt(source).c_str(),
                   LogExcerpt(destination).c_str(), reason);
            return false;
        }
    }
    if (!out.close()) {
        const int err = errno; // before the excerpts allocate
        LogErr(VB_GENERAL, "ERROR: Unable to copy %s to %s - %s.\n", LogExcerpt(source).c_str(),
               LogExcerpt(destination).c_str(), strerror(err));
        return false;
    }
    return true;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of text (its
// code point in cp), or 0 when it is none: a stray continuation byte, a
// cut sequence, an overlong form, a surrogate or a point past U+10FFFF.
size_t utf8Sequence(std::string_view text, uint32_t& cp) {
    const unsigned char lead = (unsigned char)text[0];
    size_t length;
    uint32_t least;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        const unsigned char next = (unsigned char)text[i];
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// How much of text stays when it is cut after limit bytes: never part of a
// character, so a cut name ends in whole letters.
size_t keptLength(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    size_t kept = limit;
    for (int back = 0; back < 3 && kept > 0 && ((unsigned char)text[kept] & 0xC0) == 0x80; back++) {
        kept--;
    }
    return kept;
}

// The note that ends a cut text.
std::string cutNote(size_t size) {
    return "... (" + std::to_string(size) + " bytes)";
}

// What is escaped. Broken UTF-8 always is: no reader of the text could
// carry it.
enum class Escapes {
    Line,       // control characters, DEL, the C1 controls and the backslash
    Answer,     // the same but the backslash
    BrokenUtf8, // nothing else: JSON carries a control byte and a backslash itself
};

// Appends text, escaped as asked, as far as it fits in limit more bytes of
// out: an escape or a character is never split. How many bytes of text were
// taken.
size_t appendEscaped(std::string& out, std::string_view text, Escapes escapes, size_t limit) {
    static const char hex[] = "0123456789abcdef";
    const size_t start = out.size();
    size_t at = 0;
    while (at < text.size()) {
        uint32_t cp = 0;
        const size_t length = utf8Sequence(text.substr(at), cp);
        const bool control = escapes != Escapes::BrokenUtf8 && (cp < 0x20 || cp == 0x7F);
        char unit[6];
        std::string_view written;
        size_t taken = length;
        if (length == 0 || control) {
            const unsigned char c = (unsigned char)text[at];
            if (c == '\n' || c == '\r' || c == '\t') {
                unit[0] = '\\';
                unit[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
                written = std::string_view(unit, 2);
            } else {
                unit[0] = '\\';
                unit[1] = 'x';
                unit[2] = hex[c >> 4];
                unit[3] = hex[c & 0xF];
                written = std::string_view(unit, 4);
            }
            taken = 1;
        } else if (escapes != Escapes::BrokenUtf8 && cp >= 0x80 && cp < 0xA0) {
            // The C1 controls, which some terminals obey as they do ESC.
            unit[0] = '\\';
            unit[1] = 'u';
            unit[2] = '0';
            unit[3] = '0';
            unit[4] = hex[cp >> 4];
            unit[5] = hex[cp & 0xF];
            written = std::string_view(unit, 6);
        } else if (escapes == Escapes::Line && cp == '\\') {
            written = "\\\\";
        } else {
            written = text.substr(at, length);
        }
        if (out.size() - start + written.size() > limit) {
            break;
        }
        out.append(written);
        at += taken;
    }
    return at;
}

// The text escaped and bounded: after limit bytes of what is written the
// rest is cut and the whole size noted.
std::string escapedWithin(std::string_view text, Escapes escapes, size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    if (appendEscaped(out, text, escapes, limit) < text.size()) {
        out += cutNote(text.size());
    }
    return out;
}

} // namespace

std::string EscapeText(std::string_view text, size_t limit) {
    return escapedWithin(text, Escapes::Line, limit);
}

std::string EscapeMessage(std::string_view message, size_t limit) {
    const bool lineEnd = !message.empty() && message.back() == '\n';
    if (lineEnd) {
        message.remove_suffix(1);
    }
    std::string line = EscapeText(message, limit);
    if (lineEnd) {
        line += '\n';
    }
    return line;
}

std::string EscapeAnswer(std::string_view text) {
    return escapedWithin(text, Escapes::Answer, std::string::npos);
}

std::string EscapeBrokenUtf8(std::string_view text, size_t limit) {
    return escapedWithin(text, Escapes::BrokenUtf8, limit);
}

std::string LogExcerpt(std::string_view text, size_t limit) {
    const size_t kept = keptLength(text, limit);
    if (kept == text.size()) {
        return std::string(text);
    }
    return std::string(text.substr(0, kept)) + cutNote(text.size());
}

size_t NameDistance(std::string_view a, std::string_view b, size_t limit) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) {
        return limit + 1;
    }
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // Three rows of the table: the one before the previous is for swaps.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        size_t best = current[0];
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            current[j] = std::min({ previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost });
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
            best = std::min(best, current[j]);
        }
        if (best > limit) {
            return limit + 1;
        }
        before.swap(previous);
        previous.swap(current);
    }
    return std::min(previous[b.size()], limit + 1);
}

std::string tail(const std::string& text, int count) {
    if (count < 0) {
        count = 0;
    }
    if (text.size() <= (size_t)count) {
        return text;
    }
    return text.substr(text.size() - count);
}

std::string GetFileExtension(const std::string& filename) {
    size_t dot = filename.rfind('.');
    if (dot == std::string::npos) {
        return "";
    }
    return filename.substr(dot + 1);
}

// ---------------------------------------------------------------- dates

int DateStrToInt(const char* text) {
    if (!text || strlen(text) != 10 || text[4] != '-' || text[7] != '-') {
        return 0;
    }
    const int year = atoi(text);
    const int month = atoi(text + 5);
    const int day = atoi(text + 8);
    return year * 10000 + month * 100 + day;
}

int DateStrToInt(const std::string& text) {
    return DateStrToInt(text.c_str());
}

int GetCurrentDateInt(int dayOffset) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // Step calendar days at noon: adding 86,400 seconds lands on the wrong
    // day near midnight when a DST change lies in between.
    tm.tm_mday += dayOffset;
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    mktime(&tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool DateInRange(int date, int startDate, int endDate) {
    LogExcess(VB_GENERAL, "DateInRange, checking if %d (s) <= %d (c) <= %d (e)\n", startDate, date, endDate);
    bool daysOnly = false;
    if (startDate < 10000 || endDate < 10000) {
        date %= 10000;
        startDate %= 10000;
        endDate %= 10000;
        if (startDate > endDate) {
            // runs over the new year
            if (endDate >= date) {
                date += 10000;
            }
            endDate += 10000;
            daysOnly = startDate <= 99;
        } else {
            daysOnly = !(startDate > 99 && endDate > 99);
        }
    }
    if (!daysOnly && startDate > 99 && endDate > 99) {
        LogExcess(VB_GENERAL, "Actual compare is: %d (s) <= %d (c) <= %d (e)\n", startDate, date, endDate);
        return startDate <= date && date <= endDate;
    }
    date %= 100;
    startDate %= 100;
    endDate %= 100;
    if (startDate > endDate) {
        // runs over a month end
        if (endDate >= date) {
            date += 100;
        }
        endDate += 100;
    }
    LogExcess(VB_GENERAL, "Actual compare is: %d (s) <= %d (c) <= %d (e)\n", startDate, date, endDate);
    if (startDate == 0 && endDate == 0) {
        return true;
    }
    return startDate <= date && date <= endDate;
}

bool DateInRange(time_t when, int startDate, int endDate) {
    struct tm tm;
    if (!localtime_r(&when, &tm)) {
        return false;
    }
    // A time hundreds of millennia away (a clock hour of 10^9, say) has no
    // YYYYMMDD date in an int: it counts as the same day of the year 9999.
    const int monthDay = (tm.tm_mon + 1) * 100 + tm.tm_mday;
    const long long year = tm.tm_year + 1900LL;
    const int date = (year < 0 || year > 9999) ? 99990000 + monthDay : (int)year * 10000 + monthDay;
    return DateInRange(date, startDate, endDate);
}

bool CurrentDateInRange(int startDate, int endDate) {
    return DateInRange(GetCurrentDateInt(0), startDate, endDate);
}

// ---------------------------------------------------------------- strings

void TrimWhiteSpace(std::string& text) {
    size_t end = text.size();
    while (end > 0 && isspace((unsigned char)text[end - 1])) {
        --end;
    }
    size_t start = 0;
    while (start < end && isspace((unsigned char)text[start])) {
        ++start;
    }
    text = text.substr(start, end - start);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void toUpper(std::string& text) {
    for (auto& c : text) {
        c = (char)toupper((unsigned char)c);
    }
}

void toLower(std::string& text) {
    for (auto& c : text) {
        c = (char)tolower((unsigned char)c);
    }
}

std::string toUpperCopy(const std::string& text) {
    std::string copy = text;
    toUpper(copy);
    return copy;
}

std::string toLowerCopy(const std::string& text) {
    std::string copy = text;
    toLower(copy);
    return copy;
}

void split(const std::string& text, char delimiter, std::vector<std::string>& pieces) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            return;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    split(text, delimiter, pieces);
    return pieces;
}

std::vector<std::string> splitWithQuotes(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    auto addPiece = [&pieces](std::string piece) {
        if (piece.size() > 2 && (piece.front() == '"' || piece.front() == '\'') && piece.back() == piece.front()) {
            piece = piece.substr(1, piece.size() - 2);
        }
        pieces.push_back(std::move(piece));
    };
    bool inQuotes = false;
    std::string current;
    for (char c : text) {
        if (c == '"' || c == '\'') {
            inQuotes = !inQuotes;
        }
        if (c == delimiter && !inQuotes) {
            addPiece(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    addPiece(std::move(current));
    return pieces;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

void ReplaceString(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        return;
    }
    if (contains(to, from)) {
        replaceAll(text, from, to);
        return;
    }
    // The text before a match had none, so a new match can only start where
    // the replacement may join what precedes it.
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos = pos >= from.size() - 1 ? pos - (from.size() - 1) : 0;
    }
}

// ---------------------------------------------------------------- JSON

namespace {

// The first error of the reader's report, which reads
// "* Line 3, Column 14\n  Missing ',' or '}' in object declaration\n...".
void takeFirstError(const std::string& report, JsonLoad& load) {
    int line = 0;
    int column = 0;
    int used = 0;
    if (sscanf(report.c_str(), "* Line %d, Column %d\n%n", &line, &column, &used) == 2 && used > 0) {
        load.line = line;
        load.column = column;
        std::string rest = report.substr((size_t)used);
        rest = rest.substr(0, rest.find('\n'));
        TrimWhiteSpace(rest);
        load.error = rest;
    } else {
        load.error = report.substr(0, report.find('\n'));
        TrimWhiteSpace(load.error);
    }
    if (load.error.empty()) {
        load.error = "not JSON";
    }
}

} // namespace

std::string JsonLoad::Describe(const std::string& name) const {
    if (missing) {
        return name + " does not exist";
    }
    if (!unreadable.empty()) {
        return name + " " + unreadable;
    }
    if (line > 0) {
        return name + " is not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
               ": " + error;
    }
    return name + " is not valid JSON: " + error;
}

JsonLoad ParseJson(const std::string& text) {
    JsonLoad load;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string report;
    try {
        load.ok = reader->parse(text.data(), text.data() + text.size(), &load.value, &report);
    } catch (const std::exception& e) {
        // too deep nesting is reported by an exception
        load.ok = false;
        report = e.what();
    }
    if (!load.ok) {
        takeFirstError(report, load);
        LogErr(VB_GENERAL, "Error parsing JSON string in LoadJsonFromString(): '%s'\n", LogExcerpt(text).c_str());
        if (load.line > 0) {
            LogErr(VB_GENERAL, "JSON syntax error at line %d, column %d: %s\n", load.line, load.column,
                   LogExcerpt(load.error).c_str());
        }
        load.value = Json::Value();
        return load;
    }
    LogDebug(VB_GENERAL, "LoadJsonFromString() loaded: '%s'\n", LogExcerpt(text).c_str());
    return load;
}

JsonLoad ReadJsonFile(const std::string& path) {
    std::string text;
    FileReadFailure failure;
    if (!ReadFileContents(path, text, &failure, kLargestJsonDocument)) {
        JsonLoad load;
        if (failure.error == ENOENT || failure.error == ENOTDIR || failure.error == ENAMETOOLONG) {
            LogErr(VB_GENERAL, "JSON File " + LogExcerpt(path) + " does not exist\n");
            load.missing = true;
            load.error = "does not exist";
        } else {
            // What the reader found in the file's way it has named already.
            if (!failure.notRegular && !failure.locked && !failure.tooLarge) {
                LogErr(VB_GENERAL, "JSON File " + LogExcerpt(path) + " " + failure.Reason() + "\n");
            }
            load.unreadable = failure.Reason();
            load.error = load.unreadable;
        }
        return load;
    }
    return ParseJson(text);
}

bool LoadJsonFromString(const std::string& text, Json::Value& value) {
    JsonLoad load = ParseJson(text);
    value = std::move(load.value);
    return load.ok;
}

Json::Value LoadJsonFromString(const std::string& text) {
    return ParseJson(text).value;
}

bool LoadJsonFromFile(const std::string& path, Json::Value& value) {
    JsonLoad load = ReadJsonFile(path);
    value = std::move(load.value);
    return load.ok;
}

bool LoadJsonFromFile(const char* path, Json::Value& value) {
    return LoadJsonFromFile(std::string(path ? path : ""), value);
}

Json::Value LoadJsonFromFile(const std::string& path) {
    return ReadJsonFile(path).value;
}

std::string SaveJsonToString(const Json::Value& value, const std::string& indentation) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    return Json::writeString(builder, value);
}

bool SaveJsonToString(const Json::Value& value, std::string& result, const std::string& indentation) {
    result = SaveJsonToString(value, indentation);
    return !result.empty();
}

bool SaveJsonToFile(const Json::Value& value, const std::string& path, const std::string& indentation) {
    std::string text;
    if (!SaveJsonToString(value, text, indentation)) {
        LogErr(VB_GENERAL, "Error converting Json::Value to std::string()\n");
        return false;
    }
    return PutFileContents(path, text);
}

bool SaveJsonToFile(const Json::Value& value, const char* path, const char* indentation) {
    return SaveJsonToFile(value, std::string(path ? path : ""), std::string(indentation ? indentation : ""));
}

void MergeJsonValues(Json::Value& destination, const Json::Value& source) {
    if (!destination.isObject() || !source.isObject()) {
        return;
    }
    for (const auto& name : source.getMemberNames()) {
        const Json::Value& from = source[name];
        if (destination.isMember(name) && destination[name].isObject() && from.isObject()) {
            MergeJsonValues(destination[name], from);
        } else {
            destination[name] = from;
        }
    }
}

// ---------------------------------------------------------------- process

void SetThreadName(const std::string& name) {
    // The kernel keeps 15 characters and refuses longer names outright.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace {
std::mutex shutdownMutex;
std::function<void(bool)>& shutdownHandler() {
    static std::function<void(bool)> handler;
    return handler;
}
} // namespace

void RegisterShutdownHandler(const std::function<void(bool)>& handler) {
    std::lock_guard<std::mutex> lock(shutdownMutex);
    shutdownHandler() = handler;
}

void ShutdownZUVD(bool restart) {
    std::function<void(bool)> handler;
    {
        std::lock_guard<std::mutex> lock(shutdownMutex);
        handler = shutdownHandler();
    }
    if (handler) {
        handler(restart);
    }
}

void CloseOpenFiles() {
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0) {
        maxFd = 1024;
    }
    for (int fd = 3; fd < maxFd - 1; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) == 0) {
            close(fd);
            continue;
        }
        struct sockaddr_storage addr;
        socklen_t len = sizeof(addr);
        memset(&addr, 0, sizeof(addr));
        if (getsockname(fd, (struct sockaddr*)&addr, &len) == 0 && addr.ss_family != AF_UNSPEC) {
            close(fd);
        }
    }
}

// ---------------------------------------------------------------- logging

void HexDump(const std::string& title, const void* data, int length, ZUVLoggerInstance& facility, int bytesPerRow) {
    if (!WillLog(LOG_INFO, facility)) {
        return;
    }
    for (const std::string& line : HexDumpLines(title, data, length, bytesPerRow)) {
        _LogWrite(__FILE__, __LINE__, LOG_INFO, facility, line);
    }
}

std::vector<std::string> HexDumpLines(const std::string& title, const void* data, int length, int bytesPerRow) {
    std::vector<std::string> lines;
    if (!title.empty()) {
        lines.push_back(title + ": (" + std::to_string(length) + " bytes)\n");
    }
    if (!data || length <= 0 || bytesPerRow <= 0) {
        return lines;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    char cell[16];
    for (int row = 0; row < length; row += bytesPerRow) {
        const int count = std::min(bytesPerRow, length - row);
        std::string line;
        snprintf(cell, sizeof(cell), "%06x: ", row);
        line += cell;
        for (int i = 0; i < count; ++i) {
            snprintf(cell, sizeof(cell), "%02x ", bytes[row + i]);
            line += cell;
        }
        for (int i = count; i < bytesPerRow; ++i) {
            line += "   ";
        }
        line += "   ";
        for (int i = 0; i < count; ++i) {
            const unsigned char c = bytes[row + i];
            line += ((isgraph(c) || c == ' ') && c != '%' && c != '\\') ? (char)c : '.';
        }
        line += "\n";
        lines.push_back(std::move(line));
    }
    return lines;
}
