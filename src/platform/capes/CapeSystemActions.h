#pragma once

#include <string>
#include <vector>

// The few things cape processing and the front panel do to the machine
// itself: flush the file systems, load a kernel module, restart or power
// off. Only the cape-detection tool and zuvoled act on the machine; the
// daemon and the tests keep a recorder, so a cape image or a key press there
// can never restart the board or load a module.
class CapeSystemActions {
public:
    virtual ~CapeSystemActions() = default;

    virtual void SyncFileSystems() = 0;
    // The module name has been checked by the caller (letters, digits, "_", "-").
    virtual void LoadModule(const std::string& name) = 0;
    // Restarts the machine; returns only where no restart happens.
    virtual void Reboot() = 0;
    // The machine's own orderly restart and power-off ("/sbin/reboot",
    // "/sbin/shutdown -h now"): services stop first. Return once the program
    // has run; the caller keeps going until the machine stops it.
    virtual void RunRebootProgram() = 0;
    virtual void RunShutdownProgram() = 0;
};

// Keeps what it was asked to do and does nothing. The process's actions
// until the tool installs the machine's own.
class RecordingSystemActions : public CapeSystemActions {
public:
    void SyncFileSystems() override { ++syncs; }
    void LoadModule(const std::string& name) override { modules.push_back(name); }
    void Reboot() override { ++reboots; }
    void RunRebootProgram() override { ++rebootPrograms; }
    void RunShutdownProgram() override { ++shutdownPrograms; }

    int syncs = 0;
    int reboots = 0;
    int rebootPrograms = 0;
    int shutdownPrograms = 0;
    std::vector<std::string> modules;
};

// The machine's calls: sync(2), "/sbin/modprobe" (under the system root) with
// an argument vector, and the reboot system call; when that returns the
// process exits with status 0, as a restarted machine would end it. The
// reboot and shutdown programs run with argument vectors, never a shell.
class MachineSystemActions : public CapeSystemActions {
public:
    void SyncFileSystems() override;
    void LoadModule(const std::string& name) override;
    void Reboot() override;
    void RunRebootProgram() override;
    void RunShutdownProgram() override;
};

// The actions cape processing and the front panel use: a recorder unless one
// was installed.
// The caller keeps ownership; nullptr goes back to the built-in recorder.
void SetCapeSystemActions(CapeSystemActions* actions);
CapeSystemActions& GetCapeSystemActions();
