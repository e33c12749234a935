#pragma once

#include <list>
#include <string>

// Told about the current warnings on the warnings thread whenever they
// change. A listener must not add or remove listeners from handleWarnings.
class WarningListener {
public:
    virtual void handleWarnings(std::list<std::string>& warnings) = 0;
    virtual ~WarningListener() = default;
};

// User-visible warnings, optionally expiring, kept for the whole process.
// Adding or removing only updates the map and wakes the "ZUV-Warnings"
// thread, which writes the warnings file and tells the listeners; callers
// never wait on disk or on a listener.
class WarningHolder {
public:
    // A warning is kept as the caller wrote it, for outlets that carry it
    // as JSON: only bytes that are no UTF-8 are escaped (EscapeBrokenUtf8
    // in common.h) and a text beyond kLongestLine bytes is cut, so callers
    // quote names as they are. A warning is removed by the text it was
    // added with. While the thread reads a file (FileWarnings), a warning
    // counts against that file's bound and beyond it is only counted.
    static void AddWarning(const std::string& text);
    static void AddWarningTimeout(const std::string& text, int timeoutSeconds);
    static void RemoveWarning(const std::string& text);

    // Current warnings in text order; expired ones are dropped, and the
    // thread is woken to publish the shorter list when notify is set.
    static std::list<std::string> GetWarnings();
    static std::list<std::string> GetWarningsAndNotify(bool notify);

    // The holder does not own listeners.
    static void AddWarningListener(WarningListener* listener);
    static void RemoveWarningListener(WarningListener* listener);

    static void StartNotifyThread();
    static void StopNotifyThread();

    // The warnings file is <installation>/www/warnings.json.
    static void writeWarningsFile(const std::list<std::string>& warnings);
    static void writeWarningsFile(const std::string& text);
    static void clearWarningsFile();

    static void NotifyListenersMain();

    WarningHolder() = delete;
};
