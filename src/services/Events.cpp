/*
 * Routes named topics between the program and its registered transports, with one process-wide
 * state object behind the static functions. Outgoing values pass through Publish to the transports
 * in turn, while incoming requests enter at InvokeCallback and are looked up by registered topic.
 * Ready announces the bus, hooks it up to warnings and starts a thread for periodic status
 * documents if a frequency is set. PrepareForShutdown undoes that, ending the thread before it
 * announces that the bus is no longer ready. Callbacks and status hooks are copied under a lock
 * and run after it is released.
 */
#include "Events.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <json/json.h>

#include "ExceptionBoundary.h"
#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

namespace {

// Built on first use, so parts that register callbacks during their own
// static initialisation find the bus ready.
struct EventState {
    // Lock order: handlersLock, then callbacksLock. threadLock is never
    // held together with either.
    std::shared_mutex handlersLock;
    // Not owned: the bus never deletes a handler, so its owner must call RemoveEventHandler before
    // destroying it.
    std::vector<EventHandler*> handlers;

    std::mutex callbacksLock;
    // Shared pointers let InvokeCallback keep a callback alive while it runs, even if its topic is
    // replaced or erased meanwhile.
    std::map<std::string, std::shared_ptr<const Events::Callback>> callbacks;
    // Both hooks are guarded by callbacksLock too.
    Events::StatusHook playlistStatusHook;
    Events::StatusHook zuvdStatusHook;

    std::mutex threadLock;
    std::condition_variable threadWake;
    // Owned here, while WarningHolder is given the raw pointer, so it must be unregistered before
    // it is destroyed.
    std::unique_ptr<EventWarningListener> warningListener;
    std::thread publishThread;
    // Guarded by threadLock; it is the condition publishThreadSleep waits on.
    bool publishThreadRun = true;

