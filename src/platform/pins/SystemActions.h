#pragma once

#include <string>
#include <vector>

// The few things this system does to the machine itself: flush the file
// systems, load a kernel module, restart or power off. Every one of them goes
// through the actions installed here. A process starts with a recorder, so a
// test, a cape image or a key press can never restart the board or load a
// module; the programs install what they may do on a real board: the
// cape-detection tool and zuvoled the machine's actions, zuvd only the
// module loading its drivers need.
class SystemActions {
public:
    virtual ~SystemActions() = default;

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
// until a program installs its own.
class RecordingSystemActions : public SystemActions {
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

// The machine's calls: sync(2), "/sbin/modprobe" (under the system root: on a
// made-up machine its own modprobe, a recorder, runs, and none at all when it
// has none) with the name as one argument, and the reboot system call; when
// that returns the process exits with status 0, as a restarted machine would
// end it. The programs run with argument vectors, never a shell, and are
// waited for.
class MachineSystemActions : public SystemActions {
public:
    void SyncFileSystems() override;
    void LoadModule(const std::string& name) override;
    void Reboot() override;
    void RunRebootProgram() override;
    void RunShutdownProgram() override;
};

// The daemon's: it loads the kernel modules of its drivers (i2c-dev for the
// I2C handles, the PRUs' remoteproc driver) as the machine does, and only
// records the rest, which no path of the daemon may do to the machine.
class ModuleLoadingSystemActions : public RecordingSystemActions {
public:
    void LoadModule(const std::string& name) override { m_machine.LoadModule(name); }

private:
    MachineSystemActions m_machine;
};

// The actions in use: the built-in recorder unless one was installed.
// The caller keeps ownership; nullptr goes back to the built-in recorder.
void SetSystemActions(SystemActions* actions);
SystemActions& GetSystemActions();

// Loads a kernel module through the actions in use; the drivers' way to ask
// for theirs (an I2C handle for "i2c_dev", the PRU handle for "pru_rproc").
void LoadKernelModule(const std::string& name);
