/*
 * Keeps one process-wide prefix under a mutex and joins it to paths as plain text, adding no
 * slash.
 */
#include "SystemRoot.h"

#include <mutex>

namespace {

std::mutex s_rootLock;
std::string s_systemRoot;

} // namespace

void SetSystemRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(s_rootLock);
    s_systemRoot = root;
}

std::string SystemPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(s_rootLock);
    return s_systemRoot + path;
}
