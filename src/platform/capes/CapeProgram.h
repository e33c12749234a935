#pragma once

#include <string>
#include <vector>

// Runs the external programs of cape detection (i2cdetect, unzip, tar,
// modprobe) with an argument vector, never through a shell: names and
// paths from a cape image reach these programs and must stay arguments.

struct ProgramRun {
    bool started = false; // false: no pipe or process could be made
    int exitStatus = -1;  // the program's exit status; -1 when it did not exit normally or could not be executed
    std::string output;   // its standard output (and standard error when asked), at most 64 KiB kept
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
                      bool withStandardError = false);
