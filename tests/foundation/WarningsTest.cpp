#include "Warnings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Records every list it is told about; tests wait on it instead of sleeping.
class RecordingListener : public WarningListener {
public:
    void handleWarnings(std::list<std::string>& warnings) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lists.push_back(warnings);
        m_cv.notify_all();
    }
    // Waits until a list equal to the expected one arrives.
    bool waitFor(const std::list<std::string>& expected) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_cv.wait_for(guard, 10s, [&] {
            for (; m_seen < m_lists.size(); ++m_seen) {
                if (m_lists[m_seen] == expected) {
                    ++m_seen;
                    return true;
                }
            }
            return false;
        });
    }
    size_t calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lists.size();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::list<std::string>> m_lists;
    size_t m_seen = 0;
};

// The warnings file goes to a private installation directory.
class WarningsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_installDir = getZUVDDir();
        std::filesystem::create_directories(install.file("www"));
        setZUVDDir(install.path());
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
        WarningHolder::AddWarningListener(&listener);
        WarningHolder::StartNotifyThread();
    }
    void TearDown() override {
        WarningHolder::StopNotifyThread();
        WarningHolder::RemoveWarningListener(&listener);
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
        setZUVDDir(m_installDir);
    }
    std::string warningsFile() const { return install.file("www/warnings.json"); }
    Json::Value fileList() const { return LoadJsonFromString(zuvtest::readFile(warningsFile())); }
    static Json::Value array(std::initializer_list<const char*> texts) {
        Json::Value a(Json::arrayValue);
        for (const char* t : texts) {
            a.append(t);
        }
        return a;
    }

    zuvtest::TempDir install;
    RecordingListener listener;
    std::string m_installDir;
};

TEST_F(WarningsTest, FileFollowsAddAndRemove) {
    WarningHolder::AddWarning("b: storage is slow");
    WarningHolder::AddWarning("a: no such sequence");
    WarningHolder::AddWarning("a: no such sequence");
    ASSERT_TRUE(listener.waitFor({ "a: no such sequence", "b: storage is slow" }));
    EXPECT_EQ(fileList(), array({ "a: no such sequence", "b: storage is slow" }));
    EXPECT_EQ(zuvtest::readFile(warningsFile()), "[\n\t\"a: no such sequence\",\n\t\"b: storage is slow\"\n]");

    WarningHolder::RemoveWarning("a: no such sequence");
    WarningHolder::RemoveWarning("never added");
    ASSERT_TRUE(listener.waitFor({ "b: storage is slow" }));
    EXPECT_EQ(fileList(), array({ "b: storage is slow" }));

    WarningHolder::RemoveWarning("b: storage is slow");
    ASSERT_TRUE(listener.waitFor({}));
    EXPECT_EQ(fileList(), Json::Value(Json::arrayValue));
}

// A warning keeps the text it was given, whatever it quotes (a name from a
// request, a file, a file name): its outlets are JSON, which carries a line
// end, a control byte and a backslash itself, so only broken UTF-8, which
// JSON cannot carry, is escaped. Each warning is one JSON string, one line
// of the warnings file. The longest name and path the file system allows
// are kept whole; beyond kLongestLine bytes of what is kept, escapes
// included, a text is cut. The text it was added with removes it.
TEST_F(WarningsTest, WarningsKeepTheirTextAsJsonCarriesIt) {
    const std::string name(255, 'L');
    const std::string path = "/" + std::string(kLongestPath - 1, 'p');
    const std::string huge(100000, 'h');
    const std::string broken(16000, '\xff');
    std::string brokenKept = "i ";
    while (brokenKept.size() + 4 <= kLongestLine) {
        brokenKept += "\\xff";
    }
    const struct {
        std::string text;
        std::string kept;
    } cases[] = {
        { "a newline\n2026-01-01 00:00:00.000 (1) [General] FORGED",
          "a newline\n2026-01-01 00:00:00.000 (1) [General] FORGED" },
        { "b carriage return\rover", "b carriage return\rover" },
        { "c escape \x1b[2J", "c escape \x1b[2J" },
        { std::string("d NUL \0 inside", 14), std::string("d NUL \0 inside", 14) },
        { "e Could not load playlist Rock\\Roll", "e Could not load playlist Rock\\Roll" },
        { "f broken \xff\xc3( UTF-8", "f broken \\xff\\xc3( UTF-8" },
        { "g Could not load playlist " + path + "/" + name + ".json",
          "g Could not load playlist " + path + "/" + name + ".json" },
        { "h " + huge, "h " + huge.substr(0, kLongestLine - 2) + "... (100002 bytes)" },
        { "i " + broken, brokenKept + "... (16002 bytes)" },
    };
    std::list<std::string> kept;
    for (const auto& c : cases) {
        if (c.text[0] < 'e') {
            WarningHolder::AddWarning(c.text);
        } else {
            WarningHolder::AddWarningTimeout(c.text, 1000);
        }
        kept.push_back(c.kept);
    }
    ASSERT_TRUE(listener.waitFor(kept));
    EXPECT_EQ(WarningHolder::GetWarnings(), kept);
    const std::string written = zuvtest::readFile(warningsFile());
    EXPECT_EQ(split(written, '\n').size(), kept.size() + 2) << "a line for each warning: " << written.substr(0, 400);
    const Json::Value file = fileList();
    ASSERT_EQ(file.size(), kept.size());
    auto it = kept.begin();
    for (const auto& warning : file) {
        EXPECT_TRUE(warning.asString() == *it++) << warning.asString().substr(0, 200);
    }

    for (const auto& c : cases) {
        WarningHolder::RemoveWarning(c.text);
    }
    ASSERT_TRUE(listener.waitFor({}));
    EXPECT_EQ(WarningHolder::GetWarnings(), std::list<std::string>{});
}

