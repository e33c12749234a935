/*
 * Drives the process-wide logger through its macros, _LogWrite and the level setters, then reads
 * back what reached the log file or the standard streams. Levels and destination are shared by the
 * whole process, so the fixture sets both before a test and resets them after it, and the plain
 * tests that change the destination end by resetting it themselves. Tests of the line format take
 * lines apart with parseLine; the others search the text for pieces. One test also uses up the
 * descriptors and another logs from several threads while the destination changes.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SystemHandles.h"
#include "common.h"
#include "support/ScopedState.h"
#include "support/TestSupport.h"
#include "version.h"

namespace {

// Splits a log line into facility, place and message, checking the date,
// time and thread id in front of them.
bool parseLine(const std::string& line, std::string& facility, std::string& place, std::string& message) {
    int y, mo, d, h, mi, s, ms, used = 0;
    unsigned long long tid;
    char fac[32];
    // The nine conversions end with the facility; %n is not counted in the result, so used staying
    // 0 is the sign that the "]" after the facility did not match. The fixed positions are checked
    // as well because %4d and its like also accept fewer digits.
    if (sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d (%llu) [%31[^]]] %n", &y, &mo, &d, &h, &mi, &s, &ms, &tid,
               fac, &used) != 9 ||
        used == 0 || line[4] != '-' || line[19] != '.' || line[23] != ' ') {
        return false;
    }
    // The place ends at the first ": ", since the colon before its line number has no blank after
    // it: "a.cpp:7: x: y" gives "a.cpp:7" and "x: y".
    const std::string rest = line.substr(used);
    const size_t colon = rest.find(": ");
    if (colon == std::string::npos) {
        return false;
    }
    facility = fac;
    place = rest.substr(0, colon);
    message = rest.substr(colon + 2);
    return true;
}

// Compared as text with the logger's own level string, so the order of the names matters as much
// as the names.
const char* kAllInfo = "info:General,ChannelOut,ChannelData,Command,E131Bridge,Effect,MediaOut,Playlist,Schedule,"
                       "Sequence,Settings,Control,Sync,Plugin,GPIO,HTTP";

// Every test logs into a file of its own and leaves the logger as it found it.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZUVLogger::INSTANCE.SetAllLevel(LOG_INFO);
        SetLogFile(logPath, false);
    }
    void TearDown() override {
        ZUVLogger::INSTANCE.SetAllLevel(LOG_INFO);
        SetLogFile("", true);
    }
    std::string logged() const { return zuvtest::readFile(logPath); }

    // Has to stay declared before logPath, whose initializer calls it; members are initialized in
    // the order of declaration.
    zuvtest::TempDir dir;
    std::string logPath = dir.file("zuvd.log");
};

TEST_F(LogTest, LineHasTimeThreadFacilityPlaceAndMessage) {
    // The call and the line that takes __LINE__ must stay next to each other, with nothing put
    // between them, because the expected place is worked out as one line above.
    LogInfo(VB_PLAYLIST, "hello %d\n", 5);
    const int line = __LINE__ - 1;
    std::string facility, place, message;
    ASSERT_TRUE(parseLine(logged(), facility, place, message)) << logged();
    EXPECT_EQ(facility, "Playlist");
    EXPECT_TRUE(endsWith(place, "LogTest.cpp:" + std::to_string(line))) << place;
    EXPECT_EQ(message, "hello 5\n");
}

TEST_F(LogTest, PercentSignsInNamesAndArgumentsAreNotConversions) {
    // Used as part of a format, this file name would make %s and %n look for arguments that were
    // not passed; it has to come out as written, and so does the argument.
    _LogWrite("odd%s%n.cpp", 7, LOG_INFO, VB_GENERAL, "value %s\n", "100%d%s");
    // The std::string form takes a finished text, so its "%s" is not a conversion either.
    _LogWrite("plain.cpp", 8, LOG_INFO, VB_GENERAL, std::string("text 50%s\n"));
    const std::string out = logged();
    EXPECT_NE(out.find("[General] odd%s%n.cpp:7: value 100%d%s\n"), std::string::npos) << out;
    EXPECT_NE(out.find("plain.cpp:8: text 50%s\n"), std::string::npos) << out;
}

TEST_F(LogTest, SuppressedCallFormatsNothingAndLeavesDestinationAlone) {
    ZUVLogger::INSTANCE.SetLevel("Playlist", LOG_WARN);
    int evaluated = 0;
    // The increment shows whether the arguments are evaluated: the level has to be tested before
    // them, so a suppressed call costs no work and has no side effects.
    LogInfo(VB_PLAYLIST, "%d\n", ++evaluated);
    LogDebug(VB_PLAYLIST, "%d\n", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    // Choosing a destination does not create the file; it would appear with the first line
    // written.
    EXPECT_FALSE(FileExists(logPath));
    EXPECT_FALSE(WillLog(LOG_INFO, VB_PLAYLIST));
    EXPECT_TRUE(WillLog(LOG_WARN, VB_PLAYLIST));
    EXPECT_TRUE(WillLog(LOG_INFO, VB_GENERAL));
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
    const std::string big(10000, 'x');
    // The bar marks the end of the text, so a message cut anywhere before it is not found.
    LogInfo(VB_GENERAL, "%s|\n", big.c_str());
    EXPECT_NE(logged().find(big + "|\n"), std::string::npos);
}

// Whatever a message quotes (a name from a request, a file, a file name)
// stays inside its line at every level: only the message's own line end
// ends it; control bytes, the backslash and broken UTF-8 are escaped; the
// longest name and path the file system allows are written whole, and a
// larger text is cut at the same bound at every level, a bound on what is
// written, escapes included.
TEST_F(LogTest, QuotedTextStaysInsideItsLineAtEveryLevel) {
    // With every level let through, each call below gives a line and the count can be exact.
    ZUVLogger::INSTANCE.SetAllLevel(LOG_EXCESS);
    // Has the shape of a real line start, so a line break let through would yield a second line
    // that parseLine accepts.
    const std::string stamp = "2026-01-01 00:00:00.000 (1) [General] ";
    const std::string name(255, 'L');
    const std::string path = "/" + std::string(kLongestPath - 1, 'p');
    const std::string huge(100000, 'h');
    std::string escapes; // as many as the line holds
    // Grows by whole escapes of four characters, so the expected text does not stop in the middle
    // of one.
    while (escapes.size() < kLongestLine) {
        escapes += "\\x1b";
    }
    const struct {
        const char* what;
        std::string text;
        std::string written;
    } cases[] = {
        { "newline", "x\n" + stamp + "FORGED", "x\\n" + stamp + "FORGED" },
        { "carriage return", "x\r" + stamp + "FORGED", "x\\r" + stamp + "FORGED" },
        { "escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07" },
        { "NUL", std::string("a\0b", 3), "a\\x00b" },
        { "backslash", "typed \\n", "typed \\\\n" },
        { "broken UTF-8", "\xff\xc3(No\xc3\xabl", "\\xff\\xc3(No\xc3\xabl" },
        { "longest name", name, name },
        { "longest path", path, path },
        { "100 kB", huge, huge.substr(0, kLongestLine) + "... (100000 bytes)" },
        { "16,000 escapes", std::string(16000, '\x1b'), escapes + "... (16000 bytes)" },
    };
    size_t expectedLines = 0;
    for (const auto& c : cases) {
        for (int level = LOG_ERR; level <= LOG_EXCESS; ++level) {
            _LogWrite("quote.cpp", level, level, VB_PLAYLIST, c.text + "\n");
            ++expectedLines;
            // A C string ends at its first NUL, so "%s" would write only "a" of "a\0b"; that text
            // goes through the std::string form alone. Nine texts written twice and one written
            // once make 19 lines a level.
            if (c.text.find('\0') == std::string::npos) {
                _LogWrite("quote.cpp", level, level, VB_PLAYLIST, "%s\n", c.text.c_str());
                ++expectedLines;
            }
        }
    }
    const std::string out = logged();
    const std::vector<std::string> lines = split(out, '\n');
    ASSERT_EQ(lines.size(), expectedLines) << "one line a call, ended by the message's own line end";
    EXPECT_EQ(out.back(), '\n');
    size_t at = 0;
    // Walks cases, levels and forms in the order they were written, so that at meets the line of
    // the same call; a change to the writing loops has to be made here too.
    for (const auto& c : cases) {
        for (int level = LOG_ERR; level <= LOG_EXCESS; ++level) {
            for (int form = c.text.find('\0') == std::string::npos ? 2 : 1; form > 0; --form, ++at) {
                SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(level));
                std::string facility, place, message;
                ASSERT_TRUE(parseLine(lines[at], facility, place, message)) << lines[at].substr(0, 200);
                EXPECT_EQ(place, "quote.cpp:" + std::to_string(level));
                // As a plain condition, a failure prints 200 characters at most, where EXPECT_EQ
                // would print both texts, some as long as a full line.
                EXPECT_TRUE(message == c.written) << message.substr(0, 200);
            }
        }
    }
}

TEST(LogDestination, StandardStreamsAndCopyFlag) {
    struct Case {
        const char* destination;
        bool copy;
        int onStdout;
        int onStderr;
    } cases[] = {
        { "stderr", true, 1, 1 },  { "stderr", false, 0, 1 }, { "stdout", true, 1, 0 },
        { "stdout", false, 1, 0 }, { "", true, 1, 0 },        { "", false, 0, 0 },
    };
    auto count = [](const std::string& text) {
        size_t n = 0;
        // Moving on by one character after a match keeps find from returning the same place again.
        for (size_t pos = 0; (pos = text.find("marker-line", pos)) != std::string::npos; ++pos) {
            ++n;
        }
        return (int)n;
    };
    for (const auto& c : cases) {
        SetLogFile(c.destination, c.copy);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        LogInfo(VB_GENERAL, "marker-line\n");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(out), c.onStdout) << c.destination << " copy " << c.copy;
        EXPECT_EQ(count(err), c.onStderr) << c.destination << " copy " << c.copy;
    }
    SetLogFile("", true);
}

TEST(LogDestination, UnopenableFileFallsBackToStandardError) {
    zuvtest::TempDir dir;
    // The folder "missing" is not made, so the file cannot be opened. The copy is asked for, yet
    // the line is expected on standard error only.
    SetLogFile(dir.file("missing/zuvd.log"), true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LogInfo(VB_GENERAL, "lost line\n");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    SetLogFile("", true);
    // rfind from position 0 matches only at the very start, so the notice has to come before the
    // line itself.
    EXPECT_EQ(err.rfind("Error: Unable to open log file for writing!\n", 0), 0u) << err;
    EXPECT_NE(err.find("lost line\n"), std::string::npos);
    EXPECT_EQ(out, "");
}

// The process has used every descriptor its limit allows (the line may say
// just that): the log file, opened for each line, still takes its lines,
// while they last and after.
TEST_F(LogTest, LinesReachTheFileWhenTheProcessIsOutOfDescriptors) {
    // The count includes the descriptor the iterator itself holds while it reads the folder, so it
    // can be one higher than what stays open; the limit leaves about 16 to use up.
    const auto open =
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    zuvtest::ScopedDescriptorLimit limit((rlim_t)open + 16);
    ASSERT_TRUE(limit.ok());
    std::vector<FileDescriptor> taken;
    for (;;) {
        FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            ASSERT_EQ(errno, EMFILE);
            break;
        }
        // Keeping each descriptor in the vector holds it open, which is what makes the loop reach
        // EMFILE; clearing the vector gives them back for the last line.
        taken.push_back(std::move(fd));
    }
    LogErr(VB_GENERAL, "out of descriptors\n");
    LogErr(VB_GENERAL, "still out of descriptors\n");
    taken.clear();
    LogErr(VB_GENERAL, "descriptors again\n");
    const std::string text = logged();
    for (const char* line : { "out of descriptors\n", "still out of descriptors\n", "descriptors again\n" }) {
        // The ": " before the text ties it to the start of a message; without it "out of
        // descriptors" would also be found inside "still out of descriptors".
        EXPECT_NE(text.find(std::string(": ") + line), std::string::npos) << line << text;
    }
}

TEST(LogDestination, LoggingToFileOnlyForPaths) {
    const std::pair<const char*, bool> cases[] = {
        { "", false }, { "stderr", false }, { "stdout", false }, { "/tmp/x.log", true }
    };
    for (const auto& [destination, expected] : cases) {
        SetLogFile(destination, false);
        EXPECT_EQ(loggingToFile(), expected) << destination;
    }
    SetLogFile("", true);
}

TEST(LogLevels, LevelTexts) {
    // 0 and 6 lie just outside the named levels 1 to 5.
    const std::pair<int, const char*> cases[] = { { 0, "unknown" }, { 1, "error" },  { 2, "warn" },   { 3, "info" },
                                                  { 4, "debug" },   { 5, "excess" }, { 6, "unknown" } };
    for (const auto& [level, text] : cases) {
        EXPECT_EQ(LogLevelToString(level), text);
    }
}

TEST_F(LogTest, SetLevelByNameAndText) {
    // The name is accepted with "LogLevel_" in front of it as well as bare.
    EXPECT_TRUE(ZUVLogger::INSTANCE.SetLevel("LogLevel_Playlist", "debug"));
    EXPECT_EQ(VB_PLAYLIST.level, LOG_DEBUG);
    EXPECT_TRUE(ZUVLogger::INSTANCE.SetLevel("Sync", "excess"));
    EXPECT_EQ(VB_SYNC.level, LOG_EXCESS);

    EXPECT_FALSE(ZUVLogger::INSTANCE.SetLevel("playlist", "error")); // names are case-sensitive
    EXPECT_FALSE(ZUVLogger::INSTANCE.SetLevel("Playlist", "Debug"));
    EXPECT_FALSE(ZUVLogger::INSTANCE.SetLevel(nullptr, "debug"));
    EXPECT_FALSE(ZUVLogger::INSTANCE.SetLevel("Playlist", nullptr));
    // Still the level set at the top: a refused name or level text changes nothing.
    EXPECT_EQ(VB_PLAYLIST.level, LOG_DEBUG);

    const std::string out = logged();
    EXPECT_NE(out.find("Invalid name for LoggerInstance: playlist\n"), std::string::npos);
    EXPECT_NE(out.find("Invalid name for LogLevel: Debug\n"), std::string::npos);
    // Only the start is compared, up to where the name would be printed, which is null in that
    // call.
    EXPECT_NE(out.find("Log level (debug) and name ("), std::string::npos);
}

TEST_F(LogTest, LevelStringGroupsAdjacentFacilities) {
    EXPECT_EQ(ZUVLogger::INSTANCE.GetLogLevelString(), kAllInfo);
    // Groups follow the order of the facilities and not the level: Sync in the middle splits the
    // info list, and Plugin, GPIO and HTTP get a second info clause after it.
    ZUVLogger::INSTANCE.SetLevel("Sync", LOG_DEBUG);
    const std::string expected = "info:General,ChannelOut,ChannelData,Command,E131Bridge,Effect,MediaOut,Playlist,"
                                 "Schedule,Sequence,Settings,Control;debug:Sync;info:Plugin,GPIO,HTTP";
    EXPECT_EQ(ZUVLogger::INSTANCE.GetLogLevelString(), expected);

    // The string is read back to the same levels.
    ZUVLogger::INSTANCE.SetAllLevel(LOG_ERR);
    EXPECT_TRUE(SetLogLevelComplex(expected));
    EXPECT_EQ(ZUVLogger::INSTANCE.GetLogLevelString(), expected);
}

TEST_F(LogTest, MinimumLogLevelIsTheMostVerbose) {
    EXPECT_EQ(ZUVLogger::INSTANCE.MinimumLogLevel(), LOG_INFO);
    // One facility at a more verbose level is enough to raise the result for the whole logger.
    ZUVLogger::INSTANCE.SetLevel("HTTP", LOG_EXCESS);
    EXPECT_EQ(ZUVLogger::INSTANCE.MinimumLogLevel(), LOG_EXCESS);
    ZUVLogger::INSTANCE.SetAllLevel(LOG_ERR);
    EXPECT_EQ(ZUVLogger::INSTANCE.MinimumLogLevel(), LOG_ERR);
}

TEST_F(LogTest, ClauseListSetsValidNamesAndReportsOthers) {
    ZUVLogger::INSTANCE.SetLevel("General", LOG_ERR);
    ZUVLogger::INSTANCE.SetLevel("Settings", LOG_WARN); // keep the logger's own warnings visible
    // One known name is enough for success: Nothing is reported in the log while Sync and General
    // are still set.
    EXPECT_TRUE(SetLogLevelComplex("excess:Sync,Nothing;info:General"));
    EXPECT_EQ(VB_SYNC.level, LOG_EXCESS);
    EXPECT_EQ(VB_GENERAL.level, LOG_INFO);
    EXPECT_NE(logged().find("Invalid name for LoggerInstance: Nothing\n"), std::string::npos);

    EXPECT_TRUE(SetLogLevelComplex("debug:Playlist;"));
    EXPECT_EQ(VB_PLAYLIST.level, LOG_DEBUG);

    EXPECT_FALSE(SetLogLevelComplex(""));
    EXPECT_FALSE(SetLogLevelComplex("loud:Playlist"));
    // No name in this list is known, so the call fails.
    EXPECT_FALSE(SetLogLevelComplex("debug:Nobody;;"));
    EXPECT_NE(logged().find("Invalid Log Level Token: \n"), std::string::npos);
    EXPECT_EQ(VB_PLAYLIST.level, LOG_DEBUG);
}

TEST_F(LogTest, SingleWordSetsEveryFacility) {
    struct Case {
        const char* text;
        bool ok;
        int level;
    } cases[] = {
        { "debug", true, LOG_DEBUG }, { "excess", true, LOG_INFO }, // the one-word form never enables excess
        { "warn", true, LOG_WARN },   { "error", true, LOG_ERR },   { "loud", false, LOG_ERR },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetLogLevelComplex(c.text), c.ok) << c.text;
        for (auto* facility : ZUVLogger::INSTANCE.instances) {
            EXPECT_EQ(facility->level, c.level) << c.text << " " << facility->name;
        }
    }
    EXPECT_EQ(ZUVLogger::INSTANCE.instances.size(), 16u);
}

TEST_F(LogTest, VersionBannerAtErrorLevel) {
    // At the strictest level the banner still has to appear, as four lines.
    ZUVLogger::INSTANCE.SetAllLevel(LOG_ERR);
    logVersionInfo();
    const std::string out = logged();
    const std::string rule(41, '=');
    EXPECT_NE(out.find(": " + rule + "\n"), std::string::npos);
    EXPECT_NE(out.find(std::string(": ZUV ") + getZUVVersion() + "\n"), std::string::npos);
    EXPECT_NE(out.find(std::string(": Branch: ") + getZUVBranch() + "\n"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
}

// Lines stay whole while other threads log and change levels and destination.
TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
    const std::string second = dir.file("second.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The number is captured by value, since the loop changes t while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                LogInfo(VB_CHANNELOUT, "thread %d line %d end\n", t, i);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            // Odd rounds send the lines to the second file and even rounds back to the first, so
            // the writers' lines can land in either. The level changes touch Sync only, which
            // leaves the ChannelOut lines unaffected.
            SetLogFile(i % 2 ? second : logPath, false);
            ZUVLogger::INSTANCE.SetLevel("Sync", i % 2 ? LOG_DEBUG : LOG_INFO);
        }
        SetLogFile(logPath, false);
    });
    for (auto& t : threads) {
        t.join();
    }
    int lines = 0;
    for (const auto& path : { logPath, second }) {
        for (const auto& l : split(zuvtest::readFile(path), '\n')) {
            std::string facility, place, message;
            int t = -1, i = -1;
            // Room for the three characters of "end" and the terminator; a line cut short or mixed
            // with another would not give exactly this word.
            char end[4] = {};
            EXPECT_TRUE(parseLine(l, facility, place, message)) << l;
            EXPECT_EQ(facility, "ChannelOut") << l;
            EXPECT_EQ(sscanf(message.c_str(), "thread %d line %d %3s", &t, &i, end), 3) << l;
            EXPECT_STREQ(end, "end") << l;
            ++lines;
        }
    }
    // 4 threads times 200 lines: which file a line went to is left to chance, but over both files
    // none may be lost or written twice.
    EXPECT_EQ(lines, 800);
}

} // namespace
