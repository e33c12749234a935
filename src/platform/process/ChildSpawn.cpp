#include "ChildSpawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "ProcessTree.h"
#include "common.h"

extern char** environ;

namespace {

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        m_ok = posix_spawnattr_init(&m_attr) == 0;
        m_actionsOk = posix_spawn_file_actions_init(&m_actions) == 0;
    }
    ~SpawnSetup() {
        if (m_ok) {
            posix_spawnattr_destroy(&m_attr);
        }
        if (m_actionsOk) {
            posix_spawn_file_actions_destroy(&m_actions);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 or an errno value.
    int prepare(const ChildSpec& spec, bool ownGroup) {
        if (!m_ok || !m_actionsOk) {
            return ENOMEM;
        }
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        int rc = posix_spawnattr_setsigdefault(&m_attr, &all);
        rc = rc ? rc : posix_spawnattr_setsigmask(&m_attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (ownGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            rc = rc ? rc : posix_spawnattr_setpgroup(&m_attr, 0);
        }
        rc = rc ? rc : posix_spawnattr_setflags(&m_attr, flags);
        if (!rc && spec.standardOutput >= 0) {
            rc = posix_spawn_file_actions_adddup2(&m_actions, spec.standardOutput, STDOUT_FILENO);
        }
        if (!rc && !spec.directory.empty()) {
            rc = posix_spawn_file_actions_addchdir_np(&m_actions, spec.directory.c_str());
        }
        return rc ? rc : posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
    }

    const posix_spawnattr_t* attr() const noexcept { return &m_attr; }
    const posix_spawn_file_actions_t* actions() const noexcept { return &m_actions; }

private:
    posix_spawnattr_t m_attr;
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
    bool m_actionsOk = false;
};

// The record of the work this thread does, while it notes its children.
thread_local StartedChildren* t_recording = nullptr;

// Many children noted for one piece of work: those whose groups are gone
// are forgotten before another is noted.
constexpr std::size_t PRUNE_FROM = 32;

// How much a look for live groups may read, and for how long.
constexpr std::size_t GROUP_LOOK_ENTRIES = 32768;
constexpr auto GROUP_LOOK_TIME = std::chrono::milliseconds(250);

// The process groups, of those asked about, that hold a process that has
// not ended. A process that has ended and waits to be reaped (its parent
// gone, as a script's child is once the script is killed, and nobody
// reaping it) still counts in its group for kill(), and holds the group's id,
// but has nothing left to end.
std::set<pid_t> liveGroups(const std::vector<pid_t>& asked) {
    std::set<pid_t> live;
    if (asked.empty()) {
        return live;
    }
    const std::set<pid_t> wanted(asked.begin(), asked.end());
    std::vector<ProcessEntry> table;
    const bool whole = ReadProcessTable(table, GROUP_LOOK_ENTRIES, std::chrono::steady_clock::now() + GROUP_LOOK_TIME);
    if (table.empty() && !whole) {
        // Nothing to tell them by: the groups that kill() finds.
        for (pid_t group : wanted) {
            if (kill(-group, 0) == 0) {
                live.insert(group);
            }
        }
        return live;
    }
    for (const ProcessEntry& e : table) {
        if (e.state != 'Z' && e.state != 'X' && wanted.count(e.group)) {
            live.insert(e.group);
        }
    }
    return live;
}

// Whether the group the child leads may still hold a process to end: the
// child runs, or it has ended and no other process has taken its id (the id
// stays taken while any process is in the group) and the group has one.
bool groupMayLive(const ChildWatch& child) {
    if (child.Running()) {
        return true;
    }
    if (kill(child.pid(), 0) == 0 || errno != ESRCH) {
        // Another process has the id now: the group is empty.
        return false;
    }
    return !liveGroups({ child.pid() }).empty();
}

// What the child of spawnKeepingOrphans needs, all prepared before it
// starts: until it executes the program it runs in the caller's memory, on a
// stack of its own, and makes system calls only.
struct KeeperStart {
    const char* program = nullptr;
    char* const* arguments = nullptr;
    char* const* environment = nullptr;
    const char* directory = nullptr; // null: the caller's
    int standardOutput = -1;
    int error = 0; // set by the child when it could not start
};

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// The kernel's signal set is 64 bits wide on every architecture Linux runs
// the daemon on.
constexpr unsigned long KERNEL_SIGSET_BYTES = 8;
constexpr int KERNEL_SIGNALS = 64;

// The child's side, before it executes the program: raw system calls only,
// so that nothing here takes a lock one of the caller's threads holds or
// keeps a sanitizer's books on the caller's behalf.
__attribute__((no_sanitize("address", "thread", "undefined"))) int keeperChild(void* argument) {
    KeeperStart& start = *static_cast<KeeperStart*>(argument);
    // Every action back to its default, so that no handler of the daemon's
    // runs here (or in the program): a kernel sigaction that is all zeros is
    // SIG_DFL with no flags and an empty mask, whatever its layout.
    const unsigned long defaultAction[8] = {};
    for (int signal = 1; signal <= KERNEL_SIGNALS; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            syscall(SYS_rt_sigaction, signal, defaultAction, nullptr, KERNEL_SIGSET_BYTES);
        }
    }
    if (syscall(SYS_setpgid, 0, 0) != 0) {
        start.error = errno;
        return 127;
    }
    // The orphans of what it starts become its own, below it, where an
    // ending of it finds them, whatever group or session they went to.
    syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
    if (start.standardOutput >= 0) {
        const long done = start.standardOutput == STDOUT_FILENO
                              ? syscall(SYS_fcntl, STDOUT_FILENO, F_SETFD, 0)
                              : syscall(SYS_dup3, start.standardOutput, STDOUT_FILENO, 0);
        if (done < 0) {
            start.error = errno;
            return 127;
        }
    }
    if (start.directory && syscall(SYS_chdir, start.directory) != 0) {
        start.error = errno;
        return 127;
    }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        // Kernels before 5.9: each descriptor the limit allows.
        struct {
            unsigned long long current;
            unsigned long long maximum;
        } limit = { 1024, 1024 };
        syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit);
        // No more than the kernel lets a process open (fs.nr_open's most).
        const unsigned long long last = limit.current < (1ULL << 20) ? limit.current : (1ULL << 20);
        for (unsigned long long fd = 3; fd < last; ++fd) {
            syscall(SYS_close, (long)fd);
        }
    }
    const unsigned long long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, KERNEL_SIGSET_BYTES);
    syscall(SYS_execve, start.program, start.arguments, start.environment);
    start.error = errno;
    return 127;
}

