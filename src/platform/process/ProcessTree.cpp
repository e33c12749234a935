#include "ProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "SystemHandles.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often an ending looks whether what it signalled has gone, and how
// often it looks at /proc again for what was forked meanwhile.
constexpr auto GONE_CHECK = std::chrono::milliseconds(10);
constexpr auto LOOK_AGAIN = std::chrono::milliseconds(50);
// How long what got SIGKILL may take to go (a process in an uninterruptible
// wait, a file system that hangs) before the ending gives it up.
constexpr auto KILL_WAIT = std::chrono::seconds(1);
// How long roots continued at the end of the grace have to act on their
// SIGTERM before they are killed.
constexpr auto ROOT_MOMENT = std::chrono::milliseconds(100);
// How long the looks of one freeze may take in all.
constexpr auto FREEZE_TIME = std::chrono::seconds(2);
// Process descriptors held at most: a process past them is followed by its
// id and start time (stopped, it cannot end and leave its id to another
// by itself), so that an ending leaves the rest of the daemon descriptors.
constexpr std::size_t PROCESS_DESCRIPTORS = 256;

bool parseStat(const char* text, ProcessEntry& entry) {
    // "pid (name) state parent group session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ...": the name may hold anything, ')' too.
    const char* open = strchr(text, '(');
    const char* close = strrchr(text, ')');
    if (!open || !close || close < open) {
        return false;
    }
    int pid = 0;
    int parent = 0;
    int group = 0;
    int session = 0;
    char state = 0;
    unsigned long long started = 0;
    if (sscanf(text, "%d", &pid) != 1 ||
        sscanf(close + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
               &parent, &group, &session, &started) != 5) {
        return false;
    }
    entry.pid = pid;
    entry.parent = parent;
    entry.group = group;
    entry.session = session;
    entry.state = state;
    entry.started = started;
    entry.name.assign(open + 1, close);
    return true;
}

bool readStat(const char* path, ProcessEntry& entry) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    return parseStat(text, entry);
}

bool ended(char state) {
    return state == 'Z' || state == 'X';
}

// The processes of the trees, followed from look to look: each through a
// process descriptor (a signal then reaches that process or nobody), or,
// where none could be had (no descriptor left, an old kernel), by its id
// and start time.
class TreeSweep {
public:
    TreeSweep(const std::vector<pid_t>& roots, const TreeBounds& bounds) :
        m_roots(roots),
        m_bounds(bounds),
        m_trees(roots.size()) {}

    // Looks at /proc once and follows what belongs to a tree and is not
    // followed yet, sending each the signal (0: none). How many it followed.
    std::size_t look(int signal);
    // To the trees' groups (the roots' and those their processes lead)
    // while a process of theirs runs, and to each process followed.
    void signalAll(int signal);
    // SIGCONT to what is followed, the roots or all but the roots, and to
    // the groups they lead.
    void resume(bool roots);
    // Stops all that is followed, looking again until a look finds nothing
    // new (one that forked was stopped before its child could fork in turn)
    // or the rounds or their time run out.
    void freeze();
    // Until nothing followed runs (or nothing but the roots) and a look
    // finds nothing more (true), or the time is up; what is found meanwhile
    // gets the signal.
    bool awaitGone(Clock::time_point until, int signal, bool roots = true);
    // Marks what still runs as killed.
    void markKilled();
    std::vector<EndedTree> outcome();

private:
    struct Member {
        pid_t pid = 0;
        pid_t group = 0;
        unsigned long long started = 0;
        FileDescriptor fd; // the process descriptor, when one could be had
        std::size_t tree = 0;
        bool outside = false;
        bool root = false;
        bool killed = false;
        std::string name;
    };
    bool running(const Member& m) const;
    bool send(const Member& m, int signal) const;
    bool anyRunning(bool roots) const;
    void follow(const ProcessEntry& entry, std::size_t tree, int signal);

    std::vector<pid_t> m_roots;
    TreeBounds m_bounds;
    std::vector<EndedTree> m_trees;
    std::vector<Member> m_members;
    // The member each id was last seen as.
    std::unordered_map<pid_t, std::size_t> m_followed;
    // Those past the bound of processes followed.
    std::unordered_set<pid_t> m_passedOver;
    // A look was cut short by its bounds.
    bool m_incomplete = false;
    std::size_t m_descriptors = 0;
};

bool TreeSweep::running(const Member& m) const {
    if (m.fd.valid()) {
        // Readable once the process has ended.
        pollfd p = { m.fd.get(), POLLIN, 0 };
        int r;
        while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR) {
        }
        return r == 0;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)m.pid);
    ProcessEntry now;
    return readStat(path, now) && now.started == m.started && !ended(now.state);
}

