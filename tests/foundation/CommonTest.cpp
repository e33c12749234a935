#include "common.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "log.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"

using zuvtest::LogCapture;

namespace {

mode_t fileMode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Runs the test body with TZ set, restoring the zone afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old) {
            m_old = old;
        }
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// ------------------------------------------------------------------ time

TEST(CommonTime, DurationTexts) {
    const std::pair<int, const char*> cases[] = {
        { 0, "00:00" },
        { 59, "00:59" },
        { 3600, "60:00" },
        { 3601, "01:00:01" },
        { 86400, "24:00:00" },
        { 86401, "1 day, 00:01" },
        { 90061, "1 day, 01:01:01" },
        { 2 * 86400 + 3 * 3600 + 5, "2 days, 03:00:05" },
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(secondsToTime(seconds), text) << seconds;
    }
}

TEST(CommonTime, ClockReadingsAgree) {
    const uint64_t us = GetTime();
    const int64_t ms = GetTimeMS();
    EXPECT_LE(us / 1000, (uint64_t)ms);
    EXPECT_LT((uint64_t)ms - us / 1000, 5000u);
    EXPECT_GE(GetTimeMicros(), us);

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_EQ(std::stoi(GetTimeStr("%Y")), tm.tm_year + 1900);
    EXPECT_EQ(GetDateStr(""), "");
}

// ------------------------------------------------------------------ files

TEST(CommonFiles, PutReplacesAtomicallyWithPermissions) {
    zuvtest::TempDir dir;
    const std::string path = dir.file("config.json");
    zuvtest::writeFile(path, "old contents");
    chmod(path.c_str(), 0600);

    ASSERT_TRUE(PutFileContents(path, "new"));
    EXPECT_EQ(GetFileContents(path), "new");
    EXPECT_EQ(fileMode(path), 0664u);

    ASSERT_TRUE(PutFileContents(dir.file("fresh"), ""));
    EXPECT_TRUE(FileExists(dir.file("fresh")));
    EXPECT_EQ(GetFileContents(dir.file("fresh")), "");

    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 2);
}

// A write cut short leaves its temporary beside the file; the next write of
// that file removes such leftovers, but never a temporary that another
// writer still holds, one just made, nor anything not of its own pattern.
TEST(CommonFiles, PutRemovesTemporariesLeftByInterruptedWrites) {
    zuvtest::TempDir dir;
    auto aged = [&](const std::string& name) {
        zuvtest::writeFile(dir.file(name), "partial");
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - 3600;
        utime(dir.file(name).c_str(), &t);
        return dir.file(name);
    };
    const std::string stale = aged(".warnings.json.Ab3xY9");
    const std::string held = aged(".warnings.json.Hd0Lk1");
    int heldFd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(flock(heldFd, LOCK_EX), 0); // another writer at work
    zuvtest::writeFile(dir.file(".warnings.json.Fr3sh1"), "just made");
    const std::vector<std::string> others = { aged(".other.json.Ab3xY9"), aged(".warnings.json.bak"),
                                              aged("warnings.json.Ab3xY9"), aged(".warnings.json.Ab3xY9z") };

    ASSERT_TRUE(PutFileContents(dir.file("warnings.json"), "[]"));
    EXPECT_FALSE(FileExists(stale));
    EXPECT_TRUE(FileExists(held));
    EXPECT_TRUE(FileExists(dir.file(".warnings.json.Fr3sh1")));
    for (const auto& f : others) {
        EXPECT_TRUE(FileExists(f)) << f;
    }
    EXPECT_EQ(GetFileContents(dir.file("warnings.json")), "[]");

    // At start the daemon sweeps the files it writes rarely.
    close(heldFd);
    RemoveStaleTemporaries(dir.file("warnings.json"));
    EXPECT_FALSE(FileExists(held));
}

TEST(CommonFiles, PutFollowsSymbolicLinks) {
    zuvtest::TempDir dir;
    zuvtest::writeFile(dir.file("real"), "a");
    ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
    ASSERT_TRUE(PutFileContents(dir.file("link"), "b"));
    struct stat st;
    ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(zuvtest::readFile(dir.file("real")), "b");
}

TEST(CommonFiles, PutIntoMissingDirectoryFailsWithMessage) {
    zuvtest::TempDir dir;
    LogCapture log;
    EXPECT_FALSE(PutFileContents(dir.file("no/such.json"), "x"));
    EXPECT_NE(log.text().find("ERROR: Unable to open " + dir.file("no/such.json") + " for writing.\n"),
              std::string::npos);
}

// The reason of the step that failed comes back for the user; the file in
// place stays.
TEST(CommonFiles, PutHandsBackTheSystemsReason) {
    zuvtest::TempDir dir;
    ASSERT_TRUE(PutFileContents(dir.file("kept"), "old"));
    int error = -1;
    EXPECT_TRUE(PutFileContents(dir.file("fresh"), "new", error));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(PutFileContents(dir.file("no/such.json"), "x", error));
    EXPECT_EQ(error, ENOENT);
    // Refused past 4 bytes, as a full disk refuses.
    zuvtest::withFullDisk(4, [&] { EXPECT_FALSE(PutFileContents(dir.file("kept"), "longer", error)); });
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(zuvtest::readFile(dir.file("kept")), "old");
}