// Starts the child as posix_spawn would (a copy-free vfork, every signal at
// its default, an empty mask, a group of its own, descriptors from 3 closed),
// and makes it a child subreaper, which posix_spawn cannot. 0 or an errno
// value.
int spawnKeepingOrphans(const ChildSpec& spec, char* const* argv, char* const* envp, pid_t& pid) {
    constexpr std::size_t STACK = 64 * 1024;
    void* stack = mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return errno;
    }
    KeeperStart start;
    start.program = spec.program.c_str();
    start.arguments = argv;
    start.environment = envp;
    start.directory = spec.directory.empty() ? nullptr : spec.directory.c_str();
    start.standardOutput = spec.standardOutput;
    // Blocked until the child has executed the program (or ended): no
    // handler of the daemon's may run in it while it shares this memory.
    // It sets its own mask before it executes.
    const unsigned long long all = ~0ULL;
    unsigned long long before = 0;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &before, KERNEL_SIGSET_BYTES);
    pid = clone(keeperChild, static_cast<char*>(stack) + STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int cloneError = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, KERNEL_SIGSET_BYTES);
    munmap(stack, STACK);
    if (pid < 0) {
        return cloneError;
    }
    if (start.error != 0) {
        // It has ended; reaped here where the kernel does not reap it.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return start.error;
    }
    return 0;
}

std::string joined(const ChildSpec& spec) {
    if (spec.arguments.empty()) {
        return spec.program;
    }
    std::string text;
    for (const auto& a : spec.arguments) {
        text += (text.empty() ? "" : " ") + a;
    }
    return text;
}

// Set once by AbandonChildWaits, for the rest of the process's life.
std::atomic<bool> s_childWaitsAbandoned{ false };
// How often a wait for a child looks whether it was abandoned.
constexpr int ABANDON_CHECK_MS = 100;
// Without process descriptors, how often a wait asks whether the child ended.
constexpr int CHILD_POLL_MS = 10;

