#pragma once

#include <string>

// Loads a kernel module with the machine's "/sbin/modprobe", looked up under
// the system root: on a made-up machine its own modprobe (a recorder) runs,
// and none at all when it has none. The name is passed as one argument,
// never through a shell. Waits for modprobe; true when it succeeded.
bool LoadKernelModule(const std::string& name);
