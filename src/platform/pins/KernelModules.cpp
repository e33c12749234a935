#include "KernelModules.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

#include "SystemRoot.h"
#include "log.h"

extern char** environ;

bool LoadKernelModule(const std::string& name) {
    const std::string program = SystemPath("/sbin/modprobe");
    std::string argument = name;
    char* argv[] = { const_cast<char*>("modprobe"), argument.data(), nullptr };
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
        LogWarn(VB_GENERAL, "Could not run %s %s\n", program.c_str(), name.c_str());
        return false;
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A process that ignores SIGCHLD has its children reaped for it: the
    // wait then ends with ECHILD once modprobe is done.
    if (r < 0) {
        return true;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