    ~EventState() {
        // Only reached when the daemon did not shut the bus down.
        {
            // Changing the flag under the lock keeps the thread from missing the wake-up between
            // testing the flag and starting to wait.
            std::lock_guard<std::mutex> lock(threadLock);
            publishThreadRun = false;
        }
        threadWake.notify_all();
        // Destroying a std::thread that is still joinable would terminate the process.
        if (publishThread.joinable()) {
            publishThread.join();
        }
    }
};

EventState& state() {
    static EventState s;
    return s;
}

// Returns a copy of the topics, so the transports are called without callbacksLock. Callers
// already hold handlersLock, which fits the lock order.
std::vector<std::string> callbackTopics() {
    EventState& s = state();
    std::lock_guard<std::mutex> lock(s.callbacksLock);
    std::vector<std::string> topics;
    topics.reserve(s.callbacks.size());
    for (const auto& [topic, cb] : s.callbacks) {
        topics.push_back(topic);
    }
    return topics;
}

// Sleeps up to the given time; false when the bus is shutting down.
bool publishThreadSleep(std::chrono::seconds duration) {
    EventState& s = state();
    std::unique_lock<std::mutex> lock(s.threadLock);
    // wait_for returns the value of the predicate, true once the stop flag is set, hence the
    // negation. A spurious wake-up continues the wait, and a flag cleared beforehand returns false
    // at once.
    return !s.threadWake.wait_for(lock, duration, [&] { return !s.publishThreadRun; });
}

int64_t monotonicSeconds() {
    using namespace std::chrono;
    // The steady clock keeps the publishing periods unaffected when the system time is changed.
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

// Runs the hook, so it must be called without callbacksLock: the hook is foreign code and may use
// the bus itself.
std::string statusText(const Events::StatusHook& hook) {
    std::ostringstream out;
    out << hook();
    out << "\n";
    return out.str();
}

} // namespace

void EventWarningListener::handleWarnings(std::list<std::string>& warnings) {
    if (!Events::HasEventHandlers()) {
        return;
    }
    // Created as an array explicitly, so an empty warning list is published as an empty array and
    // not as null.
    Json::Value list(Json::arrayValue);
    for (const auto& w : warnings) {
        list.append(w);
    }
    const std::string text = SaveJsonToString(list, "");
    LogDebug(VB_CONTROL, "Sending warning message: %s\n", LogExcerpt(text).c_str());
    Events::Publish("warnings", text);
}

void Events::AddEventHandler(EventHandler* handler) {
    if (!handler) {
        return;
    }
    EventState& s = state();
    // Held exclusively so the handler sees every existing topic before its
    // first publication.
    std::unique_lock<std::shared_mutex> lock(s.handlersLock);
    // callbacksLock is taken inside handlersLock here; code that nests them the other way round
    // could deadlock with this.
    for (const auto& topic : callbackTopics()) {
        handler->RegisterCallback(topic);
    }
    // Duplicates are not filtered: a handler added twice is called twice for each publication
    // until RemoveEventHandler drops both entries.
    s.handlers.push_back(handler);
}

void Events::RemoveEventHandler(EventHandler* handler) {
    EventState& s = state();
    std::unique_lock<std::shared_mutex> lock(s.handlersLock);
    // An unknown pointer is only compared, never called, so removing a handler a second time does
    // nothing.
    if (std::find(s.handlers.begin(), s.handlers.end(), handler) == s.handlers.end()) {
        return;
    }
    for (const auto& topic : callbackTopics()) {
        handler->RemoveCallback(topic);
    }
    s.handlers.erase(std::remove(s.handlers.begin(), s.handlers.end(), handler), s.handlers.end());
}

bool Events::HasEventHandlers() {
    EventState& s = state();
    std::shared_lock<std::shared_mutex> lock(s.handlersLock);
    return !s.handlers.empty();
}

bool Events::Publish(const std::string& topic, const std::string& data) {
    EventState& s = state();
    std::shared_lock<std::shared_mutex> lock(s.handlersLock);
    bool ok = true;
    for (EventHandler* h : s.handlers) {
        // The &= operator does not short-circuit, so a failing transport does not keep the later
        // ones from getting the value. The result is true only if all succeed, and also when there
        // are none.
        ok &= h->Publish(topic, data);
    }
    return ok;
}

bool Events::Publish(const std::string& topic, const int value) {
    EventState& s = state();
    std::shared_lock<std::shared_mutex> lock(s.handlersLock);
    bool ok = true;
    for (EventHandler* h : s.handlers) {
        ok &= h->Publish(topic, value);
    }
    return ok;
}

bool Events::LastMessageIs(const std::string& topic, const std::string& message) {
    EventState& s = state();
    std::shared_lock<std::shared_mutex> lock(s.handlersLock);
    // Stops at the first transport that matches; without transports the answer is false.
    return std::any_of(s.handlers.begin(), s.handlers.end(),
                       [&](const EventHandler* h) { return h->LastMessageIs(topic, message); });
}

void Events::AddCallback(const std::string& topic, const Callback& callback) {
    EventState& s = state();
    {
        // The callback is stored before the transports hear of the topic, so a request that
        // arrives at once finds it. The lock is released first because AddEventHandler takes the
        // two locks in the opposite order. A transport added between the two steps may be told of
        // the topic twice.
        std::lock_guard<std::mutex> lock(s.callbacksLock);
        s.callbacks[topic] = std::make_shared<const Callback>(callback);
    }
    std::shared_lock<std::shared_mutex> lock(s.handlersLock);
    for (EventHandler* h : s.handlers) {
        h->RegisterCallback(topic);
    }
}

void Events::RemoveCallback(const std::string& topic) {
    EventState& s = state();
    {
        // Transports drop the topic first and the callback goes last, so a request arriving in
        // between is still answered.
        std::shared_lock<std::shared_mutex> lock(s.handlersLock);
        for (EventHandler* h : s.handlers) {
            h->RemoveCallback(topic);
        }
    }
    std::lock_guard<std::mutex> lock(s.callbacksLock);
    s.callbacks.erase(topic);
}

void Events::InvokeCallback(const std::string& registeredTopic, const std::string& topic, const std::string& payload) {
    std::shared_ptr<const Callback> cb;
    {
        EventState& s = state();
        std::lock_guard<std::mutex> lock(s.callbacksLock);
        auto it = s.callbacks.find(registeredTopic);
        if (it == s.callbacks.end()) {
            return;
        }
        // Only the pointer is copied under the lock. The callback then runs unlocked and may even
        // remove its own topic.
        cb = it->second;
    }
    // Requests arrive on the transport's thread: nothing may escape to it.
    CatchAndLog(
        VB_CONTROL, [&] { return "Error handling event topic " + topic; },
        [&] {
            // An empty std::function can be registered, and calling it would throw.
            if (*cb) {
                (*cb)(topic, payload);
            }
        });
}

void Events::Ready() {
    EventState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.threadLock);
        // A repeated Ready keeps the existing listener, so warnings are not published twice.
        if (!s.warningListener) {
            s.warningListener = std::make_unique<EventWarningListener>();
            WarningHolder::AddWarningListener(s.warningListener.get());
        }
    }
    // Published after threadLock is released, because Publish takes handlersLock and the two are
    // never held together.
    Publish("ready", 1);
    Publish("version", std::string(getZUVVersion()));
    Publish("branch", std::string(getZUVBranch()));

    const int playlistFrequency = getSettingInt("MQTTFrequency", 0);
    const int statusFrequency = getSettingInt("MQTTStatusFrequency", 0);
    if (playlistFrequency > 0 || statusFrequency > 0) {
        std::lock_guard<std::mutex> lock(s.threadLock);
        // Assigning to a joinable std::thread would terminate the process. A thread that has ended
        // by itself is still joinable, so a new one starts only after PrepareForShutdown has
        // joined it.
        if (!s.publishThread.joinable()) {
            s.publishThreadRun = true;
            s.publishThread = StartOrdinaryThread(RunPublishThread);
        }
    }
}

