/*
 * Opens the UDP output's sockets and passes lists of datagrams to the kernel. How Open treats a
 * failure depends on the step: without a socket or the broadcast permission the process ends,
 * while a refused loop-back setting gives the caller an invalid descriptor. Send keeps no state of
 * its own, so it can run on several threads at once.
 */
#include "DatagramSockets.h"

#include <cerrno>
#include <cstring>

#include "DescriptorLimit.h"
#include "log.h"

FileDescriptor KernelDatagramSockets::Open(const sockaddr_in& local, bool broadcast) {
    FileDescriptor sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        // Saved first, since logging may itself change errno.
        const int error = errno;
        LogErr(VB_CHANNELOUT, "Error opening datagram socket\n");
        // Why the daemon ends, whatever the log levels: the process out of
        // descriptors, most often.
        LogErr(VB_CHANNELOUT, "The UDP output cannot open a socket: %s\n", SystemErrorText(error).c_str());
        // At once: the output thread and the send workers run.
        ExitNow(1);
    }
    char loop = 0;
    if (setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        const int error = errno;
        LogErr(VB_CHANNELOUT, "Error setting IP_MULTICAST_LOOP error\n");
        LogErr(VB_CHANNELOUT, "The UDP output's socket is not used: %s\n", strerror(error));
        return FileDescriptor();
    }
    if (broadcast) {
        int on = 1;
        if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
            const int error = errno;
            LogErr(VB_SYNC, "Error setting SO_BROADCAST: \n");
            LogErr(VB_CHANNELOUT, "The UDP output's broadcast socket refuses SO_BROADCAST: %s\n", strerror(error));
            ExitNow(1);
        }
    } else if (setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) < 0) {
        LogErr(VB_CHANNELOUT, "Error setting IP_MULTICAST_IF error\n");
    }
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0) {
        LogErr(VB_CHANNELOUT, "Error in bind:errno=%d, %s\n", errno, strerror(errno));
    }
    // Connecting a UDP socket sends nothing; it sets a default peer, which a message with its own
    // address overrides.
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0) {
        LogErr(VB_CHANNELOUT, "Error connecting IP_MULTICAST_LOOP socket\n");
    }
    return sock;
}

int KernelDatagramSockets::Send(int socket, mmsghdr* msgs, unsigned count) {
    // With a full send buffer this returns early instead of blocking: a result of 3 out of 10
    // means msgs[3] is the first one not sent.
    return sendmmsg(socket, msgs, count, MSG_DONTWAIT);
}