// A reader never sees a half-written file while another thread replaces it.
TEST(CommonFiles, ReadersSeeOldOrNewNeverPartial) {
    zuvtest::TempDir dir;
    const std::string path = dir.file("state.json");
    const std::string a(200000, 'a');
    const std::string b(300000, 'b');
    ASSERT_TRUE(PutFileContents(path, a));
    std::atomic<bool> done{ false };
    std::atomic<int> bad{ 0 };
    std::thread reader([&] {
        while (!done) {
            const std::string got = GetFileContents(path);
            if (got != a && got != b) {
                ++bad;
            }
        }
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(PutFileContents(path, i % 2 ? a : b));
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

TEST(CommonFiles, GetDropsTrailingNulsButKeepsFirstByte) {
    zuvtest::TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        { std::string("abc\0\0", 5), "abc" },
        { std::string("\0", 1), std::string("\0", 1) },
        { std::string("a\0b", 3), std::string("a\0b", 3) },
        { "", "" },
    };
    for (const auto& [contents, expected] : cases) {
        zuvtest::writeFile(dir.file("f"), contents);
        EXPECT_EQ(GetFileContents(dir.file("f")), expected);
    }
    EXPECT_EQ(GetFileContents(dir.file("missing")), "");
}

TEST(CommonFiles, ExistenceTouchAndPermissions) {
    zuvtest::TempDir dir;
    const std::string file = dir.file("t");
    EXPECT_TRUE(FileExists(dir.path()));
    EXPECT_TRUE(DirectoryExists(dir.path()));
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(FileExists(nullptr));

    ASSERT_TRUE(Touch(file));
    EXPECT_TRUE(FileExists(file.c_str()));
    EXPECT_FALSE(DirectoryExists(file));
    EXPECT_EQ(fileMode(file), 0666u & ~currentUmask());
    zuvtest::writeFile(file, "kept");
    EXPECT_TRUE(Touch(file));
    EXPECT_EQ(zuvtest::readFile(file), "kept");
    EXPECT_FALSE(Touch(dir.file("no/such")));

    EXPECT_TRUE(SetFilePerms(file, true));
    EXPECT_EQ(fileMode(file), 0775u);
    EXPECT_TRUE(SetFilePerms(file.c_str()));
    EXPECT_EQ(fileMode(file), 0664u);
}

TEST(CommonFiles, CopyWholeFile) {
    zuvtest::TempDir dir;
    std::string data(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) {
        c = (char)rng();
    }
    zuvtest::writeFile(dir.file("src"), data);
    zuvtest::writeFile(dir.file("dst"), std::string(5 * 1024 * 1024, 'x'));
    ASSERT_TRUE(CopyFileContents(dir.file("src"), dir.file("dst")));
    EXPECT_EQ(zuvtest::readFile(dir.file("dst")), data);

    ASSERT_TRUE(CopyFileContents(dir.file("src"), dir.file("new")));
    EXPECT_EQ(fileMode(dir.file("new")), 0660u & ~currentUmask());
}

TEST(CommonFiles, CopyFailuresAreReported) {
    zuvtest::TempDir dir;
    LogCapture log;
    zuvtest::writeFile(dir.file("src"), "x");
    EXPECT_FALSE(CopyFileContents(dir.file("missing"), dir.file("dst")));
    EXPECT_FALSE(CopyFileContents(dir.file("src"), dir.file("no/dst")));
    EXPECT_NE(log.text().find("ERROR: Unable to open " + dir.file("missing") + " for reading.\n"), std::string::npos);
    EXPECT_NE(log.text().find("ERROR: Unable to open " + dir.file("no/dst") + " for writing.\n"), std::string::npos);
}

TEST(CommonFiles, NameHelpers) {
    EXPECT_EQ(GetFileExtension("show.final.vseq"), "vseq");
    EXPECT_EQ(GetFileExtension("README"), "");
    EXPECT_EQ(GetFileExtension("trailing."), "");
    EXPECT_EQ(tail("abcdef", 2), "ef");
    EXPECT_EQ(tail("ab", 5), "ab");
    EXPECT_EQ(tail("ab", 0), "");
}

// Names from requests become paths below a media directory: plain names
// have no directory part at all, media names may have one but never climb.
TEST(CommonFiles, NamesThatLeaveTheirDirectory) {
    struct Case {
        const char* name;
        bool plain;
        bool climbs;
    } cases[] = {
        { "show", true, false },      { "a..b.mp3", false, false },     { "..", false, true },
        { "../x.vseq", false, true }, { "sub/song.mp3", false, false }, { "sub/../../x", false, true },
        { "a/..", false, true },      { "/etc/passwd", false, false },  { "", false, false },
        { "...", false, false },      { "..x/y", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsPlainFileName(c.name), c.plain);
        EXPECT_EQ(HasParentDirectoryPart(c.name), c.climbs);
    }
}

// A path that holds a NUL names no file, though the part before the NUL
// names one that is there: each helper answers as for a missing file and
// leaves that file as it was.
TEST(CommonFiles, APathHoldingANulNamesNoFile) {
    zuvtest::TempDir dir;
    const std::string file = dir.file("show.json");
    zuvtest::writeFile(file, R"({"kept": true})");
    chmod(file.c_str(), 0600);
    const std::string nul = file + std::string(1, '\0') + ".x";
    const std::string nulDir = dir.path() + std::string(1, '\0') + "x";
    LogCapture log;

    EXPECT_FALSE(FileExists(nul));
    EXPECT_FALSE(DirectoryExists(nulDir));
    EXPECT_EQ(GetFileContents(nul), "");
    const JsonLoad load = ReadJsonFile(nul);
    EXPECT_TRUE(load.missing);
    EXPECT_FALSE(load.ok);
    EXPECT_FALSE(Touch(nul));
    int error = 0;
    EXPECT_FALSE(PutFileContents(nul, "replaced", error));
    EXPECT_EQ(error, ENOENT);
    std::string failure;
    EXPECT_FALSE(PutFileContents(nul, "replaced", failure));
    EXPECT_EQ(failure, "Unable to open " + nul + " for writing - No such file or directory");
    EXPECT_FALSE(CopyFileContents(nul, dir.file("copy")));
    EXPECT_FALSE(FileExists(dir.file("copy")));
    EXPECT_FALSE(CopyFileContents(file, nul));
    EXPECT_TRUE(SetFilePerms(nul, true));
    RemoveStaleTemporaries(nul);

    EXPECT_EQ(zuvtest::readFile(file), R"({"kept": true})");
    EXPECT_EQ(fileMode(file), 0600u);
    // The log quotes each name whole.
    for (const std::string& line :
         { "JSON File " + file + "\\x00.x does not exist\n", "ERROR: Unable to open " + file + "\\x00.x for writing.\n",
           "ERROR: Unable to open " + file + "\\x00.x for reading.\n" }) {
        EXPECT_NE(log.text().find(line), std::string::npos) << line << log.text();
    }
}

// Runs the read on a thread of its own; whether it returned within the
// limit. A read that waits on the named pipe is let go by a writer that
// comes and goes, so that a failing test ends.
static bool returnsWithin(const std::function<void()>& read, const std::string& pipe, std::chrono::seconds limit) {
    std::atomic<bool> done{ false };
    std::thread reader([&] {
        read();
        done = true;
    });
    const bool inTime = zuvtest::waitFor([&] { return done.load(); }, limit);
    while (!done) {
        const int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            close(writer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    return inTime;
}

// What is no regular file where a file is read (a named pipe, a socket, a
// directory, a device behind a link) is never waited on: each reader
// answers at once as for a file that cannot be read, and the log names the
// path and what is there. A regular file behind a link, and the files of
// /proc, are read as before.
TEST(CommonFiles, WhatIsNoRegularFileIsNamedAndNeverWaitedOn) {
    zuvtest::TempDir dir;
    const std::string pipe = dir.file("pipe.json");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string socketPath = dir.file("socket.json");
    FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listener.get(), (sockaddr*)&address, sizeof(address)), 0) << strerror(errno);
    std::filesystem::create_directory(dir.file("directory.json"));
    ASSERT_EQ(symlink("/dev/null", dir.file("device.json").c_str()), 0);
    zuvtest::writeFile(dir.file("real.json"), R"({"read": true})");
    ASSERT_EQ(symlink(dir.file("real.json").c_str(), dir.file("link.json").c_str()), 0);

    struct Case {
        std::string path;
        const char* kind;
    };
    const Case cases[] = {
        { pipe, "a named pipe" },
        { socketPath, "a socket" },
        { dir.file("directory.json"), "a directory" },
        { dir.file("device.json"), "a character device" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        std::string contents = "before";
        JsonLoad load;
        load.ok = true;
        bool copied = true;
        ASSERT_TRUE(returnsWithin(
            [&] {
                contents = GetFileContents(c.path);
                load = ReadJsonFile(c.path);
                copied = CopyFileContents(c.path, dir.file("copy"));
            },
            pipe, std::chrono::seconds(10)));
        EXPECT_EQ(contents, "");
        EXPECT_FALSE(load.ok);
        EXPECT_FALSE(load.missing);
        EXPECT_EQ(load.Describe("the file"), std::string("the file is not a regular file (") + c.kind + ")");
        EXPECT_NE(log.text().find(c.path + " is not a regular file (" + c.kind + "); it is not read\n"),
                  std::string::npos)
            << log.text();

        std::string text;
        FileReadFailure failure;
        EXPECT_FALSE(ReadFileContents(c.path, text, &failure));
        EXPECT_TRUE(failure.notRegular);
        EXPECT_EQ(failure.Reason(), std::string("is not a regular file (") + c.kind + ")");
        EXPECT_FALSE(CheckRegularFile(c.path));
        EXPECT_FALSE(copied);
        EXPECT_FALSE(FileExists(dir.file("copy")));
    }

    const JsonLoad linked = ReadJsonFile(dir.file("link.json"));
    EXPECT_TRUE(linked.ok);
    EXPECT_TRUE(linked.value["read"].asBool());
    EXPECT_TRUE(CheckRegularFile(dir.file("link.json")));
    EXPECT_TRUE(CheckRegularFile(dir.file("missing.json")));
    EXPECT_NE(GetFileContents("/proc/self/status").find("\nSigIgn:"), std::string::npos);
    std::string text;
    FileReadFailure failure;
    EXPECT_FALSE(ReadFileContents(dir.file("missing.json"), text, &failure));
    EXPECT_FALSE(failure.notRegular);
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_TRUE(ReadJsonFile(dir.file("missing.json")).missing);
}

// Runs the call on a thread of its own while another open file holds a lock
// on the file; whether it returned within the limit. A call that waits for
// the lock is let go by unlocking it, so that a failing test ends.
static bool returnsWhileLocked(const std::function<void()>& call, int heldFd, std::chrono::seconds limit) {
    std::atomic<bool> done{ false };
    std::thread caller([&] {
        call();
        done = true;
    });
    const bool inTime = zuvtest::waitFor([&] { return done.load(); }, limit);
    if (!inTime) {
        flock(heldFd, LOCK_UN);
    }
    caller.join();
    return inTime;
}

// Anyone who can read a file can lock it, and keep it locked: a reader gives
// up on a lock another process holds after a moment, names the file and
// reads nothing (a writer in place may be half-way through it); a writer
// replaces the file all the same, and the holder keeps the old one whole; a
// system file is read without the lock.
TEST(CommonFiles, ALockAnotherProcessKeepsIsWaitedForOnlyAMoment) {
    zuvtest::TempDir dir;
    const std::string path = dir.file("show.json");
    zuvtest::writeFile(path, R"({"name": "show"})");
    FileDescriptor held(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);

    LogCapture log;
    std::string contents = "before";
    bool read = true;
    FileReadFailure failure;
    JsonLoad load;
    load.ok = true;
    std::string system;
    ASSERT_TRUE(returnsWhileLocked(
        [&] {
            contents = GetFileContents(path);
            std::string text;
            read = ReadFileContents(path, text, &failure);
            load = ReadJsonFile(path);
            system = GetSystemFileContents(path);
        },
        held.get(), std::chrono::seconds(20)));
    EXPECT_EQ(contents, "");
    EXPECT_FALSE(read);
    EXPECT_TRUE(failure.locked);
    EXPECT_EQ(failure.error, EWOULDBLOCK);
    EXPECT_EQ(failure.Reason(), "is locked by another process");
    EXPECT_FALSE(load.ok);
    EXPECT_FALSE(load.missing);
    EXPECT_EQ(load.Describe("the file"), "the file is locked by another process");
    EXPECT_NE(log.text().find(path + " is locked by another process; it is not read\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(system, R"({"name": "show"})");

    bool written = false;
    ASSERT_TRUE(
        returnsWhileLocked([&] { written = PutFileContents(path, "new"); }, held.get(), std::chrono::seconds(20)));
    EXPECT_TRUE(written);
    EXPECT_NE(log.text().find(path + " is locked by another process; it is replaced all the same\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(GetFileContents(path), "new");
    char old[64] = {};
    EXPECT_EQ(pread(held.get(), old, sizeof(old) - 1, 0), 16);
    EXPECT_STREQ(old, R"({"name": "show"})");
}

// A file where a JSON document belongs that is larger than any document is
// refused by its size, named with it and the limit, before a byte of it is
// read: a sparse file of gigabytes costs nothing to make.
TEST(CommonFiles, AJsonFileLargerThanAnyDocumentIsRefusedBeforeItIsRead) {
    zuvtest::TempDir dir;
    struct Case {
        uint64_t size;
        bool refused;
    };
    const Case cases[] = {
        { kLargestJsonDocument, false },
        { kLargestJsonDocument + 1, true },
        { 4ull << 30, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir.file("sparse.json");
        {
            FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd.valid());
            ASSERT_EQ(ftruncate(fd.get(), (off_t)c.size), 0);
        }
        LogCapture log;
        const JsonLoad load = ReadJsonFile(path);
        EXPECT_FALSE(load.ok);
        EXPECT_FALSE(load.missing);
        const std::string tooLarge = "is too large (" + std::to_string(c.size) + " bytes; at most " +
                                     std::to_string(kLargestJsonDocument) + " are read)";
        if (c.refused) {
            EXPECT_EQ(load.Describe("the file"), "the file " + tooLarge);
            EXPECT_NE(log.text().find(path + " " + tooLarge + "; it is not read\n"), std::string::npos) << log.text();
        } else {
            // Read, and found to be no JSON.
            EXPECT_EQ(load.Describe("the file").rfind("the file is not valid JSON", 0), 0u) << load.Describe("");
        }
    }
}

// ------------------------------------------------------------------ dates

TEST(CommonDates, DateTextToInteger) {
    const std::pair<const char*, int> cases[] = {
        { "2024-12-25", 20241225 }, { "2024-1-25", 0 }, { "2024-01-255", 0 },
        { "2024/01/25", 0 },        { "", 0 },          { "0000-07-04", 704 },
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(DateStrToInt(text), value) << text;
    }
    EXPECT_EQ(DateStrToInt(nullptr), 0);
    EXPECT_EQ(DateStrToInt(std::string("2023-02-01")), 20230201);
}

TEST(CommonDates, InclusiveRanges) {
    struct Case {
        int date, start, end;
        bool in;
    } cases[] = {
        // no year, no month, no day: always
        { 20240615, 0, 0, true },
        // full dates
        { 20241231, 20241225, 20250105, true },
        { 20250105, 20241225, 20250105, true },
        { 20250106, 20241225, 20250105, false },
        { 20241224, 20241225, 20250105, false },
        // every year, over the new year
        { 20241231, 1225, 105, true },
        { 20250103, 1225, 105, true },
        { 20250106, 1225, 105, false },
        { 20240201, 1201, 105, false },
        { 20241220, 1201, 105, true },
        // every year, within a year
        { 20240704, 701, 731, true },
        { 20240801, 701, 731, false },
        // every month, over a month end
        { 20240131, 25, 5, true },
        { 20240203, 25, 5, true },
        { 20240210, 25, 5, false },
        // every month, within a month
        { 20240310, 5, 15, true },
        { 20240316, 5, 15, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateInRange(c.date, c.start, c.end), c.in) << c.date << " in " << c.start << ".." << c.end;
    }
}

TEST(CommonDates, TimeAndTodayRanges) {
    ScopedTimeZone tz("UTC0");
    EXPECT_TRUE(DateInRange((time_t)1703980800, 1225, 105));  // 2023-12-31 00:00 UTC
    EXPECT_FALSE(DateInRange((time_t)1706745600, 1225, 105)); // 2024-02-01
    // A year beyond an int's YYYYMMDD (a schedule hour of a billion) counts
    // as the year 9999 instead of overflowing.
    EXPECT_TRUE(DateInRange((time_t)7794000000000LL, 0, 0));
    EXPECT_FALSE(DateInRange((time_t)7794000000000LL, 20240101, 30001231));
    EXPECT_TRUE(DateInRange((time_t)7794000000000LL, 20240101, 99991231));
    const int today = GetCurrentDateInt();
    EXPECT_TRUE(CurrentDateInRange(today, today));
    EXPECT_FALSE(CurrentDateInRange(GetCurrentDateInt(1), GetCurrentDateInt(2)));
}

int nextDay(int date) {
    struct tm tm = {};
    tm.tm_year = date / 10000 - 1900;
    tm.tm_mon = date / 100 % 100 - 1;
    tm.tm_mday = date % 100 + 1;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    timegm(&tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

TEST(CommonDates, OffsetsStepCalendarDays) {
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    int previous = GetCurrentDateInt(-400);
    for (int offset = -399; offset <= 400; ++offset) {
        const int date = GetCurrentDateInt(offset);
        ASSERT_EQ(date, nextDay(previous)) << "offset " << offset;
        previous = date;
    }
}

// Today is made a 25-hour day (summer time ends at 02:00) and it is now half
// past midnight: one day later is tomorrow, though 24 hours later is today.
TEST(CommonDates, OffsetAcrossTwentyFiveHourDay) {
    const time_t now = time(nullptr);
    const long summerEast = ((1800 - now % 86400) % 86400 + 86400) % 86400;
    const long winterEast = summerEast - 3600;
    const time_t localNow = now + summerEast;
    struct tm local;
    gmtime_r(&localNow, &local);
    if (local.tm_yday == 0) {
        GTEST_SKIP() << "summer time cannot end on the first day of the year";
    }
    auto posix = [](long east) {
        const long west = -east;
        char buf[32];
        snprintf(buf, sizeof(buf), "%s%02ld:%02ld", west < 0 ? "-" : "+", labs(west) / 3600, labs(west) / 60 % 60);
        return std::string(buf);
    };
    const std::string zone =
        "WIN" + posix(winterEast) + "SUM" + posix(summerEast) + ",0/0," + std::to_string(local.tm_yday) + "/2";
    ScopedTimeZone tz(zone);
    const int today = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    ASSERT_EQ(GetCurrentDateInt(0), today) << zone;
    EXPECT_EQ(GetCurrentDateInt(1), nextDay(today)) << zone;
}

// ------------------------------------------------------------------ strings

TEST(CommonStrings, Split) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        { "a,,b,", { "a", "", "b" } }, { ",a", { "", "a" } }, { "", {} }, { ",", { "" } }, { "abc", { "abc" } },
    };
    for (const auto& [text, pieces] : cases) {
        EXPECT_EQ(split(text, ','), pieces) << text;
    }
    std::vector<std::string> appended{ "x" };
    split("y;z", ';', appended);
    EXPECT_EQ(appended, (std::vector<std::string>{ "x", "y", "z" }));
}

TEST(CommonStrings, SplitWithQuotes) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        { "a,\"b,c\",'d'", { "a", "b,c", "d" } },
        { "", { "" } },
        { "a,", { "a", "" } },
        { "\"\",x", { "\"\"", "x" } },
        { "'a\",b", { "'a\"", "b" } }, // both kinds flip one flag
        { "\"ab',c", { "\"ab'", "c" } },
    };
    for (const auto& [text, pieces] : cases) {
        EXPECT_EQ(splitWithQuotes(text, ','), pieces) << text;
    }
}

// replaceAll resumes after each replacement; ReplaceString scans again from
// the start until nothing changes, except where the replacement contains the
// searched text. An empty search text changes nothing.
TEST(CommonStrings, ReplaceAllResumesReplaceStringRescans) {
    using Replace = void (*)(std::string&, const std::string&, const std::string&);
    struct Case {
        Replace replace;
        const char* text;
        const char* from;
        const char* to;
        const char* want;
    };
    const Case cases[] = {
        { replaceAll, "aabb", "ab", "a", "aab" },    { ReplaceString, "aabb", "ab", "a", "aa" },
        { ReplaceString, "xaaabbb", "ab", "", "x" }, { ReplaceString, "a-b-c", "-", "--", "a--b--c" },
        { ReplaceString, "aba", "a", "a", "aba" },   { ReplaceString, "abc", "", "x", "abc" },
        { replaceAll, "abc", "", "x", "abc" },
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        c.replace(text, c.from, c.to);
        EXPECT_EQ(text, c.want) << (c.replace == replaceAll ? "replaceAll(" : "ReplaceString(") << c.text << ", "
                                << c.from << ", " << c.to << ")";
    }
}

// Text from outside is written as one line of plain text: nothing in it
// ends the line, writes a line of its own or steers a terminal. In the log
// a backslash is escaped too, so an escaped line end is never taken for a
// typed one, and beyond the limit the escaped text is cut, never within an
// escape or a character, and marked; an answer keeps its backslashes (JSON
// answers carry their own). A warning, which only JSON carries, escapes
// nothing but broken UTF-8 and is bounded as the log is.
TEST(CommonStrings, EscapedTextIsOneLineOfPlainText) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        std::string escaped; // EscapeText
        std::string answer;  // EscapeAnswer
        std::string json;    // EscapeBrokenUtf8
    } cases[] = {
        { "plain", "Show 1", 200, "Show 1", "Show 1", "Show 1" },
        { "newline", "x\n2026-01-01 00:00:00.000 (1) [General] FORGED", 200,
          "x\\n2026-01-01 00:00:00.000 (1) [General] FORGED", "x\\n2026-01-01 00:00:00.000 (1) [General] FORGED",
          "x\n2026-01-01 00:00:00.000 (1) [General] FORGED" },
        { "carriage return and tab", "a\rb\tc", 200, "a\\rb\\tc", "a\\rb\\tc", "a\rb\tc" },
        { "other C0 controls", std::string("\x1b[2J\x00z", 6), 200, "\\x1b[2J\\x00z", "\\x1b[2J\\x00z",
          std::string("\x1b[2J\x00z", 6) },
        { "DEL", "a\x7f", 200, "a\\x7f", "a\\x7f", "a\x7f" },
        { "C1 control",
          "a\xc2\x9b"
          "2J",
          200, "a\\u009b2J", "a\\u009b2J",
          "a\xc2\x9b"
          "2J" },
        { "bytes that are no UTF-8", "\xff\xc3(\xed\xa0\x80\xc0\xaf", 200, "\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf",
          "\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf", "\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf" },
        { "valid UTF-8", "No\xc3\xabl \xe2\x9c\xa8 \xf0\x9f\x8e\x84", 200, "No\xc3\xabl \xe2\x9c\xa8 \xf0\x9f\x8e\x84",
          "No\xc3\xabl \xe2\x9c\xa8 \xf0\x9f\x8e\x84", "No\xc3\xabl \xe2\x9c\xa8 \xf0\x9f\x8e\x84" },
        { "backslash", "C:\\show\\n.vseq", 200, "C:\\\\show\\\\n.vseq", "C:\\show\\n.vseq", "C:\\show\\n.vseq" },
        { "typed and escaped line end", "a\\nb\nc", 200, "a\\\\nb\\nc", "a\\nb\\nc", "a\\nb\nc" },
        { "long text", std::string(65536, 'n'), 200, std::string(200, 'n') + "... (65536 bytes)",
          std::string(65536, 'n'), std::string(200, 'n') + "... (65536 bytes)" },
        { "cut keeps whole characters", "\xc3\xab\xc3\xab\n", 3, "\xc3\xab... (5 bytes)", "\xc3\xab\xc3\xab\\n",
          "\xc3\xab... (5 bytes)" },
        { "escapes fit the limit", "a\nc", 4, "a\\nc", "a\\nc", "a\nc" },
        { "the limit bounds the escaped text", "a\nc", 2, "a... (3 bytes)", "a\\nc", "a\n... (3 bytes)" },
        { "cut keeps whole escapes", std::string(3, '\xff'), 9, "\\xff\\xff... (3 bytes)", "\\xff\\xff\\xff",
          "\\xff\\xff... (3 bytes)" },
        { "cut keeps whole C1 escapes", "\xc2\x9b\xc2\x9b", 11, "\\u009b... (4 bytes)", "\\u009b\\u009b",
          "\xc2\x9b\xc2\x9b" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeText(c.text, c.limit), c.escaped) << c.name;
        EXPECT_EQ(EscapeAnswer(c.text), c.answer) << c.name;
        EXPECT_EQ(EscapeBrokenUtf8(c.text, c.limit), c.json) << c.name;
    }
}

// A message keeps its own final line end; any other is escaped, and the
// bound applies to what is written.
TEST(CommonStrings, EscapedMessageKeepsItsOwnLineEnd) {
    EXPECT_EQ(EscapeMessage("Found cape a\nb\x1b[2J\n"), "Found cape a\\nb\\x1b[2J\n");
    EXPECT_EQ(EscapeMessage("no line end\r"), "no line end\\r");
    EXPECT_EQ(EscapeMessage("\n"), "\n");
    EXPECT_EQ(EscapeMessage(std::string(10, '\x1b') + "\n", 16), "\\x1b\\x1b\\x1b\\x1b... (10 bytes)\n");
}

// An excerpt only bounds a text: no name or path the file system allows
// is cut, a larger text is cut and marked, and nothing is escaped (that is
// done where the text is written).
TEST(CommonStrings, ExcerptsCutOnlyBeyondTheLongestPath) {
    const std::string name(255, 'L');
    const std::string path = "/" + std::string(kLongestPath - 1, 'p');
    EXPECT_EQ(LogExcerpt(name), name);
    EXPECT_EQ(LogExcerpt(path), path);
    EXPECT_EQ(LogExcerpt(path + "x"), path + "... (4097 bytes)");
    EXPECT_EQ(LogExcerpt(std::string(100000, 'b')), std::string(kLongestPath, 'b') + "... (100000 bytes)");
    EXPECT_EQ(LogExcerpt("a\nb\\c"), "a\nb\\c");
    EXPECT_EQ(LogExcerpt("\xc3\xab\xc3\xab", 3), "\xc3\xab... (4 bytes)");
}

TEST(CommonStrings, SmallHelpers) {
    std::string t = " \t padded \n";
    TrimWhiteSpace(t);
    EXPECT_EQ(t, "padded");
    std::string blank = " \n ";
    TrimWhiteSpace(blank);
    EXPECT_EQ(blank, "");

    EXPECT_TRUE(startsWith("playlist", "play"));
    EXPECT_TRUE(startsWith("playlist", ""));
    EXPECT_FALSE(startsWith("pl", "play"));
    EXPECT_TRUE(endsWith("show.vseq", ".vseq"));
    EXPECT_TRUE(endsWith("x", ""));
    EXPECT_FALSE(endsWith("eq", ".vseq"));
    EXPECT_TRUE(contains("abc", "b"));
    EXPECT_TRUE(contains("abc", ""));
    EXPECT_FALSE(contains("abc", "d"));

    std::string u = "MiXed1";
    toUpper(u);
    EXPECT_EQ(u, "MIXED1");
    toLower(u);
    EXPECT_EQ(u, "mixed1");
    EXPECT_EQ(toUpperCopy("ab"), "AB");
    EXPECT_EQ(toLowerCopy("AB"), "ab");
}

TEST(CommonStrings, HexDigitValues) {
    const struct {
        char c;
        int value;
    } cases[] = { { '0', 0 },  { '9', 9 },  { 'a', 10 }, { 'f', 15 },  { 'A', 10 },
                  { 'F', 15 }, { 'g', -1 }, { 'G', -1 }, { '/', -1 },  { ':', -1 },
                  { '@', -1 }, { '`', -1 }, { ' ', -1 }, { '\0', -1 }, { char(0xC3), -1 } };
    for (const auto& t : cases) {
        EXPECT_EQ(HexDigitValue(t.c), t.value) << int(static_cast<unsigned char>(t.c));
    }
}

// ------------------------------------------------------------------ JSON

TEST(CommonJson, ParsesCommentsAndRejectsGarbage) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString("// line\n{ /* block */ \"a\": 1 }", v));
    EXPECT_EQ(v["a"].asInt(), 1);

    LogCapture log;
    EXPECT_FALSE(LoadJsonFromString("{\"a\":", v));
    EXPECT_TRUE(v.isNull());
    EXPECT_NE(log.text().find("Error parsing JSON string in LoadJsonFromString(): '{\"a\":'\n"), std::string::npos);
    EXPECT_TRUE(LoadJsonFromString("nope").isNull());
    // Deep nesting is refused, not a crash.
    EXPECT_FALSE(LoadJsonFromString(std::string(100000, '['), v));
}

// A malformed body of any size leaves one error line, cut after the
// longest path.
TEST(CommonJson, ALargeMalformedTextIsLoggedCut) {
    LogCapture log;
    Json::Value v;
    EXPECT_FALSE(LoadJsonFromString("{\"a\": " + std::string(100000, 'x'), v));
    const std::string text = log.text();
    const size_t at = text.find("Error parsing JSON string in LoadJsonFromString(): '{\"a\": xxx");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 300);
    const size_t end = text.find('\n', at);
    EXPECT_LT(end - at, kLongestPath + 512) << "the line holds the start of the text only";
    EXPECT_NE(text.find("(100006 bytes)'", at), std::string::npos);
}

