/*
 * Reads and raises the process's soft limit of open descriptors through getrlimit and setrlimit,
 * and counts the open ones by listing /proc/self/fd.
 */
#include "DescriptorLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// RLIM_INFINITY becomes SIZE_MAX, so that comparisons and std::min treat "no limit" as the largest
// count.
std::size_t asCount(rlim_t value) {
    return value == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(value);
}

} // namespace

bool ReadDescriptorUse(DescriptorUse& use) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    std::size_t open = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        // The count includes the descriptor the iterator itself holds while it lists the
        // directory.
        ++open;
    }
    if (error) {
        return false;
    }
    use.limit = asCount(limit.rlim_cur);
    use.open = open;
    return true;
}

std::size_t RaiseDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    const std::size_t soft = asCount(limit.rlim_cur);
    const std::size_t target = std::min(wanted, asCount(limit.rlim_max));
    // With a soft limit of 1024, a hard one of 4096 and 8192 wanted, the target is 4096; with 512
    // wanted, 1024 stays.
    if (soft >= target) {
        return soft;
    }
    limit.rlim_cur = static_cast<rlim_t>(target);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? target : soft;
}

std::string SystemErrorText(int error) {
    std::string text = strerror(error);
    rlimit limit{};
    if (error == EMFILE && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // Without the count of those open: reading it takes a descriptor.
        text += " (the open-file limit is " + std::to_string(asCount(limit.rlim_cur)) + ")";
    }
    return text;
}
