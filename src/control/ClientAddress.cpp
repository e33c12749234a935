/*
 * Identifies the clients of a Unix datagram socket and decides where a reply to them may go.
 * CheckSender() inspects the file at a client's path when its request comes and records its device
 * and inode in the client's key. ReachableAddress::Open() later compares the file it opens with
 * that record, so for a path it relies on an earlier CheckSender() that returned None.
 */
#include "ClientAddress.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The key's first 16 bytes: the device at 0, the inode at 8. The address starts at 16.
constexpr std::size_t FILE_ID = 2 * sizeof(uint64_t);

uint64_t keyField(const std::string& key, std::size_t at) {
    uint64_t value = 0;
    if (key.size() >= FILE_ID) {
        memcpy(&value, key.data() + at, sizeof(value));
    }
    return value;
}

} // namespace

// On Linux, a socket bound to "/tmp/a" comes with length 9 (2 for the family, 6 for the path, 1
// for the NUL), which makes a key of 25 bytes.
ClientAddress::ClientAddress(const sockaddr_un& address, socklen_t length) : m_key(FILE_ID, '\0') {
    m_key.append(reinterpret_cast<const char*>(&address), std::min<std::size_t>(length, sizeof(address)));
}

// A key too short becomes that of an unbound sender. bytes() needs at least FILE_ID bytes:
// substr() would otherwise throw out of a noexcept method and end the program.
ClientAddress::ClientAddress(std::string key) : m_key(std::move(key)) {
    if (m_key.size() < FILE_ID) {
        m_key.assign(FILE_ID, '\0');
    }
}

std::string_view ClientAddress::bytes() const noexcept {
    return std::string_view(m_key).substr(FILE_ID);
}

bool ClientAddress::answerable() const noexcept {
    return bytes().size() > offsetof(sockaddr_un, sun_path);
}

// An abstract name starts with a NUL byte, a path never does.
bool ClientAddress::inFileSystem() const noexcept {
    return answerable() && bytes()[offsetof(sockaddr_un, sun_path)] != '\0';
}

sockaddr_un ClientAddress::sockaddr() const noexcept {
    sockaddr_un address{};
    const std::string_view b = bytes();
    memcpy(&address, b.data(), std::min(b.size(), sizeof(address)));
    return address;
}

std::string ClientAddress::path() const {
    if (!inFileSystem()) {
        return std::string();
    }
    const std::string_view p = bytes().substr(offsetof(sockaddr_un, sun_path));
    // A path that fills sun_path may have no NUL; find() then gives npos and the whole of it is
    // taken.
    return std::string(p.substr(0, p.find('\0')));
}

std::string ClientAddress::name() const {
    if (!answerable()) {
        return "(unbound)";
    }
    if (inFileSystem()) {
        return path();
    }
    return "@" + std::string(bytes().substr(offsetof(sockaddr_un, sun_path) + 1));
}

// This changes key(), so it has to come before the key is used to look the client up.
void ClientAddress::setSocketFile(uint64_t device, uint64_t inode) {
    memcpy(m_key.data(), &device, sizeof(device));
    memcpy(m_key.data() + sizeof(device), &inode, sizeof(inode));
}

uint64_t ClientAddress::device() const noexcept {
    return keyField(m_key, 0);
}

uint64_t ClientAddress::inode() const noexcept {
    return keyField(m_key, sizeof(uint64_t));
}

SenderRefusal CheckSender(ClientAddress& client, const struct ucred* sender, const SocketFile& daemon) {
    if (!client.inFileSystem()) {
        // An abstract name is held by one socket at a time, and has no file
        // that could lead elsewhere.
        return SenderRefusal::None;
    }
    struct stat st;
    // stat() would follow a link and describe its target, so the check for links below could never
    // match.
    if (lstat(client.path().c_str(), &st) != 0) {
        return SenderRefusal::Gone;
    }
    if (S_ISLNK(st.st_mode)) {
        return SenderRefusal::Link;
    }
    if (!S_ISSOCK(st.st_mode)) {
        return SenderRefusal::NotASocket;
    }
    // Device and inode are compared, not paths, so the daemon's socket is recognised under another
    // name too.
    if ((uint64_t)st.st_dev == daemon.device && (uint64_t)st.st_ino == daemon.inode) {
        return SenderRefusal::DaemonSocket;
    }
    // Its own, or one it may write to all the same: what the kernel would
    // let the sender do, which the daemon as root is not held to.
    const bool mayWrite = sender && (st.st_uid == sender->uid || (st.st_mode & S_IWOTH) != 0 ||
                                     (st.st_gid == sender->gid && (st.st_mode & S_IWGRP) != 0));
    // Without credentials the sender is refused. For a socket of user 1000 and group 50 with mode
    // 0770, a sender with uid 1001 and gid 50 passes by the group bit, one with gid 51 does not.
    if (!mayWrite) {
        return SenderRefusal::OtherUser;
    }
    client.setSocketFile((uint64_t)st.st_dev, (uint64_t)st.st_ino);
    return SenderRefusal::None;
}

const char* RefusalReason(SenderRefusal refusal) {
    switch (refusal) {
    case SenderRefusal::None:
        return "";
    case SenderRefusal::Gone:
        return "nothing is bound at its address any more";
    case SenderRefusal::Link:
        return "its address is a symbolic link";
    case SenderRefusal::NotASocket:
        return "its address is no socket";
    case SenderRefusal::OtherUser:
        return "the socket at its address is another user's, to which the sender may not write";
    case SenderRefusal::DaemonSocket:
        return "its address leads to the daemon's own socket";
    }
    return "";
}

ReachableAddress::Result ReachableAddress::Open(const ClientAddress& client) {
    m_file.reset();
    if (!client.inFileSystem()) {
        m_address = client.sockaddr();
        m_length = client.length();
        return Result::Ready;
    }
    // Never through a link: the descriptor is of the path's last entry
    // itself, and the reply is sent to the socket file it holds.
    m_file.reset(open(client.path().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!m_file.valid()) {
        // Running out of descriptors or memory can pass, so the client is kept. The caller reads
        // errno after Busy, so nothing may overwrite it on the way out.
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? Result::Busy : Result::Gone;
    }
    struct stat st;
    // Checked on the open descriptor, which keeps referring to this same file whatever happens at
    // the path afterwards.
    if (fstat(m_file.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || (uint64_t)st.st_dev != client.device() ||
        (uint64_t)st.st_ino != client.inode()) {
        m_file.reset();
        return Result::Gone;
    }
    m_address = sockaddr_un{};
    m_address.sun_family = AF_UNIX;
    // The path works only while m_file is open, so this object has to outlive the send. Descriptor
    // 7 gives 15 characters, and on Linux a length of 2 + 15 + 1 = 18.
    const int n = snprintf(m_address.sun_path, sizeof(m_address.sun_path), "/proc/self/fd/%d", m_file.get());
    m_length = (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 1);
    return Result::Ready;
}