bool TreeSweep::send(const Member& m, int signal) const {
    if (m.fd.valid()) {
        return syscall(SYS_pidfd_send_signal, m.fd.get(), signal, nullptr, 0) == 0;
    }
    return running(m) && kill(m.pid, signal) == 0;
}

bool TreeSweep::anyRunning(bool roots) const {
    for (const Member& m : m_members) {
        if ((roots || !m.root) && running(m)) {
            return true;
        }
    }
    return false;
}

void TreeSweep::follow(const ProcessEntry& entry, std::size_t tree, int signal) {
    if (m_members.size() >= m_bounds.processes) {
        // Counted once each, as far as the count itself is bounded.
        if (m_passedOver.size() < m_bounds.entries && m_passedOver.insert(entry.pid).second) {
            ++m_trees[tree].unfollowed;
        }
        return;
    }
    Member m;
    m.pid = entry.pid;
    m.group = entry.group;
    m.started = entry.started;
    m.tree = tree;
    m.outside = entry.group != m_roots[tree];
    m.root = entry.pid == m_roots[tree];
    m.name = entry.name;
    if (m_descriptors < PROCESS_DESCRIPTORS) {
        m.fd.reset((int)syscall(SYS_pidfd_open, entry.pid, 0));
        if (!m.fd.valid() && errno == ESRCH) {
            return;
        }
    }
    if (m.fd.valid()) {
        // The descriptor names whatever has the id now: the process seen, or
        // one that took its id after it ended.
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/stat", (int)entry.pid);
        ProcessEntry now;
        if (!readStat(path, now) || now.started != entry.started) {
            return;
        }
    }
    m_descriptors += m.fd.valid();
    m_followed[m.pid] = m_members.size();
    m_trees[tree].found = true;
    m_members.push_back(std::move(m));
    if (signal != 0) {
        send(m_members.back(), signal);
    }
}

std::size_t TreeSweep::look(int signal) {
    std::vector<ProcessEntry> table;
    if (!ReadProcessTable(table, m_bounds.entries, Clock::now() + m_bounds.look)) {
        m_incomplete = true;
    }
    std::unordered_map<pid_t, std::size_t> byPid;
    for (std::size_t i = 0; i < table.size(); ++i) {
        byPid.emplace(table[i].pid, i);
    }
    // The roots and the processes followed are read one by one where a look
    // cut short missed them: what is known is never lost to a busy machine.
    const auto readMissing = [&](pid_t pid) {
        ProcessEntry e;
        if (byPid.count(pid) == 0 && ReadProcessEntry(pid, e)) {
            byPid.emplace(pid, table.size());
            table.push_back(std::move(e));
        }
    };
    for (pid_t root : m_roots) {
        readMissing(root);
    }
    for (const Member& m : m_members) {
        readMissing(m.pid);
    }
    std::unordered_map<pid_t, std::vector<std::size_t>> children;
    std::unordered_map<pid_t, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < table.size(); ++i) {
        children[table[i].parent].push_back(i);
        groups[table[i].group].push_back(i);
    }
    // From what is known of each tree (its root, its group, the processes
    // followed that still run and the groups they lead) to everything below.
    std::deque<std::pair<std::size_t, std::size_t>> reached; // entry, tree
    const auto seedGroup = [&](pid_t group, std::size_t tree) {
        const auto g = groups.find(group);
        if (g != groups.end()) {
            for (std::size_t i : g->second) {
                reached.emplace_back(i, tree);
            }
        }
    };
    const pid_t self = getpid();
    for (std::size_t t = 0; t < m_roots.size(); ++t) {
        // A root is a child of ours: a process that took the id of one that
        // ended is not.
        const auto r = byPid.find(m_roots[t]);
        if (r != byPid.end() && table[r->second].parent == self) {
            reached.emplace_back(r->second, t);
        }
        seedGroup(m_roots[t], t);
    }
    for (const Member& m : m_members) {
        const auto e = byPid.find(m.pid);
        if (e != byPid.end() && table[e->second].started == m.started) {
            reached.emplace_back(e->second, m.tree);
        }
    }
    const std::size_t before = m_members.size();
    std::unordered_set<std::size_t> seen;
    while (!reached.empty()) {
        const auto [i, tree] = reached.front();
        reached.pop_front();
        const ProcessEntry& e = table[i];
        if (!seen.insert(i).second || e.pid == self || e.pid == 1 || ended(e.state)) {
            continue;
        }
        const auto known = m_followed.find(e.pid);
        if (known == m_followed.end() || m_members[known->second].started != e.started) {
            follow(e, tree, signal);
        }
        const auto c = children.find(e.pid);
        if (c != children.end()) {
            for (std::size_t child : c->second) {
                reached.emplace_back(child, tree);
            }
        }
        if (e.group == e.pid) {
            seedGroup(e.pid, tree);
        }
    }
    return m_members.size() - before;
}

