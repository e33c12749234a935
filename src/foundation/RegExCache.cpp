/*
 * Lends out compiled expressions: the constructor takes an idle one for its pattern or compiles
 * it, and the destructor puts it back, both under the pool's lock.
 */
#include "RegExCache.h"

#include <list>
#include <map>
#include <mutex>

namespace {

// Idle expressions by pattern; built on first use and kept to exit.
struct RegexPool {
    std::mutex lock;
    std::map<std::string, std::list<std::unique_ptr<std::regex>>> idle;
};

RegexPool& pool() {
    static RegexPool p;
    return p;
}

} // namespace

RegExCache::RegExCache(const std::string& p) : pattern(p) {
    RegexPool& rp = pool();
    std::lock_guard<std::mutex> lock(rp.lock);
    auto& idle = rp.idle[pattern];
    if (!idle.empty()) {
        regex = std::move(idle.front());
        idle.pop_front();
    } else {
        regex = std::make_unique<std::regex>(pattern, std::regex::ECMAScript);
    }
}

RegExCache::~RegExCache() {
    // regex is public and may have been moved out; a null put back would reach a later handle.
    if (!regex) {
        return;
    }
    RegexPool& rp = pool();
    std::lock_guard<std::mutex> lock(rp.lock);
    rp.idle[pattern].push_back(std::move(regex));
}
