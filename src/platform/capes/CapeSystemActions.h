#pragma once

#include <string>
#include <vector>

// The few things cape processing does to the machine itself: flush the file
// systems, load a kernel module, restart. Only the cape-detection tool acts
// on the machine; the daemon and the tests keep a recorder, so a cape image
// read there can never restart the board or load a module.
class CapeSystemActions {
public:
    virtual ~CapeSystemActions() = default;

    virtual void SyncFileSystems() = 0;
    // The module name has been checked by the caller (letters, digits, "_", "-").
    virtual void LoadModule(const std::string& name) = 0;
    // Restarts the machine; returns only where no restart happens.
    virtual void Reboot() = 0;
};

// Keeps what it was asked to do and does nothing. The process's actions
// until the tool installs the machine's own.
class RecordingSystemActions : public CapeSystemActions {
public:
    void SyncFileSystems() override { ++syncs; }
    void LoadModule(const std::string& name) override { modules.push_back(name); }
    void Reboot() override { ++reboots; }

    int syncs = 0;
    int reboots = 0;
    std::vector<std::string> modules;
};

// The machine's calls: sync(2), "/sbin/modprobe" (under the system root) with
// an argument vector, and the reboot system call; when that returns the
// process exits with status 0, as a restarted machine would end it.
class MachineSystemActions : public CapeSystemActions {
public:
    void SyncFileSystems() override;
    void LoadModule(const std::string& name) override;
    void Reboot() override;
};

// The actions cape processing uses: a recorder unless one was installed.
// The caller keeps ownership; nullptr goes back to the built-in recorder.
void SetCapeSystemActions(CapeSystemActions* actions);
CapeSystemActions& GetCapeSystemActions();