void TreeSweep::signalAll(int signal) {
    // A group is signalled only while a process of it is known to run: an
    // id stays taken while its group has a process, so that signal cannot
    // reach a group that took the id later.
    std::unordered_set<pid_t> groups;
    for (std::size_t t = 0; t < m_roots.size(); ++t) {
        for (const Member& m : m_members) {
            if (m.tree == t && m.group == m_roots[t] && running(m)) {
                groups.insert(m_roots[t]);
                break;
            }
        }
    }
    for (const Member& m : m_members) {
        if (running(m)) {
            if (m.group == m.pid) {
                groups.insert(m.pid);
            }
            send(m, signal);
        }
    }
    for (pid_t group : groups) {
        kill(-group, signal);
    }
}

void TreeSweep::resume(bool roots) {
    std::unordered_set<pid_t> groups;
    for (const Member& m : m_members) {
        if (m.root == roots && running(m)) {
            if (m.group == m.pid) {
                groups.insert(m.pid);
            }
            send(m, SIGCONT);
        }
    }
    for (pid_t group : groups) {
        kill(-group, SIGCONT);
    }
}

void TreeSweep::freeze() {
    signalAll(SIGSTOP);
    const auto until = Clock::now() + FREEZE_TIME;
    for (int round = 0; round < m_bounds.rounds && Clock::now() < until; ++round) {
        if (look(SIGSTOP) == 0) {
            break;
        }
        signalAll(SIGSTOP);
    }
}

bool TreeSweep::awaitGone(Clock::time_point until, int signal, bool roots) {
    auto nextLook = Clock::now() + LOOK_AGAIN;
    while (true) {
        if (!anyRunning(roots) && look(signal) == 0) {
            return true;
        }
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(GONE_CHECK);
        if (Clock::now() >= nextLook) {
            look(signal);
            nextLook = Clock::now() + LOOK_AGAIN;
        }
    }
}

void TreeSweep::markKilled() {
    for (Member& m : m_members) {
        if (running(m)) {
            m.killed = true;
            m_trees[m.tree].killed = m_trees[m.tree].killed || !m.outside;
        }
    }
}

std::vector<EndedTree> TreeSweep::outcome() {
    for (EndedTree& tree : m_trees) {
        tree.incomplete = m_incomplete && tree.found;
    }
    for (const Member& m : m_members) {
        EndedTree& tree = m_trees[m.tree];
        if (m.outside) {
            tree.outside.push_back({ m.pid, m.name, m.killed });
        }
        if (running(m)) {
            tree.left.push_back({ m.pid, m.name, m.killed });
        }
    }
    return m_trees;
}

} // namespace

bool ReadProcessEntry(pid_t pid, ProcessEntry& entry) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    return readStat(path, entry);
}

bool ReadProcessTable(std::vector<ProcessEntry>& table, std::size_t limit, Clock::time_point deadline) {
    table.clear();
    DIR* proc = opendir("/proc");
    if (!proc) {
        return false;
    }
    bool whole = true;
    char path[64];
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        if (table.size() >= limit || Clock::now() >= deadline) {
            whole = false;
            break;
        }
        snprintf(path, sizeof(path), "/proc/%s/stat", entry->d_name);
        ProcessEntry e;
        if (readStat(path, e)) {
            table.push_back(std::move(e));
        }
    }
    closedir(proc);
    return whole;
}

std::vector<EndedTree> EndProcessTrees(const std::vector<pid_t>& roots, std::chrono::milliseconds grace,
                                       const TreeBounds& bounds) {
    TreeSweep sweep(roots, bounds);
    if (sweep.look(0) == 0) {
        return sweep.outcome();
    }
    sweep.freeze();
    sweep.signalAll(SIGTERM);
    // The roots stay stopped until the rest of their trees has gone: alive,
    // they keep what the rest forks on its way out (a helper sent off with
    // setsid -f) below them, where the looks find it; ended, they would
    // leave it to init.
    sweep.resume(false);
    const auto graceEnd = Clock::now() + grace;
    sweep.awaitGone(graceEnd, SIGTERM, false);
    sweep.resume(true);
    if (sweep.awaitGone(std::max(graceEnd, Clock::now() + ROOT_MOMENT), SIGTERM)) {
        return sweep.outcome();
    }
    // What outlived the grace, and what it forked meanwhile.
    sweep.freeze();
    sweep.markKilled();
    sweep.signalAll(SIGKILL);
    sweep.awaitGone(Clock::now() + KILL_WAIT, SIGKILL);
    return sweep.outcome();
}