bool holdsNul(const ChildSpec& spec) {
    auto any = [](const std::vector<std::string>& texts) { return std::any_of(texts.begin(), texts.end(), HoldsNul); };
    return HoldsNul(spec.program) || HoldsNul(spec.directory) || any(spec.arguments) || any(spec.environment);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) {
        out.push_back(const_cast<char*>(t.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

pid_t SpawnChild(const ChildSpec& spec, int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    // The program sees each text only up to its first NUL: a name, an
    // argument or a variable from a request would arrive cut, another than
    // was asked for.
    if (holdsNul(spec)) {
        err = EINVAL;
        return -1;
    }
    // Held while the child starts: an ending of the work either comes
    // before (and the child does not start) or sees the child.
    StartedChildren* const record = t_recording;
    std::unique_lock<std::mutex> recordLock;
    if (record) {
        recordLock = std::unique_lock<std::mutex>(record->m_lock);
        if (record->m_givenUp) {
            err = ECANCELED;
            return -1;
        }
    }
    std::vector<char*> argv = pointers(spec.arguments);
    std::vector<char*> envp = pointers(spec.environment);
    pid_t pid = -1;
    if (record) {
        // What it starts stays below it, however it leaves its group, so
        // that an ending of the work finds it.
        err = spawnKeepingOrphans(spec, argv.data(), envp.data(), pid);
        if (err) {
            return -1;
        }
        record->note(pid, spec);
        return pid;
    }
    SpawnSetup setup;
    err = setup.prepare(spec, spec.ownGroup);
    if (err) {
        return -1;
    }
    // The child runs on a copy-free vfork and reports a failed chdir or exec
    // back to this call, so nothing is logged from the child.
    err = posix_spawn(&pid, spec.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    return err ? -1 : pid;
}

StartedChildren::~StartedChildren() {
    if (t_recording == this) {
        t_recording = nullptr;
    }
}

void StartedChildren::Begin() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_active = true;
    m_givenUp = false;
    m_children.clear();
    t_recording = this;
}

void StartedChildren::End() {
    if (t_recording == this) {
        t_recording = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_active = false;
    m_children.clear();
}

void StartedChildren::note(pid_t pid, const ChildSpec& spec) {
    if (m_children.size() >= PRUNE_FROM) {
        m_children.erase(
            std::remove_if(m_children.begin(), m_children.end(), [](const Child& c) { return !groupMayLive(c.watch); }),
            m_children.end());
    }
    m_children.push_back(Child{ ChildWatch(pid), joined(spec) });
}

std::vector<StartedChildren::Ending> StartedChildren::EndGroups(const std::vector<StartedChildren*>& records,
                                                                std::chrono::milliseconds grace,
                                                                const TreeBounds& bounds) {
    std::vector<Child> children;
    for (StartedChildren* record : records) {
        if (!record) {
            continue;
        }
        std::lock_guard<std::mutex> lock(record->m_lock);
        if (!record->m_active) {
            continue;
        }
        record->m_givenUp = true;
        for (Child& c : record->m_children) {
            children.push_back(std::move(c));
        }
        record->m_children.clear();
    }
    std::vector<const Child*> ending;
    std::vector<pid_t> roots;
    for (const Child& c : children) {
        if (groupMayLive(c.watch)) {
            ending.push_back(&c);
            roots.push_back(c.watch.pid());
        }
    }
    // Gone before this returns, so that nothing of theirs is left when the
    // caller goes on (to end the process, or execute another image).
    const std::vector<EndedTree> trees = EndProcessTrees(roots, grace, bounds);
    std::vector<Ending> endings;
    for (std::size_t i = 0; i < ending.size() && i < trees.size(); ++i) {
        if (trees[i].found) {
            endings.push_back(Ending{ ending[i]->command, roots[i], trees[i] });
        }
    }
    return endings;
}

void WaitForChild(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    // The descriptor is opened before the child is asked after: a process
    // id reused meanwhile is no child of ours, and the question says so.
    const ChildWatch child(pid);
    while (!s_childWaitsAbandoned.load()) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            return;
        }
        child.AwaitEnd(ABANDON_CHECK_MS);
    }
}

void AbandonChildWaits() {
    s_childWaitsAbandoned.store(true);
}

bool WaitForChild(pid_t pid, int timeoutMS) {
    if (pid <= 0) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (true) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ChildWatch::ChildWatch(pid_t pid) : m_pid(pid > 0 ? pid : 0) {
    if (m_pid > 0) {
        m_fd = (int)syscall(SYS_pidfd_open, m_pid, 0);
    }
}

ChildWatch::~ChildWatch() {
    Reset();
}

ChildWatch::ChildWatch(ChildWatch&& other) noexcept : m_pid(other.m_pid), m_fd(other.m_fd) {
    other.m_pid = 0;
    other.m_fd = -1;
}

ChildWatch& ChildWatch::operator=(ChildWatch&& other) noexcept {
    if (this != &other) {
        Reset();
        m_pid = std::exchange(other.m_pid, 0);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void ChildWatch::Reset() noexcept {
    if (m_fd >= 0) {
        close(m_fd);
    }
    m_fd = -1;
    m_pid = 0;
}

bool ChildWatch::Running() const {
    if (m_pid <= 0) {
        return false;
    }
    if (m_fd >= 0) {
        // The descriptor becomes readable once the process has ended.
        pollfd p = { m_fd, POLLIN, 0 };
        int r;
        while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR) {
        }
        return r == 0;
    }
    // Without a descriptor: an unreaped child of ours answers 0.
    return waitpid(m_pid, nullptr, WNOHANG) == 0;
}

void ChildWatch::AwaitEnd(int timeoutMS) const {
    if (m_pid <= 0) {
        return;
    }
    if (m_fd >= 0) {
        pollfd p = { m_fd, POLLIN, 0 };
        poll(&p, 1, timeoutMS);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMS, CHILD_POLL_MS)));
}

bool ChildWatch::Signal(int signal) const {
    if (m_pid <= 0) {
        return false;
    }
    if (m_fd >= 0) {
        return syscall(SYS_pidfd_send_signal, m_fd, signal, nullptr, 0) == 0;
    }
    return Running() && kill(m_pid, signal) == 0;
}

bool ChildWatch::SignalGroup(int signal) const {
    return m_pid > 0 && kill(-m_pid, signal) == 0;
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        out.emplace_back(*e);
    }
    return out;
}

void AddToEnvironment(std::vector<std::string>& environment, const std::string& name, const std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos) {
        return;
    }
    const std::string prefix = name + "=";
    for (const auto& e : environment) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            return;
        }
    }
    environment.push_back(prefix + value);
}
