#pragma once

#include <sys/types.h>

#include <string>

#include "SystemHandles.h"

// One running copy of a program per machine: an advisory lock on a file,
// held for the life of the process (the kernel drops it when the process
// ends, however it ends). A second copy takes it first thing and stops when
// it is held, before it touches anything the first one shares.
//
// The descriptor is close-on-exec, so a restart by exec takes the lock
// again; a fork (daemonising) keeps it, and the new process records itself
// with recordOwner().
class InstanceLock {
public:
    enum class Result {
        Taken, // this process holds the lock now
        HeldByOther,
        Failed, // the lock file could not be made or locked; error() says why
    };

    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock on the file at path, making its directory when missing.
    Result take(const std::string& path);
    // Writes this process's id into the lock file (after a fork).
    void recordOwner();

    // After HeldByOther: the holder's process id as it recorded it, 0 when
    // unknown.
    pid_t holder() const noexcept { return m_holder; }
    const std::string& error() const noexcept { return m_error; }
    const std::string& path() const noexcept { return m_path; }

    // "Another <program> is running already (process 123, holding <path>)",
    // or the reason the lock could not be taken.
    std::string refusal(const std::string& program) const;

private:
    FileDescriptor m_fd;
    std::string m_path;
    std::string m_error;
    pid_t m_holder = 0;
};
