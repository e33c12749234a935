#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "ProcessTree.h"

// A program to start as a child of the daemon. Everything the child needs is
// prepared here, before it starts: a child of a multi-threaded process may
// only do async-signal-safe work until it executes the program.
struct ChildSpec {
    std::string program;                  // executed as is, no PATH search
    std::vector<std::string> arguments;   // the whole vector, argument 0 included
    std::vector<std::string> environment; // "NAME=value" entries, exactly these
    std::string directory;                // working directory; empty: the daemon's
    int standardOutput = -1;              // becomes the child's descriptor 1 when >= 0
    // In a process group of its own (its id is the child's), so that a
    // program that forks can be ended with everything it started
    // (ChildWatch::SignalGroup).
    bool ownGroup = false;
};

// Starts the child with default signal handling, an empty signal mask and
// no descriptor but 0, 1 and 2, so it never holds the daemon's sockets.
// Returns its process id, or -1 with the errno value in *error when it could
// not start (the directory or the program could not be used, no process).
// A spec whose program, directory, arguments or environment hold a NUL is
// refused (EINVAL): the child would see the text cut at it. On a thread
// whose work records its children (StartedChildren), the child is in a
// process group of its own, is a child subreaper (the orphans of what it
// starts become its children, not init's) and is recorded there; once that
// work has been given up, no child is started (ECANCELED).
pid_t SpawnChild(const ChildSpec& spec, int* error = nullptr);

// Waits for that child only, never for another one. The daemon's children
// are reaped by the kernel, so "no such child" means it has ended. Returns
// early, the child still running, once child waits are abandoned.
void WaitForChild(pid_t pid);
// From now on WaitForChild(pid) returns at once, and those under way return
// within a tenth of a second; their children run on by themselves. The stop
// calls it when the commands it waits for took too long: a script that
// never ends must not hold it for ever.
void AbandonChildWaits();
// The same, giving up after timeoutMS; true when the child has ended.
bool WaitForChild(pid_t pid, int timeoutMS);

// A hold on one child that keeps naming that very process after it ends.
// The daemon's children are reaped by the kernel as they end, so a bare
// process id may soon name another process; through a process descriptor a
// signal reaches the child or nobody.
class ChildWatch {
public:
    ChildWatch() = default;
    // Watches the child with that id; a pid of 0 or less watches nothing.
    explicit ChildWatch(pid_t pid);
    ~ChildWatch();
    ChildWatch(ChildWatch&& other) noexcept;
    ChildWatch& operator=(ChildWatch&& other) noexcept;
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    pid_t pid() const noexcept { return m_pid; }
    // The child has not ended yet.
    bool Running() const;
    // Waits up to timeoutMS for the child to end, or less (a signal, no
    // process descriptor): the caller asks again.
    void AwaitEnd(int timeoutMS) const;
    // Sends the signal while the child runs; false when it has ended.
    bool Signal(int signal) const;
    // Sends the signal to every process of the group of a child started
    // with ownGroup, the child and what it started; false when none is left.
    // Call it before the child is waited for, or while it runs: a group
    // id stays reserved while any process of the group exists.
    bool SignalGroup(int signal) const;
    // Forgets the child.
    void Reset() noexcept;

private:
    pid_t m_pid = 0;
    int m_fd = -1; // -1 on kernels without process descriptors
};

// The children that one piece of work on one thread starts (an API
// request's handler: the scripts of its commands), so that they can be
// ended, with all they started, if the work is given up. From Begin to End
// on its thread, SpawnChild starts each child of that thread in a process
// group of its own and notes it here. Children of other threads (a playlist,
// the presets, the scheduler) are not touched.
class StartedChildren {
public:
    StartedChildren() = default;
    ~StartedChildren();
    StartedChildren(const StartedChildren&) = delete;
    StartedChildren& operator=(const StartedChildren&) = delete;

    // On the thread about to do the work: its children are noted from now
    // on (a record given up before takes children again).
    void Begin();
    // On the same thread, once the work is done: no more are noted, and
    // those noted are forgotten; they run on as any other child.
    void End();

    // One child's tree ended because its work was given up.
    struct Ending {
        std::string command; // the child's argument vector, joined
        pid_t group = 0;
        // What became of its group (tree.killed: still there after SIGTERM
        // and the grace) and of what it had started outside it.
        EndedTree tree;
    };
    // Ends what the records' children started, for the records whose work
    // is still under way (begun, not ended): each child's process group and
    // every process descended from the child, wherever it went (a child
    // noted here keeps the orphans of what it starts below it), get
    // SIGTERM, and SIGKILL once the grace is over (EndProcessTrees). Such a
    // record starts no more children until it is begun again. Returns at
    // most about the grace and a second later, one entry for each child
    // that had something left to end.
    static std::vector<Ending> EndGroups(const std::vector<StartedChildren*>& records, std::chrono::milliseconds grace,
                                         const TreeBounds& bounds = {});

private:
    friend pid_t SpawnChild(const ChildSpec& spec, int* error);
    struct Child {
        ChildWatch watch;
        std::string command;
    };
    // Notes a child just started; prunes those whose groups are gone when
    // many are noted. With m_lock held.
    void note(pid_t pid, const ChildSpec& spec);

    std::mutex m_lock;
    bool m_active = false;
    bool m_givenUp = false;
    std::vector<Child> m_children;
};

// The daemon's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
// Adds NAME=value unless the environment already holds NAME (or NAME is
// empty or holds "=").
void AddToEnvironment(std::vector<std::string>& environment, const std::string& name, const std::string& value);