// A text that is no JSON says where: the place of the first syntax error
// and the parser's reason, ready for a warning that names the file.
TEST(CommonJson, SyntaxErrorsCarryTheirPlace) {
    struct Case {
        const char* text;
        int line;
        int column;
        const char* reason;
    } cases[] = {
        { "[{\"enabled\": true, \"pin\": \"IN-1\",", 1, 34, "Missing '}' or object member name" },
        { "{\n  \"a\": 1\n  \"b\": 2\n}", 3, 3, "Missing ',' or '}' in object declaration" },
        { "[\n\t{\"x\": tru}\n]", 2, 8, "Syntax error: value, object or array expected." },
        { "", 1, 1, "Syntax error: value, object or array expected." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        const JsonLoad load = ParseJson(c.text);
        EXPECT_FALSE(load.ok);
        EXPECT_TRUE(load.value.isNull());
        EXPECT_EQ(load.line, c.line);
        EXPECT_EQ(load.column, c.column);
        EXPECT_EQ(load.error, c.reason);
        const std::string place = "at line " + std::to_string(c.line) + ", column " + std::to_string(c.column);
        EXPECT_EQ(load.Describe("gpio.json"), "gpio.json is not valid JSON " + place + ": " + c.reason);
        EXPECT_NE(log.text().find("JSON syntax error " + place + ": " + c.reason + "\n"), std::string::npos)
            << log.text();
    }
    // Too deep to parse: a reason without a place.
    const JsonLoad deep = ParseJson(std::string(100000, '['));
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.line, 0);
    EXPECT_EQ(deep.Describe("x.json").rfind("x.json is not valid JSON: ", 0), 0u) << deep.Describe("x.json");

    zuvtest::TempDir dir;
    zuvtest::writeFile(dir.file("good.json"), "{\"a\": [1]}");
    const JsonLoad good = ReadJsonFile(dir.file("good.json"));
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.value["a"][0].asInt(), 1);
    const JsonLoad missing = ReadJsonFile(dir.file("none.json"));
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.missing);
    EXPECT_EQ(missing.Describe("none.json"), "none.json does not exist");
}

