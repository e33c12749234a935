#pragma once

#include <string>

// The crash log gdb or the fallback backtrace is written to.
#define ZUVD_CRASH_LOG "/tmp/zuvd_crash.log"

// First call: fatal signals go to handleCrash on an alternate stack, QUIT,
// USR1 and HUP are passed to the main loop through the signal pipe (HUP
// only when it had its default action: one the daemon was started to
// ignore stays ignored), a broken pipe is only the error of the write that
// met it (EPIPE), and children are never left as zombies. A later call
// restores the saved fatal-signal actions. False when an action could not
// be installed.
bool setupExceptionHandlers();

// Whether a hang-up stops the daemon: false when it was started with SIGHUP
// ignored. Known after the first setupExceptionHandlers.
bool HangUpStops();

// Handler of the fatal signals: writes a crash report and ends the process
// with status 255. A second fault while the same thread reports ends the
// process at once; one on another thread waits for the report.
void handleCrash(int signal);

// The report itself: stack through gdb (or a backtrace) and, when
// ShareCrashData allows, a zip archive in <media>/crashes. Run by the
// handler and, for QUIT and USR1, by the main loop (once: a stop follows).
// Returns at once when a report is already being made.
void WriteCrashReport(int signal);

// Keeps at most keep entries of the crash directory, dropping the smallest
// names first; true when an entry is younger than 60 seconds.
bool PruneCrashDirectory(const std::string& dir, size_t keep);

// The archive's path relative to the media directory:
// "crashes/zuv-BBB-<version>-<uuid>-<stamp>.zip", any character of the parts
// other than letters, digits, '.', '_' and '-' replaced by '_'.
std::string CrashArchiveName(const std::string& version, const std::string& uuid, const std::string& stamp);

// The zip command line for the ShareCrashData level (1, 2 or 3 and above).
std::string CrashZipCommand(const std::string& archive, int shareLevel);
