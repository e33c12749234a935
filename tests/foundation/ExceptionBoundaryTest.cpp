/*
 * Checks both outcomes of CatchAndLog: work that throws yields false and a logged message, work
 * that returns yields true and an empty log. LogFile sends the log to a file in its own temporary
 * directory while it lives. It must therefore exist before the call under test, and its text must
 * be read before it goes out of scope.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ExceptionBoundary.h"
#include "log.h"
#include "support/TestSupport.h"

namespace {

using zuvtest::TempDir;

// The log written while the capture lives.
class LogFile {
public:
    LogFile() : m_path(m_dir.file("boundary.log")) { SetLogFile(m_path, false); }
    // Runs before the members are destroyed, so logging has left the file by the time m_dir goes.
    ~LogFile() { SetLogFile("stderr", false); }
    std::string text() const { return zuvtest::readFile(m_path); }

private:
    TempDir m_dir;
    std::string m_path;
};

TEST(CatchAndLog, LogsWhatEscapesWithItsContextAndRefusesTheWork) {
    struct Case {
        const char* name;
        void (*work)();
        const char* logged;
        const char* what;
    };
    const Case cases[] = {
        { "standard exception", [] { throw std::runtime_error("bad packet"); },
          "Callback for descriptor 7 failed: bad packet\n", "bad packet" },
        { "anything else", [] { throw 42; }, "Callback for descriptor 7 failed: unknown exception\n", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogFile log;
        // The old text shows that the call overwrites it, even with an empty string when the
        // exception carries no message.
        std::string what = "stale";
        const int fd = 7;
        EXPECT_FALSE(CatchAndLog(
            VB_GENERAL, [&] { return "Callback for descriptor " + std::to_string(fd) + " failed"; }, c.work, &what));
        const std::string text = log.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        // The caller's own file names the line, not the helper's.
        EXPECT_NE(text.find("ExceptionBoundaryTest.cpp"), std::string::npos) << text;
        EXPECT_EQ(what, c.what);
    }
}

TEST(CatchAndLog, WorkThatReturnsIsNotLoggedAndItsContextNeverMade) {
    LogFile log;
    int ran = 0;
    bool contextMade = false;
    EXPECT_TRUE(CatchAndLog(
        VB_GENERAL,
        [&] {
            contextMade = true;
            return std::string("never");
        },
        [&] { ++ran; }));
    EXPECT_TRUE(CatchAndLog(VB_GENERAL, "a plain text context", [&] { ++ran; }));
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(contextMade);
    EXPECT_EQ(log.text(), "");
}

} // namespace
