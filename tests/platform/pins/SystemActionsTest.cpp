// The system actions: a recorder unless a program installs its own, the
// machine's modprobe found under the system root and given the module as its
// one argument, and the daemon's actions that load modules but record the rest.
#include "SystemActions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/SystemRootTree.h"
#include "support/TestSupport.h"

namespace {

// A made-up machine whose modprobe, reboot and shutdown log their arguments.
class SystemActionsMachine : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : { "/sbin/modprobe", "/sbin/reboot", "/sbin/shutdown" }) {
            root.write(program, std::string("#!/bin/sh\necho \"$0 $# $*\" >> ") + root.file("/actions.log") + "\n");
            ASSERT_EQ(chmod(root.file(program).c_str(), 0755), 0);
        }
    }
    void TearDown() override { SetSystemActions(nullptr); }
    std::string actionsLog() const { return root.exists("/actions.log") ? root.read("/actions.log") : std::string(); }

    zuvtest::SystemRootTree root;
};

TEST_F(SystemActionsMachine, AModuleLoadReachesTheInstalledRecorderAndNoProgramRuns) {
    RecordingSystemActions recorder;
    SetSystemActions(&recorder);
    LoadKernelModule("i2c_dev");
    LoadKernelModule("pru_rproc");
    EXPECT_EQ(recorder.modules, (std::vector<std::string>{ "i2c_dev", "pru_rproc" }));
    EXPECT_EQ(actionsLog(), "");
}

TEST_F(SystemActionsMachine, TheMachinesActionsRunItsProgramsUnderTheSystemRoot) {
    MachineSystemActions machine;
    SetSystemActions(&machine);
    LoadKernelModule("pru_rproc");
    GetSystemActions().RunRebootProgram();
    GetSystemActions().RunShutdownProgram();
    EXPECT_EQ(actionsLog(), root.file("/sbin/modprobe") + " 1 pru_rproc\n" + root.file("/sbin/reboot") + " 0 \n" +
                                root.file("/sbin/shutdown") + " 2 -h now\n");
}

TEST_F(SystemActionsMachine, TheDaemonsActionsLoadModulesButOnlyRecordRestarts) {
    ModuleLoadingSystemActions daemon;
    SetSystemActions(&daemon);
    LoadKernelModule("i2c_dev");
    GetSystemActions().Reboot();
    GetSystemActions().RunRebootProgram();
    GetSystemActions().RunShutdownProgram();
    EXPECT_EQ(actionsLog(), root.file("/sbin/modprobe") + " 1 i2c_dev\n");
    EXPECT_EQ(daemon.reboots, 1);
    EXPECT_EQ(daemon.rebootPrograms, 1);
    EXPECT_EQ(daemon.shutdownPrograms, 1);
}

} // namespace
