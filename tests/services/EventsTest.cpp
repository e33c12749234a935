/*
 * Exercises the static Events bus with in-memory transports: publications, topic registrations,
 * warnings, the status thread and shutdown. RecordingHandler turns what the bus asks of it into
 * one string per call, so a test can compare a whole ordered list or wait for an entry that
 * another thread will add. Handlers, callbacks and hooks stay on the bus after a test body ends,
 * so the fixture takes them off again and resets the two frequency settings. The status thread is
 * observed from outside, by looking for its name under /proc, which ties these tests to Linux.
 */
#include "Events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <json/json.h>

#include "log.h"
#include "settings.h"
#include "support/TestSupport.h"
#include "version.h"

namespace {

// Records what the bus asks of a transport.
class RecordingHandler : public EventHandler {
public:
    // Both Publish overloads return this value after recording, so a handler built with false
    // still logs the call it fails.
    explicit RecordingHandler(bool publishResult = true) : m_result(publishResult) {}

    bool Publish(const std::string& topic, const std::string& data) override {
        record("pub " + topic + "=" + data);
        return m_result;
    }
    bool Publish(const std::string& topic, const int value) override {
        record("pub " + topic + "=" + std::to_string(value));
        return m_result;
    }
    void RegisterCallback(const std::string& topic) override { record("reg " + topic); }
    void RemoveCallback(const std::string& topic) override { record("unreg " + topic); }
    void PrepareForShutdown() override { record("shutdown"); }

    // Returns a copy made under the lock, so a test can compare it while another thread is still
    // recording.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.clear();
    }
    // The predicate scans the whole history, so an entry recorded before the wait began ends it at
    // once. Call clear() first when an older identical entry would satisfy the wait too early.
    // Returns false once the timeout passes without a match.
    bool waitFor(const std::string& call, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, timeout,
                             [&] { return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end(); });
    }

private:
    // Takes m_lock itself, so it must not be called with the lock held: std::mutex is not
    // recursive.
    void record(const std::string& c) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(c);
        m_cv.notify_all();
    }

    bool m_result;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::string> m_calls;
};

// Reads the comm file of each task of this process. A thread that exits between readdir and the
// open leaves n empty, which matches no real name, and a directory that cannot be opened gives
// false. The kernel keeps at most 15 characters of a thread name, so a longer one would not be
// found.
bool threadNamed(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(comm, n);
        found |= (n == name);
    }
    if (d) {
        closedir(d);
    }
    return found;
}

// Thread names are set by the thread itself, so give it a moment.
bool waitThreadNamed(const std::string& name, bool present) {
    // The flag picks the direction: true waits for the name to appear, false for it to go, so one
    // helper covers both the start and the end of a thread.
    return zuvtest::waitFor([&] { return threadNamed(name) == present; }, std::chrono::seconds(5),
                            std::chrono::milliseconds(2));
}

// Builds the exact payload expected from the status thread: the indented form that operator<<
// writes, plus one newline. RecordingHandler::waitFor compares whole strings, so a change in
// whitespace alone would make the wait time out.
std::string documentText(const Json::Value& v) {
    std::ostringstream out;
    out << v;
    return out.str() + "\n";
}

// A transport that remembers one message, as the MQTT client's cache does.
class LastMessageHandler : public RecordingHandler {
public:
    LastMessageHandler(std::string topic, std::string message) :
        m_topic(std::move(topic)),
        m_message(std::move(message)) {}
    // Topic and message must both match exactly, with no prefix or wildcard rule. The fields do
    // not change after construction, so no lock is needed.
    bool LastMessageIs(const std::string& topic, const std::string& message) const override {
        return topic == m_topic && message == m_message;
    }

private:
    std::string m_topic;
    std::string m_message;
};

