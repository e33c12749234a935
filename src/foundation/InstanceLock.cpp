/*
 * Lets one process hold an exclusive flock on a file, with its process id written inside for
 * others to read. take() keeps the descriptor in m_fd, since closing it could drop the lock, and
 * otherwise notes the holder or the error from which refusal() builds its message.
 */
#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

InstanceLock::Result InstanceLock::take(const std::string& path) {
    m_path = path;
    m_error.clear();
    m_holder = 0;
    // Only the last directory level is made. The result of mkdir is not checked, because a missing
    // directory makes the open below fail with a reason.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // As the command socket's directory: others write there too.
        mkdir(path.substr(0, slash).c_str(), 0777);
    }
    // Opened without O_TRUNC: the file may belong to a running holder, whose id must stay
    // readable.
    FileDescriptor fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) {
        m_error = "cannot open " + path + ": " + strerror(errno);
        return Result::Failed;
    }
    int r;
    do {
        r = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        if (errno != EWOULDBLOCK) {
            m_error = "cannot lock " + path + ": " + strerror(errno);
            return Result::Failed;
        }
        // Zeroed and read one byte short, so strtol finds a terminator. An empty or unreadable
        // file gives 0, an unknown holder.
        char text[32] = {};
        const ssize_t n = pread(fd.get(), text, sizeof(text) - 1, 0);
        m_holder = n > 0 ? (pid_t)strtol(text, nullptr, 10) : 0;
        return Result::HeldByOther;
    }
    m_fd = std::move(fd);
    recordOwner();
    return Result::Taken;
}

void InstanceLock::recordOwner() {
    if (!m_fd.valid()) {
        return;
    }
    const std::string text = std::to_string(getpid()) + "\n";
    // Emptied first, so a shorter id leaves no tail of a longer one behind.
    if (ftruncate(m_fd.get(), 0) == 0) {
        ssize_t ignored = pwrite(m_fd.get(), text.data(), text.size(), 0);
        (void)ignored;
    }
}

std::string InstanceLock::refusal(const std::string& program) const {
    if (!m_error.empty()) {
        return "Cannot make sure no other " + program + " runs: " + m_error;
    }
    std::string who = m_holder > 0 ? "process " + std::to_string(m_holder) + ", " : "";
    return "Another " + program + " is running already (" + who + "holding " + m_path + "); this one does not start";
}
