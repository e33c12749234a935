#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Removal of a directory tree that never leaves the mount it starts on. A
// link is removed, never followed; a mount point inside the tree stays,
// with all beneath it: what is mounted there belongs to another tree (a
// directory bound in from elsewhere would otherwise lose its files).

// What a removal could not take, for the caller to say.
struct TreeRemoval {
    struct Left {
        std::string path;
        std::string why;
    };
    // The first entries that stayed, and how many stayed in all.
    std::vector<Left> left;
    uint64_t leftCount = 0;

    bool complete() const noexcept { return leftCount == 0; }
    // "a (why); b (why) and 3 more".
    std::string describe() const;
};

// Removes the directory at path and all beneath it on its mount; a path
// that is not there counts as removed.
TreeRemoval RemoveTree(const std::string& path);
// Removes all that the directory at path holds on its mount; the
// directory stays.
TreeRemoval EmptyTree(const std::string& path);
