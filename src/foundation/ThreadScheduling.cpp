#include "ThreadScheduling.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

void TakeProcessScheduling() noexcept {
    // Asked of the kernel for the main thread (its id is the process's) and
    // for this one: the C library's idea of a thread's scheduling misses
    // what `chrt` and the output thread change.
    const pid_t mainThread = getpid();
    const int policy = sched_getscheduler(mainThread);
    sched_param param{};
    if (policy < 0 || sched_getparam(mainThread, &param) != 0) {
        return;
    }
    sched_param own{};
    if (sched_getscheduler(0) == policy && sched_getparam(0, &own) == 0 && own.sched_priority == param.sched_priority) {
        return;
    }
    // On Linux this changes the calling thread alone.
    if (sched_setscheduler(0, policy, &param) != 0) {
        LogDebug(VB_GENERAL, "Could not take the daemon's scheduling for a new thread: %s\n", strerror(errno));
    }
}
