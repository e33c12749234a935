/*
 * Chooses, for the whole process, who carries out machine actions: an installed object or, without
 * one, a recorder; the machine's own version discards the results of the programs it runs.
 */
#include "CapeSystemActions.h"

#include <sys/reboot.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "CapeProgram.h"
#include "SystemRoot.h"

namespace {

RecordingSystemActions& builtInRecorder() {
    static RecordingSystemActions recorder;
    return recorder;
}

// Borrowed, so an installed object must outlive its use through this pointer.
std::atomic<CapeSystemActions*> installed{ nullptr };

} // namespace

void MachineSystemActions::SyncFileSystems() {
    sync();
}

void MachineSystemActions::LoadModule(const std::string& name) {
    RunProgram({ SystemPath("/sbin/modprobe"), name });
}

void MachineSystemActions::Reboot() {
    // The reboot system call does not flush file data itself; without this, unwritten changes
    // could be lost.
    sync();
    reboot(RB_AUTOBOOT);
    // Not allowed to restart (no privilege, or a namespace of its own).
    fflush(nullptr);
    exit(0);
}

void MachineSystemActions::RunRebootProgram() {
    RunProgram({ SystemPath("/sbin/reboot") });
}

void MachineSystemActions::RunShutdownProgram() {
    RunProgram({ SystemPath("/sbin/shutdown"), "-h", "now" });
}

void SetCapeSystemActions(CapeSystemActions* actions) {
    installed.store(actions);
}

CapeSystemActions& GetCapeSystemActions() {
    CapeSystemActions* a = installed.load();
    return a ? *a : builtInRecorder();
}
