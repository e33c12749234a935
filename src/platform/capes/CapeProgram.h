#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs the external programs of cape detection (i2cdetect, unzip, tar,
// modprobe) with an argument vector, never through a shell: names and
// paths from a cape image reach these programs and must stay arguments.

struct ProgramRun {
    bool started = false; // false: no pipe or process could be made
    int exitStatus = -1;  // the program's exit status; -1 when it did not exit normally or could not be executed
    std::string output;   // its standard output (and standard error when asked), at most 64 KiB kept
    int endSignal = 0;    // the signal that ended the program, 0 when none did
    bool stopped = false; // ended early because ProgramLimits::keepGoing said so
};

// Bounds for a program that works on untrusted data (an archive from a
// cape image): what it may write and how long it may go on.
struct ProgramLimits {
    // The largest file the program may write (RLIMIT_FSIZE); 0: no bound.
    // Writing past it ends the program by SIGXFSZ. No core file is written.
    long long maxFileSize = 0;
    // Asked about every checkIntervalMs while the program runs (on the
    // caller's thread); false ends the program and every process it started
    // (they run in a process group of their own, which also keeps the
    // terminal's signals away from them).
    std::function<bool()> keepGoing;
    int checkIntervalMs = 20;
};

// The program's path: a name holding "/" as it is, otherwise the first
// executable file of that name in PATH. Empty when there is none.
std::string FindProgram(const std::string& name);

// Runs arguments[0] (found through FindProgram) with the arguments, in the
// directory when one is given, with standard input from /dev/null, and waits
// for it. Its exit status is known even in a process whose children are
// reaped by the kernel (the daemon's SIGCHLD setting): a helper child waits
// for the program and hands the status back through a pipe.
ProgramRun RunProgram(const std::vector<std::string>& arguments, const std::string& directory = "",
                      bool withStandardError = false, const ProgramLimits& limits = {});