class EventsTest : public ::testing::Test {
protected:
    // Runs while the handler member still exists, so the bus is not left with a pointer to a
    // destroyed transport. It also runs after a failed ASSERT has ended the body early. Tests that
    // removed the handler themselves, or did not add it, reach this too, so removing an unknown
    // handler has to be harmless.
    void TearDown() override {
        Events::RemoveEventHandler(&handler);
        // These are the topics the fixture's tests register. A test that uses another one must add
        // it here or remove it itself.
        for (const char* t : { "a", "b", "c", "cmd/#" }) {
            Events::RemoveCallback(t);
        }
        // Hooks may capture a test's locals by reference, so they must not stay installed for the
        // next test.
        Events::SetPlaylistStatusHook(nullptr);
        Events::SetZUVDStatusHook(nullptr);
        // The test without periodic publishing relies on both frequencies being 0, so a test that
        // raises them must not leave them raised.
        SetSetting("MQTTFrequency", "0");
        SetSetting("MQTTStatusFrequency", "0");
    }

    RecordingHandler handler;
};

} // namespace

TEST_F(EventsTest, WithoutTransportPublishingSucceedsAndWarningsAreNotSent) {
    EXPECT_FALSE(Events::HasEventHandlers());
    // With no transport there is nobody to refuse the message, and that counts as success.
    EXPECT_TRUE(Events::Publish("x", "y"));
    EXPECT_TRUE(Events::Publish("x", 3));
    EventWarningListener listener;
    std::list<std::string> warnings = { "w" };
    listener.handleWarnings(warnings); // nothing to send to, nothing breaks
}

TEST_F(EventsTest, LateTransportGetsExistingTopicsInOrderBeforeItsFirstPublication) {
    // Added as c, a, b but expected below as a, b, c: the bus goes through topics in sorted order,
    // not in order of registration.
    Events::AddCallback("c", [](const std::string&, const std::string&) {});
    Events::AddCallback("a", [](const std::string&, const std::string&) {});
    Events::AddCallback("b", [](const std::string&, const std::string&) {});
    Events::AddEventHandler(&handler);
    EXPECT_TRUE(Events::HasEventHandlers());
    Events::Publish("t", "v");
    EXPECT_EQ(handler.calls(), (std::vector<std::string>{ "reg a", "reg b", "reg c", "pub t=v" }));

    handler.clear();
    Events::RemoveEventHandler(&handler);
    EXPECT_EQ(handler.calls(), (std::vector<std::string>{ "unreg a", "unreg b", "unreg c" }));
    EXPECT_FALSE(Events::HasEventHandlers());
    Events::Publish("t", "v");
    // Still the three removals: the second publication no longer reaches the removed handler.
    EXPECT_EQ(handler.calls().size(), 3u);
}

TEST_F(EventsTest, PublishGoesToEveryTransportAndFailsWhenOneFails) {
    // This handler is local to the test and unknown to TearDown, so it has to be removed before
    // the function returns.
    RecordingHandler failing(false);
    Events::AddEventHandler(&handler);
    Events::AddEventHandler(&failing);
    // Both transports record the call, yet one false is enough to make the combined result false.
    EXPECT_FALSE(Events::Publish("t", 5));
    EXPECT_EQ(handler.calls(), (std::vector<std::string>{ "pub t=5" }));
    EXPECT_EQ(failing.calls(), (std::vector<std::string>{ "pub t=5" }));
    Events::RemoveEventHandler(&failing);
    EXPECT_TRUE(Events::Publish("t", "ok"));
}

