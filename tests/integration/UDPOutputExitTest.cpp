// A UDP output that cannot make a socket ends the process with status 1,
// saying why.
// The output is made by its plug-in, as the daemon makes it, and runs its
// threads and its interface callback when the socket fails; the controller
// is a namespace at the other end of a veth pair.
#include <vector>

#include <cerrno>
#include <cstddef>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChannelOutput.h"
#include "PluginManager.h"
#include "common.h"
#include "log.h"
#include "support/NetNamespace.h"

namespace {

// From now on an IPv4 socket cannot be made on the calling thread (EMFILE,
// as when the process has no descriptor left); other threads, and other
// calls, are not touched. The process's own calls only: no guard against
// another ABI's.
bool refuseInetSockets() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = { (unsigned short)(sizeof(filter) / sizeof(filter[0])), filter };
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

// The way out runs into none of the plug-in's code: the exit's clean-up of
// static objects unloads the plug-in before the interface monitor lets go of
// the plug-in's callback.
TEST(UDPOutputDeathTest, SocketThatCannotBeMadeEndsTheProcessWithStatusOne) {
    zuvtest::PeerNamespace peer{ 91 };
    ASSERT_TRUE(peer.ok());
    const std::string config = R"({"type": "universes", "enabled": 1, "threaded": 0, "interface": ")" + peer.localIf() +
                               R"(", "universes": [{"type": 1, "id": 1, "startChannel": 1,
                               "channelCount": 3, "address": ")" +
                               peer.peerAddress() + R"("}]})";
    // Forked here: the controller's namespace stays the parent's to remove.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            alarm(60);
            // What it says on the way out is the last it says.
            SetLogFile("stderr", false);
            auto* plugin = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(
                PluginManager::INSTANCE.findPlugin("UDPOutput", "zuv-co-UDPOutput"));
            if (!plugin) {
                _exit(3);
            }
            ChannelOutput* output = plugin->createChannelOutput(0, 0);
            if (!output->Init(LoadJsonFromString(config))) {
                _exit(4);
            }
            // The controller's sockets, which the first frame makes, are
            // refused to this thread.
            if (!refuseInetSockets()) {
                _exit(6);
            }
            std::vector<unsigned char> channels(8388608);
            output->PrepData(channels.data());
            output->SendData(channels.data());
            _exit(5);
        },
        ::testing::ExitedWithCode(1),
        "Error opening datagram socket\n.*The UDP output cannot open a socket: Too many open files \\(the "
        "open-file limit is [0-9]+\\)\n$");
}
