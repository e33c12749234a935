#include "Warnings.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ExceptionBoundary.h"
#include "FileWarnings.h"
#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Built on first use so that warnings may be added from any static
// initialiser. Locks are never nested: the warnings thread copies what it
// needs and writes the file and calls listeners with no lock but the
// listener lock held.
struct WarningState {
    std::mutex warningsLock;
    std::map<std::string, int> warnings; // text -> expiry in steady seconds, -1 never

    std::mutex listenerLock;
    std::set<WarningListener*> listeners;

    std::mutex notifyLock;
    std::condition_variable notifyCV;
    bool changed = false; // guarded by notifyLock

    std::mutex threadLock; // guards start and stop
    std::thread notifyThread;
    std::atomic<bool> running{ false };
};

WarningState& state() {
    static WarningState* s = new WarningState(); // never destroyed: may be used by exit-time code
    return *s;
}

int steadySeconds() {
    using namespace std::chrono;
    return (int)duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

void wakeNotifyThread() {
    WarningState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.notifyLock);
        s.changed = true;
    }
    s.notifyCV.notify_all();
}

// What the holder keeps of a warning: the caller's text as its outlets
// (the warnings file, the status document, MQTT), all of them JSON, can
// carry it: bytes that are no UTF-8 escaped, the rest as it is, cut when the
// text is longer than a line. Adding and removing both go through it, so a
// warning is removed by the text it was added with.
std::string keptText(const std::string& text) {
    return EscapeBrokenUtf8(text, kLongestLine);
}

void storeWarning(const std::string& text, int expiry) {
    WarningState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.warningsLock);
        s.warnings[keptText(text)] = expiry;
    }
    wakeNotifyThread();
}

} // namespace

void WarningHolder::AddWarning(const std::string& text) {
    LogDebug(VB_GENERAL, "Adding Warning: " + text + "\n");
    if (FileWarnings::Admit(text, -1)) {
        storeWarning(text, -1);
    }
}

void WarningHolder::AddWarningTimeout(const std::string& text, int timeoutSeconds) {
    LogDebug(VB_GENERAL, "Adding Warning with Timeout: " + text + "\n");
    if (FileWarnings::Admit(text, timeoutSeconds)) {
        storeWarning(text, steadySeconds() + timeoutSeconds);
    }
}

void WarningHolder::RemoveWarning(const std::string& text) {
    LogDebug(VB_GENERAL, "Removing Warning: " + text + "\n");
    FileWarnings::Withdrawn(text);
    WarningState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.warningsLock);
        s.warnings.erase(keptText(text));
    }
    wakeNotifyThread();
}

std::list<std::string> WarningHolder::GetWarnings() {
    return GetWarningsAndNotify(true);
}

std::list<std::string> WarningHolder::GetWarningsAndNotify(bool notify) {
    WarningState& s = state();
    const int now = steadySeconds();
    std::list<std::string> current;
    bool expired = false;
    {
        std::lock_guard<std::mutex> guard(s.warningsLock);
        for (auto it = s.warnings.begin(); it != s.warnings.end();) {
            if (it->second == -1 || it->second > now) {
                current.push_back(it->first);
                ++it;
            } else {
                it = s.warnings.erase(it);
                expired = true;
            }
        }
    }
    if (expired && notify) {
        wakeNotifyThread();
    }
    return current;
}

void WarningHolder::AddWarningListener(WarningListener* listener) {
    LogDebug(VB_GENERAL, "About to add listner\n");
    WarningState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.listenerLock);
        s.listeners.insert(listener);
    }
    LogDebug(VB_GENERAL, "Adding Listner Done\n");
}

void WarningHolder::RemoveWarningListener(WarningListener* listener) {
    WarningState& s = state();
    size_t removed;
    {
        std::lock_guard<std::mutex> guard(s.listenerLock);
        removed = s.listeners.erase(listener);
    }
    if (removed) {
        LogDebug(VB_GENERAL, "Removing Warning Listner Complete\n");
    } else {
        LogWarn(VB_GENERAL, "Requested to remove Listener, but it wasn't found\n");
    }
}

void WarningHolder::StartNotifyThread() {
    WarningState& s = state();
    std::lock_guard<std::mutex> guard(s.threadLock);
    if (s.notifyThread.joinable()) {
        return;
    }
    {
        // Changes made from here on are published after the first pass.
        std::lock_guard<std::mutex> notifyGuard(s.notifyLock);
        s.changed = false;
    }
    s.running = true;
    s.notifyThread = StartOrdinaryThread(&WarningHolder::NotifyListenersMain);
}

void WarningHolder::StopNotifyThread() {
    WarningState& s = state();
    std::lock_guard<std::mutex> guard(s.threadLock);
    {
        std::lock_guard<std::mutex> notifyGuard(s.notifyLock);
        s.running = false;
    }
    s.notifyCV.notify_all();
    if (s.notifyThread.joinable()) {
        s.notifyThread.join();
    }
}

void WarningHolder::writeWarningsFile(const std::list<std::string>& warnings) {
    Json::Value array(Json::arrayValue);
    for (const auto& text : warnings) {
        array.append(text);
    }
    SaveJsonToFile(array, getZUVDDir("/www/warnings.json"), "\t");
}

void WarningHolder::writeWarningsFile(const std::string& text) {
    PutFileContents(getZUVDDir("/www/warnings.json"), text);
}

void WarningHolder::clearWarningsFile() {
    unlink(getZUVDDir("/www/warnings.json").c_str());
}

void WarningHolder::NotifyListenersMain() {
    SetThreadName("ZUV-Warnings");
    WarningState& s = state();
    CatchAndLog(VB_GENERAL, "Warnings thread stopped", [&] {
        // The first pass writes what was added before the thread started;
        // listeners are not told about it.
        writeWarningsFile(GetWarningsAndNotify(false));

        for (;;) {
            {
                std::unique_lock<std::mutex> guard(s.notifyLock);
                s.notifyCV.wait(guard, [&s] { return s.changed || !s.running; });
                if (!s.running) {
                    break;
                }
                s.changed = false;
            }
            std::list<std::string> current = GetWarningsAndNotify(false);
            writeWarningsFile(current);
            LogDebug(VB_GENERAL, "Warning has changed, notifying other threads of %d Warnings\n", (int)current.size());
            std::lock_guard<std::mutex> guard(s.listenerLock);
            for (WarningListener* listener : s.listeners) {
                CatchAndLog(VB_GENERAL, "Warning listener failed", [&] { listener->handleWarnings(current); });
            }
        }
    });
}
