#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

// One process as /proc shows it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    char state = 0; // 'Z' or 'X': it has ended
    // Clock ticks from boot to its start: with the id, it names one process,
    // whatever process has the id later.
    unsigned long long started = 0;
    std::string name; // the command's name, as the kernel keeps it (15 bytes)
};

// The entry of one process; false when it is not there (any more).
bool ReadProcessEntry(pid_t pid, ProcessEntry& entry);

// The processes /proc shows, at most `limit` of them and none read after the
// deadline: a crowded machine cannot hold the caller. False when it stopped
// at a bound (the table then holds those read) or /proc could not be read.
bool ReadProcessTable(std::vector<ProcessEntry>& table, std::size_t limit,
                      std::chrono::steady_clock::time_point deadline);

// How much an ending of process trees may look at and hold, so that a
// script that forks without end, or a machine full of processes, cannot
// hold a stop.
struct TreeBounds {
    // Processes followed, over all the trees.
    std::size_t processes = 1024;
    // Entries of /proc read in one look, and the time one look may take.
    std::size_t entries = 32768;
    std::chrono::milliseconds look{ 1000 };
    // Looks, before a signal, to stop what is still forking (two seconds of
    // them at most).
    int rounds = 10;
};

// What became of one tree.
struct EndedTree {
    struct Process {
        pid_t pid = 0;
        std::string name;
        bool killed = false; // still there after SIGTERM and the grace
    };
    bool found = false;  // something of it ran when the ending began
    bool killed = false; // something of its group outlived SIGTERM and the grace
    // What it had started that was no longer in its group (another group, a
    // session of its own), in the order found; each was ended with it.
    std::vector<Process> outside;
    // What still ran when the ending gave up (after SIGKILL, its time up).
    std::vector<Process> left;
    // Processes of it that the bounds kept it from following: they were not
    // signalled one by one, and may run on.
    std::size_t unfollowed = 0;
    // A look at /proc was cut short by its bounds: what it started out of
    // its group may not all have been found.
    bool incomplete = false;
};

// Ends process trees. Each root is a process id that names a process group:
// one of this process's children that leads a group of its own, not reaped
// yet or with its group still there. Its tree is every process of that group
// and every process descended from one of the tree's, whatever group or
// session it went to; a root that is a child subreaper keeps the orphans of
// what it started below it, where this finds them. Everything of the trees
// is stopped (SIGSTOP, looking again until nothing new was forked), sent
// SIGTERM and continued, the roots last (once the rest has gone, or the
// grace is over): alive, they keep what the rest forks on its way out. What
// is still there after the grace is stopped likewise and sent SIGKILL. Returns within about the grace and a second
// when the looks are quick, and a few seconds at most when each look takes
// its whole bound; one entry for each root, in their order.
std::vector<EndedTree> EndProcessTrees(const std::vector<pid_t>& roots, std::chrono::milliseconds grace,
                                       const TreeBounds& bounds = {});
