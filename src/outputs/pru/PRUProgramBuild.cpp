/*
 * Runs a compile script to produce a PRU program file and tells the caller whether that file may
 * be loaded. The paths and the child process come from a replaceable build object, looked up at
 * each call. Generated headers have to be written before the compile, because the script includes
 * them.
 */
#include "PRUProgramBuild.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "CapeProgram.h"
#include "SystemRoot.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

PRUProgramBuild defaultBuild;
PRUProgramBuild* currentBuild = &defaultBuild;

} // namespace

std::string PRUProgramBuild::tmpFile(const std::string& name) const {
    return SystemPath("/tmp/" + name);
}

std::string PRUProgramBuild::script(const std::string& relative) const {
    return getZUVDDir("/src/prustrings/" + relative);
}

std::string PRUProgramBuild::pruScript(const std::string& name) const {
    return getZUVDDir("/src/pru/" + name);
}

int PRUProgramBuild::run(const std::vector<std::string>& arguments, std::string& output) const {
    // RunProgram waits for this child alone and learns its status even
    // though the daemon's children are reaped by the kernel.
    ProgramRun result = RunProgram(arguments, "", true);
    output = std::move(result.output);
    // A child that never started gives -1, which callers treat like any other nonzero status.
    return result.started ? result.exitStatus : -1;
}

PRUProgramBuild& pruProgramBuild() noexcept {
    return *currentBuild;
}

void SetPRUProgramBuild(PRUProgramBuild* build) noexcept {
    // Only the pointer is kept, so a replacement must outlive its use; pass null before destroying
    // it.
    currentBuild = build ? build : &defaultBuild;
}

bool WritePRUHeader(const std::string& path, const std::string& text) {
    // The "e" flag closes the descriptor on exec, so a child process does not inherit it.
    FILE* f = fopen(path.c_str(), "we");
    if (!f) {
        LogErr(VB_CHANNELOUT, "Could not write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so the file is closed even after a short write; buffered text may also
    // fail only at this flush.
    return fclose(f) == 0 && ok;
}

bool CompilePRUProgram(const std::string& logPrefix, const std::string& script,
                       const std::vector<std::string>& arguments, const std::string& program) {
    // Each define stays one argument, without shell splitting; the joined line below serves only
    // the log.
    std::vector<std::string> argv = { "/bin/bash", script };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string line = script;
    for (const std::string& a : arguments) {
        line += " " + a;
    }
    LogDebug(VB_CHANNELOUT, "%s::compilePRUCode() args: %s\n", logPrefix.c_str(), line.c_str());

    // A program left from an earlier run must not pass for this build.
    if (unlink(program.c_str()) != 0 && errno != ENOENT) {
        LogErr(VB_CHANNELOUT, "Could not remove the old PRU program %s: %s\n", program.c_str(), strerror(errno));
        return false;
    }
    std::string output;
    const int status = pruProgramBuild().run(argv, output);
    if (status != 0) {
        LogErr(VB_CHANNELOUT, "Building the PRU program with %s failed (status %d): %s\n", script.c_str(), status,
               output.c_str());
        return false;
    }
    // Since the old file was removed above, finding one here means it appeared during this build,
    // which exit status 0 alone does not show.
    if (!FileExists(program)) {
        LogErr(VB_CHANNELOUT, "%s did not leave the PRU program %s\n", script.c_str(), program.c_str());
        return false;
    }
    return true;
}
