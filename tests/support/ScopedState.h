#pragma once

// Process-wide state a test changes for its own length and puts back.

#include <algorithm>
#include <string>

#include <sys/resource.h>

#include "log.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace zuvtest {

// Captures what the logger writes while it lives.
class LogCapture {
public:
    LogCapture() { SetLogFile(m_path, false); }
    ~LogCapture() { SetLogFile("", true); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return readFile(m_path); }

private:
    TempDir m_dir;
    std::string m_path = m_dir.file("log");
};

// Plays the given system mode until it ends, then puts the old one back.
class ModeGuard {
public:
    explicit ModeGuard(int mode) : m_saved(SettingsConfig::Instance().mode.load()) {
        SettingsConfig::Instance().mode = mode;
    }
    ~ModeGuard() { SettingsConfig::Instance().mode = m_saved; }
    ModeGuard(const ModeGuard&) = delete;
    ModeGuard& operator=(const ModeGuard&) = delete;

private:
    int m_saved;
};

// Lowers the soft limit of open descriptors to the given number (a board's
// usual 1024, or less) and puts the old limit back. Children started
// meanwhile keep the lower one.
class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lower = m_saved;
        lower.rlim_cur = std::min(soft, m_saved.rlim_cur);
        m_ok = setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;
    bool ok() const noexcept { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

} // namespace zuvtest