TEST_F(EventsTest, CallbacksByRegisteredTopic) {
    Events::AddEventHandler(&handler);
    std::vector<std::string> got;
    Events::AddCallback("cmd/#", [&](const std::string& topic, const std::string& payload) {
        got.push_back("first " + topic + " " + payload);
    });
    Events::AddCallback(
        "cmd/#", [&](const std::string& topic, const std::string& payload) { got.push_back(topic + " " + payload); });
    // Adding a callback for a known topic registers it with the transport again, although the
    // second callback replaces the first, as the single entry in got shows further down.
    EXPECT_EQ(handler.calls(), (std::vector<std::string>{ "reg cmd/#", "reg cmd/#" }));

    // The first argument selects the callback by its registered topic; the second is the actual
    // topic handed to it. So "cmd/#" is looked up literally and the callback sees "cmd/start",
    // while a name nobody registered is ignored.
    Events::InvokeCallback("cmd/#", "cmd/start", "p1");
    Events::InvokeCallback("unknown", "unknown", "p2");
    EXPECT_EQ(got, (std::vector<std::string>{ "cmd/start p1" }));

    // A callback may change the callbacks, and a throwing one is contained.
    Events::AddCallback("a", [&](const std::string&, const std::string&) {
        Events::RemoveCallback("a");
        throw std::runtime_error("bad payload");
    });
    EXPECT_NO_THROW(Events::InvokeCallback("a", "a", ""));
    handler.clear();
    // The callback removed itself during the first call, so this one finds nothing and throws
    // nothing. Its "unreg a" was recorded before the clear, which is why the list below holds just
    // the removal of "cmd/#".
    Events::InvokeCallback("a", "a", "");
    Events::RemoveCallback("cmd/#");
    EXPECT_EQ(handler.calls(), (std::vector<std::string>{ "unreg cmd/#" }));
    Events::InvokeCallback("cmd/#", "cmd/x", "");
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(EventsTest, WarningListenerPublishesCompactList) {
    Events::AddEventHandler(&handler);
    EventWarningListener listener;
    std::list<std::string> warnings = { "Disk slow", "Pin \"P9-12\" missing" };
    listener.handleWarnings(warnings);
    // The list goes out as a single message holding a JSON array without spaces, with the quotes
    // inside a warning escaped.
    EXPECT_EQ(handler.calls(),
              (std::vector<std::string>{ "pub warnings=[\"Disk slow\",\"Pin \\\"P9-12\\\" missing\"]" }));
}

TEST_F(EventsTest, ReadyAndShutdownWithoutPeriodicPublishing) {
    Events::AddEventHandler(&handler);
    Events::Ready();
    EXPECT_EQ(handler.calls(), (std::vector<std::string>{ "pub ready=1", std::string("pub version=") + getZUVVersion(),
                                                          std::string("pub branch=") + getZUVBranch() }));
    EXPECT_FALSE(threadNamed("ZUV-Events")) << "both frequencies are 0";

    // The warnings now reach the transport through the holder's thread.
    handler.clear();
    WarningHolder::StartNotifyThread();
    // The thread's first pass tells no listener, so add until one is told.
    bool told = false;
    // A round adds the warning and waits up to 100 ms for it to arrive, so 100 rounds allow about
    // ten seconds before the test gives up.
    for (int i = 0; i < 100 && !told; ++i) {
        WarningHolder::AddWarning("Event bus test warning");
        told = handler.waitFor("pub warnings=[\"Event bus test warning\"]", std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(told);
    WarningHolder::RemoveWarning("Event bus test warning");
    // Removing the last warning publishes an empty array instead of staying silent, so a
    // subscriber learns that the list was cleared.
    EXPECT_TRUE(handler.waitFor("pub warnings=[]", std::chrono::seconds(10)));

    handler.clear();
    Events::PrepareForShutdown();
    // Added after shutdown but before the notify thread is stopped, so a listener that was still
    // attached could add a third entry to the list compared below.
    WarningHolder::AddWarning("After shutdown");
    WarningHolder::StopNotifyThread();
    WarningHolder::RemoveWarning("After shutdown");
    WarningHolder::clearWarningsFile();
    EXPECT_EQ(handler.calls(), (std::vector<std::string>{ "pub ready=0", "shutdown" }));
}

TEST_F(EventsTest, StatusThreadPublishesDocumentsAndStopsAtOnce) {
    Json::Value playlist;
    playlist["status"] = "idle";
    Json::Value daemon;
    daemon["zuvd"] = "running";
    daemon["uptime"] = 12;
    // The hooks read the two documents by reference from the status thread, so the thread has to
    // be gone before this function returns; the shutdown and the wait at the end see to that.
    Events::SetPlaylistStatusHook([&] { return playlist; });
    Events::SetZUVDStatusHook([&] { return daemon; });
    // Set before Ready(), which decides there whether to start the thread: with both at 0 it
    // starts none.
    SetSetting("MQTTFrequency", "1");
    SetSetting("MQTTStatusFrequency", "1");
    Events::AddEventHandler(&handler);
    Events::Ready();
    EXPECT_TRUE(waitThreadNamed("ZUV-Events", true));

    EXPECT_TRUE(handler.waitFor("pub playlist_details=" + documentText(playlist), std::chrono::seconds(15)));
    EXPECT_TRUE(handler.waitFor("pub zuvd_status=" + documentText(daemon), std::chrono::seconds(15)));

    Events::PrepareForShutdown();
    EXPECT_TRUE(waitThreadNamed("ZUV-Events", false));
}

// Shutdown wakes the thread from its waits: the delay after start, and an
// hour between status documents, which a thread that kept sleeping would
// hold shutdown for.
TEST_F(EventsTest, ShutdownCutsTheThreadsWaitsShort) {
    zuvtest::TempDir dir;
    const std::string log = dir.file("events.log");
    SetLogFile(log, false);
    const LogLevel saved = VB_CONTROL.level;
    // The test finds out that the delay is over by reading an info message from the log file, so
    // that level must be enabled for it to be written.
    ZUVLogger::INSTANCE.SetLevel("Control", LOG_INFO);
    const std::string started = "Starting Publish Thread with Playlist Frequency: 0 and Status Frequency 3600";
    SetSetting("MQTTStatusFrequency", "3600");
    // The second round also shows that Ready() can start the thread again after a shutdown.
    for (const bool pastTheDelay : { false, true }) {
        SCOPED_TRACE(pastTheDelay ? "an hour between documents" : "the delay after start");
        // Empties the log so that a start message from an earlier round cannot be taken for one of
        // this round.
        zuvtest::writeFile(log, "");
        Events::Ready();
        ASSERT_TRUE(waitThreadNamed("ZUV-Events", true));
        if (pastTheDelay) {
            ASSERT_TRUE(zuvtest::waitFor([&] { return zuvtest::readFile(log).find(started) != std::string::npos; },
                                         std::chrono::seconds(30)));
        }
        zuvtest::expectReturns("shutdown of the status thread", [] { Events::PrepareForShutdown(); });
        EXPECT_TRUE(waitThreadNamed("ZUV-Events", false));
        if (!pastTheDelay) {
            // The thread logs this line once its delay is over, so its absence shows that shutdown
            // ended the delay instead of letting it run out.
            EXPECT_EQ(zuvtest::readFile(log).find(started), std::string::npos) << "went on after shutdown";
        }
    }
    ZUVLogger::INSTANCE.SetLevel("Control", saved);
    // The log file lies in dir, which ends with this scope, so logging must point elsewhere first.
    SetLogFile("stderr", false);
}

TEST_F(EventsTest, TransportsAndCallbacksChangeWhilePublishing) {
    std::atomic<bool> stop{ false };
    std::atomic<int> invoked{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                Events::Publish("t", "v");
                Events::InvokeCallback("a", "a", "p");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        auto h = std::make_unique<RecordingHandler>();
        Events::AddEventHandler(h.get());
        // Up to three threads may run this callback at once, hence the atomic counter. How often
        // it runs depends on timing, so the total is not checked.
        Events::AddCallback("a", [&](const std::string&, const std::string&) { ++invoked; });
        Events::RemoveCallback("a");
        Events::RemoveEventHandler(h.get());
        // Deleting the transport right after its removal must be safe.
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(Events::HasEventHandlers());
}

// Uses no fixture, so nothing cleans up afterwards: both handlers are locals and must be removed
// here before they are destroyed.
TEST(EventsLastMessage, AnswersFromAnyRegisteredTransportAndStopsWhenItIsRemoved) {
    RecordingHandler silent;
    LastMessageHandler yard("yard/mode", "party");
    EXPECT_FALSE(Events::LastMessageIs("yard/mode", "party")) << "no transport";
    Events::AddEventHandler(&silent);
    EXPECT_FALSE(Events::LastMessageIs("yard/mode", "party")) << "a transport that keeps nothing";
    Events::AddEventHandler(&yard);
    // The silent transport is still registered, so its "no" must not outweigh the other's "yes".
    EXPECT_TRUE(Events::LastMessageIs("yard/mode", "party"));
    EXPECT_FALSE(Events::LastMessageIs("yard/mode", "calm"));
    EXPECT_FALSE(Events::LastMessageIs("yard/mode/sub", "party"));
    Events::RemoveEventHandler(&yard);
    EXPECT_FALSE(Events::LastMessageIs("yard/mode", "party"));
    Events::RemoveEventHandler(&silent);
}