TEST(CommonJson, FileRoundTrip) {
    zuvtest::TempDir dir;
    Json::Value v;
    v["name"] = "show";
    v["list"].append(1);
    ASSERT_TRUE(SaveJsonToFile(v, dir.file("a.json")));
    EXPECT_EQ(zuvtest::readFile(dir.file("a.json")), "{\n\t\"list\" : \n\t[\n\t\t1\n\t],\n\t\"name\" : \"show\"\n}");
    EXPECT_EQ(fileMode(dir.file("a.json")), 0664u);
    EXPECT_EQ(LoadJsonFromFile(dir.file("a.json")), v);

    ASSERT_TRUE(SaveJsonToFile(v, dir.file("b.json").c_str(), ""));
    EXPECT_EQ(zuvtest::readFile(dir.file("b.json")), "{\"list\":[1],\"name\":\"show\"}");
    std::string text;
    EXPECT_TRUE(SaveJsonToString(v, text, ""));
    EXPECT_EQ(text, "{\"list\":[1],\"name\":\"show\"}");

    LogCapture log;
    Json::Value missing;
    EXPECT_FALSE(LoadJsonFromFile(dir.file("none.json"), missing));
    EXPECT_NE(log.text().find("JSON File " + dir.file("none.json") + " does not exist\n"), std::string::npos);
}

