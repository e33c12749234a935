/*
 * Starts the shared libvlc instance on demand and feeds libvlc's messages into the daemon's own
 * log. A call that finds no instance builds the argument list from the current settings, and the
 * joined text of that list decides whether a recent failure still blocks a new try. The log
 * callback is installed as soon as an instance exists. Creation and release run under the same
 * mutex, so two threads cannot start libvlc twice.
 */
#include "VLCManager.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MonotonicTime.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

VLCManager VLCManager::INSTANCE;

namespace {

// Errors libvlc reports on every board without a display or a session bus;
// they say nothing about the show.
const char* const IGNORED_ERRORS[] = {
    "buffer deadlock prevented",
    "cannot estimate delay: Input/output error",
    "cannot connect to session bus: Unable to autolaunch a dbus-daemon without a $DISPLAY for X11",
    "kms window error: cannot open /dev/dri/card0",
    "cannot open /dev/dri/card0",
};

// Called by libvlc on whichever of its threads logs. Longer messages are cut to fit the buffer,
// terminator included: 254 characters normally, 511 for debug.
void logFromVLC(void*, int level, const libvlc_log_t*, const char* fmt, va_list args) {
    int ourLevel;
    size_t size = 255;
    switch (level) {
    case LIBVLC_DEBUG:
        ourLevel = LOG_EXCESS;
        size = 512;
        break;
    case LIBVLC_NOTICE:
    case LIBVLC_WARNING:
        ourLevel = LOG_DEBUG;
        break;
    case LIBVLC_ERROR:
        ourLevel = LOG_WARN;
        break;
    default:
        return;
    }
    // Asked before formatting, so messages nobody will see cost no allocation.
    if (!WillLog(ourLevel, VB_MEDIAOUT)) {
        return;
    }
    std::vector<char> text(size);
    vsnprintf(text.data(), size, fmt, args);
    if (level == LIBVLC_ERROR) {
        for (const char* ignored : IGNORED_ERRORS) {
            // Compares the whole formatted text, so an ignored message with any other wording
            // around it is still logged.
            if (strcmp(text.data(), ignored) == 0) {
                return;
            }
        }
    }
    LogMaybe(ourLevel, VB_MEDIAOUT, "%s\n", text.data());
}

} // namespace

VLCManager::VLCManager() = default;
VLCManager::~VLCManager() = default;

libvlc_instance_t* VLCManager::Instance() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_instance) {
        return m_instance.get();
    }
    if (FileExists("/etc/zuv/desktop") && !getenv("DISPLAY")) {
        // Has to happen before libvlc_new, so that libvlc finds the display in its environment.
        setenv("DISPLAY", ":0", 0);
    }
    std::vector<std::string> words = { "--no-osd" };
    if (getSettingInt("HardwareDecoding", 1) == 0) {
        words.push_back("--no-hw-dec");
    }
    for (const char* w : { "-A", "alsa", "-I", "dummy" }) {
        words.push_back(w);
    }
    const std::string options = getSetting("VLCOptions");
    size_t pos = 0;
    // Splits at spaces and skips runs of them, so "--a  --b" gives two words. Quotes have no
    // meaning here: a value containing a space becomes two arguments.
    while (pos < options.size()) {
        size_t start = options.find_first_not_of(' ', pos);
        if (start == std::string::npos) {
            break;
        }
        size_t end = options.find(' ', start);
        words.push_back(options.substr(start, end == std::string::npos ? std::string::npos : end - start));
        pos = end == std::string::npos ? options.size() : end;
    }
    // These pointers point into the strings of words, which must not change until libvlc_new has
    // returned.
    std::vector<const char*> argv;
    std::string joined;
    for (const auto& w : words) {
        argv.push_back(w.c_str());
        joined += w + " ";
    }
    const int64_t now = MonotonicMS();
    // The joined text is never empty, so an empty m_failedOptions means no failure is pending.
    // After a failure at 100000 ms, the same options return null until 160000 ms, while changed
    // options are tried at once.
    if (!m_failedOptions.empty() && joined == m_failedOptions && now - m_failedAtMS < RETRY_MS) {
        return nullptr;
    }
    m_attempts++;
    m_instance.reset(libvlc_new(static_cast<int>(argv.size()), argv.data()));
    if (!m_instance) {
        if (joined != m_failedOptions) {
            LogErr(VB_MEDIAOUT, "Could not create the libvlc instance (options %s); trying again in %llds\n",
                   joined.c_str(), (long long)(RETRY_MS / 1000));
        } else {
            LogDebug(VB_MEDIAOUT, "Could still not create the libvlc instance\n");
        }
        // Made again at each failed try, so it stays up while VLC cannot start.
        WarningHolder::AddWarningTimeout("Could not create Video Ouput Device.", 60);
        m_failedOptions = joined;
        m_failedAtMS = now;
        return nullptr;
    }
    // Forgets the earlier failure, so a failed start after a later Release() is logged as an error
    // again and is not held back by the old time.
    m_failedOptions.clear();
    libvlc_log_set(m_instance.get(), logFromVLC, nullptr);
    return m_instance.get();
}

void VLCManager::Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_instance.reset();
}
