#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace httpserver {

class http_resource;

// How long a resource's handlers may take to answer.
enum class answer_time {
    // As long as a script runs (a command, a plug-in's resource): only so
    // many of these run at once, and the rest wait for one to end.
    may_take_long,
    // A few milliseconds at most (a status, a list): never waits behind the
    // others.
    quick,
};

// Registered paths and their resources. A family entry answers its own path
// and every path below it; among the entries that match, the one with the
// most segments wins. Safe to read from many server threads at once.
class resource_table {
public:
    // False when the path is already registered.
    bool add(const std::string& path, http_resource* resource, bool family,
             answer_time time = answer_time::may_take_long);
    bool remove(const std::string& path);
    struct match {
        http_resource* resource = nullptr; // null: no entry matches
        answer_time time = answer_time::may_take_long;
    };
    // The resource for the request's path segments.
    match find(const std::vector<std::string>& pieces) const;
    bool empty() const;

private:
    struct entry {
        std::vector<std::string> pieces;
        http_resource* resource;
        bool family;
        answer_time time;
    };
    static std::string key(const std::vector<std::string>& pieces);

    mutable std::shared_mutex m_lock;
    std::map<std::string, entry> m_entries;
};

} // namespace httpserver
