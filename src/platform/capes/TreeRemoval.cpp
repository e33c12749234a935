#include "TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "SystemHandles.h"

namespace {

// Entries named in full; the rest only counted.
constexpr size_t MAX_NAMED = 8;
// Levels of directories followed down, each holding a descriptor.
constexpr int MAX_DEPTH = 256;

const char MOUNT_POINT[] = "a mount point: what is mounted there is left as it is";

// Where an entry lies: its mount (where the kernel tells it, so that a
// directory bound in from the same file system is told apart too) and its
// device.
struct Place {
    uint64_t mount = 0;
    bool knowsMount = false;
    dev_t device = 0;
    mode_t mode = 0;

    bool sameMountAs(const Place& other) const noexcept {
        if (device != other.device) {
            return false;
        }
        return !knowsMount || !other.knowsMount || mount == other.mount;
    }
};

// False (errno set) when the entry cannot be looked at.
bool placeOf(int dirfd, const char* name, int flags, Place& place) {
    struct statx stx {};
    if (statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &stx) != 0) {
        return false;
    }
    place.knowsMount = (stx.stx_mask & STATX_MNT_ID) != 0;
    place.mount = stx.stx_mnt_id;
    place.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    place.mode = stx.stx_mode;
    return true;
}

class Remover {
public:
    Remover(const Place& home, TreeRemoval& result) : m_home(home), m_result(result) {}

    // Removes what the open directory holds; true when nothing stayed.
    bool removeContents(int fd, const std::string& path, int depth) {
        std::vector<std::string> names;
        {
            // The stream gets a descriptor of its own to close.
            const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
            if (!dir) {
                const int err = errno;
                if (copy >= 0) {
                    close(copy);
                }
                leave(path, strerror(err));
                return false;
            }
            std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
            while (dirent* e = readdir(dir)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                    names.emplace_back(e->d_name);
                }
            }
        }
        bool empty = true;
        for (const auto& name : names) {
            empty = removeEntry(fd, name.c_str(), path + "/" + name, depth) && empty;
        }
        return empty;
    }

    // Removes the entry name of the open directory dirfd; true when it is
    // gone.
    bool removeEntry(int dirfd, const char* name, const std::string& path, int depth) {
        Place place;
        if (!placeOf(dirfd, name, 0, place)) {
            return gone(path);
        }
        if (!place.sameMountAs(m_home)) {
            leave(path, MOUNT_POINT);
            return false;
        }
        if (S_ISDIR(place.mode)) {
            if (depth >= MAX_DEPTH) {
                leave(path, "nested too deep");
                return false;
            }
            FileDescriptor fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) {
                return gone(path);
            }
            // What was opened is looked at again: something may have been
            // mounted there since.
            Place opened;
            if (!placeOf(fd.get(), "", AT_EMPTY_PATH, opened) || !opened.sameMountAs(m_home)) {
                leave(path, MOUNT_POINT);
                return false;
            }
            if (!removeContents(fd.get(), path, depth + 1)) {
                return false; // what stayed inside is named
            }
            fd.reset();
            return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || gone(path);
        }
        // A mount point cannot be unlinked (EBUSY), whatever was mounted
        // there after the look above.
        return unlinkat(dirfd, name, 0) == 0 || gone(path);
    }

    // After a failure with errno: true when the entry is gone all the same.
    bool gone(const std::string& path) {
        if (errno == ENOENT) {
            return true;
        }
        leave(path, errno == EBUSY ? MOUNT_POINT : strerror(errno));
        return false;
    }

    void leave(const std::string& path, const std::string& why) {
        if (m_result.left.size() < MAX_NAMED) {
            m_result.left.push_back({ path, why });
        }
        m_result.leftCount++;
    }

private:
    const Place m_home;
    TreeRemoval& m_result;
};

} // namespace

std::string TreeRemoval::describe() const {
    std::string text;
    for (const auto& entry : left) {
        text += (text.empty() ? "" : "; ") + entry.path + " (" + entry.why + ")";
    }
    if (leftCount > left.size()) {
        text += " and " + std::to_string(leftCount - left.size()) + " more";
    }
    return text;
}

TreeRemoval RemoveTree(const std::string& path) {
    TreeRemoval result;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    // The tree's own mount is the one of the directory that holds it: a tree
    // that is itself a mount point stays whole.
    Place home;
    FileDescriptor dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (name.empty() || name == "." || name == ".." || !dir.valid() || !placeOf(dir.get(), "", AT_EMPTY_PATH, home)) {
        const int err = errno;
        if (name.empty() || name == "." || name == "..") {
            Remover(home, result).leave(path, "not a directory to remove");
        } else if (err != ENOENT) {
            Remover(home, result).leave(path, strerror(err));
        }
        return result;
    }
    Remover(home, result).removeEntry(dir.get(), name.c_str(), path, 0);
    return result;
}

TreeRemoval EmptyTree(const std::string& path) {
    TreeRemoval result;
    FileDescriptor dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Place home;
    if (!dir.valid() || !placeOf(dir.get(), "", AT_EMPTY_PATH, home)) {
        const int err = errno;
        if (err != ENOENT) {
            Remover(home, result).leave(path, strerror(err));
        }
        return result;
    }
    Remover(home, result).removeContents(dir.get(), path, 0);
    return result;
}
