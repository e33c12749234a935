#pragma once

#include <memory>
#include <string>

#include "integration/DaemonHarness.h"
#include "support/SystemRootTree.h"
#include "support/TestSupport.h"

namespace zuvtest {

// A made-up BeagleBone Black for a daemon with PRU outputs: a system-root
// tree (board model, the PRU driver's UIO files, /tmp and a /dev/mem
// stand-in) and a directory for the compile scripts, both below the daemon's
// media directory, where the daemon sees them (its /tmp is its own). This
// process does not use the tree as its system root, only the daemon does
// ("--system-root" with root()).
class PruDaemonBoard {
public:
    explicit PruDaemonBoard(DaemonHarness& daemon);

    // Writes the cape image the daemon reads at start, with one file: the
    // pinout named name (under tmp/strings/) with the JSON text given.
    bool writeCape(const std::string& capeName, const std::string& pinoutName, const std::string& pinoutText) const;
    // A compile script stand-in at relative under the scripts directory: it
    // writes its arguments, one a line, to the machine's /tmp/args and leaves
    // the program (a one-word ELF) in the machine's /tmp.
    void fakeScript(const std::string& relative, const std::string& program) const;

    const std::string& root() const { return m_root; }
    const std::string& scripts() const { return m_scripts->path(); }
    SystemRootTree& tree() { return *m_tree; }

private:
    DaemonHarness& m_daemon;
    std::unique_ptr<SystemRootTree> m_tree;
    std::unique_ptr<TempDir> m_scripts;
    std::string m_root;
};

} // namespace zuvtest
