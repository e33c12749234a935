#pragma once

#include <string>
#include <vector>

// How a PRU output gets the program it loads: it writes generated headers
// where the installation's compile script includes them, runs the script
// with its defines, and loads the program the script leaves behind. The
// scripts and the PRU program sources come with the installation, not with
// this system. All of it runs on the main thread, in an output's Init.
//
// Tests replace it (SetPRUProgramBuild) to build into a directory of their
// own; the default builds in the machine's /tmp (below the system root) with
// the installed scripts.
class PRUProgramBuild {
public:
    virtual ~PRUProgramBuild() = default;

    // Where a generated header or a built program named name lives
    // ("PinConfiguration.hp", "VortanWS281x.out"): /tmp of the machine.
    virtual std::string tmpFile(const std::string& name) const;
    // An installed compile script, relative to the installation's PRU program
    // directory ("BBB48String/compileWS2811x.sh").
    virtual std::string script(const std::string& relative) const;
    // A compile script of the installation's "src/pru" directory, where the
    // panel and serial programs are built ("compileSerial.sh").
    virtual std::string pruScript(const std::string& name) const;
    // Runs the argument vector (argument 0 is the program) as a child and
    // waits for that child only: its exit status, or -1 when it could not be
    // started or did not end normally. output receives what it printed.
    virtual int run(const std::vector<std::string>& arguments, std::string& output) const;
};

// The build in use; never null.
PRUProgramBuild& pruProgramBuild() noexcept;
// Replaces it (not owned); null gives the default back. Main thread, while
// no output is being set up.
void SetPRUProgramBuild(PRUProgramBuild* build) noexcept;

// Writes text to the file (created or truncated); false when it cannot.
bool WritePRUHeader(const std::string& path, const std::string& text);

// Builds one PRU program: removes the old program file, runs "/bin/bash"
// with the script and the defines, and checks that the script succeeded and
// left the program. logPrefix names the output in the log ("BBB48StringOutput").
// False (logged) when the program must not be loaded.
bool CompilePRUProgram(const std::string& logPrefix, const std::string& script,
                       const std::vector<std::string>& arguments, const std::string& program);
