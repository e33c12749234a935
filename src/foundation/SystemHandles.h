#pragma once

#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

// Small owners of operating-system handles, so that every path releases them.

// A file descriptor (file, socket, pipe), closed with its owner.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.m_fd, -1));
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // Hands the descriptor over; closing it is the caller's from now on.
    int release() noexcept { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }
    // Closes now and reports the result (a failed close can mean lost data).
    bool close() noexcept {
        int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd = -1;
};

// A C stream, closed with its owner.
struct StreamCloser {
    void operator()(FILE* stream) const noexcept { fclose(stream); }
};
using FileStream = std::unique_ptr<FILE, StreamCloser>;

// The machine's interface addresses as getifaddrs gives them, freed with
// the owner.
class InterfaceList {
public:
    InterfaceList() noexcept : m_ok(getifaddrs(&m_list) == 0) {
        if (!m_ok) {
            m_list = nullptr;
        }
    }
    ~InterfaceList() {
        if (m_list) {
            freeifaddrs(m_list);
        }
    }
    InterfaceList(InterfaceList&& o) noexcept :
        m_list(std::exchange(o.m_list, nullptr)),
        m_ok(std::exchange(o.m_ok, false)) {}
    InterfaceList& operator=(InterfaceList&& o) noexcept {
        if (this != &o) {
            if (m_list) {
                freeifaddrs(m_list);
            }
            m_list = std::exchange(o.m_list, nullptr);
            m_ok = std::exchange(o.m_ok, false);
        }
        return *this;
    }
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    // False when the list could not be read (errno tells why).
    bool ok() const noexcept { return m_ok; }

    // The named entries with an IPv4 address, in the kernel's order; they
    // live as long as this list.
    std::vector<const ifaddrs*> ipv4() const {
        std::vector<const ifaddrs*> out;
        for (const ifaddrs* i = m_list; i; i = i->ifa_next) {
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && i->ifa_name) {
                out.push_back(i);
            }
        }
        return out;
    }

private:
    ifaddrs* m_list = nullptr;
    bool m_ok = false;
};
