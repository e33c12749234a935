#pragma once

#include <cstddef>
#include <string>

// The process's limit of open descriptors (the soft RLIMIT_NOFILE) and how
// many it holds: what sizes the parts that open descriptors for clients
// (HTTP connections, discovery fetches), so that they leave the show the
// ones it needs.
struct DescriptorUse {
    std::size_t limit = 0; // SIZE_MAX: no limit
    std::size_t open = 0;
};

// False when the limit or the open descriptors could not be read.
bool ReadDescriptorUse(DescriptorUse& use);

// Raises the soft limit toward the hard one, up to `wanted`; never lowers
// it. Returns the soft limit in force afterwards (0 when it cannot be read).
std::size_t RaiseDescriptorLimit(std::size_t wanted);

// The system's text for an error number, for a line that says why something
// failed; when the process is out of descriptors (EMFILE) its open-file
// limit too: "Too many open files (the open-file limit is 64)".
std::string SystemErrorText(int error);