TEST(CommonJson, MergeIsRecursiveForObjects) {
    Json::Value dst = LoadJsonFromString(R"({"a":1,"o":{"x":1,"y":2},"l":[1,2],"keep":true})");
    const Json::Value src = LoadJsonFromString(R"({"a":2,"o":{"y":3,"z":4},"l":[3],"new":"n"})");
    MergeJsonValues(dst, src);
    EXPECT_EQ(dst, LoadJsonFromString(R"({"a":2,"o":{"x":1,"y":3,"z":4},"l":[3],"keep":true,"new":"n"})"));

    Json::Value array(Json::arrayValue);
    MergeJsonValues(array, src);
    EXPECT_EQ(array.size(), 0u);
}

// ------------------------------------------------------------------ process

TEST(CommonProcess, LongThreadNamesAreCut) {
    std::string seen;
    std::thread t([&] {
        SetThreadName("ZUV-AVeryLongThreadName");
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seen = name;
    });
    t.join();
    EXPECT_EQ(seen, "ZUV-AVeryLongTh");
}

TEST(CommonProcess, ShutdownHookCallsLatestHandler) {
    ShutdownZUVD(true); // none registered: nothing happens
    int calls = 0;
    bool restart = false;
    RegisterShutdownHandler([&](bool r) { ++calls; });
    RegisterShutdownHandler([&](bool r) { restart = r; });
    ShutdownZUVD(true);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(restart);
    RegisterShutdownHandler(nullptr);
}