void Events::PrepareForShutdown() {
    EventState& s = state();
    std::thread thread;
    std::unique_ptr<EventWarningListener> listener;
    {
        // Thread and listener are moved out under the lock and dealt with after it. Joining while
        // holding threadLock would deadlock, since the thread needs that lock to wake from its
        // sleep. A second call finds both empty.
        std::lock_guard<std::mutex> lock(s.threadLock);
        s.publishThreadRun = false;
        thread = std::move(s.publishThread);
        listener = std::move(s.warningListener);
    }
    s.threadWake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    if (listener) {
        WarningHolder::RemoveWarningListener(listener.get());
    }
    // Sent after the join, so no status document from the publish thread can follow it.
    Publish("ready", 0);

    std::shared_lock<std::shared_mutex> lock(s.handlersLock);
    for (EventHandler* h : s.handlers) {
        h->PrepareForShutdown();
    }
}

void Events::SetPlaylistStatusHook(const StatusHook& hook) {
    EventState& s = state();
    std::lock_guard<std::mutex> lock(s.callbacksLock);
    s.playlistStatusHook = hook;
}

void Events::SetZUVDStatusHook(const StatusHook& hook) {
    EventState& s = state();
    std::lock_guard<std::mutex> lock(s.callbacksLock);
    s.zuvdStatusHook = hook;
}

void Events::PublishPlaylistStatus() {
    StatusHook hook;
    {
        EventState& s = state();
        std::lock_guard<std::mutex> lock(s.callbacksLock);
        // The copy lets the hook run unlocked and stay valid if it is replaced meanwhile.
        hook = s.playlistStatusHook;
    }
    // The document is built only when some transport can receive it.
    if (hook && HasEventHandlers()) {
        Publish("playlist_details", statusText(hook));
    }
}

void Events::PublishZUVDStatus() {
    StatusHook hook;
    {
        EventState& s = state();
        std::lock_guard<std::mutex> lock(s.callbacksLock);
        hook = s.zuvdStatusHook;
    }
    if (hook && HasEventHandlers()) {
        Publish("zuvd_status", statusText(hook));
    }
}

void Events::RunPublishThread() {
    CatchAndLog(VB_CONTROL, "Event publish thread stopped", [&] {
        SetThreadName("ZUV-Events");
        if (!publishThreadSleep(std::chrono::seconds(3))) {
            return;
        }
        // Read once, so a changed setting has no effect on a running thread. Negative values count
        // as zero, which turns that document off.
        const int64_t playlistPeriod = std::max(0, getSettingInt("MQTTFrequency", 0));
        const int64_t statusPeriod = std::max(0, getSettingInt("MQTTStatusFrequency", 0));
        LogInfo(VB_CONTROL, "Starting Publish Thread with Playlist Frequency: %d and Status Frequency %d\n",
                (int)playlistPeriod, (int)statusPeriod);
        if (playlistPeriod == 0 && statusPeriod == 0) {
            LogInfo(VB_CONTROL, "Stopping Publish Thread as frequency is zero.\nc");
            return;
        }

        // Starting both timers at now puts the first publication a full period away.
        int64_t lastPlaylist = monotonicSeconds();
        int64_t lastStatus = lastPlaylist;
        for (;;) {
            const int64_t now = monotonicSeconds();
            int64_t sleepFor;
            if (statusPeriod == 0) {
                if (now - lastPlaylist >= playlistPeriod) {
                    PublishPlaylistStatus();
                    lastPlaylist = now;
                    sleepFor = playlistPeriod;
                } else {
                    sleepFor = playlistPeriod - (now - lastPlaylist);
                }
            } else if (playlistPeriod == 0) {
                if (now - lastStatus >= statusPeriod) {
                    PublishZUVDStatus();
                    lastStatus = now;
                    sleepFor = statusPeriod;
                } else {
                    sleepFor = statusPeriod - (now - lastStatus);
                }
            } else {
                // With a playlist period of 10 and a status period of 4, the loop sleeps 4,
                // publishes the status at 4 and 8, then sleeps only 2 because the playlist is due
                // at 10. There it publishes the playlist and sleeps 2 again until the status at
                // 12.
                if (now - lastPlaylist >= playlistPeriod) {
                    PublishPlaylistStatus();
                    lastPlaylist = now;
                }
                const int64_t untilPlaylist = playlistPeriod - (now - lastPlaylist);
                if (now - lastStatus >= statusPeriod) {
                    PublishZUVDStatus();
                    lastStatus = now;
                    sleepFor = std::min(statusPeriod, untilPlaylist);
                } else {
                    sleepFor = std::min(untilPlaylist, statusPeriod - (now - lastStatus));
                }
            }
            // The branches already give at least 1, as a document not yet due has time left; the
            // floor keeps the loop from spinning should that change.
            if (!publishThreadSleep(std::chrono::seconds(std::max<int64_t>(sleepFor, 1)))) {
                return;
            }
        }
    });
}
