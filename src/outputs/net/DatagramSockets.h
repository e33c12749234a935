#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "SystemHandles.h"

// The UDP output's way to the network: opening its sockets and sending
// lists of datagrams on them. The daemon uses the kernel's; tests put a
// recorder in its place, so that what the output sends (and how it copes
// with a kernel that refuses part of it) is checked without a network or
// privileges.
class DatagramSockets {
public:
    DatagramSockets() = default;
    virtual ~DatagramSockets() = default;
    DatagramSockets(const DatagramSockets&) = delete;
    DatagramSockets& operator=(const DatagramSockets&) = delete;

    // A datagram socket bound and connected to local, with multicast
    // loop-back off; broadcast permits the broadcast address, otherwise
    // multicast leaves through local's interface. Invalid when it cannot be
    // set up. Called on the output thread and the interface monitor's.
    virtual FileDescriptor Open(const sockaddr_in& local, bool broadcast) = 0;

    // Sends up to count datagrams from msgs on socket without waiting, as
    // sendmmsg does: the number sent from the front, or -1 with errno set
    // when the first cannot go. Called on the output thread and on the send
    // workers at the same time, possibly for one socket.
    virtual int Send(int socket, mmsghdr* msgs, unsigned count) = 0;
};

// The kernel's sockets.
class KernelDatagramSockets : public DatagramSockets {
public:
    FileDescriptor Open(const sockaddr_in& local, bool broadcast) override;
    int Send(int socket, mmsghdr* msgs, unsigned count) override;
};
