#pragma once

// Process-wide state a test changes for its own length and puts back.

#include <string>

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

} // namespace zuvtest