// Warnings added before the thread starts are written by its first pass;
// listeners hear only of later changes.
TEST_F(WarningsTest, FirstPassWritesEarlierWarningsWithoutTellingListeners) {
    WarningHolder::StopNotifyThread();
    WarningHolder::AddWarning("early");
    std::filesystem::remove(warningsFile());
    const size_t calls = listener.calls();
    WarningHolder::StartNotifyThread();
    zuvtest::waitFor([&] { return fileList() == array({ "early" }); }, 10s);
    EXPECT_EQ(fileList(), array({ "early" }));
    EXPECT_EQ(listener.calls(), calls);

    WarningHolder::AddWarning("later");
    ASSERT_TRUE(listener.waitFor({ "early", "later" }));
    EXPECT_EQ(listener.calls(), calls + 1);
}

TEST_F(WarningsTest, ExpiredWarningsDisappear) {
    WarningHolder::AddWarning("kept");
    WarningHolder::AddWarningTimeout("brief", 0);
    ASSERT_TRUE(listener.waitFor({ "kept" }));
    EXPECT_EQ(fileList(), array({ "kept" }));

    // A later timeout replaces the permanent one, and a permanent one the timeout.
    WarningHolder::AddWarningTimeout("kept", 0);
    EXPECT_EQ(WarningHolder::GetWarnings(), std::list<std::string>{});
    WarningHolder::AddWarningTimeout("kept", 0);
    WarningHolder::AddWarning("kept");
    WarningHolder::AddWarningTimeout("later", 1000);
    EXPECT_EQ(WarningHolder::GetWarnings(), (std::list<std::string>{ "kept", "later" }));
}

// A warning that expires while nothing changes is dropped by the next reader,
// which has the thread publish the shorter list.
TEST_F(WarningsTest, ReadingDropsExpiredAndPublishesAgain) {
    using std::chrono::seconds;
    WarningHolder::AddWarning("two");
    WarningHolder::AddWarning("one");
    // Long enough for the first list to be published on a busy machine.
    WarningHolder::AddWarningTimeout("gone", 3);
    ASSERT_TRUE(listener.waitFor({ "gone", "one", "two" }));
    const size_t before = listener.calls();
    // Expiry is counted in whole seconds: reads drop it within four.
    EXPECT_TRUE(zuvtest::waitFor(
        [] {
            return WarningHolder::GetWarnings() == std::list<std::string>{ "one", "two" };
        },
        seconds(10)));
    ASSERT_TRUE(listener.waitFor({ "one", "two" }));
    EXPECT_GT(listener.calls(), before);
    EXPECT_EQ(fileList(), array({ "one", "two" }));
}

TEST_F(WarningsTest, EmptyListAndOrderlyShutdown) {
    WarningHolder::AddWarning("x");
    WarningHolder::RemoveWarning("x");
    ASSERT_TRUE(listener.waitFor({}));
    EXPECT_EQ(zuvtest::readFile(warningsFile()), "[]");
    WarningHolder::StopNotifyThread();
    WarningHolder::clearWarningsFile();
    EXPECT_FALSE(FileExists(warningsFile()));

    WarningHolder::writeWarningsFile(std::string("[\"crashed\"]"));
    EXPECT_EQ(zuvtest::readFile(warningsFile()), "[\"crashed\"]");
}

// Adding a warning never waits for a slow listener (or a slow disk).
TEST_F(WarningsTest, AddingDoesNotWaitForTheNotifier) {
    class BlockingListener : public WarningListener {
    public:
        void handleWarnings(std::list<std::string>&) override {
            std::unique_lock<std::mutex> guard(lock);
            entered = true;
            cv.notify_all();
            cv.wait(guard, [this] { return released; });
        }
        std::mutex lock;
        std::condition_variable cv;
        bool entered = false;
        bool released = false;
    } blocking;
    WarningHolder::AddWarningListener(&blocking);
    WarningHolder::AddWarning("first");
    {
        std::unique_lock<std::mutex> guard(blocking.lock);
        ASSERT_TRUE(blocking.cv.wait_for(guard, 10s, [&] { return blocking.entered; }));
    }
    auto added = std::async(std::launch::async, [] {
        WarningHolder::AddWarning("second");
        WarningHolder::RemoveWarning("first");
        return WarningHolder::GetWarnings();
    });
    const bool finished = added.wait_for(10s) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> guard(blocking.lock);
        blocking.released = true;
    }
    blocking.cv.notify_all();
    EXPECT_TRUE(finished);
    EXPECT_EQ(added.get(), std::list<std::string>{ "second" });
    ASSERT_TRUE(listener.waitFor({ "second" }));
    WarningHolder::StopNotifyThread();
    WarningHolder::RemoveWarningListener(&blocking);
}

TEST_F(WarningsTest, UnknownListenerRemovalChangesNothing) {
    RecordingListener stranger;
    WarningHolder::RemoveWarningListener(&stranger);
    WarningHolder::AddWarning("still told");
    EXPECT_TRUE(listener.waitFor({ "still told" }));
}

} // namespace