TEST(CommonProcess, CloseOpenFilesClosesInheritedDescriptors) {
    zuvtest::TempDir dir;
    zuvtest::writeFile(dir.file("f"), "x");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(dir.file("f").c_str(), O_RDONLY);
        int high = dup2(fd, 200);
        CloseOpenFiles();
        const bool closed = fcntl(fd, F_GETFD) == -1 && fcntl(high, F_GETFD) == -1;
        const bool stdKept = fcntl(1, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1;
        _exit(closed && stdKept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ------------------------------------------------------------------ hex dump

class HexDumpTest : public ::testing::Test {
protected:
    void SetUp() override { ZUVLogger::INSTANCE.SetAllLevel(LOG_INFO); }
    // The message parts of the logged lines.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : split(log.text(), '\n')) {
            const size_t pos = line.find(": ", line.find("] "));
            out.push_back(line.substr(pos + 2));
        }
        return out;
    }
    LogCapture log;
};

TEST_F(HexDumpTest, FullAndPartialRows) {
    unsigned char data[20];
    for (int i = 0; i < 20; ++i) {
        data[i] = (unsigned char)('A' + i);
    }
    data[1] = '%';
    data[2] = '\\';
    data[3] = 0x01;
    data[4] = ' ';
    HexDump("frame", data, 20, VB_CHANNELOUT, 16);
    const std::vector<std::string> lines = messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "frame: (20 bytes)");
    EXPECT_EQ(lines[1], "000000: 41 25 5c 01 20 46 47 48 49 4a 4b 4c 4d 4e 4f 50    A... FGHIJKLMNOP");
    EXPECT_EQ(lines[2], "000010: 51 52 53 54 " + std::string(12 * 3, ' ') + "   QRST");
}

TEST_F(HexDumpTest, DegenerateSizes) {
    const unsigned char data[4] = { 1, 2, 3, 4 };
    HexDump("", data, 4, VB_GENERAL, 0);
    HexDump("", data, 0, VB_GENERAL, 16);
    EXPECT_EQ(log.text(), "");
    HexDump("empty", data, 0, VB_GENERAL, 16);
    EXPECT_EQ(messages(), std::vector<std::string>{ "empty: (0 bytes)" });
}

} // namespace
