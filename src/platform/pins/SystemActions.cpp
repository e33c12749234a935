#include "SystemActions.h"

#include <spawn.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "SystemRoot.h"
#include "log.h"

extern char** environ;

namespace {

RecordingSystemActions& builtInRecorder() {
    static RecordingSystemActions recorder;
    return recorder;
}

std::atomic<SystemActions*> installed{ nullptr };

// Runs the program with the arguments (argument 0 included) and waits for it.
void runAndWait(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, arguments[0].c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        LogWarn(VB_GENERAL, "Could not run %s\n", arguments[0].c_str());
        return;
    }
    int status = 0;
    // A process that ignores SIGCHLD has its children reaped for it: the
    // wait then ends with ECHILD once the program is done.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

void MachineSystemActions::SyncFileSystems() {
    sync();
}

void MachineSystemActions::LoadModule(const std::string& name) {
    runAndWait({ SystemPath("/sbin/modprobe"), name });
}

void MachineSystemActions::Reboot() {
    sync();
    reboot(RB_AUTOBOOT);
    // Not allowed to restart (no privilege, or a namespace of its own).
    fflush(nullptr);
    exit(0);
}

void MachineSystemActions::RunRebootProgram() {
    runAndWait({ SystemPath("/sbin/reboot") });
}

void MachineSystemActions::RunShutdownProgram() {
    runAndWait({ SystemPath("/sbin/shutdown"), "-h", "now" });
}

void SetSystemActions(SystemActions* actions) {
    installed.store(actions);
}

SystemActions& GetSystemActions() {
    SystemActions* a = installed.load();
    return a ? *a : builtInRecorder();
}

void LoadKernelModule(const std::string& name) {
    GetSystemActions().LoadModule(name);
}
